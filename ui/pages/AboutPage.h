#pragma once

#include "Page.h"

#include <memory>

namespace Ui {
class AboutPage;
}

namespace usbkey {

// The about page with the language selector.
class AboutPage : public TPage {
    Q_OBJECT
public:
    explicit AboutPage(TMainForm& main);
    ~AboutPage() override;

    Ui::AboutPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

private:
    const std::unique_ptr<Ui::AboutPage> m_ui;
};

} // namespace usbkey
