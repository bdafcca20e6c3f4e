// The CA side of the CMP tests: a test CA that issues with `openssl x509 -req`, and
// `openssl cmp`'s mock server on the loopback address answering with what it issued.
#pragma once

#include "Daemons.h"
#include "DemoCerts.h"
#include "EnrolmentProfile.h"
#include "Pkcs11Tool.h"
#include "SoftHsm.h"
#include "ToolRun.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTcpServer>
#include <QTest>
#include <openssl/pem.h>
#include <sys/stat.h>

namespace usbkey::test {

inline bool WriteBytes(const QString& path, const QByteArray& bytes, QFile::Permissions permissions = {}) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        return false;
    }
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

inline QByteArray ReadBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One object of `pkcs11-tool --list-objects`: its heading line and its indented fields.
struct ListedObject {
    QByteArray heading;
    QMap<QByteArray, QByteArray> fields;
};

inline QList<ListedObject> ListedObjects(const QByteArray& tokenLabel) {
    QList<ListedObject> objects;
    for (const QByteArray& line : ListObjectsWithPkcs11Tool(tokenLabel, kUserPin).split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        if (line.front() != ' ' && line.front() != '\t') {
            if (line.contains("Object;")) {
                objects.append({line.trimmed(), {}});
            }
        } else if (!objects.isEmpty() && line.contains(':')) {
            const QByteArray trimmed = line.trimmed();
            const qsizetype colon = trimmed.indexOf(':');
            objects.last().fields.insert(trimmed.left(colon), trimmed.mid(colon + 1).trimmed());
        }
    }
    return objects;
}

// A CMP profile for the mock server at `url`, pinning the CA of that fingerprint.
inline EnrolmentProfile CmpProfile(const QString& url, const QString& fingerprint) {
    EnrolmentProfile profile;
    profile.protocol = EnrolProtocol::Cmp;
    profile.caUrl = QUrl(url);
    profile.caFingerprint = ParseFingerprint(fingerprint);
    profile.reference = QStringLiteral("4711");
    profile.timeoutSeconds = 5;
    return profile;
}

// A PEM certificate file's DER bytes; empty when it holds none.
inline QByteArray PemToDer(const QString& file) {
    const QByteArray pem = ReadBytes(file);
    BIO* bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const QByteArray der = cert == nullptr ? QByteArray() : ToBytes(democerts::CertDer(cert));
    X509_free(cert);
    return der;
}

// A CA of the test with its certificate and key in files of `folder`.
struct TestCa {
    QString folder;
    democerts::Identity identity = democerts::MakeCa("Enrolment Test CA", 2048);
    QString certFile() const { return folder + QStringLiteral("/ca.pem"); }
    QString keyFile() const { return folder + QStringLiteral("/ca.key"); }

    bool write() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(bio, identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        const QByteArray key(data, static_cast<qsizetype>(length));
        BIO_free(bio);
        return WriteBytes(keyFile(), key, QFile::ReadOwner | QFile::WriteOwner) &&
               WriteBytes(certFile(), QByteArray::fromStdString(democerts::CertPem(identity.cert.get())));
    }
    QByteArray der() const {
        const std::vector<unsigned char> bytes = democerts::CertDer(identity.cert.get());
        return ToBytes(bytes);
    }
    // The SHA-256 fingerprint as `openssl x509 -fingerprint` prints it, colons and all.
    QString fingerprint() const {
        const ToolRun run =
            RunTool(QStringLiteral("openssl"),
                    {QStringLiteral("x509"), QStringLiteral("-in"), certFile(), QStringLiteral("-noout"),
                     QStringLiteral("-fingerprint"), QStringLiteral("-sha256")});
        const QByteArray line = run.output.trimmed();
        return QString::fromLatin1(line.mid(line.indexOf('=') + 1));
    }
    // Issues a certificate for the PEM request in `requestFile`, as PEM in `certFile`, with
    // the request's extensions (its key usage).
    // With `serial` (hex), that serial number instead of the next one; valid for `days`.
    ToolRun issue(const QString& requestFile, const QString& issuedFile, const QString& serial = {},
                  int days = 30) const {
        QStringList arguments{QStringLiteral("x509"),
                              QStringLiteral("-req"),
                              QStringLiteral("-in"),
                              requestFile,
                              QStringLiteral("-CA"),
                              certFile(),
                              QStringLiteral("-CAkey"),
                              keyFile(),
                              QStringLiteral("-days"),
                              QString::number(days),
                              QStringLiteral("-copy_extensions"),
                              QStringLiteral("copy"),
                              QStringLiteral("-out"),
                              issuedFile};
        if (serial.isEmpty()) {
            arguments << QStringLiteral("-CAcreateserial") << QStringLiteral("-CAserial")
                      << folder + QStringLiteral("/ca.srl");
        } else {
            arguments << QStringLiteral("-set_serial") << QStringLiteral("0x") + serial;
        }
        return RunTool(QStringLiteral("openssl"), arguments);
    }
};

// A certificate the CA issues to the server that signs its CMP answers (an RA, or the CA's
// own CMP front end): CMP wants digitalSignature on it. In `folder` as cmp-server.pem/.key.
inline bool MakeCmpServerIdentity(const TestCa& ca, const QString& folder) {
    const QString key = folder + QStringLiteral("/cmp-server.key");
    const QString request = folder + QStringLiteral("/cmp-server.csr");
    const QString extensions = folder + QStringLiteral("/cmp-server.ext");
    if (!WriteBytes(extensions, "keyUsage=critical,digitalSignature\n") ||
        RunTool(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"),
                 QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), key,
                 QStringLiteral("-subj"), QStringLiteral("/CN=CMP Server"), QStringLiteral("-out"), request})
                .exitCode != 0) {
        return false;
    }
    return RunTool(QStringLiteral("openssl"),
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                    QStringLiteral("-CA"), ca.certFile(), QStringLiteral("-CAkey"), ca.keyFile(),
                    QStringLiteral("-set_serial"), QStringLiteral("0x5e"), QStringLiteral("-days"),
                    QStringLiteral("30"), QStringLiteral("-extfile"), extensions, QStringLiteral("-out"),
                    folder + QStringLiteral("/cmp-server.pem")})
               .exitCode == 0;
}

// A port on the loopback address that nothing listens on right now.
inline quint16 UnusedPort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// `openssl cmp` as mock server: it answers every request with `issuedFile`, MAC-protected
// with its own copy of the shared secret (given as a file of mode 0600 in `folder`), or
// signed by the CA with `signed`. Its life is bounded by -max_msgs and by its PID, which
// Daemons stops.
struct MockCmpServer {
    Daemons daemons;
    quint16 port = 0;
    QString log;

    bool start(const TestCa& ca, const QString& folder, const QByteArray& secret, const QString& issuedFile,
               const QStringList& more = {}) {
        port = UnusedPort();
        log = folder + QStringLiteral("/mock-") + QString::number(port) + QStringLiteral(".log");
        QStringList arguments{QStringLiteral("cmp"),
                              QStringLiteral("-port"),
                              QString::number(port),
                              QStringLiteral("-max_msgs"),
                              QStringLiteral("6"),
                              QStringLiteral("-srv_ref"),
                              QStringLiteral("4711"),
                              QStringLiteral("-rsp_cert"),
                              issuedFile,
                              QStringLiteral("-rsp_extracerts"),
                              ca.certFile()};
        if (!secret.isEmpty()) {
            const QString secretFile = folder + QStringLiteral("/mock-secret-") + QString::number(port);
            if (!WriteBytes(secretFile, secret + '\n', QFile::ReadOwner | QFile::WriteOwner)) {
                return false;
            }
            arguments << QStringLiteral("-srv_secret") << QStringLiteral("file:") + secretFile;
        }
        arguments << more;
        if (port == 0 || !daemons.start(QStringLiteral("openssl"), arguments, log)) {
            return false;
        }
        // It says "ACCEPT" once it listens.
        return daemons.waitFor([this] { return ReadBytes(log).contains("ACCEPT"); }, 10000);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/pkix/").arg(port); }
    QByteArray output() const { return log.isEmpty() ? QByteArray() : ReadBytes(log); }
};

// The mock server for a key update of `oldIssued` (PEM): the test CA issues the certificate for
// the new pair's request in `newRequest` as `renewedFile`, with the old one's serial number
// (the mock server checks the request's old certificate id against its answer), and the
// server signs its answers under a certificate of the CA and checks the request's signature
// against the CA.
inline bool StartKeyUpdateServer(MockCmpServer& server, const TestCa& ca, const QString& folder,
                                 const QString& oldIssued, const QString& newRequest,
                                 const QString& renewedFile) {
    const ToolRun serial =
        RunTool(QStringLiteral("openssl"), {QStringLiteral("x509"), QStringLiteral("-in"), oldIssued,
                                            QStringLiteral("-noout"), QStringLiteral("-serial")});
    const QString oldSerial =
        QString::fromLatin1(serial.output.trimmed().mid(serial.output.indexOf('=') + 1));
    return serial.exitCode == 0 && ca.issue(newRequest, renewedFile, oldSerial).exitCode == 0 &&
           MakeCmpServerIdentity(ca, folder) &&
           server.start(ca, folder, {}, renewedFile,
                        {QStringLiteral("-srv_cert"), folder + QStringLiteral("/cmp-server.pem"),
                         QStringLiteral("-srv_key"), folder + QStringLiteral("/cmp-server.key"),
                         QStringLiteral("-srv_trusted"), ca.certFile()});
}

} // namespace usbkey::test
