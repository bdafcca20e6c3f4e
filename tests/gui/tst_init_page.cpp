/*
 * Drives the initialisation page of the real main form against a scripted fake key. A typical test
 * types an InitInput into the page, runs AcInitExecute or clicks the button, then compares the
 * message boxes, the recorded token_ calls, Initconfig.ini and the key tree. init() gives each
 * test a fresh fake, a form with one key and the initialise node selected; cleanup() takes them
 * down again. The path under test runs from length checks through the confirmations, the format
 * and the profile write to the rebuilt key list, and the tests stop it at different points to show
 * what has changed by then.
 */
#include "AppPaths.h"
#include "GuiTestSupport.h"
#include "InitPage.h"
#include "KeyInfoPage.h"
#include "PlatformError.h"
#include "TestFiles.h"
#include "ui_InitPage.h"
#include "ui_KeyInfoPage.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>

using namespace usbkey;

namespace {

// What the administrator types into the page.
struct InitInput {
    QString name = QStringLiteral("New Key");
    QString manufacturer = QStringLiteral("Corvane");
    QString issuer = QStringLiteral("Corvane");
    // Equals the SO PIN that init() gives the fake key, so an unchanged InitInput initialises it.
    // Change one and the other has to follow.
    QString soPin = QStringLiteral("87654321");
    QString userPin = QStringLiteral("12345678");
    int userMin = 4, userMax = 16, userTries = 10;
    int soMin = 4, soMax = 16, soTries = 10;
};

// The page's values in the order the profile table lists them.
struct PageValues {
    QStringList texts;  // name, manufacturer, issuer, SO PIN, user PIN
    QList<int> numbers; // user max, user min, user tries, SO max, SO min, SO tries
};

// Builds the expected image of one text field: cut to 32 bytes, then padded with zeros. The 9
// bytes of 发行者 get 23 zeros; a text of 32 bytes gets none and so has no terminator.
QByteArray Field(const QByteArray& bytes) {
    QByteArray field = bytes.left(32);
    field.resize(32, '\0');
    return field;
}

using usbkey::test::ReadFile;

// Replaces the whole file. Without the Text flag the bytes, line ends included, reach the disk as
// given. QVERIFY and QCOMPARE return from this helper only: a failure is recorded, but the calling
// test runs on.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

} // namespace

// Before the first QFETCH or addColumn instantiates QMetaTypeId for it.
Q_DECLARE_METATYPE(InitInput)

class TestInitPage : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function and every data row. The program directory has to be set
    // before the form exists, and the key has to be in the fake before the form lists its keys.
    void init() {
        Fake().Reset();
        // Some tests load the English table; without this reset the Chinese texts expected by
        // later tests would not match.
        ResetLanguageTable();
        QVERIFY(m_dir.isValid());
        // m_dir outlives the single tests, so the profile written by an earlier success is still
        // there. The result is ignored because there may be no file.
        QFile::remove(ProfilePath());
        AppPaths::SetExeDirForTesting(m_dir.path());
        FakeKey key;
        key.label = "Old Key";
        key.soPin = "87654321";
        Fake().AddKey(key);
        m_form = ShowMainForm();
        // The path gives child indexes from the top of the tree: the second number is the key, {0,
        // 0, 3} its administrator node and the last 0 the initialise node below that.
        Select(*m_form, {0, 0, 3, 0});
    }
    // Runs after a failed test too. The form goes first, so that it is destroyed while the program
    // directory still points to the temporary folder.
    void cleanup() {
        m_form.reset();
        AppPaths::SetExeDirForTesting(QString());
    }

    void pageShape();
    // Qt Test calls the slot with the _data suffix first and then runs the test once for each row.
    // The pair is matched by name, so both must be renamed together.
    void profileFillsThePage_data();
    void profileFillsThePage();
    void onlyTheInitialiseNodeReadsTheProfile();
    void enablingNeedsNameAndManufacturer_data();
    void enablingNeedsNameAndManufacturer();
    void checksInOrder_data();
    void checksInOrder();
    void declinedConfirmationChangesNothing();
    void parameterBlockByteForByte();
    void typedSpinValueIsBroughtToItsBound();
    void successWritesTheProfileAndRebuilds();
    void unwritableProfileIsReportedAfterTheKeyIsInitialised();
    void everyCallFailing_data();
    void everyCallFailing();
    void keysRediscoveredDuringTheConfirmation();
    void blankKeyIsShownAsUninitialised();
    void whatElseGoesIsAskedFirst_data();
    void whatElseGoesIsAskedFirst();
    void whatElseGoesIsCountedAgainAfterTheAnswers();

private:
    QString ProfilePath() const { return m_dir.filePath(QStringLiteral("Initconfig.ini")); }
    // The page belongs to the form; the pointer is good only until cleanup() resets m_form.
    Ui::InitPage* Page() const { return m_form->initPage()->ui(); }
    // Fills the page as a user would leave it. Qt cuts setText to the edit's maxLength and
    // setValue to the box's range, so a value outside those limits never arrives as written in
    // InitInput.
    void Type(const InitInput& in) {
        Ui::InitPage* ui = Page();
        ui->edtInit_KeyName->setText(in.name);
        ui->edtInit_GS->setText(in.manufacturer);
        // Despite its name this edit holds the issuer: the profile's Issuer value appears here.
        ui->edtInit_UnLockPIN->setText(in.issuer);
        ui->edtInit_SPIN->setText(in.soPin);
        ui->edtInit_UPIN->setText(in.userPin);
        ui->edtInit_PINlenMin->setValue(in.userMin);
        ui->edtInit_PINLenMax->setValue(in.userMax);
        ui->edtInit_MaxCount->setValue(in.userTries);
        ui->edtInit_SOPINlenMin->setValue(in.soMin);
        ui->edtInit_SOPINlenMax->setValue(in.soMax);
        ui->edtInit_MaxCount_SOPIN->setValue(in.soTries);
    }
    // Reads the page back in the order of PageValues, which puts each maximum before its minimum,
    // unlike InitInput and unlike the parameter block sent to the key.
    PageValues Values() const {
        Ui::InitPage* ui = Page();
        return {{ui->edtInit_KeyName->text(), ui->edtInit_GS->text(), ui->edtInit_UnLockPIN->text(),
                 ui->edtInit_SPIN->text(), ui->edtInit_UPIN->text()},
                {ui->edtInit_PINLenMax->value(), ui->edtInit_PINlenMin->value(),
                 ui->edtInit_MaxCount->value(), ui->edtInit_SOPINlenMax->value(),
                 ui->edtInit_SOPINlenMin->value(), ui->edtInit_MaxCount_SOPIN->value()}};
    }

    // One folder for the whole run, deleted with the test object; init() clears the profile in it.
    QTemporaryDir m_dir;
    std::unique_ptr<TMainForm> m_form;
};

// Checks the page as init() leaves it, with no profile present. The ranges checked here are what
// the clamping rows of the other tests rest on.
void TestInitPage::pageShape() {
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageInit);
    Ui::InitPage* ui = Page();
    QCOMPARE(ui->PCInit->count(), 3);
    QCOMPARE(ui->PCInit->currentIndex(), 0);
    QCOMPARE(ui->PCInit->tabText(0), QStringLiteral("基本信息"));
    QCOMPARE(ui->PCInit->tabText(1), QStringLiteral("SO PIN"));
    QCOMPARE(ui->PCInit->tabText(2), QStringLiteral("用户密码"));
    QCOMPARE(ui->lInit_keyname->text(), QStringLiteral("USBKey名称:"));
    QCOMPARE(ui->LInit_Model->text(), QStringLiteral("发行者:"));
    QCOMPARE(ui->LInit_TryCount_SOPIN->text(), QStringLiteral("SO PIN最大重试次数:"));
    QCOMPARE(ui->lINit_PINLenMax->text(), QStringLiteral("最大密码长度:"));
    QCOMPARE(ui->Button14->text(), QStringLiteral("初始化"));
    // Without a profile: the design's values, and "Z8" as window creation sets it.
    QCOMPARE(Values().texts, (QStringList{QStringLiteral("Z8"), QStringLiteral("Corvane"),
                                          QStringLiteral("Corvane"), QString(), QString()}));
    QCOMPARE(Values().numbers, (QList<int>{16, 4, 10, 16, 4, 10}));
    for (QSpinBox* spin :
         {ui->edtInit_PINlenMin, ui->edtInit_PINLenMax, ui->edtInit_SOPINlenMin, ui->edtInit_SOPINlenMax}) {
        QCOMPARE(spin->minimum(), 4);
        QCOMPARE(spin->maximum(), 16);
    }
    QCOMPARE(ui->edtInit_MaxCount->minimum(), 1);
    QCOMPARE(ui->edtInit_MaxCount_SOPIN->maximum(), 15);
    QCOMPARE(ui->edtInit_SPIN->echoMode(), QLineEdit::Password);
    // The limit counts characters, while the key's field is 32 bytes. 16 Chinese characters fit
    // the edit but take 48 bytes, hence the separate byte check tried in checksInOrder.
    QCOMPARE(ui->edtInit_UPIN->maxLength(), 16);
    // The edit takes 32 characters, one more than the label field can hold together with its
    // terminating zero; the page has to refuse that case itself.
    QCOMPARE(ui->edtInit_KeyName->maxLength(), 32);
    QCOMPARE(ui->edtInit_GS->maxLength(), 32);
}

void TestInitPage::profileFillsThePage_data() {
    QTest::addColumn<QByteArray>("file"); // "-" for no file
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QList<int>>("numbers");

    const QStringList design{QStringLiteral("Z8"), QStringLiteral("Corvane"), QStringLiteral("Corvane"),
                             QString(), QString()};
    // A profile that exists but lacks a text key empties the edit, whereas a missing profile
    // leaves the page alone.
    const QStringList empty(5, QString());
    QTest::newRow("no profile leaves the page")
        << QByteArray("-") << design << QList<int>{16, 4, 10, 16, 4, 10};
    QTest::newRow("empty profile: defaults within the bounds")
        << QByteArray() << empty << QList<int>{16, 4, 10, 16, 4, 10};
    // Hexadecimal is read as a number: 0x0C becomes 12 user tries, the third number.
    QTest::newRow("0x0C user retries")
        << QByteArray("[InitData]\nuPinRetryTimes=0x0C\n") << empty << QList<int>{16, 4, 12, 16, 4, 10};
    // Text that is no number falls back to the default, here 4, without a message.
    QTest::newRow("abc minimum") << QByteArray("[InitData]\nminUPINLen=abc\n") << empty
                                 << QList<int>{16, 4, 10, 16, 4, 10};
    QTest::newRow("20 SO retries shows 15")
        << QByteArray("[InitData]\nsoPinRetryTimes=20\n") << empty << QList<int>{16, 4, 10, 16, 4, 15};
    // Each value is raised to the lower end of its own box: length 1 becomes 4, 0 tries become 1
    // and length -3 becomes 4.
    QTest::newRow("below the bounds shows the lower bound")
        << QByteArray("[InitData]\nminUPINLen=1\nuPinRetryTimes=0\nmaxSOPINLen=-3\n") << empty
        << QList<int>{16, 4, 1, 4, 4, 10};
    // All values differ from the defaults and the numbers differ from each other, so a key read
    // into the wrong box shows up. The expected list again has maximum, minimum and tries for the
    // user, then for the SO PIN.
    QTest::newRow("every value") << QByteArray(
                                        "[InitData]\nLabelName=钥匙 A\nmanufacture=Maker\nIssuer=CA\n"
                                        "default_sopin=11112222\ndefault_upin=3333\nuPinRetryTimes=3\n"
                                        "soPinRetryTimes=5\nminUPINLen=6\nmaxUPINLen=12\nminSOPINLen=8\n"
                                        "maxSOPINLen=14\n")
                                 << QStringList{QStringLiteral("钥匙 A"), QStringLiteral("Maker"),
                                                QStringLiteral("CA"), QStringLiteral("11112222"),
                                                QStringLiteral("3333")}
                                 << QList<int>{12, 6, 3, 14, 8, 5};
}

void TestInitPage::profileFillsThePage() {
    QFETCH(QByteArray, file);
    QFETCH(QStringList, texts);
    QFETCH(QList<int>, numbers);
    // "-" stands for no file at all; an empty array writes an empty file, which is a different
    // case.
    if (file != "-") {
        WriteFile(ProfilePath(), file);
    }
    RecordingMessages messages;
    // init() selected the initialise node before the file was written. Leaving it and coming back
    // makes the page read the profile now.
    Select(*m_form, {0, 0, 3, 1});
    Select(*m_form, {0, 0, 3, 0});
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageInit);
    QCOMPARE(Values().texts, texts);
    QCOMPARE(Values().numbers, numbers);
    // Values that cannot be read or lie out of range are replaced silently.
    QVERIFY(messages.shown.empty());
}

// Follows the name edit through changes of node to tell a page that is merely shown from one that
// is filled from the profile.
void TestInitPage::onlyTheInitialiseNodeReadsTheProfile() {
    Type(InitInput{});
    WriteFile(ProfilePath(), "[InitData]\nLabelName=From File\n");
    // The administrator node shows the page as it is.
    Select(*m_form, {0, 0, 3});
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageInit);
    QCOMPARE(Values().texts[0], QStringLiteral("New Key"));
    // The initialise node reads the profile, every time.
    Select(*m_form, {0, 0, 3, 0});
    QCOMPARE(Values().texts[0], QStringLiteral("From File"));
    Page()->edtInit_KeyName->setText(QStringLiteral("Typed"));
    // The node must be left first; coming back to it is what triggers the next read.
    Select(*m_form, {0, 0, 3, 1});
    Select(*m_form, {0, 0, 3, 0});
    QCOMPARE(Values().texts[0], QStringLiteral("From File"));
    // Without the file the typed values stay.
    Page()->edtInit_KeyName->setText(QStringLiteral("Typed"));
    QVERIFY(QFile::remove(ProfilePath()));
    Select(*m_form, {0, 0, 3, 1});
    Select(*m_form, {0, 0, 3, 0});
    QCOMPARE(Values().texts[0], QStringLiteral("Typed"));
}

void TestInitPage::enablingNeedsNameAndManufacturer_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<bool>("enabled");
    const QString z8 = QStringLiteral("Z8");
    const QString maker = QStringLiteral("Corvane");
    QTest::newRow("both") << z8 << maker << true;
    // The text is not trimmed: a single space is enough to enable the action.
    QTest::newRow("a blank name counts") << QStringLiteral(" ") << maker << true;
    QTest::newRow("no name") << QString() << maker << false;
    QTest::newRow("no manufacturer") << z8 << QString() << false;
}

void TestInitPage::enablingNeedsNameAndManufacturer() {
    QFETCH(QString, name);
    QFETCH(QString, manufacturer);
    QFETCH(bool, enabled);
    InitInput in;
    in.name = name;
    in.manufacturer = manufacturer;
    // Issuer and PINs are emptied in every row to show that they have no say in whether the action
    // is enabled; wrong PINs are refused only when it runs.
    in.issuer.clear();
    in.soPin.clear();
    in.userPin.clear();
    Type(in);
    // Brings the action up to date with the typed texts before its state is read.
    m_form->RunActionUpdates();
    QCOMPARE(m_form->initPage()->AcInit->isEnabled(), enabled);
    // The button has to follow its action; both are checked because they are separate objects.
    QCOMPARE(Page()->Button14->isEnabled(), enabled);
}

// Each row gives the typed input, the scripted answer of the key and the full list of messages
// expected. A row with 0 format calls must be stopped by a check before the confirmation appears.
void TestInitPage::checksInOrder_data() {
    QTest::addColumn<InitInput>("input");
    QTest::addColumn<int>("formatStatus"); // scripted answer of token_format; -1 none
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("focus"); // the edit that has the focus after a refusal
    QTest::addColumn<int>("formatCalls");

    const QString confirm = QStringLiteral("初始化后USBKey中证书将清除\r是否继续初始化？");
    const QStringList done{confirm, QStringLiteral("操作成功")};
    const QString soE2 = QStringLiteral("SO PIN不符合长度要求！");
    const QString uE2 = QStringLiteral("用户PIN码不符合长度要求！");
    const QString len = QStringLiteral("参数超出范围");
    // Keeps the values in the order of the columns above. The row takes a copy of the input, so
    // the shared variable can be set back to its defaults and altered for the next row.
    auto row = [](const char* name, const InitInput& in, int status, const QStringList& shown,
                  const char* focus, int calls) {
        QTest::newRow(name) << in << status << shown << QString::fromLatin1(focus) << calls;
    };
    InitInput in;
    row("everything valid", in, -1, done, "", 1);

    in = {};
    // Both PINs are wrong here, but only the SO PIN message may appear: the first failing check
    // ends the run.
    in.soPin = QStringLiteral("123");
    in.userPin = QStringLiteral("1");
    row("SO PIN of 3 before a wrong user PIN", in, -1, {soE2}, "", 0);
    in = {};
    // 9 characters against a maximum lowered to 8; the box's own range up to 16 would allow them.
    in.soPin = QStringLiteral("123456789");
    in.soMax = 8;
    row("SO PIN above the SO maximum", in, -1, {soE2}, "", 0);
    in = {};
    in.userPin = QStringLiteral("123456789");
    in.userMax = 8;
    row("user PIN above the user maximum", in, -1, {uE2}, "", 0);
    in = {};
    // 4 characters, 12 bytes in UTF-8.
    in.userPin = QStringLiteral("口令口令");
    row("4 Chinese characters meet a minimum of 4", in, -1, done, "", 1);
    in = {};
    // Nothing can be at least 12 and at most 8 long; the 10 characters used here break both
    // limits. The page has no message of its own for crossed limits.
    in.soMin = 12;
    in.soMax = 8;
    in.soPin = QStringLiteral("1234567890");
    row("SO minimum above maximum refuses every PIN", in, -1, {soE2}, "", 0);
    in = {};
    in.userMin = 12;
    in.userMax = 8;
    row("user minimum above maximum refuses every PIN", in, -1, {uE2}, "", 0);
    in = {};
    // 11 characters lie within 4 to 16, but at 3 bytes each they need 33 bytes, one more than the
    // field. The refusal uses the same text as a wrong length.
    in.soPin = QString(11, u'口');
    row("SO PIN longer than its 32-byte field", in, -1, {soE2}, "", 0);
    in = {};
    in.userPin = QString(16, u'口');
    row("user PIN longer than its 32-byte field", in, -1, {uE2}, "", 0);
    in = {};
    // 31 bytes and the terminating zero fill the 32-byte label field exactly: the longest name
    // allowed.
    in.name = QString(31, u'n');
    row("name of 31 bytes", in, -1, done, "", 1);
    in = {};
    // One byte more would leave no room for the zero, so the name is refused and gets the focus.
    in.name = QString(32, u'n');
    row("name of 32 bytes", in, -1, {len}, "edtInit_KeyName", 0);
    in = {};
    in.name = QString(11, u'名');
    row("name of 33 UTF-8 bytes", in, -1, {len}, "edtInit_KeyName", 0);
    in = {};
    // Manufacturer and issuer may fill their fields completely, unlike the name. The issuer is 10
    // times 3 bytes plus 2, which is 32.
    in.manufacturer = QString(32, u'm');
    in.issuer = QString(10, u'发') + QStringLiteral("ab");
    row("manufacturer and issuer of 32 bytes", in, -1, done, "", 1);
    in = {};
    in.manufacturer = QString(11, u'厂');
    row("manufacturer of 33 bytes", in, -1, {len}, "edtInit_GS", 0);
    in = {};
    in.issuer = QString(11, u'发');
    row("issuer of 33 bytes", in, -1, {len}, "edtInit_UnLockPIN", 0);
    in = {};
    // Name and SO PIN are both wrong; the PIN message wins and the name is not reached.
    in.name = QString(32, u'n');
    in.soPin = QStringLiteral("1");
    row("PIN lengths come before the name", in, -1, {soE2}, "", 0);
    in = {};
    // 0xA0 gives the plain failure text, while the next row's 0x30 is shown as a code of eight
    // hexadecimal digits. Both are refused by the key itself, so the confirmation has been
    // answered and one format call is counted.
    row("wrong SO PIN of an initialised key", in, 0xA0, {confirm, QStringLiteral("操作失败")}, "", 1);
    row("the key refuses for another reason", in, 0x30,
        {confirm, QStringLiteral("操作失败 ErrorCode :String=  = 0x00000030")}, "", 1);
}

void TestInitPage::checksInOrder() {
    QFETCH(InitInput, input);
    QFETCH(int, formatStatus);
    QFETCH(QStringList, messages);
    QFETCH(QString, focus);
    QFETCH(int, formatCalls);
    if (formatStatus != -1) {
        Fake().Script("token_format", formatStatus);
    }
    // State 2 is the login whose end is checked below.
    m_form->Keys().KeyLoginState[0] = 2;
    // Opening the form has already searched for keys, so only the increase from here on counts.
    const int finds = Fake().CallCount("token_find");
    RecordingMessages shown;
    Type(input);
    m_form->initPage()->AcInitExecute();

    QCOMPARE(shown.Texts(), messages);
    // Only the confirmation asks Yes or No, and it must belong to the main form; every other box
    // has to pass IsNotice.
    for (const MessageRequest& m : shown.shown) {
        if (m.text.startsWith(QStringLiteral("初始化后"))) {
            QCOMPARE(m.icon, QMessageBox::Question);
            QCOMPARE(m.buttons, QMessageBox::Yes | QMessageBox::No);
            QCOMPARE(m.title, QStringLiteral("提示"));
            QCOMPARE(m.owner, m_form.get());
        } else {
            QVERIFY(IsNotice(m, *m_form));
        }
    }
    if (!focus.isEmpty()) {
        // The window's own focusWidget is asked, which gives an answer even when the window is not
        // the active one on the desktop.
        QCOMPARE(m_form->focusWidget(), Find<QWidget>(*m_form, focus.toLatin1().constData()));
    }
    QCOMPARE(Fake().CallCount("token_format"), formatCalls);
    const bool success = messages.endsWith(QStringLiteral("操作成功"));
    // Only a success writes the profile and rebuilds the key list.
    QCOMPARE(QFile::exists(ProfilePath()), success);
    QCOMPARE(Fake().CallCount("token_find"), finds + (success ? 1 : 0));
    // Any initialisation, even a refused one, ends the login; a refused check does not.
    QCOMPARE(m_form->Keys().KeyLoginState[0], formatCalls == 1 ? 1 : 2);
    // The page keeps what was typed.
    if (!success) {
        // Left out after a success, since the rebuild then moves to another page.
        QCOMPARE(Values().texts,
                 (QStringList{input.name, input.manufacturer, input.issuer, input.soPin, input.userPin}));
    }
}

void TestInitPage::declinedConfirmationChangesNothing() {
    Type(InitInput{});
    m_form->Keys().KeyLoginState[0] = 2;
    RecordingMessages shown;
    // Answers the next question with No. With nothing queued, as in the other tests, the question
    // counts as answered with Yes.
    shown.answers.push_back(QMessageBox::No);
    m_form->initPage()->AcInitExecute();
    QCOMPARE(shown.Texts(), QStringList{QStringLiteral("初始化后USBKey中证书将清除\r是否继续初始化？")});
    QCOMPARE(Fake().CallCount("token_format"), 0);
    QVERIFY(!QFile::exists(ProfilePath()));
    QCOMPARE(m_form->Keys().KeyLoginState[0], 2);
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageInit);
}

// Compares the block handed to token_format with one built by hand: five 32-byte texts, then six
// single bytes. Whether the key accepts the values is not checked here.
void TestInitPage::parameterBlockByteForByte() {
    InitInput in;
    // The spaces at both ends must reach the key: 14 bytes of UTF-8 followed by 18 zeros.
    in.name = QStringLiteral("  名字 Key  ");
    in.manufacturer = QString(32, u'M'); // fills its field: no terminating zero
    in.issuer = QStringLiteral("发行者");
    in.soPin = QStringLiteral("SO-口令-1");
    in.userPin = QStringLiteral("user1234");
    // The six numbers all differ, so two swapped bytes in the block cannot go unnoticed.
    in.userTries = 11;
    in.soTries = 12;
    in.userMin = 5;
    in.userMax = 13;
    in.soMin = 6;
    in.soMax = 14;
    Type(in);
    RecordingMessages shown;
    m_form->initPage()->AcInitExecute();
    QCOMPARE(Fake().CallCount("token_format"), 1);
    const FakeCall call = Fake().LastCall("token_format");
    QCOMPARE(call.Int("key"), 0);
    // The last six bytes are user tries 11, SO tries 12, user minimum 5, user maximum 13, SO
    // minimum 6 and SO maximum 14. The explicit length makes all six count as data.
    const QByteArray expected = Field(in.name.toUtf8()) + Field(in.manufacturer.toUtf8()) +
                                Field(in.issuer.toUtf8()) + Field(in.soPin.toUtf8()) +
                                Field(in.userPin.toUtf8()) + QByteArray("\x0B\x0C\x05\x0D\x06\x0E", 6);
    // 5 times 32 plus 6.
    QCOMPARE(expected.size(), 166);
    QCOMPARE(call.Bytes("params"), expected);
    // The label field keeps room for its terminating zero.
    in.name = QString(31, u'L');
    Type(in);
    m_form->initPage()->AcInitExecute();
    // 31 letters and one zero: the field ends exactly with its terminator.
    QCOMPARE(Fake().LastCall("token_format").Bytes("params").left(32), QByteArray(31, 'L') + '\0');
}

void TestInitPage::typedSpinValueIsBroughtToItsBound() {
    Type(InitInput{});
    // "1" could still become 10 to 16 while typing; once taken it is the nearest bound, 4.
    QSpinBox* minimum = Page()->edtInit_PINlenMin;
    // Without the selection the typed digit would be added to the 4 already in the box instead of
    // replacing it.
    minimum->selectAll();
    QTest::keyClicks(minimum, QStringLiteral("1"));
    QCOMPARE(minimum->text(), QStringLiteral("1"));
    RecordingMessages shown;
    m_form->initPage()->AcInitExecute();
    QCOMPARE(minimum->value(), 4);
    // Offset 162 is the user minimum: 160 bytes of text come first, then the two try counts.
    QCOMPARE(Fake().LastCall("token_format").Bytes("params").at(162), '\x04');
}

// Runs a full success on the second of two keys through the button, so that the right key index,
// the rewritten profile and the return to the first key can all be seen.
void TestInitPage::successWritesTheProfileAndRebuilds() {
    WriteFile(ProfilePath(),
              "[InitData]\r\ndefault_sopin=87654321\r\ndefault_upin=12345678\r\nISOFile=/a.iso\r\n");
    Fake().AddKey(); // a second key, so the rebuild's return to key 0 shows
    // The form lists a key added to the fake only after a rebuild; the selection below needs its
    // node.
    m_form->Keys().RebuildKeyList();
    Select(*m_form, {0, 1, 3, 0});
    QCOMPARE(m_form->Keys().CurKeyIndex, 1);
    // Shows that the PINs come from the file when the node is selected, before others are typed
    // over them.
    QCOMPARE(Values().texts[3], QStringLiteral("87654321"));
    InitInput in;
    in.name = QStringLiteral("Fresh Key");
    in.issuer = QStringLiteral("Issuer");
    in.soPin = QStringLiteral("12345678"); // the second key's SO PIN (the fake's default)
    in.userPin = QStringLiteral("24682468");
    in.userTries = 7;
    in.soMax = 12;
    Type(in);
    RecordingMessages shown;
    // Uses the button rather than the page's method, so its connection to the action is covered as
    // well.
    QTest::mouseClick(Page()->Button14, Qt::LeftButton);
    QCOMPARE(shown.Texts(), (QStringList{QStringLiteral("初始化后USBKey中证书将清除\r是否继续初始化？"),
                                         QStringLiteral("操作成功")}));
    // The format must go to the selected key, index 1, not to the first one.
    QCOMPARE(Fake().LastCall("token_format").Int("key"), 1);
    QCOMPARE(Fake().Key(1).userPin, QByteArray("24682468"));

    // The key list is rebuilt: the new name, key 0's information page, nobody logged in.
    QCOMPARE(KeyListRoot(*m_form)->child(1)->text(0), QStringLiteral("Fresh Key"));
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageKeyInfo);
    QCOMPARE(m_form->Keys().CurKeyIndex, 0);
    // The list shows the first key's old name, which proves that the page was filled for key 0 and
    // not for the key just initialised.
    QCOMPARE(m_form->keyInfoPage()->ui()->lv->item(0, 1)->text(), QStringLiteral("Old Key"));
    QCOMPARE(m_form->Keys().KeyLoginState[1], 1);

    // The profile holds the page's values; the PIN keys keep what the file held.
    QCOMPARE(
        ReadFile(ProfilePath()),
        QByteArray(
            "[InitData]\r\ndefault_sopin=87654321\r\ndefault_upin=12345678\r\nISOFile=\r\n"
            "LabelName=Fresh Key\r\nmanufacture=Corvane\r\nIssuer=Issuer\r\nuPinRetryTimes=7\r\n"
            "soPinRetryTimes=10\r\nminUPINLen=4\r\nmaxUPINLen=16\r\nminSOPINLen=4\r\nmaxSOPINLen=12\r\n"));
}

// The profile is written after the format but before the rebuild and the success message. A
// failing write therefore leaves an initialised key, an ended login, no success message and the
// old key list.
void TestInitPage::unwritableProfileIsReportedAfterTheKeyIsInitialised() {
    // The folder is never created, so the profile cannot be written there.
    AppPaths::SetExeDirForTesting(m_dir.filePath(QStringLiteral("missing-folder")));
    Type(InitInput{});
    m_form->Keys().KeyLoginState[0] = 2;
    const int finds = Fake().CallCount("token_find");
    RecordingMessages shown;
    // The error is not handled inside the page; it passes through to whoever ran the action.
    QVERIFY_THROWS_EXCEPTION(PlatformError, m_form->initPage()->AcInitExecute());
    QCOMPARE(shown.Texts(), QStringList{QStringLiteral("初始化后USBKey中证书将清除\r是否继续初始化？")});
    QCOMPARE(Fake().Key(0).label, QByteArray("New Key"));
    // No new search for keys: the exception came before the rebuild.
    QCOMPARE(Fake().CallCount("token_find"), finds);
    QCOMPARE(m_form->Keys().KeyLoginState[0], 1);
}

// Each entry point an initialisation reaches, failing with a status a key can answer there:
// the format itself, then the discovery that follows a success. A refused format leaves the
// key, the profile and the tree as they were; once the key is initialised, a failing
// discovery is the key list's to show, and the success is still reported.
void TestInitPage::everyCallFailing_data() {
    QTest::addColumn<QByteArray>("entryPoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");      // after the confirmation
    QTest::addColumn<bool>("initialised");     // the key has the new name, the profile the page's values
    QTest::addColumn<QStringList>("keyNodes"); // under the key-list root afterwards
    QTest::addColumn<int>("keyCount");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("loginState"); // of key 0

    const QString failed = QStringLiteral("操作失败");
    // The placeholder takes the status as eight hexadecimal digits, for example 00000032 for a
    // removed key.
    const QString code = QStringLiteral("操作失败 ErrorCode :String=  = 0x%1");
    const QString done = QStringLiteral("操作成功");
    const QStringList old{QStringLiteral("Old Key")};
    const QStringList fresh{QStringLiteral("New Key")};
    const QStringList failureNode{QStringLiteral("获取USBKey信息失败")};
    // The return type has to be spelled out: a plain auto would return QTestData by value, and Qt
    // does not let it be copied.
    const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    row("format, key pulled out") << QByteArray("token_format") << int(Status::DeviceRemoved)
                                  << code.arg(QStringLiteral("00000032")) << false << old << 1
                                  << int(TMainForm::PageInit) << 1;
    // A blocked SO PIN gets the text without a code, like the wrong SO PIN in checksInOrder.
    row("format, SO PIN blocked") << QByteArray("token_format") << int(Status::PinLocked) << failed << false
                                  << old << 1 << int(TMainForm::PageInit) << 1;
    row("format, a PIN outside what the key takes")
        << QByteArray("token_format") << int(Status::PinLenRange) << code.arg(QStringLiteral("000000A2"))
        << false << old << 1 << int(TMainForm::PageInit) << 1;
    row("format, the try could not be counted")
        << QByteArray("token_format") << int(Status::PinNotCounted) << code.arg(QStringLiteral("0A000050"))
        << false << old << 1 << int(TMainForm::PageInit) << 1;
    // The search itself fails, so no key is counted and the root carries only the failure node;
    // key 0 has login state 0.
    row("discovery, search") << QByteArray("token_find") << 1 << done << true << failureNode << 0
                             << int(TMainForm::PageKeyInfo) << 0;
    // Here the search did find the key, so the count is 1 although the node still reports a
    // failure.
    row("discovery, connect") << QByteArray("token_connect") << int(Status::DeviceRemoved) << done << true
                              << failureNode << 1 << int(TMainForm::PageKeyInfo) << 0;
    // A key that was found but cannot be read leaves the page where it was.
    // The page of a key the list could not read again is left for the key information page.
    row("discovery, key information") << QByteArray("token_get_info") << int(Status::DeviceRemoved) << done
                                      << true << failureNode << 1 << int(TMainForm::PageKeyInfo) << 0;
    // The name was read before the PIN state failed, so the key appears under its new name and the
    // login state is 1.
    row("discovery, PIN state") << QByteArray("token_get_pin_state") << int(Status::DeviceRemoved) << done
                                << true << fresh << 1 << int(TMainForm::PageKeyInfo) << 1;
}

void TestInitPage::everyCallFailing() {
    QFETCH(QByteArray, entryPoint);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(bool, initialised);
    QFETCH(QStringList, keyNodes);
    QFETCH(int, keyCount);
    QFETCH(int, page);
    QFETCH(int, loginState);
    Type(InitInput{});
    m_form->Keys().KeyLoginState[0] = 2;
    RecordingMessages shown;
    // Set only after the form is up, so the calls made while opening it are not affected, only
    // those of the initialisation.
    Fake().Script(entryPoint.constData(), status);
    m_form->initPage()->AcInitExecute();
    // The script lasts until it is cleared; it must not fail calls made after the run.
    Fake().ClearScripts();

    QCOMPARE(shown.Texts(),
             (QStringList{QStringLiteral("初始化后USBKey中证书将清除\r是否继续初始化？"), message}));
    // Index 1 exists here because the comparison above has already ended the test if there were
    // not two messages.
    QVERIFY(IsNotice(shown.shown[1], *m_form));
    QCOMPARE(Fake().Key(0).label, initialised ? QByteArray("New Key") : QByteArray("Old Key"));
    QCOMPARE(QFile::exists(ProfilePath()), initialised);
    QStringList nodes;
    for (int i = 0; i < KeyListRoot(*m_form)->childCount(); ++i) {
        nodes << KeyListRoot(*m_form)->child(i)->text(0);
    }
    QCOMPARE(nodes, keyNodes);
    QCOMPARE(m_form->Keys().KeyCount, keyCount);
    QCOMPARE(int(m_form->CurrentPage()), page);
    QCOMPARE(m_form->Keys().KeyLoginState[0], loginState);
    // A failure on any of these paths must not leave the wait cursor on.
    QVERIFY(QApplication::overrideCursor() == nullptr);
}

// Proves that a key taking over index 0 while the question is open cannot be initialised by
// mistake. With the same SO PIN on both keys, the PIN would not stop it.
void TestInitPage::keysRediscoveredDuringTheConfirmation() {
    // A second key with the same SO PIN, as keys of one batch have.
    FakeKey second;
    second.label = "Second Key";
    second.soPin = "87654321";
    // The container is the witness: a format would remove it.
    second.AddContainer("Keep");
    Fake().AddKey(second);
    m_form->Keys().RebuildKeyList();
    Select(*m_form, {0, 0, 3, 0});
    Type(InitInput{});
    // The first key is pulled out while the question is open, and a rebuild is asked for
    // in its event loop: the second key would become key 0.
    ActingDuringQuestion shown([this] {
        // From here on the second key is Key(0) in the fake, which is why the checks at the end
        // use that index.
        Fake().UnplugKey(0);
        m_form->Keys().RebuildKeyList();
    });
    m_form->initPage()->AcInitExecute();

    // The question held the keys' numbering: the key the administrator confirmed is gone
    // and says so; no other key is initialised in its place.
    QCOMPARE(shown.Texts(), (QStringList{QStringLiteral("初始化后USBKey中证书将清除\r是否继续初始化？"),
                                         QStringLiteral("操作失败 ErrorCode :String=  = 0x00000032")}));
    // The call was made, for the confirmed key, and came back with 0x32; it was not repeated for
    // the other one.
    QCOMPARE(Fake().CallCount("token_format"), 1);
    QVERIFY(!QFile::exists(ProfilePath()));
    // The rebuild asked for runs once the initialisation is over.
    QTRY_COMPARE(KeyListRoot(*m_form)->child(0)->text(0), QStringLiteral("Second Key"));
    QCOMPARE(Fake().Key(0).label, QByteArray("Second Key"));
    QCOMPARE(Fake().Key(0).containers.size(), std::size_t(1));
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageKeyInfo);
}

// Follows a key without a name from the tree, through a change of language, to its first
// initialisation.
void TestInitPage::blankKeyIsShownAsUninitialised() {
    FakeKey blank;
    blank.label.clear();
    blank.serialNumber.clear();
    blank.initialised = false;
    Fake().AddKey(blank);
    FakeKey blankWithSerial = blank;
    // A label of spaces only counts as no label. The serial number then tells this key from other
    // blank ones; the first blank key has none and gets the bare text.
    blankWithSerial.label = "   ";
    blankWithSerial.serialNumber = "A1B2C3";
    Fake().AddKey(blankWithSerial);
    m_form->Keys().RebuildKeyList();
    QTreeWidgetItem* root = KeyListRoot(*m_form);
    QCOMPARE(root->child(0)->text(0), QStringLiteral("Old Key"));
    QCOMPARE(root->child(1)->text(0), QStringLiteral("未初始化的USBKey"));
    QCOMPARE(root->child(2)->text(0), QStringLiteral("未初始化的USBKey (A1B2C3)"));
    Select(*m_form, {0, 2});
    QCOMPARE(m_form->keyInfoPage()->ui()->lv->item(0, 1)->text(),
             QStringLiteral("未初始化的USBKey (A1B2C3)"));
    QCOMPARE(m_form->keyInfoPage()->ui()->lv->item(3, 1)->text(), QStringLiteral("A1B2C3"));

    LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
    // Node texts are made when the list is built, so the new language shows only after a rebuild.
    m_form->Keys().RebuildKeyList();
    QCOMPARE(KeyListRoot(*m_form)->child(1)->text(0), QStringLiteral("Uninitialised key"));

    // Initialising the blank key gives it its name.
    Select(*m_form, {0, 1, 3, 0});
    InitInput in;
    in.name = QStringLiteral("Third Key");
    // A blank key has no SO PIN to match: a PIN that fits the length limits is accepted. On the
    // key from init() it would have to be the right one.
    in.soPin = QStringLiteral("anything");
    Type(in);
    RecordingMessages shown;
    m_form->initPage()->AcInitExecute();
    QCOMPARE(shown.Texts().last(), QStringLiteral("Operation succeeded"));
    QCOMPARE(KeyListRoot(*m_form)->child(1)->text(0), QStringLiteral("Third Key"));
}

Q_DECLARE_METATYPE(FakeFormatWipes)

void TestInitPage::whatElseGoesIsAskedFirst_data() {
    QTest::addColumn<bool>("english");
    // The numbers in braces stand for key pairs, secret keys, data objects of other applications,
    // other objects and, last, whether private objects could not be seen.
    QTest::addColumn<FakeFormatWipes>("wipes");
    QTest::addColumn<int>("failingCount"); // the count that fails (0x30); 0 none
    QTest::addColumn<QString>("first");    // the question asked before the certificates' one; empty: none
    QTest::addColumn<bool>("answerYes");

    // With nothing to report the extra question is left out and the certificates' one comes first.
    QTest::newRow("nothing else") << false << FakeFormatWipes{} << 0 << QString() << true;
    QTest::newRow("every kind, in English")
        << true << FakeFormatWipes{2, 1, 3, 4, 0} << 0
        << QStringLiteral("Initialising also wipes what the USBKey holds besides certificates: 2 key pairs, "
                          "1 secret key, 3 data objects of other applications, 4 other objects.\r"
                          "Continue initialising?")
        << true;
    // Covers the singular forms. The secret keys, with a count of 0, are not mentioned at all.
    QTest::newRow("one of each, in English")
        << true << FakeFormatWipes{1, 0, 1, 1, 0} << 0
        << QStringLiteral("Initialising also wipes what the USBKey holds besides certificates: 1 key pair, "
                          "1 data object of another application, 1 other object.\rContinue initialising?")
        << true;
    // The unseen private objects add a sentence without a number, since they cannot be counted
    // before a login.
    QTest::newRow("counted, and private objects unseen")
        << false << FakeFormatWipes{0, 2, 0, 0, 1} << 0
        << QStringLiteral("初始化还将清除USBKey上证书以外的内容：2个秘密密钥。\r"
                          "私有对象只有用用户PIN登录后才能看到，未计入其中，但也将被清除。\r是否继续初始化？")
        << true;
    QTest::newRow("private objects unseen alone")
        << false << FakeFormatWipes{0, 0, 0, 0, 1} << 0
        << QStringLiteral("私有对象只有用用户PIN登录后才能看到，未计入其中，但也将被清除。\r是否继续初始化？")
        << true;
    // The first count fails, so the question speaks of everything on the key. A later count works
    // and finds a key pair, but that is already covered and must not raise another question.
    QTest::newRow("the key cannot be counted, then can")
        << false << FakeFormatWipes{1, 0, 0, 0, 0} << 1
        << QStringLiteral("无法读取USBKey上的其他内容，初始化将清除USBKey上的全部内容。\r是否继续初始化？")
        << true;
    // No at the first question has to end the run: the certificates' question must not follow.
    QTest::newRow("No to what else goes")
        << false << FakeFormatWipes{1, 1, 1, 0, 0} << 0
        << QStringLiteral(
               "初始化还将清除USBKey上证书以外的内容：1个密钥对、1个秘密密钥、1个其他应用程序的数据对象。\r"
               "是否继续初始化？")
        << false;
}

// Before the question about the certificates, the window tells what else initialising
// wipes, counted by kind; only Yes goes on to that question, and only Yes to both wipes.
void TestInitPage::whatElseGoesIsAskedFirst() {
    QFETCH(bool, english);
    QFETCH(FakeFormatWipes, wipes);
    QFETCH(int, failingCount);
    QFETCH(QString, first);
    QFETCH(bool, answerYes);

    if (english) {
        LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
    }
    Fake().Key(0).formatWipes = wipes;
    // Stands for what the certificates' question is about; it is not part of the counts above and
    // shows at the end whether the key was wiped.
    Fake().Key(0).AddContainer("Kept");
    if (failingCount > 0) {
        Fake().Script("token_format_wipes", 0x30, failingCount); // only that call fails
    }
    Type(InitInput{});
    RecordingMessages shown;
    if (!answerYes) {
        shown.answers.push_back(QMessageBox::No);
    }
    m_form->initPage()->AcInitExecute();

    // Taken from the language table, so the same check serves both languages; it has to come after
    // the English file is loaded.
    const QString certificates = ResStr(Res::K_Init_Info) + u'\r' + ResStr(Res::K_Init_try);
    QStringList expected;
    if (!first.isEmpty()) {
        expected << first;
    }
    if (answerYes) {
        expected << certificates << ResStr(Res::Change_Yes);
    }
    QCOMPARE(shown.Texts(), expected);
    // After Yes the last message is the success notice, which is no question and is skipped; after
    // No every message is one. Adding on the left keeps the unsigned size from wrapping when
    // nothing was shown.
    for (std::size_t i = 0; i + (answerYes ? 1 : 0) < shown.shown.size(); ++i) {
        QCOMPARE(shown.shown[i].icon, QMessageBox::Question);
        QCOMPARE(shown.shown[i].buttons, QMessageBox::Yes | QMessageBox::No);
    }
    QCOMPARE(Fake().CallCount("token_format"), answerYes ? 1 : 0);
    // No leaves the key as it was.
    QCOMPARE(Fake().Key(0).containers.size(), answerYes ? std::size_t(0) : std::size_t(1));
    QCOMPARE(Fake().Key(0).label, answerYes ? QByteArray("New Key") : QByteArray("Old Key"));
}

// Another program writes to the key while the questions are open: what it wrote is asked
// about before the key is wiped.
void TestInitPage::whatElseGoesIsCountedAgainAfterTheAnswers() {
    // The first count finds nothing, so only the certificates are asked about. The count after
    // that answer finds one data object, so both questions are asked in full before the single
    // format.
    Type(InitInput{});
    // The same value is set however often this runs, so the next count agrees with what was just
    // asked and the questions come to an end.
    ActingDuringQuestion shown([] { Fake().Key(0).formatWipes.dataObjects = 1; });
    m_form->initPage()->AcInitExecute();
    const QString certificates = QStringLiteral("初始化后USBKey中证书将清除\r是否继续初始化？");
    QCOMPARE(shown.Texts(),
             (QStringList{certificates,
                          QStringLiteral("初始化还将清除USBKey上证书以外的内容：1个其他应用程序的数据对象。\r"
                                         "是否继续初始化？"),
                          certificates, QStringLiteral("操作成功")}));
    QCOMPARE(Fake().CallCount("token_format"), 1);
}

// Supplies main() with the QApplication that widgets need. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestInitPage)
#include "tst_init_page.moc"
