// A key reached through p11-kit's client module, as from another machine: `p11-kit server`
// exports a SoftHSM2 key on a Unix socket, and the library runs on p11-kit-client.so. The
// same steps (list, log in, import, register, delete) are taken once directly on SoftHSM2
// and once through the socket, and must give the same answers.
#include "ContainerKey.h"
#include "ForwardedToken.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

using namespace usbkey::test;
using namespace usbkey::democerts;

namespace {

// The same label names the key that is created, the one each round looks up and the one that is
// exported, so the three have to agree.
constexpr char kLabel[] = "Forwarded Key";
constexpr char kWrongPin[] = "00000000";
constexpr char kPassword[] = "forwarded-p12";
constexpr char kProvider[] = "Forwarded Provider";
constexpr char kContainer[] = "Forwarded container";

// What a user sees of each step, one line each; the first failing step ends the list.
QStringList Steps(const QByteArray& module, const QByteArray& p12, const QString& home) {
    // A failed load, a missing key, or a failed login, container creation or import returns early
    // with the lines so far. Other failures are only recorded and the round goes on.
    QStringList seen;
    // The status is written as hexadecimal padded to eight digits, so success at loading reads
    // "load: 00000000" and a status of 160 ends in "000000a0".
    const auto step = [&](const QString& what, int32_t status) {
        seen << QStringLiteral("%1: %2").arg(what).arg(status, 8, 16, QChar(u'0'));
        return status == 0;
    };
    if (!step(QStringLiteral("load"), init_pkcs11(module.constData()))) {
        return seen;
    }
    // Looked up anew in each round, because a handle found through one module is not carried over
    // to the other.
    const SoftHsm::Discovery found = SoftHsm::discover();
    const int32_t key = found.handleOf(kLabel);
    seen << QStringLiteral("key found: %1").arg(key >= 0);
    if (key < 0) {
        return seen;
    }
    char serial[33] = {}, label[129] = {}, maker[65] = {}, model[65] = {};
    int32_t numbers[6] = {};
    step(QStringLiteral("information"),
         token_get_info(key, serial, label, maker, model, &numbers[0], &numbers[1], &numbers[2], &numbers[3],
                        &numbers[4], &numbers[5]));
    // The four-string arg fills %1 to %4 in one pass. The single ones then take the lowest place
    // left, so numbers[1] lands before the dash and numbers[0] after it.
    seen << QStringLiteral("%1 | %2 | %3 | %4 | PIN %5-%6")
                .arg(QString::fromUtf8(label), QString::fromUtf8(serial), QString::fromUtf8(maker),
                     QString::fromUtf8(model))
                .arg(numbers[1])
                .arg(numbers[0]);
    // Starts at -1, so a count that was never written shows up as such in the list.
    int32_t tries = -1;
    step(QStringLiteral("wrong PIN"), token_login(key, kWrongPin, &tries));
    seen << QStringLiteral("tries left: %1").arg(tries);
    if (!step(QStringLiteral("login"), token_login(key, kUserPin, &tries)) ||
        !step(QStringLiteral("new container"), container_create_new(key, kContainer))) {
        return seen;
    }
    int32_t parsed = 0;
    // The import below is given neither file nor password: it depends on this parse having come
    // first.
    step(QStringLiteral("parse"), pkcs12_file_parse(p12.constData(), kPassword, &parsed));
    if (!step(QStringLiteral("import"), pkcs12_import_certificate(key, kContainer, TW_KIND_SIGNATURE, 0))) {
        return seen;
    }
    QList<QByteArray> names = ContainerNames(key);
    seen << QStringLiteral("containers: ") + QString::fromUtf8(names.join(", "));
    int32_t status = -1;
    // The status is not listed. A certificate that differs, or comes back empty, shows as another
    // hash.
    const QByteArray cert = ReadCert(key, kContainer, TW_KIND_SIGNATURE, &status);
    seen << QStringLiteral("certificate: ") +
                QString::fromLatin1(QCryptographicHash::hash(cert, QCryptographicHash::Sha256).toHex());
    int32_t value1 = 0, value2 = 0;
    step(QStringLiteral("private key"),
         container_get_prikey(key, kContainer, TW_KIND_SIGNATURE, &value1, &value2));

    // Registered for NSS programs, which load the same module (through the same socket).
    if (step(QStringLiteral("register"),
             container_addcert_to_store(kContainer, kProvider, TW_KIND_SIGNATURE,
                                        reinterpret_cast<const uint8_t*>(cert.constData()),
                                        static_cast<int32_t>(cert.size())))) {
        QProcess certutil;
        certutil.start(QStringLiteral("certutil"),
                       {QStringLiteral("-L"), QStringLiteral("-h"), QStringLiteral("all"),
                        QStringLiteral("-d"), QStringLiteral("sql:") + home + QStringLiteral("/.pki/nssdb")});
        // A timeout is not reported here; it shows only as missing "NSS lists" lines.
        certutil.waitForFinished(60000);
        for (const QByteArray& line : certutil.readAllStandardOutput().split('\n')) {
            if (line.contains(kContainer)) {
                // Collapsing the runs of spaces keeps certutil's column padding out of the
                // comparison.
                seen << QStringLiteral("NSS lists: ") + QString::fromUtf8(line).simplified();
            }
        }
        // Both rounds share one home, so the second must not find the first one's registration
        // there.
        step(QStringLiteral("unregister"), remove_all_certs_from_store(kProvider));
    }
    // Both rounds also work on the same key; a container left behind would change what the second
    // one meets.
    step(QStringLiteral("delete"), container_delete(key, kContainer));
    names = ContainerNames(key);
    seen << QStringLiteral("containers after: ") + QString::fromUtf8(names.join(", "));
    // Not recorded, so "containers after" stays the last line, which the caller checks.
    token_logout(key);
    return seen;
}

} // namespace

class TarnwickForwarded : public QObject {
    Q_OBJECT
private slots:
    void sameAnswersAsDirectly();
};

void TarnwickForwarded::sameAnswersAsDirectly() {
    if (QStandardPaths::findExecutable(QStringLiteral("certutil")).isEmpty()) {
        QSKIP("certutil (libnss3-tools) is needed");
    }
    SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({kLabel}), 0);
    QTemporaryDir files;
    ScopedEnvironment environment;
    // Has to be the directory passed to Steps as home, since certutil is pointed at the database
    // below it.
    environment.set("HOME", QFile::encodeName(files.path()));
    const Identity ca = MakeCa("Forwarded CA", 2048);
    CertOptions options;
    options.commonName = "Forwarded holder";
    options.usage = Usage::Signature;
    options.keyBits = 2048;
    const QByteArray p12 = QFile::encodeName(files.filePath(QStringLiteral("holder.p12")));
    QVERIFY(WriteFile(p12.toStdString(), MakePkcs12(MakeEndEntity(ca, options), kPassword)));

    // Runs before the server is set up, so the direct steps are exercised even where forwarding is
    // unavailable and the test skips.
    const QStringList direct = Steps(SoftHsm::modulePath(), p12, files.path());
    ForwardedToken forwarded(SoftHsm::modulePath(), kLabel);
    if (!forwarded.whyNot().isEmpty()) {
        QSKIP(qPrintable(forwarded.whyNot()));
    }
    const QStringList remote = Steps(ForwardedToken::clientModulePath(), p12, files.path());
    char path[TW_MODULE_PATH_SIZE] = {}, maker[33] = {}, description[33] = {};
    int32_t version = 0;
    // Asked before the release, to show that the second round really ran on the client module;
    // otherwise equal lists would prove nothing.
    QCOMPARE(module_get_info(path, maker, description, &version), 0);
    QVERIFY2(QByteArray(path).endsWith("/p11-kit-client.so"), path);
    // Also placed before the comparison, because a failing QCOMPARE returns from the function at
    // once.
    module_release(); // while the server still runs
    // A full round with one NSS line gives 18 lines, and a failed import stops at 10. A failed
    // registration still gives 16, which passes the size check below, so the NSS lines are checked
    // separately.
    QCOMPARE(remote, direct);
    // What the steps saw: a whole round, not a first failure shared by both.
    QVERIFY2(direct.size() > 15 && direct.last().startsWith(QStringLiteral("containers after: ")) &&
                 !direct.filter(QStringLiteral("NSS lists: ")).isEmpty(),
             qPrintable(direct.join(u'\n')));
}

QTEST_MAIN(TarnwickForwarded)
#include "tst_tarnwick_forwarded.moc"
