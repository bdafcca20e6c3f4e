#include "CertCommands.h"

#include "AppPaths.h"
#include "BusyCursor.h"
#include "CallRVZ8ProApis.h"
#include "CertPage.h"
#include "CertSteps.h"
#include "Cmp.h"
#include "FileDialogs.h"
#include "IMfrm.h"
#include "KeyGenForm.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "RegularFile.h"
#include "Renewal.h"
#include "ResStrs.h"
#include "Scep.h"
#include "SecretBytes.h"
#include "UiText.h"
#include "ui_CertPage.h"
#include "ui_IMfrm.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProgressDialog>
#include <QSet>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <pwd.h>
#include <unistd.h>
#include <utility>

namespace usbkey {

// What a generation hands back besides its status; written by the worker before it ends.
struct JobResult {
    QString requestPem;
    int32_t requestStatus = 0;
};

namespace {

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

// The worker's side of an import or a generation, on its own copies of what it reads.
int32_t RunKeyJob(const CertPage::TImportJob& job, const std::vector<QString>& containerNames,
                  KeyWorker::Progress& progress, const std::shared_ptr<JobResult>& result) {
    const WorkerPace pace =
        job.ImportKind == CertPage::kGenerateKeyPair || job.ImportKind == CertPage::kCertRequest ? kKeyGenPace
        : job.ImportKind == TIMForm::kImportCertFile ? kCertFilePace
                                                     : kPfxPace;
    CertJob work;
    work.JobKind = job.ImportKind == CertPage::kGenerateKeyPair ? CertJob::GenerateKeyPair
                   : job.ImportKind == CertPage::kCertRequest   ? CertJob::CertRequest
                   : job.ImportKind == TIMForm::kImportCertFile ? CertJob::ImportCertFile
                                                                : CertJob::ImportPfx;
    work.Key = job.KeyHandle;
    work.CertKind = job.CertKind;
    work.Container = job.ContainerName;
    work.FilePath = job.FilePath;
    work.KeyType = job.KeyType;
    work.Replace = job.Replace;
    work.Subject = job.Subject;
    // The parsed file is dropped by the job, not by the window, so that a worker outliving
    // its wait still imports it first.
    const CertJobResult done = RunCertJob(work, containerNames, {.stage = [&](CertJobStage stage) {
                                              const bool creating = stage == CertJobStage::Creating;
                                              progress.step = creating ? pace.createStep : pace.checkStep;
                                              progress.interval =
                                                  creating ? pace.createInterval : pace.checkInterval;
                                          }});
    result->requestPem = done.RequestPem;
    result->requestStatus = done.RequestStatus;
    return done.Status;
}

// Checks a new container's name against the key's names; false (with the message shown)
// when it cannot be used.
bool AcceptNewContainerName(QWidget* owner, const QString& name, const std::vector<QString>& names) {
    switch (CheckNewContainerName(name, names)) {
    case ContainerNameCheck::Ok:
        return true;
    case ContainerNameCheck::Empty:
        ShowInfo(owner, ResStr(Res::K_Cont_NullName));
        return false;
    case ContainerNameCheck::Taken:
        ShowInfo(owner, ResStr(Res::K_Cont_Name_Error));
        return false;
    case ContainerNameCheck::Unlistable:
        break;
    }
    ShowInfo(owner, ResStr(Res::K_Cont_Name_Invalid));
    return false;
}

// An enrolment on the worker, shared with it: a worker that outlives its wait still reads
// the secret, which is wiped when the last of the two lets go.
struct EnrolJob {
    EnrolmentProfile profile;
    SecretBytes secret;
    int32_t key = -1;
    QString container;
    int32_t kind = 0;
    TCertSubject subject;
    std::atomic<bool> cancel{false};
    std::atomic<bool> pending{false};
    std::atomic<int> polls{0};
    EnrolOutcome outcome; // written by the worker before it ends
};

int32_t RunEnrolJob(EnrolJob& job) {
    if (job.profile.protocol == EnrolProtocol::Scep) {
        job.outcome = ScepEnrolPair(job.profile, job.secret, job.key, job.container, job.kind, job.subject,
                                    [&job](const ScepProgress& progress) {
                                        job.pending = progress.stage == ScepStage::Pending;
                                        job.polls = progress.polls;
                                        return !job.cancel.load();
                                    });
    } else {
        job.outcome = CmpEnrol(job.profile, job.secret, job.key, job.container, job.kind, job.subject);
    }
    // Not needed past the exchange, however long the worker's owners keep the job.
    job.secret.clear();
    return job.outcome.status;
}

// What SCEP can enrol: an RSA pair that decrypts too, since the CA encrypts its answer to
// it; this program makes those in the key-exchange kind only. Asked before anything is made.
bool ScepCanEnrol(const EnrolmentProfile& profile, int32_t kind, bool rsa) {
    return profile.protocol != EnrolProtocol::Scep || (kind == kCertKindExchange && rsa);
}

// The profile's subject in the fields the user left empty: the organisation's rule is what
// the CA expects, and the user still sees and may change what goes.
void OfferProfileSubject(TKeyGenForm& page, const EnrolmentProfile& profile) {
    const passwd* user = getpwuid(getuid());
    const TCertSubject offered =
        profile.subjectFor(user != nullptr ? QString::fromLocal8Bit(user->pw_name) : QString());
    for (const auto& [edit, text] :
         {std::pair{page.edtCommonName, offered.CommonName},
          std::pair{page.edtOrganisation, offered.Organisation}, std::pair{page.edtUnit, offered.Unit},
          std::pair{page.edtEmail, offered.Email}}) {
        if (edit->text().isEmpty()) {
            edit->setText(text);
        }
    }
}

// What the user reads for an enrolment that did not install a certificate.
Res::Key EnrolFailureText(int32_t status) {
    switch (status) {
    case Status::CaUnreachable:
    case Status::ScepCaHttpError:
        return Res::K_Enrol_Unreachable;
    case Status::CaTimeout:
        return Res::K_Enrol_Timeout;
    case Status::CaFingerprintMismatch:
        return Res::K_Enrol_Fingerprint;
    case Status::CaRefused:
        return Res::K_Enrol_Refused;
    case Status::EnrolSecretWrong:
        return Res::K_Enrol_Secret_Wrong;
    case Status::CertForAnotherKey:
        return Res::K_Enrol_Other_Key;
    case Status::CaAnswerInvalid:
    case Status::ScepRequestInvalid:
        return Res::K_Enrol_Answer_Invalid;
    case Status::ScepKeyNotRsa:
    case Status::ScepKeySignOnly:
        return Res::K_Enrol_Scep_Key;
    case Status::ScepCancelled:
        return Res::K_Enrol_Cancelled;
    case Status::ScepStillPending:
        return Res::K_Enrol_Still_Pending;
    case Status::DeviceRemoved:
    case Status::DeviceError:
    case Status::TokenNotPresent:
    case Status::KeyGone:
    case Status::WorkerStillActive:
        return Res::K_Enrol_Key_Gone;
    default:
        return Res::K_Enrol_Failed;
    }
}

} // namespace

CertCommand::CertCommand(CertPage& page) : m_page(page), m_main(page.m_main), m_keys(page.m_keys) {}

int32_t CertCommand::RunHeldOff(const std::vector<QString>& names, const std::shared_ptr<JobResult>& result) {
    const CertPage::TImportJob job = m_page.m_importJob;
    return m_page.RunHeldOff(
        [job, names, result](KeyWorker::Progress& progress) {
            return RunKeyJob(job, names, progress, result);
        },
        [job] {
            // No thread could be started: nothing was done on the key, and no import follows.
            if (job.ImportKind == TIMForm::kImportPfx) {
                ReleaseParsedPfx();
            }
        });
}

void ImportCommand::Execute() {
    const int32_t key = m_keys.CurKeyIndex;
    // A worker that outlived its wait still holds the key handle and the library's parsed
    // file: a new import would hand it another file's key.
    if (m_page.m_importRunning || m_keys.Leases().Held() || key < 0 || key >= KeyList::kKeySlots) {
        return;
    }
    const TZ8Info& info = m_keys.KeyInfos[key];
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    // The dialog runs events; what it offers, and the key it offers it for, are kept.
    const std::vector<QString> names(info.ContainerNames.begin(), info.ContainerNames.begin() + count);
    const KeyList::KeyRef keyRef = m_keys.Ref(key);

    m_page.m_ui->tvCert->setFocus();
    const int pre = m_page.m_tree->SelectedContainerPosition();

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
            if (!AcceptNewContainerName(&m_main, name, names)) {
                return;
            }
        } else {
            name = form.cbContName->currentText();
            existing = form.cbContName->currentIndex() >= 0;
        }
        const int32_t kind = form.rb3->isChecked() ? kCertKindExchange : kCertKindSignature;
        if (existing && m_page.m_tree->Shows(name, kind)) {
            ShowInfo(&m_main,
                     ResStr(kind == kCertKindExchange ? Res::K_spec_mode1 : Res::K_spec_mode2) + u'\r');
            return;
        }

        {
            const BusyCursor busy;
            m_page.m_importJob.ImportKind = dialog->ImportKind();
            m_page.m_importJob.KeyHandle = importKey;
            m_page.m_importJob.CertKind = kind;
            m_page.m_importJob.ContainerName = name;
            m_page.m_importJob.FilePath = form.edtPath->text();
            m_page.m_importJob.ProgressStep = 0;
            // From here the worker drops the parsed file; every return above left that to
            // the dialog going out of scope.
            dialog->TakeParsedPfx();
            dialog.reset();
            m_main.repaint();
            result = RunHeldOff(names, std::make_shared<JobResult>());
        }

        if (result == Status::KeyFull) {
            ShowInfo(&m_main, ResStr(Res::K_OutSpace_Error));
        } else if (result == Status::ContainerNameInvalid) {
            ShowInfo(&m_main, ResStr(Res::K_Cont_Name_Invalid));
        } else if (result == Status::PrivateKeyRefused) {
            // A TPM: the user's way is a key pair made on it, so the notice names it.
            ShowInfo(&m_main,
                     WithErrorCode(ResStr(Res::K_Import_Error) + u'\r' + ResStr(Res::K_Import_Key_Refused),
                                   result));
        } else if (result != 0) {
            ShowInfo(&m_main, ResStr(Res::K_Import_Error) + ResStr(Res::K_ErrorCODE_Str) +
                                  QStringLiteral("  0x") + StatusHex(result));
        }
        // The lease held the numbering: the key imported into is still `importKey`.
        m_main.FillCertTree(importKey);
        m_page.Registration().Schedule(importKey);
        emit m_page.ImportFinished(result);
    } else {
        dialog.reset();
    }
    if (result == 0) {
        m_page.m_ui->tvCert->setFocus();
    }
    m_main.UpdateCertActions();
}

void KeyPairCommand::Execute() {
    const int32_t key = m_keys.CurKeyIndex;
    if (m_page.m_importRunning || key < 0 || key >= KeyList::kKeySlots) {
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
    std::vector<QString> names(info.ContainerNames.begin(), info.ContainerNames.begin() + count);
    // The page opens on the container selected in the tree, if any.
    int selected = -1;
    if (const TCertNode* node = m_page.m_tree->Selected();
        node != nullptr && node->NodeRole != TCertNode::NoContainer) {
        const auto found = std::find(names.begin(), names.end(), node->ContainerName);
        selected = found == names.end() ? -1 : static_cast<int>(found - names.begin());
    }
    // The dialog and the question run events: a key list rebuilt meanwhile would renumber
    // the keys under the handle taken now.
    const KeyLeases::Lease lease = m_keys.Leases().Take();
    CertTree& tree = *m_page.m_tree;
    auto dialog = std::make_unique<TKeyGenForm>(
        &m_main, QStringList(names.begin(), names.end()), selected, types,
        [&tree](const QString& container, int32_t kind) { return tree.Shows(container, kind); });
    const std::optional<EnrolmentProfile> profile = OfferedProfile();
    if (profile) {
        dialog->OfferSending();
        OfferProfileSubject(*dialog, *profile);
    }
    bool replace = false;
    // Checked while the page is still open, so that a refused name or a No returns to it with
    // everything typed.
    dialog->SetAcceptCheck([&, page = dialog.get()] {
        replace = false;
        if (page->SendChosen() && !ScepCanEnrol(*profile, page->Kind(),
                                                (page->KeyType() & (kKeyGenRsa2048 | kKeyGenRsa3072)) != 0)) {
            ShowInfo(page, ResStr(Res::K_Enrol_Scep_Key));
            return false;
        }
        // Another program may have changed the key's containers while the page was open.
        TZ8Info listed;
        if (LoadContainerNames(key, listed) == 0) {
            const int listedCount = std::clamp(listed.ContainerCount, 0, TZ8Info::kMaxContainerNames);
            names.assign(listed.ContainerNames.begin(), listed.ContainerNames.begin() + listedCount);
        }
        const QString name = page->ContainerName();
        const int32_t kind = page->Kind();
        if (page->NewContainer()) {
            return AcceptNewContainerName(page, name, names);
        }
        const bool occupied = tree.Shows(name, kind) || ProbePrivateKey(key, name, kind) == 0;
        if (occupied) {
            if (!AskYesNo(page, ResStr(Res::K_Gen_Replace))) {
                return false;
            }
            replace = true;
        }
        return true;
    });
    if (dialog->exec() != QDialog::Accepted) {
        return;
    }
    const QString name = dialog->ContainerName();
    const int32_t kind = dialog->Kind();
    const bool send = dialog->SendChosen();
    const TCertSubject subject = dialog->Subject();
    int32_t result = 0;
    const auto request = std::make_shared<JobResult>();
    {
        const BusyCursor busy;
        m_page.m_importJob = CertPage::TImportJob{};
        m_page.m_importJob.ImportKind = CertPage::kGenerateKeyPair;
        m_page.m_importJob.KeyHandle = key;
        m_page.m_importJob.CertKind = kind;
        m_page.m_importJob.ContainerName = name;
        m_page.m_importJob.KeyType = dialog->KeyType();
        m_page.m_importJob.Replace = replace;
        m_page.m_importJob.Subject = dialog->Subject();
        dialog.reset();
        m_main.repaint();
        result = RunHeldOff(names, request);
    }
    if (result == Status::KeyFull) {
        ShowInfo(&m_main, ResStr(Res::K_OutSpace_Error));
    } else if (result != 0) {
        ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_Gen_Error), result));
    } else if (request->requestStatus != 0) {
        ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_Req_Error), request->requestStatus));
    }
    // The lease held the numbering: the key is still `key`.
    m_main.FillCertTree(key);
    if (result == 0 && request->requestStatus == 0) {
        if (send) {
            // The pair is on the key whatever the CA answers: a failure leaves it waiting,
            // its request to be sent or saved again from the tree.
            SendToCa(*profile, key, name, kind, subject, {});
        } else {
            ShowRequest(request->requestPem, name, kind);
        }
    }
    emit m_page.ImportFinished(result);
    m_main.UpdateCertActions();
}

void CertCommand::ShowRequest(const QString& pem, const QString& container, int32_t kind) {
    // Offered for saving first, so the request survives the window; shown after, to copy
    // from and to save (again) from.
    const QString suggested = RequestFileName(container, kind);
    const QString saved = SaveRequest(&m_main, pem, suggested);
    if (m_page.m_requestForm != nullptr) {
        m_page.m_requestForm->close();
    }
    m_page.m_requestForm = new TRequestForm(&m_main, pem, saved, suggested);
    m_page.m_requestForm->setAttribute(Qt::WA_DeleteOnClose);
    m_page.m_requestForm->show();
}

std::optional<EnrolmentProfile> CertCommand::OfferedProfile() {
    ProfileReading reading = FindEnrolmentProfile();
    if (reading.state == ProfileState::Valid) {
        return std::move(reading.profile);
    }
    // Said once for each file a session meets: each page opened after it goes on without.
    static QSet<QString> said;
    if (reading.state == ProfileState::Invalid && !said.contains(reading.path)) {
        said.insert(reading.path);
        QStringList keys;
        for (const ProfileProblem& problem : reading.problems) {
            if (!problem.key.isEmpty() && !keys.contains(problem.key)) {
                keys << problem.key;
            }
        }
        ShowInfo(&m_main,
                 ResStr(Res::K_Enrol_Profile_Invalid) + u'\n' + reading.path +
                     (keys.isEmpty() ? QString() : QStringLiteral(": ") + keys.join(QStringLiteral(", "))));
    }
    return std::nullopt;
}

int32_t CertCommand::SendToCa(const EnrolmentProfile& profile, int32_t key, const QString& container,
                              int32_t kind, const TCertSubject& subject,
                              const std::function<bool()>& stillShown) {
    const auto job = std::make_shared<EnrolJob>();
    // What the pair is before the question; without a check of the caller's, it must read
    // the same after it.
    auto record = std::make_unique<TZ8CertInfo>();
    const TKindIdentity before = ReadKindIdentity(key, container, kind, *record);
    {
        TEnrolSecretForm asked(&m_main, profile.protocol == EnrolProtocol::Scep
                                            ? ResStr(Res::K_Enrol_Challenge)
                                            : ResStr(Res::K_Enrol_Cmp_Secret) + u' ' + profile.reference);
        if (asked.exec() != QDialog::Accepted) {
            asked.TakeSecret();
            return Status::ScepCancelled;
        }
        job->secret = asked.TakeSecret();
    }
    // The question ran events: the pair is sent only if it is still the one the page showed.
    if (stillShown ? !stillShown() : ReadKindIdentity(key, container, kind, *record) != before) {
        if (!stillShown) {
            m_page.ItemChanged(key);
        }
        return Status::ItemChanged;
    }
    job->profile = profile;
    job->key = key;
    job->container = container;
    job->kind = kind;
    job->subject = subject;

    // The CA may take its time, and SCEP's may keep the request pending for a person.
    QProgressDialog progress(ResStr(Res::K_Enrol_Sending), ResStr(Res::C_Btn_Cancel), 0, 0, &m_main);
    progress.setObjectName(QStringLiteral("dlgEnrolProgress"));
    progress.setWindowTitle(ResStr(Res::K_Enrol_Title));
    progress.setMinimumDuration(0);
    progress.setAutoReset(false);
    progress.setAutoClose(false);
    if (profile.protocol != EnrolProtocol::Scep) {
        // A CMP exchange is one answer, bounded by the profile's timeout.
        progress.setCancelButton(nullptr);
    }
    QObject::connect(&progress, &QProgressDialog::canceled, &progress, [job] { job->cancel = true; });
    QTimer follow;
    QObject::connect(&follow, &QTimer::timeout, &progress, [&progress, job] {
        progress.setLabelText(ResStr(job->pending ? Res::K_Enrol_Pending : Res::K_Enrol_Sending));
    });
    follow.start(250);
    progress.show();

    int32_t result = 0;
    {
        m_page.m_importJob = CertPage::TImportJob{};
        m_page.m_importJob.KeyHandle = key;
        m_page.m_importJob.CertKind = kind;
        m_page.m_importJob.ContainerName = container;
        result = m_page.RunHeldOff([job](KeyWorker::Progress&) { return RunEnrolJob(*job); }, [] {});
    }
    follow.stop();
    progress.close();

    const EnrolOutcome outcome = result == Status::WorkerStillActive ? EnrolOutcome{} : job->outcome;
    // The lease held the numbering: the key is still `key`. Whatever the CA answered, the
    // tree shows the key as it is now.
    m_main.FillCertTree(key);
    if (result != 0) {
        QString text = ResStr(EnrolFailureText(result));
        if (!outcome.detail.isEmpty()) {
            text += u'\n' + outcome.detail;
        }
        text += u'\n' + ResStr(Res::K_Enrol_Left_Waiting);
        ShowInfo(&m_main, WithErrorCode(text, result));
        m_main.UpdateCertActions();
        return result;
    }
    // Registered as an installed certificate is. The CA's certificates are kept to tell, at
    // later logins, which certificates it issued and may renew; a failure there costs only
    // the offer to renew.
    m_page.Registration().Schedule(key);
    KeepCaCertificates(outcome.caCertificates);
    ShowInfo(&m_main, ResStr(Res::K_Enrol_OK) + QStringLiteral(" \"") + outcome.container +
                          QStringLiteral("\" (") + KindText(outcome.kind) + u')');
    if (!outcome.caCertificates.isEmpty() && AskYesNo(&m_main, ResStr(Res::K_Enrol_Offer_Chain))) {
        int32_t stored = 0;
        {
            const BusyCursor busy;
            for (const QByteArray& ca : outcome.caCertificates) {
                if (stored = AddCaCertToStore(ResStr(Res::PROVIDER_NAME), ca); stored != 0) {
                    break;
                }
            }
        }
        if (stored != 0) {
            ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_Enrol_Chain_Failed), stored));
        }
    }
    m_main.UpdateCertActions();
    return 0;
}

namespace {

QString CaFilePath() {
    return AppPaths::UserConfigDir() + QStringLiteral("usbkey-admin/EnrolmentCa.pem");
}

constexpr QByteArrayView kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr QByteArrayView kPemEnd = "-----END CERTIFICATE-----";

} // namespace

QList<QByteArray> KnownCaCertificates() {
    QFile file(CaFilePath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // CA certificates are small; a file far larger than a chain is none of ours.
    const QByteArray text = file.read(1 << 20);
    QList<QByteArray> certs;
    for (qsizetype at = text.indexOf(kPemBegin); at >= 0; at = text.indexOf(kPemBegin, at)) {
        at += kPemBegin.size();
        const qsizetype end = text.indexOf(kPemEnd, at);
        if (end < 0) {
            break;
        }
        if (const QByteArray der = QByteArray::fromBase64(text.mid(at, end - at)); !der.isEmpty()) {
            certs << der;
        }
        at = end + kPemEnd.size();
    }
    return certs;
}

QString KeepCaCertificates(const QList<QByteArray>& certs) {
    QList<QByteArray> kept = KnownCaCertificates();
    const qsizetype before = kept.size();
    for (const QByteArray& cert : certs) {
        if (!cert.isEmpty() && !kept.contains(cert)) {
            kept << cert;
        }
    }
    if (kept.size() == before) {
        return {};
    }
    QByteArray text;
    for (const QByteArray& cert : kept) {
        text += kPemBegin.toByteArray() + '\n';
        const QByteArray base64 = cert.toBase64();
        for (qsizetype at = 0; at < base64.size(); at += 64) {
            text += base64.mid(at, 64) + '\n';
        }
        text += kPemEnd.toByteArray() + '\n';
    }
    QDir().mkpath(QFileInfo(CaFilePath()).absolutePath());
    // Written whole in place of the old file: a fault leaves one or the other.
    return ReplaceFileContent(CaFilePath(), text);
}

bool RenewCommand::Offer(int32_t key, const QString& notice, int32_t days) {
    if (m_page.m_importRunning || !KeyList::InTable(key)) {
        return false;
    }
    const ProfileReading reading = FindEnrolmentProfile();
    const QList<QByteArray> cas = KnownCaCertificates();
    if (reading.state != ProfileState::Valid || cas.isEmpty()) {
        return false;
    }
    const EnrolmentProfile& profile = reading.profile;
    const std::vector<DueCertificate> due = DueForRenewal(key, profile, cas, days);
    if (due.empty()) {
        return false;
    }
    // From the question to the last renewal the key's number must stay this key's.
    const KeyLeases::Lease lease = m_keys.Leases().Take();
    const KeyList::KeyRef keyRef = m_keys.Ref(key);
    // What each certificate was when asked about: only that is renewed.
    auto record = std::make_unique<TZ8CertInfo>();
    std::vector<TKindIdentity> asked;
    QString text = notice + QStringLiteral("\n\n") + ResStr(Res::K_Enrol_Renew_Ask);
    for (const DueCertificate& cert : due) {
        asked.push_back(ReadKindIdentity(key, cert.container, cert.kind, *record));
        text += u'\n' + cert.container + QStringLiteral(" (") + KindText(cert.kind) + QStringLiteral("): ") +
                cert.subject;
    }
    if (!AskYesNo(&m_main, text)) {
        return true;
    }
    SecretBytes secret;
    if (profile.protocol == EnrolProtocol::Scep) {
        // A CA that renews signs with the old certificate; one that does not wants the challenge.
        TEnrolSecretForm form(&m_main, ResStr(Res::K_Enrol_Challenge));
        if (form.exec() != QDialog::Accepted) {
            form.TakeSecret();
            return true;
        }
        secret = form.TakeSecret();
    }
    const auto secretHeld = std::make_shared<SecretBytes>(std::move(secret));
    int32_t now = -1;
    for (std::size_t i = 0; i < due.size(); ++i) {
        const DueCertificate& cert = due[i];
        // The key and what its kind shows, resolved again at the moment of use.
        if (m_keys.Resolve(keyRef, now) != 0 ||
            ReadKindIdentity(now, cert.container, cert.kind, *record) != asked[i]) {
            m_page.ItemChanged(now < 0 ? key : now);
            return true;
        }
        const auto outcome = std::make_shared<RenewalOutcome>();
        QProgressDialog progress(ResStr(Res::K_Enrol_Sending), QString(), 0, 0, &m_main);
        progress.setObjectName(QStringLiteral("dlgEnrolProgress"));
        progress.setWindowTitle(ResStr(Res::K_Enrol_Renew));
        progress.setMinimumDuration(0);
        progress.show();
        m_page.m_importJob = CertPage::TImportJob{};
        m_page.m_importJob.KeyHandle = now;
        m_page.m_importJob.CertKind = cert.kind;
        m_page.m_importJob.ContainerName = cert.container;
        const int32_t result = m_page.RunHeldOff(
            [profile, secretHeld, outcome, cas, now, cert](KeyWorker::Progress&) {
                *outcome = RenewKind(profile, *secretHeld, now, cert.container, cert.kind, cas);
                return outcome->status;
            },
            [] {});
        progress.close();
        m_main.FillCertTree(now);
        if (result == 0 || (result != Status::WorkerStillActive && outcome->installed())) {
            m_page.Registration().Schedule(now);
            KeepCaCertificates(outcome->caCertificates);
            ShowInfo(&m_main, ResStr(Res::K_Enrol_Renewed) + QStringLiteral(" \"") + cert.container +
                                  QStringLiteral("\" (") + KindText(cert.kind) + u')');
            continue;
        }
        QString failure = ResStr(result == Status::RenewalNotOffered ? Res::K_Enrol_Renew_Not_Offered
                                                                     : EnrolFailureText(result));
        if (result != Status::WorkerStillActive && !outcome->detail.isEmpty()) {
            failure += u'\n' + outcome->detail;
        }
        ShowInfo(&m_main, WithErrorCode(failure, result));
        break;
    }
    m_main.UpdateCertActions();
    return true;
}

bool RequestCommand::Enabled() const {
    const TCertNode* node = m_page.SelectedItem();
    if (node == nullptr || node->NodeRole == TCertNode::NoContainer ||
        node->NodeRole == TCertNode::Container) {
        return false;
    }
    const TKindIdentity& held = node->Identity();
    return held.Shown && !held.HoldsCert && held.HasPrivateKey;
}

void RequestCommand::Execute() {
    if (m_page.m_importRunning || !Enabled()) {
        return;
    }
    // What the user chose, kept: the tree may be filled again while the page is open.
    const TCertNode chosen = *m_page.SelectedItem();
    // The page runs events: a key list rebuilt meanwhile would renumber the keys.
    const KeyLeases::Lease lease = m_keys.Leases().Take();
    int32_t key = -1;
    if (const int32_t status = m_page.TreeKey(key); status != 0) {
        ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_Req_Error), status));
        return;
    }
    const auto record = std::make_unique<TZ8CertInfo>();
    if (ReadKindIdentity(key, chosen.ContainerName, chosen.CertKind, *record) != chosen.Identity()) {
        m_page.ItemChanged(key);
        return;
    }
    const std::unique_ptr<TKeyGenForm> dialog =
        TKeyGenForm::ForRequest(&m_main, chosen.ContainerName, chosen.CertKind, CertTree::KeyText(*record));
    const std::optional<EnrolmentProfile> profile = OfferedProfile();
    if (profile) {
        dialog->OfferSending();
        OfferProfileSubject(*dialog, *profile);
        dialog->SetAcceptCheck([&, page = dialog.get()] {
            if (page->SendChosen() && !ScepCanEnrol(*profile, chosen.CertKind,
                                                    chosen.Identity().KeyAlgorithm == kKeyAlgorithmRsa)) {
                ShowInfo(page, ResStr(Res::K_Enrol_Scep_Key));
                return false;
            }
            return true;
        });
    }
    if (dialog->exec() != QDialog::Accepted) {
        return;
    }
    // Signed only by the pair the node showed, read again after the page.
    if (ReadKindIdentity(key, chosen.ContainerName, chosen.CertKind, *record) != chosen.Identity()) {
        m_page.ItemChanged(key);
        return;
    }
    if (dialog->SendChosen()) {
        const auto stillShown = [&] {
            if (ReadKindIdentity(key, chosen.ContainerName, chosen.CertKind, *record) != chosen.Identity()) {
                m_page.ItemChanged(key);
                return false;
            }
            return true;
        };
        SendToCa(*profile, key, chosen.ContainerName, chosen.CertKind, dialog->Subject(), stillShown);
        m_main.UpdateCertActions();
        return;
    }
    int32_t result = 0;
    const auto request = std::make_shared<JobResult>();
    {
        const BusyCursor busy;
        m_page.m_importJob = CertPage::TImportJob{};
        m_page.m_importJob.ImportKind = CertPage::kCertRequest;
        m_page.m_importJob.KeyHandle = key;
        m_page.m_importJob.CertKind = chosen.CertKind;
        m_page.m_importJob.ContainerName = chosen.ContainerName;
        m_page.m_importJob.Subject = dialog->Subject();
        m_main.repaint();
        result = RunHeldOff({}, request);
    }
    if (result == 0) {
        result = request->requestStatus;
    }
    if (result != 0) {
        ShowInfo(&m_main, WithErrorCode(ResStr(Res::K_Req_Error), result));
    } else {
        ShowRequest(request->requestPem, chosen.ContainerName, chosen.CertKind);
    }
    m_main.UpdateCertActions();
}

void InstallCommand::Execute() {
    const int32_t key = m_keys.CurKeyIndex;
    if (m_page.m_importRunning || key < 0 || key >= KeyList::kKeySlots) {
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
        m_page.Registration().Schedule(key);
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

bool RegistrationCommand::Enabled() const {
    const int32_t key = m_keys.CurKeyIndex;
    return KeyList::InTable(key) && m_keys.KeyInfos[key].ContainerCount > 0;
}

void RegistrationCommand::Execute() {
    int32_t result = 0;
    {
        // Registration starts certutil and modutil, which can take seconds.
        const BusyCursor busy;
        result = RegisterKeyCerts(m_keys.CurKeyIndex);
    }
    ShowInfo(&m_main, ResStr(result == 0 ? Res::Change_Yes : Res::Change_No));
}

int32_t RegistrationCommand::RegisterKeyCerts(int32_t key) {
    if (key < 0 || key >= KeyList::kKeySlots) {
        return Status::KeyGone;
    }
    // Listed on the side: the tree and the key table keep what the tree shows, so that a
    // node never names another container than the one it showed.
    return usbkey::RegisterKeyCerts(key, ResStr(Res::PROVIDER_NAME));
}

void RegistrationCommand::Tick() {
    // The registration reloads the key's container list; an import's wait is no time for
    // it, so it runs at the first tick after the import.
    if (m_page.m_importRunning) {
        return;
    }
    m_main.TRegCert->stop();
    // The key the import was made on: a key number read now may name another key, whose
    // certificates the user never asked to register.
    // Keys listed again since the import drop it, as a number read then could name another
    // key now.
    const auto scheduled = std::exchange(m_scheduled, std::nullopt);
    int32_t key = -1;
    if (!scheduled || scheduled->Generation != m_keys.KeyListGeneration() ||
        m_keys.Resolve(*scheduled, key) != 0) {
        return;
    }
    RegisterKeyCerts(key);
}

void RegistrationCommand::Schedule(int32_t key) {
    m_scheduled = m_keys.Ref(key);
    m_main.TRegCert->start();
}

void RegistrationCommand::Unregister() {
    int32_t status = 0;
    {
        const BusyCursor busy;
        status = RemoveAllCertsFromStore(ResStr(Res::PROVIDER_NAME));
    }
    ShowInfo(&m_main, ResStr(status == 0 ? Res::Change_Yes : Res::Change_No));
}

} // namespace usbkey
