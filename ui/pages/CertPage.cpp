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
#include <QCryptographicHash>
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

CertPage::CertPage(TMainForm& main) : TPage(main), m_ui(std::make_unique<Ui::CertPage>()) {
    m_ui->setupUi(this);
    m_tree = std::make_unique<CertTree>(m_ui->tvCert);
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

const TCertNode* CertPage::SelectedItem() const {
    return m_tree->Selected();
}

void CertPage::FillTree(int32_t key) {
    if (!KeyList::InTable(key)) {
        m_ui->tvCert->clear();
        return;
    }
    m_tree->Fill(key, m_keys.KeyInfos[key]);
    m_treeKey = m_keys.Ref(key);
}

int32_t CertPage::TreeKey(int32_t& key) const {
    return m_keys.Resolve(m_treeKey, key);
}

void CertPage::ItemChanged(int32_t key) {
    m_main.FillCertTree(key);
    ShowInfo(&m_main, ResStr(Res::K_Item_Changed));
}

void CertPage::AcrefreshExecute() {
    {
        const BusyCursor busy;
        ReloadKeyObjects(m_keys.CurKeyIndex);
        m_main.FillCertTree(m_keys.CurKeyIndex);
    }
    m_ui->tvCert->setFocus();
}

int32_t CertPage::ReadItemCert(const TCertNode& node, int32_t& key, std::vector<uint8_t>& buffer,
                               int32_t& length) const {
    if (const int32_t status = TreeKey(key); status != 0) {
        return status;
    }
    if (const int32_t status = ReadCertData(key, node.ContainerName, node.CertKind, buffer, length);
        status != 0) {
        return status;
    }
    const QByteArray hash = QCryptographicHash::hash(
        QByteArrayView(buffer.data(), static_cast<qsizetype>(length)), QCryptographicHash::Sha256);
    return hash == node.Identity().CertHash ? Status::Ok : Status::ItemChanged;
}

void CertPage::ShowItemCert(const TCertNode& node) {
    int32_t key = -1;
    std::vector<uint8_t> buffer;
    int32_t length = 0;
    if (const int32_t status = ReadItemCert(node, key, buffer, length); status == Status::ItemChanged) {
        ItemChanged(key);
        return;
    } else if (status != 0) {
        ShowInfo(&m_main, ResStr(Res::K_GetKeyCert_Error));
        return;
    }
    ShowCertDialog(static_cast<uintptr_t>(m_main.winId()), buffer.data(), length);
}

void CertPage::AcListCertExecute() {
    const TCertNode* node = SelectedItem();
    if (node == nullptr || node->NodeRole != TCertNode::Subject) {
        return;
    }
    ShowItemCert(*node);
}

void CertPage::AcOutputExecute() {
    const TCertNode* node = SelectedItem();
    if (node == nullptr || node->NodeRole != TCertNode::Kind || !node->Identity().HoldsCert) {
        return;
    }
    int32_t key = -1;
    std::vector<uint8_t> buffer;
    int32_t length = 0;
    if (const int32_t status = ReadItemCert(*node, key, buffer, length); status == Status::ItemChanged) {
        ItemChanged(key);
        return;
    } else if (status != 0) {
        ShowInfo(&m_main, ResStr(Res::K_GetKeyCert_Error));
        return;
    }
    // The bytes are read before the save dialog: what is saved is what the node showed.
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
    const TCertNode* selected = SelectedItem();
    if (selected != nullptr && (selected->NodeRole == TCertNode::Container)) {
        // What the user chose, kept: the tree may be filled again while the question is open.
        const TCertNode chosen = *selected;
        // The question runs events: a key list rebuilt meanwhile would renumber the keys.
        const KeyLeases::Lease lease = m_keys.Leases().Take();
        if (AskYesNo(&m_main, ResStr(Res::K_DEL_YES_NO))) {
            const BusyCursor busy;
            int32_t key = -1;
            int32_t status = TreeKey(key);
            // Destroyed only when the key still holds exactly what the node showed, read again.
            if (status == 0) {
                status = CertTree::StillHolds(key, chosen);
            }
            if (status == Status::ItemChanged) {
                ItemChanged(key);
                m_ui->tvCert->setFocus();
                return;
            }
            if (status == 0) {
                status = DeleteContainer(key, chosen.ContainerName);
            }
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
    // Listed on the side: the tree and the key table keep what the tree shows, so that a
    // node never names another container than the one it showed.
    TZ8Info info;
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
    // The key the import was made on: a key number read now may name another key, whose
    // certificates the user never asked to register.
    // Keys listed again since the import drop it, as a number read then could name another
    // key now.
    const auto scheduled = std::exchange(m_registrationKey, std::nullopt);
    int32_t key = -1;
    if (!scheduled || scheduled->Generation != m_keys.KeyListGeneration() ||
        m_keys.Resolve(*scheduled, key) != 0) {
        return;
    }
    RegisterKeyCerts(key);
}

void CertPage::ScheduleRegistration(int32_t key) {
    m_registrationKey = m_keys.Ref(key);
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

bool CertPage::AcceptNewContainerName(const QString& name, const std::vector<QString>& names) {
    const QByteArray narrow = ToCodePage(name);
    for (const QString& listed : names) {
        if (ToCodePage(listed) == narrow) {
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
    const TCertNode* node = SelectedItem();
    return node != nullptr && node->NodeRole != TCertNode::Container &&
           node->NodeRole != TCertNode::NoContainer && !node->Identity().HoldsCert;
}

void CertPage::AcInputCertExecute() {
    const int32_t key = m_keys.CurKeyIndex;
    // A worker that outlived its wait still holds the key handle and the library's parsed
    // file: a new import would hand it another file's key.
    if (m_importRunning || m_keys.Leases().Held() || key < 0 || key >= KeyList::kKeySlots) {
        return;
    }
    const TZ8Info& info = m_keys.KeyInfos[key];
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    // The dialog runs events; what it offers, and the key it offers it for, are kept.
    const std::vector<QString> names(info.ContainerNames.begin(), info.ContainerNames.begin() + count);
    const KeyList::KeyRef keyRef = m_keys.Ref(key);

    m_ui->tvCert->setFocus();
    const int pre = m_tree->SelectedContainerPosition();

    int32_t result = 0;
    auto dialog = std::make_unique<TIMForm>(&m_main);
    Ui::TIMForm& form = *dialog->ui();
    if (count == 0) {
        form.rb1->setChecked(true);
        form.rb2->setEnabled(false);
        dialog->rb1Click();
    } else {
        for (const QString& name : names) {
            form.cbContName->addItem(name);
        }
        form.cbContName->setCurrentIndex(std::min(pre, count - 1));
        form.rb2->setChecked(true);
        dialog->rb2Click();
    }

    if (dialog->exec() == QDialog::Accepted) {
        // The dialog lets a rebuild close it; from its answer on, the key handle must name
        // this key until the import and its report are done.
        const KeyLeases::Lease lease = m_keys.Leases().Take();
        int32_t importKey = -1;
        if (const int32_t status = m_keys.Resolve(keyRef, importKey); status != 0) {
            ShowInfo(&m_main, ResStr(Res::K_Import_Error) + ResStr(Res::K_ErrorCODE_Str) +
                                  QStringLiteral("  0x") + StatusHex(status));
            return;
        }
        QString name;
        bool existing = false;
        if (form.rb1->isChecked()) {
            name = form.edtContname->text();
            if (!AcceptNewContainerName(name, names)) {
                return;
            }
        } else {
            name = form.cbContName->currentText();
            existing = form.cbContName->currentIndex() >= 0;
        }
        const int32_t kind = form.rb3->isChecked() ? kCertKindExchange : kCertKindSignature;
        if (existing && m_tree->Shows(name, kind)) {
            ShowInfo(&m_main,
                     ResStr(kind == kCertKindExchange ? Res::K_spec_mode1 : Res::K_spec_mode2) + u'\r');
            return;
        }

        {
            const BusyCursor busy;
            m_importJob.ImportKind = dialog->ImportKind();
            m_importJob.KeyHandle = importKey;
            m_importJob.CertKind = kind;
            m_importJob.ContainerName = name;
            m_importJob.FilePath = form.edtPath->text();
            m_importJob.ProgressStep = 0;
            // From here the worker drops the parsed file; every return above left that to
            // the dialog going out of scope.
            dialog->TakeParsedPfx();
            dialog.reset();
            m_main.repaint();
            result = RunHeldOff(names);
        }

        if (result == Status::KeyFull) {
            ShowInfo(&m_main, ResStr(Res::K_OutSpace_Error));
        } else if (result == Status::ContainerNameInvalid) {
            ShowInfo(&m_main, ResStr(Res::K_Cont_Name_Invalid));
        } else if (result != 0) {
            ShowInfo(&m_main, ResStr(Res::K_Import_Error) + ResStr(Res::K_ErrorCODE_Str) +
                                  QStringLiteral("  0x") + StatusHex(result));
        }
        // The lease held the numbering: the key imported into is still `importKey`.
        m_main.FillCertTree(importKey);
        ScheduleRegistration(importKey);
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
                                                m_tree->SelectedContainerPosition(), types);
    if (dialog->exec() != QDialog::Accepted) {
        return;
    }
    const QString name = dialog->ContainerName();
    const int32_t kind = dialog->Kind();
    if (dialog->NewContainer() && !AcceptNewContainerName(name, names)) {
        return;
    }
    bool replace = false;
    if (!dialog->NewContainer()) {
        const bool occupied = m_tree->Shows(name, kind) || ProbePrivateKey(key, name, kind) == 0;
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
    // The lease held the numbering: the key is still `key`.
    m_main.FillCertTree(key);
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
        ScheduleRegistration(key);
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
    const std::vector<TCertExpiry> due = ExpiringCerts(m_tree->Expiries(), now, m_main.ConfigInfo.CertDay);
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
