// The key-pair page, the request it shows, the installation of an issued certificate and
// the expiry reminder, against the scripted fake: what the page offers for what the key's
// module allows, which calls reach the library with what, the questions before anything
// held is replaced, and what every failing call leaves.
#include "CertPage.h"
#include "GuiTestSupport.h"
#include "KeyGenForm.h"
#include "LoginPage.h"
#include "UiDrivers.h"
#include "ui_CertPage.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <map>

using namespace usbkey;

namespace {

// The data is derived from the public key, so two certificates for one key have the same data, and
// the subject tells them apart. The key is what an installation is matched by. No dates are set
// here: a test that needs an expiry sets validTo itself, and the others see the default of the
// fake.
FakeCertificate Issued(const QByteArray& publicKey, const char* subject) {
    FakeCertificate cert;
    cert.data = "issued-" + publicKey;
    cert.subject = QString::fromUtf8(subject);
    cert.publicKey = publicKey;
    return cert;
}

// What OnPage types into the key-pair page. The defaults make a choice the page accepts on a key
// without containers, so a test changes only the field it is about. keyTypeIndex is a position in
// the list the page offers, not a key type: with every type allowed, 0 is RSA 2048, 1 is RSA 3072
// and 2 is EC P-256.
struct PageChoice {
    bool newContainer = true;
    QString container = QStringLiteral("Gen");
    int32_t kind = kCertKindSignature;
    int keyTypeIndex = 0;
    QString commonName = QStringLiteral("张三 Zhang");
    QString organisation = QStringLiteral("Corvane");
    QString unit;
    QString email = QStringLiteral("zhang@example.org");
};

// Fills the page and presses Generate; `offered` receives the key types it lists.
void OnPage(const PageChoice& choice, QStringList* offered = nullptr) {
    // Only arranges what to do once the page is open, so it has to be called before the action is
    // triggered: the trigger does not return while the modal page is up. The capture by value
    // copies the choice, which may be gone from the caller by then.
    OnModalDialog<TKeyGenForm>([=](TKeyGenForm& page) {
        if (offered != nullptr) {
            for (int i = 0; i < page.cbKeyType->count(); ++i) {
                *offered << page.cbKeyType->itemText(i);
            }
        }
        (choice.newContainer ? page.rbNew : page.rbExisting)->setChecked(true);
        page.edtContainer->setText(choice.container);
        (choice.kind == kCertKindExchange ? page.rbExchange : page.rbSignature)->setChecked(true);
        page.cbKeyType->setCurrentIndex(choice.keyTypeIndex);
        page.edtCommonName->setText(choice.commonName);
        page.edtOrganisation->setText(choice.organisation);
        page.edtUnit->setText(choice.unit);
        page.edtEmail->setText(choice.email);
        page.btnOK->click();
    });
}

} // namespace

// Each test prepares the fake key first and then calls LogIn, which builds the window and reads
// the key. After that it queues the answers for questions and file dialogs, arranges what happens
// on the modal page, and triggers the action last. The action runs to its end inside trigger(), so
// the checks can follow directly.
class TestKeyGenPage : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void offeredTypes_data();
    void offeredTypes();
    void pageChecks_data();
    void pageChecks();
    void generateSavesAndShowsTheRequest();
    void pageDefaults_data();
    void pageDefaults();
    void choosingAContainerChoosesItsEmptyKind();
    void refusedChoiceReturnsToThePage_data();
    void refusedChoiceReturnsToThePage();
    void requestSavedLaterOrAgain();
    void requestFileName_data();
    void requestFileName();
    void requestMadeAgain_data();
    void requestMadeAgain();
    void fieldsNamedForScreenReaders_data();
    void fieldsNamedForScreenReaders();
    void replaceOnlyAfterTheQuestion_data();
    void replaceOnlyAfterTheQuestion();
    void everyCallFailing_data();
    void everyCallFailing();
    void installGoesToThePairItBelongsTo();
    void keysHeldStillWhileWaiting_data();
    void keysHeldStillWhileWaiting();
    void expiringCertificates_data();
    void expiringCertificates();
    void reminderOncePerLogin_data();
    void reminderOncePerLogin();

private:
    void LogIn();
    QTreeWidget* tvCert() const { return m_form->certPage()->ui()->tvCert; }

    // Empty until LogIn or the test itself builds the window, and tvCert() goes through it without
    // a check. It is built after the key has been set up, which is why init leaves it alone.
    std::unique_ptr<TMainForm> m_form;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestKeyGenPage::init() {
    Fake().Reset();
    ResetLanguageTable();
    // A new folder for each row, so that a check that a file was not written cannot be upset by a
    // file from the row before.
    m_dir = std::make_unique<QTemporaryDir>();
}

void TestKeyGenPage::cleanup() {
    m_form.reset();
    m_dir.reset();
}

// Needs a key in the fake already. The closing check leaves only this function when it fails, so
// the calling test goes on and may report further failures that come from the login.
void TestKeyGenPage::LogIn() {
    m_form = ShowMainForm();
    Select(*m_form, {0, 0, 2});
    Find<QLineEdit>(*m_form, "edtUPIN")->setText(QStringLiteral("1234"));
    m_form->loginPage()->AcLoginExecute();
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageCert);
}

void TestKeyGenPage::offeredTypes_data() {
    QTest::addColumn<int>("types");
    QTest::addColumn<QStringList>("offered");
    // The number is a set of bits, one for each type the key's module can generate. 0x03 covers
    // the two RSA types and 0x04 is EC P-256 alone, which leaves 0x08 for EC P-384. The list shows
    // the types in this order and leaves out those whose bit is not set.
    QTest::newRow("every type") << 0x0F
                                << QStringList{QStringLiteral("RSA 2048"), QStringLiteral("RSA 3072"),
                                               QStringLiteral("EC P-256"), QStringLiteral("EC P-384")};
    QTest::newRow("a module without EC generation")
        << 0x03 << QStringList{QStringLiteral("RSA 2048"), QStringLiteral("RSA 3072")};
    QTest::newRow("EC P-256 alone") << 0x04 << QStringList{QStringLiteral("EC P-256")};
}

void TestKeyGenPage::offeredTypes() {
    QFETCH(int, types);
    QFETCH(QStringList, offered);
    Fake().AddKey().keyGenTypes = types;
    LogIn();
    RecordingMessages messages;
    QStringList listed;
    // Reads the list and presses nothing, so opening the page must not generate anything by
    // itself.
    OnModalDialog<TKeyGenForm>([&](TKeyGenForm& page) {
        for (int i = 0; i < page.cbKeyType->count(); ++i) {
            listed << page.cbKeyType->itemText(i);
        }
    });
    m_form->certPage()->AcKeyGen->trigger();
    QCOMPARE(listed, offered);
    QCOMPARE(Fake().CallCount("container_generate_keypair"), 0);
}

void TestKeyGenPage::pageChecks_data() {
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("commonName");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("message");
    QTest::newRow("no container name")
        << QString() << QStringLiteral("A") << QString() << QStringLiteral("容器名称不能为空");
    // Two spaces count as no name, so the common name is judged without its surrounding blanks.
    QTest::newRow("no common name") << QStringLiteral("C") << QStringLiteral("  ") << QString()
                                    << QStringLiteral("请输入通用名称");
    QTest::newRow("e-mail beyond ASCII")
        << QStringLiteral("C") << QStringLiteral("A") << QStringLiteral("张@example.org")
        << QStringLiteral("电子邮件地址只能含有ASCII字符");
    QTest::newRow("a container of that name") << QStringLiteral("Taken") << QStringLiteral("A") << QString()
                                              << QStringLiteral("容器名称相同，创建失败");
    QTest::newRow("a name the list cannot carry") << QStringLiteral("a*b") << QStringLiteral("A") << QString()
                                                  << QStringLiteral("容器名称不能含有控制字符或“*”");
}

void TestKeyGenPage::pageChecks() {
    QFETCH(QString, container);
    QFETCH(QString, commonName);
    QFETCH(QString, email);
    QFETCH(QString, message);
    // The container exists for the row that asks for the same name again. In the other rows it
    // only shows that a container on the key does not disturb the checks.
    Fake().AddKey().AddContainer("Taken");
    LogIn();
    RecordingMessages messages;
    PageChoice choice;
    choice.container = container;
    choice.commonName = commonName;
    choice.email = email;
    OnPage(choice);
    m_form->certPage()->AcKeyGen->trigger();
    QCOMPARE(messages.Texts(), QStringList{message});
    // Both counts matter: a check made after the container was created would leave an empty
    // container on the key although the page refused the input.
    QCOMPARE(Fake().CallCount("container_create_new"), 0);
    QCOMPARE(Fake().CallCount("container_generate_keypair"), 0);
}

void TestKeyGenPage::generateSavesAndShowsTheRequest() {
    FakeKey& key = Fake().AddKey();
    LogIn();
    RecordingMessages messages;
    ScriptedFileDialogs dialogs;
    const QString saved = m_dir->filePath(QStringLiteral("gen.csr"));
    dialogs.answers.push_back(saved);
    PageChoice choice;
    // With every type offered, position 2 is EC P-256, and the call below must carry
    // kKeyGenEcP256: the page has to translate the position into the library's value.
    choice.keyTypeIndex = 2; // EC P-256
    OnPage(choice);
    m_form->certPage()->AcKeyGen->trigger();
    QCOMPARE(messages.Texts(), QStringList{});

    QCOMPARE(Fake().LastCall("container_create_new").Bytes("container"), QByteArray("Gen"));
    const FakeCall generated = Fake().LastCall("container_generate_keypair");
    QCOMPARE(generated.Int("kind"), kCertKindSignature);
    QCOMPARE(generated.Int("keyType"), kKeyGenEcP256);
    QCOMPARE(generated.Int("replace"), 0);
    const FakeCall request = Fake().LastCall("container_create_request");
    QCOMPARE(request.Bytes("commonName"), QStringLiteral("张三 Zhang").toUtf8());
    QCOMPARE(request.Bytes("organisation"), QByteArray("Corvane"));
    // A field left blank reaches the library as an empty value; the page does not put a text of
    // its own in its place.
    QCOMPARE(request.Bytes("unit"), QByteArray(""));
    QCOMPARE(request.Bytes("email"), QByteArray("zhang@example.org"));
    // The request was saved and is shown, the same text in both.
    QCOMPARE(dialogs.requests.size(), 1u);
    QCOMPARE(dialogs.requests[0].defaultSuffix, QStringLiteral("csr"));
    QCOMPARE(dialogs.requests[0].suggestedName, QStringLiteral("Gen-signature.csr"));
    QVERIFY2(dialogs.requests[0].filter.startsWith(QStringLiteral("证书请求 (*.csr)")),
             qPrintable(dialogs.requests[0].filter));
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray pem = file.readAll();
    QVERIFY(pem.startsWith("-----BEGIN CERTIFICATE REQUEST-----"));
    TRequestForm* shown = m_form->certPage()->RequestForm();
    QVERIFY(shown != nullptr && shown->isVisible());
    // A request in PEM form is plain ASCII, so the conversion to Latin-1 loses nothing. The file
    // is read without text translation, so the line ends must agree as well.
    QCOMPARE(shown->memRequest->toPlainText().toLatin1(), pem);
    shown->btnCopy->click();
    QCOMPARE(QApplication::clipboard()->text().toLatin1(), pem);
    // The pair waits for its certificate; there is nothing to show or export yet.
    QCOMPARE(TreeLines(tvCert()),
             QStringList({QStringLiteral("Gen(容器)"), QStringLiteral(" 签名密钥对（无证书）"),
                          QStringLiteral("  公钥(EC P-256)"), QStringLiteral("  私钥(EC P-256)")}));
    tvCert()->setCurrentItem(tvCert()->topLevelItem(0)->child(0));
    QVERIFY(!m_form->certPage()->AcOutput->isEnabled());
    tvCert()->setCurrentItem(tvCert()->topLevelItem(0)->child(0)->child(0));
    QVERIFY(!m_form->certPage()->AcListCert->isEnabled());
    QVERIFY(key.containers[0].kinds[kCertKindSignature].privateKey);
}

void TestKeyGenPage::pageDefaults_data() {
    // Containers: "Full" holds both kinds, "Half" its signature certificate alone, "Pair" a
    // key-exchange pair waiting for its certificate.
    QTest::addColumn<QString>("selected"); // the container selected in the tree; empty: none
    QTest::addColumn<bool>("newContainer");
    QTest::addColumn<QString>("container");
    QTest::addColumn<int>("kind");
    // The page opens on an empty place where the selected container has one: "Half" holds a
    // signature, so key exchange is proposed, and "Pair" the other way round, because a pair
    // without a certificate counts as held. With no place left, or nothing selected, it proposes a
    // new container and the signature kind.
    QTest::newRow("nothing selected") << QString() << true << QString() << int(kCertKindSignature);
    QTest::newRow("a container with both kinds held")
        << QStringLiteral("Full") << true << QString() << int(kCertKindSignature);
    QTest::newRow("its signature held")
        << QStringLiteral("Half") << false << QStringLiteral("Half") << int(kCertKindExchange);
    QTest::newRow("its key exchange held by a pair alone")
        << QStringLiteral("Pair") << false << QStringLiteral("Pair") << int(kCertKindSignature);
}

void TestKeyGenPage::pageDefaults() {
    // Whatever the selection, the page opens on nothing held: Generate pressed with no more
    // than a name typed replaces nothing and asks nothing.
    QFETCH(QString, selected);
    QFETCH(bool, newContainer);
    QFETCH(QString, container);
    QFETCH(int, kind);
    FakeKey& key = Fake().AddKey();
    key.AddContainer("Full")
        .SetCertificate(kCertKindExchange, Issued("full-x", "Full X"))
        .SetCertificate(kCertKindSignature, Issued("full-s", "Full S"));
    key.AddContainer("Half").SetCertificate(kCertKindSignature, Issued("half-s", "Half S"));
    key.AddContainer("Pair").kinds[kCertKindExchange].privateKey = true;
    LogIn();
    for (int i = 0; i < tvCert()->topLevelItemCount(); ++i) {
        // The tree adds a suffix to the container's name, hence startsWith. The test for an empty
        // name is needed because a text starts with the empty string too, and the loop would then
        // select each container in turn.
        if (tvCert()->topLevelItem(i)->text(0).startsWith(selected) && !selected.isEmpty()) {
            tvCert()->setCurrentItem(tvCert()->topLevelItem(i));
        }
    }
    RecordingMessages messages;
    ScriptedFileDialogs dialogs;
    // The checks inside the lambda never run if the page does not open, and the test would pass
    // without them; this flag rules that out.
    bool opened = false;
    OnModalDialog<TKeyGenForm>([&](TKeyGenForm& page) {
        opened = true;
        QCOMPARE(page.rbNew->isChecked(), newContainer);
        QCOMPARE(page.edtContainer->isEnabled(), newContainer);
        if (!newContainer) {
            QCOMPARE(page.cbContainer->currentText(), container);
        }
        QCOMPARE(page.Kind(), kind);
        // Typed in all rows, also where the field is disabled. There the call must still name the
        // selected container, so the typed text has to be ignored.
        page.edtContainer->setText(QStringLiteral("Fresh"));
        page.edtCommonName->setText(QStringLiteral("At once"));
        page.btnOK->click();
    });
    m_form->certPage()->AcKeyGen->trigger();
    QVERIFY(opened);
    QCOMPARE(messages.Texts(), QStringList{});
    QCOMPARE(Fake().CallCount("container_generate_keypair"), 1);
    const FakeCall generated = Fake().LastCall("container_generate_keypair");
    QCOMPARE(generated.Int("replace"), 0);
    QCOMPARE(generated.Bytes("container"), (newContainer ? QStringLiteral("Fresh") : container).toUtf8());
    QCOMPARE(generated.Int("kind"), kind);
}

void TestKeyGenPage::choosingAContainerChoosesItsEmptyKind() {
    // An existing container the user picks brings its first empty kind; one with both kinds
    // held keeps the kind the user checked, for the question to come.
    const std::map<QString, std::pair<bool, bool>> held = {{QStringLiteral("Full"), {true, true}},
                                                           {QStringLiteral("Half"), {false, true}},
                                                           {QStringLiteral("Pair"), {true, false}}};
    TKeyGenForm page(nullptr,
                     QStringList{QStringLiteral("Full"), QStringLiteral("Half"), QStringLiteral("Pair")}, -1,
                     0x0F, [&](const QString& container, int32_t kind) {
                         const auto& [exchange, signature] = held.at(container);
                         return kind == kCertKindExchange ? exchange : signature;
                     });
    page.show();
    QVERIFY(page.rbNew->isChecked());
    // setCurrentIndex does not emit activated(), which a QComboBox sends for a choice made by the
    // user. The signal is sent by hand so that the page reacts as it would to a real pick.
    const auto pick = [&](int index) {
        page.cbContainer->setCurrentIndex(index);
        emit page.cbContainer->activated(index);
        return page.Kind();
    };
    page.rbExisting->click();
    QCOMPARE(page.cbContainer->currentText(), QStringLiteral("Full"));
    QCOMPARE(page.Kind(), int32_t(kCertKindSignature));
    // "Half" has key exchange free and moves the kind there, "Pair" has signature free and moves
    // it back. "Full" has nothing free, so each time it keeps the kind that was checked before:
    // signature first, then the key exchange checked by hand.
    QCOMPARE(pick(1), int32_t(kCertKindExchange));
    QCOMPARE(pick(2), int32_t(kCertKindSignature));
    QCOMPARE(pick(0), int32_t(kCertKindSignature));
    page.rbExchange->setChecked(true);
    QCOMPARE(pick(0), int32_t(kCertKindExchange));
}

void TestKeyGenPage::refusedChoiceReturnsToThePage_data() {
    QTest::addColumn<bool>("newContainer"); // else the existing "Held", whose signature is held
    QTest::addColumn<QString>("refusal");   // what the first Generate brings
    QTest::newRow("replace answered No")
        << false
        << QStringLiteral("该容器的这类证书位置已有证书或密钥对。要替换吗？原有的证书和密钥将被删除。");
    QTest::newRow("a name in use") << true << QStringLiteral("容器名称相同，创建失败");
}

void TestKeyGenPage::refusedChoiceReturnsToThePage() {
    // The page stays with everything typed; the second Generate (Yes, or another name) makes
    // the pair from what the first one left.
    QFETCH(bool, newContainer);
    QFETCH(QString, refusal);
    Fake().AddKey().AddContainer("Held").SetCertificate(kCertKindSignature, Issued("old", "Old"));
    LogIn();
    RecordingMessages messages;
    // Used in the replace row: the first Generate is answered No and returns to the page, the
    // second is answered Yes and goes through with replace set to 1.
    messages.answers.push_back(QMessageBox::No);
    messages.answers.push_back(QMessageBox::Yes);
    ScriptedFileDialogs dialogs;
    bool stayed = false;
    OnModalDialog<TKeyGenForm>([&](TKeyGenForm& page) {
        (newContainer ? page.rbNew : page.rbExisting)->setChecked(true);
        // Set in both rows. For a new container it is the name already in use; for an existing one
        // the page takes the name from its list of containers, where "Held" is the only entry.
        page.edtContainer->setText(QStringLiteral("Held"));
        page.rbSignature->setChecked(true);
        // Not the first entry, so that a page which fell back to its defaults after the refusal
        // would be noticed, here and in the key type of the call at the end.
        page.cbKeyType->setCurrentIndex(1);
        page.edtCommonName->setText(QStringLiteral("张三 Kept"));
        page.edtEmail->setText(QStringLiteral("kept@example.org"));
        page.btnOK->click();
        QCOMPARE(messages.Texts(), QStringList{refusal});
        QCOMPARE(Fake().CallCount("container_generate_keypair"), 0);
        QVERIFY(page.isVisible());
        QCOMPARE(page.NewContainer(), newContainer);
        QCOMPARE(page.ContainerName(), QStringLiteral("Held"));
        QCOMPARE(page.Kind(), int32_t(kCertKindSignature));
        QCOMPARE(page.cbKeyType->currentIndex(), 1);
        QCOMPARE(page.edtCommonName->text(), QStringLiteral("张三 Kept"));
        QCOMPARE(page.edtEmail->text(), QStringLiteral("kept@example.org"));
        // Set after the checks above. A failing QCOMPARE leaves the lambda early, so this stays
        // false and the second Generate is never pressed.
        stayed = true;
        // Only the name is changed. Everything else in the second call must come from what was
        // typed before the refusal.
        if (newContainer) {
            page.edtContainer->setText(QStringLiteral("Other"));
        }
        page.btnOK->click();
    });
    m_form->certPage()->AcKeyGen->trigger();
    QVERIFY(stayed);
    QCOMPARE(Fake().CallCount("container_generate_keypair"), 1);
    const FakeCall generated = Fake().LastCall("container_generate_keypair");
    QCOMPARE(generated.Bytes("container"), newContainer ? QByteArray("Other") : QByteArray("Held"));
    QCOMPARE(generated.Int("replace"), newContainer ? 0 : 1);
    QCOMPARE(generated.Int("keyType"), kKeyGenRsa3072);
    QCOMPARE(Fake().LastCall("container_create_request").Bytes("commonName"),
             QStringLiteral("张三 Kept").toUtf8());
}

void TestKeyGenPage::requestSavedLaterOrAgain() {
    // The page says that the pair stays on the key; a save cancelled after it changes
    // nothing, and the request shown can be saved then, and again.
    Fake().AddKey();
    LogIn();
    RecordingMessages messages;
    ScriptedFileDialogs dialogs; // no answer: the first save is cancelled
    QString note;
    OnModalDialog<TKeyGenForm>([&](TKeyGenForm& page) {
        // isVisible() takes the whole chain of parents into account, so the text counts only if
        // the note can be seen on the open page; otherwise it stays empty and the check below
        // fails.
        note = page.lblNote->isVisible() ? page.lblNote->text() : QString();
        page.edtContainer->setText(QStringLiteral("Later"));
        page.rbExchange->setChecked(true);
        page.edtCommonName->setText(QStringLiteral("Later"));
        page.btnOK->click();
    });
    m_form->certPage()->AcKeyGen->trigger();
    QVERIFY2(note.contains(QStringLiteral("私钥不会离开USBKey")) &&
                 note.contains(QStringLiteral("以后保存或发送")),
             qPrintable(note));
    QCOMPARE(messages.Texts(), QStringList{});
    // The save dialog was opened and cancelled, and the request is shown all the same. The pair
    // exists by then, so a cancelled save is not treated as a failure and brings no message.
    QCOMPARE(dialogs.requests.size(), 1u);
    TRequestForm* shown = m_form->certPage()->RequestForm();
    QVERIFY(shown != nullptr && shown->isVisible());
    QVERIFY(shown->lblSaved->text().startsWith(QStringLiteral("请求尚未保存")));
    const QByteArray pem = shown->memRequest->toPlainText().toLatin1();
    QVERIFY(pem.startsWith("-----BEGIN CERTIFICATE REQUEST-----"));

    // Saved twice under different names: the second save must offer the same suggested name and
    // write the same text, and the label must follow to the newer path.
    for (const QString& name : {QStringLiteral("first.csr"), QStringLiteral("second.csr")}) {
        const QString path = m_dir->filePath(name);
        dialogs.answers.push_back(path);
        shown->btnSave->click();
        QCOMPARE(dialogs.requests.back().suggestedName, QStringLiteral("Later-exchange.csr"));
        QCOMPARE(dialogs.requests.back().defaultSuffix, QStringLiteral("csr"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), pem);
        QCOMPARE(shown->lblSaved->text(), path);
    }
    // Cancelled once more: what was saved stays said.
    shown->btnSave->click();
    QVERIFY(shown->isVisible());
    QCOMPARE(shown->lblSaved->text(), m_dir->filePath(QStringLiteral("second.csr")));
    QCOMPARE(messages.Texts(), QStringList{});
}

void TestKeyGenPage::requestFileName_data() {
    QTest::addColumn<QString>("container");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name");
    QTest::newRow("signature") << QStringLiteral("Alice Demo") << int(kCertKindSignature)
                               << QStringLiteral("Alice Demo-signature.csr");
    QTest::newRow("key exchange, beyond ASCII")
        << QStringLiteral("张三") << int(kCertKindExchange) << QStringLiteral("张三-exchange.csr");
    // The slash, the backslash, the colon and the tab each become an underscore, so the name keeps
    // its length. Spaces and characters beyond ASCII are kept, as the two rows above show.
    QTest::newRow("what a file name cannot carry") << QStringLiteral("a/b\\c:d\te") << int(kCertKindSignature)
                                                   << QStringLiteral("a_b_c_d_e-signature.csr");
}

void TestKeyGenPage::requestFileName() {
    QFETCH(QString, container);
    QFETCH(int, kind);
    QFETCH(QString, name);
    // Called without a window or a key: the name depends on its two arguments alone.
    QCOMPARE(RequestFileName(container, kind), name);
}

void TestKeyGenPage::requestMadeAgain_data() {
    QTest::addColumn<QString>("change"); // what happens to the pair: "", "before" or "during" the page
    QTest::newRow("the pair as shown") << QString();
    QTest::newRow("replaced before the page") << QStringLiteral("before");
    QTest::newRow("replaced while the page is open") << QStringLiteral("during");
}

void TestKeyGenPage::requestMadeAgain() {
    // A pair that waits for its certificate gets its request again, for the subject typed
    // then; the pair is the one the tree showed, read again, and nothing is generated.
    QFETCH(QString, change);
    FakeKey& key = Fake().AddKey();
    key.AddContainer("Done").SetCertificate(kCertKindSignature, Issued("done", "Done"));
    LogIn();
    RecordingMessages messages;
    ScriptedFileDialogs dialogs;
    // Makes the waiting pair in the container "Gen", the second one after "Done". No file answer
    // is queued, so its request is shown but not saved, and the only file that can appear in the
    // folder later is the one from the second request.
    OnPage(PageChoice{});
    m_form->certPage()->AcKeyGen->trigger();
    QCOMPARE(messages.Texts(), QStringList{});
    m_form->certPage()->RequestForm()->close();
    QCOMPARE(tvCert()->topLevelItem(1)->text(0), QStringLiteral("Gen(容器)"));

    // Enabled on a waiting pair and its keys only.
    QAction* request = m_form->certPage()->AcRequest;
    const auto enabledOn = [&](QTreeWidgetItem* item) {
        tvCert()->setCurrentItem(item);
        return request->isEnabled();
    };
    QTreeWidgetItem* done = tvCert()->topLevelItem(0);
    QTreeWidgetItem* pair = tvCert()->topLevelItem(1)->child(0);
    QVERIFY(!enabledOn(done));
    QVERIFY(!enabledOn(done->child(0)));
    QVERIFY(!enabledOn(tvCert()->topLevelItem(1)));
    QVERIFY(enabledOn(pair->child(1)));
    // Has to be the last of these checks: enabledOn selects the item it asks about, and the
    // trigger further down acts on the selection that is left, which must be the pair.
    QVERIFY(enabledOn(pair));

    // Taken after the pair was generated, since the second container does not exist before that.
    // Changing the public key through it stands for another program replacing the pair, without
    // the window being told.
    FakeKind& held = key.containers[1].kinds[kCertKindSignature];
    const auto replacePair = [&] { held.publicKey = "another"; };
    if (change == u"before") {
        replacePair();
    }
    // The first generation and its request are already in the record, so the checks below compare
    // with these counts instead of with 0 and 1.
    const int generations = Fake().CallCount("container_generate_keypair");
    const int requests = Fake().CallCount("container_create_request");
    // Queued in all rows, also in those where nothing may be saved: if the page went on after a
    // change, the file would appear and be found.
    dialogs.answers.push_back(m_dir->filePath(QStringLiteral("again.csr")));
    bool opened = false;
    // A pair replaced before the page never opens it, and nothing may wait for it.
    if (change != u"before") {
        OnModalDialog<TKeyGenForm>([&](TKeyGenForm& page) {
            opened = true;
            // Only the subject is typed: the pair is the one selected.
            QCOMPARE(page.ContainerName(), QStringLiteral("Gen"));
            QCOMPARE(page.Kind(), int32_t(kCertKindSignature));
            for (QWidget* fixed :
                 std::initializer_list<QWidget*>{page.rbNew, page.edtContainer, page.cbContainer,
                                                 page.rbExchange, page.rbSignature, page.cbKeyType}) {
                QVERIFY(!fixed->isEnabled());
            }
            page.edtCommonName->setText(QStringLiteral("Again"));
            // The pair is replaced when the page has already been opened for the old one. A
            // comparison made only before the page opens would miss this, so the pair has to be
            // read again after Generate is pressed.
            if (change == u"during") {
                replacePair();
            }
            page.btnOK->click();
        });
    }
    request->trigger();
    QCOMPARE(Fake().CallCount("container_generate_keypair"), generations);
    if (!change.isEmpty()) {
        // Both changes end with the same message and no request, but they are noticed at different
        // points: before the page opens, or after it was filled in.
        QCOMPARE(opened, change == u"during");
        QCOMPARE(messages.Texts(),
                 QStringList{QStringLiteral("所选内容已在USBKey上被更改，已重新读取USBKey，未执行任何操作")});
        QCOMPARE(Fake().CallCount("container_create_request"), requests);
        QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("again.csr"))));
        return;
    }
    QVERIFY(opened);
    QCOMPARE(messages.Texts(), QStringList{});
    QCOMPARE(Fake().CallCount("container_create_request"), requests + 1);
    const FakeCall made = Fake().LastCall("container_create_request");
    QCOMPARE(made.Bytes("container"), QByteArray("Gen"));
    QCOMPARE(made.Int("kind"), kCertKindSignature);
    QCOMPARE(made.Bytes("commonName"), QByteArray("Again"));
    QCOMPARE(dialogs.requests.back().suggestedName, QStringLiteral("Gen-signature.csr"));
    TRequestForm* shown = m_form->certPage()->RequestForm();
    QVERIFY(shown != nullptr && shown->isVisible());
    QFile file(m_dir->filePath(QStringLiteral("again.csr")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(shown->memRequest->toPlainText().toLatin1(), file.readAll());
}

void TestKeyGenPage::fieldsNamedForScreenReaders_data() {
    QTest::addColumn<bool>("english");
    QTest::addColumn<QStringList>("names"); // container, existing container, key type, subject fields
    QTest::newRow("Chinese") << false
                             << QStringList{QStringLiteral("新容器的名称"), QStringLiteral("已有的容器"),
                                            QStringLiteral("密钥类型"),     QStringLiteral("通用名称"),
                                            QStringLiteral("组织"),         QStringLiteral("部门"),
                                            QStringLiteral("电子邮件")};
    QTest::newRow("English") << true
                             << QStringList{QStringLiteral("Name of the new container"),
                                            QStringLiteral("Existing container"),
                                            QStringLiteral("Key type"),
                                            QStringLiteral("Common name"),
                                            QStringLiteral("Organisation"),
                                            QStringLiteral("Unit"),
                                            QStringLiteral("E-mail")};
}

void TestKeyGenPage::fieldsNamedForScreenReaders() {
    // Each field carries its own name, and none is labelled by the title of the group around
    // it. (A combo box's name on this platform is its current text: screen readers say it
    // after its label.)
    QFETCH(bool, english);
    QFETCH(QStringList, names);
    if (english) {
        // Loaded before the page is built, so that its texts come from the English table. The
        // table is shared by the whole program; init resets it, which brings the Chinese texts
        // back for the next row.
        LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
    }
    // No container is preselected (-1) and no choice is made on the page, so it is given an empty
    // function instead of one that tells which kinds are held.
    TKeyGenForm page(nullptr, QStringList{QStringLiteral("Held")}, -1, 0x0F, {});
    page.show();
    QStringList own;
    for (QWidget* field : std::initializer_list<QWidget*>{page.edtContainer, page.cbContainer, page.cbKeyType,
                                                          page.edtCommonName, page.edtOrganisation,
                                                          page.edtUnit, page.edtEmail}) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(field);
        QVERIFY(accessible != nullptr);
        own << field->accessibleName();
        // Compares what a screen reader is told with the name set on the field. Combo boxes are
        // left out of this comparison, but their own names are still in the list checked at the
        // end.
        if (qobject_cast<QLineEdit*>(field) != nullptr) {
            QCOMPARE(accessible->text(QAccessible::Name), field->accessibleName());
        }
        for (const auto& [label, relation] : accessible->relations(QAccessible::Label)) {
            QVERIFY2(qobject_cast<QGroupBox*>(label->object()) == nullptr,
                     qPrintable(field->objectName() + u" labelled by " + label->text(QAccessible::Name)));
        }
    }
    QCOMPARE(own, names);
}

void TestKeyGenPage::replaceOnlyAfterTheQuestion_data() {
    QTest::addColumn<bool>("withCertificate");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("generations"); // calls of container_generate_keypair
    // The question is the same whether the place holds a certificate or only a pair: a pair
    // without a certificate would be lost just as well. An answer of No must leave the generation
    // call unmade, not made and refused.
    QTest::newRow("certificate, No") << true << int(QMessageBox::No) << 0;
    QTest::newRow("certificate, Yes") << true << int(QMessageBox::Yes) << 1;
    QTest::newRow("key pair alone, No") << false << int(QMessageBox::No) << 0;
    QTest::newRow("key pair alone, Yes") << false << int(QMessageBox::Yes) << 1;
}

void TestKeyGenPage::replaceOnlyAfterTheQuestion() {
    QFETCH(bool, withCertificate);
    QFETCH(int, answer);
    QFETCH(int, generations);
    FakeContainer& held = Fake().AddKey().AddContainer("Held");
    if (withCertificate) {
        held.SetCertificate(kCertKindSignature, Issued("old", "Old"));
    } else {
        held.kinds[kCertKindSignature].privateKey = true;
    }
    LogIn();
    RecordingMessages messages;
    messages.answers.push_back(static_cast<QMessageBox::StandardButton>(answer));
    ScriptedFileDialogs dialogs;
    PageChoice choice;
    // The container name in the choice then has no effect; the page uses the entry of its list,
    // and "Held" is the only container on the key.
    choice.newContainer = false;
    OnPage(choice);
    m_form->certPage()->AcKeyGen->trigger();
    // value(0) gives an empty text when no message was shown, so a missing question is a failed
    // comparison and not an access beyond the list.
    QCOMPARE(messages.Texts().value(0),
             QStringLiteral("该容器的这类证书位置已有证书或密钥对。要替换吗？原有的证书和密钥将被删除。"));
    QCOMPARE(Fake().CallCount("container_generate_keypair"), generations);
    if (generations > 0) {
        QCOMPARE(Fake().LastCall("container_generate_keypair").Int("replace"), 1);
    }
}

void TestKeyGenPage::everyCallFailing_data() {
    QTest::addColumn<bool>("install"); // else generation
    QTest::addColumn<QByteArray>("entryPoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("messages");
    // A full key and a certificate without a matching pair have texts of their own. The other
    // failures name the step that failed and give the status as eight hexadecimal digits, so an
    // unsupported type, 0x0A000061, is reported under the text for generation.
    QTest::newRow("types") << false << QByteArray("token_get_keygen_types") << int(Status::DeviceRemoved)
                           << QStringList{QStringLiteral("生成密钥对失败 ErrorCode :String=  = 0x00000032")};
    QTest::newRow("new container, key full")
        << false << QByteArray("container_create_new") << int(Status::KeyFull)
        << QStringList{QStringLiteral("空间不足")};
    QTest::newRow("generation, key full") << false << QByteArray("container_generate_keypair")
                                          << int(Status::KeyFull) << QStringList{QStringLiteral("空间不足")};
    QTest::newRow("generation, unsupported")
        << false << QByteArray("container_generate_keypair") << 0x0A000061
        << QStringList{QStringLiteral("生成密钥对失败 ErrorCode :String=  = 0x0A000061")};
    QTest::newRow("request") << false << QByteArray("container_create_request") << int(Status::DeviceRemoved)
                             << QStringList{
                                    QStringLiteral("生成证书请求失败 ErrorCode :String=  = 0x00000032")};
    QTest::newRow("install, no pair")
        << true << QByteArray("x509_install_issued") << int(Status::CertNoMatchingKey)
        << QStringList{QStringLiteral("此证书与USBKey上的任何密钥对都不匹配，未写入任何内容")};
    QTest::newRow("install, unreadable")
        << true << QByteArray("x509_install_issued") << int(Status::FileUnreadable)
        << QStringList{QStringLiteral("安装证书失败 ErrorCode :String=  = 0x0A000010")};
    QTest::newRow("install, key full") << true << QByteArray("x509_install_issued") << int(Status::KeyFull)
                                       << QStringList{QStringLiteral("空间不足")};
}

void TestKeyGenPage::everyCallFailing() {
    QFETCH(bool, install);
    QFETCH(QByteArray, entryPoint);
    QFETCH(int, status);
    QFETCH(QStringList, messages);
    Fake().AddKey();
    // Known to the fake under this name, with no file on disk. It is there for the install rows;
    // the generation rows do not use it.
    Fake().AddCertFile("issued.cer", Issued("Gen/2/1", "Issued"));
    LogIn();
    RecordingMessages shown;
    ScriptedFileDialogs dialogs;
    Fake().Script(entryPoint.toStdString(), status);
    if (install) {
        dialogs.answers.push_back(QStringLiteral("issued.cer"));
        m_form->certPage()->AcInstallCert->trigger();
    } else {
        // Queued so that a save attempted in spite of the failure would really write the file,
        // which the check for never.csr would then find.
        dialogs.answers.push_back(m_dir->filePath(QStringLiteral("never.csr")));
        // Without the key's types the page never opens, and nothing may wait for it.
        if (entryPoint != "token_get_keygen_types") {
            OnPage(PageChoice{});
        }
        m_form->certPage()->AcKeyGen->trigger();
    }
    QCOMPARE(shown.Texts(), messages);
    // No request is saved or shown after a failure.
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("never.csr"))));
    QVERIFY(m_form->certPage()->RequestForm() == nullptr);
    QVERIFY(!m_form->certPage()->ImportRunning());
    QVERIFY(m_form->tv()->isEnabled());
}

void TestKeyGenPage::keysHeldStillWhileWaiting_data() {
    QTest::addColumn<QString>("wait");
    QTest::addColumn<QByteArray>("operation");
    QTest::newRow("the key-pair page") << QStringLiteral("page") << QByteArray("container_generate_keypair");
    QTest::newRow("the question before replacing a pair")
        << QStringLiteral("replace") << QByteArray("container_generate_keypair");
    QTest::newRow("the question before installing over a certificate")
        << QStringLiteral("install") << QByteArray("x509_install_issued");
}

void TestKeyGenPage::keysHeldStillWhileWaiting() {
    // A key arrives while the page or a question waits for the user: the rebuild it asks for
    // would renumber the keys under the handle the operation goes on with, so it waits until
    // the operation is done, and the operation reaches the key the user chose.
    QFETCH(QString, wait);
    QFETCH(QByteArray, operation);
    Fake().AddKey().AddContainer("Held").SetCertificate(kCertKindSignature, Issued("old", "Old"));
    Fake().AddCertFile("issued.cer", Issued("old", "Issued"));
    LogIn();
    const int finds = Fake().CallCount("token_find");
    const uint64_t generation = m_form->Keys().KeyListGeneration();
    int32_t rebuildDuringWait = 0;
    const auto arrive = [&] { rebuildDuringWait = m_form->Keys().RebuildKeyList(); };
    // For the page row the key arrives from the lambda on the open page, so the recorder gets an
    // empty function. In the other two rows the arrival happens while the question is on the
    // screen.
    ActingDuringQuestion messages(wait == u"page" ? std::function<void()>() : arrive);
    messages.answers.push_back(QMessageBox::Yes);
    ScriptedFileDialogs dialogs;
    if (wait == u"install") {
        // Only the first installation call is answered with this status. It makes the page ask,
        // and after the Yes the second call goes through to the fake.
        Fake().Script("x509_install_issued", Status::KindOccupied, 1);
        dialogs.answers.push_back(QStringLiteral("issued.cer"));
        m_form->certPage()->AcInstallCert->trigger();
    } else {
        dialogs.answers.push_back(m_dir->filePath(QStringLiteral("held.csr")));
        OnModalDialog<TKeyGenForm>([&](TKeyGenForm& page) {
            if (wait == u"page") {
                arrive();
            }
            // The kind is left as the page opened it. For the question to come up it has to be
            // signature, the place that "Held" has filled.
            page.rbExisting->setChecked(true);
            page.edtCommonName->setText(QStringLiteral("Held"));
            page.btnOK->click();
        });
        m_form->certPage()->AcKeyGen->trigger();
    }
    // rebuildDuringWait starts at 0, so this also fails if the key never arrived during the wait.
    QCOMPARE(StatusName(rebuildDuringWait), StatusName(Status::RebuildHeldOff));
    QVERIFY(Fake().CallCount(operation.toStdString()) >= 1);
    QCOMPARE(Fake().LastCall(operation.toStdString()).Int("key"), 0);
    // Nothing was searched and the key list is the same one as before, so handle 0 still meant the
    // chosen key during the operation. The rebuild is put off and not lost: exactly one more
    // search follows once the event loop runs.
    QCOMPARE(Fake().CallCount("token_find"), finds);
    QCOMPARE(m_form->Keys().KeyListGeneration(), generation);
    QTRY_COMPARE(Fake().CallCount("token_find"), finds + 1);
}

void TestKeyGenPage::installGoesToThePairItBelongsTo() {
    FakeKey& key = Fake().AddKey();
    LogIn();
    RecordingMessages messages;
    ScriptedFileDialogs dialogs;
    dialogs.answers.push_back(m_dir->filePath(QStringLiteral("a.csr")));
    PageChoice choice;
    choice.kind = kCertKindExchange;
    OnPage(choice);
    m_form->certPage()->AcKeyGen->trigger();
    QCOMPARE(messages.Texts(), QStringList{});
    // The certificate is issued for the public key the fake has just generated, read from its
    // store. That match leads the installation to "Gen"; neither the file name nor the subject
    // mentions the container.
    const QByteArray publicKey = key.containers[0].kinds[kCertKindExchange].publicKey;
    QVERIFY2(!publicKey.isEmpty(), "no public key");
    Fake().AddCertFile("answer.pem", Issued(publicKey, "Zhang"));

    dialogs.answers.push_back(QStringLiteral("answer.pem"));
    m_form->certPage()->AcInstallCert->trigger();
    QCOMPARE(messages.Texts().value(0), QStringLiteral("证书已安装到容器 \"Gen\" (密钥交换证书)"));
    QCOMPARE(Fake().LastCall("x509_install_issued").Int("replace"), 0);
    QVERIFY(m_form->TRegCert->isActive());
    QCOMPARE(TreeLines(tvCert()).mid(0, 3),
             QStringList(
                 {QStringLiteral("Gen(容器)"), QStringLiteral(" 密钥交换证书"), QStringLiteral("  Zhang")}));
    // Issued sets no dates, so this is the default validity of a fake certificate.
    QCOMPARE(tvCert()->topLevelItem(0)->child(0)->child(0)->text(1), QStringLiteral("有效期至 2031-03-05"));

    // The same answer again: replaced only after the question.
    messages.shown.clear();
    messages.answers.push_back(QMessageBox::No);
    dialogs.answers.push_back(QStringLiteral("answer.pem"));
    m_form->certPage()->AcInstallCert->trigger();
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("该容器的这类证书位置已有证书。要替换吗？")});
    // One call from the first installation and one now, which found the place taken. After the No
    // there is no further call, so the certificate on the key is not touched.
    QCOMPARE(Fake().CallCount("x509_install_issued"), 2);
    messages.shown.clear();
    dialogs.answers.push_back(QStringLiteral("answer.pem"));
    m_form->certPage()->AcInstallCert->trigger();
    QCOMPARE(Fake().LastCall("x509_install_issued").Int("replace"), 1);
}

void TestKeyGenPage::expiringCertificates_data() {
    QTest::addColumn<int>("days");
    QTest::addColumn<QStringList>("listed");
    // The dates lie 1 day before now and 3, 200 and 400 days after it. With 30 days the first two
    // are due, with 0 only the expired one. 5000 is cut to a year, which takes in the 200 days and
    // still leaves out the 400; without the cut "Far" would be listed too. The entry without a
    // valid date never appears.
    QTest::newRow("30 days") << 30 << QStringList{QStringLiteral("Expired"), QStringLiteral("Soon")};
    QTest::newRow("0 days: the expired alone") << 0 << QStringList{QStringLiteral("Expired")};
    QTest::newRow("beyond a year counts as a year")
        << 5000 << QStringList{QStringLiteral("Expired"), QStringLiteral("Soon"), QStringLiteral("Later")};
}

void TestKeyGenPage::expiringCertificates() {
    QFETCH(int, days);
    QFETCH(QStringList, listed);
    // A fixed moment, so that the result does not depend on the clock of the machine.
    const QDateTime now(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC);
    const std::vector<CertPage::TCertExpiry> certs = {
        {QStringLiteral("Expired"), kCertKindSignature, QStringLiteral("A"), now.addDays(-1)},
        {QStringLiteral("Soon"), kCertKindExchange, QStringLiteral("B"), now.addDays(3)},
        {QStringLiteral("Later"), kCertKindSignature, QStringLiteral("C"), now.addDays(200)},
        {QStringLiteral("Far"), kCertKindSignature, QStringLiteral("E"), now.addDays(400)},
        {QStringLiteral("Unknown"), kCertKindSignature, QStringLiteral("D"), QDateTime()},
    };
    QStringList due;
    for (const CertPage::TCertExpiry& cert : CertPage::ExpiringCerts(certs, now, days)) {
        due << cert.Container;
    }
    QCOMPARE(due, listed);
}

void TestKeyGenPage::reminderOncePerLogin_data() {
    QTest::addColumn<int>("certDayMode");
    QTest::addColumn<int>("reminders");
    QTest::newRow("on") << 1 << 1;
    QTest::newRow("off") << 0 << 0;
}

void TestKeyGenPage::reminderOncePerLogin() {
    QFETCH(int, certDayMode);
    QFETCH(int, reminders);
    FakeCertificate old = Issued("k", "Old");
    old.validTo = {2020, 1, 1, 0, 0, 0, 0, 0, 0};
    Fake().AddKey().AddContainer("Old").SetCertificate(kCertKindSignature, old);
    m_form = ShowMainForm();
    // Set between building the window and logging in, so LogIn cannot be used here: the reminder
    // comes with the login and has to find these settings.
    m_form->ConfigInfo.CertDayMode = certDayMode;
    m_form->ConfigInfo.CertDay = 30;
    RecordingMessages messages;
    for (int login = 0; login < 2; ++login) {
        messages.shown.clear();
        Select(*m_form, {0, 0, 2});
        Find<QLineEdit>(*m_form, "edtUPIN")->setText(QStringLiteral("1234"));
        m_form->loginPage()->AcLoginExecute();
        // Reads the certificates once more within the same login. With the reminder on, the count
        // below must still be 1, so a refresh does not remind again, while the logout at the end
        // of the round makes the next login do so.
        m_form->certPage()->AcrefreshExecute();
        const QStringList texts = messages.Texts();
        QCOMPARE(texts.size(), reminders);
        if (reminders > 0) {
            QCOMPARE(texts[0],
                     QStringLiteral(
                         "此USBKey上的以下证书已过期或即将过期：\nOld (签名证书): Old, 已过期 2020-01-01"));
        }
        m_form->loginPage()->Aclogout->trigger();
    }
    // The tree marks it.
    Select(*m_form, {0, 0, 2});
    Find<QLineEdit>(*m_form, "edtUPIN")->setText(QStringLiteral("1234"));
    m_form->loginPage()->AcLoginExecute();
    QTreeWidgetItem* subject = tvCert()->topLevelItem(0)->child(0)->child(0);
    QCOMPARE(subject->text(1), QStringLiteral("已过期 2020-01-01"));
    QCOMPARE(subject->foreground(0).color(), QColor(Qt::red));
}

QTEST_MAIN(TestKeyGenPage)
#include "tst_keygen_page.moc"
