#pragma once

#include "Page.h"

#include <memory>

namespace Ui {
class SysInfoPage;
}

namespace usbkey {

// The system check list `LVSystemInfo`.
class SysInfoPage : public TPage {
    Q_OBJECT
public:
    explicit SysInfoPage(TMainForm& main);
    ~SysInfoPage() override;

    Ui::SysInfoPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

private:
    const std::unique_ptr<Ui::SysInfoPage> m_ui;
};

} // namespace usbkey
