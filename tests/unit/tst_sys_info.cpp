/*
 * Checks the version, provider and system texts against the machine the tests run on. File
 * versions are read from the test's own executable, from files made in a temporary folder and,
 * where dpkg is present, from an installed package. The provider search is pointed at a made-up
 * home folder by changing HOME for the length of one call. The expected strings thus depend partly
 * on the build's version macro and on the installed software.
 */
#include "ResStrs.h"
#include "SysInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

using namespace usbkey;

class TestSysInfo : public QObject {
    Q_OBJECT
private slots:
    void fourPartVersion_data();
    void fourPartVersion();
    void fileVersions();
    void providerRegistration_data();
    void providerRegistration();
    void operatingSystem();
    void modulePaths();
};

void TestSysInfo::fourPartVersion_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("text");
    QTest::newRow("ours") << QStringLiteral("0.1.0") << QStringLiteral("0.1.0.0");
    QTest::newRow("debian revision") << QStringLiteral("2.6.1-2") << QStringLiteral("2.6.1.2");
    // The epoch 1 before the colon is dropped, 3, 0 and 11 fill three places, and the 1 after the
    // hyphen fills the fourth. The digits in ~deb12u2 are left out.
    QTest::newRow("epoch dropped") << QStringLiteral("1:3.0.11-1~deb12u2") << QStringLiteral("3.0.11.1");
    // Missing places are filled with zeros, but a text without any digit gives an empty result and
    // not 0.0.0.0.
    QTest::newRow("one number") << QStringLiteral("7") << QStringLiteral("7.0.0.0");
    QTest::newRow("none") << QString() << QString();
    QTest::newRow("no digits") << QStringLiteral("git") << QString();
}

void TestSysInfo::fourPartVersion() {
    QFETCH(QString, version);
    QFETCH(QString, text);
    QCOMPARE(FourPartVersion(version), text);
}

void TestSysInfo::fileVersions() {
    // This test program carries the version note as the program does.
    QCOMPARE(GetFileVersionText(QStringLiteral("/proc/self/exe")), QStringLiteral(USBKEY_VERSION ".0"));
    const QTemporaryDir dir;
    QCOMPARE(GetFileVersionText(dir.filePath(QStringLiteral("missing.so"))), QString());
    // A file no package owns and without a note has no version.
    const QString plain = dir.filePath(QStringLiteral("plain.so"));
    QFile file(plain);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The literal is split because the E of ELF is a hex digit and would be taken into the escape.
    // The file starts with the four ELF magic bytes, so the reader has to cope with a header that
    // makes no sense after them.
    file.write("\x7f"
               "ELF garbage that is no ELF header");
    file.close();
    QCOMPARE(GetFileVersionText(plain), QString());
    // A copy of a stamped binary keeps its note.
    const QString copy = dir.filePath(QStringLiteral("copy"));
    QVERIFY(QFile::copy(QStringLiteral("/proc/self/exe"), copy));
    QCOMPARE(GetFileVersionText(copy), QStringLiteral(USBKEY_VERSION ".0"));
    // Root can read a file whatever its permissions, so this case is checked only for other users.
    // An existing file that cannot be read gives -1, while a missing one gives an empty string.
    if (geteuid() != 0) {
        QFile::setPermissions(copy, QFileDevice::WriteOwner);
        QCOMPARE(GetFileVersionText(copy), QStringLiteral("-1"));
    }
    // A file of a Debian package: that package's version.
    if (QFile::exists(QStringLiteral("/usr/bin/dpkg-query")) && QFile::exists(QStringLiteral("/bin/ls"))) {
        QVERIFY(!GetFileVersionText(QStringLiteral("/bin/ls")).isEmpty());
        // Three dots mean four parts. The number itself depends on the installed package, so it is
        // not compared.
        QCOMPARE(GetFileVersionText(QStringLiteral("/bin/ls")).count(u'.'), 3);
    }
}

void TestSysInfo::providerRegistration_data() {
    QTest::addColumn<QByteArray>("pkcs11txt");
    QTest::addColumn<bool>("found");
    const QByteArray internal = "library=\nname=NSS Internal PKCS #11 Module\nparameters=configdir='x'\n\n";
    // An empty array makes providerRegistration write no pkcs11.txt at all, so this row tests a
    // missing file and not an empty one.
    QTest::newRow("no database") << QByteArray() << false;
    QTest::newRow("registered") << internal + "library=/usr/lib/m.so\nname=Corvane Quorel Z8Pro CSP V1.1\n"
                                << true;
    QTest::newRow("registered, CRLF")
        << QByteArray("library=/m.so\r\nname=Corvane Quorel Z8Pro CSP V1.1\r\n") << true;
    // The name has to match exactly, including case. The library path plays no part, as the rows
    // that are found use different ones.
    QTest::newRow("other letter case") << internal + "library=/m.so\nname=corvane quorel z8pro csp v1.1\n"
                                       << false;
    QTest::newRow("other name") << internal + "library=/m.so\nname=Corvane Quorel Z8Pro CSP V1.2\n" << false;
}

void TestSysInfo::providerRegistration() {
    QFETCH(QByteArray, pkcs11txt);
    QFETCH(bool, found);
    const QTemporaryDir home;
    const QByteArray previous = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    if (!pkcs11txt.isEmpty()) {
        QDir().mkpath(home.filePath(QStringLiteral(".pki/nssdb")));
        QFile file(home.filePath(QStringLiteral(".pki/nssdb/pkcs11.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(pkcs11txt);
    }
    const QString provider = FindCspProvider();
    // HOME is put back before the comparison, because QCOMPARE returns from the function when the
    // values differ.
    qputenv("HOME", previous);
    QCOMPARE(provider, found ? ResStr(Res::PROVIDER_NAME) : QString());
}

void TestSysInfo::operatingSystem() {
    const QString text = GetWindowsVersionText();
    QVERIFY2(text.contains(QStringLiteral(" (Kernel ")) && text.endsWith(u')'), qPrintable(text));
    // Something has to stand before the kernel part, so an empty system name fails here although
    // the check above would accept it.
    QVERIFY(!text.startsWith(QStringLiteral(" (Kernel")));
}

void TestSysInfo::modulePaths() {
    QCOMPARE(ModulePath(QStringLiteral("/opt/vendor/module.so")), QStringLiteral("/opt/vendor/module.so"));
    // A bare name is placed in a folder called pkcs11 even when no such file exists, whereas the
    // absolute path above comes back unchanged.
    QVERIFY(ModulePath(QStringLiteral("no-such-module.so"))
                .endsWith(QStringLiteral("/pkcs11/no-such-module.so")));
    // The SoftHSM2 module is found where the token library finds it.
    QVERIFY(QFileInfo(ModulePath(QStringLiteral("libsofthsm2.so"))).isFile());
}

QTEST_GUILESS_MAIN(TestSysInfo)
#include "tst_sys_info.moc"
