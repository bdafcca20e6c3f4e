// The key object: OpenSSL signs and decrypts with a private key that stays on a SoftHSM2
// key. What it signs verifies under the public key the key holds, and what is encrypted
// to that public key comes back through it, by every libcrypto path the enrolment
// protocols take (raw EVP, certificates and requests, CMS and PKCS#7).
#include "CallRVZ8ProApis.h"
#include "ContainerKey.h"
#include "KeyOnToken.h"

#include <QtTest>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

using namespace usbkey;
using namespace usbkey::test;
using namespace usbkey::democerts;

namespace {

// Makes a key pair on a logged-in key, wraps it as an EVP_PKEY and sets each private operation
// against its public counterpart done by OpenSSL. NewPair makes the pair, KeyOnToken gives the
// object under test, and PublicKeyOfRequest fetches the public half separately, so that an object
// with a wrong public key cannot confirm itself. SelfSigned supplies the certificate by which CMS
// and PKCS#7 name a signer or recipient. Each test declares its LoggedInKey first, so it is
// destroyed after the key object that depends on it. The refusal test reads LastKeyOnTokenStatus
// straight after the failed operation.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads from the array's own memory without copying it, so `bytes` must outlive the result
// and stay unchanged. Do not pass a temporary.
BioPtr MemoryOf(const QByteArray& bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size())));
}

// BIO_get_mem_data points into the BIO's own buffer; the returned array is a copy and stays valid
// once the BIO is freed.
QByteArray Drain(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(length));
}

// The kind's public key as the library's request carries it: a path to the key's public
// half that does not go through the key object.
KeyPtr PublicKeyOfRequest(int32_t key, const char* container, int32_t kind) {
    // `length` goes in as the size of the buffer and comes back as the length of the PEM text, to
    // which the array is then cut.
    QByteArray pem(16384, '\0');
    int32_t length = static_cast<int32_t>(pem.size());
    if (container_create_request(key, container, kind, "Key Object", nullptr, nullptr, nullptr, pem.data(),
                                 &length) != 0) {
        return nullptr;
    }
    pem.truncate(length);
    const BioPtr bio = MemoryOf(pem);
    X509_REQ* request = PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr);
    // X509_REQ_get_pubkey hands out a reference of its own, so the key survives the freeing of the
    // request. A request that did not parse gives a null KeyPtr, and X509_REQ_free accepts null.
    EVP_PKEY* publicKey = request == nullptr ? nullptr : X509_REQ_get_pubkey(request);
    X509_REQ_free(request);
    return KeyPtr(publicKey);
}

// A certificate for the pair, signed by the key object itself.
CertPtr SelfSigned(EVP_PKEY* keyObject) {
    CertPtr cert(X509_new());
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The first -1 has OpenSSL measure the string, the second appends the entry at the end of the
    // name, and 0 starts a new name component.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Key Object"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(cert.get(), name);
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    // Must come before X509_sign, like every field above: the signature covers them all, and a
    // later change would break it.
    X509_set_pubkey(cert.get(), keyObject);
    // X509_sign returns the signature's size on success, so failure is tested as zero or less and
    // not as "not 1".
    if (X509_sign(cert.get(), keyObject, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return cert;
}

// A key pair of `type` made on the key in a new container.
bool NewPair(const LoggedInKey& key, const char* container, int32_t kind, int32_t type) {
    // The container has to exist before a pair can be made in it; && skips the second call when
    // the first fails.
    return container_create_new(key.key, container) == 0 &&
           container_generate_keypair(key.key, container, kind, type, 0) == 0;
}

} // namespace

class KeyOnTokenTest : public QObject {
    Q_OBJECT
private slots:
    void signsEveryWay_data();
    void signsEveryWay();
    void decryptsEveryWay();
    void refusals_data();
    void refusals();
};

// Covers RSA and EC in both kinds, as a key exchange pair has to sign its own request too.
void KeyOnTokenTest::signsEveryWay_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("kind");
    QTest::newRow("RSA 2048, key exchange") << TW_KEYGEN_RSA_2048 << TW_KIND_EXCHANGE;
    QTest::newRow("RSA 3072, signature") << TW_KEYGEN_RSA_3072 << TW_KIND_SIGNATURE;
    QTest::newRow("EC P-256, signature") << TW_KEYGEN_EC_P256 << TW_KIND_SIGNATURE;
    QTest::newRow("EC P-384, key exchange") << TW_KEYGEN_EC_P384 << TW_KIND_EXCHANGE;
}

void KeyOnTokenTest::signsEveryWay() {
    QFETCH(int, type);
    QFETCH(int, kind);
    LoggedInKey key;
    QVERIFY(key.make("Object Key"));
    QVERIFY(NewPair(key, "Signer", kind, type));
    // Starts at a value that is not success, so the 0 below shows that the call wrote it.
    int32_t status = -1;
    const KeyOnTokenPtr object(KeyOnToken(key.key, QStringLiteral("Signer"), kind, &status));
    QCOMPARE(status, 0);
    QVERIFY(object);
    QVERIFY(IsKeyOnToken(object.get()));
    const KeyPtr publicKey = PublicKeyOfRequest(key.key, "Signer", kind);
    QVERIFY(publicKey);
    // EVP_PKEY_eq has negative results for keys it cannot compare, so only 1 means equal.
    QCOMPARE(EVP_PKEY_eq(object.get(), publicKey.get()), 1);

    // A plain digest signature.
    const QByteArray message = "the request the CA is to see";
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    std::size_t length = 0;
    QCOMPARE(EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, object.get()), 1);
    // With no buffer this call only gives the largest size the signature can have; the second call
    // signs.
    QCOMPARE(EVP_DigestSign(sign, nullptr, &length,
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<std::size_t>(message.size())),
             1);
    std::vector<unsigned char> signature(length);
    // Sets `length` to the real size. An ECDSA signature is DER and can be shorter than the size
    // announced, so the check below passes `length`, not signature.size().
    QCOMPARE(EVP_DigestSign(sign, signature.data(), &length,
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<std::size_t>(message.size())),
             1);
    EVP_MD_CTX_free(sign);
    QCOMPARE(LastKeyOnTokenStatus(), 0);
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    // Verification runs on the separately fetched public key, so it does not involve the key
    // object.
    QCOMPARE(EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, publicKey.get()), 1);
    QCOMPARE(EVP_DigestVerify(verify, signature.data(), length,
                              reinterpret_cast<const unsigned char*>(message.constData()),
                              static_cast<std::size_t>(message.size())),
             1);
    EVP_MD_CTX_free(verify);

    // A certificate and a request signed by it, checked with the key's public key.
    const CertPtr cert = SelfSigned(object.get());
    QVERIFY(cert);
    QCOMPARE(X509_verify(cert.get(), publicKey.get()), 1);
    X509_REQ* request = X509_REQ_new();
    QCOMPARE(X509_REQ_set_pubkey(request, object.get()), 1);
    // Uses SHA-384 where the certificate used SHA-256, so the key object is tried with a second
    // digest.
    QVERIFY(X509_REQ_sign(request, object.get(), EVP_sha384()) > 0);
    QCOMPARE(X509_REQ_verify(request, publicKey.get()), 1);
    X509_REQ_free(request);

    // A CMS signed message, as SCEP sends its request, verified with the certificate.
    const BioPtr content = MemoryOf(message);
    // CMS_BINARY keeps the bytes as they are instead of turning line ends into CRLF, which the
    // comparison with `message` relies on. Without a detached flag the content travels inside the
    // message, so CMS_verify is given none separately.
    CMS_ContentInfo* signedData =
        CMS_sign(cert.get(), object.get(), nullptr, content.get(), CMS_BINARY | CMS_NOSMIMECAP);
    QVERIFY2(signedData != nullptr, ERR_reason_error_string(ERR_peek_last_error()));
    STACK_OF(X509)* signers = sk_X509_new_null();
    // The stack holds the bare pointer and takes no reference. That is why sk_X509_free is used
    // below, which frees the stack but leaves the certificate to `cert`.
    sk_X509_push(signers, cert.get());
    const BioPtr out(BIO_new(BIO_s_mem()));
    QCOMPARE(
        CMS_verify(signedData, signers, nullptr, nullptr, out.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY),
        1);
    QCOMPARE(Drain(out.get()), message);
    sk_X509_free(signers);
    CMS_ContentInfo_free(signedData);

    // The same as PKCS#7.
    const BioPtr again = MemoryOf(message);
    PKCS7* p7 = PKCS7_sign(cert.get(), object.get(), nullptr, again.get(), PKCS7_BINARY | PKCS7_NOSMIMECAP);
    QVERIFY2(p7 != nullptr, ERR_reason_error_string(ERR_peek_last_error()));
    STACK_OF(X509)* p7Signers = sk_X509_new_null();
    sk_X509_push(p7Signers, cert.get());
    const BioPtr p7Out(BIO_new(BIO_s_mem()));
    // As with CMS, PKCS7_NOVERIFY leaves out the certificate chain but not the signature.
    QCOMPARE(PKCS7_verify(p7, p7Signers, nullptr, nullptr, p7Out.get(), PKCS7_NOVERIFY | PKCS7_BINARY), 1);
    QCOMPARE(Drain(p7Out.get()), message);
    sk_X509_free(p7Signers);
    PKCS7_free(p7);
}

void KeyOnTokenTest::decryptsEveryWay() {
    LoggedInKey key;
    QVERIFY(key.make("Object Key"));
    QVERIFY(NewPair(key, "Recipient", TW_KIND_EXCHANGE, TW_KEYGEN_RSA_2048));
    const KeyOnTokenPtr object(KeyOnToken(key.key, QStringLiteral("Recipient"), TW_KIND_EXCHANGE));
    QVERIFY(object);
    const KeyPtr publicKey = PublicKeyOfRequest(key.key, "Recipient", TW_KIND_EXCHANGE);
    QVERIFY(publicKey);

    // One RSA block.
    const QByteArray secret = "a content key of 32 bytes, say..";
    EVP_PKEY_CTX* encrypt = EVP_PKEY_CTX_new(publicKey.get(), nullptr);
    std::size_t length = 0;
    QCOMPARE(EVP_PKEY_encrypt_init(encrypt), 1);
    QCOMPARE(EVP_PKEY_CTX_set_rsa_padding(encrypt, RSA_PKCS1_PADDING), 1);
    QCOMPARE(EVP_PKEY_encrypt(encrypt, nullptr, &length,
                              reinterpret_cast<const unsigned char*>(secret.constData()),
                              static_cast<std::size_t>(secret.size())),
             1);
    std::vector<unsigned char> sealed(length);
    QCOMPARE(EVP_PKEY_encrypt(encrypt, sealed.data(), &length,
                              reinterpret_cast<const unsigned char*>(secret.constData()),
                              static_cast<std::size_t>(secret.size())),
             1);
    EVP_PKEY_CTX_free(encrypt);
    EVP_PKEY_CTX* decrypt = EVP_PKEY_CTX_new(object.get(), nullptr);
    QCOMPARE(EVP_PKEY_decrypt_init(decrypt), 1);
    // The padding must match the one used to encrypt.
    QCOMPARE(EVP_PKEY_CTX_set_rsa_padding(decrypt, RSA_PKCS1_PADDING), 1);
    std::size_t plainLength = 0;
    // Asks for a buffer size, which may exceed the plaintext. The next call sets plainLength to
    // the real length, and only that many bytes are compared.
    QCOMPARE(EVP_PKEY_decrypt(decrypt, nullptr, &plainLength, sealed.data(), length), 1);
    std::vector<unsigned char> plain(plainLength);
    QCOMPARE(EVP_PKEY_decrypt(decrypt, plain.data(), &plainLength, sealed.data(), length), 1);
    EVP_PKEY_CTX_free(decrypt);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(plain.data()), static_cast<qsizetype>(plainLength)),
             secret);

    // An enveloped message to the pair's certificate, as a SCEP CA answers: CMS and PKCS#7.
    const CertPtr cert = SelfSigned(object.get());
    QVERIFY(cert);
    // One stack serves both the CMS and the PKCS#7 message, so it is freed only at the end.
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, cert.get());
    const QByteArray message = "the certificate the CA issued";
    const BioPtr content = MemoryOf(message);
    // The content is encrypted with a fresh AES key, and only that key is encrypted to the
    // certificate's RSA key. This needs no private key, so the key object is first used in
    // CMS_decrypt.
    CMS_ContentInfo* enveloped = CMS_encrypt(recipients, content.get(), EVP_aes_128_cbc(), CMS_BINARY);
    QVERIFY(enveloped != nullptr);
    const BioPtr out(BIO_new(BIO_s_mem()));
    // The certificate tells CMS_decrypt which recipient entry belongs to this private key.
    QVERIFY2(CMS_decrypt(enveloped, object.get(), cert.get(), nullptr, out.get(), CMS_BINARY) == 1,
             ERR_reason_error_string(ERR_peek_last_error()));
    QCOMPARE(Drain(out.get()), message);
    CMS_ContentInfo_free(enveloped);

    const BioPtr p7Content = MemoryOf(message);
    // Triple DES here and AES above: the content cipher differs, while the key object again has
    // just the content key to recover.
    PKCS7* p7 = PKCS7_encrypt(recipients, p7Content.get(), EVP_des_ede3_cbc(), PKCS7_BINARY);
    QVERIFY(p7 != nullptr);
    const BioPtr p7Out(BIO_new(BIO_s_mem()));
    QVERIFY2(PKCS7_decrypt(p7, object.get(), cert.get(), p7Out.get(), PKCS7_BINARY) == 1,
             ERR_reason_error_string(ERR_peek_last_error()));
    QCOMPARE(Drain(p7Out.get()), message);
    PKCS7_free(p7);
    sk_X509_free(recipients);
}

// What the key refuses reaches the caller as the key's status, and OpenSSL as a failure.
void KeyOnTokenTest::refusals_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("decrypt");
    QTest::addColumn<bool>("logOut");
    QTest::addColumn<QByteArray>("failing"); // a call the key stops answering
    QTest::addColumn<int>("expected");
    // The casts give the values the column's type, int, which QTest checks when a row is filled.
    QTest::newRow("a signature kind's key decrypts nothing")
        << TW_KIND_SIGNATURE << true << false << QByteArray() << int(TW_KEY_CANNOT_DECRYPT);
    QTest::newRow("signing after the holder logged out")
        << TW_KIND_EXCHANGE << false << true << QByteArray() << int(TW_USER_NOT_LOGGED_IN);
    QTest::newRow("decrypting after the holder logged out")
        << TW_KIND_EXCHANGE << true << true << QByteArray() << int(TW_USER_NOT_LOGGED_IN);
    // The code put into the failing call is also the one expected, so it has to reach the caller
    // unchanged.
    QTest::newRow("the key pulled out while it signs")
        << TW_KIND_EXCHANGE << false << false << QByteArray("C_Sign") << int(CKR_DEVICE_REMOVED);
    QTest::newRow("the key pulled out while it decrypts")
        << TW_KIND_EXCHANGE << true << false << QByteArray("C_Decrypt") << int(CKR_DEVICE_REMOVED);
}

void KeyOnTokenTest::refusals() {
    QFETCH(int, kind);
    QFETCH(bool, decrypt);
    QFETCH(bool, logOut);
    QFETCH(QByteArray, failing);
    QFETCH(int, expected);
    LoggedInKey key;
    QVERIFY(key.make("Object Key"));
    QVERIFY(NewPair(key, "Refuser", kind, TW_KEYGEN_RSA_2048));
    const KeyOnTokenPtr object(KeyOnToken(key.key, QStringLiteral("Refuser"), kind));
    QVERIFY(object);
    // Logs out only after the key object is made, so it is an existing object that loses its
    // login.
    if (logOut) {
        QCOMPARE(token_logout(key.key), 0);
    }
    if (!failing.isEmpty()) {
        // Armed once the pair and the object exist, so the failure hits the operation under test
        // and not the preparation.
        key.fault.fail(failing.constData(), 0, -1, CKR_DEVICE_REMOVED);
    }
    // 512 bytes leave ample room for the 256-byte result of an RSA 2048 operation, so a failure
    // cannot come from a short buffer.
    std::vector<unsigned char> output(512);
    std::size_t length = output.size();
    const std::vector<unsigned char> input(256, 0x5A);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(object.get(), nullptr);
    int result = 0;
    if (decrypt) {
        // Preparing succeeds in every row; the refusal has to come from the operation itself.
        QCOMPARE(EVP_PKEY_decrypt_init(context), 1);
        result = EVP_PKEY_decrypt(context, output.data(), &length, input.data(), input.size());
    } else {
        QCOMPARE(EVP_PKEY_sign_init(context), 1);
        QCOMPARE(EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()), 1);
        // Passes 32 of the 256 input bytes, the length of the SHA-256 digest set above.
        result = EVP_PKEY_sign(context, output.data(), &length, input.data(), 32);
    }
    EVP_PKEY_CTX_free(context);
    // Lifted before the last KeyOnToken call, so that call can fail only because the pair is not
    // there. Clearing the error queue keeps this row's errors out of the next one.
    key.fault.reset();
    ERR_clear_error();
    // EVP calls report failure as zero or as a negative number.
    QVERIFY(result <= 0);
    QCOMPARE(LastKeyOnTokenStatus(), expected);
    // No key object for a kind without a pair.
    int32_t status = 0;
    // Asks for the other of kinds 1 and 2, for which this container has no pair. `status` starts
    // at 0, so a nonzero value shows that the call reported the reason.
    QVERIFY(KeyOnToken(key.key, QStringLiteral("Refuser"), kind == 1 ? 2 : 1, &status) == nullptr);
    QVERIFY(status != 0);
}

QTEST_GUILESS_MAIN(KeyOnTokenTest)
#include "tst_key_on_token.moc"
