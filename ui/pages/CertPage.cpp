#include "CertPage.h"

#include "BusyCursor.h"
#include "CallRVZ8ProApis.h"
#include "CodePage.h"
#include "FileDialogs.h"
#include "IMfrm.h"
#include "KeyGenForm.h"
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
#include <QGridLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <utility>

namespace usbkey {

namespace {

constexpr int kImageRole = Qt::UserRole;
constexpr int kExpandedImageRole = Qt::UserRole + 1;
// On a kind's node: true when the kind holds keys but no certificate.
constexpr int kNoCertRole = Qt::UserRole + 2;
// The tree's second column: a certificate's validity.
constexpr int kValidityColumn = 1;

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
// A key pair takes from a fraction of a second (EC on SoftHSM2) to many seconds (RSA 3072
// on a hardware key).
constexpr WorkerPace kKeyGenPace{2, 500, 2, 500};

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
    std::atomic<int32_t> exitCode{Status::WorkerStillActive};
    // A generation's request; written before `done`, read after the worker was joined.
    QString requestPem;
    int32_t requestStatus = 0;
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
        status = CreateContainer(job.KeyHandle, job.ContainerName);
    }
    if (status == 0 && job.ImportKind == CertPage::kGenerateKeyPair) {
        status = GenerateKeyPair(job.KeyHandle, job.ContainerName, job.CertKind, job.KeyType, job.Replace);
        if (status == 0) {
            run->requestStatus = CreateCertRequest(job.KeyHandle, job.ContainerName, job.CertKind,
                                                   job.Subject, run->requestPem);
        }
    } else if (status == 0) {
        status = job.ImportKind == TIMForm::kImportCertFile
                     ? ImportX509Cert(job.KeyHandle, job.ContainerName, job.CertKind, job.FilePath)
                     : ImportPfxCert(job.KeyHandle, job.ContainerName, job.CertKind, 0);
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

void KeyGenWorker(const CertPage::TImportJob& job, const std::vector<QString>& names,
                  const std::shared_ptr<CertPage::ImportRun>& run) {
    ImportWorker(job, names, kKeyGenPace, run);
}

QString KindText(int32_t kind) {
    return ResStr(kind == kCertKindExchange ? Res::K_Cert_mode1 : Res::K_Cert_mode2);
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
    // The key-pair page and the installation of its certificate, on a third row.
    AcKeyGen = new QAction(this);
    AcKeyGen->setObjectName(QStringLiteral("AcKeyGen"));
    AcInstallCert = new QAction(this);
    AcInstallCert->setObjectName(QStringLiteral("AcInstallCert"));
    m_btnKeyGen = new QPushButton(m_ui->Panel3);
    m_btnKeyGen->setObjectName(QStringLiteral("btnKeyGen"));
    m_btnInstall = new QPushButton(m_ui->Panel3);
    m_btnInstall->setObjectName(QStringLiteral("btnInstall"));
    for (QPushButton* button : {m_btnKeyGen, m_btnInstall}) {
        button->setMinimumSize(100, 25);
    }
    if (auto* grid = qobject_cast<QGridLayout*>(m_ui->Panel3->layout())) {
        grid->addWidget(m_btnKeyGen, 2, 0);
        grid->addWidget(m_btnInstall, 2, 1);
    }
    TMainForm::BindButton(m_btnKeyGen, AcKeyGen);
    TMainForm::BindButton(m_btnInstall, AcInstallCert);
    connect(AcKeyGen, &QAction::triggered, this, &CertPage::AcKeyGenExecute);
    connect(AcInstallCert, &QAction::triggered, this, &CertPage::AcInstallCertExecute);
    m_ui->tvCert->setColumnCount(2);
    m_ui->tvCert->header()->setStretchLastSection(true);
    m_ui->tvCert->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);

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
    connect(m_main.TRegCert, &QTimer::timeout, this, &CertPage::TRegCertTimer);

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
    AcKeyGen->setText(ResStr(Res::K_Gen_Btn));
    AcInstallCert->setText(ResStr(Res::K_Install_Btn));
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
    m_expiries.clear();
    if (key < 0 || key >= KeyList::kKeySlots) {
        return;
    }
    TZ8Info& info = m_keys.KeyInfos[key];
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
            const bool hasCert = status == 0;
            // A certificate that was read but could not be decoded is still there: it shows
            // as its kind without details.
            const bool undecoded = !hasCert && record.CertLen > 0;
            if (!hasCert && !undecoded) {
                // A key pair made on the key waits for its certificate: shown with its keys.
                if (ProbePrivateKey(key, name, kind) != 0) {
                    present = 0;
                    continue;
                }
                (void)ReadPublicKey(key, name, kind, record.KeyAlgorithm, record.KeyBits);
            }
            // Every kind the tree shows takes no import, and counts when a node's kind is
            // worked out from its position.
            present = 1;
            QTreeWidgetItem* certNode =
                AddNode(containerNode,
                        hasCert || undecoded
                            ? KindText(kind)
                            : ResStr(kind == kCertKindExchange ? Res::K_Pair_mode1 : Res::K_Pair_mode2),
                        TMainForm::ImgFolderClosed, TMainForm::ImgFolderOpen);
            certNode->setData(0, kNoCertRole, !hasCert && !undecoded);
            if (undecoded) {
                continue;
            }
            const QString keyText = KeyText(record);
            if (hasCert) {
                QTreeWidgetItem* subjectNode = AddNode(certNode, record.SubjectName,
                                                       TMainForm::ImgCertificate, TMainForm::ImgCertificate);
                const bool expired =
                    record.NotAfter.isValid() && record.NotAfter < QDateTime::currentDateTimeUtc();
                subjectNode->setText(kValidityColumn,
                                     (expired ? ResStr(Res::K_Cert_Expired) : ResStr(Res::K_Valid_To)) +
                                         u' ' + record.ValidTo);
                if (expired) {
                    subjectNode->setForeground(0, Qt::red);
                    subjectNode->setForeground(kValidityColumn, Qt::red);
                }
                m_expiries.push_back({name, kind, record.SubjectName, record.NotAfter});
            }
            AddNode(certNode, ResStr(Res::K_RSA_Pub) + keyText, TMainForm::ImgKeyPair, TMainForm::ImgKeyPair);
            if (!hasCert || ProbePrivateKey(key, name, kind) == 0) {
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
        ReloadKeyObjects(m_keys.CurKeyIndex);
        m_main.FillCertTree(m_keys.CurKeyIndex);
    }
    m_ui->tvCert->setFocus();
}

void CertPage::ShowContainerCert(int container, int32_t kind) {
    const int32_t key = m_keys.CurKeyIndex;
    std::vector<uint8_t> buffer;
    int32_t length = 0;
    if (ReadCertData(key, m_keys.KeyInfos[key].ContainerNames[container], kind, buffer, length) != 0) {
        ShowInfo(&m_main, ResStr(Res::K_GetKeyCert_Error));
        return;
    }
    ShowCertDialog(static_cast<uintptr_t>(m_main.winId()), buffer.data(), length);
}

void CertPage::AcListCertExecute() {
    const QTreeWidgetItem* node = m_ui->tvCert->currentItem();
    if (node == nullptr || !node->isSelected() || TMainForm::ItemLevel(node) != 2 ||
        node->parent()->indexOfChild(const_cast<QTreeWidgetItem*>(node)) != 0 || SelectedHoldsNoCert()) {
        return;
    }
    const QTreeWidgetItem* certNode = node->parent();
    const QTreeWidgetItem* containerNode = certNode->parent();
    const int c = m_ui->tvCert->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(containerNode));
    const int p = containerNode->indexOfChild(const_cast<QTreeWidgetItem*>(certNode));
    ShowContainerCert(c, m_main.ResolveCertKind(m_keys.CurKeyIndex, c, p));
}

void CertPage::AcOutputExecute() {
    const QTreeWidgetItem* node = m_ui->tvCert->currentItem();
    if (node == nullptr || !node->isSelected() || TMainForm::ItemLevel(node) != 1 || SelectedHoldsNoCert()) {
        return;
    }
    const QTreeWidgetItem* containerNode = node->parent();
    const int c = m_ui->tvCert->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(containerNode));
    const int32_t kind = m_main.ResolveCertKind(
        m_keys.CurKeyIndex, c, containerNode->indexOfChild(const_cast<QTreeWidgetItem*>(node)));
    const int32_t key = m_keys.CurKeyIndex;
    std::vector<uint8_t> buffer;
    int32_t length = 0;
    if (ReadCertData(key, m_keys.KeyInfos[key].ContainerNames[c], kind, buffer, length) != 0) {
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
        // The question runs events: a key list rebuilt meanwhile would renumber the keys and
        // clear the names, and the handle taken now could name another key.
        const KeyLeases::Lease lease = m_keys.Leases().Take();
        const int32_t key = m_keys.CurKeyIndex;
        const QString container = m_keys.KeyInfos[key].ContainerNames[pos];
        if (AskYesNo(&m_main, ResStr(Res::K_DEL_YES_NO))) {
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
    const int32_t key = m_keys.CurKeyIndex;
    m_main.AcRegCert->setEnabled(key >= 0 && key < KeyList::kKeySlots &&
                                 m_keys.KeyInfos[key].ContainerCount > 0);
}

void CertPage::AcUnRegCertUpdate() {
    const int32_t key = m_keys.CurKeyIndex;
    m_main.AcUnRegCert->setEnabled(key >= 0 && key < KeyList::kKeySlots &&
                                   m_keys.KeyInfos[key].ContainerCount > 0);
}

void CertPage::AcRegCertExecute() {
    int32_t result = 0;
    {
        // Registration starts certutil and modutil, which can take seconds.
        const BusyCursor busy;
        result = RegisterKeyCerts(m_keys.CurKeyIndex);
    }
    ShowInfo(&m_main, ResStr(result == 0 ? Res::Change_Yes : Res::Change_No));
}

int32_t CertPage::RegisterKeyCerts(int32_t key) {
    if (key < 0 || key >= KeyList::kKeySlots) {
        return Status::KeyGone;
    }
    ReloadKeyObjects(key);
    TZ8Info& info = m_keys.KeyInfos[key];
    if (const int32_t status = LoadContainerNames(key, info); status != 0) {
        return status;
    }
    const QString provider = ResStr(Res::PROVIDER_NAME);
    const auto record = std::make_unique<TZ8CertInfo>();
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    for (int i = 0; i < count; ++i) {
        for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
            if (ReadCertInfo(key, info.ContainerNames[i], kind, *record) != 0) {
                continue;
            }
            if (AddCertToStore(info.ContainerNames[i], provider, kind, record->CertData.data(),
                               record->CertLen) != 0) {
                return 1;
            }
        }
    }
    return 0;
}

void CertPage::TRegCertTimer() {
    // The registration reloads the key's container list; an import's wait is no time for
    // it, so it runs at the first tick after the import.
    if (m_importRunning) {
        return;
    }
    m_main.TRegCert->stop();
    // Keys renumbered since the import: the current key number may name another key now,
    // whose certificates the user never asked to register.
    if (const auto scheduled = std::exchange(m_registrationKeyList, std::nullopt);
        scheduled && *scheduled != m_keys.KeyListGeneration()) {
        return;
    }
    RegisterKeyCerts(m_keys.CurKeyIndex);
}

void CertPage::ScheduleRegistration() {
    m_registrationKeyList = m_keys.KeyListGeneration();
    m_main.TRegCert->start();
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
    run->lease = m_keys.Leases().Take();
    const TImportJob job = m_importJob;
    std::thread worker;
    try {
        worker = std::thread(job.ImportKind == kGenerateKeyPair           ? &KeyGenWorker
                             : job.ImportKind == TIMForm::kImportCertFile ? &CertFileImportWorker
                                                                          : &PfxImportWorker,
                             job, containerNames, run);
    } catch (const std::system_error&) {
        // No thread could be started: nothing was done on the key, and no import follows.
        if (job.ImportKind == TIMForm::kImportPfx) {
            ReleaseParsedPfx();
        }
        return Status::GeneralError;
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
        return Status::WorkerStillActive;
    }
    worker.join();
    m_requestPem = run->requestPem;
    m_requestStatus = run->requestStatus;
    return run->exitCode;
}

int32_t CertPage::RunHeldOff(const std::vector<QString>& containerNames) {
    m_ui->PBCert->setValue(0);
    m_ui->PBCert->setVisible(true);
    m_main.Timer1->setInterval(2000);
    m_main.Timer1->start();
    HoldOffWhileImporting(true);
    const int32_t result = RunImport(containerNames);
    HoldOffWhileImporting(false);
    m_main.Timer1->stop();
    m_ui->PBCert->setValue(100);
    m_ui->PBCert->setVisible(false);
    return result;
}

int CertPage::SelectedContainerPosition() const {
    const QTreeWidgetItem* node = m_ui->tvCert->currentItem();
    if (node == nullptr || !node->isSelected()) {
        return 0;
    }
    while (node->parent() != nullptr) {
        node = node->parent();
    }
    return std::max(0, m_ui->tvCert->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(node)));
}

bool CertPage::AcceptNewContainerName(const QString& name, const TZ8Info& info, int count) {
    const QByteArray narrow = ToCodePage(name);
    for (int i = 0; i < count; ++i) {
        if (ToCodePage(info.ContainerNames[i]) == narrow) {
            ShowInfo(&m_main, ResStr(Res::K_Cont_Name_Error));
            return false;
        }
    }
    if (!IsListableName(name)) {
        ShowInfo(&m_main, ResStr(Res::K_Cont_Name_Invalid));
        return false;
    }
    return true;
}

bool CertPage::SelectedHoldsNoCert() const {
    const QTreeWidgetItem* node = m_ui->tvCert->currentItem();
    if (node == nullptr || !node->isSelected()) {
        return false;
    }
    // The kind's node, or a node below it.
    while (node->parent() != nullptr && node->parent()->parent() != nullptr) {
        node = node->parent();
    }
    return node->parent() != nullptr && node->data(0, kNoCertRole).toBool();
}

void CertPage::AcInputCertExecute() {
    const int32_t key = m_keys.CurKeyIndex;
    // A worker that outlived its wait still holds the key handle and the library's parsed
    // file: a new import would hand it another file's key.
    if (m_importRunning || m_keys.Leases().Held() || key < 0 || key >= KeyList::kKeySlots) {
        return;
    }
    TZ8Info& info = m_keys.KeyInfos[key];
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);

    m_ui->tvCert->setFocus();
    const int pre = SelectedContainerPosition();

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
        // The dialog lets a rebuild close it; from its answer on, the key handle must name
        // this key until the import and its report are done.
        const KeyLeases::Lease lease = m_keys.Leases().Take();
        QString name;
        int pos = -1;
        if (form.rb1->isChecked()) {
            name = form.edtContname->text();
            if (!AcceptNewContainerName(name, info, count)) {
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
            m_importJob.KeyHandle = key;
            m_importJob.CertKind = kind;
            m_importJob.ContainerName = name;
            m_importJob.FilePath = form.edtPath->text();
            m_importJob.ProgressStep = 0;
            // From here the worker drops the parsed file; every return above left that to
            // the dialog going out of scope.
            dialog->TakeParsedPfx();
            dialog.reset();
            m_main.repaint();
            result = RunHeldOff(
                std::vector<QString>(info.ContainerNames.begin(), info.ContainerNames.begin() + count));
        }

        if (result == Status::KeyFull) {
            ShowInfo(&m_main, ResStr(Res::K_OutSpace_Error));
        } else if (result == Status::ContainerNameInvalid) {
            ShowInfo(&m_main, ResStr(Res::K_Cont_Name_Invalid));
        } else if (result != 0) {
            ShowInfo(&m_main, ResStr(Res::K_Import_Error) + ResStr(Res::K_ErrorCODE_Str) +
                                  QStringLiteral("  0x") + StatusHex(result));
        }
        m_main.FillCertTree(m_keys.CurKeyIndex);
        ScheduleRegistration();
        emit ImportFinished(result);
    } else {
        dialog.reset();
    }
    if (result == 0) {
        m_ui->tvCert->setFocus();
    }
    m_main.UpdateCertActions();
}

void CertPage::AcKeyGenExecute() {
    const int32_t key = m_keys.CurKeyIndex;
    if (m_importRunning || key < 0 || key >= KeyList::kKeySlots) {
        return;
    }
    int32_t types = 0;
    if (const int32_t status = GetKeyGenTypes(key, types); status != 0) {
        ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_Gen_Error), status));
        return;
    }
    if (types == 0) {
        ShowInfo(&m_main, ResStr(Res::K_Gen_No_Types));
        return;
    }
    TZ8Info& info = m_keys.KeyInfos[key];
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    const std::vector<QString> names(info.ContainerNames.begin(), info.ContainerNames.begin() + count);
    // The dialog and the question run events: a key list rebuilt meanwhile would renumber
    // the keys under the handle taken now.
    const KeyLeases::Lease lease = m_keys.Leases().Take();
    auto dialog = std::make_unique<TKeyGenForm>(&m_main, QStringList(names.begin(), names.end()),
                                                SelectedContainerPosition(), types);
    if (dialog->exec() != QDialog::Accepted) {
        return;
    }
    const QString name = dialog->ContainerName();
    const int32_t kind = dialog->Kind();
    if (dialog->NewContainer() && !AcceptNewContainerName(name, info, count)) {
        return;
    }
    bool replace = false;
    if (!dialog->NewContainer()) {
        const int pos = dialog->cbContainer->currentIndex();
        const bool occupied = (pos >= 0 && m_main.CertPresent[key][pos][kind - 1] == 1) ||
                              ProbePrivateKey(key, name, kind) == 0;
        if (occupied) {
            if (!AskYesNo(&m_main, ResStr(Res::K_Gen_Replace))) {
                return;
            }
            replace = true;
        }
    }
    int32_t result = 0;
    {
        const BusyCursor busy;
        m_importJob = TImportJob{};
        m_importJob.ImportKind = kGenerateKeyPair;
        m_importJob.KeyHandle = key;
        m_importJob.CertKind = kind;
        m_importJob.ContainerName = name;
        m_importJob.KeyType = dialog->KeyType();
        m_importJob.Replace = replace;
        m_importJob.Subject = dialog->Subject();
        dialog.reset();
        m_main.repaint();
        result = RunHeldOff(names);
    }
    if (result == Status::KeyFull) {
        ShowInfo(&m_main, ResStr(Res::K_OutSpace_Error));
    } else if (result != 0) {
        ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_Gen_Error), result));
    } else if (m_requestStatus != 0) {
        ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_Req_Error), m_requestStatus));
    }
    m_main.FillCertTree(m_keys.CurKeyIndex);
    if (result == 0 && m_requestStatus == 0) {
        ShowRequest(m_requestPem);
    }
    emit ImportFinished(result);
    m_main.UpdateCertActions();
}

void CertPage::ShowRequest(const QString& pem) {
    // Saved first, so the request survives the window; shown after, to copy from.
    QString saved = ChooseSaveFile(&m_main, QStringLiteral("csr"));
    if (!saved.isEmpty()) {
        if (const QString failure = ReplaceFileContent(saved, pem.toLatin1()); !failure.isEmpty()) {
            ShowInfo(&m_main, QStringLiteral("Cannot create file \"%1\". %2").arg(saved, failure));
            saved.clear();
        }
    }
    if (m_requestForm != nullptr) {
        m_requestForm->close();
    }
    m_requestForm = new TRequestForm(&m_main, pem, saved);
    m_requestForm->setAttribute(Qt::WA_DeleteOnClose);
    m_requestForm->show();
}

void CertPage::AcInstallCertExecute() {
    const int32_t key = m_keys.CurKeyIndex;
    if (m_importRunning || key < 0 || key >= KeyList::kKeySlots) {
        return;
    }
    // The file chooser and the question run events; the key must stay the one the file is
    // checked on and installed into.
    const KeyLeases::Lease lease = m_keys.Leases().Take();
    const QString path =
        ChooseOpenFile(&m_main, QStringLiteral("Certificate (*.cer *.crt *.pem *.der *.p7b *.p7c);;* (*)"));
    if (path.isEmpty()) {
        return;
    }
    QString container;
    int32_t kind = 0;
    int32_t status = 0;
    {
        const BusyCursor busy;
        status = InstallIssuedCert(key, path, false, container, kind);
    }
    if (status == Status::KindOccupied) {
        if (!AskYesNo(&m_main, ResStr(Res::K_Install_Replace))) {
            return;
        }
        const BusyCursor busy;
        status = InstallIssuedCert(key, path, true, container, kind);
    }
    if (status == 0) {
        m_main.FillCertTree(key);
        // Registered as an import's certificates are.
        ScheduleRegistration();
        ShowInfo(&m_main, ResStr(Res::K_Install_OK) + QStringLiteral(" \"") + container +
                              QStringLiteral("\" (") + KindText(kind) + u')');
    } else if (status == Status::CertNoMatchingKey) {
        ShowInfo(&m_main, ResStr(Res::K_Install_No_Match));
    } else if (status == Status::KeyFull) {
        ShowInfo(&m_main, ResStr(Res::K_OutSpace_Error));
    } else {
        ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_Install_Error), status));
    }
    m_main.UpdateCertActions();
}

std::vector<CertPage::TCertExpiry> CertPage::ExpiringCerts(const std::vector<TCertExpiry>& certs,
                                                           const QDateTime& now, int32_t days) {
    const QDateTime horizon = now.addDays(std::clamp(days, 0, 365));
    std::vector<TCertExpiry> due;
    for (const TCertExpiry& cert : certs) {
        if (cert.NotAfter.isValid() && cert.NotAfter <= horizon) {
            due.push_back(cert);
        }
    }
    return due;
}

void CertPage::NotifyExpiringCerts() {
    if (m_main.ConfigInfo.CertDayMode != 1) {
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::vector<TCertExpiry> due = ExpiringCerts(m_expiries, now, m_main.ConfigInfo.CertDay);
    if (due.empty()) {
        return;
    }
    QString text = ResStr(Res::K_Expiry_Notice);
    for (const TCertExpiry& cert : due) {
        text += u'\n' + cert.Container + QStringLiteral(" (") + KindText(cert.Kind) + QStringLiteral("): ") +
                cert.Subject + QStringLiteral(", ") +
                (cert.NotAfter < now ? ResStr(Res::K_Cert_Expired) : ResStr(Res::K_Valid_To)) + u' ' +
                cert.NotAfter.toString(QStringLiteral("yyyy-MM-dd"));
    }
    ShowInfo(&m_main, text);
}

} // namespace usbkey
