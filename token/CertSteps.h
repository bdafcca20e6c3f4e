#pragma once

// The steps of the certificate work that the window and the command line share: what a kind
// of a container holds, the checks an import or a key pair must pass before the key is
// touched, the work on the key itself, and the registration in the certificate store. Each
// front end shows the outcome its own way; the rules live here once.

#include "TokenRecords.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace usbkey {

// What one kind of a container held when it was read: its certificate by the hash of its
// value, or a key pair without certificate by its CKA_ID and public key. Two readings are
// the same when every field is.
struct TKindIdentity {
    bool Shown = false;     // the kind holds something: a certificate, or a key pair
    bool HoldsCert = false; // a certificate, decoded or not
    QByteArray CertHash;    // SHA-256 of the certificate's bytes
    bool HasPrivateKey = false;
    int32_t KeyAlgorithm = 0; // of a key pair without certificate
    int32_t KeyBits = 0;
    QByteArray KeyId;         // its CKA_ID
    QByteArray PublicKeyHash; // SHA-256 of its RSA modulus or EC point

    bool operator==(const TKindIdentity&) const = default;
};
// Both kinds of a container, key exchange first.
using TContainerIdentity = std::array<TKindIdentity, 2>;

// Reads what the key holds in that kind of that container, the certificate's fields into
// `record`; `decoded` says whether its certificate could be decoded.
TKindIdentity ReadKindIdentity(int32_t key, const QString& container, int32_t kind, TZ8CertInfo& record,
                               bool* decoded = nullptr);
TContainerIdentity ReadContainerIdentity(int32_t key, const QString& container);
// Whether the key holds, now, exactly what was read of the container before, read again: 0
// when its name is listed and both kinds read as they did, Status::ItemChanged when not, or
// the status of a read that failed. What is destroyed is only ever what was shown.
int32_t ContainerStillHolds(int32_t key, const QString& container, const TContainerIdentity& shown);

// The file an import reads.
enum class ImportFileKind { Pkcs12, Certificate };
// A certificate file has the extension ".cer", letter case included; anything else is read
// as PKCS#12.
bool IsCertFilePath(const QString& path);
ImportFileKind ImportFileKindOf(const QString& path);
enum class ImportFileCheck { Ok, Missing, Unreadable, TooLarge };
// Whether the import can read the file: a regular file that opens, within the library's
// bound for its kind. Opened without waiting, so a named pipe in its place never blocks.
ImportFileCheck CheckImportFile(const QString& path, ImportFileKind kind);

// A new container's name, against the names the key lists.
enum class ContainerNameCheck {
    Ok,
    Empty,     // nothing but blanks
    Taken,     // a container of that name exists
    Unlistable // it would not come back from the key's list as it was written
};
ContainerNameCheck CheckNewContainerName(const QString& name, const std::vector<QString>& names);
// Whether `name` is one of `names`, as the key compares them (in its code page).
bool ListsContainer(const std::vector<QString>& names, const QString& name);

// The key-pair types by the names the window lists and the command line takes.
struct KeyGenTypeName {
    int32_t type;       // kKeyGen*
    const char* label;  // "RSA 2048"
    const char* option; // "rsa2048"
};
const std::array<KeyGenTypeName, 4>& KeyGenTypeNames();
std::optional<int32_t> KeyGenTypeOf(const QString& option);

// Upper bounds of the subject fields (X.520 and PKCS#9): a longer text would make the
// request fail on the key.
inline constexpr int kSubjectNameFieldLength = 64;
inline constexpr int kSubjectEmailLength = 128;
enum class SubjectCheck { Ok, NoCommonName, EmailNotAscii, TooLong };
SubjectCheck CheckSubject(const TCertSubject& subject);
// "CN=...,O=...,OU=...,emailAddress=..." (a comma inside a value escaped as "\,"); each
// field at most once, values trimmed. None for an unknown attribute or a field given twice.
std::optional<TCertSubject> ParseSubject(const QString& text);

// One piece of work on the key that makes a container when it is new: an import of a
// PKCS#12 file (the one ParsePfxFile parsed last) or of a certificate file, or a key pair
// made on the key with the request for its certificate; or only the request, for a pair the
// container's kind already holds (nothing is created then).
struct CertJob {
    enum Kind { ImportPfx, ImportCertFile, GenerateKeyPair, CertRequest };
    Kind JobKind = ImportPfx;
    int32_t Key = 0;
    int32_t CertKind = 0;
    QString Container;
    QString FilePath;    // of a certificate file
    int32_t KeyType = 0; // kKeyGen*, of a key pair
    bool Replace = false;
    TCertSubject Subject;
};
struct CertJobResult {
    int32_t Status = 0;
    // A stop was asked for after the new container was made and before the work: the empty
    // container was removed again and nothing else done.
    bool Stopped = false;
    bool CreatedContainer = false;
    QString RequestPem;
    int32_t RequestStatus = 0;
};
// The stage a job is in, for a front end's progress.
enum class CertJobStage { Checking, Creating };
struct CertJobHooks {
    std::function<void(CertJobStage)> stage = {};
    // Asked once the new container exists, before the import or generation starts.
    std::function<bool()> stopRequested = {};
};
// Runs the job: the container is made when `names` (what the choice was made from) does
// not list it, then the import or the key pair and its request. A PKCS#12 file's parsed
// content is dropped at the end, stored or not.
CertJobResult RunCertJob(const CertJob& job, const std::vector<QString>& names,
                         const CertJobHooks& hooks = {});

// Registers every certificate of the key in the certificate store under `provider`,
// containers in the key's order, key exchange before signature; stops at the first one the
// store refuses. 0 when all were; `registered` hears of each one that was.
int32_t RegisterKeyCerts(int32_t key, const QString& provider,
                         const std::function<void(const QString& container, int32_t kind)>& registered = {});

} // namespace usbkey
