#pragma once

#include "Page.h"

#include <QPalette>
#include <memory>

namespace Ui {
class LoginPage;
}

class QAction;

namespace usbkey {

// Logging in to a key with the user PIN.
class LoginPage : public TPage {
    Q_OBJECT
public:
    explicit LoginPage(TMainForm& main);
    // The page's actions.
    QAction* const Aclogout;
    QAction* const AcLogin;
    QAction* const AcCancel;
    ~LoginPage() override;

    Ui::LoginPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    void AcLoginExecute();
    void AcLoginUpdate();
    void AcCancelExecute();
    void AclogoutExecute();

    // The PIN field's character counter.
    void UpdatePinCounter();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    const std::unique_ptr<Ui::LoginPage> m_ui;
    QPalette m_pinPalette;
};

} // namespace usbkey
