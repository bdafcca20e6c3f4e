// The real window on the real token library and a SoftHSM2 key, with another program
// (pkcs11-tool) writing to the key while the window is open: the certificate page acts on
// the container the user selected, whatever the key lists by then.
#include "../gui/UiDrivers.h"
#include "CallRVZ8ProApis.h"
#include "DemoCerts.h"
#include "E2eSupport.h"
#include "Mainfrm.h"
#include "Pkcs11Tool.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "pages/CertPage.h"
#include "pages/LoginPage.h"
#include "tarnwick.h"
#include "ui_CertPage.h"

#include <QLineEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <functional>
#include <utility>

using namespace usbkey;
using namespace usbkey::democerts;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr char kPfxPassword[] = "pfx-test-2";
constexpr char kToken[] = "Two Certs";

QTreeWidgetItem* ContainerNode(QTreeWidget* tree, const QString& name) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->text(0) == name + u"(container)"_s) {
            return tree->topLevelItem(i);
        }
    }
    return nullptr;
}

// The labels of the objects of one type pkcs11-tool lists on the key.
QStringList Labels(const QByteArray& listing, const QByteArray& type) {
    QStringList labels;
    bool inType = false;
    for (const QByteArray& raw : listing.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!raw.startsWith(' ') && !raw.startsWith('\t') && !line.isEmpty()) {
            inType = line.startsWith(type);
        } else if (inType && line.startsWith("label:")) {
            labels << QString::fromUtf8(line.mid(6).trimmed());
        }
    }
    labels.sort();
    return labels;
}

// The CKA_ID (hex) of the object of that type and label pkcs11-tool lists; empty for none.
QString IdOf(const QByteArray& listing, const QByteArray& type, const QString& label) {
    bool inType = false;
    QString labelSeen;
    for (const QByteArray& raw : listing.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!raw.startsWith(' ') && !raw.startsWith('\t') && !line.isEmpty()) {
            inType = line.startsWith(type);
            labelSeen.clear();
        } else if (inType && line.startsWith("label:")) {
            labelSeen = QString::fromUtf8(line.mid(6).trimmed());
        } else if (inType && labelSeen == label && line.startsWith("ID:")) {
            return QString::fromLatin1(line.mid(3).trimmed());
        }
    }
    return {};
}

// Answers as test::Messages does, after running `onQuestion` while the first question is open.
class ActingMessages : public test::Messages {
public:
    QMessageBox::StandardButton Show(const MessageRequest& request) override {
        if (request.buttons.testFlag(QMessageBox::Yes) && onQuestion) {
            std::exchange(onQuestion, nullptr)();
        }
        return Messages::Show(request);
    }
    std::function<void()> onQuestion;
};

Identity Person(const Identity& ca, const char* name) {
    CertOptions options;
    options.commonName = name;
    options.usage = Usage::KeyExchange;
    return MakeEndEntity(ca, options);
}

} // namespace

class TestCertIdentity : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void deleteAfterAnotherProgramWrote_data();
    void deleteAfterAnotherProgramWrote();
    void keyPairReplacedWhileTheQuestionIsOpen_data();
    void keyPairReplacedWhileTheQuestionIsOpen();

private:
    QTemporaryDir m_home;
};

void TestCertIdentity::initTestCase() {
    QVERIFY2(!QStandardPaths::findExecutable(u"pkcs11-tool"_s).isEmpty(), "pkcs11-tool (opensc) is needed");
    qputenv("HOME", m_home.path().toLocal8Bit());
    LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
}

void TestCertIdentity::deleteAfterAnotherProgramWrote_data() {
    QTest::addColumn<bool>("afterImport");
    // Registered by the button, or by the registration that follows an import by itself.
    QTest::newRow("registration by hand") << false;
    QTest::newRow("registration after an import") << true;
}

void TestCertIdentity::deleteAfterAnotherProgramWrote() {
    QFETCH(bool, afterImport);
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({kToken}), 0);
    QTemporaryDir files;
    const Identity ca = MakeCa("Identity CA");
    const Identity alpha = Person(ca, "Alpha");
    const Identity bravo = Person(ca, "Bravo");
    const Identity charlie = Person(ca, "Charlie");
    QVERIFY(test::WriteWithPkcs11Tool(
        {files.path(), kToken, test::kUserPin, alpha.key.get(), alpha.cert.get(), u"10"_s, "Alpha"}));
    QVERIFY(test::WriteWithPkcs11Tool(
        {files.path(), kToken, test::kUserPin, bravo.key.get(), bravo.cert.get(), u"20"_s, "Bravo"}));

    test::Messages messages;
    TMainForm form;
    form.show();
    QVERIFY(test::LogInOnCertificates(form, QString::fromLatin1(kToken)));
    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    QVERIFY(ContainerNode(tree, u"Alpha"_s) != nullptr);
    QVERIFY(ContainerNode(tree, u"Bravo"_s) != nullptr);

    const auto writeCharlie = [&] {
        QVERIFY(test::WriteWithPkcs11Tool({files.path(), kToken, test::kUserPin, charlie.key.get(),
                                           charlie.cert.get(), u"05"_s, "Charlie", true}));
    };
    if (afterImport) {
        const QString pfx = files.filePath(u"delta.p12"_s);
        QVERIFY(WriteFile(pfx.toStdString(),
                          MakePkcs12(Person(ca, "Delta"), kPfxPassword, Pkcs12Encryption::Modern)));
        OnImportDialog([&](TIMForm& dialog) {
            Choose(dialog, {pfx, QString::fromLatin1(kPfxPassword), u"Delta"_s, 0, kCertKindExchange});
        });
        form.certPage()->AcInputCert->trigger();
        QCOMPARE(messages.texts, QStringList{});
        QVERIFY(form.TRegCert->isActive());
        // The other program writes between the import and the registration's tick.
        writeCharlie();
        QTRY_VERIFY_WITH_TIMEOUT(!form.TRegCert->isActive(), 10000);
    } else {
        writeCharlie();
        form.certPage()->AcRegCert->trigger();
        QCOMPARE(messages.TakeLast(), u"Operation succeeded"_s);
    }

    // The user selects what the tree shows as Bravo and deletes it.
    QTreeWidgetItem* bravoNode = ContainerNode(tree, u"Bravo"_s);
    QVERIFY(bravoNode != nullptr);
    tree->setCurrentItem(bravoNode);
    form.UpdateCertActions();
    QVERIFY(form.certPage()->AcDel->isEnabled());
    messages.texts.clear();
    form.certPage()->AcDel->trigger();

    // Alpha is untouched: its certificate and private key are on the key. Bravo is gone, or,
    // when the page would not delete, still there with the user told.
    const QByteArray listing = test::ListObjectsWithPkcs11Tool(kToken, test::kUserPin);
    QVERIFY2(Labels(listing, "Certificate Object").contains(u"Alpha"_s), listing.constData());
    QVERIFY2(Labels(listing, "Private Key Object").contains(u"Alpha"_s), listing.constData());
    QVERIFY2(Labels(listing, "Certificate Object").contains(u"Charlie"_s), listing.constData());
    const bool bravoGone = !Labels(listing, "Certificate Object").contains(u"Bravo"_s) &&
                           !Labels(listing, "Private Key Object").contains(u"Bravo"_s);
    QVERIFY2(bravoGone || messages.texts.size() > 1, listing.constData());
    if (bravoGone) {
        QVERIFY(ContainerNode(tree, u"Bravo"_s) == nullptr);
        QVERIFY(ContainerNode(tree, u"Alpha"_s) != nullptr);
    }
}

void TestCertIdentity::keyPairReplacedWhileTheQuestionIsOpen_data() {
    QTest::addColumn<QString>("keyType");
    QTest::addColumn<int32_t>("libraryType");
    QTest::addColumn<bool>("replaced");
    // An EC key's size and curve are the same for every key of its curve: only its point
    // tells the replacement from the key shown.
    QTest::newRow("EC P-256") << u"EC:prime256v1"_s << int32_t{TW_KEYGEN_EC_P256} << true;
    QTest::newRow("RSA 2048") << u"rsa:2048"_s << int32_t{TW_KEYGEN_RSA_2048} << true;
    // Read again unchanged, the same pair is deleted.
    QTest::newRow("EC P-256, left alone") << u"EC:prime256v1"_s << int32_t{TW_KEYGEN_EC_P256} << false;
    QTest::newRow("RSA 2048, left alone") << u"rsa:2048"_s << int32_t{TW_KEYGEN_RSA_2048} << false;
}

// A container's key pair without certificate, generated by another program under the
// container's label and CKA_ID. While the user is asked whether to delete the container, the
// program replaces the pair by a new one under the same label and CKA_ID: the page deletes
// nothing and says what it shows has changed.
void TestCertIdentity::keyPairReplacedWhileTheQuestionIsOpen() {
    QFETCH(QString, keyType);
    QFETCH(int32_t, libraryType);
    QFETCH(bool, replaced);
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({kToken}), 0);
    QTemporaryDir files;
    test::ToolPair pair;
    pair.modulePath = test::SoftHsm::modulePath();
    pair.tokenLabel = kToken;
    pair.userPin = test::kUserPin;
    pair.folder = files.path();
    pair.keyType = keyType;
    pair.label = "Echo";

    ActingMessages messages;
    TMainForm form;
    form.show();
    QVERIFY(test::LogInOnCertificates(form, QString::fromLatin1(kToken)));
    // The container and the CKA_ID of its key-exchange kind, as the window makes them; then
    // the other program's pair in their place.
    const int32_t key = form.Keys().CurKeyIndex;
    QCOMPARE(CreateContainer(key, u"Echo"_s), 0);
    QCOMPARE(GenerateKeyPair(key, u"Echo"_s, kCertKindExchange, libraryType, false), 0);
    pair.idHex =
        IdOf(test::ListObjectsWithPkcs11Tool(kToken, test::kUserPin), "Private Key Object", u"Echo"_s);
    QVERIFY(!pair.idHex.isEmpty());
    QVERIFY(test::DeleteKeyPairWithPkcs11Tool(pair));
    QVERIFY(test::GenerateKeyPairWithPkcs11Tool(pair));
    form.certPage()->AcrefreshExecute();
    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    QTreeWidgetItem* echo = ContainerNode(tree, u"Echo"_s);
    QVERIFY(echo != nullptr);
    QCOMPARE(echo->childCount(), 1);
    tree->setCurrentItem(echo);
    form.UpdateCertActions();
    QVERIFY(form.certPage()->AcDel->isEnabled());

    if (!replaced) {
        form.certPage()->AcDel->trigger();
        const QByteArray listing = test::ListObjectsWithPkcs11Tool(kToken, test::kUserPin);
        QVERIFY2(!Labels(listing, "Private Key Object").contains(u"Echo"_s), listing.constData());
        QVERIFY2(!Labels(listing, "Public Key Object").contains(u"Echo"_s), listing.constData());
        QCOMPARE(messages.texts, QStringList{ResStr(Res::K_DEL_YES_NO)});
        QVERIFY(ContainerNode(tree, u"Echo"_s) == nullptr);
        return;
    }
    QByteArray replacement;
    messages.onQuestion = [&] {
        QVERIFY(test::DeleteKeyPairWithPkcs11Tool(pair));
        QVERIFY(test::GenerateKeyPairWithPkcs11Tool(pair));
        replacement = test::ReadWithPkcs11Tool(pair.modulePath, pair.tokenLabel, pair.userPin, "pubkey",
                                               pair.idHex, files.filePath(u"replacement.der"_s));
    };
    form.certPage()->AcDel->trigger();
    QVERIFY(!replacement.isEmpty());
    QCOMPARE(messages.TakeLast(), ResStr(Res::K_Item_Changed));

    // The new pair is whole on the key, and the tree shows it.
    const QByteArray listing = test::ListObjectsWithPkcs11Tool(kToken, test::kUserPin);
    QVERIFY2(Labels(listing, "Private Key Object").contains(u"Echo"_s), listing.constData());
    QVERIFY2(Labels(listing, "Public Key Object").contains(u"Echo"_s), listing.constData());
    QCOMPARE(test::ReadWithPkcs11Tool(pair.modulePath, pair.tokenLabel, pair.userPin, "pubkey", pair.idHex,
                                      files.filePath(u"after.der"_s)),
             replacement);
    QVERIFY(ContainerNode(tree, u"Echo"_s) != nullptr);
}

QTEST_MAIN(TestCertIdentity)
#include "tst_cert_identity_e2e.moc"
