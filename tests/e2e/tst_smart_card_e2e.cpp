// The real window on a smart card: OpenSC's module (its CAC driver) through a private pcscd
// and a virtual reader, with a CAC card that libcacard emulates from software certificates
// (tests/support/VirtualCard.h). The user picks OpenSC's module, starts the window, sees the
// card under its own label and serial with the tries the card reports, logs in, finds the
// card's certificates with their private keys, and registers them so that an NSS program
// authenticates with the card's key. The card takes no new objects, and it can be pulled out
// while the window reads it.
#include "AppPaths.h"
#include "DemoCerts.h"
#include "E2eSupport.h"
#include "KeyGenForm.h"
#include "Mainfrm.h"
#include "ModuleChoice.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "TlsClient.h"
#include "ToolRun.h"
#include "VirtualCard.h"
#include "pages/CertPage.h"
#include "pages/InitPage.h"
#include "pages/KeyInfoPage.h"
#include "pages/LoginPage.h"
#include "pages/RenamePage.h"
#include "ui_CertPage.h"
#include "ui_InitPage.h"
#include "ui_KeyInfoPage.h"

#include <QLineEdit>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

using namespace usbkey;
using namespace usbkey::democerts;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr char kWrongPin[] = "00000000";
constexpr char kPfxPassword[] = "pfx-test-1"; // test-only
// OpenSC names the card after the common name of its identity certificate.
const QString kCardLabel = u"Casey Card"_s;

// The tree the certificate page shows for the card: each certificate as a container of
// its own, named by its label, with its public key and its private key on the card.
QStringList CardTree() {
    return {u"CAC ID Certificate(container)"_s,
            u" Signature certificate"_s,
            u"  Casey Card"_s,
            u"  Public key(RSA2048)"_s,
            u"  Private key(RSA2048)"_s,
            u"CAC Email Signature Certificate(container)"_s,
            u" Signature certificate"_s,
            u"  Casey Signing"_s,
            u"  Public key(RSA2048)"_s,
            u"  Private key(RSA2048)"_s,
            u"CAC Email Encryption Certificate(container)"_s,
            u" Key-exchange certificate"_s,
            u"  Casey Encryption"_s,
            u"  Public key(RSA2048)"_s,
            u"  Private key(RSA2048)"_s};
}

} // namespace

class TestSmartCard : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cardListedLoggedInAndRegistered();
    void cardBlocksItsPin();
    void readOnlyCardRefuses_data();
    void readOnlyCardRefuses();
    void pulledOut_data();
    void pulledOut();

private:
    // The window on the card, started as the user starts it; the card's position in the
    // tree, -1 when the window does not list it.
    int startWindow();
    void login(const char* pin);
    // The window started and logged in on the card, its certificate page showing the whole
    // card; the card's position, -1 when it did not get there.
    int startLoggedIn();

    QTemporaryDir m_home;
    QTemporaryDir m_config;
    QTemporaryDir m_files;
    Identity m_ca;
    Identity m_holder;
    test::VirtualCard m_card;
    std::unique_ptr<test::Messages> m_messages;
    std::unique_ptr<TMainForm> m_form;
};

void TestSmartCard::initTestCase() {
    for (const char* tool : {"openssl", "certutil", "tstclnt", "pkcs11-tool"}) {
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    }
    // Nothing the window keeps for the user (settings, the NSS database) reaches the
    // account that runs the tests.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));

    // The card's three certificates, as a CAC card holds them: identity, e-mail signature
    // and e-mail encryption, each with its own key, from one issuer.
    m_ca = MakeCa("Card CA");
    CertOptions options;
    options.commonName = kCardLabel.toStdString();
    options.usage = Usage::Signature;
    m_holder = MakeEndEntity(m_ca, options);
    options.commonName = "Casey Signing";
    const Identity signing = MakeEndEntity(m_ca, options);
    options.commonName = "Casey Encryption";
    options.usage = Usage::KeyExchange;
    const Identity encryption = MakeEndEntity(m_ca, options);
    const auto card = [](const char* nickname, const Identity& identity) {
        return test::CardCertificate{
            QString::fromLatin1(nickname),
            test::ToBytes(MakePkcs12(identity, {}, Pkcs12Encryption::Modern, {}, nickname))};
    };
    // The card can only come up once in a process: pcsc-lite reads the socket's name once.
    bool skip = false;
    const QString why = m_card.start(
        {card("identity", m_holder), card("signature", signing), card("encryption", encryption)}, skip);
    if (skip && !why.isEmpty()) {
        QSKIP(qPrintable(why));
    }
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestSmartCard::init() {
    if (!m_card.cardPresent()) {
        const QString failed = m_card.insert();
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }
    // The user's pick of the module, as the About page stores it.
    AppPaths::SetUserConfigDirForTesting(m_config.path());
    WriteModuleChoice(
        ModuleChoice{u"opensc-pkcs11"_s, QString::fromLocal8Bit(test::VirtualCard::modulePath())});
    m_messages = std::make_unique<test::Messages>();
}

void TestSmartCard::cleanup() {
    m_form.reset();
    m_messages.reset();
    // A test that failed may leave the card blocked, or set to go at its next command: the
    // next test gets it afresh.
    if (QTest::currentTestFailed()) {
        m_card.pull();
    }
    AppPaths::SetUserConfigDirForTesting({});
}

int TestSmartCard::startWindow() {
    m_form = std::make_unique<TMainForm>();
    m_form->show();
    if (!m_form->TokenLibReady) {
        return -1;
    }
    return test::KeyPosition(*m_form, kCardLabel);
}

int TestSmartCard::startLoggedIn() {
    const int key = startWindow();
    if (key < 0) {
        return -1;
    }
    login(test::kUserPin);
    return TreeLines(m_form->certPage()->ui()->tvCert) == CardTree() ? key : -1;
}

void TestSmartCard::login(const char* pin) {
    TMainForm& form = *m_form;
    form.tv()->setCurrentItem(
        form.tv()->topLevelItem(0)->child(test::KeyPosition(form, kCardLabel))->child(2));
    form.findChild<QLineEdit*>(u"edtUPIN"_s)->setText(QString::fromLatin1(pin));
    form.loginPage()->AcLoginExecute();
}

// The card as the user finds it: its own label and serial, the tries it reports, a login,
// its certificates with their private keys; registered, an NSS program authenticates with
// the card's key.
void TestSmartCard::cardListedLoggedInAndRegistered() {
    const int key = startWindow();
    QVERIFY2(m_messages->texts.isEmpty(), qPrintable(m_messages->texts.join(u'\n')));
    QVERIFY2(key >= 0, qPrintable(TreeLines(m_form->tv()).join(u'\n')));
    TMainForm& form = *m_form;

    // The label and serial are the card's, as OpenSC reports them to any PKCS#11 program.
    const test::ToolRun listed = test::RunTool(
        u"pkcs11-tool"_s,
        {u"--module"_s, QString::fromLocal8Bit(test::VirtualCard::modulePath()), u"--list-token-slots"_s});
    QVERIFY2(listed.output.contains("token label        : Casey Card"), listed.output.constData());
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key));
    const QString serial = test::InfoValue(form, ResStr(Res::K_Info_Sn));
    const QByteArray serialLine = "serial num         : " + serial.toLatin1();
    QVERIFY2(!serial.isEmpty() && listed.output.contains(serialLine), qPrintable(serial));
    QCOMPARE(test::InfoValue(form, ResStr(Res::K_Info_model)), u"PKCS#15 emulated"_s);

    // The card says nothing of its tries until the last one: the window counts 10 down
    // from the library's own limit, and then shows the card's final try.
    QCOMPARE(test::ShownTries(form, key), (QStringList{u"10"_s, u"10"_s}));
    login(kWrongPin);
    QCOMPARE(m_messages->TakeLast(), u"Wrong PIN\rYou have 9 tries left"_s);
    login(kWrongPin);
    QCOMPARE(m_messages->TakeLast(), u"Wrong PIN\rYou have 1 tries left"_s);
    QCOMPARE(test::ShownTries(form, key), (QStringList{u"10"_s, u"1"_s}));

    // The right PIN: every certificate with its private key on the card.
    login(test::kUserPin);
    QVERIFY2(m_messages->texts.isEmpty(), qPrintable(m_messages->texts.join(u'\n')));
    QCOMPARE(form.Keys().KeyLoginState[key], 2);
    QCOMPARE(form.CurrentPage(), TMainForm::PageCert);
    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    QCOMPARE(TreeLines(tree), CardTree());
    tree->setCurrentItem(tree->topLevelItem(0)->child(0));
    test::Snapshot(form, "smart-card.png");
    QCOMPARE(test::ShownTries(form, key), (QStringList{u"10"_s, u"10"_s}));

    // Registered: NSS holds the card's certificates, and tstclnt, with nothing but that
    // database, authenticates with the identity certificate, its key staying on the card.
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key)->child(2));
    form.certPage()->AcRegCert->trigger();
    QCOMPARE(m_messages->TakeLast(), u"Operation succeeded"_s);
    const QString database = u"sql:"_s + m_home.filePath(u".pki/nssdb"_s);
    const QByteArray stored = test::RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, database}).output;
    QVERIFY2(stored.contains("CAC ID Certificate (signature, ") &&
                 stored.contains("CAC Email Encryption Certificate (key exchange, "),
             stored.constData());
    const QString caFile = m_files.filePath(u"ca.pem"_s);
    QVERIFY(WriteFile(caFile.toStdString(), CertPem(m_ca.cert.get())));
    const QString nickname = u"CAC ID Certificate (signature, "_s + ResStr(Res::PROVIDER_NAME) + u")"_s;
    const test::TlsRun tls =
        test::TlsClientAuthentication(m_files.path(), database, caFile, {QStringList{u"-n"_s, nickname}});
    QVERIFY2(tls.connected, tls.logs.constData());
    QCOMPARE(tls.serverLog.count("depth=0 CN = Casey Card"), 1);
    form.certPage()->AcUnRegCert->trigger();
    QCOMPARE(m_messages->TakeLast(), u"Operation succeeded"_s);
}

// The card blocks its PIN after its own 3 wrong ones, whatever the window counted: the
// window then says so, and shows the PIN blocked.
void TestSmartCard::cardBlocksItsPin() {
    const int key = startWindow();
    QVERIFY(key >= 0);
    TMainForm& form = *m_form;
    for (const QString& shown : {u"Wrong PIN\rYou have 9 tries left"_s, u"Wrong PIN\rYou have 1 tries left"_s,
                                 u"The USBKey is locked"_s}) {
        login(kWrongPin);
        QCOMPARE(m_messages->TakeLast(), shown);
    }
    QCOMPARE(test::ShownTries(form, key), (QStringList{u"10"_s, u"0"_s}));
    QCOMPARE(test::InfoValue(form, ResStr(Res::S_Key_Dead_State)), u"Locked"_s);
    // The right PIN no longer opens it.
    login(test::kUserPin);
    QCOMPARE(m_messages->TakeLast(), u"The USBKey is locked"_s);
    QCOMPARE(form.Keys().KeyLoginState[key], 1);
    // The next test gets the card afresh.
    m_card.pull();
}

enum class Write { NewContainer, Import, KeyPair, Rename, Initialise };

void TestSmartCard::readOnlyCardRefuses_data() {
    QTest::addColumn<Write>("write");
    QTest::addColumn<QString>("shown");
    const QString readOnly = u" Error code   0x0A000063"_s;
    QTest::newRow("PKCS#12 into a new container")
        << Write::NewContainer << u"Importing the certificate failed"_s + readOnly;
    QTest::newRow("PKCS#12 beside a card's certificate")
        << Write::Import << u"Importing the certificate failed"_s + readOnly;
    QTest::newRow("key pair") << Write::KeyPair << u"This USBKey cannot generate key pairs"_s;
    QTest::newRow("rename") << Write::Rename << u"Change failed"_s;
    QTest::newRow("initialise") << Write::Initialise
                                << u"This module cannot initialise USBKeys Error code  = 0x00000054"_s;
}

// Through OpenSC's CAC driver the card takes no new objects: every write is refused with
// the operation's failure text (and, where the window shows one, the library's status for
// a read-only key), and the card still holds what it held.
void TestSmartCard::readOnlyCardRefuses() {
    QFETCH(Write, write);
    QFETCH(QString, shown);
    const int key = startLoggedIn();
    QVERIFY(key >= 0);
    TMainForm& form = *m_form;
    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    const QString pfx = m_files.filePath(u"new.p12"_s);
    QVERIFY(WriteFile(pfx.toStdString(), MakePkcs12(m_holder, kPfxPassword)));
    switch (write) {
    case Write::NewContainer:
    case Write::Import:
        if (write == Write::Import) {
            tree->setCurrentItem(tree->topLevelItem(2));
        }
        OnImportDialog([&](TIMForm& dialog) {
            Choose(dialog, {pfx, QString::fromLatin1(kPfxPassword),
                            write == Write::NewContainer ? u"New"_s : QString(), 2, kCertKindSignature});
        });
        form.certPage()->AcInputCert->trigger();
        break;
    case Write::KeyPair:
        OnModalDialog<TKeyGenForm>([](TKeyGenForm& page) {
            page.rbNew->setChecked(true);
            page.edtContainer->setText(u"Pair"_s);
            page.edtCommonName->setText(u"Pair"_s);
            page.btnOK->click();
        });
        form.certPage()->AcKeyGen->trigger();
        break;
    case Write::Rename:
        form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key)->child(1));
        form.findChild<QLineEdit*>(u"edtKeyName"_s)->setText(u"Renamed"_s);
        form.renamePage()->AcSetKeyNameExecute();
        break;
    case Write::Initialise: {
        form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key)->child(3)->child(0));
        Ui::InitPage* ui = form.initPage()->ui();
        ui->edtInit_KeyName->setText(u"Wiped"_s);
        ui->edtInit_SPIN->setText(QString::fromLatin1(test::kSoPin));
        ui->edtInit_UPIN->setText(QString::fromLatin1(test::kUserPin));
        form.initPage()->AcInitExecute();
        break;
    }
    }
    QCOMPARE(m_messages->TakeLast(), shown);
    // Nothing changed on the card: the same label, and after a login the same certificates.
    form.keyInfoPage()->AcFindKeyRefresh->trigger();
    QVERIFY2(test::KeyPosition(form, kCardLabel) >= 0, qPrintable(TreeLines(form.tv()).join(u'\n')));
    login(test::kUserPin);
    QCOMPARE(TreeLines(tree), CardTree());
}

enum class Reading { Listing, Registration };

void TestSmartCard::pulledOut_data() {
    QTest::addColumn<Reading>("reading");
    QTest::newRow("listing") << Reading::Listing;
    QTest::newRow("registration") << Reading::Registration;
}

// The card pulled out while the window reads it: the window says the operation failed or
// shows what it could read, stays usable, and finds the card again once it is back. OpenSC
// reads the whole card when a discovery starts the module, and answers later listings from
// what it read: so the listing that reaches the card is the key list's discovery.
void TestSmartCard::pulledOut() {
    QFETCH(Reading, reading);
    const int key = startLoggedIn();
    QVERIFY(key >= 0);
    TMainForm& form = *m_form;
    QTreeWidget* tree = form.certPage()->ui()->tvCert;

    m_card.pullAtNextCommand();
    if (reading == Reading::Listing) {
        form.keyInfoPage()->AcFindKeyRefresh->trigger();
    } else {
        form.certPage()->AcRegCert->trigger();
    }
    // The card went in the middle of that reading, not after it. The card program ends
    // instead of answering, and its ending may still be under way when the window is done.
    QTRY_VERIFY_WITH_TIMEOUT(m_card.pulledOut(), 10000);
    if (reading == Reading::Listing) {
        // The key list says the card cannot be read, or lists it no more.
        QVERIFY2(test::KeyPosition(form, kCardLabel) < 0, qPrintable(TreeLines(form.tv()).join(u'\n')));
        QVERIFY2(m_messages->texts.isEmpty(), qPrintable(m_messages->texts.join(u'\n')));
    } else {
        // The certificates had been read before the card went: NSS holds them and the
        // card's module, and uses them once the card is back.
        QCOMPARE(m_messages->TakeLast(), u"Operation succeeded"_s);
        const QByteArray stored =
            test::RunTool(u"certutil"_s, {u"-L"_s, u"-d"_s, u"sql:"_s + m_home.filePath(u".pki/nssdb"_s)})
                .output;
        QVERIFY2(stored.contains("CAC ID Certificate (signature, "), stored.constData());
        form.certPage()->AcUnRegCert->trigger();
        QCOMPARE(m_messages->TakeLast(), u"Operation succeeded"_s);
    }

    // Back in: the reader's event (or Refresh) finds it, and it works as before.
    const QString failed = m_card.insert();
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    form.keyInfoPage()->AcFindKeyRefresh->trigger();
    QVERIFY2(test::KeyPosition(form, kCardLabel) >= 0, qPrintable(TreeLines(form.tv()).join(u'\n')));
    login(test::kUserPin);
    QVERIFY2(m_messages->texts.isEmpty(), qPrintable(m_messages->texts.join(u'\n')));
    QCOMPARE(TreeLines(tree), CardTree());
}

QTEST_MAIN(TestSmartCard)
#include "tst_smart_card_e2e.moc"
