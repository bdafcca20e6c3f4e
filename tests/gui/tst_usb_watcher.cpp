/*
 * Feeds made-up device events to the window's USB watcher and checks the search for keys that they
 * arm. An event passed to DeviceChange(), or a change emitted by the device watch, starts
 * TFindUSBKey and sets UsbRetryCountdown, to 3 for an arrival and 2 for a removal. The tests call
 * TFindUSBKeyTimer() themselves rather than wait for the timer; a tick lowers the count and either
 * searches with token_find or stops. The last three tests deliver an event during a write, an
 * import or a question, when ticks must leave the keys and the count alone.
 */
#include "AppPaths.h"
#include "CertPage.h"
#include "GuiTestSupport.h"
#include "IMfrm.h"
#include "IsoPage.h"
#include "KeyDeviceWatch.h"
#include "LoginPage.h"
#include "ScriptedOpener.h"
#include "USBPIDUnit.h"
#include "UiDrivers.h"
#include "tarnwick.h"
#include "ui_CertPage.h"
#include "ui_IsoPage.h"

#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <thread>

using namespace usbkey;

namespace {

// The USB watcher among the window's device watchers.
TUSB* Usb(TMainForm& form) {
    return form.deviceWatch() != nullptr ? form.deviceWatch()->findChild<TUSB*>() : nullptr;
}

UsbDeviceEvent Arrival(const QString& name) {
    return {UsbDeviceEvent::Arrival, name};
}
UsbDeviceEvent Removal(const QString& name) {
    return {UsbDeviceEvent::Removal, name};
}

// The watcher reads the four hexadecimal digits after PID_, here E118, as the product id 0xE118.
const QString kToken =
    QStringLiteral("\\\\?\\USB#VID_1D99&PID_E118#0123456789#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");

// A token plugged in while the window works with a key, then four ticks of the search
// timer: the discoveries they ran and the tries they left.
struct TicksWhileBusy {
    // -1 means the ticks have not run yet; the hook and the timers below test for it so that the
    // event is delivered once only.
    int finds = -1;
    int countdown = -1;
};

// Four ticks are one more than an arrival's count of 3, so a search that did not wait would run
// and use up its tries; a search that waits gives no finds and a count of 3. Clearing the calls
// first also means that a later token_find count leaves out the window's start-up discovery.
TicksWhileBusy ArriveAndTick(TMainForm& form) {
    Fake().ClearCalls();
    Usb(form)->DeviceChange(Arrival(kToken));
    for (int tick = 0; tick < 4; ++tick) {
        form.Keys().TFindUSBKeyTimer();
    }
    return {Fake().CallCount("token_find"), form.Keys().UsbRetryCountdown};
}

// Writes the per-user settings file into a private configuration folder before the window
// reads it at creation.
void WriteSettings(const QTemporaryDir& dir, const QByteArray& openUrlAttributes) {
    AppPaths::SetUserConfigDirForTesting(dir.path());
    const QByteArray xml =
        "<Config><BaseInfo><OpenURL " + openUrlAttributes +
        "/><CertEndDay CertDayMode=\"0\" CertDay=\"0\"/><LanguageID>2052</LanguageID></BaseInfo></Config>";
    QDir().mkpath(dir.filePath(QStringLiteral("Corvane/Z8")));
    QFile file(dir.filePath(QStringLiteral("Corvane/Z8/MgrConfig.ini")));
    if (!file.open(QIODevice::WriteOnly)) {
        qFatal("cannot write settings");
    }
    // The file holds the XML in Base64, not as plain text.
    file.write(xml.toBase64());
}

} // namespace

class TestUsbWatcher : public QObject {
    Q_OBJECT
private slots:
    // Each test and data row gets a new folder, so settings written by one row cannot reach the
    // next. Replacing m_config also deletes the folder before it.
    void init() {
        Fake().Reset();
        ResetLanguageTable();
        m_config = std::make_unique<QTemporaryDir>();
        AppPaths::SetUserConfigDirForTesting(m_config->path());
    }
    void cleanup() { AppPaths::SetUserConfigDirForTesting({}); }

    void productIds_data();
    void productIds();
    void devicesThatMayHoldAKey_data();
    void devicesThatMayHoldAKey();
    void arrivalRebuildsAtMostTwice();
    void removalRebuildsOnce();
    void eventWhileArmedRestartsTheCountdown();
    void ignoredBeforeTheLibraryStarted();
    void failedRebuildClosesTheImportDialog();
    void everyCallFailing_data();
    void everyCallFailing();
    void addressOpenedOnceAfterRediscovery_data();
    void addressOpenedOnceAfterRediscovery();
    void rediscoveryWaitsForAnIsoWrite();
    void rediscoveryWaitsForAnImport();
    void rediscoveryWaitsForAQuestion();

private:
    std::unique_ptr<QTemporaryDir> m_config;
};

// pid is the value expected in PID after the event, and reported tells whether an error report is
// expected. Reading and arming are separate matters: the mouse's id is stored although it arms
// nothing. 7 is the value the test puts in beforehand, so it stands for an id left untouched.
void TestUsbWatcher::productIds_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("armed");
    QTest::addColumn<int>("pid");
    QTest::addColumn<bool>("reported");

    QTest::newRow("the token") << kToken << true << 0xE118 << false;
    QTest::newRow("product id 0") << QStringLiteral("USB#VID_1D99&PID_0000#x") << true << 0 << false;
    QTest::newRow("a mouse") << QStringLiteral("USB#VID_046D&PID_C52B#x") << false << 0xC52B << false;
    QTest::newRow("lower-case marker")
        << QStringLiteral("usb#vid_1d99&pid_e118#x") << true << 0xE118 << false;
    // With fewer than four digits before the end of the name, PID becomes a status code instead,
    // and nothing is reported.
    QTest::newRow("short id at the end")
        << QStringLiteral("USB#VID_1D99&PID_E1") << false << int(Status::TokenNotRecognized) << false;
    // Without PID_, or with no digits after it, the id stays as it was and the failure is
    // reported.
    QTest::newRow("no marker") << QStringLiteral("USB#VID_1D99#x") << false << 7 << true;
    QTest::newRow("marker without digits") << QStringLiteral("USB#VID_1D99&PID_#x") << false << 7 << true;
}

void TestUsbWatcher::productIds() {
    QFETCH(QString, name);
    QFETCH(bool, armed);
    QFETCH(int, pid);
    QFETCH(bool, reported);
    RecordingMessages messages;
    Fake().AddKey();
    auto form = ShowMainForm();
    QVERIFY(Usb(*form) != nullptr);
    Usb(*form)->PID = 7;
    for (const auto& event : {Arrival(name), Removal(name)}) {
        // 9 is neither of the two start values, so finding 3 or 2 afterwards proves that the event
        // set the count.
        form->Keys().UsbRetryCountdown = 9;
        Usb(*form)->DeviceChange(event);
        QCOMPARE(form->Keys().TFindUSBKey->isActive(), armed);
        QCOMPARE(Usb(*form)->PID, pid);
        if (armed) {
            QCOMPARE(form->Keys().UsbRetryCountdown, event.kind == UsbDeviceEvent::Arrival ? 3 : 2);
        }
        form->Keys().TFindUSBKey->stop();
    }
    // A name without a readable id is shown by the error report; nothing is raised.
    QCOMPARE(messages.shown.size(), reported ? size_t{2} : size_t{0});
    if (reported) {
        QCOMPARE(messages.shown[0].icon, QMessageBox::Critical);
    }
}

// Besides the token's own product ids, any device with a smart-card interface and any PC/SC
// reader (or card) change arms the same search, with the same tries.
void TestUsbWatcher::devicesThatMayHoldAKey_data() {
    QTest::addColumn<int>("source");
    QTest::addColumn<int>("pid");
    QTest::addColumn<bool>("smartCard");
    QTest::addColumn<bool>("armed");
    // 0x5116 arms the search because of its smart-card interface, the token by its product id
    // without one, and the last row by coming from a PC/SC reader.
    QTest::newRow("a reader of another make") << int(KeyDeviceChange::UsbDevice) << 0x5116 << true << true;
    QTest::newRow("a mouse") << int(KeyDeviceChange::UsbDevice) << 0xC52B << false << false;
    QTest::newRow("the token") << int(KeyDeviceChange::UsbDevice) << 0xE118 << false << true;
    QTest::newRow("a PC/SC reader or card") << int(KeyDeviceChange::SmartCardReader) << 0 << false << true;
}

void TestUsbWatcher::devicesThatMayHoldAKey() {
    QFETCH(int, source);
    QFETCH(int, pid);
    QFETCH(bool, smartCard);
    QFETCH(bool, armed);
    auto form = ShowMainForm();
    QVERIFY(form->deviceWatch() != nullptr);
    for (const auto kind : {KeyDeviceChange::Arrival, KeyDeviceChange::Removal}) {
        form->Keys().UsbRetryCountdown = 9;
        // Emitted straight from the device watch, past the reading of device names, so source, id
        // and interface can be combined freely.
        emit form->deviceWatch()->Changed(
            {kind, static_cast<KeyDeviceChange::Source>(source), static_cast<int32_t>(pid), smartCard});
        QCOMPARE(form->Keys().TFindUSBKey->isActive(), armed);
        // A change that does not arm the search must leave the count alone, so the 9 put in above
        // remains.
        QCOMPARE(form->Keys().UsbRetryCountdown, armed ? (kind == KeyDeviceChange::Arrival ? 3 : 2) : 9);
        form->Keys().TFindUSBKey->stop();
    }
}

// An arrival sets the count to 3. The first tick takes it to 2 and searches, the second to 1 and
// searches, the third to 0 and stops: two searches in all. A search that finds a key stops the
// timer at once, so the second half sees one search.
void TestUsbWatcher::arrivalRebuildsAtMostTwice() {
    auto form = ShowMainForm();
    // The key is not usable yet: both tries fail, the third tick only stops the timer.
    Fake().ClearCalls();
    Usb(*form)->DeviceChange(Arrival(kToken));
    for (int tick = 0; tick < 5 && form->Keys().TFindUSBKey->isActive(); ++tick) {
        form->Keys().TFindUSBKeyTimer();
    }
    QVERIFY(!form->Keys().TFindUSBKey->isActive());
    QCOMPARE(Fake().CallCount("token_find"), 2);
    QCOMPARE(KeyListRoot(*form)->child(0)->text(0), ResStr(Res::K_GetKeyInfo_Error));

    // Plugged in and usable at the first try: one rebuild, the key shows.
    Fake().AddKey();
    Fake().ClearCalls();
    Usb(*form)->DeviceChange(Arrival(kToken));
    form->Keys().TFindUSBKeyTimer();
    QVERIFY(!form->Keys().TFindUSBKey->isActive());
    QCOMPARE(Fake().CallCount("token_find"), 1);
    QCOMPARE(KeyListRoot(*form)->child(0)->text(0), QStringLiteral("Z8"));
}

// A removal starts at 2: the first tick takes the count to 1 and searches, the second takes it to
// 0 and stops. With the only key gone that search fails, and the timer still running after the
// first tick shows that a failed search alone does not stop it.
void TestUsbWatcher::removalRebuildsOnce() {
    Fake().AddKey();
    auto form = ShowMainForm();
    Fake().UnplugKey(0);
    Fake().ClearCalls();
    Usb(*form)->DeviceChange(Removal(kToken));
    QVERIFY(form->Keys().TFindUSBKey->isActive());
    form->Keys().TFindUSBKeyTimer();
    QVERIFY(form->Keys().TFindUSBKey->isActive());
    form->Keys().TFindUSBKeyTimer();
    QVERIFY(!form->Keys().TFindUSBKey->isActive());
    QCOMPARE(Fake().CallCount("token_find"), 1);
    QCOMPARE(KeyListRoot(*form)->child(0)->text(0), ResStr(Res::K_GetKeyInfo_Error));
}

// The first tick brings the count from 3 to 2; the second arrival sets it back to 3, so the tries
// start over and are not added up.
void TestUsbWatcher::eventWhileArmedRestartsTheCountdown() {
    auto form = ShowMainForm();
    Usb(*form)->DeviceChange(Arrival(kToken));
    form->Keys().TFindUSBKeyTimer();
    QCOMPARE(form->Keys().UsbRetryCountdown, 2);
    const int remaining = form->Keys().TFindUSBKey->remainingTime();
    Usb(*form)->DeviceChange(Arrival(kToken));
    QCOMPARE(form->Keys().UsbRetryCountdown, 3);
    // The running timer keeps its interval.
    QVERIFY(form->Keys().TFindUSBKey->remainingTime() <= remaining);
}

void TestUsbWatcher::ignoredBeforeTheLibraryStarted() {
    RecordingMessages messages;
    // Before the window is shown the library has not started.
    TMainForm hidden;
    Usb(hidden)->DeviceChange(Arrival(kToken));
    QVERIFY(!hidden.Keys().TFindUSBKey->isActive());

    // A library that failed to start: events are ignored.
    Fake().Script("init_pkcs11", 0x0A000001);
    auto form = ShowMainForm();
    form->TCloseProject->stop();
    Usb(*form)->DeviceChange(Arrival(kToken));
    Usb(*form)->DeviceChange(Removal(kToken));
    QVERIFY(!form->Keys().TFindUSBKey->isActive());
}

// open() returns at once, unlike exec(), which lets the test tick while the dialog is up. The
// second part needs no new event: the failed first try leaves the timer armed with the count at 2,
// and the next tick finds the key added meanwhile.
void TestUsbWatcher::failedRebuildClosesTheImportDialog() {
    Fake().AddKey();
    auto form = ShowMainForm();
    TIMForm dialog(form.get());
    dialog.open();
    QVERIFY(dialog.isVisible());
    Fake().UnplugKey(0);
    Usb(*form)->DeviceChange(Arrival(kToken));
    form->Keys().TFindUSBKeyTimer();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // A rebuild that succeeds closes it too: the keys are numbered anew, and the dialog's
    // import would go to whichever key now has the number of the one it was opened for.
    Fake().AddKey();
    dialog.open();
    form->Keys().TFindUSBKeyTimer();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(KeyListRoot(*form)->child(0)->text(0), QStringLiteral("Z8"));
}

// Each entry point of the rebuild failing with a representative status on every try of a
// re-discovery: the tries end with the failure node, the address is opened only after a
// rebuild that worked, and the window leaves the page of a key that is no longer listed.
void TestUsbWatcher::everyCallFailing_data() {
    QTest::addColumn<bool>("arrival");
    QTest::addColumn<QByteArray>("entryPoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("rebuilds");
    QTest::addColumn<QStringList>("keyNodes");
    QTest::addColumn<bool>(
        "rediscovered"); // the dialog stays, the address is opened, keys count as connected
    const QStringList failed{ResStr(Res::K_GetKeyInfo_Error)};
    const QStringList keys{QStringLiteral("Alpha"), QStringLiteral("Beta")};
    const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    // A failing arrival uses both tries and gives two rebuilds, a failing removal gives one. The
    // PIN state is the exception: its failure does not spoil the rebuild, so the first try finds
    // both keys and ends the search.
    row("arrival, search") << true << QByteArray("token_find") << 1 << 2 << failed << false;
    row("arrival, connect") << true << QByteArray("token_connect") << int(Status::DeviceRemoved) << 2
                            << failed << false;
    row("arrival, key information") << true << QByteArray("token_get_info") << int(Status::DeviceRemoved) << 2
                                    << failed << false;
    row("arrival, PIN state: the keys are found")
        << true << QByteArray("token_get_pin_state") << int(Status::DeviceRemoved) << 1 << keys << true;
    row("removal, search") << false << QByteArray("token_find") << int(TW_CRYPTOKI_NOT_INITIALIZED) << 1
                           << failed << false;
    row("removal, key information") << false << QByteArray("token_get_info") << int(Status::DeviceRemoved)
                                    << 1 << failed << false;
}

void TestUsbWatcher::everyCallFailing() {
    QFETCH(bool, arrival);
    QFETCH(QByteArray, entryPoint);
    QFETCH(int, status);
    QFETCH(int, rebuilds);
    QFETCH(QStringList, keyNodes);
    QFETCH(bool, rediscovered);
    WriteSettings(*m_config, R"(OpenMode="1" URL="https://example.org/" BrowserMode="0")");
    ScriptedOpener opener;
    RecordingMessages messages;
    FakeKey alpha;
    alpha.label = "Alpha";
    FakeKey beta;
    beta.label = "Beta";
    Fake().AddKey(alpha);
    Fake().AddKey(beta);
    auto form = ShowMainForm();
    Select(*form, {0, 1, 0}); // the PIN change page of key 1
    TIMForm dialog(form.get());
    dialog.open();

    // Scripted only now, so that the window's start-up discovery succeeds and there are keys to
    // lose. The calls of that discovery are cleared to leave only the rebuilds in the count.
    Fake().Script(entryPoint.constData(), status);
    Fake().ClearCalls();
    Usb(*form)->DeviceChange(arrival ? Arrival(kToken) : Removal(kToken));
    for (int tick = 0; tick < 5 && form->Keys().TFindUSBKey->isActive(); ++tick) {
        form->Keys().TFindUSBKeyTimer();
    }
    Fake().ClearScripts();
    QVERIFY(!form->Keys().TFindUSBKey->isActive());
    QCOMPARE(Fake().CallCount("token_find"), rebuilds);
    QVERIFY(messages.shown.empty());
    QStringList nodes;
    for (int i = 0; i < KeyListRoot(*form)->childCount(); ++i) {
        nodes << KeyListRoot(*form)->child(i)->text(0);
    }
    QCOMPARE(nodes, keyNodes);
    // The dialog is closed in every row, also where the keys are found again.
    QVERIFY(!dialog.isVisible());
    QCOMPARE(opener.opened.size(), rediscovered ? std::size_t(1) : std::size_t(0));
    QCOMPARE(form->Keys().KeyLoginState[1], rediscovered ? 1 : 0);
    // Even when key 1 is found again, the window goes from its PIN change page to the key
    // information page.
    QCOMPARE(form->CurrentPage(), TMainForm::PageKeyInfo);
}

// opened lists the addresses given to the default handler, and started the program with its
// argument when a browser is started directly. BrowserMode 0 leads to the first and 2 to the
// second. An address of one blank is empty after trimming and leads to neither, and nor does
// OpenMode 0.
void TestUsbWatcher::addressOpenedOnceAfterRediscovery_data() {
    QTest::addColumn<QByteArray>("attributes");
    QTest::addColumn<QStringList>("opened");
    QTest::addColumn<QStringList>("started");
    QTest::newRow("default handler, blanks removed")
        << QByteArray(R"(OpenMode="1" URL=" https://example.org/ " BrowserMode="0")")
        << QStringList{QStringLiteral("https://example.org/")} << QStringList();
    QTest::newRow("system browser")
        << QByteArray(R"(OpenMode="1" URL="https://example.org/" BrowserMode="2")") << QStringList()
        << QStringList{QStringLiteral("x-www-browser"), QStringLiteral("https://example.org/")};
    QTest::newRow("empty address") << QByteArray(R"(OpenMode="1" URL=" " BrowserMode="0")") << QStringList()
                                   << QStringList();
    QTest::newRow("open mode 0") << QByteArray(R"(OpenMode="0" URL="https://example.org/" BrowserMode="0")")
                                 << QStringList() << QStringList();
}

void TestUsbWatcher::addressOpenedOnceAfterRediscovery() {
    QFETCH(QByteArray, attributes);
    QFETCH(QStringList, opened);
    QFETCH(QStringList, started);
    WriteSettings(*m_config, attributes);
    ScriptedOpener opener;
    Fake().AddKey();
    Fake().AddKey();
    auto form = ShowMainForm();
    // One of two keys pulled out: the rebuild finds the other.
    Fake().UnplugKey(1);
    Usb(*form)->DeviceChange(Removal(kToken));
    form->Keys().TFindUSBKeyTimer();
    QVERIFY(!form->Keys().TFindUSBKey->isActive());
    // A tick that comes in after the timer has stopped must not open the address a second time.
    form->Keys().TFindUSBKeyTimer();
    QCOMPARE(QStringList(opener.opened.begin(), opener.opened.end()), opened);
    // An entry of started is the program followed by its arguments. Only the first entry is
    // compared, so the next check makes sure there is no other.
    QCOMPARE(opener.started.empty() ? QStringList() : opener.started.front(), started);
    QVERIFY(opener.started.size() <= 1);
}

void TestUsbWatcher::rediscoveryWaitsForAnIsoWrite() {
    Fake().AddKey();
    auto form = ShowMainForm();
    const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("image.iso"));
    QFile image(path);
    QVERIFY(image.open(QIODevice::WriteOnly) && image.write(QByteArray(3 * 65536, 'i')) == 3 * 65536);
    image.close();
    form->isoPage()->ui()->edtUPINForDownISO->setText(QStringLiteral("1234"));
    form->isoPage()->ui()->edtPath->setText(path);

    // The key is plugged in while the first chunk is written; the ticks during the write
    // leave the keys alone and keep every try.
    TicksWhileBusy duringWrite;
    // The hook runs inside the library call, so the event and the ticks arrive while the write is
    // unfinished. The test of finds limits them to the first call, however many blocks are
    // written.
    Fake().SetHook("token_write_sectors", [&] {
        if (duringWrite.finds < 0) {
            duringWrite = ArriveAndTick(*form);
        }
    });
    RecordingMessages messages;
    // Triggering a disabled action does nothing, so the enabled states are first brought up to
    // date with the fields just filled in.
    form->RunActionUpdates();
    form->isoPage()->AcDownISO->trigger();
    // The hook refers to local variables of this test, so it must not outlive them.
    Fake().SetHook("token_write_sectors", {});
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("下载成功")});
    QCOMPARE(duringWrite.finds, 0);
    QCOMPARE(duringWrite.countdown, 3);
    // The search was held back, not dropped: the timer is still armed, and the first tick after
    // the write finds the key.
    QVERIFY(form->Keys().TFindUSBKey->isActive());
    form->Keys().TFindUSBKeyTimer();
    QVERIFY(!form->Keys().TFindUSBKey->isActive());
    QCOMPARE(Fake().CallCount("token_find"), 1);
}

void TestUsbWatcher::rediscoveryWaitsForAnImport() {
    FakeKey& key = Fake().AddKey();
    key.AddContainer("Empty");
    const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("slow.cer"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("x") == 1);
    file.close();
    FakeCertificate certificate;
    certificate.data = "slow-der";
    Fake().AddCertFile(path.toUtf8(), certificate);
    auto form = ShowMainForm();
    Select(*form, {0, 0, 2});
    Find<QLineEdit>(*form, "edtUPIN")->setText(QStringLiteral("1234"));
    form->loginPage()->AcLoginExecute();
    QCOMPARE(form->CurrentPage(), TMainForm::PageCert);

    // A key is plugged in while the worker writes to the key: the ticks during the import
    // leave the keys alone and keep every try.
    Fake().SetHook("x509_import_certificate",
                   [] { std::this_thread::sleep_for(std::chrono::milliseconds(800)); });
    TicksWhileBusy duringImport;
    QTimer probe;
    probe.setInterval(100);
    connect(&probe, &QTimer::timeout, this, [&] {
        // The probe runs in the window's thread, where the keys and the timer may be touched,
        // while the hook does nothing but sleep. ImportRunning() holds the event back while the
        // dialog is still being filled in.
        if (form->certPage()->ImportRunning() && duringImport.finds < 0) {
            duringImport = ArriveAndTick(*form);
        }
    });
    // The probe and the dialog driver must be set up before the action is triggered, because
    // trigger() returns only when the dialog is done and the import has ended.
    probe.start();
    RecordingMessages messages;
    OnImportDialog([&](TIMForm& dialog) {
        Choose(dialog, {path, QString(), QString(), 0, kCertKindSignature});
    });
    form->certPage()->AcInputCert->trigger();
    probe.stop();
    Fake().SetHook("x509_import_certificate", {});
    QVERIFY(messages.shown.empty());
    QCOMPARE(duringImport.finds, 0);
    QCOMPARE(duringImport.countdown, 3);
    QVERIFY(form->Keys().TFindUSBKey->isActive());
    form->Keys().TFindUSBKeyTimer();
    QVERIFY(!form->Keys().TFindUSBKey->isActive());
    QVERIFY(Fake().CallCount("token_find") >= 1);
    form->TRegCert->stop();
}

void TestUsbWatcher::rediscoveryWaitsForAQuestion() {
    // Both keys hold a container of the same name; the holder deletes the one on key 1.
    Fake().AddKey().AddContainer("Shared");
    // With the same container name on both keys, a delete sent to the wrong key would succeed as
    // well; only the key number and the containers left, checked at the end, tell the two apart.
    Fake().AddKey().AddContainer("Shared");
    auto form = ShowMainForm();
    Select(*form, {0, 1, 2});
    Find<QLineEdit>(*form, "edtUPIN")->setText(QStringLiteral("1234"));
    form->loginPage()->AcLoginExecute();
    QCOMPARE(form->CurrentPage(), TMainForm::PageCert);
    QTreeWidget* tvCert = form->certPage()->ui()->tvCert;
    tvCert->setCurrentItem(tvCert->topLevelItem(0));

    // A key is plugged in while the question waits: the ticks leave the keys alone and keep
    // every try, so the answer deletes the container the holder chose.
    QStringList boxes;
    TicksWhileBusy duringQuestion;
    QTimer answer;
    answer.setInterval(5);
    connect(&answer, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        boxes << box->text();
        if (duringQuestion.finds < 0) {
            duringQuestion = ArriveAndTick(*form);
        }
        // A question is answered with Yes and a plain notice with OK, so an unexpected box cannot
        // block the test; its text shows up in boxes instead.
        box->done(box->standardButtons().testFlag(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok);
    });
    // Started first, since AcDelExecute() does not return until the question is answered.
    answer.start();
    form->certPage()->AcDelExecute();
    answer.stop();
    QCOMPARE(boxes, QStringList{QStringLiteral("确定要删除吗？")});
    QCOMPARE(duringQuestion.finds, 0);
    QCOMPARE(duringQuestion.countdown, 3);
    QCOMPARE(Fake().LastCall("container_delete").Int("key"), 1);
    QVERIFY(Fake().Key(1).containers.empty());
    QCOMPARE(Fake().Key(0).containers.size(), std::size_t(1));
    // The answer releases the search: the timer is still armed with the count at 3, so the next
    // tick searches once, finds the keys and stops.
    QVERIFY(form->Keys().TFindUSBKey->isActive());
    form->Keys().TFindUSBKeyTimer();
    QVERIFY(!form->Keys().TFindUSBKey->isActive());
    QCOMPARE(Fake().CallCount("token_find"), 1);
}

QTEST_MAIN(TestUsbWatcher)
#include "tst_usb_watcher.moc"
