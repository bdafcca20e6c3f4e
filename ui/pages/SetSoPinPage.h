#pragma once

#include "Page.h"
#include "PinCheck.h"

#include <functional>
#include <memory>

namespace Ui {
class SetSoPinPage;
}

class QAction;

namespace usbkey {

// Changing the SO PIN: the current SO PIN, the new one and its confirmation.
class SetSoPinPage : public TPage {
    Q_OBJECT
public:
    explicit SetSoPinPage(TMainForm& main);
    // The page's actions.
    QAction* const AcSetSOPIN;
    ~SetSoPinPage() override;

    Ui::SetSoPinPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    void AcSetSOPINUpdate();
    void AcSetSOPINExecute();

private:
    const std::unique_ptr<Ui::SetSoPinPage> m_ui;
};

// What the two SO PIN pages do alike: compare the new PIN with its confirmation, refuse a
// blocked SO PIN, log in as SO, run the page's operation and report it with `Change_Yes` or
// `Change_No`. `refusal` says what an SO login the key refused is told.
struct SoPinAction {
    QString soPin;
    QString newPin;
    QString confirmation;
    PinCheck::Texts refusal;
    std::function<int32_t(int32_t key)> operation;
};
void RunSoPinAction(TMainForm& main, const SoPinAction& action);

} // namespace usbkey
