#pragma once

#include "Page.h"

#include <memory>

namespace Ui {
class InitPage;
}

namespace usbkey {

class InitPage : public TPage {
    Q_OBJECT
public:
    explicit InitPage(TMainForm& main);
    ~InitPage() override;

    Ui::InitPage* ui() const { return m_ui.get(); }

private:
    const std::unique_ptr<Ui::InitPage> m_ui;
};

} // namespace usbkey
