#pragma once

#include "Page.h"

#include <memory>

namespace Ui {
class UnlockPage;
}

namespace usbkey {

class UnlockPage : public TPage {
    Q_OBJECT
public:
    explicit UnlockPage(TMainForm& main);
    ~UnlockPage() override;

    Ui::UnlockPage* ui() const { return m_ui.get(); }

private:
    const std::unique_ptr<Ui::UnlockPage> m_ui;
};

} // namespace usbkey
