#include "CertPage.h"

#include "BusyCursor.h"
#include "CallRVZ8ProApis.h"
#include "CodePage.h"
#include "FileDialogs.h"
#include "IMfrm.h"
#include "KeyLease.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "PlatformError.h"
#include "RegularFile.h"
#include "ResStrs.h"
#include "UiText.h"
#include "ui_CertPage.h"
#include "ui_IMfrm.h"

#include <QAction>
#include <QCoreApplication>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>

namespace usbkey {

namespace {

constexpr int kImageRole = Qt::UserRole;
constexpr int kExpandedImageRole = Qt::UserRole + 1;

// The progress and pace of a worker's steps: while it checks the container list (and
// imports into an existing container), and from the creation of a new container on.
struct WorkerPace {
    int32_t checkStep;
    int checkInterval;
    int32_t createStep;
    int createInterval;
};
constexpr WorkerPace kPfxPace{3, 400, 2, 500};
constexpr WorkerPace kCertFilePace{3, 150, 2, 220};

// The import's result when its worker thread cannot be started (CKR_GENERAL_ERROR).
constexpr int32_t kNoWorkerStatus = 0x05;

// The key's container list separates names with zero bytes and carries blanks as '*': a
// name with a control character or a '*' would not come back as it was written.
bool IsListableName(const QString& name) {
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == u'*') {
            return false;
        }
    }
    return true;
}

} // namespace

// What a worker and the GUI thread share: the worker writes, the GUI thread reads.
struct CertPage::ImportRun {
    // Held until the worker is done with the key handle, however long after the wait.
    KeyLeases::Lease lease;
    std::atomic<int32_t> progressStep{0};
    std::atomic<int> interval{0}; // the pace the worker asks Timer1 for
    std::atomic<bool> done{false};
    std::atomic<int32_t> exitCode{kStillActive};
};

namespace {

void ImportWorker(const CertPage::TImportJob job, const std::vector<QString> containerNames,
                  const WorkerPace pace, const std::shared_ptr<CertPage::ImportRun>& run) {
    run->progressStep = pace.checkStep;
    run->interval = pace.checkInterval;
    int32_t status = 0;
    bool found = false;
    const QByteArray wanted = ToCodePage(job.ContainerName);
    for (const QString& name : containerNames) {
        if (ToCodePage(name) == wanted) {
            found = true;
            break;
        }
    }
    if (!found) {
        run->progressStep = pace.createStep;
        run->interval = pace.createInterval;
        status = CreateContainer(job.KeyIndex, job.ContainerName);
    }
    if (status == 0) {
        status = job.ImportKind == TIMForm::kImportCertFile
                     ? ImportX509Cert(job.KeyIndex, job.ContainerName, job.CertKind, job.FilePath)
                     : ImportPfxCert(job.KeyIndex, job.ContainerName, job.CertKind, 0);
    }
    if (job.ImportKind == TIMForm::kImportPfx) {
        // The parsed file's private key has done its work, stored or not. Dropped here and
        // not by the window, so that a worker outliving its wait still imports it first.
        ReleaseParsedPfx();
    }
    run->exitCode = status;
    // Done with the key handle: the keys may be renumbered again.
    run->lease.Release();
    run->done = true;
}

void PfxImportWorker(const CertPage::TImportJob& job, const std::vector<QString>& names,
                     const std::shared_ptr<CertPage::ImportRun>& run) {
    ImportWorker(job, names, kPfxPace, run);
}

void CertFileImportWorker(const CertPage::TImportJob& job, const std::vector<QString>& names,
                          const std::shared_ptr<CertPage::ImportRun>& run) {
    ImportWorker(job, names, kCertFilePace, run);
}

} // namespace

CertPage::CertPage(TMainForm& main)
    : TPage(main), m_ui(std::make_unique<Ui::CertPage>()), m_certRecord(std::make_unique<TZ8CertInfo>()) {
    m_ui->setupUi(this);
    m_ui->PBCert->setVisible(false);
    TMainForm::BindButton(m_ui->btnRefresh, m_main.Acrefresh);
    TMainForm::BindButton(m_ui->btnViewCert, m_main.AcListCert);
    TMainForm::BindButton(m_ui->btnRegCert, m_main.AcRegCert);
    TMainForm::BindButton(m_ui->btnImport, m_main.AcInputCert);
    TMainForm::BindButton(m_ui->btnLogout, m_main.Aclogout);
    TMainForm::BindButton(m_ui->btnOutput, m_main.AcOutput);
    TMainForm::BindButton(m_ui->btnUnRegCert, m_main.AcUnRegCert);
    TMainForm::BindButton(m_ui->btnDel, m_main.AcDel);

    connect(m_main.Acrefresh, &QAction::triggered, this, &CertPage::AcrefreshExecute);
    connect(m_main.AcListCert, &QAction::triggered, this, &CertPage::AcListCertExecute);
    connect(m_main.AcOutput, &QAction::triggered, this, &CertPage::AcOutputExecute);
    connect(m_main.AcDel, &QAction::triggered, this, &CertPage::AcDelExecute);
    connect(m_main.AcInputCert, &QAction::triggered, this, &CertPage::AcInputCertExecute);
    connect(m_main.AcRegCert, &QAction::triggered, this, &CertPage::AcRegCertExecute);
    connect(m_main.AcUnRegCert, &QAction::triggered, this, &CertPage::AcUnRegCertExecute);
    m_main.RegisterActionUpdate(this, [this] {
        AcRegCertUpdate();
        AcUnRegCertUpdate();
    });
    connect(m_main.Timer1, &QTimer::timeout, this, &CertPage::Timer1Timer);

    // tvCertChange: only the enabling of the page's actions follows the selection.
    connect(m_ui->tvCert, &QTreeWidget::currentItemChanged, this, [this] { m_main.UpdateCertActions(); });
    connect(m_ui->tvCert, &QTreeWidget::itemSelectionChanged, this, [this] { m_main.UpdateCertActions(); });
    connect(m_ui->tvCert, &QTreeWidget::itemDoubleClicked, this, [this] { AcListCertExecute(); });
    connect(m_ui->tvCert, &QTreeWidget::itemExpanded, this, [](QTreeWidgetItem* item) {
        item->setIcon(0, TMainForm::TreeIcon(item->data(0, kExpandedImageRole).toInt()));
    });
    connect(m_ui->tvCert, &QTreeWidget::itemCollapsed, this, [](QTreeWidgetItem* item) {
        item->setIcon(0, TMainForm::TreeIcon(item->data(0, kImageRole).toInt()));
    });
}

CertPage::~CertPage() {
    // A worker that is still at work (its key stopped answering) keeps nothing of the
    // window and may take as long as the key does: the window does not wait for it.
    for (auto& [worker, run] : m_lateWorkers) {
        if (run->done) {
            worker.join();
        } else {
            worker.detach();
        }
    }
}

void CertPage::ApplyLanguageTexts() {
    m_main.Acrefresh->setText(ResStr(Res::Main_Form_btn_Refresh));
    m_main.AcInputCert->setText(ResStr(Res::Main_Form_btn_Import));
    m_main.AcOutput->setText(ResStr(Res::Main_Form_btn_Output));
    m_main.AcDel->setText(ResStr(Res::Main_Form_btn_Del));
    m_main.AcListCert->setText(ResStr(Res::btn_ViewCert));
    m_main.AcRegCert->setText(ResStr(Res::K_Cert_Reg));
    m_main.AcUnRegCert->setText(ResStr(Res::K_Cert_UnReg));
}

void CertPage::SelectedNode(int& level, int& position) const {
    level = -1;
    position = -1;
    const QTreeWidgetItem* node = m_ui->tvCert->currentItem();
    if (node == nullptr || !node->isSelected()) {
        return;
    }
    level = TMainForm::ItemLevel(node);
    position = node->parent() != nullptr
                   ? node->parent()->indexOfChild(const_cast<QTreeWidgetItem*>(node))
                   : m_ui->tvCert->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(node));
}

QString CertPage::KeyText(const TZ8CertInfo& info) {
    // A public key the key would not describe shows no size rather than a made-up one.
    if (info.KeyBits <= 0) {
        return {};
    }
    // An EC key is named by its curve, as P-256 and P-384 keys are known; the library
    // reports the size of the curve's field.
    if (info.KeyAlgorithm == kKeyAlgorithmEc) {
        return QStringLiteral("(EC P-%1)").arg(info.KeyBits);
    }
    return QStringLiteral("(RSA%1)").arg(info.KeyBits);
}

QTreeWidgetItem* CertPage::AddNode(QTreeWidgetItem* parent, const QString& text, int image,
                                   int expandedImage) {
    auto* item = parent != nullptr ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(m_ui->tvCert);
    item->setText(0, text);
    item->setIcon(0, TMainForm::TreeIcon(image));
    item->setData(0, kImageRole, image);
    item->setData(0, kExpandedImageRole, expandedImage);
    return item;
}

void CertPage::FillTree(int32_t key) {
    m_ui->tvCert->clear();
    if (key < 0 || key >= TMainForm::kKeySlots) {
        return;
    }
    TZ8Info& info = m_main.KeyInfos[key];
    LoadContainerNames(key, info);
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    if (count == 0) {
        AddNode(nullptr, ResStr(Res::K_Null_cont), TMainForm::ImgFolderClosed, TMainForm::ImgFolderOpen);
    }
    TZ8CertInfo& record = *m_certRecord;
    for (int i = 0; i < count; ++i) {
        const QString& name = info.ContainerNames[i];
        QTreeWidgetItem* containerNode = AddNode(nullptr, name + ResStr(Res::K_Cont),
                                                 TMainForm::ImgFolderClosed, TMainForm::ImgFolderOpen);
        for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
            uint8_t& present = m_main.CertPresent[key][i][kind - 1];
            const int32_t status = ReadCertInfo(key, name, kind, record);
            // A certificate that was read but could not be decoded is still there: it shows
            // as its kind without details, and the kind takes no import.
            present = status == 0 || record.CertLen > 0 ? 1 : 0;
            if (present == 0) {
                continue;
            }
            QTreeWidgetItem* certNode = AddNode(
                containerNode, ResStr(kind == kCertKindExchange ? Res::K_Cert_mode1 : Res::K_Cert_mode2),
                TMainForm::ImgFolderClosed, TMainForm::ImgFolderOpen);
            if (status != 0) {
                continue;
            }
            const QString keyText = KeyText(record);
            AddNode(certNode, record.SubjectName, TMainForm::ImgCertificate, TMainForm::ImgCertificate);
            AddNode(certNode, ResStr(Res::K_RSA_Pub) + keyText, TMainForm::ImgKeyPair, TMainForm::ImgKeyPair);
            if (ProbePrivateKey(key, name, kind) == 0) {
                AddNode(certNode, ResStr(Res::K_RSA_Pri) + keyText, TMainForm::ImgSingleKey,
                        TMainForm::ImgSingleKey);
            }
        }
    }
    m_ui->tvCert->expandAll();
}

void CertPage::AcrefreshExecute() {
    {
        const BusyCursor busy;
        ReloadKeyObjects(m_main.CurKeyIndex);
        m_main.FillCertTree(m_main.CurKeyIndex);
    }
    m_ui->tvCert->setFocus();
}

void CertPage::ShowContainerCert(int container, int32_t kind) {
    const int32_t key = m_main.CurKeyIndex;
    std::vector<uint8_t> buffer;
    int32_t length = 0;
    if (ReadCertData(key, m_main.KeyInfos[key].ContainerNames[container], kind, buffer, length) != 0) {
        ShowInfo(&m_main, ResStr(Res::K_GetKeyCert_Error));
        return;
    }
    ShowCertDialog(static_cast<uintptr_t>(m_main.winId()), buffer.data(), length);
}

void CertPage::AcListCertExecute() {
    const QTreeWidgetItem* node = m_ui->tvCert->currentItem();
    if (node == nullptr || !node->isSelected() || TMainForm::ItemLevel(node) != 2 ||
        node->parent()->indexOfChild(const_cast<QTreeWidgetItem*>(node)) != 0) {
        return;
    }
    const QTreeWidgetItem* certNode = node->parent();
    const QTreeWidgetItem* containerNode = certNode->parent();
    const int c = m_ui->tvCert->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(containerNode));
    const int p = containerNode->indexOfChild(const_cast<QTreeWidgetItem*>(certNode));
    ShowContainerCert(c, m_main.ResolveCertKind(m_main.CurKeyIndex, c, p));
}

void CertPage::AcOutputExecute() {
    const QTreeWidgetItem* node = m_ui->tvCert->currentItem();
    if (node == nullptr || !node->isSelected() || TMainForm::ItemLevel(node) != 1) {
        return;
    }
    const QTreeWidgetItem* containerNode = node->parent();
    const int c = m_ui->tvCert->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(containerNode));
    const int32_t kind = m_main.ResolveCertKind(
        m_main.CurKeyIndex, c, containerNode->indexOfChild(const_cast<QTreeWidgetItem*>(node)));
    const int32_t key = m_main.CurKeyIndex;
    std::vector<uint8_t> buffer;
    int32_t length = 0;
    if (ReadCertData(key, m_main.KeyInfos[key].ContainerNames[c], kind, buffer, length) != 0) {
        ShowInfo(&m_main, ResStr(Res::K_GetKeyCert_Error));
        return;
    }
    const QString path = ChooseSaveFile(&m_main, QStringLiteral("cer"));
    if (path.isEmpty()) {
        return;
    }
    // The new file is complete before it replaces an old one of that name, so a failed
    // write never leaves a half-written certificate behind.
    if (const QString failure = ReplaceFileContent(
            path, QByteArray(reinterpret_cast<const char*>(buffer.data()), static_cast<qsizetype>(length)));
        !failure.isEmpty()) {
        throw PlatformError(QStringLiteral("Cannot create file \"%1\". %2").arg(path, failure));
    }
    ShowInfo(&m_main, ResStr(Res::OutPut_OK));
}

void CertPage::AcDelExecute() {
    const QTreeWidgetItem* node = m_ui->tvCert->currentItem();
    if (node != nullptr && node->isSelected() && TMainForm::ItemLevel(node) == 0) {
        const int pos = m_ui->tvCert->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(node));
        // The question runs events: a key list rebuilt meanwhile renumbers the keys and
        // clears the names, and the handle taken now could name another key.
        const int32_t key = m_main.CurKeyIndex;
        const QString container = m_main.KeyInfos[key].ContainerNames[pos];
        const uint64_t keyList = m_main.KeyListGeneration();
        if (AskYesNo(&m_main, ResStr(Res::K_DEL_YES_NO))) {
            if (m_main.KeyListGeneration() != keyList) {
                ShowInfo(&m_main, ResStr(Res::K_DEL_Error));
                return;
            }
            const BusyCursor busy;
            const int32_t status = DeleteContainer(key, container);
            if (status == 0) {
                m_main.FillCertTree(key);
            } else {
                ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_DEL_Error), status));
            }
        }
    }
    m_ui->tvCert->setFocus();
}

void CertPage::AcRegCertUpdate() {
    const int32_t key = m_main.CurKeyIndex;
    m_main.AcRegCert->setEnabled(key >= 0 && key < TMainForm::kKeySlots &&
                                 m_main.KeyInfos[key].ContainerCount > 0);
}

void CertPage::AcUnRegCertUpdate() {
    const int32_t key = m_main.CurKeyIndex;
    m_main.AcUnRegCert->setEnabled(key >= 0 && key < TMainForm::kKeySlots &&
                                   m_main.KeyInfos[key].ContainerCount > 0);
}

void CertPage::AcRegCertExecute() {
    int32_t result = 0;
    {
        // Registration starts certutil and modutil, which can take seconds.
        const BusyCursor busy;
        result = m_main.RegisterKeyCerts(m_main.CurKeyIndex);
    }
    ShowInfo(&m_main, ResStr(result == 0 ? Res::Change_Yes : Res::Change_No));
}

void CertPage::AcUnRegCertExecute() {
    int32_t status = 0;
    {
        const BusyCursor busy;
        status = RemoveAllCertsFromStore(ResStr(Res::PROVIDER_NAME));
    }
    ShowInfo(&m_main, ResStr(status == 0 ? Res::Change_Yes : Res::Change_No));
}

void CertPage::Timer1Timer() {
    m_ui->PBCert->setValue(
        std::min(m_ui->PBCert->maximum(), m_ui->PBCert->value() + m_importJob.ProgressStep));
}

void CertPage::WaitWithMessages(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QCoreApplication::processEvents();
    }
}

void CertPage::HoldOffWhileImporting(bool importing) {
    m_importRunning = importing;
    // While a worker runs the window repaints, its timers tick and the progress moves, but
    // nothing that would start other token work or change the key shown can be reached:
    // no second import, refresh, deletion, logout or navigation to another key or page.
    m_main.tv()->setEnabled(!importing);
    m_ui->tvCert->setEnabled(!importing);
    m_ui->Panel3->setEnabled(!importing);
}

int32_t CertPage::RunImport(const std::vector<QString>& containerNames) {
    auto run = std::make_shared<ImportRun>();
    run->lease = m_main.Leases().Take();
    const TImportJob job = m_importJob;
    std::thread worker;
    try {
        worker =
            std::thread(job.ImportKind == TIMForm::kImportCertFile ? &CertFileImportWorker : &PfxImportWorker,
                        job, containerNames, run);
    } catch (const std::system_error&) {
        // No thread could be started: nothing was done on the key, and no import follows.
        if (job.ImportKind == TIMForm::kImportPfx) {
            ReleaseParsedPfx();
        }
        return kNoWorkerStatus;
    }

    const auto follow = [this, &run] {
        m_importJob.ProgressStep = run->progressStep;
        if (const int interval = run->interval; interval > 0 && m_main.Timer1->interval() != interval) {
            m_main.Timer1->setInterval(interval);
        }
    };
    // Wait for the worker in steps of 10 ms (so the window stays responsive), checking
    // for its end every 200 ms, at most so many times.
    for (int poll = 0; poll < m_importPolls && !run->done; ++poll) {
        for (int step = 0; step < kImportPollMs / 10 && !run->done; ++step) {
            follow();
            WaitWithMessages(10);
        }
    }
    follow();
    if (!run->done) {
        m_lateWorkers.emplace_back(std::move(worker), run);
        return kStillActive;
    }
    worker.join();
    return run->exitCode;
}

void CertPage::AcInputCertExecute() {
    const int32_t key = m_main.CurKeyIndex;
    // A worker that outlived its wait still holds the key handle and the library's parsed
    // file: a new import would hand it another file's key.
    if (m_importRunning || m_main.Leases().Held() || key < 0 || key >= TMainForm::kKeySlots) {
        return;
    }
    TZ8Info& info = m_main.KeyInfos[key];
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);

    m_ui->tvCert->setFocus();
    // The container of the selected node; the first one when nothing is selected.
    int pre = 0;
    if (const QTreeWidgetItem* node = m_ui->tvCert->currentItem(); node != nullptr && node->isSelected()) {
        while (node->parent() != nullptr) {
            node = node->parent();
        }
        pre = std::max(0, m_ui->tvCert->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(node)));
    }

    int32_t result = 0;
    auto dialog = std::make_unique<TIMForm>(&m_main);
    Ui::TIMForm& form = *dialog->ui();
    if (count == 0) {
        form.rb1->setChecked(true);
        form.rb2->setEnabled(false);
        dialog->rb1Click();
    } else {
        for (int i = 0; i < count; ++i) {
            form.cbContName->addItem(info.ContainerNames[i]);
        }
        form.cbContName->setCurrentIndex(std::min(pre, count - 1));
        form.rb2->setChecked(true);
        dialog->rb2Click();
    }

    if (dialog->exec() == QDialog::Accepted) {
        QString name;
        int pos = -1;
        if (form.rb1->isChecked()) {
            name = form.edtContname->text();
            const QByteArray narrow = ToCodePage(name);
            for (int i = 0; i < count; ++i) {
                if (ToCodePage(info.ContainerNames[i]) == narrow) {
                    ShowInfo(&m_main, ResStr(Res::K_Cont_Name_Error));
                    return;
                }
            }
            if (!IsListableName(name)) {
                ShowInfo(&m_main, ResStr(Res::K_Cont_Name_Invalid));
                return;
            }
        } else {
            name = form.cbContName->currentText();
            pos = form.cbContName->currentIndex();
        }
        const int32_t kind = form.rb3->isChecked() ? kCertKindExchange : kCertKindSignature;
        if (pos >= 0 && m_main.CertPresent[key][pos][kind - 1] == 1) {
            ShowInfo(&m_main,
                     ResStr(kind == kCertKindExchange ? Res::K_spec_mode1 : Res::K_spec_mode2) + u'\r');
            return;
        }

        {
            const BusyCursor busy;
            m_importJob.ImportKind = dialog->ImportKind();
            m_importJob.KeyIndex = key;
            m_importJob.CertKind = kind;
            m_importJob.ContainerName = name;
            m_importJob.FilePath = form.edtPath->text();
            m_importJob.ProgressStep = 0;
            // From here the worker drops the parsed file; every return above left that to
            // the dialog going out of scope.
            dialog->TakeParsedPfx();
            dialog.reset();
            m_main.repaint();

            m_ui->PBCert->setValue(0);
            m_ui->PBCert->setVisible(true);
            m_main.Timer1->setInterval(2000);
            m_main.Timer1->start();
            HoldOffWhileImporting(true);
            result = RunImport(
                std::vector<QString>(info.ContainerNames.begin(), info.ContainerNames.begin() + count));
            HoldOffWhileImporting(false);
            m_main.Timer1->stop();
            m_ui->PBCert->setValue(100);
            m_ui->PBCert->setVisible(false);
        }

        if (result == kKeyFullStatus) {
            ShowInfo(&m_main, ResStr(Res::K_OutSpace_Error));
        } else if (result == kContainerNameInvalidStatus) {
            ShowInfo(&m_main, ResStr(Res::K_Cont_Name_Invalid));
        } else if (result != 0) {
            ShowInfo(&m_main, ResStr(Res::K_Import_Error) + ResStr(Res::K_ErrorCODE_Str) +
                                  QStringLiteral("  0x") + StatusHex(result));
        }
        m_main.FillCertTree(m_main.CurKeyIndex);
        m_main.TRegCert->start();
        emit ImportFinished(result);
    } else {
        dialog.reset();
    }
    if (result == 0) {
        m_ui->tvCert->setFocus();
    }
    m_main.UpdateCertActions();
}

} // namespace usbkey
