#pragma once

#include "Page.h"

#include <memory>

namespace Ui {
class SetSoPinPage;
}

namespace usbkey {

class SetSoPinPage : public TPage {
    Q_OBJECT
public:
    explicit SetSoPinPage(TMainForm& main);
    ~SetSoPinPage() override;

    Ui::SetSoPinPage* ui() const { return m_ui.get(); }

private:
    const std::unique_ptr<Ui::SetSoPinPage> m_ui;
};

} // namespace usbkey
