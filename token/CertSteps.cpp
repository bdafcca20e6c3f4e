/*
 * Takes fingerprints of what a container holds, tests the input for an import or a new key pair,
 * and carries out the work on the key. Reading one kind yields a TKindIdentity; two of them form
 * the snapshot that ContainerStillHolds later compares with a fresh reading. The checks on names,
 * files and subjects return enum values and write nothing to the key. RunCertJob does not repeat
 * them, so they only help when the caller has run them first. An ImportPfx job also depends on the
 * PKCS#12 content having been parsed beforehand, and drops that content when it ends.
 */
#include "CertSteps.h"

#include "CallRVZ8ProApis.h"
#include "CodePage.h"
#include "Status.h"

#include <QCryptographicHash>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace usbkey {

// Tries the certificate first and looks for a bare key pair only when none is there, so a kind
// with both is described by its certificate, and KeyId and PublicKeyHash stay empty.
TKindIdentity ReadKindIdentity(int32_t key, const QString& container, int32_t kind, TZ8CertInfo& record,
                               bool* decoded) {
    TKindIdentity identity;
    const int32_t status = ReadCertInfo(key, container, kind, record);
    const bool hasCert = status == 0;
    if (decoded != nullptr) {
        *decoded = hasCert;
    }
    // A certificate that was read but could not be decoded is still there: it counts as its
    // kind without details.
    const bool undecoded = !hasCert && record.CertLen > 0;
    // A failed read counts as a certificate when CertLen is above 0, so this relies on
    // ReadCertInfo leaving CertLen at 0 for a kind without one.
    if (hasCert || undecoded) {
        identity.Shown = true;
        identity.HoldsCert = true;
        identity.CertHash = QCryptographicHash::hash(
            QByteArrayView(record.CertData.data(), static_cast<qsizetype>(record.CertLen)),
            QCryptographicHash::Sha256);
        // The private key is probed only beside a decoded certificate; an undecoded one reports
        // false without asking the key.
        identity.HasPrivateKey = hasCert && ProbePrivateKey(key, container, kind) == 0;
        return identity;
    }
    // A key pair made on the key waits for its certificate: it holds the kind all the same.
    if (ProbePrivateKey(key, container, kind) != 0) {
        // Nothing found: the identity keeps its defaults, so two readings of an empty kind compare
        // equal.
        return identity;
    }
    identity.Shown = true;
    identity.HasPrivateKey = true;
    (void)ReadPublicKey(key, container, kind, record.KeyAlgorithm, record.KeyBits);
    (void)ReadKeyIdentity(key, container, kind, identity.KeyId, identity.PublicKeyHash);
    // Algorithm and size pass through the record, so the caller finds them there as well as in the
    // identity.
    identity.KeyAlgorithm = record.KeyAlgorithm;
    identity.KeyBits = record.KeyBits;
    return identity;
}

TContainerIdentity ReadContainerIdentity(int32_t key, const QString& container) {
    const auto record = std::make_unique<TZ8CertInfo>();
    TContainerIdentity kinds;
    for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
        // The kind's value minus 1 is the index, so the two kinds must be 1 and 2 to stay inside
        // the array.
        kinds[kind - 1] = ReadKindIdentity(key, container, kind, *record);
    }
    return kinds;
}

int32_t ContainerStillHolds(int32_t key, const QString& container, const TContainerIdentity& shown) {
    // What another program wrote since the container was read is seen only after a reload.
    if (const int32_t status = ReloadKeyObjects(key); status != 0) {
        return status;
    }
    TZ8Info listed;
    if (const int32_t status = LoadContainerNames(key, listed); status != 0) {
        return status;
    }
    // The count is clamped before it moves an iterator: a count of -1 becomes 0, the search range
    // is empty and the result is ItemChanged.
    const int count = std::clamp(listed.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    const auto end = listed.ContainerNames.begin() + count;
    if (std::find(listed.ContainerNames.begin(), end, container) == end) {
        return Status::ItemChanged;
    }
    // Equality covers the hashes too, so a certificate replaced by another one is noticed although
    // all the flags still match.
    return ReadContainerIdentity(key, container) == shown ? Status::Ok : Status::ItemChanged;
}

bool IsCertFilePath(const QString& path) {
    // The comparison is case-sensitive: "a.cer" is a certificate file, while "a.CER" is handled as
    // PKCS#12.
    return path.endsWith(QStringLiteral(".cer"));
}

ImportFileKind ImportFileKindOf(const QString& path) {
    return IsCertFilePath(path) ? ImportFileKind::Certificate : ImportFileKind::Pkcs12;
}

ImportFileCheck CheckImportFile(const QString& path, ImportFileKind kind) {
    if (path.isEmpty()) {
        return ImportFileCheck::Missing;
    }
    const QByteArray local = path.toLocal8Bit();
    // O_NONBLOCK lets the open of a pipe return at once, O_NOCTTY keeps a terminal from becoming
    // the controlling one, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(local.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? ImportFileCheck::Missing : ImportFileCheck::Unreadable;
    }
    struct stat info {};
    // Type and size are taken from the open descriptor, so both describe the same file even if the
    // path is replaced in between.
    const bool stated = ::fstat(fd, &info) == 0;
    ::close(fd);
    // A folder or a device is no file to import, as the window's check for a file says.
    if (!stated || !S_ISREG(info.st_mode)) {
        return ImportFileCheck::Missing;
    }
    const auto bound = kind == ImportFileKind::Pkcs12 ? TW_MAX_PKCS12_FILE : TW_MAX_CERT_FILE;
    // A file of exactly the bound's size still passes.
    return info.st_size > bound ? ImportFileCheck::TooLarge : ImportFileCheck::Ok;
}

namespace {

// The key's container list separates names with zero bytes and carries blanks as '*': a
// name with a control character or a '*' would not come back as it was written.
bool IsListableName(const QString& name) {
    // For example, "A*B" would come back from ParseContainerList as "A B", because it turns each
    // '*' into a blank. A blank itself (0x20) is allowed.
    return std::none_of(name.begin(), name.end(),
                        [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F || c == u'*'; });
}

} // namespace

// Compares the converted bytes, not the Unicode text, so two names that become the same bytes in
// the code page count as one container.
bool ListsContainer(const std::vector<QString>& names, const QString& name) {
    const QByteArray wanted = ToCodePage(name);
    return std::any_of(names.begin(), names.end(),
                       [&](const QString& listed) { return ToCodePage(listed) == wanted; });
}

ContainerNameCheck CheckNewContainerName(const QString& name, const std::vector<QString>& names) {
    // Trimming serves this test only; the name is compared, and later used, with its outer blanks.
    if (name.trimmed().isEmpty()) {
        return ContainerNameCheck::Empty;
    }
    if (ListsContainer(names, name)) {
        return ContainerNameCheck::Taken;
    }
    return IsListableName(name) ? ContainerNameCheck::Ok : ContainerNameCheck::Unlistable;
}

const std::array<KeyGenTypeName, 4>& KeyGenTypeNames() {
    // Static storage keeps the returned reference valid after the call. KeyGenTypeOf matches the
    // third column exactly, so "RSA2048" is not found while "rsa2048" is.
    static constexpr std::array<KeyGenTypeName, 4> kNames{{
        {kKeyGenRsa2048, "RSA 2048", "rsa2048"},
        {kKeyGenRsa3072, "RSA 3072", "rsa3072"},
        {kKeyGenEcP256, "EC P-256", "ec-p256"},
        {kKeyGenEcP384, "EC P-384", "ec-p384"},
    }};
    return kNames;
}

std::optional<int32_t> KeyGenTypeOf(const QString& option) {
    for (const KeyGenTypeName& entry : KeyGenTypeNames()) {
        if (option == QLatin1String(entry.option)) {
            return entry.type;
        }
    }
    return std::nullopt;
}

// Reports the first problem only, in the order missing name, non-ASCII e-mail, length. Lengths are
// in UTF-16 units, so a character outside the basic plane counts as two; 64 units pass in a name
// field and 65 do not.
SubjectCheck CheckSubject(const TCertSubject& subject) {
    if (subject.CommonName.isEmpty()) {
        return SubjectCheck::NoCommonName;
    }
    if (std::any_of(subject.Email.begin(), subject.Email.end(),
                    [](QChar c) { return c.unicode() >= 0x80; })) {
        return SubjectCheck::EmailNotAscii;
    }
    const bool tooLong = subject.CommonName.size() > kSubjectNameFieldLength ||
                         subject.Organisation.size() > kSubjectNameFieldLength ||
                         subject.Unit.size() > kSubjectNameFieldLength ||
                         subject.Email.size() > kSubjectEmailLength;
    return tooLong ? SubjectCheck::TooLong : SubjectCheck::Ok;
}

std::optional<TCertSubject> ParseSubject(const QString& text) {
    // Split at unescaped commas; "\," and "\\" stand for themselves.
    QStringList parts;
    QString current;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // Whatever follows a backslash is taken literally: "CN=A\,B,O=C" splits into "CN=A,B" and
        // "O=C". A backslash at the very end has nothing to escape and is kept as text.
        if (c == u'\\' && i + 1 < text.size()) {
            current += text[++i];
        } else if (c == u',') {
            parts.append(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.append(current);
    TCertSubject subject;
    bool seen[4] = {false, false, false, false};
    for (const QString& part : parts) {
        // Blank parts are skipped, so a trailing comma does no harm and an empty text gives an
        // empty subject, which CheckSubject answers with NoCommonName.
        if (part.trimmed().isEmpty()) {
            continue;
        }
        // Splits at the first '=', so a value may contain more of them: "CN=a=b" gives the value
        // "a=b".
        const qsizetype equals = part.indexOf(u'=');
        if (equals < 0) {
            return std::nullopt;
        }
        const QString name = part.left(equals).trimmed();
        const QString value = part.mid(equals + 1).trimmed();
        struct Field {
            const char* name;
            QString* value;
        };
        // The position in this table is also the index into `seen`, so both need the same length
        // and the loop bound must follow.
        const Field fields[] = {{"CN", &subject.CommonName},
                                {"O", &subject.Organisation},
                                {"OU", &subject.Unit},
                                {"emailAddress", &subject.Email}};
        bool known = false;
        for (int i = 0; i < 4; ++i) {
            if (name.compare(QLatin1String(fields[i].name), Qt::CaseInsensitive) == 0) {
                if (seen[i]) {
                    return std::nullopt;
                }
                seen[i] = true;
                *fields[i].value = value;
                known = true;
            }
        }
        if (!known) {
            return std::nullopt;
        }
    }
    return subject;
}

// The outcome has two statuses: Status for the container and the work in it, RequestStatus for the
// certificate request. A caller has to look at both, since a failed request leaves Status at 0.
CertJobResult RunCertJob(const CertJob& job, const std::vector<QString>& names, const CertJobHooks& hooks) {
    CertJobResult result;
    const auto stage = [&](CertJobStage reached) {
        if (hooks.stage) {
            hooks.stage(reached);
        }
    };
    stage(CertJobStage::Checking);
    if (job.JobKind == CertJob::CertRequest) {
        result.RequestStatus =
            CreateCertRequest(job.Key, job.Container, job.CertKind, job.Subject, result.RequestPem);
        return result;
    }
    if (!ListsContainer(names, job.Container)) {
        stage(CertJobStage::Creating);
        result.Status = CreateContainer(job.Key, job.Container);
        result.CreatedContainer = result.Status == 0;
        // Stopped between the two steps: the container just made is empty and goes again,
        // so that no half-made container is left.
        if (result.Status == 0 && hooks.stopRequested && hooks.stopRequested()) {
            result.Stopped = true;
            result.Status = DeleteContainer(job.Key, job.Container);
            // A failed deletion leaves the container on the key, so it is still reported as
            // created, with the deletion's status.
            result.CreatedContainer = result.Status != 0;
        }
    }
    // Stopped is tested as well because a successful deletion leaves Status at 0, and the work
    // would otherwise run on a container that is gone.
    if (result.Status == 0 && !result.Stopped) {
        switch (job.JobKind) {
        case CertJob::GenerateKeyPair:
            result.Status = GenerateKeyPair(job.Key, job.Container, job.CertKind, job.KeyType, job.Replace);
            if (result.Status == 0) {
                // The request needs the new pair, so it follows a successful generation; if it
                // fails, the pair stays on the key.
                result.RequestStatus =
                    CreateCertRequest(job.Key, job.Container, job.CertKind, job.Subject, result.RequestPem);
            }
            break;
        case CertJob::ImportCertFile:
            result.Status = ImportX509Cert(job.Key, job.Container, job.CertKind, job.FilePath);
            break;
        case CertJob::ImportPfx:
            result.Status = ImportPfxCert(job.Key, job.Container, job.CertKind, 0);
            break;
        // Not reached, since request-only jobs returned above; the case keeps the switch complete.
        case CertJob::CertRequest:
            break;
        }
    }
    if (job.JobKind == CertJob::ImportPfx) {
        // The parsed file's private key has done its work, stored or not.
        ReleaseParsedPfx();
    }
    return result;
}

int32_t RegisterKeyCerts(int32_t key, const QString& provider,
                         const std::function<void(const QString& container, int32_t kind)>& registered) {
    ReloadKeyObjects(key);
    TZ8Info info;
    if (const int32_t status = LoadContainerNames(key, info); status != 0) {
        return status;
    }
    const auto record = std::make_unique<TZ8CertInfo>();
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    for (int i = 0; i < count; ++i) {
        for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
            // A kind whose certificate does not read with status 0 is passed over and does not end
            // the run.
            if (ReadCertInfo(key, info.ContainerNames[i], kind, *record) != 0) {
                continue;
            }
            if (AddCertToStore(info.ContainerNames[i], provider, kind, record->CertData.data(),
                               record->CertLen) != 0) {
                // Any refusal by the store becomes 1. Certificates registered before it stay
                // registered and have already been announced through `registered`.
                return 1;
            }
            if (registered) {
                registered(info.ContainerNames[i], kind);
            }
        }
    }
    return 0;
}

} // namespace usbkey
