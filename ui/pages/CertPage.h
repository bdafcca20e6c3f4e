#pragma once

#include "Page.h"

#include <memory>

namespace Ui {
class CertPage;
}

namespace usbkey {

// The containers and certificates of a logged-in key.
class CertPage : public TPage {
    Q_OBJECT
public:
    explicit CertPage(TMainForm& main);
    ~CertPage() override;

    Ui::CertPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    // Level and position of the selected node of `tvCert`; both -1 without a selection.
    void SelectedNode(int& level, int& position) const;

private:
    const std::unique_ptr<Ui::CertPage> m_ui;
};

} // namespace usbkey
