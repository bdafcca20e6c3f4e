#pragma once

#include "Page.h"
#include "TokenRecords.h"

#include <memory>

namespace Ui {
class InitPage;
}

class QAction;

namespace usbkey {

struct TZ8ProBaseInfo;

// Initialising the key: name, manufacturer and issuer texts, the new SO PIN and user PIN
// with their length bounds and retry counts, on three tabs. The values start from the
// initialisation profile and are written back to it after a key has been initialised.
class InitPage : public TPage {
    Q_OBJECT
public:
    static constexpr int kMaxLabelBytes = kMaxKeyLabelBytes;

    explicit InitPage(TMainForm& main);
    // The page's actions.
    QAction* const AcInit;
    ~InitPage() override;

    Ui::InitPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    // Reads the initialisation profile beside the executable and, when it was read, shows
    // its values; otherwise the page keeps what it holds.
    void LoadInitProfile();
    // Shows a profile's values; a number outside its spin edit's range shows as the nearest
    // bound.
    void ShowProfile(const TZ8ProBaseInfo& profile);

    void AcInitUpdate();
    void AcInitExecute();

private:
    const std::unique_ptr<Ui::InitPage> m_ui;
};

} // namespace usbkey
