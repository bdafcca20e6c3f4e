#pragma once

#include "Page.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace Ui {
class CertPage;
}

class QTreeWidgetItem;

namespace usbkey {

struct TZ8CertInfo;

// The containers and certificates of a logged-in key: the tree, the import with its worker,
// view, export, delete and the store registration buttons.
class CertPage : public TPage {
    Q_OBJECT
public:
    // What the GUI thread hands to an import worker. The worker gets its own copy, so
    // nothing the window does during the wait changes what the worker reads.
    struct TImportJob {
        int32_t ImportKind = 0; // 0 PKCS#12 file, 1 certificate file
        int32_t KeyIndex = 0;
        int32_t CertKind = 0;
        QString ContainerName;
        QString FilePath;
        int32_t ProgressStep = 0;
    };
    // The result read for a worker that has not ended.
    static constexpr int32_t kStillActive = 259;
    static constexpr int kImportPolls = 2500;
    static constexpr int kImportPollMs = 200;

    explicit CertPage(TMainForm& main);
    ~CertPage() override;

    Ui::CertPage* ui() const { return m_ui.get(); }
    void ApplyLanguageTexts() override;

    // Level and position of the selected node of `tvCert`; both -1 without a selection.
    void SelectedNode(int& level, int& position) const;

    // Rebuilds the tree for a key; the key table's container list and certificate flags
    // are refreshed on the way.
    void FillTree(int32_t key);

    void AcrefreshExecute();
    void AcListCertExecute();
    void AcOutputExecute();
    void AcDelExecute();
    void AcInputCertExecute();
    void AcRegCertExecute();
    void AcUnRegCertExecute();
    void AcRegCertUpdate();
    void AcUnRegCertUpdate();
    void ShowContainerCert(int container, int32_t kind);
    void Timer1Timer();

    // Sleeps in steps of 10 ms and handles the window's events after each.
    static void WaitWithMessages(int ms);

    // True from the start of an import's worker to the end of its wait.
    bool ImportRunning() const { return m_importRunning; }
    const TImportJob& ImportJob() const { return m_importJob; }
    // How many polls an import waits for its worker; tests shorten the wait.
    void SetImportPollsForTesting(int polls) { m_importPolls = polls; }

    // The text of a certificate's key after the public- and private-key captions.
    static QString KeyText(const TZ8CertInfo& info);

    // What a worker and the GUI thread share.
    struct ImportRun;

signals:
    // An import's wait has ended (the tree is rebuilt and the registration scheduled).
    void ImportFinished(int32_t result);

private:
    QTreeWidgetItem* AddNode(QTreeWidgetItem* parent, const QString& text, int image, int expandedImage);
    int32_t RunImport(const std::vector<QString>& containerNames);
    void HoldOffWhileImporting(bool importing);

    const std::unique_ptr<Ui::CertPage> m_ui;
    std::unique_ptr<TZ8CertInfo> m_certRecord;
    TImportJob m_importJob;
    bool m_importRunning = false;
    int m_importPolls = kImportPolls;
    // Workers that outlived their wait, with what they report: they end by themselves and
    // keep the keys' numbering until then (their lease); never read again.
    std::vector<std::pair<std::thread, std::shared_ptr<ImportRun>>> m_lateWorkers;
};

} // namespace usbkey
