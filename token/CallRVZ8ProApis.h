#pragma once

// The binding to the token library: one stateless function per operation the program
// needs. Each converts texts to the library's encodings, prepares the output buffers and
// returns the library's status unchanged (0 is success) unless its comment says more.
// Nothing here throws or shows anything. PINs and passwords are converted to the code
// page at the moment of the call and wiped right after it.

#include "SecretBytes.h"
#include "TokenRecords.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <vector>

namespace usbkey {

// Loads the PKCS#11 module of that name. Call once, before anything else.
int32_t InitTokenLibrary(const QString& moduleName);

// The PKCS#11 module the library has loaded, as it describes itself.
struct TModuleInfo {
    QString Path;
    QString Manufacturer;
    QString Description;
    int32_t LibraryVersion = 0; // major * 256 + minor
};
// Fills `info`; leaves it unchanged on failure (no module loaded).
int32_t GetModuleInfo(TModuleInfo& info);

// Finds and connects every key. Returns Status::NoKey with count 0 when the search fails or
// finds nothing; otherwise count is the number of keys found (handles 0..count-1) and the
// status is that of connecting the last one.
int32_t FindKeys(int32_t& count);

// User login. On failure `tries` holds the tries left when the library reports them (set
// it to 0 first: an untouched 0 reads as a blocked PIN; -1 when the key could not be read).
int32_t KeyLogin(int32_t key, const QString& pin, int32_t& tries);

// True for the statuses of a PIN check that judge the PIN: wrong, or blocked. Any other
// failure (key pulled out, blank key, the try could not be counted) says nothing about
// the PIN and is reported as a failure with its code.
bool IsPinVerdict(int32_t status);
int32_t KeyLogout(int32_t key);

// Fills the ten key-information fields of `info` (the label is zeroed first); the container
// fields are left alone.
int32_t GetKeyInfo(int32_t key, TZ8Info& info);

// Fills ContainerCount and ContainerNames; leaves `info` unchanged on failure. At most
// TZ8Info::kMaxContainerNames names are kept, the first ones in the key's order.
int32_t LoadContainerNames(int32_t key, TZ8Info& info);

// Makes the library re-read the key's objects before they are listed.
int32_t ReloadKeyObjects(int32_t key);

// Reads the certificate of `kind` in `container` and decodes it into `info`. Stops at the
// first failing step; a failure to read the public key is ignored. info.CertLen is 0 when
// the certificate itself could not be read, whatever the buffer held before.
int32_t ReadCertInfo(int32_t key, const QString& container, int32_t kind, TZ8CertInfo& info);

// The algorithm (kKeyAlgorithm*) and size of the kind's public key; both 0 when it cannot
// be read.
int32_t ReadPublicKey(int32_t key, const QString& container, int32_t kind, int32_t& algorithm, int32_t& bits);
// What tells the kind's key pair from another under the same name: its CKA_ID and the
// SHA-256 of its public key (RSA modulus or EC point). Both empty when it cannot be read.
int32_t ReadKeyIdentity(int32_t key, const QString& container, int32_t kind, QByteArray& id,
                        QByteArray& publicKeyHash);
// Reads the certificate bytes into `der`, grown to what the certificate needs; `length`
// says how many are in use.
int32_t ReadCertData(int32_t key, const QString& container, int32_t kind, std::vector<uint8_t>& der,
                     int32_t& length);

int32_t AddCertToStore(const QString& container, const QString& provider, int32_t kind,
                       const uint8_t* certData, int32_t certLen);
int32_t RemoveAllCertsFromStore(const QString& provider);
// A CA's certificate (DER) made known to the certificate store, trusted for nothing.
int32_t AddCaCertToStore(const QString& provider, const QByteArray& der);

int32_t ChangeUserPin(int32_t key, const QString& oldPin, const QString& newPin);

// Sends the label as UTF-8 in a zero-filled 64-byte buffer. Callers keep it at 31 bytes;
// a label whose UTF-8 form leaves no terminating zero in the buffer is refused with
// Status::ArgumentsBad and never reaches the library.
int32_t SetKeyLabel(int32_t key, const QString& label);

// Parses a PKCS#12 file; the library keeps its content for the next ImportPfxCert.
// `parsed` is nonzero when the file holds something importable.
int32_t ParsePfxFile(const QString& path, const QString& password, int32_t& parsed);
// Drops what the library kept of the last parsed file; for every way out of an import that
// does not end in a successful ImportPfxCert (which drops it itself).
int32_t ReleaseParsedPfx();
int32_t ImportPfxCert(int32_t key, const QString& container, int32_t kind, int32_t reserved);
int32_t ImportX509Cert(int32_t key, const QString& container, int32_t kind, const QString& path);

int32_t CreateContainer(int32_t key, const QString& name);
int32_t DeleteContainer(int32_t key, const QString& name);

// The library shows the certificate in a window owned by `ownerWindow` (a native window
// id, 0 for none).
int32_t ShowCertDialog(uintptr_t ownerWindow, const uint8_t* certData, int32_t certLen);

// Zeroes `state`, then lets the library fill it; after a failure it stays all zero.
int32_t GetPinState(int32_t key, int32_t pinType, TPinState& state);

int32_t SoLogin(int32_t key, const QString& soPin, int32_t& tries);
int32_t ChangeSoPin(int32_t key, const QString& oldSoPin, const QString& newSoPin);
int32_t ResetUserPin(int32_t key, const QString& soPin, const QString& newUserPin);

// Initialises the key; the block goes to the library unchanged.
int32_t FormatKey(int32_t key, const TFormatParams& params);

// What initialising a key wipes besides its certificates (with the keys they carry) and
// our own records, by kind. `privateUnseen`: the key may hold private objects that were
// not counted, as the holder is not logged in.
struct FormatWipes {
    int32_t keyPairs = 0;
    int32_t secretKeys = 0;
    int32_t dataObjects = 0;
    int32_t otherObjects = 0;
    bool privateUnseen = false;

    bool operator==(const FormatWipes&) const = default;
};
// Zeroes `wipes`, then lets the library count; after a failure it stays all zero.
int32_t CountFormatWipes(int32_t key, FormatWipes& wipes);

// 0 when the container holds a private key of that kind.
int32_t ProbePrivateKey(int32_t key, const QString& container, int32_t kind);

// Writes sectorCount sectors of kSectorSize bytes from `buffer`, starting at firstSector.
int32_t WriteSectors(int32_t key, int32_t firstSector, int32_t sectorCount, const uint8_t* buffer);

// The key-pair types (kKeyGen*, ORed) the key's module can generate and sign with.
int32_t GetKeyGenTypes(int32_t key, int32_t& types);
// Generates a key pair of `keyType` on the key, as the container's `kind`. A kind
// holding a certificate or keys answers Status::KindOccupied unless `replace` is set.
int32_t GenerateKeyPair(int32_t key, const QString& container, int32_t kind, int32_t keyType, bool replace);
// A PKCS#10 request for the kind's key pair, signed on the key, as PEM text in `pem`.
int32_t CreateCertRequest(int32_t key, const QString& container, int32_t kind, const TCertSubject& subject,
                          QString& pem);
// The same request with a challenge password in it, for a CA that asks for one. The PEM
// text holds the challenge, so it comes back in wiped memory, never to be saved.
int32_t CreateCertRequest(int32_t key, const QString& container, int32_t kind, const TCertSubject& subject,
                          const SecretBytes& challenge, SecretBytes& pem);
// Stores the certificate of the file (DER, PEM or PKCS#7) beside the key pair it belongs to;
// `container` and `kind` say where. Status::CertNoMatchingKey: it belongs to no pair on the key.
int32_t InstallIssuedCert(int32_t key, const QString& path, bool replace, QString& container, int32_t& kind);

// The same for an answer held in memory (DER or PEM, a chain, or a PKCS#7 bundle).
int32_t InstallIssuedCertData(int32_t key, const QByteArray& data, bool replace, QString& container,
                              int32_t& kind);

// Private-key operations on the key, for the enrolment protocols (the library's mechanisms
// TW_SIGN_RSA_PKCS1 takes a DigestInfo, TW_SIGN_ECDSA a hash and gives DER). `length`
// is the output buffer's capacity in, what was written out.
int32_t SignWithKey(int32_t key, const QString& container, int32_t kind, int32_t mechanism,
                    const uint8_t* input, int32_t inputLength, uint8_t* signature, int32_t& length);
// One RSA PKCS#1 v1.5 block; the plaintext goes straight into the caller's buffer.
int32_t DecryptWithKey(int32_t key, const QString& container, int32_t kind, const uint8_t* input,
                       int32_t inputLength, uint8_t* output, int32_t& length);
// The kind's public key as DER SubjectPublicKeyInfo; empty on failure.
int32_t ReadPublicKeyInfo(int32_t key, const QString& container, int32_t kind, QByteArray& spki);

// One object of a kind's generation, as a renewal names what it retires: its class
// (CKO_CERTIFICATE 1, CKO_PUBLIC_KEY 2, CKO_PRIVATE_KEY 3), CKA_ID and the SHA-256 of its
// public key.
struct TGenerationObject {
    uint32_t ObjectClass = 0;
    QByteArray Id;
    QByteArray PublicKeyHash;
    bool operator==(const TGenerationObject&) const = default;
};
// The objects the kind shows (with kKindPending: its pending pair); empty on failure.
int32_t ReadKindGeneration(int32_t key, const QString& container, int32_t kind,
                           QList<TGenerationObject>& objects);
// A new key pair of `keyType` as the kind's next generation, keeping the certificate and keys
// it shows; Status::KindNotRenewable when it shows no certificate of ours.
int32_t GeneratePendingKeyPair(int32_t key, const QString& container, int32_t kind, int32_t keyType);
// Destroys exactly those objects of an older generation than the certificate the kind shows;
// Status::GenerationCurrent (nothing destroyed) when one is of the shown generation.
int32_t RetireKindGeneration(int32_t key, const QString& container, int32_t kind,
                             const QList<TGenerationObject>& objects);

} // namespace usbkey
