#pragma once

#include "Page.h"

#include <memory>

namespace Ui {
class ChangePinPage;
}

class QAction;

namespace usbkey {

// Changing the user PIN: old PIN, new PIN, confirmation.
class ChangePinPage : public TPage {
    Q_OBJECT
public:
    explicit ChangePinPage(TMainForm& main);
    // The page's actions.
    QAction* const AcSetUserPIN;
    ~ChangePinPage() override;

    Ui::ChangePinPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    void AcSetUserPINUpdate();
    void AcSetUserPINExecute();

private:
    const std::unique_ptr<Ui::ChangePinPage> m_ui;
};

} // namespace usbkey
