// A kind's generations while its certificate is renewed on a SoftHSM2 key: the new pair
// made beside the shown certificate, certified beside it, and the old generation retired
// only once the new certificate is shown; what the key holds is read back with plain
// PKCS#11 after every step.
#include "ContainerKey.h"

#include <QtTest>
#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace usbkey::test;
using namespace usbkey::democerts;
using namespace Qt::StringLiterals;

namespace {

constexpr char kContainer[] = "Renewing";

using Identities = std::vector<tw_object_identity>;

// The objects the kind shows (with TW_KIND_PENDING: its pending pair); `status` says why none.
Identities Generation(int32_t key, int32_t kind, int32_t* status) {
    Identities objects(TW_GENERATION_OBJECTS_MAX);
    auto count = static_cast<int32_t>(objects.size());
    *status = container_get_generation(key, kContainer, kind, objects.data(), &count);
    objects.resize(*status == 0 ? static_cast<std::size_t>(count) : 0);
    return objects;
}

uint32_t GenerationOf(const tw_object_identity& object) {
    if (object.idLength != 21) {
        return 0;
    }
    return static_cast<uint32_t>(object.id[17]) << 24 | static_cast<uint32_t>(object.id[18]) << 16 |
           static_cast<uint32_t>(object.id[19]) << 8 | static_cast<uint32_t>(object.id[20]);
}

// The generations of the kind's objects on the key, as plain PKCS#11 reads them: class and
// generation, sorted.
QList<QPair<CK_ULONG, uint32_t>> OnKey(const LoggedInKey& key) {
    QList<QPair<CK_ULONG, uint32_t>> found;
    for (const ProbedObject& object : Probe().objects(key.slot)) {
        const QByteArray id = object.value(CKA_ID);
        const CK_ULONG objectClass = object.number(CKA_CLASS);
        if (objectClass == CKO_DATA || id.size() != 21) {
            continue;
        }
        tw_object_identity parsed{};
        parsed.idLength = 21;
        std::copy(id.begin(), id.end(), parsed.id);
        found.append({objectClass, GenerationOf(parsed)});
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Certificate and pair of each generation, and the pair alone of a pending generation.
QList<QPair<CK_ULONG, uint32_t>> Objects(std::initializer_list<uint32_t> generations, uint32_t pending = 0) {
    QList<QPair<CK_ULONG, uint32_t>> expected;
    if (pending != 0) {
        expected << QPair<CK_ULONG, uint32_t>{CKO_PUBLIC_KEY, pending}
                 << QPair<CK_ULONG, uint32_t>{CKO_PRIVATE_KEY, pending};
    }
    for (const uint32_t generation : generations) {
        expected << QPair<CK_ULONG, uint32_t>{CKO_CERTIFICATE, generation}
                 << QPair<CK_ULONG, uint32_t>{CKO_PUBLIC_KEY, generation}
                 << QPair<CK_ULONG, uint32_t>{CKO_PRIVATE_KEY, generation};
    }
    std::sort(expected.begin(), expected.end());
    return expected;
}

QByteArray PublicKeyInfo(int32_t key, int32_t kind) {
    QByteArray spki(2048, '\0');
    int32_t length = static_cast<int32_t>(spki.size());
    const int32_t status =
        container_get_public_key(key, kContainer, kind, reinterpret_cast<uint8_t*>(spki.data()), &length);
    spki.resize(status == 0 ? length : 0);
    return spki;
}

// A certificate of the test CA for the public key of that pair, stored with
// x509_install_issued_data; its DER in `der`.
int32_t CertifyAndInstall(const LoggedInKey& key, int32_t kind, QByteArray& der) {
    const QByteArray spki = PublicKeyInfo(key.key, kind);
    const auto* cursor = reinterpret_cast<const unsigned char*>(spki.constData());
    EVP_PKEY* publicKey = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size()));
    if (publicKey == nullptr) {
        return -1;
    }
    CertOptions options;
    options.commonName = "Renewing Holder";
    const CertPtr cert = MakeCertificate(key.ca, publicKey, options);
    EVP_PKEY_free(publicKey);
    der = Bytes(CertDer(cert.get()));
    char name[64] = {};
    int32_t length = sizeof name;
    int32_t installedKind = 0;
    return x509_install_issued_data(key.key, reinterpret_cast<const uint8_t*>(der.constData()),
                                    static_cast<int32_t>(der.size()), 0, name, &length, &installedKind);
}

} // namespace

class TarnwickGenerations : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void renewalKeepsACertificateShown();
    void retireRefusesWhatIsStillShown_data();
    void retireRefusesWhatIsStillShown();
    void onlyACertifiedKindIsRenewed();
    void aNewPendingPairReplacesTheLeftOne();
    void retireCutShortLeavesTheNewShown();

private:
    std::unique_ptr<LoggedInKey> m_key;
    QByteArray m_first; // the first generation's certificate
};

// A kind with its first generation: a pair made on the key and its certificate.
void TarnwickGenerations::init() {
    m_key.reset();
    m_key = std::make_unique<LoggedInKey>();
    QVERIFY(m_key->make("Generations"));
    QCOMPARE(container_create_new(m_key->key, kContainer), 0);
    QCOMPARE(container_generate_keypair(m_key->key, kContainer, TW_KIND_EXCHANGE, TW_KEYGEN_RSA_2048, 0), 0);
    QCOMPARE(CertifyAndInstall(*m_key, TW_KIND_EXCHANGE, m_first), 0);
    QCOMPARE(OnKey(*m_key), Objects({1}));
}

void TarnwickGenerations::cleanup() {
    m_key.reset();
}

void TarnwickGenerations::renewalKeepsACertificateShown() {
    const int32_t key = m_key->key;
    int32_t status = -1;
    const Identities current = Generation(key, TW_KIND_EXCHANGE, &status);
    QCOMPARE(status, 0);
    QCOMPARE(current.size(), std::size_t{3});
    Generation(key, TW_KIND_EXCHANGE | TW_KIND_PENDING, &status);
    QCOMPARE(status, TW_OBJECT_NOT_FOUND);

    // The next generation's pair, beside the first: the kind still shows its certificate and
    // its keys, and the new pair is the pending one.
    QCOMPARE(container_generate_pending(key, kContainer, TW_KIND_EXCHANGE, TW_KEYGEN_EC_P256), 0);
    QCOMPARE(OnKey(*m_key), Objects({1}, 2));
    QCOMPARE(ReadCert(key, kContainer, TW_KIND_EXCHANGE, &status), m_first);
    // Initialising the key would wipe it as a pair no certificate carries.
    int32_t pairs = -1;
    int32_t secrets = -1;
    int32_t data = -1;
    int32_t others = -1;
    int32_t unseen = -1;
    QCOMPARE(token_format_wipes(key, &pairs, &secrets, &data, &others, &unseen), 0);
    QCOMPARE(pairs, 1);
    const Identities pending = Generation(key, TW_KIND_EXCHANGE | TW_KIND_PENDING, &status);
    QCOMPARE(status, 0);
    QCOMPARE(pending.size(), std::size_t{2});
    for (const tw_object_identity& object : pending) {
        QCOMPARE(GenerationOf(object), 2u);
    }
    QVERIFY(PublicKeyInfo(key, TW_KIND_EXCHANGE) != PublicKeyInfo(key, TW_KIND_EXCHANGE | TW_KIND_PENDING));
    int32_t algorithm = -1;
    int32_t bits = 0;
    uint8_t scratch[257] = {};
    int32_t scratchLength = sizeof scratch;
    QCOMPARE(
        container_get_pubkey(key, kContainer, TW_KIND_EXCHANGE, &algorithm, &bits, scratch, &scratchLength),
        0);
    QCOMPARE(algorithm, int32_t(CKK_RSA)); // the shown pair is still the first
    // The pending pair signs its own request.
    QByteArray pem(16384, '\0');
    int32_t length = static_cast<int32_t>(pem.size());
    QCOMPARE(container_create_request(key, kContainer, TW_KIND_EXCHANGE | TW_KIND_PENDING, "Renewing Holder",
                                      nullptr, nullptr, nullptr, pem.data(), &length),
             0);
    BIO* bio = BIO_new_mem_buf(pem.constData(), length);
    X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    QVERIFY(request != nullptr);
    QCOMPARE(X509_REQ_verify(request, X509_REQ_get0_pubkey(request)), 1);
    QCOMPARE(EVP_PKEY_get_base_id(X509_REQ_get0_pubkey(request)), EVP_PKEY_EC);
    X509_REQ_free(request);

    // Its certificate goes beside it and replaces nothing: both generations are there, the
    // newest shown.
    QByteArray second;
    QCOMPARE(CertifyAndInstall(*m_key, TW_KIND_EXCHANGE | TW_KIND_PENDING, second), 0);
    QCOMPARE(OnKey(*m_key), Objects({1, 2}));
    QCOMPARE(ReadCert(key, kContainer, TW_KIND_EXCHANGE, &status), second);
    QCOMPARE(ContainerNames(key), QList<QByteArray>{kContainer});

    // Then the first generation goes, exactly as it was named before.
    QCOMPARE(container_retire_generation(key, kContainer, TW_KIND_EXCHANGE, current.data(),
                                         static_cast<int32_t>(current.size())),
             0);
    QCOMPARE(OnKey(*m_key), Objects({2}));
    QCOMPARE(ReadCert(key, kContainer, TW_KIND_EXCHANGE, &status), second);
    // A retirement run again finds nothing more to destroy.
    QCOMPARE(container_retire_generation(key, kContainer, TW_KIND_EXCHANGE, current.data(),
                                         static_cast<int32_t>(current.size())),
             0);
    QCOMPARE(OnKey(*m_key), Objects({2}));
}

// What a retirement refuses, destroying nothing: the generation still shown, before and
// after the new certificate, and objects that are not this kind's.
void TarnwickGenerations::retireRefusesWhatIsStillShown_data() {
    QTest::addColumn<bool>("installNew");
    QTest::addColumn<QString>("named");
    QTest::newRow("the first generation, before the new certificate") << false << u"first"_s;
    QTest::newRow("the pending pair, before its certificate") << false << u"pending"_s;
    QTest::newRow("the new generation, once shown") << true << u"pending"_s;
    QTest::newRow("the first generation, named as the other kind's") << true << u"other kind"_s;
}

void TarnwickGenerations::retireRefusesWhatIsStillShown() {
    QFETCH(bool, installNew);
    QFETCH(QString, named);
    const int32_t key = m_key->key;
    int32_t status = -1;
    Identities first = Generation(key, TW_KIND_EXCHANGE, &status);
    QCOMPARE(container_generate_pending(key, kContainer, TW_KIND_EXCHANGE, TW_KEYGEN_RSA_2048), 0);
    const Identities pending = Generation(key, TW_KIND_EXCHANGE | TW_KIND_PENDING, &status);
    QByteArray second;
    if (installNew) {
        QCOMPARE(CertifyAndInstall(*m_key, TW_KIND_EXCHANGE | TW_KIND_PENDING, second), 0);
    }
    const auto before = OnKey(*m_key);
    const int32_t kind = named == u"other kind"_s ? TW_KIND_SIGNATURE : TW_KIND_EXCHANGE;
    const Identities& objects = named == u"pending"_s ? pending : first;
    const int32_t refused = container_retire_generation(key, kContainer, kind, objects.data(),
                                                        static_cast<int32_t>(objects.size()));
    QVERIFY(refused == TW_GENERATION_CURRENT);
    QCOMPARE(OnKey(*m_key), before);
}

void TarnwickGenerations::onlyACertifiedKindIsRenewed() {
    const int32_t key = m_key->key;
    // An empty kind, and a pair waiting for its first certificate.
    QCOMPARE(container_generate_pending(key, kContainer, TW_KIND_SIGNATURE, TW_KEYGEN_RSA_2048),
             TW_KIND_NOT_RENEWABLE);
    QCOMPARE(container_generate_keypair(key, kContainer, TW_KIND_SIGNATURE, TW_KEYGEN_RSA_2048, 0), 0);
    QCOMPARE(container_generate_pending(key, kContainer, TW_KIND_SIGNATURE, TW_KEYGEN_RSA_2048),
             TW_KIND_NOT_RENEWABLE);
    // The pending flag names a pair, never a kind to make one in.
    QCOMPARE(
        container_generate_pending(key, kContainer, TW_KIND_EXCHANGE | TW_KIND_PENDING, TW_KEYGEN_RSA_2048),
        TW_ARGUMENTS_BAD);
    QCOMPARE(OnKey(*m_key).size(), Objects({1}).size() + 2);
}

void TarnwickGenerations::aNewPendingPairReplacesTheLeftOne() {
    const int32_t key = m_key->key;
    int32_t status = -1;
    QCOMPARE(container_generate_pending(key, kContainer, TW_KIND_EXCHANGE, TW_KEYGEN_RSA_2048), 0);
    const Identities left = Generation(key, TW_KIND_EXCHANGE | TW_KIND_PENDING, &status);
    QCOMPARE(container_generate_pending(key, kContainer, TW_KIND_EXCHANGE, TW_KEYGEN_RSA_2048), 0);
    const Identities pending = Generation(key, TW_KIND_EXCHANGE | TW_KIND_PENDING, &status);
    QCOMPARE(status, 0);
    QCOMPARE(GenerationOf(pending.front()), 3u);
    QCOMPARE(OnKey(*m_key), Objects({1}, 3));
    QCOMPARE(ReadCert(key, kContainer, TW_KIND_EXCHANGE, &status), m_first);
    QVERIFY(std::memcmp(left.front().publicKeyHash, pending.front().publicKeyHash, 32) != 0);
}

// The key stops answering while the old generation is destroyed: the new certificate and
// its keys stay shown, whatever of the old remains; the retirement can be run again.
void TarnwickGenerations::retireCutShortLeavesTheNewShown() {
    const int32_t key = m_key->key;
    int32_t status = -1;
    const Identities first = Generation(key, TW_KIND_EXCHANGE, &status);
    QCOMPARE(container_generate_pending(key, kContainer, TW_KIND_EXCHANGE, TW_KEYGEN_RSA_2048), 0);
    QByteArray second;
    QCOMPARE(CertifyAndInstall(*m_key, TW_KIND_EXCHANGE | TW_KIND_PENDING, second), 0);
    // Nothing destroyed, then one key of three: each time the rest stays.
    for (const int skip : {0, 1}) {
        m_key->fault.fail("C_DestroyObject", skip, -1, CKR_DEVICE_ERROR);
        QCOMPARE(container_retire_generation(key, kContainer, TW_KIND_EXCHANGE, first.data(),
                                             static_cast<int32_t>(first.size())),
                 int32_t(CKR_DEVICE_ERROR));
        m_key->fault.reset();
        QCOMPARE(ReadCert(key, kContainer, TW_KIND_EXCHANGE, &status), second);
        const auto left = OnKey(*m_key);
        QCOMPARE(left.count({CKO_CERTIFICATE, 2}), 1);
        QCOMPARE(left.count({CKO_PRIVATE_KEY, 2}), 1);
        // Keys go before certificates: the first certificate outlives its keys' removal.
        QCOMPARE(left.count({CKO_CERTIFICATE, 1}), 1);
    }
    QCOMPARE(container_retire_generation(key, kContainer, TW_KIND_EXCHANGE, first.data(),
                                         static_cast<int32_t>(first.size())),
             0);
    QCOMPARE(OnKey(*m_key), Objects({2}));
}

QTEST_GUILESS_MAIN(TarnwickGenerations)
#include "tst_tarnwick_generations.moc"
