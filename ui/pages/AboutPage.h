#pragma once

#include "Page.h"

#include <memory>

namespace Ui {
class AboutPage;
}

namespace usbkey {

// The about page: the language selector, the PKCS#11 module selector, the web-site and
// e-mail links, the copyright line.
class AboutPage : public TPage {
    Q_OBJECT
public:
    explicit AboutPage(TMainForm& main);
    ~AboutPage() override;

    Ui::AboutPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    // The e-mail link: the mail program, addressed to the link's caption.
    void Label19Click();
    // The web link: the default handler for the caption, else the system's browser.
    void Label20Click();

    // Lists in `cbPKCS11Module` the module the language files name and the modules
    // registered with p11-kit, and selects the one in use.
    void FillModules();
    // Starts the library on the module selected in `cbPKCS11Module`.
    void btnApplyModuleClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Modules may have been installed since the last visit.
    void showEvent(QShowEvent* event) override;

private:
    static QString DefaultModuleText();

    const std::unique_ptr<Ui::AboutPage> m_ui;
};

} // namespace usbkey
