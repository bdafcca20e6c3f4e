// The real main window on the real token library and SoftHSM2 keys: what an administrator
// does, from initialising a blank key to writing an ISO image, checked on the keys with
// plain PKCS#11.
#include "AppPaths.h"
#include "CallRVZ8ProApis.h"
#include "E2eSupport.h"
#include "Mainfrm.h"
#include "MessageBoxes.h"
#include "Pkcs11Tool.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "TestFiles.h"
#include "TokenProbe.h"
#include "pages/InitPage.h"
#include "pages/IsoPage.h"
#include "pages/LoginPage.h"
#include "pages/SetSoPinPage.h"
#include "pages/UnlockPage.h"
#include "ui_InitPage.h"
#include "ui_IsoPage.h"
#include "ui_SetSoPinPage.h"
#include "ui_UnlockPage.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

using namespace usbkey;
using test::KeyPosition;
using test::Messages;

namespace {

// Walks down from the first top-level item by child positions: {key, 2} is the node with the
// login, and {key, 3, n} are the administrator's pages, with n being 0 to initialise, 1 for the SO
// PIN, 2 to unlock and 3 for the ISO image. The positions must exist, since child() gives null for
// one that doesn't.
void Select(TMainForm& form, std::initializer_list<int> path) {
    QTreeWidgetItem* node = form.tv()->topLevelItem(0);
    for (const int pos : path) {
        node = node->child(pos);
    }
    form.tv()->setCurrentItem(node);
}

using usbkey::test::ReadFile;

// An ISO 9660 image of a few files, made by the system's own tool.
QString MakeIsoImage(const QTemporaryDir& dir) {
    // An empty path is the answer to each failure from here on, and the caller turns it into a
    // failed check.
    const QString content = dir.filePath(QStringLiteral("cdrom"));
    QDir().mkpath(content + QStringLiteral("/docs"));
    for (int i = 0; i < 3; ++i) {
        QFile file(content + QStringLiteral("/docs/file%1.txt").arg(i));
        if (!file.open(QIODevice::WriteOnly)) {
            return {};
        }
        // The files get 4000, 8000 and 12000 lines of at least 26 bytes, over 600 KB together,
        // well above the 64 KB the workflow asks for. The number makes each line different, so a
        // block that is lost, repeated or swapped on the key shows up in the comparison.
        for (int line = 0; line < 4000 * (i + 1); ++line) {
            file.write(QByteArray::number(line * 7919 + i) + " usbkey-admin test image\n");
        }
    }
    const QString image = dir.filePath(QStringLiteral("test.iso"));
    // xorriso is preferred, and takes mkisofs options only after -as mkisofs. genisoimage
    // understands them directly, so the list is emptied for it and the common options are added
    // later.
    QString tool = QStandardPaths::findExecutable(QStringLiteral("xorriso"));
    QStringList arguments{QStringLiteral("-as"), QStringLiteral("mkisofs")};
    if (tool.isEmpty()) {
        tool = QStandardPaths::findExecutable(QStringLiteral("genisoimage"));
        arguments.clear();
    }
    if (tool.isEmpty()) {
        return {};
    }
    arguments << QStringLiteral("-quiet") << QStringLiteral("-V") << QStringLiteral("USBKEY_TEST")
              << QStringLiteral("-o") << image << content;
    QProcess process;
    process.start(tool, arguments);
    // waitForFinished is also false when the tool couldn't be started or takes more than a minute.
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning() << process.readAllStandardError();
        return {};
    }
    return image;
}

} // namespace

// The helpers drive the pages and judge no result: the tests read that from the recorded messages,
// the login state and the objects on the key.
class TestAdminEndToEnd : public QObject {
    Q_OBJECT
private slots:
    // The tests compare messages and tree names word for word, so the English texts must be loaded
    // before a window is made.
    void initTestCase() { LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng")); }
    void administratorWorkflow();
    void initialisingTellsWhatElseGoes();

private:
    // For a blank key soPin becomes its SO PIN; for an initialised one it must be the PIN the key
    // has already. A QCOMPARE that fails in here leaves only this helper, and the calling test
    // goes on.
    void Initialise(TMainForm& form, int key, const QString& name, const QString& soPin,
                    const QString& userPin, int userTries, const char* snapshot = nullptr) {
        Select(form, {key, 3, 0});
        QCOMPARE(form.CurrentPage(), TMainForm::PageInit);
        Ui::InitPage* ui = form.initPage()->ui();
        ui->edtInit_KeyName->setText(name);
        ui->edtInit_GS->setText(QStringLiteral("Corvane"));
        ui->edtInit_UnLockPIN->setText(QStringLiteral("Test Issuer"));
        ui->edtInit_SPIN->setText(soPin);
        ui->edtInit_UPIN->setText(userPin);
        ui->edtInit_MaxCount->setValue(userTries);
        if (snapshot != nullptr) {
            test::Snapshot(form, snapshot);
        }
        // Runs the action to its end, questions included; the message sink answers them.
        form.initPage()->AcInitExecute();
    }
    // An accepted PIN shows no message and sets KeyLoginState to 2, a refused one is told in a
    // message. Callers check whichever they expect.
    void Login(TMainForm& form, int key, const QString& pin) {
        Select(form, {key, 2});
        form.findChild<QLineEdit*>(QStringLiteral("edtUPIN"))->setText(pin);
        form.loginPage()->AcLoginExecute();
    }
};

// One long story in which the steps build on each other. Admin Key starts with SO PIN 11223344 and
// user PIN 55667788; the first becomes 99887766, and unlocking replaces the second by 13571357.
// Moving a step means following these PINs through the rest.
void TestAdminEndToEnd::administratorWorkflow() {
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Demo Key 1"}), 0);
    QTemporaryDir exeDir;
    // The program keeps its initialisation profile beside the executable, so the test gives it a
    // folder of its own to write and inspect.
    AppPaths::SetExeDirForTesting(exeDir.path());
    const QString profile = exeDir.filePath(QStringLiteral("Initconfig.ini"));

    // Made before the window, so it also catches what the window says while starting, and
    // destroyed after it.
    Messages messages;
    TMainForm form;
    form.show();
    QVERIFY(form.TokenLibReady);

    // The blank key SoftHSM2 offers is there to be initialised.
    int blank = KeyPosition(form, QStringLiteral("Uninitialised key"));
    QVERIFY(blank >= 0);
    // Three tries for the user PIN, because the blocking step further down enters exactly three
    // wrong ones.
    Initialise(form, blank, QStringLiteral("Admin Key"), QStringLiteral("11223344"),
               QStringLiteral("55667788"), 3, "init-page.png");
    // The question comes first, then the result; the sink has answered Yes in between.
    QCOMPARE(messages.texts,
             (QStringList{QStringLiteral("Initialising clears the certificates on the USBKey\r"
                                         "Continue initialising?"),
                          QStringLiteral("Operation succeeded")}));
    messages.texts.clear();
    // Looked up by name again: initialising changes the list of keys, so an earlier position may
    // now belong to another one.
    int admin = KeyPosition(form, QStringLiteral("Admin Key"));
    QVERIFY(admin >= 0);
    QVERIFY(KeyPosition(form, QStringLiteral("Uninitialised key")) >= 0); // SoftHSM2 offers the next one
    QCOMPARE(form.CurrentPage(), TMainForm::PageKeyInfo);
    const QByteArray written = ReadFile(profile);
    QVERIFY(written.contains("LabelName=Admin Key"));
    QVERIFY(written.contains("Issuer=Test Issuer"));
    QVERIFY(written.contains("uPinRetryTimes=3"));
    QVERIFY(!written.contains("default_"));
    // The profile keeps the settings for the next time but must contain neither of the PINs just
    // entered.
    QVERIFY(!written.contains("55667788") && !written.contains("11223344"));
    Login(form, admin, QStringLiteral("55667788"));
    QVERIFY2(messages.texts.isEmpty(), qPrintable(messages.texts.join(u'|')));
    QCOMPARE(form.Keys().KeyLoginState[admin], 2);

    // An initialised key wants its own SO PIN.
    int demo = KeyPosition(form, QStringLiteral("Demo Key 1"));
    // Apart from the SO PIN this call equals the next one, so that PIN alone accounts for the
    // different outcomes.
    Initialise(form, demo, QStringLiteral("Demo Key 1b"), QStringLiteral("00000000"),
               QStringLiteral("24682468"), 10);
    QCOMPARE(messages.TakeLast(), QStringLiteral("Operation failed"));
    Initialise(form, demo, QStringLiteral("Demo Key 1b"), QString::fromLatin1(test::kSoPin),
               QStringLiteral("24682468"), 10);
    QCOMPARE(messages.TakeLast(), QStringLiteral("Operation succeeded"));
    demo = KeyPosition(form, QStringLiteral("Demo Key 1b"));
    QVERIFY(demo >= 0);
    // The new user PIN being accepted shows that the key really was set up again, beyond the
    // message saying so.
    Login(form, demo, QStringLiteral("24682468"));
    QVERIFY(messages.texts.isEmpty());
    QCOMPARE(form.Keys().KeyLoginState[demo], 2);
    QVERIFY(ReadFile(profile).contains("LabelName=Demo Key 1b"));

    // Change the SO PIN: a wrong old one counts a try; the new one works afterwards.
    admin = KeyPosition(form, QStringLiteral("Admin Key"));
    Select(form, {admin, 3, 1});
    Ui::SetSoPinPage* so = form.setSoPinPage()->ui();
    so->edtSPIN->setText(QStringLiteral("99999999"));
    so->edtNewSPIN1->setText(QStringLiteral("99887766"));
    so->edtNewSPIN2->setText(QStringLiteral("99887766"));
    form.setSoPinPage()->AcSetSOPINExecute();
    // One wrong entry out of ten leaves nine.
    QCOMPARE(messages.TakeLast(), QStringLiteral("The old PIN is wrong, you have 9 tries left"));
    // Only the old PIN is entered again; the two fields for the new one still hold 99887766 after
    // the refusal.
    so->edtSPIN->setText(QStringLiteral("11223344"));
    form.setSoPinPage()->AcSetSOPINExecute();
    QCOMPARE(messages.TakeLast(), QStringLiteral("Operation succeeded"));
    int32_t tries = 0;
    // Asks the key directly with the new PIN, where 0 means accepted, instead of relying on the
    // page's message.
    QCOMPARE(SoLogin(admin, QStringLiteral("99887766"), tries), 0);

    // Block the user PIN with three wrong PINs, then unlock it with the SO PIN.
    for (int i = 0; i < 3; ++i) {
        Login(form, admin, QStringLiteral("00000000"));
    }
    // This is the right PIN, so its refusal can only come from the block. TakeLast then returns
    // this last message and drops those of the three wrong attempts.
    Login(form, admin, QStringLiteral("55667788"));
    QCOMPARE(messages.TakeLast(), QStringLiteral("The USBKey is locked"));
    Select(form, {admin, 3, 2});
    Ui::UnlockPage* unlock = form.unlockPage()->ui();
    // This was the SO PIN until it was changed above, so its refusal also confirms that change.
    unlock->edtSPINForUnLock->setText(QStringLiteral("11223344"));
    unlock->edtUPINForUnlock1->setText(QStringLiteral("13571357"));
    unlock->edtUPINForUnlock2->setText(QStringLiteral("13571357"));
    form.unlockPage()->AcUnlockExecute();
    QCOMPARE(messages.TakeLast(), QStringLiteral("The old SO PIN is wrong"));
    // The fields for the new user PIN keep their values from the refused attempt.
    unlock->edtSPINForUnLock->setText(QStringLiteral("99887766"));
    form.unlockPage()->AcUnlockExecute();
    QCOMPARE(messages.TakeLast(), QStringLiteral("Operation succeeded"));
    Login(form, admin, QStringLiteral("13571357"));
    QVERIFY(messages.texts.isEmpty());
    QCOMPARE(form.Keys().KeyLoginState[admin], 2);

    // Write a real ISO 9660 image and read it back from the key.
    QTemporaryDir work;
    const QString image = MakeIsoImage(work);
    QVERIFY2(!image.isEmpty(), "xorriso or genisoimage is needed (scripts/deps installs xorriso)");
    const QByteArray imageBytes = ReadFile(image);
    // The upper bound is the page's own: a larger image would be refused for its size and the
    // write never tested.
    QVERIFY(imageBytes.size() > 64 * 1024 && imageBytes.size() <= IsoPage::kMaxImageSize);
    // In ISO 9660 the volume descriptors begin at sector 16, and 16 × 2048 = 32768 = 0x8000. The
    // first byte there is the descriptor's type; the mark CD001 follows it.
    QCOMPARE(imageBytes.mid(0x8001, 5), QByteArray("CD001"));
    Select(form, {admin, 3, 3});
    Ui::IsoPage* iso = form.isoPage()->ui();
    // A PIN the key doesn't have, tried first: the page must ask the key before it writes. The
    // path stays set for the second attempt.
    iso->edtUPINForDownISO->setText(QStringLiteral("12341234"));
    iso->edtPath->setText(image);
    form.isoPage()->AcDownISOExecute();
    QCOMPARE(messages.TakeLast(), QStringLiteral("Wrong user PIN"));
    iso->edtUPINForDownISO->setText(QStringLiteral("13571357"));
    // Half way through the image (the pauses between chunks are 100 ms).
    QTimer::singleShot(450, &form, [&form] { test::Snapshot(form, "iso-page.png"); });
    // The picture's timer can fire only because events are handled while the image is being
    // written; otherwise it would wait until after the download.
    form.isoPage()->AcDownISOExecute();
    QCOMPARE(messages.TakeLast(), QStringLiteral("Download succeeded"));
    QCOMPARE(iso->PBISO->value(), iso->PBISO->maximum());

    // From here on the program is left out: the key is found and read afresh, so a fault in how it
    // writes can't be hidden by how it reads.
    const test::SoftHsm::Discovery found = test::SoftHsm::discover();
    const int32_t handle = found.handleOf("Admin Key");
    QVERIFY(handle >= 0);
    const test::Probe probe;
    QVERIFY(probe.isValid());
    QByteArray expected = imageBytes;
    // The key stores whole sectors, so the expected image is filled up with zero bytes. An exact
    // multiple keeps its size, and one byte more than n sectors becomes n + 1.
    expected.resize((expected.size() + kSectorSize - 1) / kSectorSize * kSectorSize, '\0');
    // Going through uint32_t keeps the upper half of a 64-bit CK_SLOT_ID zero: -1 would become
    // 4294967295 and not a huge 64-bit number.
    const QByteArray onKey =
        probe.cdromImage(static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[handle])));
    // The sizes are compared first, as their two numbers tell more in a failure than the plain
    // true or false of the contents.
    QCOMPARE(onKey.size(), expected.size());
    QVERIFY(onKey == expected);
    // The folder is deleted when the test ends, so the program must no longer be pointed at it.
    AppPaths::SetExeDirForTesting(QString());
}

// Answers the first question No, every other as the recorder does.
class DecliningFirst : public Messages {
public:
    // The base class records the text whatever the answer. std::exchange returns the old flag
    // while setting it: false on the first call, which gives No, and true from then on. Any
    // message uses up that No, so none may appear before the question it is meant for.
    QMessageBox::StandardButton Show(const MessageRequest& request) override {
        const QMessageBox::StandardButton answer = Messages::Show(request);
        return std::exchange(m_declined, true) ? answer : QMessageBox::No;
    }

private:
    bool m_declined = false;
};

// Another program's AES key, data object and key pair without a certificate on the key:
// initialising tells of them, counted, before the certificates' question. No leaves every
// object on the key; Yes to both wipes them.
void TestAdminEndToEnd::initialisingTellsWhatElseGoes() {
    using namespace Qt::StringLiterals;
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Shared Key"}), 0);
    const test::SoftHsm::Discovery found = test::SoftHsm::discover();
    // handleOf gives an index into slotIds, while PKCS#11 calls want the slot id itself.
    const auto slot =
        static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[found.handleOf("Shared Key")]));
    QTemporaryDir dir;
    const QString module = QString::fromLocal8Bit(test::SoftHsm::modulePath());
    // The part common to the commands below; each adds its own action, and the PIN is handed over
    // separately.
    const QStringList tool{u"--module"_s, module, u"--token-label"_s, u"Shared Key"_s, u"--login"_s};
    QVERIFY(test::GenerateSecretKeyWithPkcs11Tool("Shared Key", test::kUserPin, "Other AES"));
    // No certificate is added for this pair, so the question about certificates wouldn't cover it.
    QCOMPARE(test::RunPkcs11Tool(tool + QStringList{u"--keypairgen"_s, u"--key-type"_s, u"rsa:1024"_s,
                                                    u"--id"_s, u"0c0c"_s, u"--label"_s, u"Waiting Pair"_s},
                                 test::kUserPin),
             0);
    QFile data(dir.filePath(u"data.bin"_s));
    QVERIFY(data.open(QIODevice::WriteOnly) && data.write("another program's") > 0);
    data.close();
    QCOMPARE(test::RunPkcs11Tool(tool + QStringList{u"--write-object"_s, data.fileName(), u"--type"_s,
                                                    u"data"_s, u"--application-label"_s, u"Other App"_s},
                                 test::kUserPin),
             0);
    QTemporaryDir exeDir;
    AppPaths::SetExeDirForTesting(exeDir.path());

    TMainForm form;
    form.show();
    QVERIFY(form.TokenLibReady);
    const int key = KeyPosition(form, QStringLiteral("Shared Key"));
    QVERIFY(key >= 0);
    {
        DecliningFirst messages;
        // Private objects are visible only after a login, and in PKCS#11 a login counts for all of
        // a program's sessions with the token. That lets the probe below see them too.
        Login(form, key, QString::fromLatin1(test::kUserPin));
        const qsizetype objects = test::Probe().objects(slot).size(); // the private key too, now
        // The pair is two objects, the AES key and the data object one each, which makes four. The
        // fifth is one that the question doesn't count.
        QCOMPARE(objects, 5);
        Initialise(form, key, QStringLiteral("Wiped"), QString::fromLatin1(test::kSoPin),
                   QString::fromLatin1(test::kUserPin), 10);
        // A single text: after the No, the question about certificates must not follow.
        QCOMPARE(messages.texts, QStringList{QStringLiteral(
                                     "Initialising also wipes what the USBKey holds besides certificates: "
                                     "1 key pair, 1 secret key, 1 data object of another application.\r"
                                     "Continue initialising?")});
        QCOMPARE(test::Probe().objects(slot).size(), objects);
    }
    // Made only after the block has ended. The destructor of the earlier sink resets the shared
    // one to null, which would disconnect this one if both were alive.
    Messages messages;
    Initialise(form, key, QStringLiteral("Wiped"), QString::fromLatin1(test::kSoPin),
               QString::fromLatin1(test::kUserPin), 10);
    // Three texts: the question about the other objects, the one about certificates, and the
    // result.
    QCOMPARE(messages.texts.size(), 3);
    QCOMPARE(messages.texts.last(), QStringLiteral("Operation succeeded"));
    // Whatever is on the key now must carry the program's own mark, so a foreign object that
    // survived fails here.
    for (const test::ProbedObject& object : test::Probe().objects(slot)) {
        QCOMPARE(object.value(CKA_APPLICATION), QByteArray("usbkey-admin key profile"));
    }
    AppPaths::SetExeDirForTesting(QString());
}

// The tests show real windows, which need the QApplication that this macro sets up; the guiless
// variant wouldn't do.
QTEST_MAIN(TestAdminEndToEnd)
#include "tst_admin_e2e.moc"
