/*
 * Shows the main form over a fake key library and checks the navigation tree, the key information
 * list, the page each tree node opens and what happens when library calls fail. Keys and scripted
 * failures meant for discovery are set on the fake before ShowMainForm, because the form starts
 * the library and reads the keys while it is being shown. Failures meant for a later refresh or
 * selection are scripted after that. Results are read back from the tree, the list widget and the
 * key table behind Keys(), where login state 0 means no key was read, 1 logged out and 2 logged
 * in.
 */
#include "CertPage.h"
#include "GuiTestSupport.h"
#include "KeyInfoPage.h"
#include "LoginPage.h"
#include "tarnwick.h"
#include "ui_KeyInfoPage.h"
#include "ui_LoginPage.h"

#include <QFile>
#include <QLabel>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>

using namespace usbkey;

namespace {

// Everything but the label keeps the fake's defaults. The expected lists in everyCallFailing_data
// spell those defaults out, so changing them breaks those rows.
FakeKey KeyLabelled(const QByteArray& label) {
    FakeKey key;
    key.label = label;
    return key;
}

// Column 0 holds the field name and column 1 its value. A cell that doesn't exist gives an empty
// string, so a missing row fails the comparison instead of crashing the test.
QString Row(TMainForm& form, int row, int column = 1) {
    const QTableWidgetItem* item = form.keyInfoPage()->ui()->lv->item(row, column);
    return item != nullptr ? item->text() : QString();
}

// Takes the direct children of the key list root only. The failure node is such a child too, so a
// failed discovery reads as a list of one text.
QStringList KeyNodes(TMainForm& form) {
    QStringList texts;
    QTreeWidgetItem* root = KeyListRoot(form);
    for (int i = 0; i < root->childCount(); ++i) {
        texts << root->child(i)->text(0);
    }
    return texts;
}

} // namespace

// Unlike a fixture with a ready form, each test adds its own keys and then creates the form, which
// lets it choose what discovery finds.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void init() {
        Fake().Reset();
        // Drops what an earlier test loaded, such as the unusable font size in
        // badFontSizeIsReportedAndCreationStops, which would otherwise stop the creation of later
        // forms.
        ResetLanguageTable();
    }

    void windowShape();
    void noKeyShowsTheFailureNode();
    void twoKeysBuildTheTree();
    void keyInformationRows();
    void keyInformationEdgeValues_data();
    void keyInformationEdgeValues();
    void keyThatCannotBeReadStopsTheRebuild();
    void everyCallFailing_data();
    void everyCallFailing();
    void selectionSetsCurrentKeyAndPage_data();
    void selectionSetsCurrentKeyAndPage();
    void failedLibraryStartReportsAndCloses();
    void refreshWhileLoggedInLogsEveryKeyOut();
    void certificateActionsNeedLoginAndSelection();
    void badFontSizeIsReportedAndCreationStops();
};

void TestMainWindow::windowShape() {
    Fake().AddKey();
    auto form = ShowMainForm();
    QCOMPARE(form->size(), QSize(674, 432));
    QCOMPARE(form->RPC()->count(), 11);
    QCOMPARE(form->windowTitle(), QStringLiteral("PKI管理工具     V0.1.0.0"));
    QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(form->tv()->topLevelItemCount(), 3);
    // Icons can't be compared with each other, so the image number that each tree item keeps under
    // Qt::UserRole is checked instead, and the icon only for being there.
    const QList<int> rootImages{TMainForm::ImgKeyList, TMainForm::ImgSystem, TMainForm::ImgAbout};
    const QStringList rootTexts{QStringLiteral("USBKey列表"), QStringLiteral("系统信息"),
                                QStringLiteral("关于")};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(form->tv()->topLevelItem(i)->text(0), rootTexts[i]);
        QCOMPARE(form->tv()->topLevelItem(i)->data(0, Qt::UserRole).toInt(), rootImages[i]);
        QVERIFY(!form->tv()->topLevelItem(i)->icon(0).isNull());
    }
    QCOMPARE(Fake().InitModuleName(), QByteArray("z8pro_pkcs11.dll"));
    QCOMPARE(Find<QLabel>(*form, "Label10")->text(), QStringLiteral("0"));
}

void TestMainWindow::noKeyShowsTheFailureNode() {
    auto form = ShowMainForm();
    QTreeWidgetItem* root = KeyListRoot(*form);
    QCOMPARE(root->childCount(), 1);
    QCOMPARE(root->child(0)->text(0), QStringLiteral("获取USBKey信息失败"));
    QVERIFY(root->isExpanded());
    QCOMPARE(form->Keys().KeyCount, 0);
    QCOMPARE(form->CurrentPage(), TMainForm::PageKeyInfo);
    QCOMPARE(form->keyInfoPage()->ui()->lv->rowCount(), 0);
    // Finding no key is not a failed library start: the library stays ready and a later refresh
    // can still find one.
    QVERIFY(form->TokenLibReady);

    // Selecting the failure node shows page 0, empty because key 0 cannot be read.
    Select(*form, {0, 0});
    QCOMPARE(form->CurrentPage(), TMainForm::PageKeyInfo);
    QCOMPARE(form->keyInfoPage()->ui()->lv->rowCount(), 0);
    // The failure node sits where key 0 would, so selecting it makes 0 the current index although
    // KeyCount is 0.
    QCOMPARE(form->Keys().CurKeyIndex, 0);
}

// The labels carry blanks and a tab at their ends to show where trimming happens: the tree shows
// "Alpha", while the information list keeps "  Alpha  ".
void TestMainWindow::twoKeysBuildTheTree() {
    Fake().AddKey(KeyLabelled("  Alpha  "));
    Fake().AddKey(KeyLabelled("Beta\t"));
    auto form = ShowMainForm();

    QTreeWidgetItem* root = KeyListRoot(*form);
    QCOMPARE(root->childCount(), 2);
    QCOMPARE(root->child(0)->text(0), QStringLiteral("Alpha"));
    QCOMPARE(root->child(1)->text(0), QStringLiteral("Beta"));
    const QStringList functions{QStringLiteral("修改USB Key口令"), QStringLiteral("修改USB Key名称"),
                                QStringLiteral("证书"), QStringLiteral("管理员")};
    // Image numbers in the order of the texts above; a new function node needs an entry in both
    // lists and a higher child count below.
    const QList<int> functionImages{4, 11, 3, 12};
    const QStringList admin{QStringLiteral("初始化"), QStringLiteral("修改SO PIN"), QStringLiteral("解锁"),
                            QStringLiteral("下载ISO")};
    const QList<int> adminImages{13, 5, 14, 8};
    for (int k = 0; k < 2; ++k) {
        QTreeWidgetItem* key = root->child(k);
        QCOMPARE(key->data(0, Qt::UserRole).toInt(), 0);
        QCOMPARE(key->childCount(), 4);
        QVERIFY(key->isExpanded());
        for (int f = 0; f < 4; ++f) {
            QCOMPARE(key->child(f)->text(0), functions[f]);
            QCOMPARE(key->child(f)->data(0, Qt::UserRole).toInt(), functionImages[f]);
        }
        QTreeWidgetItem* adminNode = key->child(3);
        QVERIFY(adminNode->isExpanded());
        QCOMPARE(adminNode->childCount(), 4);
        for (int a = 0; a < 4; ++a) {
            QCOMPARE(adminNode->child(a)->text(0), admin[a]);
            QCOMPARE(adminNode->child(a)->data(0, Qt::UserRole).toInt(), adminImages[a]);
        }
    }
    QCOMPARE(form->Keys().KeyCount, 2);
    QCOMPARE(form->Keys().CurKeyIndex, 0);
    QCOMPARE(form->Keys().KeyLoginState[0], 1);
    QCOMPARE(form->Keys().KeyLoginState[1], 1);
    // The slot after the last key stays 0, which tells an unused entry from a key that is logged
    // out.
    QCOMPARE(form->Keys().KeyLoginState[2], 0);
    QCOMPARE(form->CurrentPage(), TMainForm::PageKeyInfo);
    // Key 0's information, its label untrimmed in the list.
    QCOMPARE(Row(*form, 0), QStringLiteral("  Alpha  "));
    // Every found key was connected, in order.
    QCOMPARE(Fake().CallCount("token_connect"), 2);
}

// Nearly all values differ from one another, so two swapped rows would show up. The order of the
// 13 rows is part of what is checked, and keyInformationEdgeValues relies on it by addressing rows
// by number.
void TestMainWindow::keyInformationRows() {
    FakeKey key;
    key.label = "Key 1";
    key.manufacturer = "Corvane";
    key.model = "Z8 Pro";
    key.serialNumber = "0123456789ABCDEF";
    key.maxPinLen = 16;
    key.minPinLen = 6;
    key.userPinState.maxTries = 10;
    key.userPinState.remainingTries = 7;
    key.totalSpace = 65536;
    key.freeSpace = 1024;
    // Versions are shown as high byte, dot, low byte, each in decimal: 0x0102 gives 1.2 and 0x0A00
    // gives 10.0.
    key.hardwareVersion = 0x0102;
    key.firmwareVersion = 0x0A00;
    Fake().AddKey(key);
    auto form = ShowMainForm();
    const QStringList fields{QStringLiteral("USBKey名称"),
                             QStringLiteral("生产厂商"),
                             QStringLiteral("产品型号"),
                             QStringLiteral("序列号"),
                             QStringLiteral("最大密码长度"),
                             QStringLiteral("最小密码长度"),
                             QStringLiteral("最大重试次数"),
                             QStringLiteral("USBKey口令剩余重试次数"),
                             QStringLiteral("USBKey口令是否被锁"),
                             QStringLiteral("总空间"),
                             QStringLiteral("剩余空间"),
                             QStringLiteral("硬件版本"),
                             QStringLiteral("固件版本")};
    const QStringList values{QStringLiteral("Key 1"),  QStringLiteral("Corvane"),
                             QStringLiteral("Z8 Pro"), QStringLiteral("0123456789ABCDEF"),
                             QStringLiteral("16"),     QStringLiteral("6"),
                             QStringLiteral("10"),     QStringLiteral("7"),
                             QStringLiteral("未锁死"), QStringLiteral("65536"),
                             QStringLiteral("1024"),   QStringLiteral("1.2"),
                             QStringLiteral("10.0")};
    QCOMPARE(form->keyInfoPage()->ui()->lv->rowCount(), 13);
    for (int row = 0; row < 13; ++row) {
        QCOMPARE(Row(*form, row, 0), fields[row]);
        QCOMPARE(Row(*form, row, 1), values[row]);
    }
}

// Rows count from 0 in the order keyInformationRows checks: 6 is the maximum number of tries, 7
// the tries left and 8 the locked state.
void TestMainWindow::keyInformationEdgeValues_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("failPinState");
    QTest::newRow("blocked PIN shows locked") << 8 << QStringLiteral("已锁死") << false;
    QTest::newRow("blocked PIN shows the library's tries") << 7 << QStringLiteral("0") << false;
    QTest::newRow("failed PIN state reads not locked") << 8 << QStringLiteral("未锁死") << true;
    QTest::newRow("failed PIN state reads 0 tries") << 7 << QStringLiteral("0") << true;
    QTest::newRow("failed PIN state reads 0 maximum") << 6 << QStringLiteral("0") << true;
}

void TestMainWindow::keyInformationEdgeValues() {
    QFETCH(int, row);
    QFETCH(QString, value);
    QFETCH(bool, failPinState);
    FakeKey key;
    // The key is blocked in every row, so "not locked" in the failing rows can only come from the
    // PIN state that couldn't be read, not from the key.
    key.userPinState.locked = 1;
    key.userPinState.remainingTries = 0;
    Fake().AddKey(key);
    if (failPinState) {
        // Has to come before the form is shown, because showing it already reads the PIN state for
        // the list.
        Fake().Script("token_get_pin_state", int(Status::DeviceError));
    }
    auto form = ShowMainForm();
    QCOMPARE(Row(*form, row), value);
}

// One unreadable key spoils the whole list: key 0 was read without trouble, yet its node is gone
// and its login state is back at 0. KeyCount still says 2, the number found and not the number
// read.
void TestMainWindow::keyThatCannotBeReadStopsTheRebuild() {
    Fake().AddKey();
    Fake().AddKey();
    // The status hits key 1 only, and just once, so the second rebuild below succeeds without
    // clearing the script.
    Fake().ScriptForKey("token_get_info", 1, int(Status::TokenNotPresent), 1);
    auto form = ShowMainForm();
    QTreeWidgetItem* root = KeyListRoot(*form);
    QCOMPARE(root->childCount(), 1);
    QCOMPARE(root->child(0)->text(0), QStringLiteral("获取USBKey信息失败"));
    QCOMPARE(form->Keys().KeyLoginState[0], 0);
    QCOMPARE(form->Keys().KeyCount, 2);
    QCOMPARE(form->Keys().RebuildKeyList(), 0); // the next attempt reads both keys
    // The same root pointer is used after the rebuild, so a rebuild must replace the root's
    // children and keep the root item itself.
    QCOMPARE(root->childCount(), 2);
}

// Each entry point that discovery and the key information page call, failing with a
// representative status: no message anywhere, and the tree, the key table and the page
// show what could be read.
enum Handler { Show, Refresh, SelectKey, SelectCertificates };

void TestMainWindow::everyCallFailing_data() {
    QTest::addColumn<int>("handler");
    QTest::addColumn<QByteArray>("entryPoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("keyNodes");
    QTest::addColumn<QList<int>>("loginStates"); // keys 0 and 1 afterwards
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("rows"); // values of the key information list
    const QStringList keys{QStringLiteral("Alpha"), QStringLiteral("Beta")};
    const QStringList failed{QStringLiteral("获取USBKey信息失败")};
    const QStringList none;
    // Key 1 read without its PIN state: the record is all zero, so not blocked.
    const QStringList noPinState{QStringLiteral("Beta"),   QStringLiteral("Corvane"),
                                 QStringLiteral("Z8 Pro"), QStringLiteral("0123456789ABCDEF"),
                                 QStringLiteral("16"),     QStringLiteral("4"),
                                 QStringLiteral("0"),      QStringLiteral("0"),
                                 QStringLiteral("未锁死"), QStringLiteral("65536"),
                                 QStringLiteral("65536"),  QStringLiteral("1.2"),
                                 QStringLiteral("2.3")};
    // Both keys share the fake's defaults, so only the label differs. A rebuild ends on key 0 and
    // shows these values, while selecting the node of key 1 shows the list for Beta.
    QStringList alphaNoPinState = noPinState;
    alphaNoPinState[0] = QStringLiteral("Alpha");
    const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    const int info = TMainForm::PageKeyInfo;

    // In the rows where search, connect or key information fails, no key ends up listed: the
    // failure node stands alone, both login states are 0 and the information list is empty.
    row("show, search") << int(Show) << QByteArray("token_find") << int(TW_CRYPTOKI_NOT_INITIALIZED) << failed
                        << QList<int>{0, 0} << info << none;
    row("show, connect") << int(Show) << QByteArray("token_connect") << int(Status::DeviceRemoved) << failed
                         << QList<int>{0, 0} << info << none;
    row("show, key information") << int(Show) << QByteArray("token_get_info") << int(Status::DeviceRemoved)
                                 << failed << QList<int>{0, 0} << info << none;
    // The PIN state is the one discovery call that may fail without harm: both keys are listed as
    // logged out, and the list shows 0 for both try counts.
    row("show, PIN state") << int(Show) << QByteArray("token_get_pin_state") << int(Status::DeviceRemoved)
                           << keys << QList<int>{1, 1} << info << alphaNoPinState;
    // Refresh while logged in to key 1: every key counts as logged out, whatever failed.
    row("refresh, search") << int(Refresh) << QByteArray("token_find") << 1 << failed << QList<int>{0, 0}
                           << info << none;
    row("refresh, connect") << int(Refresh) << QByteArray("token_connect") << int(Status::DeviceRemoved)
                            << failed << QList<int>{0, 0} << info << none;
    row("refresh, key information") << int(Refresh) << QByteArray("token_get_info")
                                    << int(Status::DeviceRemoved) << failed << QList<int>{0, 0} << info
                                    << none;
    row("refresh, PIN state") << int(Refresh) << QByteArray("token_get_pin_state")
                              << int(Status::DeviceRemoved) << keys << QList<int>{1, 1} << info
                              << alphaNoPinState;
    // The key's node of a key that no longer answers: an empty list, the key table keeps
    // what was read before.
    row("key node, key information") << int(SelectKey) << QByteArray("token_get_info")
                                     << int(Status::DeviceRemoved) << keys << QList<int>{1, 1} << info
                                     << none;
    // Key 1 still answers for its general information, so the list is filled, with zeros in place
    // of the tries.
    row("key node, PIN state") << int(SelectKey) << QByteArray("token_get_pin_state")
                               << int(Status::DeviceRemoved) << keys << QList<int>{1, 1} << info
                               << noPinState;
    // Failing to reload the objects doesn't keep the login page from opening. The empty list of
    // rows is not compared here, since the test reads rows only on the key information page.
    row("certificates node, reload") << int(SelectCertificates) << QByteArray("token_reload_all_objects")
                                     << int(Status::DeviceRemoved) << keys << QList<int>{1, 1}
                                     << int(TMainForm::PageLogin) << none;
}

// The script goes in at a different moment for each handler: before the form exists for Show, so
// that discovery meets it, and after a clean start for the others, so that only the refresh or
// selection under test fails.
void TestMainWindow::everyCallFailing() {
    QFETCH(int, handler);
    QFETCH(QByteArray, entryPoint);
    QFETCH(int, status);
    QFETCH(QStringList, keyNodes);
    QFETCH(QList<int>, loginStates);
    QFETCH(int, page);
    QFETCH(QStringList, rows);
    Fake().AddKey(KeyLabelled("Alpha"));
    Fake().AddKey(KeyLabelled("Beta"));
    RecordingMessages messages;
    std::unique_ptr<TMainForm> form;
    if (handler == Show) {
        Fake().Script(entryPoint.constData(), status);
        form = ShowMainForm();
    } else {
        form = ShowMainForm();
        // Key 1 is logged in first so that the refresh has something to undo. Its state must fall
        // from 2 to 1, or to 0 if the rebuild fails.
        if (handler == Refresh) {
            Select(*form, {0, 1, 2});
            Find<QLineEdit>(*form, "edtUPIN")->setText(QStringLiteral("1234"));
            form->loginPage()->AcLoginExecute();
            QCOMPARE(form->Keys().KeyLoginState[1], 2);
        }
        Select(*form, {0, 1});
        if (handler == SelectKey) {
            Select(*form, {0, 1, 0}); // away from the node, to select it again below
        }
        Fake().Script(entryPoint.constData(), status);
        switch (handler) {
        case Refresh:
            form->keyInfoPage()->AcFindKeyRefresh->trigger();
            break;
        case SelectKey:
            // Selecting the node reads the key again, which is how the scripted failure reaches
            // the page; the tree and the key table come from the earlier discovery.
            Select(*form, {0, 1});
            break;
        case SelectCertificates:
            Select(*form, {0, 1, 2});
            break;
        default:
            break;
        }
    }
    Fake().ClearScripts();
    // The recorder has been alive since before the form was created, so this covers discovery as
    // well as the handler.
    QVERIFY(messages.shown.empty());
    QCOMPARE(KeyNodes(*form), keyNodes);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    QCOMPARE((QList<int>{form->Keys().KeyLoginState[0], form->Keys().KeyLoginState[1]}), loginStates);
    QCOMPARE(int(form->CurrentPage()), page);
    if (page == TMainForm::PageKeyInfo) {
        QStringList shown;
        for (int r = 0; r < form->keyInfoPage()->ui()->lv->rowCount(); ++r) {
            shown << Row(*form, r);
        }
        QCOMPARE(shown, rows);
    }
    // Failing calls to a key never mark the library itself as not started; that is left to
    // init_pkcs11, as failedLibraryStartReportsAndCloses shows.
    QVERIFY(form->TokenLibReady);
    // These two handlers end on a node of key 1, so it must be the current key, and the label read
    // at discovery must survive the failing call.
    if (handler == SelectKey || handler == SelectCertificates) {
        QCOMPARE(form->Keys().CurKeyIndex, 1);
        QCOMPARE(LabelText(form->Keys().KeyInfos[1]), QStringLiteral("Beta"));
    }
    if (handler == SelectCertificates) {
        QCOMPARE(Find<QLabel>(*form, "Lkeyname")->text(), QStringLiteral("Beta"));
    }
}

// Below the key list, the current key is the index of the key the node belongs to, however deep
// the node lies: {0, 1, 3, 2} gives 1. For the other roots it is the position of the root itself,
// so the second root gives 1 and the third gives 2.
void TestMainWindow::selectionSetsCurrentKeyAndPage_data() {
    QTest::addColumn<QList<int>>("path");
    QTest::addColumn<int>("curKey");
    QTest::addColumn<int>("page");
    QTest::newRow("system information root") << QList<int>{1} << 1 << int(TMainForm::PageSysInfo);
    QTest::newRow("about root") << QList<int>{2} << 2 << int(TMainForm::PageAbout);
    QTest::newRow("key 1") << QList<int>{0, 1} << 1 << int(TMainForm::PageKeyInfo);
    QTest::newRow("change PIN of key 1") << QList<int>{0, 1, 0} << 1 << int(TMainForm::PageChangePin);
    QTest::newRow("rename key 1") << QList<int>{0, 1, 1} << 1 << int(TMainForm::PageRename);
    QTest::newRow("certificates of key 1, not logged in")
        << QList<int>{0, 1, 2} << 1 << int(TMainForm::PageLogin);
    // The administrator node has no page of its own and opens the same one as its first child.
    QTest::newRow("administrator of key 1") << QList<int>{0, 1, 3} << 1 << int(TMainForm::PageInit);
    QTest::newRow("initialise key 1") << QList<int>{0, 1, 3, 0} << 1 << int(TMainForm::PageInit);
    // The one row on key 0, so an index fixed at 1 for everything below the keys would fail here.
    QTest::newRow("change SO PIN of key 0") << QList<int>{0, 0, 3, 1} << 0 << int(TMainForm::PageSetSoPin);
    QTest::newRow("unlock key 1") << QList<int>{0, 1, 3, 2} << 1 << int(TMainForm::PageUnlock);
    QTest::newRow("ISO of key 1") << QList<int>{0, 1, 3, 3} << 1 << int(TMainForm::PageIso);
}

void TestMainWindow::selectionSetsCurrentKeyAndPage() {
    QFETCH(QList<int>, path);
    QFETCH(int, curKey);
    QFETCH(int, page);
    Fake().AddKey(KeyLabelled("First"));
    Fake().AddKey(KeyLabelled(" Second "));
    auto form = ShowMainForm();
    QTreeWidgetItem* node = form->tv()->topLevelItem(path[0]);
    // The first number of the path picks a root and each further one a child of the node before
    // it; a path of one number skips the loop.
    for (int i = 1; i < path.size(); ++i) {
        node = node->child(path[i]);
    }
    form->tv()->setCurrentItem(node);
    QCOMPARE(form->Keys().CurKeyIndex, curKey);
    QCOMPARE(int(form->CurrentPage()), page);
    if (page == TMainForm::PageLogin) {
        // The login page shows the label as stored, blanks included, while the rename field below
        // offers it trimmed.
        QCOMPARE(Find<QLabel>(*form, "Lkeyname")->text(), QStringLiteral(" Second "));
        QCOMPARE(Fake().LastCall("token_reload_all_objects").Int("key"), 1);
    }
    if (page == TMainForm::PageRename) {
        QCOMPARE(Find<QLineEdit>(*form, "edtKeyName")->text(), QStringLiteral("Second"));
    }

    // The key-list root leaves the page as it was, and with it the key that page works on.
    Select(*form, {0});
    QCOMPARE(int(form->CurrentPage()), page);
    QCOMPARE(form->Keys().CurKeyIndex, curKey);
}

// A failed library start is reported late: showing the form only starts a 500 ms timer, and the
// message and the closing follow when it fires. That is why no message may exist right after
// ShowMainForm.
void TestMainWindow::failedLibraryStartReportsAndCloses() {
    Fake().Script("init_pkcs11", 0x0A000001);
    RecordingMessages messages;
    auto form = ShowMainForm();
    QVERIFY(!form->TokenLibReady);
    QVERIFY(form->TCloseProject->isActive());
    QCOMPARE(form->TCloseProject->interval(), 500);
    QVERIFY(messages.shown.empty());
    // Without a started library no key search may be attempted.
    QCOMPARE(Fake().CallCount("token_find"), 0);
    // The expected value is a std::size_t because the compare macros need the same type on both
    // sides.
    QTRY_COMPARE(messages.shown.size(), std::size_t(1));
    QCOMPARE(messages.shown[0].text, QStringLiteral("pkcs11初始化失败"));
    QVERIFY(IsNotice(messages.shown[0], *form));
    QTRY_VERIFY(!form->isVisible());
    // The timer must have stopped, or it would fire again and repeat the message.
    QVERIFY(!form->TCloseProject->isActive());
}

// A refresh drops the login as well as the page: the state goes from 2 to 1, the form returns to
// the key information, and the certificates node asks for the PIN again.
void TestMainWindow::refreshWhileLoggedInLogsEveryKeyOut() {
    Fake().AddKey();
    auto form = ShowMainForm();
    Select(*form, {0, 0, 2});
    Find<QLineEdit>(*form, "edtUPIN")->setText(QStringLiteral("1234"));
    form->loginPage()->AcLoginExecute();
    QCOMPARE(form->Keys().KeyLoginState[0], 2);
    QCOMPARE(form->CurrentPage(), TMainForm::PageCert);

    form->keyInfoPage()->AcFindKeyRefresh->trigger();
    QCOMPARE(form->Keys().KeyLoginState[0], 1);
    QCOMPARE(form->CurrentPage(), TMainForm::PageKeyInfo);
    // The rebuild replaces the node of the key instead of adding a second one.
    QCOMPARE(KeyListRoot(*form)->childCount(), 1);
    Select(*form, {0, 0, 2});
    QCOMPARE(form->CurrentPage(), TMainForm::PageLogin);
}

void TestMainWindow::certificateActionsNeedLoginAndSelection() {
    // The key has a container, so the actions are not disabled merely because the key is empty.
    Fake().AddKey().AddContainer("c1");
    auto form = ShowMainForm();
    form->UpdateCertActions();
    for (QAction* action :
         {form->certPage()->AcOutput, form->certPage()->AcDel, form->certPage()->AcListCert}) {
        QVERIFY(!action->isEnabled());
    }
    // Logged in, nothing selected in the certificate tree: still all disabled.
    form->Keys().KeyLoginState[0] = 2;
    // The login state was set by hand, without a login call or a page change, so the actions have
    // to be updated explicitly before they are checked again.
    form->UpdateCertActions();
    for (QAction* action :
         {form->certPage()->AcOutput, form->certPage()->AcDel, form->certPage()->AcListCert}) {
        QVERIFY(!action->isEnabled());
    }
}

// A font size that isn't a number ends the creation of the form with one critical message. The
// window still exists afterwards, but without its navigation roots.
void TestMainWindow::badFontSizeIsReportedAndCreationStops() {
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("x.lng")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[Caption]\nFontSize=big\n");
    // Closing flushes the buffered text to disk; read any earlier, the file could still be empty.
    file.close();
    LoadLanguageFile(file.fileName());
    RecordingMessages messages;
    // Constructed directly and never shown, because the error already arises in the constructor.
    // The recorder has to exist before this line to catch the message.
    TMainForm form;
    QCOMPARE(messages.shown.size(), std::size_t(1));
    QCOMPARE(messages.shown[0].text, QStringLiteral("'big' is not a valid integer value"));
    QCOMPARE(messages.shown[0].icon, QMessageBox::Critical);
    QCOMPARE(form.tv()->topLevelItemCount(), 0); // no navigation roots
}

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
