/*
 * Drives the page that writes an ISO image to a key, against a fake key library that records its
 * calls. For each data row init builds a new main window; the test then puts an image of known
 * bytes in a temporary folder, types a PIN and a path and starts the download. What it compares
 * afterwards is the recorded sector writes, the bytes on the fake key, the messages shown and the
 * progress bar. Hooks on the write call let a test act while a chunk is under way, and scripted
 * statuses make a chosen call fail.
 */
#include "GuiTestSupport.h"
#include "IsoPage.h"
#include "PlatformError.h"
#include "ui_IsoPage.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <sys/stat.h>

using namespace usbkey;

namespace {

// Makes bytes with values from 1 to 251, so none is zero and the zero filling of a last sector
// stands out in a comparison. The i / 2048 term shifts the pattern at each sector: sector 0 starts
// with 1, sector 1 with (2048 * 7 + 1) % 251 + 1 = 31, so swapped neighbours are noticed. A byte
// depends on its index alone, so Image(65536) is also the start of a longer image, which the tests
// of refused chunks rely on.
QByteArray Image(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 2048) % 251 + 1);
    }
    return bytes;
}

// One WriteSectors call: first sector and sector count.
using Chunk = QPair<int, int>;

// Reads the fake's record of calls in the order they were made. A call that was refused is in the
// record too, so after a failure this list can be longer than what the key holds; the bytes have
// to be checked through the key's sectors.
QList<Chunk> Written() {
    QList<Chunk> chunks;
    for (const FakeCall& call : Fake().Calls("token_write_sectors")) {
        chunks.append({call.Int("firstSector"), call.Int("sectorCount")});
    }
    return chunks;
}

} // namespace

// Qt Test runs a slot once for each row of the slot with the same name ending in _data, with init
// and cleanup around each row. The object itself lives through the whole run, so m_dir and the
// files in it are shared by the rows while the window is not.
class TestIsoPage : public QObject {
    Q_OBJECT
private slots:
    void init() {
        Fake().Reset();
        ResetLanguageTable();
        QVERIFY(m_dir.isValid());
        FakeKey key;
        key.userPin = "12345678";
        Fake().AddKey(key);
        m_form = ShowMainForm();
        Select(*m_form, {0, 0, 3, 3});
    }
    void cleanup() {
        // The hooks are lambdas that hold references to locals of the test that has just returned.
        // The hook is taken away before the window goes, so that nothing can call into those dead
        // locals.
        Fake().SetHook("token_write_sectors", {});
        m_form.reset();
    }

    void pageShape();
    void enabling_data();
    void enabling();
    void browseButtonFillsThePath();
    void unreadableImageReachesTheErrorReport();
    void imageChangedDuringTheWrite_data();
    void imageChangedDuringTheWrite();
    void checksBeforeWriting_data();
    void checksBeforeWriting();
    void sectorsAtTheSizeBoundaries_data();
    void sectorsAtTheSizeBoundaries();
    void chunkRefusedHalfWay();
    void everyCallFailing_data();
    void everyCallFailing();
    void secondStartAndRebuildAreHeldOff();
    void closingDuringAWriteAsks_data();
    void closingDuringAWriteAsks();

private:
    Ui::IsoPage* Page() const { return m_form->isoPage()->ui(); }
    // The name carries the size alone, so two rows with the same size use one path and the later
    // call truncates and rewrites the file. That also undoes what imageChangedDuringTheWrite did
    // to its image. The data is flushed when the local QFile is destroyed on return.
    QString MakeFile(qsizetype size) {
        const QString path = m_dir.filePath(QStringLiteral("image-%1.iso").arg(size));
        QFile file(path);
        // QVERIFY cannot be used here, since it leaves the function with a plain return and this
        // one returns a QString; qFatal ends the run instead.
        if (!file.open(QIODevice::WriteOnly) || file.write(Image(size)) != size) {
            qFatal("cannot write the image");
        }
        return path;
    }
    void Type(const QString& pin, const QString& path) {
        Page()->edtUPINForDownISO->setText(pin);
        Page()->edtPath->setText(path);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<TMainForm> m_form;
};

void TestIsoPage::pageShape() {
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageIso);
    QCOMPARE(Page()->LAdmin_UPIN->text(), QStringLiteral("用户密码:"));
    QCOMPARE(Page()->LAdmin_ISOPath->text(), QStringLiteral("选择ISO文件:"));
    QCOMPARE(Page()->Button8->text(), QStringLiteral("下载ISO"));
    QCOMPARE(Page()->edtUPINForDownISO->maxLength(), 16);
    QCOMPARE(Page()->edtUPINForDownISO->echoMode(), QLineEdit::Password);
    QCOMPARE(Page()->PBISO->value(), 0);
}

void TestIsoPage::enabling_data() {
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("enabled");
    // The button needs a PIN of at least 4 characters and a path that is not empty. The path is
    // not examined at this point: a single space is enough, and whether it names a file is found
    // out when the download starts.
    QTest::newRow("PIN of 4 and a path") << QStringLiteral("1234") << QStringLiteral("x.iso") << true;
    QTest::newRow("PIN of 3") << QStringLiteral("123") << QStringLiteral("x.iso") << false;
    QTest::newRow("no path") << QStringLiteral("1234") << QString() << false;
    QTest::newRow("a path that names nothing") << QStringLiteral("1234") << QStringLiteral(" ") << true;
}

void TestIsoPage::enabling() {
    QFETCH(QString, pin);
    QFETCH(QString, path);
    QFETCH(bool, enabled);
    Type(pin, path);
    // The enabled state follows the typed text when the action updates run, so they are run by
    // hand instead of waiting for the event loop.
    m_form->RunActionUpdates();
    QCOMPARE(m_form->isoPage()->AcDownISO->isEnabled(), enabled);
    QCOMPARE(Page()->Button8->isEnabled(), enabled);
}

void TestIsoPage::browseButtonFillsThePath() {
    ScriptedFileDialogs files;
    // One answer is queued for two clicks. The first click takes it, and the second finds none,
    // which the scripted dialog treats as cancelled.
    files.answers.push_back(QStringLiteral("/media/images/boot.iso"));
    QTest::mouseClick(Page()->edtPathButton, Qt::LeftButton);
    QCOMPARE(files.requests.size(), std::size_t(1));
    QVERIFY(files.requests[0].owner == m_form.get());
    QCOMPARE(files.requests[0].kind, FileDialogRequest::Open);
    QCOMPARE(files.requests[0].filter, QStringLiteral("ISO File (*.iso)"));
    QCOMPARE(Page()->edtPath->text(), QStringLiteral("/media/images/boot.iso"));
    // Cancelled: the path stays.
    QTest::mouseClick(Page()->edtPathButton, Qt::LeftButton);
    QCOMPARE(Page()->edtPath->text(), QStringLiteral("/media/images/boot.iso"));
}

void TestIsoPage::checksBeforeWriting_data() {
    QTest::addColumn<QString>("file"); // "missing", "folder" or a size
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<int>("triesLeft");
    QTest::addColumn<int>("loginStatus"); // scripted answer of token_login; -1 none
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("loginCalls");

    const QString pin = QStringLiteral("12345678");
    const QString wrong = QStringLiteral("00000000");
    const QString userError = QStringLiteral("用户PIN码不正确");
    // The rows follow the checks in order: file, size, lock, login. The first five stop before
    // token_login, hence 0 in the last column. The size row is one byte over the limit of 2 * 1024
    // * 1024 = 2,097,152. A wrong PIN gives the same text with 5 tries left or 1, and only a
    // status that says nothing about the PIN is reported with its number.
    QTest::newRow("no such file") << "missing" << pin << false << 10 << -1 << "ISO文件不存在" << 0;
    QTest::newRow("a folder") << "folder" << pin << false << 10 << -1 << "ISO文件不存在" << 0;
    // Opening a FIFO would wait for a writer that never comes.
    QTest::newRow("a FIFO") << "fifo" << pin << false << 10 << -1 << "ISO文件不存在" << 0;
    QTest::newRow("2,097,153 bytes") << "2097153" << pin << false << 10 << -1 << "参数超出范围(0--2MB)" << 0;
    QTest::newRow("user PIN locked") << "4096" << pin << true << 0 << -1 << "USBKey已锁死" << 0;
    QTest::newRow("wrong PIN, tries left") << "4096" << wrong << false << 5 << -1 << userError << 1;
    QTest::newRow("wrong PIN, last try") << "4096" << wrong << false << 1 << -1 << userError << 1;
    QTest::newRow("login fails without a PIN verdict")
        << "4096" << pin << false << 10 << int(Status::DeviceError)
        << "下载失败 ErrorCode :String=  = 0x00000030" << 1;
}

void TestIsoPage::checksBeforeWriting() {
    QFETCH(QString, file);
    QFETCH(QString, pin);
    QFETCH(bool, locked);
    QFETCH(int, triesLeft);
    QFETCH(int, loginStatus);
    QFETCH(QString, message);
    QFETCH(int, loginCalls);
    QString path;
    if (file == QStringLiteral("missing")) {
        path = m_dir.filePath(QStringLiteral("none.iso"));
    } else if (file == QStringLiteral("folder")) {
        path = m_dir.filePath(QStringLiteral("folder.iso"));
        QVERIFY(QDir().mkpath(path));
    } else if (file == QStringLiteral("fifo")) {
        path = m_dir.filePath(QStringLiteral("fifo.iso"));
        // mkfifo fails when the path exists, and the folder is shared by all rows, so this works
        // for one FIFO row in a run; a second one would need another name.
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else {
        path = MakeFile(file.toLongLong());
    }
    FakeKey& key = Fake().Key(0);
    key.userPinState.locked = locked ? 1 : 0;
    key.userPinState.remainingTries = triesLeft;
    if (loginStatus != -1) {
        Fake().Script("token_login", loginStatus);
    }
    // Set to 2 beforehand so that both outcomes can be told apart below: it stays 2 when the
    // checks stop before the login and drops to 1 when a login was tried and failed.
    m_form->Keys().KeyLoginState[0] = 2;
    Type(pin, path);
    RecordingMessages shown;
    m_form->isoPage()->AcDownISOExecute();
    QCOMPARE(shown.Texts(), QStringList{message});
    QVERIFY(IsNotice(shown.shown[0], *m_form));
    QCOMPARE(Fake().CallCount("token_login"), loginCalls);
    QCOMPARE(Fake().CallCount("token_write_sectors"), 0);
    if (file == QStringLiteral("2097153")) {
        QCOMPARE(m_form->focusWidget(), Page()->edtPath);
    }
    if (locked) {
        QCOMPARE(Fake().LastCall("token_get_pin_state").Int("pinType"), 1);
    }
    // A failed login ends the user's login on the key.
    QCOMPARE(m_form->Keys().KeyLoginState[0], loginCalls == 1 ? 1 : 2);
    QCOMPARE(Page()->edtUPINForDownISO->text(), pin);
    QCOMPARE(Page()->edtPath->text(), path);
}

void TestIsoPage::unreadableImageReachesTheErrorReport() {
    // A regular file whose reading fails at once (no memory is mapped at address 0).
    Type(QStringLiteral("12345678"), QStringLiteral("/proc/self/mem"));
    RecordingMessages shown;
    QVERIFY_THROWS_EXCEPTION(PlatformError, m_form->isoPage()->AcDownISOExecute());
    QVERIFY(shown.shown.empty());
    QCOMPARE(Fake().CallCount("token_write_sectors"), 0);
    // The window is given back.
    QVERIFY(!m_form->isoPage()->Writing());
    QVERIFY(m_form->tv()->isEnabled());
    QVERIFY(Page()->edtPath->isEnabled());
    QVERIFY(QApplication::overrideCursor() == nullptr);
}

// A sector is 2048 bytes and a chunk at most 32 sectors, or 65,536 bytes. The progress bar counts
// whole units of 1024 bytes, so each full chunk adds 64. For 100,000 bytes that makes 49 sectors,
// the last one partly filled, in chunks of 32 and 17, and a maximum of 100000 / 1024 = 97. An
// empty image makes no write call, and its maximum is 1, since a QProgressBar with a range of 0 to
// 0 shows a busy indicator.
void TestIsoPage::sectorsAtTheSizeBoundaries_data() {
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<QList<Chunk>>("chunks");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<QList<int>>("progressBeforeEachChunk");

    QTest::newRow("empty") << qsizetype(0) << QList<Chunk>{} << 1 << QList<int>{};
    QTest::newRow("67,584 bytes: 33 sectors")
        << qsizetype(67584) << QList<Chunk>{{0, 32}, {32, 1}} << 66 << QList<int>{0, 64};
    QTest::newRow("100,000 bytes") << qsizetype(100000) << QList<Chunk>{{0, 32}, {32, 17}} << 97
                                   << QList<int>{0, 64};
    QTest::newRow("131,072 bytes: two full chunks")
        << qsizetype(131072) << QList<Chunk>{{0, 32}, {32, 32}} << 128 << QList<int>{0, 64};
    QList<Chunk> full;
    QList<int> progress;
    for (int i = 0; i < 32; ++i) {
        full.append({i * 32, 32});
        progress.append(i * 64);
    }
    QTest::newRow("2,097,152 bytes") << qsizetype(2097152) << full << 2048 << progress;
}

void TestIsoPage::sectorsAtTheSizeBoundaries() {
    QFETCH(qsizetype, size);
    QFETCH(QList<Chunk>, chunks);
    QFETCH(int, maximum);
    QFETCH(QList<int>, progressBeforeEachChunk);
    const QString path = MakeFile(size);
    Type(QStringLiteral("12345678"), path);
    QList<int> progress;
    bool heldOff = true;
    // Runs inside each write call, before the bar moves for that chunk, so the list holds the
    // progress left by the chunks before it. A QCOMPARE that fails in here leaves only the lambda,
    // while the test is still marked as failed; heldOff gathers its condition over all chunks and
    // is checked once at the end.
    Fake().SetHook("token_write_sectors", [&] {
        progress.append(Page()->PBISO->value());
        QCOMPARE(Page()->PBISO->maximum(), maximum);
        heldOff = heldOff && QApplication::overrideCursor() != nullptr && !m_form->tv()->isEnabled() &&
                  !m_form->isoPage()->AcDownISO->isEnabled() && !Page()->edtPath->isEnabled();
    });
    RecordingMessages shown;
    // A click on a disabled button does nothing, so the updates must run after the typing and
    // before the click.
    m_form->RunActionUpdates();
    QTest::mouseClick(Page()->Button8, Qt::LeftButton);

    QCOMPARE(shown.Texts(), QStringList{QStringLiteral("下载成功")});
    QVERIFY(IsNotice(shown.shown[0], *m_form));
    QCOMPARE(Written(), chunks);
    QCOMPARE(progress, progressBeforeEachChunk);
    QVERIFY(heldOff);
    QCOMPARE(Page()->PBISO->maximum(), maximum);
    QCOMPARE(Page()->PBISO->value(), size == 0 ? 0 : maximum);
    // The image on the key, its last sector filled with zeros.
    QByteArray expected = Image(size);
    // Rounds up to whole sectors: 100,000 bytes become (100000 + 2047) / 2048 = 49 sectors, or
    // 100,352 bytes, the last 352 of them zero. A size that is already a multiple of 2048 stays as
    // it is.
    expected.resize((size + 2047) / 2048 * 2048, '\0');
    QCOMPARE(Fake().Key(0).sectors, expected);
    // Everything is given back.
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(m_form->tv()->isEnabled());
    QVERIFY(Page()->edtPath->isEnabled());
    QCOMPARE(m_form->Keys().KeyLoginState[0], 1); // the login of the download is not recorded
}

void TestIsoPage::chunkRefusedHalfWay() {
    const QString path = MakeFile(200000);
    Type(QStringLiteral("12345678"), path);
    // The empty first entry lets the first write through to the fake, and the second write is
    // answered with 0xE0. The image of 200,000 bytes has 98 sectors and would need four chunks, so
    // the two recorded calls show that nothing is tried after the refusal.
    Fake().ScriptSequence("token_write_sectors", {std::nullopt, 0xE0});
    RecordingMessages shown;
    m_form->isoPage()->AcDownISOExecute();
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    QCOMPARE(Written(), (QList<Chunk>{{0, 32}, {32, 32}}));
    QCOMPARE(shown.Texts(), QStringList{QStringLiteral("下载失败(ErrorCode = 0x000000E0)")});
    const MessageRequest& m = shown.shown[0];
    QCOMPARE(m.title, QStringLiteral("提示 "));
    QCOMPARE(m.icon, QMessageBox::Information);
    QCOMPARE(m.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(m.owner, m_form.get());
    // The first chunk stays written.
    QCOMPARE(Fake().Key(0).sectors, Image(65536));
    QCOMPARE(Page()->PBISO->value(), 64);
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(m_form->tv()->isEnabled());
}

// Each entry point a download calls, failing with a status a key can answer there, on an
// image of three chunks (32, 32 and 10 sectors): the PIN state is only a hint, a failed
// login that is no verdict on the PIN says what failed, and a refused chunk ends the write
// with the chunks before it on the key and the window given back.
void TestIsoPage::everyCallFailing_data() {
    QTest::addColumn<QByteArray>("entryPoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("nthCall"); // 0: every call
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("chunks");   // WriteSectors calls made
    QTest::addColumn<int>("written");  // bytes of the image on the key afterwards
    QTest::addColumn<int>("progress"); // PBISO afterwards
    QTest::addColumn<int>("loginState");

    const QString refused = QStringLiteral("下载失败(ErrorCode = 0x%1)");
    // The return type is spelled out because a plain lambda would return by value, and the row
    // must be the one Qt Test holds for the values to reach it.
    const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    // 150,000 bytes are 74 sectors, written as 32, 32 and 10, and the bar ends at 150000 / 1024 =
    // 146. Where the second write is refused, one chunk is on the key: 2 calls, 65,536 bytes,
    // progress 64. The login state drops from 2 to 1 in the rows where the login itself fails, and
    // stays 2 when only a write is refused.
    row("PIN state unreadable, the login decides")
        << QByteArray("token_get_pin_state") << int(Status::DeviceRemoved) << 0 << QStringLiteral("下载成功")
        << 3 << 150000 << 146 << 2;
    row("login, key pulled out") << QByteArray("token_login") << int(Status::DeviceRemoved) << 0
                                 << QStringLiteral("下载失败 ErrorCode :String=  = 0x00000032") << 0 << 0 << 0
                                 << 1;
    row("login, the try could not be counted")
        << QByteArray("token_login") << int(Status::PinNotCounted) << 0
        << QStringLiteral("下载失败 ErrorCode :String=  = 0x0A000050") << 0 << 0 << 0 << 1;
    row("login, blank key") << QByteArray("token_login") << int(Status::TokenNotRecognized) << 0
                            << QStringLiteral("下载失败 ErrorCode :String=  = 0x000000E1") << 0 << 0 << 0
                            << 1;
    row("first chunk, key pulled out") << QByteArray("token_write_sectors") << int(Status::DeviceRemoved) << 1
                                       << refused.arg(QStringLiteral("00000032")) << 1 << 0 << 0 << 2;
    row("middle chunk, no longer logged in")
        << QByteArray("token_write_sectors") << int(Status::UserNotLoggedIn) << 2
        << refused.arg(QStringLiteral("00000101")) << 2 << 65536 << 64 << 2;
    row("last chunk, generic failure") << QByteArray("token_write_sectors") << 1 << 3
                                       << refused.arg(QStringLiteral("00000001")) << 3 << 131072 << 128 << 2;
}

void TestIsoPage::everyCallFailing() {
    QFETCH(QByteArray, entryPoint);
    QFETCH(int, status);
    QFETCH(int, nthCall);
    QFETCH(QString, message);
    QFETCH(int, chunks);
    QFETCH(int, written);
    QFETCH(int, progress);
    QFETCH(int, loginState);
    const QString path = MakeFile(150000);
    Type(QStringLiteral("12345678"), path);
    m_form->Keys().KeyLoginState[0] = 2;
    RecordingMessages shown;
    Fake().Script(entryPoint.constData(), status, nthCall);
    m_form->isoPage()->AcDownISOExecute();
    // Taken away before the checks, so that whatever the window asks of the key from here on is
    // answered normally.
    Fake().ClearScripts();

    QCOMPARE(shown.Texts(), QStringList{message});
    const bool writeRefused = entryPoint == "token_write_sectors";
    // The title tells which part of the code reported: the message about a refused chunk has a
    // space after the word, the success and login messages have none.
    QCOMPARE(shown.shown[0].title, writeRefused ? QStringLiteral("提示 ") : QStringLiteral("提示"));
    QCOMPARE(shown.shown[0].owner, m_form.get());
    QCOMPARE(Fake().CallCount("token_write_sectors"), chunks);
    // The last sector of the image is filled with zeros.
    QByteArray image = Image(written);
    image.resize((written + 2047) / 2048 * 2048, '\0');
    QCOMPARE(Fake().Key(0).sectors, image);
    QCOMPARE(Page()->PBISO->value(), progress);
    QCOMPARE(m_form->Keys().KeyLoginState[0], loginState);
    // The window is given back whatever the outcome.
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(!m_form->isoPage()->Writing());
    QVERIFY(m_form->tv()->isEnabled());
    QVERIFY(Page()->edtUPINForDownISO->isEnabled());
    m_form->RunActionUpdates();
    QVERIFY(m_form->isoPage()->AcDownISO->isEnabled());
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageIso);
}

void TestIsoPage::secondStartAndRebuildAreHeldOff() {
    const QString path = MakeFile(150000);
    Type(QStringLiteral("12345678"), path);
    int32_t rebuildStatus = 0;
    // Starts at -1 so that a hook that never ran is not mistaken for a write during which no key
    // search was made.
    int findsDuringWrite = -1;
    Fake().SetHook("token_write_sectors", [&] {
        // The hook runs before the fake records the call, so a count of 0 means the first chunk.
        // Without this condition the second start and the rebuild would be repeated for each
        // chunk.
        if (Fake().CallCount("token_write_sectors") == 0) {
            const int finds = Fake().CallCount("token_find");
            m_form->isoPage()->AcDownISO->trigger(); // the button is disabled; the action refuses too
            // Called directly, this passes by the disabled state of the action, so the page itself
            // has to refuse a second start. The single token_login and the three chunks checked
            // below show that it did.
            m_form->isoPage()->AcDownISOExecute();
            rebuildStatus = m_form->Keys().RebuildKeyList(); // as a key arriving would
            findsDuringWrite = Fake().CallCount("token_find") - finds;
        }
    });
    const int finds = Fake().CallCount("token_find");
    RecordingMessages shown;
    m_form->isoPage()->AcDownISOExecute();
    QCOMPARE(Written(), (QList<Chunk>{{0, 32}, {32, 32}, {64, 10}}));
    QCOMPARE(Fake().CallCount("token_login"), 1);
    QCOMPARE(StatusName(rebuildStatus), StatusName(Status::RebuildHeldOff));
    QCOMPARE(findsDuringWrite, 0);
    QCOMPARE(shown.Texts(), QStringList{QStringLiteral("下载成功")});
    // The rebuild held off runs once the write and its report are over.
    QTRY_COMPARE(Fake().CallCount("token_find"), finds + 1);
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageKeyInfo);
}

void TestIsoPage::imageChangedDuringTheWrite_data() {
    QTest::addColumn<qint64>("newSize"); // of the file once the first chunk is written
    QTest::addColumn<QList<Chunk>>("written");
    const QList<Chunk> one{{0, 32}};
    const QList<Chunk> two{{0, 32}, {32, 32}};
    // 150,000 bytes: chunks of 65,536, 65,536 and 18,928 bytes.
    QTest::newRow("shortened") << qint64(70000) << one;
    QTest::newRow("emptied") << qint64(0) << one;
    QTest::newRow("lengthened by a byte") << qint64(150001) << two;
    QTest::newRow("lengthened past the limit") << qint64(3000000) << two;
}

void TestIsoPage::imageChangedDuringTheWrite() {
    QFETCH(qint64, newSize);
    QFETCH(QList<Chunk>, written);
    const QString path = MakeFile(150000);
    Type(QStringLiteral("12345678"), path);
    Fake().SetHook("token_write_sectors", [&] {
        if (Fake().CallCount("token_write_sectors") == 0) {
            // The first chunk has been read by now and is on its way to the key, so it is still
            // written whole; the new size concerns the chunks after it.
            QFile(path).resize(newSize);
            m_form->Keys().RebuildKeyList(); // as a key arriving would: held off
        }
    });
    const int finds = Fake().CallCount("token_find");
    RecordingMessages shown;
    QVERIFY_THROWS_EXCEPTION(PlatformError, m_form->isoPage()->AcDownISOExecute());
    // Never reported as a success, and nothing past what was checked is written.
    QVERIFY(shown.shown.empty());
    QCOMPARE(Written(), written);
    QVERIFY(!m_form->isoPage()->Writing());
    // The key search held off by the write runs once the error report is dismissed.
    QCOMPARE(Fake().CallCount("token_find"), finds);
    QTRY_COMPARE(Fake().CallCount("token_find"), finds + 1);
}

void TestIsoPage::closingDuringAWriteAsks_data() {
    QTest::addColumn<bool>("stop");
    QTest::newRow("Yes: the write stops and the window closes") << true;
    QTest::newRow("No: the write goes on") << false;
}

void TestIsoPage::closingDuringAWriteAsks() {
    QFETCH(bool, stop);
    const QString path = MakeFile(150000);
    Type(QStringLiteral("12345678"), path);
    Fake().SetHook("token_write_sectors", [&] {
        if (Fake().CallCount("token_write_sectors") == 0) {
            // Closed while the first chunk is being written; the event comes between chunks.
            // A key arrives too: its rebuild waits for the write.
            QTimer::singleShot(0, m_form.get(), [this] { m_form->close(); });
            m_form->Keys().RebuildKeyList();
        }
    });
    const int finds = Fake().CallCount("token_find");
    RecordingMessages shown;
    shown.answers.push_back(stop ? QMessageBox::Yes : QMessageBox::No);
    m_form->isoPage()->AcDownISOExecute();

    QVERIFY(!shown.shown.empty());
    const MessageRequest& question = shown.shown[0];
    QCOMPARE(question.text, QStringLiteral("正在向USBKey写入ISO文件，要中断写入并关闭窗口吗？"));
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    if (stop) {
        // The chunk in progress was finished, nothing more was written or reported.
        QCOMPARE(Written(), (QList<Chunk>{{0, 32}}));
        QCOMPARE(shown.Texts().size(), 1);
        QVERIFY(!m_form->isVisible());
        // The rebuild the write held off is not owed to a closed window.
        QTest::qWait(500);
        QCOMPARE(Fake().CallCount("token_find"), finds);
    } else {
        QCOMPARE(Written().size(), 3);
        QCOMPARE(shown.Texts().last(), QStringLiteral("下载成功"));
        QVERIFY(m_form->isVisible());
        QTRY_COMPARE(Fake().CallCount("token_find"), finds + 1);
        // Once the write is over the window closes without a question.
        m_form->close();
        QVERIFY(!m_form->isVisible());
        // The two texts are the question during the write and the report of success; closing
        // afterwards added none.
        QCOMPARE(shown.Texts().size(), 2);
    }
}

QTEST_MAIN(TestIsoPage)
#include "tst_iso_page.moc"
