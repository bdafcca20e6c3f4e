// Key pairs generated on the key, their certificate requests signed there, and issued
// certificates stored beside them: what lands on a SoftHSM2 key, read back with plain
// PKCS#11, and the requests checked with OpenSSL.
#include "ContainerKey.h"
#include "Pkcs11Tool.h"

#include <QtTest>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>

using namespace usbkey::test;
using namespace usbkey::democerts;
using namespace Qt::StringLiterals;

namespace {

// Hands a request back to OpenSSL's own free function, since it was allocated by OpenSSL and a
// plain delete would not match. A null RequestPtr, which is how a failed parse shows, never
// reaches it.
struct RequestDeleter {
    void operator()(X509_REQ* request) const { X509_REQ_free(request); }
};
using RequestPtr = std::unique_ptr<X509_REQ, RequestDeleter>;

// The BIO reads straight from the bytes of `pem` without copying them, while the parsed request is
// an object of its own, so the BIO can go before the return. Text that holds no request, empty
// text included, gives null, and callers test for that.
RequestPtr ParseRequest(const QByteArray& pem) {
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    RequestPtr request(PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return request;
}

// The request's PEM text, or the failing status in `status`.
QByteArray Request(int32_t key, const char* container, int32_t kind, int32_t* status,
                   const char* commonName = "Gen Holder") {
    QByteArray pem(16384, '\0');
    // The length is the buffer's capacity on the way in and the text's size on the way out, so it
    // must be set again before a buffer is reused.
    int32_t length = static_cast<int32_t>(pem.size());
    *status =
        container_create_request(key, container, kind, commonName, "Org", nullptr, "", pem.data(), &length);
    // After a failure the length may name the capacity needed rather than anything written, so it
    // is not used: the text becomes empty, and ParseRequest turns that into null.
    pem.resize(*status == 0 ? length : 0);
    return pem;
}

// Installs a certificate file and hands on the container and kind the library chose, for callers
// that ask. `replace` is 0 to leave an occupied slot alone and 1 to take it over.
int32_t Install(int32_t key, const QString& path, int32_t replace, QByteArray* container = nullptr,
                int32_t* kind = nullptr) {
    char name[64] = {};
    // Capacity in, length of the name out. On success the terminator is not counted: a certificate
    // for the container "Answer" comes back with 6.
    int32_t length = sizeof name;
    int32_t installedKind = 0;
    const int32_t status =
        x509_install_issued(key, path.toLocal8Bit().constData(), replace, name, &length, &installedKind);
    if (container != nullptr) {
        *container = status == 0 ? QByteArray(name, length) : QByteArray();
    }
    if (kind != nullptr) {
        *kind = installedKind;
    }
    return status;
}

// Reads the slot anew through plain PKCS#11 at each call, so it shows what is on the key now and
// not what the library remembers. An object without a readable class is passed over instead of
// being compared.
QList<ProbedObject> ObjectsOfClass(const LoggedInKey& key, CK_OBJECT_CLASS objectClass) {
    QList<ProbedObject> found;
    for (const ProbedObject& object : Probe().objects(key.slot)) {
        if (object.has(CKA_CLASS) && object.number(CKA_CLASS) == objectClass) {
            found.append(object);
        }
    }
    return found;
}

// A pair generated in a new container, and its request; null when either failed.
RequestPtr NewPair(const LoggedInKey& key, const char* container, int32_t kind, int32_t type) {
    int32_t status = -1;
    // The container has to come first, as a pair is refused for a container that does not exist.
    // The final 0 gives no leave to replace, which a new container does not need.
    if (container_create_new(key.key, container) != 0 ||
        container_generate_keypair(key.key, container, kind, type, 0) != 0) {
        return nullptr;
    }
    // The status can be dropped here: a failed request leaves empty text, which parses to null, so
    // the caller sees one kind of failure for all three steps.
    return ParseRequest(Request(key.key, container, kind, &status));
}

// An issued certificate for the request's public key, from the test's CA.
CertPtr Issue(const LoggedInKey& key, X509_REQ* request, const char* commonName) {
    CertOptions options;
    options.commonName = commonName;
    // Only the public key is taken from the request; the subject comes from `commonName`. The
    // library is given no container name at installation, so this key is what ties the certificate
    // to its pair.
    return MakeCertificate(key.ca, X509_REQ_get0_pubkey(request), options);
}

} // namespace

// Each test makes a LoggedInKey of its own, so pairs and certificates left by one test or data row
// are not counted in the next. Qt Test runs a function ending in _data first and then the test of
// that name once for each row.
class TarnwickKeyGen : public QObject {
    Q_OBJECT
private slots:
    void offeredTypes();
    void generateEveryType_data();
    void generateEveryType();
    void requestWithChallenge();
    void refusals_data();
    void refusals();
    void replaceOnlyWhenTold();
    void buffersTooSmall();
    void installFormats_data();
    void installFormats();
    void installBesideAnotherToolsPair();
};

void TarnwickKeyGen::offeredTypes() {
    LoggedInKey key;
    QVERIFY(key.make("Gen Key"));
    int32_t types = -1;
    QCOMPARE(token_get_keygen_types(key.key, &types), 0);
    // Compared for equality and not bit by bit, so a type offered in addition fails the test just
    // as a missing one does.
    QCOMPARE(types, TW_KEYGEN_RSA_2048 | TW_KEYGEN_RSA_3072 | TW_KEYGEN_EC_P256 | TW_KEYGEN_EC_P384);
    QCOMPARE(token_get_keygen_types(key.key, nullptr), TW_ARGUMENTS_BAD);
    QCOMPARE(token_get_keygen_types(99, &types), TW_SLOT_ID_INVALID);
    // The mask still held the four types of the successful call, so 0 shows that a refused call
    // clears its output and leaves no stale answer behind.
    QCOMPARE(types, 0);
}

void TarnwickKeyGen::generateEveryType_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("keyType"); // CKK_*
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("signature"); // NID
    // The rows pair each family of keys once with each kind. A value must have exactly the type of
    // its column, hence the casts of the CKK_ constants to int.
    QTest::newRow("RSA 2048, signature")
        << TW_KEYGEN_RSA_2048 << TW_KIND_SIGNATURE << int(CKK_RSA) << 2048 << NID_sha256WithRSAEncryption;
    QTest::newRow("RSA 3072, key exchange")
        << TW_KEYGEN_RSA_3072 << TW_KIND_EXCHANGE << int(CKK_RSA) << 3072 << NID_sha256WithRSAEncryption;
    QTest::newRow("EC P-256, key exchange")
        << TW_KEYGEN_EC_P256 << TW_KIND_EXCHANGE << int(CKK_EC) << 256 << NID_ecdsa_with_SHA256;
    QTest::newRow("EC P-384, signature")
        << TW_KEYGEN_EC_P384 << TW_KIND_SIGNATURE << int(CKK_EC) << 384 << NID_ecdsa_with_SHA384;
}

void TarnwickKeyGen::generateEveryType() {
    QFETCH(int, type);
    QFETCH(int, kind);
    QFETCH(int, keyType);
    QFETCH(int, bits);
    QFETCH(int, signature);
    LoggedInKey key;
    QVERIFY(key.make("Gen Key"));
    QCOMPARE(container_create_new(key.key, "Born"), 0);
    QCOMPARE(container_generate_keypair(key.key, "Born", kind, type, 0), 0);

    // Both halves carry the container's name and one CKA_ID; the private key is a private
    // token object that never leaves the key.
    const QList<ProbedObject> privateKeys = ObjectsOfClass(key, CKO_PRIVATE_KEY);
    const QList<ProbedObject> publicKeys = ObjectsOfClass(key, CKO_PUBLIC_KEY);
    // Exactly one of each is required before first() is used below, which must not be called on an
    // empty list.
    QCOMPARE(privateKeys.size(), 1);
    QCOMPARE(publicKeys.size(), 1);
    const ProbedObject& privateKey = privateKeys.first();
    QVERIFY(privateKey.flag(CKA_TOKEN) && privateKey.flag(CKA_PRIVATE) && privateKey.flag(CKA_SENSITIVE));
    QVERIFY(!privateKey.flag(CKA_EXTRACTABLE));
    QVERIFY(privateKey.flag(CKA_SIGN));
    // Decryption is expected only where an RSA key is made for key exchange: true for the RSA 3072
    // row, false for the RSA 2048 signature row and for both EC rows, as EC keys agree on secrets
    // and do not decrypt.
    QCOMPARE(privateKey.flag(CKA_DECRYPT), kind == TW_KIND_EXCHANGE && keyType == int(CKK_RSA));
    QCOMPARE(privateKey.value(CKA_LABEL), QByteArray("Born"));
    QCOMPARE(publicKeys.first().value(CKA_LABEL), QByteArray("Born"));
    // PKCS#11 programs find the other half of a pair by its CKA_ID, so differing IDs would leave
    // the private key without its public key.
    QCOMPARE(publicKeys.first().value(CKA_ID), privateKey.value(CKA_ID));
    // For an EC key this attribute is the private number itself, so the module must not give it
    // out. An RSA private key has no such attribute, so the check matters for the EC rows.
    QVERIFY(!privateKey.has(CKA_VALUE));
    // Starts at -1 because CKK_RSA is 0: an output the library left alone would otherwise pass for
    // RSA.
    int32_t algorithm = -1;
    int32_t reported = 0;
    uint8_t scratch[257];
    int32_t scratchLength = sizeof scratch;
    // Only the algorithm and the size are checked. The key's bytes go into `scratch`, whose
    // capacity is passed in, and are not looked at.
    QCOMPARE(container_get_pubkey(key.key, "Born", kind, &algorithm, &reported, scratch, &scratchLength), 0);
    QCOMPARE(algorithm, keyType);
    QCOMPARE(reported, bits);
    int32_t value1 = 0;
    int32_t value2 = 0;
    QCOMPARE(container_get_prikey(key.key, "Born", kind, &value1, &value2), 0);
    // The pair's identity: its CKA_ID and the SHA-256 of its modulus or of its point's octets
    // (CKA_EC_POINT without its DER wrapping, of two bytes for these curves).
    uint8_t id[TW_KEY_ID_MAX] = {};
    // Purely an output, unlike the lengths above: it goes in as 0 and a whole ID is still
    // expected, so the buffer has to hold TW_KEY_ID_MAX bytes.
    int32_t idLength = 0;
    uint8_t hash[32] = {};
    QCOMPARE(container_get_key_identity(key.key, "Born", kind, id, &idLength, hash), 0);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(id), idLength), privateKey.value(CKA_ID));
    // An uncompressed P-256 point has 65 octets and is stored as 04 41 and those octets, 67 in
    // all; P-384 has 97 after 04 61. Both lengths are below 128 and fit one length byte, so
    // dropping two bytes leaves the bare point.
    const QByteArray publicKey = keyType == int(CKK_RSA) ? publicKeys.first().value(CKA_MODULUS)
                                                         : publicKeys.first().value(CKA_EC_POINT).mid(2);
    // Without this, a value the probe could not read would be hashed as empty data, and the
    // comparison below would say nothing about the key.
    QVERIFY(!publicKey.isEmpty());
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(hash), sizeof hash),
             QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256));

    // The request is signed by that key, with the digest the key's size calls for.
    int32_t status = -1;
    const QByteArray pem = Request(key.key, "Born", kind, &status);
    QCOMPARE(status, 0);
    // Equal only if the reported length leaves out the terminator and no zero byte lies within the
    // text. Had the terminator been counted, size() would be one more than strlen.
    QCOMPARE(pem.size(), qsizetype(std::strlen(pem.constData())));
    const RequestPtr request = ParseRequest(pem);
    QVERIFY(request);
    // A borrowed pointer that lives as long as `request` and must not be freed.
    EVP_PKEY* carried = X509_REQ_get0_pubkey(request.get());
    // The request is checked against the public key it carries itself, so a result of 1 shows that
    // the private key on the token belongs to that public key.
    QCOMPARE(X509_REQ_verify(request.get(), carried), 1);
    QCOMPARE(EVP_PKEY_get_bits(carried), bits);
    QCOMPARE(X509_REQ_get_signature_nid(request.get()), signature);
    char commonName[64] = {};
    X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(request.get()), NID_commonName, commonName,
                              sizeof commonName);
    QCOMPARE(QByteArray(commonName), QByteArray("Gen Holder"));
}

// The challenge a CA asks for goes into the signed part of the request, and only there.
void TarnwickKeyGen::requestWithChallenge() {
    LoggedInKey key;
    QVERIFY(key.make("Gen Key"));
    QCOMPARE(container_create_new(key.key, "Enrolled"), 0);
    QCOMPARE(container_generate_keypair(key.key, "Enrolled", TW_KIND_EXCHANGE, TW_KEYGEN_RSA_2048, 0), 0);
    const QByteArray challenge = "Test-Only 7Qx9 challenge";
    QByteArray pem(16384, '\0');
    int32_t length = static_cast<int32_t>(pem.size());
    QCOMPARE(container_create_challenge_request(key.key, "Enrolled", TW_KIND_EXCHANGE, "Gen Holder", nullptr,
                                                nullptr, nullptr, challenge.constData(),
                                                static_cast<int32_t>(challenge.size()), pem.data(), &length),
             0);
    pem.resize(length);
    const RequestPtr request = ParseRequest(pem);
    QVERIFY(request);
    QCOMPARE(X509_REQ_verify(request.get(), X509_REQ_get0_pubkey(request.get())), 1);
    // The -1 starts the search at the first attribute. The result is an index, with a negative
    // number for none, so 0 is a hit.
    const int at = X509_REQ_get_attr_by_NID(request.get(), NID_pkcs9_challengePassword, -1);
    QVERIFY(at >= 0);
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(request.get(), at), 0);
    // For these two types the union holds no string pointer, so they are ruled out before
    // `asn1_string` is read. Which string type the library picked is left open, since only the
    // bytes are compared.
    QVERIFY(value != nullptr && value->type != V_ASN1_NULL && value->type != V_ASN1_BOOLEAN);
    const ASN1_STRING* text = value->value.asn1_string;
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)), ASN1_STRING_length(text)),
             challenge);

    // Without a challenge, the request is the plain one.
    int32_t status = -1;
    const RequestPtr plain = ParseRequest(Request(key.key, "Enrolled", TW_KIND_EXCHANGE, &status));
    QCOMPARE(status, 0);
    QVERIFY(plain);
    QCOMPARE(X509_REQ_get_attr_by_NID(plain.get(), NID_pkcs9_challengePassword, -1), -1);
    // The buffer now has just the size of the first request. The same request without its
    // challenge is shorter, so it still fits.
    length = static_cast<int32_t>(pem.size());
    // A null pointer with size 0 means no challenge and succeeds. The same null pointer with size
    // 4 is refused further down.
    QCOMPARE(container_create_challenge_request(key.key, "Enrolled", TW_KIND_EXCHANGE, "Gen Holder", nullptr,
                                                nullptr, nullptr, nullptr, 0, pem.data(), &length),
             0);
    const RequestPtr empty = ParseRequest(pem.left(length));
    QVERIFY(empty);
    QCOMPARE(X509_REQ_get_attr_by_NID(empty.get(), NID_pkcs9_challengePassword, -1), -1);

    // Two ways for text and size to contradict each other: no text but four bytes claimed, and a
    // text with a negative size.
    for (const auto& [text, size] : {std::pair<const char*, int32_t>{nullptr, 4}, {"abcd", -1}}) {
        length = static_cast<int32_t>(pem.size());
        QCOMPARE(container_create_challenge_request(key.key, "Enrolled", TW_KIND_EXCHANGE, "Gen Holder",
                                                    nullptr, nullptr, nullptr, text, size, pem.data(),
                                                    &length),
                 TW_ARGUMENTS_BAD);
    }
}

void TarnwickKeyGen::refusals_data() {
    QTest::addColumn<QByteArray>("container");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<int>("status");
    QTest::newRow("no login") << QByteArray("Born") << TW_KIND_SIGNATURE << TW_KEYGEN_EC_P256 << false
                              << TW_USER_NOT_LOGGED_IN;
    QTest::newRow("unknown container")
        << QByteArray("Nowhere") << TW_KIND_SIGNATURE << TW_KEYGEN_EC_P256 << true << TW_CONTAINER_NOT_FOUND;
    QTest::newRow("unknown kind") << QByteArray("Born") << 3 << TW_KEYGEN_EC_P256 << true << TW_ARGUMENTS_BAD;
    QTest::newRow("unknown type") << QByteArray("Born") << TW_KIND_SIGNATURE << 0x10 << true
                                  << TW_ARGUMENTS_BAD;
    // The types are flags that can be joined in one mask, and 0x05 has two bits set. A check for
    // any known bit would let it through, but one call makes one pair, so it has to be refused.
    QTest::newRow("two types at once")
        << QByteArray("Born") << TW_KIND_SIGNATURE << 0x05 << true << TW_ARGUMENTS_BAD;
}

void TarnwickKeyGen::refusals() {
    QFETCH(QByteArray, container);
    QFETCH(int, kind);
    QFETCH(int, type);
    QFETCH(bool, loggedIn);
    QFETCH(int, status);
    LoggedInKey key;
    QVERIFY(key.make("Gen Key"));
    QCOMPARE(container_create_new(key.key, "Born"), 0);
    // The container is made while still logged in, so the missing login is the only thing wrong in
    // this row.
    if (!loggedIn) {
        QCOMPARE(token_logout(key.key), 0);
    }
    QCOMPARE(container_generate_keypair(key.key, container.constData(), kind, type, 0), status);
    int32_t requestStatus = 0;
    Request(key.key, container.constData(), kind, &requestStatus);
    // No pair exists in any row, so there is nothing to sign a request with. Just the failure is
    // checked, as the rows fail for different reasons.
    QVERIFY(requestStatus != 0);
    // Public keys are looked for because they can be seen without a login. After the logout
    // private objects are hidden, and finding none would prove nothing.
    QVERIFY(ObjectsOfClass(key, CKO_PUBLIC_KEY).isEmpty());
}

void TarnwickKeyGen::replaceOnlyWhenTold() {
    LoggedInKey key;
    QVERIFY(key.make("Gen Key"));
    const RequestPtr first = NewPair(key, "Held", TW_KIND_SIGNATURE, TW_KEYGEN_EC_P256);
    QVERIFY(first);
    const CertPtr issued = Issue(key, first.get(), "Held One");
    const QString answer = key.files.filePath(u"held.cer"_s);
    QVERIFY(WriteFile(answer.toStdString(), CertDer(issued.get())));
    QCOMPARE(Install(key.key, answer, 0), 0);
    const QList<ProbedObject> before = Probe().objects(key.slot);

    // Without leave, nothing of the slot changes.
    QCOMPARE(container_generate_keypair(key.key, "Held", TW_KIND_SIGNATURE, TW_KEYGEN_RSA_2048, 0),
             TW_KIND_OCCUPIED);
    // Installing the very same certificate again counts as replacing it and needs leave too.
    QCOMPARE(Install(key.key, answer, 0), TW_KIND_OCCUPIED);
    QCOMPARE(Probe().objects(key.slot).size(), before.size());
    // The other kind is free.
    QCOMPARE(container_generate_keypair(key.key, "Held", TW_KIND_EXCHANGE, TW_KEYGEN_EC_P256, 0), 0);

    // With leave, the new pair takes the slot: the certificate and keys it held are gone.
    QCOMPARE(container_generate_keypair(key.key, "Held", TW_KIND_SIGNATURE, TW_KEYGEN_EC_P256, 1), 0);
    QVERIFY(ObjectsOfClass(key, CKO_CERTIFICATE).isEmpty());
    // The new signature key and the key exchange key made above. A third would mean that the
    // replaced private key was left behind.
    QCOMPARE(ObjectsOfClass(key, CKO_PRIVATE_KEY).size(), 2);
    int32_t length = 8192;
    QByteArray cert(length, '\0');
    QCOMPARE(container_get_cert(key.key, "Held", TW_KIND_SIGNATURE, reinterpret_cast<uint8_t*>(cert.data()),
                                &length),
             TW_OBJECT_NOT_FOUND);
    int32_t status = -1;
    const RequestPtr second = ParseRequest(Request(key.key, "Held", TW_KIND_SIGNATURE, &status));
    QVERIFY(second);
    // EVP_PKEY_eq gives 0 for different keys of one type and a negative number for different
    // types. The 0 works here because both signature pairs are P-256.
    QCOMPARE(EVP_PKEY_eq(X509_REQ_get0_pubkey(second.get()), X509_REQ_get0_pubkey(first.get())), 0);
    // The old certificate belongs to no pair any more.
    QCOMPARE(Install(key.key, answer, 1), TW_CERT_NO_MATCHING_KEY);
}

void TarnwickKeyGen::buffersTooSmall() {
    LoggedInKey key;
    QVERIFY(key.make("Gen Key"));
    QCOMPARE(container_create_new(key.key, "A container with a long name"), 0);
    QCOMPARE(container_generate_keypair(key.key, "A container with a long name", TW_KIND_EXCHANGE,
                                        TW_KEYGEN_RSA_2048, 0),
             0);
    // The request: nothing written beyond the capacity, and the capacity needed named.
    QByteArray pem(64, 'x');
    // Only half of the 64 bytes is offered as capacity. The other 32 stay 'x' as a guard that
    // shows any write past the end.
    int32_t length = 32;
    QCOMPARE(container_create_request(key.key, "A container with a long name", TW_KIND_EXCHANGE, "CN",
                                      nullptr, nullptr, nullptr, pem.data(), &length),
             TW_BUFFER_TOO_SMALL);
    QVERIFY(length > 900);
    QCOMPARE(pem.mid(32), QByteArray(32, 'x'));
    // Sized by what the refused call named, so the second call also proves that this number is
    // enough.
    QByteArray fits(length, '\0');
    QCOMPARE(container_create_request(key.key, "A container with a long name", TW_KIND_EXCHANGE, "CN",
                                      nullptr, nullptr, nullptr, fits.data(), &length),
             0);
    // The length is now that of the text. The first zero byte has to sit right behind it and
    // inside the buffer, so the capacity named before included the terminator.
    QCOMPARE(int(fits.indexOf('\0')), length);

    // The installation: refused before anything is written when the name would not fit.
    const RequestPtr request = ParseRequest(fits.left(length));
    const QString answer = key.files.filePath(u"answer.pem"_s);
    QVERIFY(WriteFile(answer.toStdString(), CertPem(Issue(key, request.get(), "CN").get())));
    char name[8] = {};
    int32_t nameLength = sizeof name;
    int32_t kind = 0;
    QCOMPARE(x509_install_issued(key.key, answer.toLocal8Bit().constData(), 0, name, &nameLength, &kind),
             TW_BUFFER_TOO_SMALL);
    // The name has 28 characters and the terminator makes 29. The capacity is named with the
    // terminator, while a successful call reports the length without it.
    QCOMPARE(nameLength, 29);
    QVERIFY(ObjectsOfClass(key, CKO_CERTIFICATE).isEmpty());
    // `nameLength` holds the sufficient 29 by now, so the null buffer alone is the reason for the
    // refusal.
    QCOMPARE(x509_install_issued(key.key, answer.toLocal8Bit().constData(), 0, nullptr, &nameLength, &kind),
             TW_ARGUMENTS_BAD);
}

void TarnwickKeyGen::installFormats_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("status");
    QTest::newRow("DER") << u"der"_s << 0;
    QTest::newRow("PEM after the CA's certificate") << u"pem chain"_s << 0;
    QTest::newRow("PKCS#7, DER") << u"p7b"_s << 0;
    QTest::newRow("PKCS#7, PEM") << u"p7b pem"_s << 0;
    QTest::newRow("another key's certificate") << u"other"_s << TW_CERT_NO_MATCHING_KEY;
    QTest::newRow("not a certificate") << u"text"_s << TW_CERT_INVALID;
    QTest::newRow("empty file") << u"empty"_s << TW_CERT_INVALID;
    QTest::newRow("no file") << u"missing"_s << TW_FILE_UNREADABLE;
    // Opening a named pipe for reading normally waits until someone opens it for writing, so a
    // plain open in the library would hang here instead of giving a status.
    QTest::newRow("a named pipe, never opened for writing") << u"pipe"_s << TW_FILE_UNREADABLE;
}

void TarnwickKeyGen::installFormats() {
    QFETCH(QString, format);
    QFETCH(int, status);
    LoggedInKey key;
    QVERIFY(key.make("Gen Key"));
    const RequestPtr request = NewPair(key, "Answer", TW_KIND_EXCHANGE, TW_KEYGEN_EC_P256);
    QVERIFY(request);
    const CertPtr issued = Issue(key, request.get(), "Answer Holder");
    const Identity other = key.identity("Other", Usage::KeyExchange);
    const QString path = key.files.filePath(u"answer"_s);
    const auto bundle = [&](bool pem) {
        // A certificates-only bundle, as CAs send them.
        PKCS7* p7 = PKCS7_new();
        PKCS7_set_type(p7, NID_pkcs7_signed);
        PKCS7_content_new(p7, NID_pkcs7_data);
        // The CA's certificate goes in first on purpose: the library has to pick the certificate
        // whose key is on the token, not the first in the bundle. PKCS7_add_certificate takes a
        // reference of its own, so both owners keep theirs.
        PKCS7_add_certificate(p7, key.ca.cert.get());
        PKCS7_add_certificate(p7, issued.get());
        BIO* bio = BIO_new(BIO_s_mem());
        if (pem) {
            PEM_write_bio_PKCS7(bio, p7);
        } else {
            i2d_PKCS7_bio(bio, p7);
        }
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        // Copied because `data` points into the BIO's own memory, which is gone after BIO_free.
        const std::string bytes(data, static_cast<std::size_t>(length));
        BIO_free(bio);
        PKCS7_free(p7);
        return bytes;
    };
    if (format == u"der"_s) {
        QVERIFY(WriteFile(path.toStdString(), CertDer(issued.get())));
    } else if (format == u"pem chain"_s) {
        QVERIFY(WriteFile(path.toStdString(), CertPem(key.ca.cert.get()) + CertPem(issued.get())));
    } else if (format == u"p7b"_s || format == u"p7b pem"_s) {
        QVERIFY(WriteFile(path.toStdString(), bundle(format == u"p7b pem"_s)));
    } else if (format == u"other"_s) {
        QVERIFY(WriteFile(path.toStdString(), CertPem(other.cert.get())));
    } else if (format == u"text"_s) {
        QVERIFY(WriteFile(path.toStdString(), std::string("-----BEGIN NOTHING-----\nabc\n")));
    } else if (format == u"empty"_s) {
        QVERIFY(WriteFile(path.toStdString(), std::string()));
    } else if (format == u"pipe"_s) {
        // The "missing" row matches none of these branches, so no file exists at the path when the
        // installation starts.
        QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
    }
    const QList<ProbedObject> before = Probe().objects(key.slot);
    QByteArray container;
    int32_t kind = 0;
    QCOMPARE(Install(key.key, path, 0, &container, &kind), status);
    if (status != 0) {
        QCOMPARE(Probe().objects(key.slot).size(), before.size());
        return;
    }
    QCOMPARE(container, QByteArray("Answer"));
    QCOMPARE(kind, TW_KIND_EXCHANGE);
    // The certificate takes its pair's CKA_ID, and the label NSS programs name it by.
    const QList<ProbedObject> certs = ObjectsOfClass(key, CKO_CERTIFICATE);
    QCOMPARE(certs.size(), 1);
    // first() on the private keys is the right one, as NewPair made the only pair on this key.
    QCOMPARE(certs.first().value(CKA_ID), ObjectsOfClass(key, CKO_PRIVATE_KEY).first().value(CKA_ID));
    QCOMPARE(certs.first().value(CKA_LABEL), QByteArray("Answer (key exchange)"));
    QVERIFY(!certs.first().flag(CKA_PRIVATE));
    int32_t readStatus = -1;
    QCOMPARE(ReadCert(key.key, "Answer", TW_KIND_EXCHANGE, &readStatus), Bytes(CertDer(issued.get())));
}

// A pair and certificate pkcs11-tool wrote: a renewed certificate for the same key replaces
// the old one under the other tool's CKA_ID and label.
void TarnwickKeyGen::installBesideAnotherToolsPair() {
    LoggedInKey key;
    QVERIFY(key.make("Gen Key"));
    const Identity tool = key.identity("Tool Holder", Usage::Signature);
    QVERIFY(WriteWithPkcs11Tool(
        {key.files.path(), "Gen Key", kUserPin, tool.key.get(), tool.cert.get(), u"a1b2"_s, "Tool pair"}));
    // pkcs11-tool wrote its objects without the library, which has to read the key again to know
    // of them.
    QCOMPARE(token_reload_all_objects(key.key), 0);
    CertOptions renewal;
    renewal.commonName = "Tool Holder renewed";
    const CertPtr renewed = MakeCertificate(key.ca, tool.key.get(), renewal);
    const QString answer = key.files.filePath(u"renewed.cer"_s);
    QVERIFY(WriteFile(answer.toStdString(), CertDer(renewed.get())));

    // The old certificate is for the same key, yet the slot counts as occupied, so even a renewal
    // needs leave.
    QCOMPARE(Install(key.key, answer, 0), TW_KIND_OCCUPIED);
    QByteArray container;
    int32_t kind = 0;
    QCOMPARE(Install(key.key, answer, 1, &container, &kind), 0);
    QCOMPARE(container, QByteArray("Tool pair"));
    QCOMPARE(kind, TW_KIND_SIGNATURE);
    const QList<ProbedObject> certs = ObjectsOfClass(key, CKO_CERTIFICATE);
    QCOMPARE(certs.size(), 1);
    // The CKA_ID and label given to pkcs11-tool have to survive, or the other tool would no longer
    // find its certificate beside its key.
    QCOMPARE(certs.first().value(CKA_ID), QByteArray::fromHex("a1b2"));
    QCOMPARE(certs.first().value(CKA_LABEL), QByteArray("Tool pair"));
    int32_t readStatus = -1;
    QCOMPARE(ReadCert(key.key, "Tool pair", TW_KIND_SIGNATURE, &readStatus), Bytes(CertDer(renewed.get())));
}

QTEST_MAIN(TarnwickKeyGen)
#include "tst_tarnwick_keygen.moc"
