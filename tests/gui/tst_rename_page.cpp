/*
 * Drives the rename page of a window that shows two keys of the fake library, and checks what a
 * rename writes to the key and what the window shows afterwards. init() opens the rename page of
 * key 1, so a name sent to key 0 by mistake is noticed. A test then types into edtKeyName, runs
 * AcSetKeyNameExecute() directly and compares the messages, the token_set_label call, the key
 * table and the tree node. Window and fake are set up anew for each row.
 */
#include "GuiTestSupport.h"
#include "RenamePage.h"
#include "tarnwick.h"

#include <QLabel>
#include <QPushButton>

using namespace usbkey;

class TestRenamePage : public QObject {
    Q_OBJECT
private slots:
    // The keys must be in the fake before ShowMainForm(), whose start-up discovery fills the tree
    // and the key table. The path {0, 1, 1} then means key list, second key, rename node.
    void init() {
        Fake().Reset();
        ResetLanguageTable();
        FakeKey key;
        key.label = "Old name";
        Fake().AddKey();
        Fake().AddKey(key);
        m_form = ShowMainForm();
        Select(*m_form, {0, 1, 1});
        m_name = Find<QLineEdit>(*m_form, "edtKeyName");
    }
    // Destroys the window before the next init() resets the fake under it. m_name points into that
    // window and is stale until init() finds the field again.
    void cleanup() { m_form.reset(); }

    void fieldShowsTheTrimmedLabel();
    void enablingNeedsAnyText_data();
    void enablingNeedsAnyText();
    void lengthLimit_data();
    void lengthLimit();
    void refusals_data();
    void refusals();
    void everyCallFailing_data();
    void everyCallFailing();
    void longPreviousLabelIsReplaced();
    void keyListRootKeepsTheKeyBeingRenamed();

private:
    std::unique_ptr<TMainForm> m_form;
    QLineEdit* m_name = nullptr;
};

void TestRenamePage::fieldShowsTheTrimmedLabel() {
    QCOMPARE(m_name->text(), QStringLiteral("Old name"));
    // The field counts characters while the rename measures UTF-8 bytes, so text that fits the
    // field can still be refused; see lengthLimit().
    QCOMPARE(m_name->maxLength(), 32);
}

void TestRenamePage::enablingNeedsAnyText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("empty") << QString() << false;
    // One blank is enough to enable the action, in step with lengthLimit(), where a name of only
    // spaces is accepted and written as an empty label.
    QTest::newRow("one blank") << QStringLiteral(" ") << true;
    QTest::newRow("a name") << QStringLiteral("k") << true;
}

void TestRenamePage::enablingNeedsAnyText() {
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    m_name->setText(text);
    m_form->RunActionUpdates();
    QCOMPARE(m_form->renamePage()->AcSetKeyName->isEnabled(), enabled);
    QCOMPARE(Find<QPushButton>(*m_form, "btnSetKeyName")->isEnabled(), enabled);
}

// The limit is on the UTF-8 bytes of the trimmed name, and 31 is the longest accepted. U+53E3
// takes three bytes, so ten of them make 30 and pass, while eleven make 33 and are refused
// although the field would hold 32 characters. A blank, 30 letters and a blank are 32 characters
// typed but 30 bytes written.
void TestRenamePage::lengthLimit_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("written"); // empty with accepted false: refused
    QTest::addColumn<bool>("accepted");
    QTest::newRow("31 ASCII") << QString(31, u'a') << QString(31, u'a') << true;
    QTest::newRow("32 ASCII") << QString(32, u'a') << QString() << false;
    QTest::newRow("10 Chinese, 30 bytes") << QString(10, QChar(0x53E3)) << QString(10, QChar(0x53E3)) << true;
    QTest::newRow("11 Chinese, 33 bytes") << QString(11, QChar(0x53E3)) << QString() << false;
    QTest::newRow("blanks trimmed before measuring")
        << QStringLiteral(" ") + QString(30, u'b') + QStringLiteral(" ") << QString(30, u'b') << true;
    QTest::newRow("only spaces: an empty label") << QStringLiteral("    ") << QString() << true;
}

void TestRenamePage::lengthLimit() {
    QFETCH(QString, typed);
    QFETCH(QString, written);
    QFETCH(bool, accepted);
    RecordingMessages messages;
    m_form->activateWindow();
    m_name->setText(typed);
    m_form->renamePage()->AcSetKeyNameExecute();
    if (!accepted) {
        QCOMPARE(messages.Texts(), QStringList{QStringLiteral("参数超出范围")});
        QVERIFY(IsNotice(messages.shown[0], *m_form));
        QCOMPARE(Fake().CallCount("token_set_label"), 0);
        QCOMPARE(LabelText(m_form->Keys().KeyInfos[1]), QStringLiteral("Old name"));
        QTRY_VERIFY(m_name->hasFocus());
        return;
    }
    QVERIFY(messages.shown.empty());
    const QByteArray buffer = Fake().LastCall("token_set_label").Bytes("label");
    // The library gets a fixed 64-byte buffer: the name, then zeros to the end. Ten Chinese
    // characters fill 30 bytes and leave 34 zeros.
    QCOMPARE(buffer.size(), 64);
    QCOMPARE(buffer.left(written.toUtf8().size()), written.toUtf8());
    QCOMPARE(buffer.mid(written.toUtf8().size()), QByteArray(64 - written.toUtf8().size(), '\0'));
    QCOMPARE(Fake().LastCall("token_set_label").Int("key"), 1);
    // Shown at once: the key table and the key's tree node, without a new discovery.
    QCOMPARE(LabelText(m_form->Keys().KeyInfos[1]), written);
    QCOMPARE(Node(*m_form, {0, 1})->text(0), written);
    // The one search is the start-up discovery of init(); the rename adds none.
    QCOMPARE(Fake().CallCount("token_find"), 1);
    // The field keeps what was typed, blanks included; only the written name is trimmed.
    QCOMPARE(m_name->text(), typed);
}

void TestRenamePage::refusals_data() {
    QTest::addColumn<bool>("locked");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::newRow("locked PIN") << true << 0 << QStringLiteral("USBKey已锁死");
    QTest::newRow("library refuses") << false << int(Status::TokenNotPresent) << QStringLiteral("修改失败");
}

void TestRenamePage::refusals() {
    QFETCH(bool, locked);
    QFETCH(int, status);
    QFETCH(QString, message);
    // The lock is set after the window has read its keys, so the refusal can only come from asking
    // for the PIN state again at the time of the rename.
    Fake().Key(1).userPinState.locked = locked ? 1 : 0;
    if (status != 0) {
        Fake().Script("token_set_label", status);
    }
    RecordingMessages messages;
    m_name->setText(QStringLiteral("New"));
    m_form->renamePage()->AcSetKeyNameExecute();
    QCOMPARE(messages.Texts(), QStringList{message});
    QCOMPARE(LabelText(m_form->Keys().KeyInfos[1]), QStringLiteral("Old name"));
    QCOMPARE(Node(*m_form, {0, 1})->text(0), QStringLiteral("Old name"));
    QCOMPARE(Fake().CallCount("token_set_label"), locked ? 0 : 1);
}

// Each entry point of the rename and of the re-read of the key's name failing with a
// representative status: the message (or none) and the name that the key table, the tree,
// the rename field and the login page show afterwards.
enum Handler { Rename, ReadAfterRename };

void TestRenamePage::everyCallFailing_data() {
    QTest::addColumn<int>("handler");
    QTest::addColumn<QByteArray>("entryPoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("name");
    const QStringList refused{QStringLiteral("修改失败")};
    const QString renamed = QStringLiteral("New");
    const QString old = QStringLiteral("Old name");
    const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    // An unreadable PIN state reads as not blocked.
    row("PIN state") << int(Rename) << QByteArray("token_get_pin_state") << int(Status::DeviceRemoved)
                     << QStringList() << renamed;
    row("label, key pulled out") << int(Rename) << QByteArray("token_set_label") << int(Status::DeviceRemoved)
                                 << refused << old;
    row("label, key full") << int(Rename) << QByteArray("token_set_label") << int(TW_KEY_FULL) << refused
                           << old;
    row("label, generic failure") << int(Rename) << QByteArray("token_set_label") << 1 << refused << old;
    // Renamed, then the key's node is selected while the key does not answer: the new name
    // stays in the key table for the pages that show it.
    row("name re-read after the rename") << int(ReadAfterRename) << QByteArray("token_get_info")
                                         << int(Status::DeviceRemoved) << QStringList() << renamed;
    row("PIN state re-read after the rename") << int(ReadAfterRename) << QByteArray("token_get_pin_state")
                                              << int(Status::DeviceRemoved) << QStringList() << renamed;
}

// For Rename the failure is scripted before the handler runs; for ReadAfterRename only after it,
// so that the rename itself succeeds and just the re-read fails. The blanks around the typed name
// make the later checks cover the trimming too.
void TestRenamePage::everyCallFailing() {
    QFETCH(int, handler);
    QFETCH(QByteArray, entryPoint);
    QFETCH(int, status);
    QFETCH(QStringList, messages);
    QFETCH(QString, name);
    RecordingMessages shown;
    m_name->setText(QStringLiteral(" New "));
    if (handler == Rename) {
        Fake().Script(entryPoint.constData(), status);
    }
    m_form->renamePage()->AcSetKeyNameExecute();
    if (handler == ReadAfterRename) {
        Fake().Script(entryPoint.constData(), status);
        Select(*m_form, {0, 1});
        QCOMPARE(m_form->CurrentPage(), TMainForm::PageKeyInfo);
    }
    Fake().ClearScripts();
    QCOMPARE(shown.Texts(), messages);
    for (const MessageRequest& m : shown.shown) {
        QVERIFY(IsNotice(m, *m_form));
    }
    QCOMPARE(LabelText(m_form->Keys().KeyInfos[1]), name);
    QCOMPARE(Node(*m_form, {0, 1})->text(0), name);
    QCOMPARE(Fake().Key(1).label, name.toUtf8());
    QCOMPARE(m_form->Keys().KeyLoginState[1], 1);
    // Leaving the page and coming back fills the field anew; until then it would still hold the
    // typed text with its blanks.
    Select(*m_form, {0, 1, 0});
    Select(*m_form, {0, 1, 1});
    QCOMPARE(m_name->text(), name);
    Select(*m_form, {0, 1, 2});
    QCOMPARE(Find<QLabel>(*m_form, "Lkeyname")->text(), name);
}

void TestRenamePage::longPreviousLabelIsReplaced() {
    // Stands for an earlier label of 128 bytes. If the new name were copied without its end mark,
    // the table would read "Short" followed by the old x's.
    m_form->Keys().KeyInfos[1].Label.fill('x');
    m_form->Keys().KeyInfos[1].Label[128] = '\0';
    Select(*m_form, {
                        0,
                        1,
                        1,
                    }); // still on the rename page
    m_name->setText(QStringLiteral("Short"));
    m_form->renamePage()->AcSetKeyNameExecute();
    QCOMPARE(LabelText(m_form->Keys().KeyInfos[1]), QStringLiteral("Short"));
}

void TestRenamePage::keyListRootKeepsTheKeyBeingRenamed() {
    // Selecting the key list root leaves the rename page open with key 1 as its target. The rename
    // must then update key 1's node rather than the selected one, or the root would lose its
    // title.
    Select(*m_form, {0});
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageRename);
    m_name->setText(QStringLiteral("Renamed"));
    m_form->renamePage()->AcSetKeyNameExecute();
    QCOMPARE(Fake().LastCall("token_set_label").Int("key"), 1);
    QCOMPARE(Node(*m_form, {0, 1})->text(0), QStringLiteral("Renamed"));
    QCOMPARE(Node(*m_form, {0})->text(0), QStringLiteral("USBKey列表"));
}

QTEST_MAIN(TestRenamePage)
#include "tst_rename_page.moc"
