#pragma once

#include "Page.h"

#include <memory>

namespace Ui {
class IsoPage;
}

namespace usbkey {

class IsoPage : public TPage {
    Q_OBJECT
public:
    explicit IsoPage(TMainForm& main);
    ~IsoPage() override;

    Ui::IsoPage* ui() const { return m_ui.get(); }

private:
    const std::unique_ptr<Ui::IsoPage> m_ui;
};

} // namespace usbkey
