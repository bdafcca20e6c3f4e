#pragma once

#include "Page.h"

#include <memory>

namespace Ui {
class KeyInfoPage;
}

class QAction;

namespace usbkey {

struct TPinState;
struct TZ8Info;

// The key information list `lv` and its refresh button.
class KeyInfoPage : public TPage {
    Q_OBJECT
public:
    explicit KeyInfoPage(TMainForm& main);
    // The page's actions.
    QAction* const AcFindKeyRefresh;
    ~KeyInfoPage() override;

    Ui::KeyInfoPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    // The name a key goes by in the tree and in the list: its label, or for a key without
    // one (a blank key, waiting to be initialised) `K_Blank_Key` with its serial number.
    static QString DisplayName(const TZ8Info& info);

    void Clear();
    // The thirteen rows of a key's information and its user PIN state.
    void Fill(const TZ8Info& info, const TPinState& userPin);

private:
    void AddRow(const QString& field, const QString& value);

    const std::unique_ptr<Ui::KeyInfoPage> m_ui;
};

} // namespace usbkey
