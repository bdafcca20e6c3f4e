/*
 * Wraps the C interface of the token library in functions that take Qt types. Names and paths go
 * out through Narrow, while PINs and passwords travel in SecretBytes objects that live just as
 * long as the call. FindKeys yields the key handles, and LoadContainerNames the container names,
 * that other functions take. Nothing is kept here between calls, but the library keeps some state:
 * ParsePfxFile must come before ImportPfxCert or ReleaseParsedPfx. Certificates, requests and
 * public keys that do not fit are asked for again in a larger buffer on Status::BufferTooSmall.
 */
#include "CallRVZ8ProApis.h"

#include "CodePage.h"
#include "ContainerList.h"
#include "SecretBytes.h"
#include "Status.h"
#include "tarnwick.h"

#include <QByteArray>
#include <algorithm>
#include <array>

namespace usbkey {

namespace {

constexpr std::size_t kLabelBufferSize = 64;
constexpr std::size_t kCertTextUnits = 257;
constexpr std::size_t kPublicKeyScratchSize = 257;

// A code-page text for the library: container names, paths, provider names.
QByteArray Narrow(const QString& text) {
    // The result is often a temporary inside a call's argument list, where its constData pointer
    // is valid until that call has returned. A pointer kept in a variable would dangle; to use a
    // name in several calls, keep the QByteArray itself, as CreateCertRequest does.
    return ToCodePage(text);
}

// Up to the first zero, at most `capacity` elements.
template <typename Char> std::size_t BoundedLength(const Char* text, std::size_t capacity) {
    // std::find returns the end when there is no zero, so the result is then `capacity` and
    // nothing behind the buffer is read.
    return static_cast<std::size_t>(std::find(text, text + capacity, Char(0)) - text);
}

// Takes year, month and day from the first three numbers and pads them with zeros: {2031, 4, 9,
// ...} becomes 2031-04-09. The other six are not used here.
QString DateText(const std::array<int32_t, 9>& parts) {
    return QString::asprintf("%.4d-%.2d-%.2d", parts[0], parts[1], parts[2]);
}

} // namespace

int32_t InitTokenLibrary(const QString& moduleName) {
    return init_pkcs11(Narrow(moduleName).constData());
}

int32_t GetModuleInfo(TModuleInfo& info) {
    // Filled into locals first, so that a failure leaves `info` as it was. The zero fill gives the
    // three texts an end even if the library writes little or nothing.
    std::array<char, TW_MODULE_PATH_SIZE> path{};
    std::array<char, 33> manufacturer{};
    std::array<char, 33> description{};
    int32_t version = 0;
    const int32_t status = module_get_info(path.data(), manufacturer.data(), description.data(), &version);
    if (status != 0) {
        return status;
    }
    info.Path = FromCodePage(QByteArrayView(path.data()));
    info.Manufacturer = QString::fromUtf8(manufacturer.data());
    info.Description = QString::fromUtf8(description.data());
    info.LibraryVersion = version;
    return 0;
}

int32_t FindKeys(int32_t& count) {
    std::array<int32_t, kMaxKeys> keyList{};
    int32_t found = kMaxKeys;
    const int32_t status = token_find(keyList.data(), &found);
    // A failed search and an empty one give the same answer, so the library's own error code is
    // not passed on.
    if (status != 0 || found <= 0) {
        count = 0;
        return Status::NoKey;
    }
    // The library was told a capacity of kMaxKeys; a larger answer would overrun every key
    // table sized by it.
    found = std::min(found, kMaxKeys);
    int32_t connectStatus = 0;
    // A key that fails to connect does not stop the loop, so those after it are still connected.
    // Each turn overwrites the status: with three keys where only key 0 fails, the caller gets 0
    // and a count of 3.
    for (int32_t key = 0; key < found; ++key) {
        connectStatus = token_connect(key);
    }
    count = found;
    return connectStatus;
}

int32_t KeyLogin(int32_t key, const QString& pin, int32_t& tries) {
    const SecretBytes pinBytes = ToCodePageSecret(pin);
    return token_login(key, pinBytes.c_str(), &tries);
}

bool IsPinVerdict(int32_t status) {
    return status == Status::PinIncorrect || status == Status::PinLocked;
}

int32_t KeyLogout(int32_t key) {
    return token_logout(key);
}

// The library writes straight into the fields of `info`, so after a failure they may hold old and
// new values side by side; only the label is cleared beforehand. The arguments are matched by
// position: the maximum PIN length comes before the minimum.
int32_t GetKeyInfo(int32_t key, TZ8Info& info) {
    info.Label.fill('\0');
    return token_get_info(key, info.SerialNumber.data(), info.Label.data(), info.Manufacturer.data(),
                          info.Model.data(), &info.MaxPinLen, &info.MinPinLen, &info.TotalSpace,
                          &info.FreeSpace, &info.HardwareVersion, &info.FirmwareVersion);
}

int32_t LoadContainerNames(int32_t key, TZ8Info& info) {
    ContainerListBuffer buffer{};
    int32_t length = kContainerListCapacity;
    const int32_t status = container_load_all(key, buffer.data(), &length);
    if (status != 0) {
        return status;
    }
    ParseContainerList(buffer, length, info);
    return 0;
}

int32_t ReloadKeyObjects(int32_t key) {
    return token_reload_all_objects(key);
}

namespace {

// container_get_cert into a buffer that grows to the size the library asks for: a
// certificate with many names is larger than the usual capacity, and one read as absent
// would let the next import take its container's kind. `length` is 0 unless it was read.
int32_t GetCert(int32_t key, const QByteArray& container, int32_t kind, std::vector<uint8_t>& der,
                int32_t& length) {
    // The buffer is grown but never shrunk, so a record reused for several certificates need not
    // allocate each time. Its size therefore says nothing about the certificate: use `length` for
    // that.
    if (der.size() < static_cast<std::size_t>(kCertCapacity)) {
        der.resize(kCertCapacity);
    }
    for (;;) {
        // Set anew for each call, as the library overwrites it. The cap keeps a size above
        // INT32_MAX from turning negative in the cast.
        length = static_cast<int32_t>(std::min<std::size_t>(der.size(), INT32_MAX));
        const int32_t status = container_get_cert(key, container.constData(), kind, der.data(), &length);
        if (status == 0) {
            return status;
        }
        // Another round is made only when the library names a size larger than the buffer it was
        // given, so the buffer grows with each round. With 5000 bytes at hand, a request for 6200
        // is tried again, while one for 5000 or less ends the loop.
        if (status != Status::BufferTooSmall || length <= 0 ||
            static_cast<std::size_t>(length) <= der.size()) {
            length = 0; // nothing was read
            return status;
        }
        der.resize(static_cast<std::size_t>(length));
    }
}

} // namespace

// The order decides what a failure leaves behind: first the certificate bytes, then the key's
// algorithm and size, last the decoded fields. If the decoding fails, `info` has the new bytes and
// key values, but its names, serial number and dates are still those it had before the call.
int32_t ReadCertInfo(int32_t key, const QString& container, int32_t kind, TZ8CertInfo& info) {
    const QByteArray containerBytes = Narrow(container);
    int32_t status = GetCert(key, containerBytes, kind, info.CertData, info.CertLen);
    if (status != 0) {
        return status;
    }

    (void)ReadPublicKey(key, container, kind, info.KeyAlgorithm, info.KeyBits);

    std::array<char16_t, kCertTextUnits> subject{};
    std::array<char16_t, kCertTextUnits> issuer{};
    std::array<char, kCertTextUnits> serial{};
    std::array<int32_t, 9> validFrom{};
    std::array<int32_t, 9> validTo{};
    int32_t version = 0;
    status = helper_get_cert_info(info.CertData.data(), info.CertLen, subject.data(), issuer.data(), &version,
                                  serial.data(), validFrom.data(), validTo.data());
    if (status != 0) {
        return status;
    }

    info.SubjectName = QString::fromUtf16(
        subject.data(), static_cast<qsizetype>(BoundedLength(subject.data(), subject.size())));
    info.IssuerName = QString::fromUtf16(issuer.data(),
                                         static_cast<qsizetype>(BoundedLength(issuer.data(), issuer.size())));
    info.Version = version;
    info.SerialNumber = FromCodePage(
        QByteArrayView(serial.data(), static_cast<qsizetype>(BoundedLength(serial.data(), serial.size()))));
    info.ValidFrom = DateText(validFrom);
    info.ValidTo = DateText(validTo);
    std::copy_n(validFrom.begin(), 3, info.ValidFromParts.begin());
    std::copy_n(validTo.begin(), 3, info.ValidToParts.begin());
    // Elements 3 to 5 are hour, minute and second, taken as UTC: {2031, 4, 9, 23, 59, 59, ...} is
    // one second before midnight on 9 April 2031. Numbers that form no real date, such as month 0,
    // give an invalid QDateTime.
    info.NotAfter = QDateTime(QDate(validTo[0], validTo[1], validTo[2]),
                              QTime(validTo[3], validTo[4], validTo[5]), Qt::UTC);
    return 0;
}

int32_t ReadPublicKey(int32_t key, const QString& container, int32_t kind, int32_t& algorithm,
                      int32_t& bits) {
    // The library call wants a place for the key bytes themselves; they are dropped on return, as
    // only algorithm and size are asked for.
    std::array<uint8_t, kPublicKeyScratchSize> scratch{};
    int32_t scratchLength = static_cast<int32_t>(scratch.size());
    // A record is reused from one certificate to the next: a key that cannot be read must
    // not show the size of the one before.
    algorithm = 0;
    bits = 0;
    return container_get_pubkey(key, Narrow(container).constData(), kind, &algorithm, &bits, scratch.data(),
                                &scratchLength);
}

int32_t ReadKeyIdentity(int32_t key, const QString& container, int32_t kind, QByteArray& id,
                        QByteArray& publicKeyHash) {
    std::array<uint8_t, TW_KEY_ID_MAX> idBytes{};
    std::array<uint8_t, 32> hash{};
    int32_t idLength = 0;
    id.clear();
    publicKeyHash.clear();
    const int32_t status = container_get_key_identity(key, Narrow(container).constData(), kind,
                                                      idBytes.data(), &idLength, hash.data());
    // A length outside 0 to TW_KEY_ID_MAX would make QByteArray read beyond idBytes. Both results
    // then stay empty although the status is 0, so callers must look for emptiness as well. A
    // length of 0 is accepted and gives an empty id with a full 32-byte hash.
    if (status == 0 && idLength >= 0 && static_cast<std::size_t>(idLength) <= idBytes.size()) {
        id = QByteArray(reinterpret_cast<const char*>(idBytes.data()), idLength);
        publicKeyHash =
            QByteArray(reinterpret_cast<const char*>(hash.data()), static_cast<qsizetype>(hash.size()));
    }
    return status;
}

int32_t ReadCertData(int32_t key, const QString& container, int32_t kind, std::vector<uint8_t>& der,
                     int32_t& length) {
    return GetCert(key, Narrow(container), kind, der, length);
}

int32_t AddCertToStore(const QString& container, const QString& provider, int32_t kind,
                       const uint8_t* certData, int32_t certLen) {
    return container_addcert_to_store(Narrow(container).constData(), Narrow(provider).constData(), kind,
                                      certData, certLen);
}

int32_t AddCaCertToStore(const QString& provider, const QByteArray& der) {
    return ca_cert_to_store(Narrow(provider).constData(), reinterpret_cast<const uint8_t*>(der.constData()),
                            static_cast<int32_t>(der.size()));
}

int32_t RemoveAllCertsFromStore(const QString& provider) {
    return remove_all_certs_from_store(Narrow(provider).constData());
}

// Old PIN first, then new. Both are plain strings to the compiler, so a swapped pair would go
// unnoticed here; the same holds for ChangeSoPin and ResetUserPin.
int32_t ChangeUserPin(int32_t key, const QString& oldPin, const QString& newPin) {
    const SecretBytes oldBytes = ToCodePageSecret(oldPin);
    const SecretBytes newBytes = ToCodePageSecret(newPin);
    return token_change_upin(key, oldBytes.c_str(), newBytes.c_str());
}

int32_t SetKeyLabel(int32_t key, const QString& label) {
    const QByteArray utf8 = label.toUtf8();
    // The zero fill provides the terminator. The limit counts UTF-8 bytes, not characters: 21
    // characters of three bytes make 63 and fit, 22 make 66 and are refused.
    std::array<char, kLabelBufferSize> buffer{};
    // Callers keep the label at 31 bytes; anything that would leave the buffer without a
    // terminating zero cannot be sent safely.
    if (static_cast<std::size_t>(utf8.size()) >= buffer.size()) {
        return Status::ArgumentsBad;
    }
    std::copy(utf8.cbegin(), utf8.cend(), buffer.begin());
    return token_set_label(key, buffer.data());
}

int32_t ParsePfxFile(const QString& path, const QString& password, int32_t& parsed) {
    const SecretBytes passwordBytes = ToCodePageSecret(password);
    return pkcs12_file_parse(Narrow(path).constData(), passwordBytes.c_str(), &parsed);
}

int32_t ReleaseParsedPfx() {
    return pkcs12_release();
}

// Takes no path or password, because it imports what the last ParsePfxFile left in the library.
int32_t ImportPfxCert(int32_t key, const QString& container, int32_t kind, int32_t reserved) {
    return pkcs12_import_certificate(key, Narrow(container).constData(), kind, reserved);
}

int32_t ImportX509Cert(int32_t key, const QString& container, int32_t kind, const QString& path) {
    return x509_import_certificate(key, Narrow(container).constData(), kind, Narrow(path).constData());
}

int32_t CreateContainer(int32_t key, const QString& name) {
    return container_create_new(key, Narrow(name).constData());
}

int32_t DeleteContainer(int32_t key, const QString& name) {
    return container_delete(key, Narrow(name).constData());
}

int32_t ShowCertDialog(uintptr_t ownerWindow, const uint8_t* certData, int32_t certLen) {
    return helper_show_cert_ui(ownerWindow, certData, certLen);
}

int32_t GetPinState(int32_t key, int32_t pinType, TPinState& state) {
    state = TPinState{};
    return token_get_pin_state(key, pinType, &state.RemainingTries, &state.MaxTries, &state.MinLength,
                               &state.MaxLength, &state.Locked, &state.MustChange);
}

int32_t SoLogin(int32_t key, const QString& soPin, int32_t& tries) {
    const SecretBytes pinBytes = ToCodePageSecret(soPin);
    return token_login_so(key, pinBytes.c_str(), &tries);
}

int32_t ChangeSoPin(int32_t key, const QString& oldSoPin, const QString& newSoPin) {
    const SecretBytes oldBytes = ToCodePageSecret(oldSoPin);
    const SecretBytes newBytes = ToCodePageSecret(newSoPin);
    return token_change_sopin(key, oldBytes.c_str(), newBytes.c_str());
}

int32_t ResetUserPin(int32_t key, const QString& soPin, const QString& newUserPin) {
    const SecretBytes soBytes = ToCodePageSecret(soPin);
    const SecretBytes userBytes = ToCodePageSecret(newUserPin);
    return token_set_upin(key, soBytes.c_str(), userBytes.c_str());
}

int32_t FormatKey(int32_t key, const TFormatParams& params) {
    // The struct goes over as raw bytes and without its size, so its layout is part of the
    // library's interface: adding, moving or resizing a field of TFormatParams changes what the
    // library reads.
    return token_format(key, reinterpret_cast<const uint8_t*>(&params));
}

int32_t CountFormatWipes(int32_t key, FormatWipes& wipes) {
    wipes = FormatWipes{};
    int32_t unseen = 0;
    const int32_t status = token_format_wipes(key, &wipes.keyPairs, &wipes.secretKeys, &wipes.dataObjects,
                                              &wipes.otherObjects, &unseen);
    if (status != 0) {
        // The library may have written some counts before it failed; a partial count must not pass
        // for the full one.
        wipes = FormatWipes{};
        return status;
    }
    wipes.privateUnseen = unseen != 0;
    return status;
}

int32_t ProbePrivateKey(int32_t key, const QString& container, int32_t kind) {
    int32_t value1 = 0;
    int32_t value2 = 0;
    return container_get_prikey(key, Narrow(container).constData(), kind, &value1, &value2);
}

int32_t WriteSectors(int32_t key, int32_t firstSector, int32_t sectorCount, const uint8_t* buffer) {
    // `buffer` must hold sectorCount * kSectorSize bytes. Its size is not passed, so a shorter one
    // cannot be noticed here.
    return token_write_sectors(key, firstSector, sectorCount, buffer);
}

int32_t GetKeyGenTypes(int32_t key, int32_t& types) {
    types = 0;
    return token_get_keygen_types(key, &types);
}

int32_t GenerateKeyPair(int32_t key, const QString& container, int32_t kind, int32_t keyType, bool replace) {
    return container_generate_keypair(key, Narrow(container).constData(), kind, keyType, replace ? 1 : 0);
}

namespace {

// A request's subject as the library takes it: UTF-8.
struct SubjectTexts {
    // Owns the converted bytes, so pointers taken from the fields hold for as long as the object
    // does; the request functions keep it across both attempts. An empty field gives a pointer to
    // an empty string, not a null pointer.
    explicit SubjectTexts(const TCertSubject& subject)
        : commonName(subject.CommonName.toUtf8()), organisation(subject.Organisation.toUtf8()),
          unit(subject.Unit.toUtf8()), email(subject.Email.toUtf8()) {}
    QByteArray commonName;
    QByteArray organisation;
    QByteArray unit;
    QByteArray email;
};

} // namespace

int32_t ReadKindGeneration(int32_t key, const QString& container, int32_t kind,
                           QList<TGenerationObject>& objects) {
    objects.clear();
    std::vector<tw_object_identity> read(TW_GENERATION_OBJECTS_MAX);
    auto count = static_cast<int32_t>(read.size());
    const int32_t status =
        container_get_generation(key, Narrow(container).constData(), kind, read.data(), &count);
    // A count that does not fit the array would lead the loop beyond it. `objects` then stays
    // empty even if the status is 0.
    if (status != 0 || count < 0 || static_cast<std::size_t>(count) > read.size()) {
        return status;
    }
    for (int32_t i = 0; i < count; ++i) {
        const tw_object_identity& one = read[static_cast<std::size_t>(i)];
        const int32_t idLength = std::clamp(one.idLength, 0, TW_KEY_ID_MAX);
        objects.append({one.objectClass, QByteArray(reinterpret_cast<const char*>(one.id), idLength),
                        QByteArray(reinterpret_cast<const char*>(one.publicKeyHash),
                                   static_cast<qsizetype>(sizeof one.publicKeyHash))});
    }
    return status;
}

int32_t GeneratePendingKeyPair(int32_t key, const QString& container, int32_t kind, int32_t keyType) {
    return container_generate_pending(key, Narrow(container).constData(), kind, keyType);
}

int32_t RetireKindGeneration(int32_t key, const QString& container, int32_t kind,
                             const QList<TGenerationObject>& objects) {
    std::vector<tw_object_identity> named(static_cast<std::size_t>(objects.size()));
    for (std::size_t i = 0; i < named.size(); ++i) {
        const TGenerationObject& one = objects[static_cast<qsizetype>(i)];
        // An Id may be shorter than the maximum, but a hash must have the exact size, so an object
        // with an empty hash is refused. The library is called only after the loop, so one bad
        // entry means nothing is retired, even if those before it were good.
        if (one.Id.size() > TW_KEY_ID_MAX ||
            one.PublicKeyHash.size() != static_cast<qsizetype>(sizeof named[i].publicKeyHash)) {
            return Status::ArgumentsBad;
        }
        named[i].objectClass = one.ObjectClass;
        named[i].idLength = static_cast<int32_t>(one.Id.size());
        std::copy(one.Id.begin(), one.Id.end(), named[i].id);
        std::copy(one.PublicKeyHash.begin(), one.PublicKeyHash.end(), named[i].publicKeyHash);
    }
    return container_retire_generation(key, Narrow(container).constData(), kind, named.data(),
                                       static_cast<int32_t>(named.size()));
}

int32_t CreateCertRequest(int32_t key, const QString& container, int32_t kind, const TCertSubject& subject,
                          QString& pem) {
    pem.clear();
    const QByteArray name = Narrow(container);
    const SubjectTexts texts(subject);
    // A request of a 3072-bit key with a long subject is about 1.7 KB; a larger one is
    // asked for again at the size the library names.
    QByteArray buffer(8192, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        int32_t length = static_cast<int32_t>(buffer.size());
        const int32_t status = container_create_request(
            key, name.constData(), kind, texts.commonName.constData(), texts.organisation.constData(),
            texts.unit.constData(), texts.email.constData(), buffer.data(), &length);
        // If the library asks for 9000 bytes, the buffer grows from 8192 to 9000 and the second
        // attempt runs. That one returns its status whatever it is, so there are never more than
        // two calls.
        if (status == Status::BufferTooSmall && attempt == 0 && length > buffer.size()) {
            buffer.resize(length);
            continue;
        }
        if (status == 0) {
            // PEM is plain ASCII, so Latin-1 decodes it exactly. The clamp guards against a
            // reported length beyond the buffer.
            pem = QString::fromLatin1(buffer.constData(), std::clamp<qsizetype>(length, 0, buffer.size()));
        }
        return status;
    }
    return Status::BufferTooSmall;
}

int32_t CreateCertRequest(int32_t key, const QString& container, int32_t kind, const TCertSubject& subject,
                          const SecretBytes& challenge, SecretBytes& pem) {
    pem.clear();
    const QByteArray name = Narrow(container);
    const SubjectTexts texts(subject);
    std::size_t capacity = 8192;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The library writes straight into the storage of `pem`, so this function leaves no copy
        // of the text with the challenge in an ordinary buffer.
        std::vector<char>& buffer = pem.storageForFill(capacity);
        buffer.resize(capacity);
        int32_t length = static_cast<int32_t>(capacity);
        const int32_t status = container_create_challenge_request(
            key, name.constData(), kind, texts.commonName.constData(), texts.organisation.constData(),
            texts.unit.constData(), texts.email.constData(), challenge.c_str(),
            static_cast<int32_t>(challenge.size()), buffer.data(), &length);
        if (status == Status::BufferTooSmall && attempt == 0 && length > static_cast<int32_t>(capacity)) {
            capacity = static_cast<std::size_t>(length);
            continue;
        }
        if (status != 0) {
            pem.clear();
            return status;
        }
        // What follows the text is wiped with the rest when `pem` goes.
        const std::size_t used =
            std::clamp<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), 0, capacity - 1);
        // A text of 1700 characters gets its zero at index 1700 and the vector shrinks to 1701. A
        // length equal to the capacity is cut by one to leave room for the zero. Shrinking a
        // vector does not reallocate, so the secret is not moved to new memory.
        buffer[used] = '\0';
        buffer.resize(used + 1);
        return status;
    }
    pem.clear();
    return Status::BufferTooSmall;
}

namespace {

// Runs an install call with a container-name buffer and hands back where it went.
template <typename Install> int32_t InstallInto(Install install, QString& container, int32_t& kind) {
    container.clear();
    kind = 0;
    std::array<char, 1025> name{}; // the longest container name the library takes, and its zero
    int32_t length = static_cast<int32_t>(name.size());
    const int32_t status = install(name.data(), &length, &kind);
    if (status == 0) {
        // The clamp stops at 1024, one less than the array. `container` is filled on success only,
        // whereas `kind` goes to the library by pointer and may change on a failure too.
        container =
            FromCodePage(QByteArrayView(name.data(), std::clamp<qsizetype>(length, 0, name.size() - 1)));
    }
    return status;
}

} // namespace

int32_t InstallIssuedCert(int32_t key, const QString& path, bool replace, QString& container, int32_t& kind) {
    const QByteArray file = Narrow(path);
    // The lambda runs before InstallInto returns, so the references it captures, `file` among
    // them, are still valid then.
    return InstallInto(
        [&](char* name, int32_t* length, int32_t* into) {
            return x509_install_issued(key, file.constData(), replace ? 1 : 0, name, length, into);
        },
        container, kind);
}

int32_t InstallIssuedCertData(int32_t key, const QByteArray& data, bool replace, QString& container,
                              int32_t& kind) {
    return InstallInto(
        [&](char* name, int32_t* length, int32_t* into) {
            return x509_install_issued_data(key, reinterpret_cast<const uint8_t*>(data.constData()),
                                            static_cast<int32_t>(data.size()), replace ? 1 : 0, name, length,
                                            into);
        },
        container, kind);
}

int32_t SignWithKey(int32_t key, const QString& container, int32_t kind, int32_t mechanism,
                    const uint8_t* input, int32_t inputLength, uint8_t* signature, int32_t& length) {
    // There is no second attempt here: the output buffer is the caller's, so when it is too small
    // the status goes back and the caller must provide a larger one.
    return container_sign(key, Narrow(container).constData(), kind, mechanism, input, inputLength, signature,
                          &length);
}

int32_t DecryptWithKey(int32_t key, const QString& container, int32_t kind, const uint8_t* input,
                       int32_t inputLength, uint8_t* output, int32_t& length) {
    return container_decrypt(key, Narrow(container).constData(), kind, input, inputLength, output, &length);
}

int32_t ReadPublicKeyInfo(int32_t key, const QString& container, int32_t kind, QByteArray& spki) {
    spki.clear();
    const QByteArray name = Narrow(container);
    // An RSA 4096 key's SubjectPublicKeyInfo is 550 bytes; anything larger is asked for again.
    QByteArray buffer(2048, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        int32_t length = static_cast<int32_t>(buffer.size());
        const int32_t status = container_get_public_key(key, name.constData(), kind,
                                                        reinterpret_cast<uint8_t*>(buffer.data()), &length);
        if (status == Status::BufferTooSmall && attempt == 0 && length > buffer.size()) {
            buffer.resize(length);
            continue;
        }
        if (status == 0) {
            // Cuts the buffer down to the bytes written, such as 550 of 2048 for the RSA 4096 key.
            spki = buffer.left(std::clamp<qsizetype>(length, 0, buffer.size()));
        }
        return status;
    }
    return Status::BufferTooSmall;
}

} // namespace usbkey
