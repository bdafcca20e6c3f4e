#pragma once

#include "Page.h"

#include <memory>

class QTableWidget;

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
    // Rebuilds the rows: operating system, browser, provider registered, provider module
    // version, PKCS#11 module version; then the PKCS#11 module in use (its name and file)
    // and its maker (manufacturer, description and library version, as it reports them).
    void Fill();

private:
    const std::unique_ptr<Ui::SysInfoPage> m_ui;
};

// Appends a row of two texts to a list.
void AddInfoRow(QTableWidget* list, const QString& first, const QString& second);

} // namespace usbkey
