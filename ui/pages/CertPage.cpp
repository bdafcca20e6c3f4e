/*
 * Joins the certificate page's buttons, tree and timers to the work on the key. Viewing, exporting
 * and deleting are done here, while import, key pairs, requests, installation, registration and
 * renewal each go to a command object. The tree can be older than the key's contents, so the first
 * three resolve the key it was filled for and compare what that key holds with what the node
 * showed; a mismatch refills the tree and tells the user. Long jobs pass through RunHeldOff, which
 * keeps the controls disabled until the worker's result is in. The expiry reminder uses the dates
 * gathered when the tree was filled.
 */
#include "CertPage.h"

#include "Application.h"
#include "BusyCursor.h"
#include "CallRVZ8ProApis.h"
#include "CodePage.h"
#include "FileDialogs.h"
#include "IMfrm.h"
#include "KeyGenForm.h"
#include "KeyLease.h"
#include "LoginPage.h"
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
#include <utility>

namespace usbkey {

// The commands receive the page while it is still being built, before its widgets and `m_tree`
// exist, so their constructors may keep references but must not use the page's controls.
CertPage::CertPage(TMainForm& main)
    : TPage(main), AcOutput(MakeAction("AcOutput", "Cert_Btn")),
      AcInputCert(MakeAction("AcInputCert", "Cert_Btn")), AcDel(MakeAction("AcDel", "Cert_Btn")),
      AcListCert(MakeAction("AcListCert", "Cert_Btn")), Acrefresh(MakeAction("Acrefresh", "Cert_Btn")),
      AcRegCert(MakeAction("AcRegCert", "Cert_Btn")), AcUnRegCert(MakeAction("AcUnRegCert", "Cert_Btn")),
      m_ui(std::make_unique<Ui::CertPage>()), m_worker(main.Keys().Leases()),
      m_import(std::make_unique<ImportCommand>(*this)), m_keyPair(std::make_unique<KeyPairCommand>(*this)),
      m_install(std::make_unique<InstallCommand>(*this)), m_request(std::make_unique<RequestCommand>(*this)),
      m_registration(std::make_unique<RegistrationCommand>(*this)),
      m_renew(std::make_unique<RenewCommand>(*this)) {
    // This has to come first: it creates `tvCert`, `Panel3` and the buttons that the rest of the
    // constructor, CertTree included, takes pointers to.
    m_ui->setupUi(this);
    m_tree = std::make_unique<CertTree>(m_ui->tvCert);
    m_ui->PBCert->setVisible(false);
    TMainForm::BindButton(m_ui->btnRefresh, Acrefresh);
    TMainForm::BindButton(m_ui->btnViewCert, AcListCert);
    TMainForm::BindButton(m_ui->btnRegCert, AcRegCert);
    TMainForm::BindButton(m_ui->btnImport, AcInputCert);
    TMainForm::BindButton(m_ui->btnLogout, m_main.loginPage()->Aclogout);
    TMainForm::BindButton(m_ui->btnOutput, AcOutput);
    TMainForm::BindButton(m_ui->btnUnRegCert, AcUnRegCert);
    TMainForm::BindButton(m_ui->btnDel, AcDel);
    // The key-pair page, the installation of its certificate and its request made again, on a
    // third row.
    AcKeyGen = new QAction(this);
    AcKeyGen->setObjectName(QStringLiteral("AcKeyGen"));
    AcInstallCert = new QAction(this);
    AcInstallCert->setObjectName(QStringLiteral("AcInstallCert"));
    AcRequest = new QAction(this);
    AcRequest->setObjectName(QStringLiteral("AcRequest"));
    m_btnKeyGen = new QPushButton(m_ui->Panel3);
    m_btnKeyGen->setObjectName(QStringLiteral("btnKeyGen"));
    m_btnInstall = new QPushButton(m_ui->Panel3);
    m_btnInstall->setObjectName(QStringLiteral("btnInstall"));
    m_btnRequest = new QPushButton(m_ui->Panel3);
    m_btnRequest->setObjectName(QStringLiteral("btnRequest"));
    for (QPushButton* button : {m_btnKeyGen, m_btnInstall, m_btnRequest}) {
        button->setMinimumSize(100, 25);
    }
    // Rows count from 0, so row 2 is the third. Should the panel's layout be of another type, the
    // buttons still exist as children of the panel but are not placed in it.
    if (auto* grid = qobject_cast<QGridLayout*>(m_ui->Panel3->layout())) {
        grid->addWidget(m_btnKeyGen, 2, 0);
        grid->addWidget(m_btnInstall, 2, 1);
        grid->addWidget(m_btnRequest, 2, 2);
    }
    TMainForm::BindButton(m_btnKeyGen, AcKeyGen);
    TMainForm::BindButton(m_btnInstall, AcInstallCert);
    TMainForm::BindButton(m_btnRequest, AcRequest);
    connect(AcKeyGen, &QAction::triggered, this, Reported(this, &CertPage::AcKeyGenExecute));
    connect(AcInstallCert, &QAction::triggered, this, Reported(this, &CertPage::AcInstallCertExecute));
    connect(AcRequest, &QAction::triggered, this, Reported(this, &CertPage::AcRequestExecute));
    m_ui->tvCert->setColumnCount(2);
    m_ui->tvCert->header()->setStretchLastSection(true);
    m_ui->tvCert->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);

    connect(Acrefresh, &QAction::triggered, this, Reported(this, &CertPage::AcrefreshExecute));
    connect(AcListCert, &QAction::triggered, this, Reported(this, &CertPage::AcListCertExecute));
    connect(AcOutput, &QAction::triggered, this, Reported(this, &CertPage::AcOutputExecute));
    connect(AcDel, &QAction::triggered, this, Reported(this, &CertPage::AcDelExecute));
    connect(AcInputCert, &QAction::triggered, this, Reported(this, &CertPage::AcInputCertExecute));
    connect(AcRegCert, &QAction::triggered, this, Reported(this, &CertPage::AcRegCertExecute));
    connect(AcUnRegCert, &QAction::triggered, this, Reported(this, &CertPage::AcUnRegCertExecute));
    // The request action is not updated here, because AcRequestUpdate needs the login state from
    // its caller.
    m_main.RegisterActionUpdate(this, [this] {
        AcRegCertUpdate();
        AcUnRegCertUpdate();
    });
    // RunHeldOff starts and stops this timer, so the progress bar moves only while a job runs.
    connect(m_main.Timer1, &QTimer::timeout, this, &CertPage::Timer1Timer);
    connect(m_main.TRegCert, &QTimer::timeout, this, &CertPage::TRegCertTimer);

    // tvCertChange: only the enabling of the page's actions follows the selection.
    connect(m_ui->tvCert, &QTreeWidget::currentItemChanged, this, [this] { m_main.UpdateCertActions(); });
    // Both signals are needed: CertTree::Selected wants a node that is current and also selected,
    // and either of the two can change without the other.
    connect(m_ui->tvCert, &QTreeWidget::itemSelectionChanged, this, [this] { m_main.UpdateCertActions(); });
    connect(m_ui->tvCert, &QTreeWidget::itemDoubleClicked, this,
            Reported(this, &CertPage::AcListCertExecute));
    // The view tells of an opened node while it still lays out its rows; the pictures change
    // after it is done.
    const auto showExpansion = [this] {
        QMetaObject::invokeMethod(
            this, [this] { m_tree->ShowExpansion(); }, Qt::QueuedConnection);
    };
    connect(m_ui->tvCert, &QTreeWidget::itemExpanded, this, showExpansion);
    connect(m_ui->tvCert, &QTreeWidget::itemCollapsed, this, showExpansion);
}

// Defined here, where `ui_CertPage.h` is included, because the header only declares Ui::CertPage
// and a unique_ptr needs the complete type to delete it.
CertPage::~CertPage() = default;

void CertPage::AcInputCertExecute() {
    m_import->Execute();
}
void CertPage::AcKeyGenExecute() {
    m_keyPair->Execute();
}
void CertPage::AcInstallCertExecute() {
    m_install->Execute();
}
void CertPage::AcRequestExecute() {
    m_request->Execute();
}
void CertPage::AcRequestUpdate(bool loggedIn) {
    AcRequest->setEnabled(loggedIn && m_request->Enabled());
}
void CertPage::AcRegCertExecute() {
    m_registration->Execute();
}
void CertPage::AcUnRegCertExecute() {
    m_registration->Unregister();
}
void CertPage::AcRegCertUpdate() {
    AcRegCert->setEnabled(m_registration->Enabled());
}
void CertPage::AcUnRegCertUpdate() {
    AcUnRegCert->setEnabled(m_registration->Enabled());
}
void CertPage::TRegCertTimer() {
    m_registration->Tick();
}

// Texts go to the actions, not the buttons. The three actions made in the constructor's body get
// no text there, so this has to run before they have one, and again after a change of language.
void CertPage::ApplyLanguageTexts() {
    Acrefresh->setText(ResStr(Res::Main_Form_btn_Refresh));
    AcInputCert->setText(ResStr(Res::Main_Form_btn_Import));
    AcOutput->setText(ResStr(Res::Main_Form_btn_Output));
    AcDel->setText(ResStr(Res::Main_Form_btn_Del));
    AcListCert->setText(ResStr(Res::btn_ViewCert));
    AcRegCert->setText(ResStr(Res::K_Cert_Reg));
    AcUnRegCert->setText(ResStr(Res::K_Cert_UnReg));
    AcKeyGen->setText(ResStr(Res::K_Gen_Btn));
    AcInstallCert->setText(ResStr(Res::K_Install_Btn));
    AcRequest->setText(ResStr(Res::K_Req_Btn));
}

// The pointer reaches into a tree item and is dead once the tree is filled again. Copy the node
// before anything that runs events or refills the tree, as AcDelExecute does.
const TCertNode* CertPage::SelectedItem() const {
    return m_tree->Selected();
}

// The tree and `m_treeKey` change together, so that later actions work on the key whose contents
// are on display. A key outside the table leaves an empty tree and an empty reference.
void CertPage::FillTree(int32_t key) {
    if (!KeyList::InTable(key)) {
        m_ui->tvCert->clear();
        m_treeKey = KeyList::KeyRef{};
        return;
    }
    m_tree->Fill(key, m_keys.KeyInfos[key]);
    // A reference is kept instead of the index, because listing the keys again can give the same
    // key another number.
    m_treeKey = m_keys.Ref(key);
}

// `key` may be used only when this returns 0. Callers resolve it anew for each action rather than
// keep the number.
int32_t CertPage::TreeKey(int32_t& key) const {
    return m_keys.Resolve(m_treeKey, key);
}

// The tree is refilled before the message opens, so the user already sees the present contents
// behind it. Node pointers taken earlier must not be used afterwards.
void CertPage::ItemChanged(int32_t key) {
    m_main.FillCertTree(key);
    ShowInfo(&m_main, ResStr(Res::K_Item_Changed));
}

void CertPage::AcrefreshExecute() {
    {
        // The inner block ends the busy cursor before the focus moves. The key's objects are
        // reloaded first, so that the tree is not filled from old ones.
        const BusyCursor busy;
        ReloadKeyObjects(m_keys.CurKeyIndex);
        m_main.FillCertTree(m_keys.CurKeyIndex);
    }
    m_ui->tvCert->setFocus();
}

// Resolves the key, reads the certificate by container name and kind, then compares its hash with
// the one stored in the node. Name and kind alone would not reveal a certificate replaced since
// the tree was filled. On a mismatch `buffer` already holds the other certificate, so callers use
// the bytes only when the result is 0.
int32_t CertPage::ReadItemCert(const TCertNode& node, int32_t& key, std::vector<uint8_t>& buffer,
                               int32_t& length) const {
    if (const int32_t status = TreeKey(key); status != 0) {
        return status;
    }
    if (const int32_t status = ReadCertData(key, node.ContainerName, node.CertKind, buffer, length);
        status != 0) {
        return status;
    }
    // Only the first `length` bytes are hashed, the same range that is later shown or saved.
    const QByteArray hash = QCryptographicHash::hash(
        QByteArrayView(buffer.data(), static_cast<qsizetype>(length)), QCryptographicHash::Sha256);
    return hash == node.Identity().CertHash ? Status::Ok : Status::ItemChanged;
}

void CertPage::ShowItemCert(const TCertNode& node) {
    int32_t key = -1;
    std::vector<uint8_t> buffer;
    int32_t length = 0;
    // A changed certificate is kept apart from a failed read: the first calls for a refilled tree,
    // the second only for a message.
    if (const int32_t status = ReadItemCert(node, key, buffer, length); status == Status::ItemChanged) {
        ItemChanged(key);
        return;
    } else if (status != 0) {
        ShowInfo(&m_main, ResStr(Res::K_GetKeyCert_Error));
        return;
    }
    ShowCertDialog(static_cast<uintptr_t>(m_main.winId()), buffer.data(), length);
}

// Double-clicks arrive here from every node, so those that are not a certificate's subject are
// ignored without a message.
void CertPage::AcListCertExecute() {
    const TCertNode* node = SelectedItem();
    if (node == nullptr || node->NodeRole != TCertNode::Subject) {
        return;
    }
    ShowItemCert(*node);
}

// Export starts from the kind's node, while viewing starts from the subject below it. A kind that
// has only a key pair is turned away, as there is no certificate to save.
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
    // An empty path means that the dialog was cancelled; nothing is written and nothing is said.
    if (path.isEmpty()) {
        return;
    }
    // The new file is complete before it replaces an old one of that name, so a failed
    // write never leaves a half-written certificate behind.
    if (const QString failure = ReplaceFileContent(
            path, QByteArray(reinterpret_cast<const char*>(buffer.data()), static_cast<qsizetype>(length)));
        !failure.isEmpty()) {
        // A failed write leaves by exception, so the success message below is reached only with
        // the file in place.
        throw PlatformError(QStringLiteral("Cannot create file \"%1\". %2").arg(path, failure));
    }
    ShowInfo(&m_main, ResStr(Res::OutPut_OK));
}

// Deletes whole containers only; with any other node selected, just the focus moves. Each step
// runs only if the one before gave 0: resolve the key, compare the contents, delete.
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
            // Resolved after the answer, not before the question, so that the number is the one
            // valid at the moment of deletion.
            int32_t status = TreeKey(key);
            // Destroyed only when the key still holds exactly what the node showed, read again.
            if (status == 0) {
                status = CertTree::StillHolds(key, chosen);
            }
            if (status == Status::ItemChanged) {
                // A changed container is not deleted. The user sees the new contents and has to
                // choose again.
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
                // Reached with the code of whichever step failed; the tree stays as it was.
                ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_DEL_Error), status));
            }
        }
    }
    m_ui->tvCert->setFocus();
}

// QProgressBar ignores a value above its maximum, so the sum is capped: with a maximum of 100, a
// value of 95 and a step of 10, the bar goes to 100 instead of staying at 95.
void CertPage::Timer1Timer() {
    m_ui->PBCert->setValue(
        std::min(m_ui->PBCert->maximum(), m_ui->PBCert->value() + m_importJob.ProgressStep));
}

// Calls must come in pairs: false enables all three widgets whatever their state was before.
void CertPage::HoldOffWhileImporting(bool importing) {
    m_importRunning = importing;
    // While a worker runs the window repaints, its timers tick and the progress moves, but
    // nothing that would start other token work or change the key shown can be reached:
    // no second import, refresh, deletion, logout or navigation to another key or page.
    m_main.tv()->setEnabled(!importing);
    m_ui->tvCert->setEnabled(!importing);
    m_ui->Panel3->setEnabled(!importing);
}

// Returns the worker's result after undoing what it set up. Window events are handled during the
// wait, so slots can run inside this call; the hold-off is therefore in place before the worker
// starts.
int32_t CertPage::RunHeldOff(KeyWorker::Job job, const std::function<void()>& notStarted) {
    m_ui->PBCert->setValue(0);
    m_ui->PBCert->setVisible(true);
    // Two seconds is only the starting pace; the job's progress reports can change it.
    m_main.Timer1->setInterval(2000);
    m_main.Timer1->start();
    HoldOffWhileImporting(true);
    const int32_t result = m_worker.Run(
        std::move(job),
        [this](const KeyWorker::Progress& progress) {
            m_importJob.ProgressStep = progress.step;
            // Setting the interval of a running timer starts its count again. Without the
            // comparison, frequent reports of the same interval could keep it from ever firing.
            if (const int interval = progress.interval;
                interval > 0 && m_main.Timer1->interval() != interval) {
                m_main.Timer1->setInterval(interval);
            }
        },
        notStarted);
    HoldOffWhileImporting(false);
    m_main.Timer1->stop();
    m_ui->PBCert->setValue(100);
    m_ui->PBCert->setVisible(false);
    return result;
}

// Keeps the certificates that end at or before `now` plus `days`, expired ones included, since
// there is no lower limit. The days are held to 0 to 365: 400 counts as 365, and -5 as 0, which
// leaves only those that have already ended. Certificates without a valid end date are left out.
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

// Reads the dates collected by CertTree::Fill, so the tree has to be filled for the key first.
void CertPage::NotifyExpiringCerts() {
    if (m_main.ConfigInfo.CertDayMode != 1) {
        return;
    }
    // One moment serves both the choice and the wording, so a certificate ending meanwhile is
    // treated alike in both.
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
    // With an enrolment profile, the certificates its CA issued may be renewed from here.
    int32_t key = -1;
    // The key is resolved first because Offer needs a valid one. When Offer returns true its
    // question has already shown the text, so the plain message is left out.
    if (TreeKey(key) == 0 && m_renew->Offer(key, text, m_main.ConfigInfo.CertDay)) {
        return;
    }
    ShowInfo(&m_main, text);
}

} // namespace usbkey
