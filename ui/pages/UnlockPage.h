#pragma once

#include "Page.h"

#include <memory>

namespace Ui {
class UnlockPage;
}

class QAction;

namespace usbkey {

// Unlocking the user PIN: the SO PIN sets a new user PIN, entered twice.
class UnlockPage : public TPage {
    Q_OBJECT
public:
    explicit UnlockPage(TMainForm& main);
    // The page's actions.
    QAction* const AcUnlock;
    ~UnlockPage() override;

    Ui::UnlockPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    void AcUnlockUpdate();
    void AcUnlockExecute();

private:
    const std::unique_ptr<Ui::UnlockPage> m_ui;
};

} // namespace usbkey
