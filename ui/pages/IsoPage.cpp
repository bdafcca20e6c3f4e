/*
 * Writes an ISO file to the key in chunks while the window stays responsive. AcDownISOExecute
 * checks the file, takes a key lease, checks the user PIN and hands the chunk loop to m_worker
 * through WriteIsoImage. Events handled between chunks can reach MayClose, which doesn't interrupt
 * the write itself but sets flags: the worker polls m_stopRequested, and AcDownISOExecute acts on
 * m_closeRequested after the write has ended. SetWriting brackets the write, locking the controls
 * and resetting both flags at its start.
 */
#include "IsoPage.h"

#include "Application.h"
#include "BusyCursor.h"
#include "CallRVZ8ProApis.h"
#include "FileDialogs.h"
#include "IsoImage.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "PinCheck.h"
#include "ResStrs.h"
#include "UiText.h"
#include "ui_IsoPage.h"

#include <QAction>
#include <QScopeGuard>
#include <QTimer>
#include <QTreeWidget>
#include <utility>

namespace usbkey {

IsoPage::IsoPage(TMainForm& main)
    : TPage(main), AcDownISO(MakeAction("AcDownISO", "Admin")), m_ui(std::make_unique<Ui::IsoPage>()),
      m_worker(m_keys.Leases()) {
    m_ui->setupUi(this);
    TMainForm::BindButton(m_ui->Button8, AcDownISO);
    connect(AcDownISO, &QAction::triggered, this, Reported(this, &IsoPage::AcDownISOExecute));
    connect(m_ui->edtPathButton, &QToolButton::clicked, this, &IsoPage::edtPathButtonClick);
    m_main.RegisterActionUpdate(this, [this] { AcDownISOUpdate(); });
}

IsoPage::~IsoPage() = default;

void IsoPage::ApplyLanguageTexts() {
    m_ui->LAdmin_UPIN->setText(WithColon(ResStr(Res::Admin_label_UPIN)));
    m_ui->LAdmin_ISOPath->setText(WithColon(ResStr(Res::Admin_label_ISOPath)));
}

void IsoPage::AcDownISOUpdate() {
    AcDownISO->setEnabled(!m_writing && m_ui->edtUPINForDownISO->text().size() >= 4 &&
                          !m_ui->edtPath->text().isEmpty());
}

void IsoPage::edtPathButtonClick() {
    const QString filter = QStringLiteral("ISO File (*.iso)");
    const QString chosen = ChooseOpenFile(&m_main, filter);
    if (!chosen.isEmpty()) {
        m_ui->edtPath->setText(chosen);
    }
}

// Answers false throughout a write, even after a Yes, because the close is then carried out later
// by AcDownISOExecute. The question box runs events itself, so m_asking keeps a second close
// attempt from stacking another box, and m_stopRequested keeps the user from being asked again
// once the stop is agreed.
bool IsoPage::MayClose() {
    if (!m_writing) {
        return true;
    }
    if (!m_stopRequested && !m_asking) {
        m_asking = true;
        const auto asked = qScopeGuard([this] { m_asking = false; });
        if (AskYesNo(&m_main, ResStr(Res::ISO_Down_Busy))) {
            m_stopRequested = true;
            m_closeRequested = true;
        }
    }
    return false;
}

// The flags are cleared only when a write starts: AcDownISOExecute still reads m_closeRequested
// after SetWriting(false) has run.
void IsoPage::SetWriting(bool writing) {
    m_writing = writing;
    if (writing) {
        m_stopRequested = false;
        m_closeRequested = false;
        // Takes effect at once, without waiting for the next AcDownISOUpdate; that update also
        // enables the action again after the write, if the PIN and path still qualify.
        AcDownISO->setEnabled(false);
    }
    m_main.tv()->setEnabled(!writing);
    m_ui->edtUPINForDownISO->setEnabled(!writing);
    m_ui->edtPath->setEnabled(!writing);
    m_ui->edtPathButton->setEnabled(!writing);
}

void IsoPage::AcDownISOExecute() {
    if (m_writing) {
        return;
    }
    const int32_t key = m_keys.CurKeyIndex;
    const QString path = m_ui->edtPath->text();
    switch (CheckIsoFile(path)) {
    case IsoFileCheck::Missing:
        ShowInfo(&m_main, ResStr(Res::ISOFile_error));
        return;
    case IsoFileCheck::TooLarge:
        ShowInfo(&m_main, ResStr(Res::K_Len_Error) + QStringLiteral("(0--2MB)"));
        m_ui->edtPath->setFocus();
        return;
    case IsoFileCheck::Ok:
        break;
    }

    // The key handle must name this key until the write and its report are done: a
    // rebuild asked for meanwhile (a key plugged in or pulled out) runs after.
    const KeyLeases::Lease lease = m_keys.Leases().Take();
    PinCheck check(
        m_main, key, kPinTypeUser,
        {[](int32_t) { return ResStr(Res::K_User_error); }, PinCheck::FailureWithCode(Res::ISo_Down_No)});
    // A refused PIN returns before SetWriting, so the controls were never locked and need no
    // restoring.
    if (check.Blocked() || !check.Passes(m_ui->edtUPINForDownISO->text())) {
        return;
    }

    int32_t status = 0;
    try {
        SetWriting(true);
        // Unlocks the page when the try block is left, by exception too. That makes m_writing
        // false before either close below is issued, so MayClose no longer holds it back.
        const auto written = qScopeGuard([this] { SetWriting(false); });
        {
            const BusyCursor busy;
            status = WriteIsoImage(key, path);
        }
        // Leaves the progress bar at its final position for half a second before the success
        // message; a requested stop skips the wait.
        if (status == 0 && !m_stopRequested) {
            KeyWorker::Pause(kSuccessPauseMs);
        }
    } catch (...) {
        // The image could not be read (a stick pulled out under it): the error report
        // follows, and a close asked for during the write is still owed once it is
        // dismissed. A rebuild held off runs when the lease is returned.
        if (m_closeRequested) {
            QTimer::singleShot(0, &m_main, &QWidget::close);
        }
        throw;
    }
    // MayClose sets the stop and close flags together, so a write cut short by the user ends here
    // and doesn't reach the success message for an incomplete image.
    if (m_closeRequested) {
        m_main.close();
        return;
    }

    if (status == 0) {
        ShowInfo(&m_main, ResStr(Res::ISO_Down_Yes));
    } else {
        // This box's title carries one blank after the usual title.
        ShowMessageBox(
            {&m_main, QStringLiteral("%1(ErrorCode = 0x%2)").arg(ResStr(Res::ISo_Down_No), StatusHex(status)),
             ResStr(Res::P_MSGTitle) + u' ', QMessageBox::Information, QMessageBox::Ok});
    }
}

int32_t IsoPage::WriteIsoImage(int32_t key, const QString& path) {
    m_ui->PBISO->setValue(0);
    IsoImageWriter image(path);
    // The bar's range follows from the file size, which is known only once the writer has opened
    // the file. A 200 KiB image, for example, takes four chunks: three of 64 KiB and a last one of
    // 8 KiB.
    const int maximum = IsoProgressMaximum(image.size());
    m_ui->PBISO->setRange(0, maximum);

    KeyWorker::Steps steps;
    // The steps hold references to locals of this function, which stay valid because RunSteps
    // returns only when the loop is over.
    steps.next = [&image] { return image.Next(); };
    steps.run = [&](KeyWorker::Progress& progress) {
        const int32_t status = image.WriteChunk(key);
        if (status == 0) {
            // Progress moves only after the key has accepted a chunk, so a refused one leaves the
            // bar where it was.
            progress.step = IsoProgressAfterChunk(progress.step, maximum);
        }
        return status;
    };
    steps.stopRequested = [this] { return m_stopRequested; };
    steps.pauseMs = kChunkPauseMs;
    return m_worker.RunSteps(
        steps, [this](const KeyWorker::Progress& progress) { m_ui->PBISO->setValue(progress.step); });
}

} // namespace usbkey
