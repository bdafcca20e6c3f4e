// Certificate information as helper_get_cert_info reports it, and certificate files read
// in DER and PEM form.
#include "DemoCerts.h"
#include "Internal.h"
#include "tarnwick.h"

#include <QTemporaryDir>
#include <QTest>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace usbkey::democerts;

Q_DECLARE_METATYPE(usbkey::democerts::CertOptions)

namespace {

struct Info {
    int32_t status = -1;
    QString subject;
    QString issuer;
    int32_t version = 0;
    QByteArray serial;
    QList<int> from;
    QList<int> to;
};

Info ReadInfo(const std::vector<unsigned char>& der) {
    std::vector<char16_t> subject(257, u'\0');
    std::vector<char16_t> issuer(257, u'\0');
    std::vector<char> serial(257, '\0');
    std::vector<int32_t> from(9, -1);
    std::vector<int32_t> to(9, -1);
    Info info;
    info.status = helper_get_cert_info(der.data(), static_cast<int32_t>(der.size()), subject.data(),
                                       issuer.data(), &info.version, serial.data(), from.data(), to.data());
    info.subject = QString::fromUtf16(subject.data());
    info.issuer = QString::fromUtf16(issuer.data());
    info.serial = QByteArray(serial.data());
    info.from = QList<int>(from.begin(), from.end());
    info.to = QList<int>(to.begin(), to.end());
    return info;
}

CertOptions Named(const std::string& commonName) {
    CertOptions options;
    options.commonName = commonName;
    return options;
}

} // namespace

class CertInfoTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void reportsFields_data();
    void reportsFields();
    void cutsLongNamesWithoutSplittingCharacters();
    void refusesBadInput_data();
    void refusesBadInput();
    void readsCertificateFiles_data();
    void readsCertificateFiles();

private:
    Identity m_ca;
    Identity m_unnamedIssuer; // an issuer whose name has no common name
    KeyPtr m_subjectKey;      // one key for every subject: key generation is the slow part
};

void CertInfoTest::initTestCase() {
    m_ca = MakeCa("Test Root CA");
    m_subjectKey = MakeRsaKey(2048);
    CertOptions unnamed;
    unnamed.nameAttributes = {{"C", "CN"}, {"O", "Example Ltd"}, {"OU", "Issuing"}};
    m_unnamedIssuer.key = MakeRsaKey(2048);
    m_unnamedIssuer.cert = MakeCertificate(m_ca, m_unnamedIssuer.key.get(), unnamed);
}

void CertInfoTest::reportsFields_data() {
    QTest::addColumn<CertOptions>("options");
    QTest::addColumn<bool>("unnamedIssuer");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("issuer");
    QTest::addColumn<int>("version");
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<QList<int>>("from");
    QTest::addColumn<QList<int>>("to");

    CertOptions march = Named("Alice");
    march.nameAttributes = {{"C", "CN"}, {"O", "Example Ltd"}};
    march.serialHex = "0a1b2c";
    march.notBefore = {2021, 3, 5};
    march.notAfter = {2031, 3, 5, 12, 34, 56};
    QTest::newRow("common name, valid from 5 March 2021")
        << march << false << u"Alice"_s << u"Test Root CA"_s << 3 << QByteArray("0A1B2C")
        << QList<int>{2021, 3, 5, 0, 0, 0, 0, 0, 0} << QList<int>{2031, 3, 5, 12, 34, 56, 0, 0, 0};

    CertOptions unnamed;
    unnamed.nameAttributes = {{"C", "CN"}, {"O", "Acme, Inc."}, {"OU", "财务部"}};
    unnamed.serialHex = "01";
    QTest::newRow("no common name: RFC 4514, most specific first, escaped, UTF-8 kept")
        << unnamed << true << u"OU=财务部,O=Acme\\, Inc.,C=CN"_s << u"OU=Issuing,O=Example Ltd,C=CN"_s << 3
        << QByteArray("01") << QList<int>{2024, 1, 1, 0, 0, 0, 0, 0, 0}
        << QList<int>{2034, 1, 1, 0, 0, 0, 0, 0, 0};

    CertOptions chinese = Named("张三");
    chinese.nameAttributes = {{"O", "示例公司"}};
    chinese.serialHex = "00000F";
    QTest::newRow("Chinese common name, leading zero bytes of the serial dropped")
        << chinese << false << u"张三"_s << u"Test Root CA"_s << 3 << QByteArray("0F")
        << QList<int>{2024, 1, 1, 0, 0, 0, 0, 0, 0} << QList<int>{2034, 1, 1, 0, 0, 0, 0, 0, 0};

    CertOptions version1 = Named("Old Style");
    version1.version = 1;
    version1.serialHex = "FF00FF00FF00FF00FF00FF00FF00FF00FF00FF";
    version1.notBefore = {1999, 12, 31, 23, 59, 59};
    version1.notAfter = {2050, 6, 30, 8, 0, 0}; // GeneralizedTime from 2050 on
    QTest::newRow("version 1, 19-byte serial, UTCTime and GeneralizedTime")
        << version1 << false << u"Old Style"_s << u"Test Root CA"_s << 1
        << QByteArray("FF00FF00FF00FF00FF00FF00FF00FF00FF00FF")
        << QList<int>{1999, 12, 31, 23, 59, 59, 0, 0, 0} << QList<int>{2050, 6, 30, 8, 0, 0, 0, 0, 0};
}

void CertInfoTest::reportsFields() {
    QFETCH(CertOptions, options);
    QFETCH(bool, unnamedIssuer);
    const CertPtr cert = MakeCertificate(unnamedIssuer ? m_unnamedIssuer : m_ca, m_subjectKey.get(), options);
    const Info info = ReadInfo(CertDer(cert.get()));
    QCOMPARE(info.status, TW_OK);
    QTEST(info.subject, "subject");
    QTEST(info.issuer, "issuer");
    QTEST(int(info.version), "version");
    QTEST(info.serial, "serial");
    QTEST(info.from, "from");
    QTEST(info.to, "to");
}

void CertInfoTest::cutsLongNamesWithoutSplittingCharacters() {
    // A name without a common name, shown whole: "SN=" and 252 letters fill 255 units, and
    // the two UTF-16 units of the character after them would end one past the room left
    // before the terminating zero. (A common name cannot be that long.)
    CertOptions options;
    options.nameAttributes = {{"SN", std::string(252, 'x') + "\xF0\x9F\x94\x91" + "tail"}};
    const CertPtr cert = MakeCertificate(m_ca, m_subjectKey.get(), options);
    const Info info = ReadInfo(CertDer(cert.get()));
    QCOMPARE(info.status, TW_OK);
    QCOMPARE(info.subject, u"SN="_s + QString(252, u'x'));
}

void CertInfoTest::refusesBadInput_data() {
    QTest::addColumn<int>("cut");    // bytes of a good certificate passed; -1: all
    QTest::addColumn<int>("length"); // the length argument; -2: the bytes passed
    QTest::addColumn<bool>("nullCert");
    QTest::addColumn<bool>("nullOutput");
    QTest::addColumn<int>("status");

    QTest::newRow("null certificate") << -1 << -2 << true << false << int(TW_ARGUMENTS_BAD);
    QTest::newRow("negative length") << -1 << -5 << false << false << int(TW_ARGUMENTS_BAD);
    QTest::newRow("zero length") << -1 << 0 << false << false << int(TW_ARGUMENTS_BAD);
    QTest::newRow("null output") << -1 << -2 << false << true << int(TW_ARGUMENTS_BAD);
    QTest::newRow("truncated DER") << 300 << -2 << false << false << int(TW_CERT_INVALID);
    QTest::newRow("one byte") << 1 << -2 << false << false << int(TW_CERT_INVALID);
}

void CertInfoTest::refusesBadInput() {
    QFETCH(int, cut);
    QFETCH(int, length);
    QFETCH(bool, nullCert);
    QFETCH(bool, nullOutput);
    const CertPtr cert = MakeCertificate(m_ca, m_subjectKey.get(), Named("Bob"));
    std::vector<unsigned char> der = CertDer(cert.get());
    if (cut >= 0) {
        der.resize(static_cast<std::size_t>(cut));
    }
    const int32_t passedLength = length == -2 ? static_cast<int32_t>(der.size()) : length;
    char16_t subject[257] = u"untouched";
    char16_t issuer[257] = {};
    char serial[257] = {};
    int32_t version = -7;
    int32_t from[9] = {};
    int32_t to[9] = {};
    const int32_t status = helper_get_cert_info(nullCert ? nullptr : der.data(), passedLength, subject,
                                                issuer, nullOutput ? nullptr : &version, serial, from, to);
    QTEST(int(status), "status");
    QCOMPARE(QString::fromUtf16(subject), u"untouched"_s);
    QCOMPARE(version, -7);
}

void CertInfoTest::readsCertificateFiles_data() {
    QTest::addColumn<QByteArray>("content"); // "DER" and "PEM" stand for the certificate
    QTest::addColumn<int>("status");

    QTest::newRow("DER") << QByteArray("DER") << int(TW_OK);
    QTest::newRow("PEM") << QByteArray("PEM") << int(TW_OK);
    QTest::newRow("PEM after other text") << QByteArray("Certificate:\n  Data: ...\nPEM") << int(TW_OK);
    QTest::newRow("PEM with CRLF line ends") << QByteArray("PEM-CRLF") << int(TW_OK);
    QTest::newRow("text") << QByteArray("not a certificate\n") << int(TW_CERT_INVALID);
    QTest::newRow("empty") << QByteArray() << int(TW_CERT_INVALID);
    QTest::newRow("PEM of a private key")
        << QByteArray("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        << int(TW_CERT_INVALID);
    QTest::newRow("missing file") << QByteArray("<missing>") << int(TW_FILE_UNREADABLE);
    QTest::newRow("a folder") << QByteArray("<folder>") << int(TW_FILE_UNREADABLE);
}

void CertInfoTest::readsCertificateFiles() {
    QFETCH(QByteArray, content);
    const CertPtr cert = MakeCertificate(m_ca, m_subjectKey.get(), Named("Carol"));
    const std::vector<unsigned char> der = CertDer(cert.get());
    const QByteArray derBytes(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size()));
    const QByteArray pem = QByteArray::fromStdString(CertPem(cert.get()));
    QByteArray pemCrlf = pem;
    pemCrlf.replace("\n", "\r\n");

    QTemporaryDir dir;
    QString path = dir.filePath(u"file.cer"_s);
    if (content == "<missing>") {
        path = dir.filePath(u"nothing-here.cer"_s);
    } else if (content == "<folder>") {
        path = dir.path();
    } else {
        content.replace("PEM-CRLF", pemCrlf).replace("PEM", pem);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content == "DER" ? derBytes : content);
    }

    std::vector<unsigned char> read{0xAA};
    const int32_t status = tarnwick::ReadCertificateFile(path.toLocal8Bit().constData(), read);
    QTEST(int(status), "status");
    if (status == TW_OK) {
        QCOMPARE(read, der);
    } else {
        QCOMPARE(read, std::vector<unsigned char>{0xAA});
    }
}

QTEST_GUILESS_MAIN(CertInfoTest)
#include "CertInfoTest.moc"
