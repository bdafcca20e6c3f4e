// Every action of the window that can follow a wait (a question, a dialog, a file chooser, a
// worker, a timer tick), with the keys renumbered or a key's containers changed by another
// program during the wait: the action reaches the key or container the user confirmed, or
// refuses, and never touches another one.
#include "FakeTarnwick.h"
#include "FileDialogs.h"
#include "GuiTestSupport.h"
#include "IMfrm.h"
#include "Mainfrm.h"
#include "UiDrivers.h"
#include "pages/CertPage.h"
#include "pages/LoginPage.h"
#include "ui_CertPage.h"
#include "ui_IMfrm.h"

#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <chrono>
#include <thread>

using namespace usbkey;

namespace {

// Sets the data and the subject and leaves the other fields at their defaults. The data is read as
// a C string, so it ends at the first zero byte and must be plain text.
FakeCertificate Cert(const char* data, const char* subject) {
    FakeCertificate cert;
    cert.data = QByteArray(data);
    cert.subject = QString::fromUtf8(subject);
    return cert;
}

// The label and the serial number differ for each key of a row. The label is what the tree shows,
// so a later check such as "Second" at the first position tells which key took that place.
FakeKey NamedKey(const char* label, const char* serial) {
    FakeKey key;
    key.label = label;
    key.serialNumber = serial;
    return key;
}

// A file chooser that lets the test act while it is open, then answers.
class ActingFileDialogs : public ScriptedFileDialogs {
public:
    explicit ActingFileDialogs(std::function<void()> act) : m_act(std::move(act)) {}
    QString Choose(const FileDialogRequest& request) override {
        if (m_act) {
            // The member is emptied before the function runs, so the act happens once even if the
            // chooser is opened again or the act itself leads back here.
            std::exchange(m_act, nullptr)();
        }
        // The scripted answer is given only after the act, so the caller receives its path when
        // the keys have already changed.
        return ScriptedFileDialogs::Choose(request);
    }

private:
    std::function<void()> m_act;
};

// The keys each call of that function went to, by handle.
QList<int> KeysOf(const char* function) {
    // The numbers are the handles recorded at the time of each call, in call order and with
    // repeats kept. Comparing the list with {0} therefore checks two things at once: that there
    // was exactly one call, and that it went to handle 0. A handle says nothing about which key
    // held that number then.
    QList<int> keys;
    for (const FakeCall& call : Fake().Calls()) {
        if (call.function == function) {
            keys << call.Int("key");
        }
    }
    return keys;
}

// The names keep the order of the key, so comparing two results also catches containers that were
// reordered, not just added or removed.
QStringList ContainerNames(const FakeKey& key) {
    QStringList names;
    for (const FakeContainer& container : key.containers) {
        names << QString::fromUtf8(container.name);
    }
    return names;
}

// Each value has a row in actionAfterAWait_data and a case in actionAfterAWait. The switch there
// has no default, so a value without a case would run only the closing checks on the third key and
// on deletions.
enum Wait {
    DeleteQuestionAfterAnotherProgramReplacedTheCertificate,
    DeleteQuestionAfterAnotherProgramRemovedTheContainer,
    DeleteQuestionAfterAnotherProgramReplacedTheKeyPairsId,
    DeleteQuestionAfterAnotherProgramReplacedTheKeyPairsPublicKey,
    DeleteAfterARegistrationListedTheKeyAgain,
    ExportAfterAnotherProgramReplacedTheCertificate,
    ImportDialogAnsweredAfterARediscovery,
    InstallAfterTheFileChooserWhileTheKeyWasPulled,
    WorkerFinishingWhileTheKeysAreListedAgain,
    RegistrationTickAfterTheUserMovedToAnotherKey,
    RegistrationTickAfterAKeyWasSwappedInTheSamePort,
};

} // namespace

// Qt Test runs init and cleanup around every row, so each row starts with an empty fake and no
// window. The window is made by LogIn and not by init, because the row has to add its keys first.
class TestAfterWait : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void actionAfterAWait_data();
    void actionAfterAWait();

private:
    // Logs in on the certificates node of key `key` of the tree.
    void LogIn(int key);
    QTreeWidget* tvCert() const { return m_form->certPage()->ui()->tvCert; }
    void SelectContainer(const QString& name);
    // A certificate file the import dialog takes, known to the fake library.
    QString CertFile();

    std::unique_ptr<TMainForm> m_form;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestAfterWait::init() {
    Fake().Reset();
    ResetLanguageTable();
    m_dir = std::make_unique<QTemporaryDir>();
}

void TestAfterWait::cleanup() {
    // LogIn shows a window only when this pointer is null. Without the reset the next row would
    // work on a window built for the keys of the row before.
    m_form.reset();
    m_dir.reset();
}

void TestAfterWait::LogIn(int key) {
    if (!m_form) {
        m_form = ShowMainForm();
    }
    // The path goes from the root of the tree to the key at position `key` and then to its third
    // child. Selecting that node leads to the login page as long as the key is not logged in.
    Select(*m_form, {0, key, 2});
    Find<QLineEdit>(*m_form, "edtUPIN")->setText(QStringLiteral("1234"));
    m_form->loginPage()->AcLoginExecute();
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageCert);
}

QString TestAfterWait::CertFile() {
    const QString path = m_dir->filePath(QStringLiteral("new.cer"));
    QFile file(path);
    // The content does not matter, since the fake looks the certificate up by path. The byte only
    // makes sure that a real file exists for the dialog's own check.
    if (!file.open(QIODevice::WriteOnly) || file.write("x") != 1) {
        // A function that returns a value cannot use the QVERIFY macros, which return nothing, so
        // a failure to write ends the whole program.
        qFatal("cannot write %s", qPrintable(path));
    }
    Fake().AddCertFile(path.toUtf8(), Cert("new-der", "New"));
    return path;
}

void TestAfterWait::SelectContainer(const QString& name) {
    for (int i = 0; i < tvCert()->topLevelItemCount(); ++i) {
        // The bracket is part of the match because a container node reads "Bravo(容器)". A name that
        // merely begins with the same letters, such as "Bravo2(", is not taken. The search goes by
        // text since another program's container can shift the positions.
        if (tvCert()->topLevelItem(i)->text(0).startsWith(name + u'(')) {
            tvCert()->setCurrentItem(tvCert()->topLevelItem(i));
            // A disabled action ignores trigger(), so the enabled states are brought up to date
            // with the new selection before the test triggers the deletion.
            m_form->UpdateCertActions();
            return;
        }
    }
    QFAIL(qPrintable(name));
}

void TestAfterWait::actionAfterAWait_data() {
    QTest::addColumn<int>("wait");
    QTest::newRow("delete, question answered after another program replaced the certificate")
        << int(DeleteQuestionAfterAnotherProgramReplacedTheCertificate);
    QTest::newRow("delete, question answered after another program removed the container")
        << int(DeleteQuestionAfterAnotherProgramRemovedTheContainer);
    QTest::newRow("delete, question answered after another program gave the key pair another id")
        << int(DeleteQuestionAfterAnotherProgramReplacedTheKeyPairsId);
    QTest::newRow("delete, question answered after another program gave the key pair another public key")
        << int(DeleteQuestionAfterAnotherProgramReplacedTheKeyPairsPublicKey);
    QTest::newRow("delete after a registration listed the key again")
        << int(DeleteAfterARegistrationListedTheKeyAgain);
    QTest::newRow("export after another program replaced the certificate")
        << int(ExportAfterAnotherProgramReplacedTheCertificate);
    QTest::newRow("import dialog answered after a re-discovery")
        << int(ImportDialogAnsweredAfterARediscovery);
    QTest::newRow("install after the file chooser, the key pulled meanwhile")
        << int(InstallAfterTheFileChooserWhileTheKeyWasPulled);
    QTest::newRow("worker finishing while the keys are listed again")
        << int(WorkerFinishingWhileTheKeysAreListedAgain);
    QTest::newRow("registration tick after the user moved to another key")
        << int(RegistrationTickAfterTheUserMovedToAnotherKey);
    QTest::newRow("registration tick after a key was swapped in the same port")
        << int(RegistrationTickAfterAKeyWasSwappedInTheSamePort);
}

void TestAfterWait::actionAfterAWait() {
    QFETCH(int, wait);
    // The first key is the target of most rows, the second of the import dialog row, and the third
    // is a bystander in all of them. The references are used after later AddKey and UnplugKey
    // calls, so the test depends on the fake keeping its key objects in place.
    FakeKey& first = Fake().AddKey(NamedKey("First", "1111"));
    first.AddContainer("Alpha").SetCertificate(kCertKindSignature, Cert("alpha-der", "Alpha"));
    first.AddContainer("Bravo").SetCertificate(kCertKindSignature, Cert("bravo-der", "Bravo"));
    FakeKey& second = Fake().AddKey(NamedKey("Second", "2222"));
    second.AddContainer("Other").SetCertificate(kCertKindSignature, Cert("other-der", "Other"));
    FakeKey& third = Fake().AddKey(NamedKey("Third", "3333"));
    third.AddContainer("Third").SetCertificate(kCertKindSignature, Cert("third-der", "Third"));
    const QStringList secondBefore = ContainerNames(second);
    const QStringList thirdBefore = ContainerNames(third);

    switch (static_cast<Wait>(wait)) {
    case DeleteQuestionAfterAnotherProgramReplacedTheCertificate:
    case DeleteQuestionAfterAnotherProgramRemovedTheContainer:
    case DeleteQuestionAfterAnotherProgramReplacedTheKeyPairsId:
    case DeleteQuestionAfterAnotherProgramReplacedTheKeyPairsPublicKey: {
        const bool removed = wait == DeleteQuestionAfterAnotherProgramRemovedTheContainer;
        const bool keyPair = wait == DeleteQuestionAfterAnotherProgramReplacedTheKeyPairsId ||
                             wait == DeleteQuestionAfterAnotherProgramReplacedTheKeyPairsPublicKey;
        // Delta is added before the login so that the tree built by the login already shows it. It
        // becomes the third container, after Alpha and Bravo.
        if (keyPair) {
            // A key pair without certificate, named by its CKA_ID and public key alone.
            FakeKind& pair = first.AddContainer("Delta").kinds[kCertKindExchange];
            pair.privateKey = true;
            pair.keyId = "delta-id";
            pair.publicKey = "delta-point";
        }
        // The list is copied before the question opens, because the function run during the
        // question changes this same key.
        QStringList expected = ContainerNames(first);
        LogIn(0);
        SelectContainer(keyPair ? QStringLiteral("Delta") : QStringLiteral("Bravo"));
        ActingDuringQuestion messages([&first, wait] {
            switch (static_cast<Wait>(wait)) {
            case DeleteQuestionAfterAnotherProgramRemovedTheContainer:
                // This row adds no Delta, so the key holds Alpha and Bravo, and position 1 is
                // Bravo, the container selected for deletion.
                first.containers.erase(first.containers.begin() + 1);
                break;
            case DeleteQuestionAfterAnotherProgramReplacedTheKeyPairsId:
                // The container keeps its name and its place, so a comparison by name would find
                // nothing different. Only the id tells that this is another key pair.
                first.FindContainer("Delta")->kinds[kCertKindExchange].keyId = "replacement";
                break;
            case DeleteQuestionAfterAnotherProgramReplacedTheKeyPairsPublicKey:
                first.FindContainer("Delta")->kinds[kCertKindExchange].publicKey = "replacement";
                break;
            default:
                first.FindContainer("Bravo")->SetCertificate(kCertKindSignature,
                                                             Cert("new-der", "New Bravo"));
            }
        });
        m_form->certPage()->AcDel->trigger();
        // Nothing is deleted; the key is listed again and the user told.
        QCOMPARE(Fake().CallCount("container_delete"), 0);
        // The exact list also shows the order: first the question, then one notice, and no error
        // message besides.
        QCOMPARE(
            messages.Texts(),
            (QStringList{QStringLiteral("确定要删除吗？"),
                         QStringLiteral("所选内容已在USBKey上被更改，已重新读取USBKey，未执行任何操作")}));
        if (removed) {
            expected.removeAll(QStringLiteral("Bravo"));
        }
        QCOMPARE(ContainerNames(first), expected);
        // The two leading blanks are the depth of a subject line in the tree. The new subject is
        // expected only in the row where the certificate was replaced, where it proves that the
        // tree was read again after the refusal.
        QCOMPARE(TreeLines(tvCert()).contains(QStringLiteral("  New Bravo")), !removed && !keyPair);
        break;
    }
    case DeleteAfterARegistrationListedTheKeyAgain: {
        LogIn(0);
        // Another program writes a certificate that the key lists first.
        FakeContainer charlie;
        charlie.name = "Charlie";
        charlie.SetCertificate(kCertKindSignature, Cert("charlie-der", "Charlie"));
        // The insertion moves Alpha from position 0 to 1 and Bravo from 1 to 2, while the tree
        // from the login still has Bravo at 1. A deletion by the old position would hit Alpha.
        first.containers.insert(first.containers.begin(), charlie);
        RecordingMessages messages;
        m_form->certPage()->AcRegCert->trigger();
        SelectContainer(QStringLiteral("Bravo"));
        m_form->certPage()->AcDel->trigger();
        QCOMPARE(KeysOf("container_delete"), QList<int>{0});
        QCOMPARE(Fake().LastCall("container_delete").Bytes("container"), QByteArray("Bravo"));
        QCOMPARE(ContainerNames(first), (QStringList{QStringLiteral("Charlie"), QStringLiteral("Alpha")}));
        break;
    }
    case ExportAfterAnotherProgramReplacedTheCertificate: {
        LogIn(0);
        // The certificate node of Bravo is selected before the certificate changes, so the node
        // still stands for the old one when the export begins.
        tvCert()->setCurrentItem(tvCert()->topLevelItem(1)->child(0));
        first.FindContainer("Bravo")->SetCertificate(kCertKindSignature, Cert("new-der", "New Bravo"));
        RecordingMessages messages;
        ScriptedFileDialogs dialogs;
        // The answer is queued so that an export that went on to the chooser would leave a file at
        // this path, which the check below would find.
        dialogs.answers.push_back(m_dir->filePath(QStringLiteral("bravo.cer")));
        m_form->certPage()->AcOutputExecute();
        // What is saved is what the node showed, or nothing.
        QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("bravo.cer"))));
        QCOMPARE(messages.Texts(),
                 QStringList{QStringLiteral("所选内容已在USBKey上被更改，已重新读取USBKey，未执行任何操作")});
        break;
    }
    case ImportDialogAnsweredAfterARediscovery: {
        // The dialog is open for the second key; the first is pulled out and the keys are
        // listed again without the dialog being closed (a rebuild that waited for a lease).
        LogIn(1);
        const QString path = CertFile();
        RecordingMessages messages;
        // The function runs while the dialog is open. Unplugging the first key and listing again
        // turns handle 1 into handle 0 before OK is pressed, so a handle remembered from the
        // opening of the dialog would now mean the third key.
        OnImportDialog([&](TIMForm& dialog) {
            Fake().UnplugKey(0);
            m_form->Keys().RebuildKeyList();
            Choose(dialog, {path, QString(), QStringLiteral("New"), 0, kCertKindExchange});
        });
        m_form->certPage()->AcInputCert->trigger();
        // The second key is key 0 now: the import went there, and the third key, which has
        // the number the second had, was not touched.
        QCOMPARE(KeysOf("container_create_new"), QList<int>{0});
        QCOMPARE(KeysOf("x509_import_certificate"), QList<int>{0});
        QCOMPARE(ContainerNames(second), secondBefore + QStringList{QStringLiteral("New")});
        break;
    }
    case InstallAfterTheFileChooserWhileTheKeyWasPulled: {
        LogIn(0);
        RecordingMessages messages;
        ActingFileDialogs dialogs([this] {
            Fake().UnplugKey(0);
            m_form->Keys().RebuildKeyList();
        });
        dialogs.answers.push_back(QStringLiteral("answer.pem"));
        m_form->certPage()->AcInstallCert->trigger();
        // The chooser held the numbering: the install went to the pulled key and failed.
        QCOMPARE(KeysOf("x509_install_issued"), QList<int>{0});
        QCOMPARE(messages.Texts().size(), 1);
        QVERIFY(messages.Texts()[0].startsWith(QStringLiteral("安装证书失败")));
        // The rebuild asked for in the chooser was put off and runs later from the event loop,
        // hence the repeated check. "Second" in first place shows that it did run.
        QTRY_COMPARE(m_form->tv()->topLevelItem(0)->child(0)->text(0), QStringLiteral("Second"));
        break;
    }
    case WorkerFinishingWhileTheKeysAreListedAgain: {
        LogIn(0);
        const QString path = CertFile();
        // While the worker is at its call, the first key is pulled and the keys are listed
        // again on the window's thread.
        auto atCall = std::make_shared<std::atomic<bool>>(false);
        Fake().SetHook("x509_import_certificate", [atCall] {
            *atCall = true;
            // The call is held for 300 ms while the timer below looks every 5 ms, which gives
            // about sixty chances to pull the key while the worker is inside the call.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        QTimer pull;
        pull.setInterval(5);
        connect(&pull, &QTimer::timeout, this, [this, atCall, &pull] {
            if (*atCall) {
                // The timer is stopped first so that the key is unplugged once. A second round
                // would pull the next key, which by then could have the number 0.
                pull.stop();
                Fake().UnplugKey(0);
                m_form->Keys().RebuildKeyList();
            }
        });
        pull.start();
        RecordingMessages messages;
        OnImportDialog([&](TIMForm& dialog) {
            // The null name asks for an existing container, and index 0 is Alpha. That is why the
            // call is expected to carry "Alpha" below.
            Choose(dialog, {path, QString(), QString(), 0, kCertKindExchange});
        });
        tvCert()->setCurrentItem(tvCert()->topLevelItem(0));
        m_form->certPage()->AcInputCert->trigger();
        // Every call of the import went to the key it was confirmed for; the rebuild waited.
        QCOMPARE(KeysOf("x509_import_certificate"), QList<int>{0});
        // Whether the call saw the key before or after it was pulled, it went to that key.
        QCOMPARE(Fake().LastCall("x509_import_certificate").Bytes("container"), QByteArray("Alpha"));
        QTRY_COMPARE(m_form->tv()->topLevelItem(0)->child(0)->text(0), QStringLiteral("Second"));
        QCOMPARE(ContainerNames(second), secondBefore);
        break;
    }
    case RegistrationTickAfterTheUserMovedToAnotherKey:
    case RegistrationTickAfterAKeyWasSwappedInTheSamePort: {
        LogIn(0);
        const QString path = CertFile();
        RecordingMessages messages;
        OnImportDialog([&](TIMForm& dialog) {
            Choose(dialog, {path, QString(), QStringLiteral("New"), 0, 1});
        });
        m_form->certPage()->AcInputCert->trigger();
        QVERIFY(m_form->TRegCert->isActive());
        // Store calls made up to here do not belong to the tick. With a count of 2, for example,
        // mid(2) further down keeps the calls from the third on.
        const int storedBefore = Fake().CallCount("container_addcert_to_store");
        if (wait == RegistrationTickAfterTheUserMovedToAnotherKey) {
            Select(*m_form, {0, 1});
        } else {
            Fake().UnplugKey(0);
            FakeKey& swapped = Fake().AddKey(NamedKey("Swapped", "4444"));
            swapped.AddContainer("Swapped").SetCertificate(kCertKindSignature,
                                                           Cert("swapped-der", "Swapped"));
            m_form->Keys().RebuildKeyList();
        }
        // The handler is called directly instead of waiting for the timer, so the keys are in
        // exactly the state set up above when it runs.
        m_form->certPage()->TRegCertTimer();
        QVERIFY(!m_form->TRegCert->isActive());
        // Only the imported key's certificates, or none.
        QStringList registered;
        for (const FakeCall& call : Fake().Calls()) {
            if (call.function == "container_addcert_to_store") {
                registered << QString::fromUtf8(call.Bytes("container"));
            }
        }
        registered = registered.mid(storedBefore);
        for (const QString& name : registered) {
            QVERIFY2(name == QStringLiteral("Alpha") || name == QStringLiteral("Bravo") ||
                         name == QStringLiteral("New"),
                     qPrintable(name));
        }
        if (wait == RegistrationTickAfterTheUserMovedToAnotherKey) {
            // An empty list would pass the loop above. In this row the imported key is still there
            // under its number, so its registration has to have taken place.
            QVERIFY(registered.contains(QStringLiteral("Bravo")));
        }
        break;
    }
    }
    QCOMPARE(ContainerNames(third), thirdBefore);
    // Over all rows there was either no deletion or exactly one, on handle 0. Two deletions on
    // that handle would give {0, 0} and fail.
    QVERIFY(Fake().CallCount("container_delete") == 0 || KeysOf("container_delete") == QList<int>{0});
}

QTEST_MAIN(TestAfterWait)
#include "tst_after_wait.moc"
