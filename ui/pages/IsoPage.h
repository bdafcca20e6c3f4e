#pragma once

#include "IsoImage.h"
#include "KeyWorker.h"
#include "Page.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

namespace Ui {
class IsoPage;
}

class QAction;

namespace usbkey {

// Writing an ISO image of at most 2 MiB to the key's CD-ROM area, in chunks of 64 KiB from
// sector 0, after the user PIN has been checked.
//
// While an image is being written the window keeps processing events between chunks, so
// this page holds off what could disturb the write: a second start of the download, a
// change of key (the navigation tree and the page's fields are disabled), a rebuild of the
// key list (the write holds a key lease, so a rebuild runs once it has ended), and closing
// the window (the user is asked; on Yes the write stops after the chunk in progress and
// the window closes then).
class IsoPage : public TPage {
    Q_OBJECT
public:
    static constexpr int kChunkSize = kIsoChunkSize;
    static constexpr qint64 kMaxImageSize = kIsoMaxImageSize;
    static constexpr int kChunkPauseMs = 100;
    static constexpr int kSuccessPauseMs = 500;

    explicit IsoPage(TMainForm& main);
    // The page's actions.
    QAction* const AcDownISO;
    ~IsoPage() override;

    Ui::IsoPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    void AcDownISOUpdate();
    void AcDownISOExecute();
    void edtPathButtonClick();

    bool Writing() const { return m_writing; }
    // True when the window may close now; during a write, asks the user first.
    bool MayClose();

private:
    // 0 when the whole file was written, else the status of the refused chunk. Throws
    // PlatformError when the file cannot be opened or read.
    int32_t WriteIsoImage(int32_t key, const QString& path);
    void SetWriting(bool writing);

    const std::unique_ptr<Ui::IsoPage> m_ui;
    KeyWorker m_worker;
    bool m_writing = false;
    bool m_stopRequested = false;
    bool m_closeRequested = false;
    bool m_asking = false;
};

} // namespace usbkey
