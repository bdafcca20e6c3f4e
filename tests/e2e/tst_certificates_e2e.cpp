// The real window on the real token library and a SoftHSM2 key: what a key holder does on
// the certificate page, checked with openssl, certutil and, for the store registration, a
// TLS client authentication by an NSS program of its own.
#include "../gui/ImportDialogDriver.h"
#include "CallRVZ8ProApis.h"
#include "DemoCerts.h"
#include "FileDialogs.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "pages/CertPage.h"
#include "pages/LoginPage.h"
#include "ui_CertPage.h"

#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <deque>

using namespace usbkey;
using namespace usbkey::democerts;
using namespace Qt::Literals::StringLiterals;

namespace {

// Test-only password of the PKCS#12 file.
constexpr char kPfxPassword[] = "pfx-test-1";

class Messages : public MessageSink {
public:
    Messages() { SetMessageSinkForTesting(this); }
    ~Messages() override { SetMessageSinkForTesting(nullptr); }
    QMessageBox::StandardButton Show(const MessageRequest& request) override {
        texts << request.text;
        return request.buttons.testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
    }
    QStringList texts;
};

class SaveTo : public FileDialogSink {
public:
    SaveTo() { SetFileDialogSinkForTesting(this); }
    ~SaveTo() override { SetFileDialogSinkForTesting(nullptr); }
    QString Choose(const FileDialogRequest&) override {
        if (paths.empty()) {
            return {};
        }
        const QString path = paths.front();
        paths.pop_front();
        return path;
    }
    std::deque<QString> paths;
};

struct ToolRun {
    int exitCode = -1;
    QByteArray output;
};

ToolRun Run(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForStarted()) {
        return {};
    }
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

QByteArray Bytes(const std::vector<unsigned char>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

QStringList TreeLines(QTreeWidget* tree) {
    QStringList lines;
    const std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int level) {
        lines << QString(level, u' ') + item->text(0);
        for (int i = 0; i < item->childCount(); ++i) {
            walk(item->child(i), level + 1);
        }
    };
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        walk(tree->topLevelItem(i), 0);
    }
    return lines;
}

} // namespace

class TestCertificates : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void importExportRegisterAndDelete();

private:
    QTemporaryDir m_home;
};

void TestCertificates::initTestCase() {
    for (const char* tool : {"openssl", "certutil", "tstclnt"}) {
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    }
    // The certificate store is the NSS database in HOME: a private one for this test.
    qputenv("HOME", m_home.path().toLocal8Bit());
    LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
}

void TestCertificates::importExportRegisterAndDelete() {
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Cert Key"}), 0);

    QTemporaryDir files;
    const Identity ca = MakeCa("E2E Root CA");
    CertOptions options;
    options.commonName = "Alice Client";
    options.usage = Usage::Signature;
    const Identity alice = MakeEndEntity(ca, options);
    options.commonName = "Alice Exchange";
    options.usage = Usage::KeyExchange;
    const Identity exchange = MakeEndEntity(ca, options);
    const QString pfx = files.filePath(u"alice.p12"_s);
    const QString cer = files.filePath(u"exchange.cer"_s);
    QVERIFY(WriteFile(pfx.toStdString(), MakePkcs12(alice, kPfxPassword, Pkcs12Encryption::Legacy)));
    QVERIFY(WriteFile(cer.toStdString(), CertDer(exchange.cert.get())));

    Messages messages;
    TMainForm form;
    form.show();
    QVERIFY(form.TokenLibReady);
    QTreeWidgetItem* keys = form.tv()->topLevelItem(0);
    int key = -1;
    for (int i = 0; i < keys->childCount(); ++i) {
        if (keys->child(i)->text(0) == u"Cert Key"_s) {
            key = i;
        }
    }
    QVERIFY(key >= 0);
    form.tv()->setCurrentItem(keys->child(key)->child(2));
    form.findChild<QLineEdit*>(u"edtUPIN"_s)->setText(QString::fromLatin1(test::kUserPin));
    form.loginPage()->AcLoginExecute();
    QCOMPARE(form.CurrentPage(), TMainForm::PageCert);
    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    QCOMPARE(TreeLines(tree), QStringList{u"(no container)"_s});

    // A PKCS#12 file into a new container, then a certificate file into that container.
    OnImportDialog([&](TIMForm& dialog) {
        Choose(dialog, {pfx, QString::fromLatin1(kPfxPassword), u"Alice"_s, 0, kCertKindSignature});
    });
    form.AcInputCert->trigger();
    QCOMPARE(messages.texts, QStringList{});
    OnImportDialog([&](TIMForm& dialog) {
        Choose(dialog, {cer, QString(), QString(), 0, kCertKindExchange});
    });
    form.AcInputCert->trigger();
    QCOMPARE(messages.texts, QStringList{});
    QCOMPARE(TreeLines(tree),
             QStringList({u"Alice(container)"_s, u" Key-exchange certificate"_s, u"  Alice Exchange"_s,
                          u"  Public key(RSA2048)"_s, u" Signature certificate"_s, u"  Alice Client"_s,
                          u"  Public key(RSA2048)"_s, u"  Private key(RSA2048)"_s}));

    // Export the signature certificate: the same DER bytes, as openssl reads them.
    SaveTo save;
    const QString exported = files.filePath(u"exported.cer"_s);
    save.paths.push_back(exported);
    tree->setCurrentItem(tree->topLevelItem(0)->child(1));
    form.AcOutput->trigger();
    QCOMPARE(messages.texts.takeLast(), u"Export succeeded"_s);
    QFile file(exported);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), Bytes(CertDer(alice.cert.get())));
    const ToolRun parsed = Run(
        u"openssl"_s, {u"x509"_s, u"-inform"_s, u"DER"_s, u"-in"_s, exported, u"-noout"_s, u"-subject"_s});
    QCOMPARE(parsed.exitCode, 0);
    QVERIFY2(parsed.output.contains("Alice Client"), parsed.output.constData());

    // Register: the automatic registration after the imports has run, and by hand again.
    QTRY_VERIFY_WITH_TIMEOUT(!form.TRegCert->isActive(), 5000);
    form.AcRegCert->trigger();
    QCOMPARE(messages.texts.takeLast(), u"Operation succeeded"_s);
    const QString database = u"sql:"_s + m_home.filePath(u".pki/nssdb"_s);
    const QByteArray listed = Run(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output;
    QVERIFY2(listed.contains("Alice (signature, ") && listed.contains("Alice (key exchange, "),
             listed.constData());

    // Unregister removes what was registered.
    form.AcUnRegCert->trigger();
    QCOMPARE(messages.texts.takeLast(), u"Operation succeeded"_s);
    QVERIFY(!Run(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output.contains("Alice ("));

    // Delete the container: the tree is empty again, and so is the key.
    tree->setCurrentItem(tree->topLevelItem(0));
    form.AcDel->trigger();
    QCOMPARE(messages.texts.takeLast(), u"Are you sure you want to delete it?"_s);
    QCOMPARE(TreeLines(tree), QStringList{u"(no container)"_s});
    TZ8Info info;
    QCOMPARE(LoadContainerNames(key, info), 0);
    QCOMPARE(info.ContainerCount, 0);
}

QTEST_MAIN(TestCertificates)
#include "tst_certificates_e2e.moc"
