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

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

using namespace usbkey;

namespace {

FakeCertificate Issued(const QByteArray& publicKey, const char* subject) {
    FakeCertificate cert;
    cert.data = "issued-" + publicKey;
    cert.subject = QString::fromUtf8(subject);
    cert.publicKey = publicKey;
    return cert;
}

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

    std::unique_ptr<TMainForm> m_form;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestKeyGenPage::init() {
    Fake().Reset();
    ResetLanguageTable();
    m_dir = std::make_unique<QTemporaryDir>();
}

void TestKeyGenPage::cleanup() {
    m_form.reset();
    m_dir.reset();
}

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
    QCOMPARE(request.Bytes("unit"), QByteArray(""));
    QCOMPARE(request.Bytes("email"), QByteArray("zhang@example.org"));
    // The request was saved and is shown, the same text in both.
    QCOMPARE(dialogs.requests.size(), 1u);
    QCOMPARE(dialogs.requests[0].defaultSuffix, QStringLiteral("csr"));
    QFile file(saved);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray pem = file.readAll();
    QVERIFY(pem.startsWith("-----BEGIN CERTIFICATE REQUEST-----"));
    TRequestForm* shown = m_form->certPage()->RequestForm();
    QVERIFY(shown != nullptr && shown->isVisible());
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

void TestKeyGenPage::replaceOnlyAfterTheQuestion_data() {
    QTest::addColumn<bool>("withCertificate");
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("generations"); // calls of container_generate_keypair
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
    choice.newContainer = false;
    OnPage(choice);
    m_form->certPage()->AcKeyGen->trigger();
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
    Fake().AddCertFile("issued.cer", Issued("Gen/2/1", "Issued"));
    LogIn();
    RecordingMessages shown;
    ScriptedFileDialogs dialogs;
    Fake().Script(entryPoint.toStdString(), status);
    if (install) {
        dialogs.answers.push_back(QStringLiteral("issued.cer"));
        m_form->certPage()->AcInstallCert->trigger();
    } else {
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
    ActingDuringQuestion messages(wait == u"page" ? std::function<void()>() : arrive);
    messages.answers.push_back(QMessageBox::Yes);
    ScriptedFileDialogs dialogs;
    if (wait == u"install") {
        Fake().Script("x509_install_issued", Status::KindOccupied, 1);
        dialogs.answers.push_back(QStringLiteral("issued.cer"));
        m_form->certPage()->AcInstallCert->trigger();
    } else {
        dialogs.answers.push_back(m_dir->filePath(QStringLiteral("held.csr")));
        OnModalDialog<TKeyGenForm>([&](TKeyGenForm& page) {
            if (wait == u"page") {
                arrive();
            }
            page.rbExisting->setChecked(true);
            page.edtCommonName->setText(QStringLiteral("Held"));
            page.btnOK->click();
        });
        m_form->certPage()->AcKeyGen->trigger();
    }
    QCOMPARE(StatusName(rebuildDuringWait), StatusName(Status::RebuildHeldOff));
    QVERIFY(Fake().CallCount(operation.toStdString()) >= 1);
    QCOMPARE(Fake().LastCall(operation.toStdString()).Int("key"), 0);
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
    QCOMPARE(tvCert()->topLevelItem(0)->child(0)->child(0)->text(1), QStringLiteral("有效期至 2031-03-05"));

    // The same answer again: replaced only after the question.
    messages.shown.clear();
    messages.answers.push_back(QMessageBox::No);
    dialogs.answers.push_back(QStringLiteral("answer.pem"));
    m_form->certPage()->AcInstallCert->trigger();
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("该容器的这类证书位置已有证书。要替换吗？")});
    QCOMPARE(Fake().CallCount("x509_install_issued"), 2);
    messages.shown.clear();
    dialogs.answers.push_back(QStringLiteral("answer.pem"));
    m_form->certPage()->AcInstallCert->trigger();
    QCOMPARE(Fake().LastCall("x509_install_issued").Int("replace"), 1);
}

void TestKeyGenPage::expiringCertificates_data() {
    QTest::addColumn<int>("days");
    QTest::addColumn<QStringList>("listed");
    QTest::newRow("30 days") << 30 << QStringList{QStringLiteral("Expired"), QStringLiteral("Soon")};
    QTest::newRow("0 days: the expired alone") << 0 << QStringList{QStringLiteral("Expired")};
    QTest::newRow("beyond a year counts as a year")
        << 5000 << QStringList{QStringLiteral("Expired"), QStringLiteral("Soon"), QStringLiteral("Later")};
}

void TestKeyGenPage::expiringCertificates() {
    QFETCH(int, days);
    QFETCH(QStringList, listed);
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
    m_form->ConfigInfo.CertDayMode = certDayMode;
    m_form->ConfigInfo.CertDay = 30;
    RecordingMessages messages;
    for (int login = 0; login < 2; ++login) {
        messages.shown.clear();
        Select(*m_form, {0, 0, 2});
        Find<QLineEdit>(*m_form, "edtUPIN")->setText(QStringLiteral("1234"));
        m_form->loginPage()->AcLoginExecute();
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
