#pragma once

#include "Page.h"
#include "TokenRecords.h"

#include <memory>

namespace Ui {
class RenamePage;
}

class QAction;

namespace usbkey {

// Renaming the key: the token's label, at most 31 bytes of UTF-8.
class RenamePage : public TPage {
    Q_OBJECT
public:
    static constexpr int kMaxLabelBytes = kMaxKeyLabelBytes;

    explicit RenamePage(TMainForm& main);
    // The page's actions.
    QAction* const AcSetKeyName;
    ~RenamePage() override;

    Ui::RenamePage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    // The name field as the tree's selection fills it.
    void SetKeyName(const QString& label);

    void AcSetKeyNameUpdate();
    void AcSetKeyNameExecute();

private:
    const std::unique_ptr<Ui::RenamePage> m_ui;
};

} // namespace usbkey
