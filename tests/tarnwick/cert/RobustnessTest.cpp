// Untrusted bytes into the certificate reader and the PKCS#12 parser of the shared library:
// every truncation of good files, good files with random bytes changed, and random bytes.
// Meant for the asan preset, where a read or write out of bounds stops the test; the
// seed is fixed so that a failure can be run again.
#include "DemoCerts.h"
#include "tarnwick.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <random>

using namespace Qt::Literals::StringLiterals;
using namespace usbkey::democerts;

namespace {

constexpr std::uint32_t kSeed = 20240615;
constexpr int kMutations = 400;
constexpr int kRandomInputs = 200;
constexpr std::size_t kMaxRandomLength = 3000;

using Bytes = std::vector<unsigned char>;

// A copy of `good` with 1 to 8 bytes replaced by random values.
Bytes Mutate(const Bytes& good, std::mt19937& random) {
    Bytes bytes = good;
    const int changes = std::uniform_int_distribution<int>(1, 8)(random);
    for (int i = 0; i < changes; ++i) {
        bytes[std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random)] =
            static_cast<unsigned char>(random());
    }
    return bytes;
}

Bytes RandomBytes(std::mt19937& random) {
    Bytes bytes(std::uniform_int_distribution<std::size_t>(0, kMaxRandomLength)(random));
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(random());
    }
    return bytes;
}

// Every input a test feeds: all truncations, mutations and random buffers.
template <typename Feed>
void FeedAll(const std::vector<Bytes>& goods, std::size_t truncationStep, Feed&& feed) {
    std::mt19937 random(kSeed);
    for (const Bytes& good : goods) {
        for (std::size_t length = 0; length < good.size(); length += truncationStep) {
            feed(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length)));
        }
        for (int i = 0; i < kMutations; ++i) {
            feed(Mutate(good, random));
        }
    }
    for (int i = 0; i < kRandomInputs; ++i) {
        feed(RandomBytes(random));
    }
}

} // namespace

class RobustnessTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void certificateInformation();
    void pkcs12Parser();
    void dialogWithoutWidgets();

private:
    Identity m_ca;
    Identity m_holder;
};

void RobustnessTest::initTestCase() {
    m_ca = MakeCa("Robustness CA");
    CertOptions options;
    options.commonName = "Robust 测试";
    options.nameAttributes = {{"C", "CN"}, {"O", "Example"}};
    m_holder = MakeEndEntity(m_ca, options);
}

void RobustnessTest::certificateInformation() {
    int accepted = 0;
    int fed = 0;
    FeedAll({CertDer(m_holder.cert.get()), CertDer(m_ca.cert.get())}, 1, [&](const Bytes& input) {
        // Buffers of exactly the documented sizes, so that any write past them is caught.
        std::vector<char16_t> subject(257, u'\xFFFF');
        std::vector<char16_t> issuer(257, u'\xFFFF');
        std::vector<char> serial(257, '\x7F');
        std::vector<int32_t> from(9);
        std::vector<int32_t> to(9);
        int32_t version = 0;
        ++fed;
        const int32_t status =
            helper_get_cert_info(input.data(), static_cast<int32_t>(input.size()), subject.data(),
                                 issuer.data(), &version, serial.data(), from.data(), to.data());
        if (status == TW_OK) {
            ++accepted;
            QVERIFY(version >= 1 && version <= 3);
            QVERIFY(std::find(subject.begin(), subject.end(), u'\0') != subject.end());
            QVERIFY(std::find(issuer.begin(), issuer.end(), u'\0') != issuer.end());
            QVERIFY(std::find(serial.begin(), serial.end(), '\0') != serial.end());
        } else {
            QVERIFY(status == TW_CERT_INVALID || status == TW_ARGUMENTS_BAD);
        }
    });
    // The untouched certificates are among the inputs only through mutations that happen
    // to keep them valid; some are expected, most inputs are refused.
    QVERIFY(accepted < fed);
}

void RobustnessTest::pkcs12Parser() {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"input.p12"_s);
    const QByteArray nativePath = path.toLocal8Bit();
    const std::vector<Bytes> goods = {MakePkcs12(m_holder, "pw", Pkcs12Encryption::Modern, {m_ca.cert.get()}),
                                      MakePkcs12(m_holder, "pw", Pkcs12Encryption::Legacy)};
    FeedAll(goods, 7, [&](const Bytes& input) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(reinterpret_cast<const char*>(input.data()), static_cast<qint64>(input.size()));
        file.close();
        int32_t parsed = -1;
        const int32_t status = pkcs12_file_parse(nativePath.constData(), "pw", &parsed);
        QVERIFY(status == TW_OK || status == TW_PKCS12_INVALID || status == TW_PKCS12_BAD_PASSWORD);
        QVERIFY(parsed == 0 || (parsed == 1 && status == TW_OK));
    });
}

void RobustnessTest::dialogWithoutWidgets() {
    // This program has no QApplication: the dialog entry point answers with a status.
    const Bytes der = CertDer(m_holder.cert.get());
    QCOMPARE(helper_show_cert_ui(0, der.data(), static_cast<int32_t>(der.size())), TW_NOT_SUPPORTED);
}

QTEST_GUILESS_MAIN(RobustnessTest)
#include "RobustnessTest.moc"
