// The certificate page against the scripted fake: the tree and its flags, the enabling of
// the page's actions, the import dialog and its worker, view, export, delete and the
// certificate store buttons.
#include "CertPage.h"
#include "GuiTestSupport.h"
#include "IMfrm.h"
#include "KeyInfoPage.h"
#include "LoginPage.h"
#include "PlatformError.h"
#include "ui_CertPage.h"
#include "ui_IMfrm.h"

#include <QApplication>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <functional>

using namespace usbkey;

namespace {

// The key size reaches the tree as text, so the default of 2048 shows as "RSA2048". Tests that
// need another size or another algorithm set it themselves.
FakeCertificate Cert(const char* data, const char* subject, int bits = 2048) {
    FakeCertificate cert;
    cert.data = QByteArray(data);
    cert.subject = QString::fromUtf8(subject);
    cert.keyBits = bits;
    return cert;
}

// How the import of a parsed PKCS#12 file ends.
enum class ImportEnd {
    // This end still parses the file: OK is pressed with a blank container name and refused, and
    // only then is the dialog cancelled. A parsed file is therefore held when the dialog goes
    // away.
    Cancel,
    NameExists,
    NameInvalid,
    // The null container name selects the existing container, which already holds a certificate of
    // the chosen kind.
    KindPresent,
    CreateFails,
    ImportFails,
    Success,
    // Here a PKCS#12 file is parsed first and a plain certificate file is then imported in its
    // place, so the parsed one is held without being used.
    CertFileInstead,
};

} // namespace

// The test data table stores values as meta types, so a column of this enumeration needs the
// declaration. The macro has to stand outside any namespace, hence its place after the unnamed
// one.
Q_DECLARE_METATYPE(ImportEnd)

class TestCertPage : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void treeShapes_data();
    void treeShapes();
    void unreadablePublicKeyShowsNoSize();
    void everyCallFailing_data();
    void everyCallFailing();
    void actionsFollowTheSelection_data();
    void actionsFollowTheSelection();
    void refreshReloadsTheKeyObjects();

    void dialogStartStates_data();
    void dialogStartStates();
    void fileRule_data();
    void fileRule();
    void dropsKeepTheLastExistingFile();
    void okChecks_data();
    void okChecks();

    void imports_data();
    void imports();
    void refusalsBeforeAnyTokenWork_data();
    void refusalsBeforeAnyTokenWork();
    void cancelledDialogImportsNothing();
    void parsedFileDroppedOnEveryWayOut_data();
    void parsedFileDroppedOnEveryWayOut();
    void workerThatOutlivesTheWait();
    void lateWorkerHoldsTheKeysStill();
    void lateWorkerImportsTheParsedFileThenDropsIt();
    void windowHoldsOffWhileTheWorkerRuns();

    void viewShowsTheResolvedCertificate();
    void exportWritesTheExactBytes();
    void exportCancelAndReadFailure();
    void exportToAnUnwritablePlaceReachesTheErrorReport();
    void largeCertificateIsShownExportedAndHeld();
    void deleteContainer();
    void keysRediscoveredDuringTheDeleteQuestion();

    void registration_data();
    void registration();
    void registrationAfterAnImportOnlyForTheSameKeys();
    void storeButtonsFollowTheContainers();

private:
    // Returns the key held by the fake and not a copy, so a test can change it after the login in
    // the way another program would.
    FakeKey& SetUpKey(int shape);
    void LogIn();
    QTreeWidget* tvCert() const { return m_form->certPage()->ui()->tvCert; }
    void SelectCert(std::initializer_list<int> path);
    QString WriteFile(const QString& name, const QByteArray& content = "x");

    // Null until a test calls LogIn or ShowMainForm. Everything that goes through tvCert() needs
    // one of these first.
    std::unique_ptr<TMainForm> m_form;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCertPage::init() {
    // The fake is emptied before each test function and each data row, so handles, scripts and
    // recorded calls start afresh. A test that loops over cases inside one function has to reset
    // it by itself.
    Fake().Reset();
    ResetLanguageTable();
    m_dir = std::make_unique<QTemporaryDir>();
}

void TestCertPage::cleanup() {
    // The window is destroyed before the next init empties the fake, so the old window is gone by
    // the time the keys it listed are removed.
    m_form.reset();
    m_dir.reset();
}

QString TestCertPage::WriteFile(const QString& name, const QByteArray& content) {
    // The returned path is what ties the file to the fake: AddPfxFile and AddCertFile are given
    // the same path. A file that is written but not registered exists on disk and is unknown to
    // the library, which okChecks uses.
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(content);
    }
    return path;
}

// Shapes of the key the tests work on.
enum Shape { NoContainer, EmptyContainer, SignatureOnly, BothKinds, NoPrivateKey, SmallKey, EcKey, Mixed };

FakeKey& TestCertPage::SetUpKey(int shape) {
    FakeKey& key = Fake().AddKey();
    switch (shape) {
    case NoContainer:
        break;
    case EmptyContainer:
        key.AddContainer("Empty");
        break;
    case SignatureOnly:
        // Kind 1 stays free, so the tree has a single certificate node at position 0 that stands
        // for kind 2. Code that took the kind from the position would be wrong here.
        key.AddContainer("Sig").SetCertificate(kCertKindSignature, Cert("sig-der", "Bob"));
        break;
    case BothKinds:
        key.AddContainer("Both")
            .SetCertificate(kCertKindExchange, Cert("exc-der", "Alice X"))
            .SetCertificate(kCertKindSignature, Cert("sig-der", "Alice S"));
        break;
    case NoPrivateKey:
        // The last argument leaves out the private key, so the tree has no fourth line for it
        // below the subject and the public key.
        key.AddContainer("Pub").SetCertificate(kCertKindExchange, Cert("pub-der", "Carol"), false);
        break;
    case SmallKey:
        key.AddContainer("Old").SetCertificate(kCertKindExchange, Cert("old-der", "Dave", 1024));
        break;
    case EcKey: {
        // An elliptic curve key of 384 bits is shown by its curve, as "EC P-384", and not as a
        // number of bits after "RSA".
        FakeCertificate cert = Cert("ec-der", "Eve", 384);
        cert.keyAlgorithm = kKeyAlgorithmEc;
        key.AddContainer("Ec").SetCertificate(kCertKindSignature, cert);
        break;
    }
    case Mixed:
        // The paths used in many tests depend on this order: container 0 has both kinds, container
        // 1 is empty, and container 2 has only a signature certificate. {0, 1, 0} is thus the
        // subject "Alice S" and {2, 0, 0} is "Bob".
        key.AddContainer("Both")
            .SetCertificate(kCertKindExchange, Cert("exc-der", "Alice X"))
            .SetCertificate(kCertKindSignature, Cert("sig-der", "Alice S"));
        key.AddContainer("Empty");
        key.AddContainer("Sig").SetCertificate(kCertKindSignature, Cert("sig2-der", "Bob"));
        break;
    default:
        break;
    }
    return key;
}

void TestCertPage::LogIn() {
    // A new window is made on each call, and the assignment destroys the former one afterwards.
    // lateWorkerHoldsTheKeysStill calls this twice and depends on starting again from the login
    // page.
    m_form = ShowMainForm();
    Select(*m_form, {0, 0, 2});
    Find<QLineEdit>(*m_form, "edtUPIN")->setText(QStringLiteral("1234"));
    // The login method is called directly and not through its button. The page check that follows
    // is the condition all tests build on: the certificate page is current and its tree is filled.
    m_form->loginPage()->AcLoginExecute();
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageCert);
}

void TestCertPage::SelectCert(std::initializer_list<int> path) {
    QTreeWidgetItem* node = nullptr;
    for (const int pos : path) {
        // The first number picks a container node and each further one a child of the node before.
        // {0, 1, 2} is the private key line of the second certificate in the first container.
        node = node == nullptr ? tvCert()->topLevelItem(pos) : node->child(pos);
        QVERIFY(node != nullptr);
    }
    tvCert()->setCurrentItem(node);
    // Brings the page's actions up to date for the new node, so that a trigger() that follows is
    // not ignored because the action is still disabled.
    m_form->UpdateCertActions();
}

void TestCertPage::treeShapes_data() {
    QTest::addColumn<int>("shape");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("present");  // per container: kind 1 and kind 2 flags
    QTest::addColumn<QList<int>>("kinds"); // the kind each node under container 0 carries

    // A key without containers shows one line all the same. The flags are an empty string, which
    // gives an expected container count of 0.
    QTest::newRow("no container") << int(NoContainer) << QStringList{QStringLiteral("(无容器)")} << QString()
                                  << QList<int>{};
    // Two zeros stand for one container whose two kinds are both absent.
    QTest::newRow("empty container") << int(EmptyContainer) << QStringList{QStringLiteral("Empty(容器)")}
                                     << QStringLiteral("00") << QList<int>{};
    QTest::newRow("signature only") << int(SignatureOnly)
                                    << QStringList{QStringLiteral("Sig(容器)"), QStringLiteral(" 签名证书"),
                                                   QStringLiteral("  Bob"), QStringLiteral("  公钥(RSA2048)"),
                                                   QStringLiteral("  私钥(RSA2048)")}
                                    << QStringLiteral("01") << QList<int>{2};
    // The flags "11" mean both kinds are shown, and the list {1, 2} fixes the order of the nodes:
    // the key exchange certificate comes before the signature certificate.
    QTest::newRow("both kinds, key exchange first")
        << int(BothKinds) << QStringList{QStringLiteral("Both(容器)"),      QStringLiteral(" 密钥交换证书"),
                                         QStringLiteral("  Alice X"),       QStringLiteral("  公钥(RSA2048)"),
                                         QStringLiteral("  私钥(RSA2048)"), QStringLiteral(" 签名证书"),
                                         QStringLiteral("  Alice S"),       QStringLiteral("  公钥(RSA2048)"),
                                         QStringLiteral("  私钥(RSA2048)")}
        << QStringLiteral("11") << QList<int>{1, 2};
    QTest::newRow("private key missing")
        << int(NoPrivateKey)
        << QStringList{QStringLiteral("Pub(容器)"), QStringLiteral(" 密钥交换证书"),
                       QStringLiteral("  Carol"), QStringLiteral("  公钥(RSA2048)")}
        << QStringLiteral("10") << QList<int>{1};
    QTest::newRow("1024-bit key") << int(SmallKey)
                                  << QStringList{QStringLiteral("Old(容器)"), QStringLiteral(" 密钥交换证书"),
                                                 QStringLiteral("  Dave"), QStringLiteral("  公钥(RSA1024)"),
                                                 QStringLiteral("  私钥(RSA1024)")}
                                  << QStringLiteral("10") << QList<int>{1};
    QTest::newRow("P-384 key") << int(EcKey)
                               << QStringList{QStringLiteral("Ec(容器)"), QStringLiteral(" 签名证书"),
                                              QStringLiteral("  Eve"), QStringLiteral("  公钥(EC P-384)"),
                                              QStringLiteral("  私钥(EC P-384)")}
                               << QStringLiteral("01") << QList<int>{2};
}

void TestCertPage::treeShapes() {
    QFETCH(int, shape);
    QFETCH(QStringList, lines);
    QFETCH(QString, present);
    QFETCH(QList<int>, kinds);
    SetUpKey(shape);
    LogIn();
    QCOMPARE(TreeLines(tvCert()), lines);
    QVERIFY(tvCert()->topLevelItem(0)->isExpanded() || tvCert()->topLevelItem(0)->childCount() == 0);
    // Two flags are written per container, so "11" stands for one container and the empty string
    // for none.
    QCOMPARE(m_form->Keys().KeyInfos[0].ContainerCount, int(present.size() / 2));
    // Every node carries its container and what it shows.
    for (int c = 0; c < present.size() / 2; ++c) {
        // The node's data is read from the tree item itself, which is where the page's actions
        // find their container.
        const TCertNode* container = CertTree::NodeOf(tvCert()->topLevelItem(c));
        QVERIFY(container != nullptr);
        QCOMPARE(container->NodeRole, TCertNode::Container);
        // The flags of container c are at 2c and 2c + 1. For "01" the first is 0, so kind 1 must
        // be absent, and the second is 1, so kind 2 must be shown.
        QCOMPARE(int(container->Kinds[0].Shown), present[2 * c].digitValue());
        QCOMPARE(int(container->Kinds[1].Shown), present[2 * c + 1].digitValue());
    }
    for (int p = 0; p < kinds.size(); ++p) {
        const TCertNode* kind = CertTree::NodeOf(tvCert()->topLevelItem(0)->child(p));
        QVERIFY(kind != nullptr);
        // In the rows with a signature certificate only, the first child must carry kind 2. This
        // catches a node that takes its kind from its position.
        QCOMPARE(kind->CertKind, kinds[p]);
        QCOMPARE(kind->ContainerName, CertTree::NodeOf(tvCert()->topLevelItem(0))->ContainerName);
    }
    // One container list, two certificate reads per container, and one private-key probe
    // per kind: a kind without a certificate may hold a key pair made on the key.
    const int containers = m_form->Keys().KeyInfos[0].ContainerCount;
    QCOMPARE(Fake().CallCount("container_load_all"), 1);
    // With one container this is two reads, and with none it is zero. The numbers do not depend on
    // how many certificates exist, because both kinds are tried each time.
    QCOMPARE(Fake().CallCount("container_get_cert"), 2 * containers);
    QCOMPARE(Fake().CallCount("container_get_prikey"), 2 * containers);
}

void TestCertPage::unreadablePublicKeyShowsNoSize() {
    SetUpKey(Mixed);
    // The signature certificate of "Both" (the second read) has a key the key will not
    // describe; the certificate before it has 2048 bits.
    Fake().Script("container_get_pubkey", int(Status::DeviceRemoved), 2);
    LogIn();
    const QStringList lines = TreeLines(tvCert());
    // The first certificate keeps "RSA2048" while both key lines of the second have no brackets at
    // all. A size left over from the certificate before would show up in the last two lines.
    QCOMPARE(lines.mid(0, 9),
             QStringList({QStringLiteral("Both(容器)"), QStringLiteral(" 密钥交换证书"),
                          QStringLiteral("  Alice X"), QStringLiteral("  公钥(RSA2048)"),
                          QStringLiteral("  私钥(RSA2048)"), QStringLiteral(" 签名证书"),
                          QStringLiteral("  Alice S"), QStringLiteral("  公钥"), QStringLiteral("  私钥")}));
    // The certificate itself was read, so its kind still counts as present although its key size
    // is unknown.
    QVERIFY(CertTree::NodeOf(tvCert()->topLevelItem(0))->Kinds[1].Shown);
}

// Each entry point the page's handlers call, failing with a representative status: the
// handler shows its message or nothing, and the tree shows what the key holds.
enum Handler { Refresh, View, Export, Delete, Register, Unregister, RegisterTick, ImportPfx, ImportCer };

// Each row makes one library call fail and gives the messages and the first tree lines expected
// afterwards. An entry point can appear under several handlers with different outcomes, so a row
// belongs to the pair of the two.
void TestCertPage::everyCallFailing_data() {
    QTest::addColumn<int>("handler");
    QTest::addColumn<QByteArray>("entryPoint");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("tree"); // the first lines after the handler
    // The tree of a key that could be read completely. Rows that end with it say that the failure
    // left the shown contents as they were, or that they were read again without trouble.
    const QStringList full{QStringLiteral("Sig(容器)"), QStringLiteral(" 签名证书"), QStringLiteral("  Bob"),
                           QStringLiteral("  公钥(RSA2048)"), QStringLiteral("  私钥(RSA2048)")};
    // Only the container line is left when the certificate or its information cannot be read: the
    // container is known and its certificate is left out.
    const QStringList bare{QStringLiteral("Sig(容器)")};
    const QStringList none;
    // The DeviceRemoved status in the form the messages print it, with eight hexadecimal digits.
    const QString removed = QStringLiteral("0x00000032");
    // The return type is spelled out because the lambda has to hand on a reference. A deduced type
    // would ask for a copy of the row, which Qt Test does not allow.
    const auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    row("refresh, reload") << int(Refresh) << QByteArray("token_reload_all_objects")
                           << int(Status::DeviceRemoved) << none << full;
    row("refresh, list: the names held")
        << int(Refresh) << QByteArray("container_load_all") << int(Status::DeviceRemoved) << none << full;
    row("refresh, certificate") << int(Refresh) << QByteArray("container_get_cert")
                                << int(Status::DeviceRemoved) << none << bare;
    row("refresh, certificate information")
        << int(Refresh) << QByteArray("helper_get_cert_info") << int(Status::CertInvalid) << none << bare;
    // Only the private key line is missing, so the expected lines are the first four of the full
    // tree.
    row("refresh, private key") << int(Refresh) << QByteArray("container_get_prikey")
                                << int(Status::DeviceRemoved) << none << full.mid(0, 4);
    row("view, certificate") << int(View) << QByteArray("container_get_cert") << int(Status::DeviceRemoved)
                             << QStringList{QStringLiteral("获取证书信息错误")} << full;
    row("view, dialog") << int(View) << QByteArray("helper_show_cert_ui") << int(Status::NotSupported) << none
                        << full;
    row("export, certificate") << int(Export) << QByteArray("container_get_cert")
                               << int(Status::DeviceRemoved)
                               << QStringList{QStringLiteral("获取证书信息错误")} << full;
    row("delete") << int(Delete) << QByteArray("container_delete") << int(Status::DeviceRemoved)
                  << QStringList{QStringLiteral("确定要删除吗？"),
                                 QStringLiteral("删除容器失败 ErrorCode :String=  = ") + removed}
                  << full;
    // A failed reload does not end the registration. It goes on with the objects at hand and
    // reports success, while the failed list in the next row ends it with an error.
    row("register, reload") << int(Register) << QByteArray("token_reload_all_objects")
                            << int(Status::DeviceRemoved) << QStringList{QStringLiteral("操作成功")} << full;
    row("register, list") << int(Register) << QByteArray("container_load_all") << int(Status::DeviceRemoved)
                          << QStringList{QStringLiteral("操作失败")} << full;
    row("register, certificate: skipped")
        << int(Register) << QByteArray("container_get_cert") << int(Status::DeviceRemoved)
        << QStringList{QStringLiteral("操作成功")} << full;
    // The same store failure is reported here, where the user pressed the button, and stays silent
    // in the row for the registration after an import.
    row("register, store") << int(Register) << QByteArray("container_addcert_to_store")
                           << int(Status::StoreFailed) << QStringList{QStringLiteral("操作失败")} << full;
    row("unregister") << int(Unregister) << QByteArray("remove_all_certs_from_store")
                      << int(Status::StoreFailed) << QStringList{QStringLiteral("操作失败")} << full;
    row("registration after an import: silent")
        << int(RegisterTick) << QByteArray("container_addcert_to_store") << int(Status::StoreFailed) << none
        << full;
    row("import, new container") << int(ImportPfx) << QByteArray("container_create_new")
                                 << int(Status::ContainerExists)
                                 << QStringList{QStringLiteral(
                                        "导入证书失败 ErrorCode :String=   0x0A000020")}
                                 << full;
    row("import, PKCS#12 into the new container")
        << int(ImportPfx) << QByteArray("pkcs12_import_certificate") << int(Status::DeviceRemoved)
        << QStringList{QStringLiteral("导入证书失败 ErrorCode :String=   ") + removed} << full;
    row("import, certificate file") << int(ImportCer) << QByteArray("x509_import_certificate")
                                    << int(Status::FileUnreadable)
                                    << QStringList{QStringLiteral(
                                           "导入证书失败 ErrorCode :String=   0x0A000010")}
                                    << full;
    row("import, file parse") << int(ImportPfx) << QByteArray("pkcs12_file_parse")
                              << int(Status::Pkcs12BadPassword)
                              << QStringList{QStringLiteral("证书文件或访问密码有误")} << full;
}

void TestCertPage::everyCallFailing() {
    QFETCH(int, handler);
    QFETCH(QByteArray, entryPoint);
    QFETCH(int, status);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, tree);
    SetUpKey(SignatureOnly);
    const QString pfx = WriteFile(QStringLiteral("f.pfx"));
    const QString cer = WriteFile(QStringLiteral("f.cer"));
    // Both files are registered for all rows although only the import rows use them, so the setup
    // is the same whichever handler runs.
    Fake().AddPfxFile(pfx.toUtf8(), FakePfxFile{"pw", Cert("new-der", "New")});
    Fake().AddCertFile(cer.toUtf8(), Cert("new-der", "New"));
    LogIn();
    RecordingMessages shown;
    ScriptedFileDialogs files;
    files.answers.push_back(m_dir->filePath(QStringLiteral("out.cer")));
    // The failure is scripted after the login, because the login fills the tree through some of
    // the same calls and has to succeed first.
    Fake().Script(entryPoint.constData(), status);
    switch (handler) {
    case Refresh:
        m_form->certPage()->Acrefresh->trigger();
        break;
    case View:
        // Each action works on another level of the tree: view needs the subject line, export the
        // certificate line and delete the container line. A wrong level would make the handler do
        // nothing, and the row would fail on its message.
        SelectCert({0, 0, 0});
        m_form->certPage()->AcListCertExecute();
        break;
    case Export:
        SelectCert({0, 0});
        m_form->certPage()->AcOutputExecute();
        break;
    case Delete:
        SelectCert({0});
        m_form->certPage()->AcDelExecute();
        break;
    case Register:
        m_form->certPage()->AcRegCertExecute();
        break;
    case Unregister:
        m_form->certPage()->AcUnRegCertExecute();
        break;
    case RegisterTick:
        // The timer is started first so that the check after the handler has something to prove,
        // namely that the handler itself stops it.
        m_form->TRegCert->start();
        m_form->certPage()->TRegCertTimer();
        QVERIFY(!m_form->TRegCert->isActive());
        break;
    case ImportPfx:
    case ImportCer:
        OnImportDialog([&](TIMForm& dialog) {
            // The dialog is filled with a file, a password, a new container name, the index of an
            // existing container and the kind. The index matters only when the name is null.
            Choose(dialog,
                   {handler == ImportPfx ? pfx : cer, QStringLiteral("pw"), QStringLiteral("New"), 0, 1});
        });
        m_form->certPage()->AcInputCertExecute();
        break;
    default:
        break;
    }
    Fake().ClearScripts();
    QCOMPARE(shown.Texts(), messages);
    // Only as many lines are compared as the row lists, since a failed import can leave a new
    // container behind that adds lines further down.
    QCOMPARE(TreeLines(tvCert()).mid(0, tree.size()), tree);
    // A handler that sets a wait cursor has to take it back on the failure path as well, otherwise
    // the whole application would keep showing it.
    QVERIFY(QApplication::overrideCursor() == nullptr);
    QVERIFY(!m_form->certPage()->ImportRunning());
}

void TestCertPage::actionsFollowTheSelection_data() {
    // The paths refer to the Mixed key. The three flags show that each action belongs to one
    // level: export to a certificate node, delete to a container and view to a subject.
    QTest::addColumn<QList<int>>("path"); // empty: no selection
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<bool>("output");
    QTest::addColumn<bool>("del");
    QTest::addColumn<bool>("view");
    QTest::newRow("nothing selected") << QList<int>{} << true << false << false << false;
    QTest::newRow("container") << QList<int>{0} << true << false << true << false;
    QTest::newRow("empty container") << QList<int>{1} << true << false << true << false;
    QTest::newRow("certificate") << QList<int>{0, 1} << true << true << false << false;
    QTest::newRow("subject") << QList<int>{0, 1, 0} << true << false << false << true;
    QTest::newRow("public key") << QList<int>{0, 1, 1} << true << false << false << false;
    QTest::newRow("private key") << QList<int>{0, 1, 2} << true << false << false << false;
    // The same node allows viewing in the logged-in row above, so the login state alone makes the
    // difference.
    QTest::newRow("subject, logged out") << QList<int>{0, 1, 0} << false << false << false << false;
    QTest::newRow("container, logged out") << QList<int>{0} << false << false << false << false;
}

void TestCertPage::actionsFollowTheSelection() {
    QFETCH(QList<int>, path);
    QFETCH(bool, loggedIn);
    QFETCH(bool, output);
    QFETCH(bool, del);
    QFETCH(bool, view);
    SetUpKey(Mixed);
    LogIn();
    if (!loggedIn) {
        // The state is changed directly in the key list, which leaves the tree and its nodes as
        // they are. Only an update that looks at the login state can then disable the actions.
        m_form->Keys().KeyLoginState[0] = 1;
    }
    if (path.isEmpty()) {
        tvCert()->setCurrentItem(nullptr);
        m_form->UpdateCertActions();
    } else {
        QTreeWidgetItem* node = tvCert()->topLevelItem(path[0]);
        for (int i = 1; i < path.size(); ++i) {
            node = node->child(path[i]);
        }
        tvCert()->setCurrentItem(node);
        // For a node chosen while logged in no update is asked for, so the change of the current
        // item has to enable the actions by itself. The changed login state sends no signal, hence
        // the explicit call in that case.
        if (!loggedIn) {
            m_form->UpdateCertActions();
        }
    }
    QCOMPARE(m_form->certPage()->AcOutput->isEnabled(), output);
    QCOMPARE(m_form->certPage()->AcDel->isEnabled(), del);
    QCOMPARE(m_form->certPage()->AcListCert->isEnabled(), view);
    // The button is checked next to its action to show that the two are connected and change
    // together.
    QCOMPARE(Find<QPushButton>(*m_form, "btnOutput")->isEnabled(), output);
}

void TestCertPage::refreshReloadsTheKeyObjects() {
    FakeKey& key = SetUpKey(EmptyContainer);
    LogIn();
    // Another program adds a container; refresh shows it, and the null node of an empty
    // key never enables a container command.
    key.AddContainer("Later").SetCertificate(kCertKindSignature, Cert("later-der", "Erin"));
    // The calls of the login are dropped, so the first two names below are the first two calls of
    // the refresh.
    Fake().ClearCalls();
    m_form->certPage()->Acrefresh->trigger();
    // The order matters: the objects are loaded again before the containers are listed, otherwise
    // the list could come from what the library held before the other program's change.
    QCOMPARE(Fake().CallNames().mid(0, 2),
             QByteArrayList({"token_reload_all_objects", "container_load_all"}));
    QCOMPARE(TreeLines(tvCert()).mid(0, 3),
             QStringList({QStringLiteral("Empty(容器)"), QStringLiteral("Later(容器)"),
                          QStringLiteral(" 签名证书")}));
    QVERIFY(QApplication::overrideCursor() == nullptr);

    // The key loses all containers behind the window's back, so the next refresh has to replace
    // the whole tree by the single line for an empty key.
    key.containers.clear();
    m_form->certPage()->Acrefresh->trigger();
    QCOMPARE(TreeLines(tvCert()), QStringList{QStringLiteral("(无容器)")});
    SelectCert({0});
    QVERIFY(!m_form->certPage()->AcDel->isEnabled());
}

void TestCertPage::dialogStartStates_data() {
    QTest::addColumn<int>("shape");
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<bool>("existingChecked");
    QTest::addColumn<int>("preselected");
    // The selected node is the line that stands for an empty key. The index -1 means that the list
    // of existing containers has no current entry.
    QTest::newRow("no container: new container only") << int(NoContainer) << QList<int>{0} << false << -1;
    QTest::newRow("container node") << int(Mixed) << QList<int>{2} << true << 2;
    QTest::newRow("certificate node") << int(Mixed) << QList<int>{2, 0} << true << 2;
    // The path leads to the public key of the second certificate in container 0. The dialog has to
    // go up from there to the container.
    QTest::newRow("detail node: its own container") << int(Mixed) << QList<int>{0, 1, 1} << true << 0;
    QTest::newRow("nothing selected: the first") << int(Mixed) << QList<int>{} << true << 0;
}

void TestCertPage::dialogStartStates() {
    QFETCH(int, shape);
    QFETCH(QList<int>, selected);
    QFETCH(bool, existingChecked);
    QFETCH(int, preselected);
    SetUpKey(shape);
    LogIn();
    if (selected.isEmpty()) {
        tvCert()->setCurrentItem(nullptr);
    } else {
        QTreeWidgetItem* node = tvCert()->topLevelItem(selected[0]);
        for (int i = 1; i < selected.size(); ++i) {
            node = node->child(selected[i]);
        }
        tvCert()->setCurrentItem(node);
    }
    // The checks run in a function called when the dialog opens. If it never opened, none of them
    // would run and the test would pass, so this flag is verified at the end.
    bool seen = false;
    OnImportDialog([&](TIMForm& dialog) {
        seen = true;
        Ui::TIMForm& ui = *dialog.ui();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("导入证书"));
        QCOMPARE(ui.rb2->isChecked(), existingChecked);
        QCOMPARE(ui.rb1->isChecked(), !existingChecked);
        // Without containers the choice of an existing one is switched off as a whole, and its
        // list with it. The fields for a new name are enabled in exactly the opposite case.
        QCOMPARE(ui.rb2->isEnabled(), existingChecked);
        QCOMPARE(ui.cbContName->isEnabled(), existingChecked);
        QCOMPARE(ui.edtContname->isEnabled(), !existingChecked);
        QCOMPARE(ui.btnRandom->isEnabled(), !existingChecked);
        QCOMPARE(ui.cbContName->currentIndex(), preselected);
        // No file has been chosen yet, so OK starts out disabled in every row, and the password
        // field waits for a file that needs one.
        QVERIFY(!ui.btnOK->isEnabled());
        QVERIFY(!ui.edtpwd->isEnabled());
        QVERIFY(ui.rb3->isChecked());
        QCOMPARE(ui.Label2->text(), QStringLiteral("证书访问密码:"));
        if (!existingChecked) {
            // With a new container, a name enables OK before a file is chosen; OK then
            // asks for a certificate.
            ui.btnRandom->click();
            // The random name is an identifier in braces with upper-case hexadecimal digits in
            // groups of 8, 4, 4, 4 and 12, such as {0A1B2C3D-0123-4567-89AB-CDEF01234567}.
            QVERIFY(QRegularExpression(QStringLiteral("^\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}$"))
                        .match(ui.edtContname->text())
                        .hasMatch());
            QVERIFY(ui.btnOK->isEnabled());
        }
    });
    m_form->certPage()->AcInputCert->trigger();
    QVERIFY(seen);
}

void TestCertPage::fileRule_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("passwordEnabled");
    QTest::newRow(".cer") << QStringLiteral("a.cer") << false;
    // The suffix is compared with its case, so only the lower-case ".cer" is taken as a plain
    // certificate file. All other names here ask for a password.
    QTest::newRow(".CER is a PKCS#12 file") << QStringLiteral("b.CER") << true;
    QTest::newRow(".p7b") << QStringLiteral("c.p7b") << true;
    QTest::newRow(".pfx") << QStringLiteral("d.pfx") << true;
}

void TestCertPage::fileRule() {
    QFETCH(QString, name);
    QFETCH(bool, passwordEnabled);
    SetUpKey(EmptyContainer);
    m_form = ShowMainForm();
    const QString path = WriteFile(name);
    // The same file is given once through the chooser and once by a drop. Both ways have to lead
    // to the same state of the path, the password field and OK.
    for (const bool browse : {true, false}) {
        TIMForm dialog(m_form.get());
        dialog.ui()->rb2->setChecked(true);
        // Setting the radio button from code sends no clicked signal, so its slot is called by
        // hand to switch the dialog to an existing container.
        dialog.rb2Click();
        dialog.show();
        QVERIFY(!dialog.ui()->btnOK->isEnabled());
        if (browse) {
            ScriptedFileDialogs files;
            files.answers.push_back(path);
            dialog.ui()->btnpath->click();
            QCOMPARE(files.requests.size(), std::size_t(1));
            QCOMPARE(files.requests[0].filter, QStringLiteral("Cert file (*.pfx *.p12 *.p7b)"));
            // The chooser belongs to the import dialog and not to the main window, so it opens on
            // top of the dialog that is already modal.
            QVERIFY(files.requests[0].owner == &dialog);
        } else {
            dialog.DropFiles({path});
        }
        QCOMPARE(dialog.ui()->edtPath->text(), path);
        QCOMPARE(dialog.ui()->edtpwd->isEnabled(), passwordEnabled);
        // With an existing container the file is all OK waits for.
        QVERIFY(dialog.ui()->btnOK->isEnabled());
    }
}

void TestCertPage::dropsKeepTheLastExistingFile() {
    SetUpKey(NoContainer);
    m_form = ShowMainForm();
    TIMForm dialog(m_form.get());
    dialog.show();
    const QString first = WriteFile(QStringLiteral("first.pfx"));
    const QString second = WriteFile(QStringLiteral("second.cer"));
    // A real drop of file addresses: a folder and a missing file are skipped.
    QMimeData data;
    // The order is what is tested: two files, then a folder, then a missing file. The last address
    // that is an existing file is the second one, so it wins over both the first and the later
    // entries.
    data.setUrls({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second), QUrl::fromLocalFile(m_dir->path()),
                  QUrl::fromLocalFile(m_dir->filePath(QStringLiteral("missing.pfx")))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // A drop is taken only after the drag has been accepted, so the enter event is sent first and
    // its answer checked. Both events go to the path field itself.
    QApplication::sendEvent(dialog.ui()->edtPath, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dialog.ui()->edtPath, &drop);
    QCOMPARE(dialog.ui()->edtPath->text(), second);
    // The chosen file ends in ".cer" while the first ended in ".pfx". A password field left
    // enabled would show that the first file had been applied too.
    QVERIFY(!dialog.ui()->edtpwd->isEnabled());
    // With a new container and no name yet, OK stays disabled.
    QVERIFY(!dialog.ui()->btnOK->isEnabled());
    // The rest of the dialog takes no drops.
    QVERIFY(!dialog.acceptDrops());
}

void TestCertPage::okChecks_data() {
    QTest::addColumn<QString>("file"); // "" none, else a file name in the folder
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("container"); // new container name
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("passwordFocused");
    QTest::newRow("no file") << QString() << QString() << QStringLiteral("c")
                             << QStringLiteral("请选择正确的证书！") << false;
    // The single dot is replaced by the temporary folder itself in the test, which exists but is
    // not a file.
    QTest::newRow("folder") << QStringLiteral(".") << QString() << QStringLiteral("c")
                            << QStringLiteral("请选择正确的证书！") << false;
    QTest::newRow("wrong password") << QStringLiteral("p.pfx") << QStringLiteral("wrong")
                                    << QStringLiteral("c") << QStringLiteral("证书文件或访问密码有误")
                                    << true;
    QTest::newRow("unknown file") << QStringLiteral("other.pfx") << QStringLiteral("pw")
                                  << QStringLiteral("c") << QStringLiteral("证书文件或访问密码有误") << true;
    // This file opens with its password but holds no certificate, so the message differs from the
    // one for a wrong password and the focus does not move.
    QTest::newRow("nothing importable")
        << QStringLiteral("empty.p12") << QStringLiteral("pw") << QStringLiteral("c")
        << QStringLiteral("证书文件无效，请重新选择") << false;
    QTest::newRow("blank container name")
        << QStringLiteral("p.pfx") << QStringLiteral("pw") << QStringLiteral("   ")
        << QStringLiteral("容器名称不能为空") << false;
    // The empty message marks the one row in which OK is accepted. The name " x" begins with a
    // blank but is not made up of blanks alone, so it is allowed.
    QTest::newRow("certificate file needs no password")
        << QStringLiteral("c.cer") << QString() << QStringLiteral(" x") << QString() << false;
}

void TestCertPage::okChecks() {
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(QString, container);
    QFETCH(QString, message);
    QFETCH(bool, passwordFocused);
    SetUpKey(NoContainer);
    m_form = ShowMainForm();
    const QString pfx = WriteFile(QStringLiteral("p.pfx"));
    Fake().AddPfxFile(pfx.toUtf8(), FakePfxFile{"pw", Cert("p-der", "P")});
    Fake().AddPfxFile(WriteFile(QStringLiteral("empty.p12")).toUtf8(), FakePfxFile{"pw", std::nullopt});
    // Written but not registered with the fake, so the path passes the check for a file and the
    // parse fails. The message is the same as for a wrong password.
    WriteFile(QStringLiteral("other.pfx"));
    WriteFile(QStringLiteral("c.cer"));

    RecordingMessages messages;
    TIMForm dialog(m_form.get());
    dialog.show();
    // The focus is checked later, and a widget can hold it only in a window that is shown and
    // active.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.activateWindow();
    if (!file.isEmpty()) {
        dialog.ui()->edtPath->setText(file == u'.' ? m_dir->path() : m_dir->filePath(file));
    }
    // A disabled field cannot take the focus or be filled in by the user, so it is enabled here
    // whatever the path above did to it.
    dialog.ui()->edtpwd->setEnabled(true);
    dialog.ui()->edtpwd->setText(password);
    dialog.ui()->edtContname->setText(container);
    // The focus is put somewhere else first, so finding it in the password field afterwards is the
    // work of the refused OK.
    dialog.ui()->btnOK->setFocus();
    // The slot is called directly, which runs its checks even in rows where the button would be
    // disabled.
    dialog.btnOKClick();
    if (message.isEmpty()) {
        QVERIFY(messages.shown.empty());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.ImportKind(), TIMForm::kImportCertFile);
        // A plain certificate file is accepted without going through the PKCS#12 parser, so no
        // parsed file has to be released later.
        QCOMPARE(Fake().CallCount("pkcs12_file_parse"), 0);
        return;
    }
    QCOMPARE(messages.Texts(), QStringList{message});
    QVERIFY(messages.shown[0].owner == &dialog);
    QCOMPARE(messages.shown[0].title, QStringLiteral("提示"));
    // A refusal leaves the dialog open, so the user can correct the entry.
    QVERIFY(dialog.isVisible());
    if (passwordFocused) {
        QTRY_VERIFY(dialog.ui()->edtpwd->hasFocus());
    }
    // The rows without a file and with the folder are refused before the parser is reached, so
    // there is no call to look at. For the others the password has to arrive unchanged.
    if (file.endsWith(u".pfx") || file.endsWith(u".p12")) {
        QCOMPARE(Fake().LastCall("pkcs12_file_parse").Bytes("password"), password.toUtf8());
    }
}

void TestCertPage::imports_data() {
    QTest::addColumn<bool>("pfx");
    QTest::addColumn<bool>("newContainer");
    QTest::addColumn<int>("kind");
    // The value -1 is used for no script because 0 is a status of its own and would count as
    // scripted.
    QTest::addColumn<int>("status"); // scripted for the import call; -1 none
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArrayList>("tokenCalls");
    // The list also gives the order: the container is created first and the certificate then goes
    // into it. An import into an existing container makes the second call alone.
    QTest::newRow("PKCS#12 into a new container")
        << true << true << 1 << -1 << QString()
        << QByteArrayList{"container_create_new", "pkcs12_import_certificate"};
    QTest::newRow("certificate file into an existing container")
        << false << false << 2 << -1 << QString() << QByteArrayList{"x509_import_certificate"};
    // The failure rows expect the same calls as the successful one, so the container has already
    // been made when the import into it fails.
    QTest::newRow("key full") << true << true << 1 << int(Status::KeyFull) << QStringLiteral("空间不足")
                              << QByteArrayList{"container_create_new", "pkcs12_import_certificate"};
    QTest::newRow("name refused by the library")
        << true << true << 1 << int(Status::ContainerNameInvalid)
        << QStringLiteral("容器名称不能含有控制字符或“*”")
        << QByteArrayList{"container_create_new", "pkcs12_import_certificate"};
    QTest::newRow("status 1") << false << false << 2 << 1
                              << QStringLiteral("导入证书失败 ErrorCode :String=   0x00000001")
                              << QByteArrayList{"x509_import_certificate"};
}

void TestCertPage::imports() {
    QFETCH(bool, pfx);
    QFETCH(bool, newContainer);
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(QByteArrayList, tokenCalls);
    // The container already has kind 1, so the rows that import into it use kind 2. The rows with
    // a new container are free to use kind 1.
    FakeKey& key = SetUpKey(NoPrivateKey); // "Pub" holds a key-exchange certificate
    const FakeCertificate imported = Cert("new-der", "Frank");
    const QString path = WriteFile(pfx ? QStringLiteral("f.pfx") : QStringLiteral("f.cer"));
    if (pfx) {
        Fake().AddPfxFile(path.toUtf8(), FakePfxFile{"secret", imported});
    } else {
        Fake().AddCertFile(path.toUtf8(), imported);
    }
    LogIn();
    // The container node is selected before the dialog opens, so the dialog starts with "Pub"
    // chosen for the rows that import into an existing container.
    SelectCert({0});
    if (status >= 0) {
        Fake().Script(pfx ? "pkcs12_import_certificate" : "x509_import_certificate", status);
    }

    RecordingMessages messages;
    OnImportDialog([&](TIMForm& dialog) {
        Choose(dialog, {path, pfx ? QStringLiteral("secret") : QString(),
                        newContainer ? QStringLiteral("New One") : QString(), 0, kind});
    });
    // Everything recorded up to here came from the login. The lists checked below then hold the
    // import and what follows it.
    Fake().ClearCalls();
    m_form->certPage()->AcInputCert->trigger();

    QCOMPARE(messages.Texts(), message.isEmpty() ? QStringList() : QStringList{message});
    for (const MessageRequest& m : messages.shown) {
        QVERIFY(IsNotice(m, *m_form));
    }
    QByteArrayList importCalls;
    for (const QByteArray& name : Fake().CallNames()) {
        // Only calls that write to the key are compared. Reads made while the tree is rebuilt are
        // left out, so their number can change without affecting this test.
        if (name.startsWith("container_create") || name.endsWith("_import_certificate")) {
            importCalls << name;
        }
    }
    QCOMPARE(importCalls, tokenCalls);
    const QByteArray container = newContainer ? "New One" : "Pub";
    if (pfx) {
        QCOMPARE(Fake().LastCall("pkcs12_import_certificate").Bytes("container"), container);
        QCOMPARE(Fake().LastCall("pkcs12_import_certificate").Int("reserved"), 0);
    } else {
        QCOMPARE(Fake().LastCall("x509_import_certificate").Bytes("path"), path.toUtf8());
    }
    // The last of the expected calls is the import itself in every row, so its kind is looked up
    // under that name.
    QCOMPARE(Fake().LastCall(tokenCalls.last().constData()).Int("kind"), kind);
    // The job's data is still there after the import has ended, with the container that was really
    // used, whether it was newly made or already present.
    QCOMPARE(m_form->certPage()->ImportJob().ContainerName, QString::fromUtf8(container));

    // The tree is rebuilt whatever the result, and the registration is scheduled.
    QVERIFY(Fake().CallCount("container_load_all") >= 1);
    QVERIFY(m_form->TRegCert->isActive());
    // After any result the window is back in its resting state: no progress bar, no running
    // progress timer and no wait cursor.
    QVERIFY(!m_form->certPage()->ui()->PBCert->isVisible());
    QVERIFY(!m_form->Timer1->isActive());
    QVERIFY(QApplication::overrideCursor() == nullptr);
    if (status < 0) {
        const QStringList lines = TreeLines(tvCert());
        QVERIFY2(lines.contains(QStringLiteral("  Frank")), qPrintable(lines.join(u'|')));
    }
    // A new container stays on the key even when the import into it failed.
    QCOMPARE(key.FindContainer("New One") != nullptr, newContainer);

    // One second later the key's certificates are registered, once and silently.
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->TRegCert->isActive(), 3000);
    QVERIFY(Fake().CallCount("container_addcert_to_store") >= 1);
    // The number of messages is counted again after the registration, so a message from the silent
    // registration would be noticed.
    QCOMPARE(messages.shown.size(), std::size_t(message.isEmpty() ? 0 : 1));
}

void TestCertPage::refusalsBeforeAnyTokenWork_data() {
    QTest::addColumn<QString>("newName"); // null: the existing container "Both"
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("same name") << QStringLiteral("Both") << 1 << QStringLiteral("容器名称相同，创建失败");
    // The carriage return at the end belongs to the message text and is compared with the rest.
    QTest::newRow("kind 1 already there") << QString() << 1 << QStringLiteral("容器中交换密钥证书已存在\r");
    QTest::newRow("kind 2 already there") << QString() << 2 << QStringLiteral("容器中签名证书已存在\r");
    QTest::newRow("control character")
        << QStringLiteral("a\tb") << 1 << QStringLiteral("容器名称不能含有控制字符或“*”");
    QTest::newRow("star, which the list reads as a blank")
        << QStringLiteral("a*b") << 1 << QStringLiteral("容器名称不能含有控制字符或“*”");
}

void TestCertPage::refusalsBeforeAnyTokenWork() {
    QFETCH(QString, newName);
    QFETCH(int, kind);
    QFETCH(QString, message);
    // Both kinds are occupied, so with the existing container either kind has to be refused, and
    // the name "Both" is taken for the row with the same name.
    SetUpKey(BothKinds);
    const QString path = WriteFile(QStringLiteral("f.cer"));
    Fake().AddCertFile(path.toUtf8(), Cert("new-der", "Frank"));
    LogIn();
    RecordingMessages messages;
    OnImportDialog([&](TIMForm& dialog) { Choose(dialog, {path, QString(), newName, 0, kind}); });
    Fake().ClearCalls();
    m_form->certPage()->AcInputCert->trigger();
    QCOMPARE(messages.Texts(), QStringList{message});
    QVERIFY(IsNotice(messages.shown[0], *m_form));
    // There is not even a read. The refusals are decided from what was loaded at the login, before
    // the library is called.
    QCOMPARE(Fake().CallNames(), QByteArrayList{});
    QVERIFY(!m_form->TRegCert->isActive());
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void TestCertPage::cancelledDialogImportsNothing() {
    SetUpKey(Mixed);
    LogIn();
    OnImportDialog([](TIMForm& dialog) { dialog.ui()->btnNO->click(); });
    Fake().ClearCalls();
    m_form->certPage()->AcInputCert->trigger();
    QCOMPARE(Fake().CallNames(), QByteArrayList{});
    QVERIFY(!m_form->TRegCert->isActive());
    // The focus goes back to the tree after the dialog closes. On a platform where the window is
    // not active no widget has the focus, so the check applies only to an active window.
    QVERIFY(tvCert()->hasFocus() || !m_form->isActiveWindow());
}

void TestCertPage::parsedFileDroppedOnEveryWayOut_data() {
    // The enumeration is used as the column type directly, which works because of its meta type
    // declaration near the top.
    QTest::addColumn<ImportEnd>("end");
    QTest::addColumn<QString>("message");
    QTest::newRow("dialog cancelled after a parse")
        << ImportEnd::Cancel << QStringLiteral("容器名称不能为空");
    QTest::newRow("container name exists")
        << ImportEnd::NameExists << QStringLiteral("容器名称相同，创建失败");
    QTest::newRow("container name refused")
        << ImportEnd::NameInvalid << QStringLiteral("容器名称不能含有控制字符或“*”");
    QTest::newRow("kind already present")
        << ImportEnd::KindPresent << QStringLiteral("容器中交换密钥证书已存在\r");
    QTest::newRow("container cannot be made")
        << ImportEnd::CreateFails << QStringLiteral("导入证书失败 ErrorCode :String=   0x00000001");
    QTest::newRow("import fails") << ImportEnd::ImportFails
                                  << QStringLiteral("导入证书失败 ErrorCode :String=   0x00000001");
    QTest::newRow("import succeeds") << ImportEnd::Success << QString();
    // The message is left empty here because this end goes through two attempts. The test fills in
    // the text of the first, refused one by itself.
    QTest::newRow("certificate file chosen after the parse") << ImportEnd::CertFileInstead << QString();
}

// The library keeps a parsed file's private key for the import; whichever way the import
// ends, it is dropped by the time the action returns.
void TestCertPage::parsedFileDroppedOnEveryWayOut() {
    QFETCH(ImportEnd, end);
    QFETCH(QString, message);
    // The one container called "Both" serves two rows: its name is already taken, and so is its
    // key exchange kind.
    FakeKey& key = SetUpKey(BothKinds);
    const QString pfx = WriteFile(QStringLiteral("f.pfx"));
    Fake().AddPfxFile(pfx.toUtf8(), FakePfxFile{"secret", Cert("new-der", "Frank")});
    const QString cer = WriteFile(QStringLiteral("f.cer"));
    Fake().AddCertFile(cer.toUtf8(), Cert("cer-der", "Grace"));
    LogIn();
    // Both failures are scripted after the login. The first stops the import before the file is
    // used, the second inside the call that uses it.
    if (end == ImportEnd::CreateFails) {
        Fake().Script("container_create_new", 1);
    } else if (end == ImportEnd::ImportFails) {
        Fake().Script("pkcs12_import_certificate", 1);
    }

    RecordingMessages messages;
    OnImportDialog([&](TIMForm& dialog) {
        switch (end) {
        case ImportEnd::Cancel:
            Choose(dialog, {pfx, QStringLiteral("secret"), QStringLiteral("  "), 0, kCertKindExchange});
            break; // the dialog is cancelled once OK was refused
        case ImportEnd::NameExists:
            Choose(dialog, {pfx, QStringLiteral("secret"), QStringLiteral("Both"), 0, kCertKindExchange});
            break;
        case ImportEnd::NameInvalid:
            Choose(dialog, {pfx, QStringLiteral("secret"), QStringLiteral("a*b"), 0, kCertKindExchange});
            break;
        case ImportEnd::KindPresent:
            Choose(dialog, {pfx, QStringLiteral("secret"), QString(), 0, kCertKindExchange});
            break;
        case ImportEnd::CreateFails:
        case ImportEnd::ImportFails:
        case ImportEnd::Success:
            Choose(dialog, {pfx, QStringLiteral("secret"), QStringLiteral("New One"), 0, kCertKindExchange});
            break;
        case ImportEnd::CertFileInstead:
            // OK refused for the blank name after the parse; then a certificate file is taken.
            Choose(dialog, {pfx, QStringLiteral("secret"), QStringLiteral("  "), 0, kCertKindExchange});
            // Between the two attempts the parsed file is still held, which is the state this case
            // needs. Without this check the release at the end could pass with nothing to release.
            QVERIFY(Fake().PfxParsed());
            Choose(dialog, {cer, QString(), QStringLiteral("New One"), 0, kCertKindExchange});
            break;
        }
    });
    m_form->certPage()->AcInputCert->trigger();

    // There was one parse in every case, including the one that chose a plain certificate file the
    // second time.
    QCOMPARE(Fake().CallCount("pkcs12_file_parse"), 1);
    // The condition shared by all rows: once the action has returned, no parsed file is left in
    // the library.
    QVERIFY(!Fake().PfxParsed());
    QStringList expected{message};
    if (end == ImportEnd::CertFileInstead) {
        expected = QStringList{QStringLiteral("容器名称不能为空")};
    } else if (message.isEmpty()) {
        expected.clear();
    }
    QCOMPARE(messages.Texts(), expected);
    const FakeContainer* created = key.FindContainer("New One");
    // The container has to exist and hold a certificate of that kind. After a failed import it
    // exists without one, and after a failed creation it does not exist at all, so both give
    // false. The count is checked before at(), which throws for a missing entry.
    QCOMPARE(created != nullptr && created->kinds.count(kCertKindExchange) == 1 &&
                 created->kinds.at(kCertKindExchange).certificate.has_value(),
             end == ImportEnd::Success || end == ImportEnd::CertFileInstead);
    QVERIFY(QApplication::activeModalWidget() == nullptr);
}

void TestCertPage::lateWorkerImportsTheParsedFileThenDropsIt() {
    FakeKey& key = SetUpKey(EmptyContainer);
    const QString path = WriteFile(QStringLiteral("slow.pfx"));
    Fake().AddPfxFile(path.toUtf8(), FakePfxFile{"secret", Cert("slow-der", "Slow")});
    LogIn();
    std::mutex gate;
    // The test holds the gate, so the worker stops inside the import call until the gate is
    // opened. Lock and unlock both happen on the test's thread, as a mutex requires.
    gate.lock();
    Fake().SetHook("pkcs12_import_certificate", [&gate] { std::lock_guard<std::mutex> wait(gate); });
    // Two polls let the window's wait run out almost at once, while the worker is still stuck at
    // the gate.
    m_form->certPage()->SetImportPollsForTesting(2);
    RecordingMessages messages;
    OnImportDialog([&](TIMForm& dialog) {
        Choose(dialog, {path, QStringLiteral("secret"), QString(), 0, kCertKindSignature});
    });
    m_form->certPage()->AcInputCert->trigger();
    // The code in this message is the one shown when the wait ended and the worker had not.
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("导入证书失败 ErrorCode :String=   0x00000103")});
    // The wait is over, the worker is not: the window leaves the file to it.
    QVERIFY(Fake().PfxParsed());
    gate.unlock();
    // The release comes from the worker after its import, so it is awaited. It must not come
    // earlier, because the import still needs the parsed private key.
    QTRY_COMPARE(Fake().CallCount("pkcs12_release"), 1);
    QVERIFY(!Fake().PfxParsed());
    const FakeContainer* container = key.FindContainer("Empty");
    QVERIFY(container != nullptr && container->kinds.count(kCertKindSignature) == 1);
    // The parsed bytes reached the container although the window had already reported an error,
    // which shows that the file was not released under the worker.
    QCOMPARE(container->kinds.at(kCertKindSignature).certificate->data, QByteArray("slow-der"));
    // The hook refers to a local mutex, so it is removed before that goes out of scope.
    Fake().SetHook("pkcs12_import_certificate", {});
}

void TestCertPage::workerThatOutlivesTheWait() {
    SetUpKey(EmptyContainer);
    const QString path = WriteFile(QStringLiteral("slow.cer"));
    Fake().AddCertFile(path.toUtf8(), Cert("slow-der", "Slow"));
    LogIn();
    std::mutex gate;
    gate.lock();
    Fake().SetHook("x509_import_certificate", [&gate] { std::lock_guard<std::mutex> wait(gate); });
    m_form->certPage()->SetImportPollsForTesting(2);
    RecordingMessages messages;
    OnImportDialog([&](TIMForm& dialog) { Choose(dialog, {path, QString(), QString(), 0, 1}); });
    m_form->certPage()->AcInputCert->trigger();
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("导入证书失败 ErrorCode :String=   0x00000103")});
    QVERIFY(m_form->TRegCert->isActive());
    // This state covers the window's own wait and not the life of the worker, which is still held
    // at the gate here.
    QVERIFY(!m_form->certPage()->ImportRunning());
    // A copy is taken while the worker is still blocked, to compare with the state after it has
    // ended.
    const TZ8Info before = m_form->Keys().KeyInfos[0];
    // The late worker ends by itself and touches nothing of the window.
    gate.unlock();
    QTRY_COMPARE(Fake().Calls("x509_import_certificate").size(), std::size_t(1));
    // The short wait keeps the event loop running, so that anything the worker might have sent to
    // the window would arrive before the checks.
    QTest::qWait(50);
    QCOMPARE(m_form->Keys().KeyInfos[0].ContainerCount, before.ContainerCount);
    // The value chosen for an import into an existing container is still in place, so the late
    // worker did not write to the job of the window.
    QCOMPARE(m_form->certPage()->ImportJob().ProgressStep, 3);
    Fake().SetHook("x509_import_certificate", {});
}

// A worker that outlived its wait still holds a key handle: the keys are not renumbered
// until it ends (a refresh asked for meanwhile runs then), and closing the window does not
// wait for it.
void TestCertPage::lateWorkerHoldsTheKeysStill() {
    SetUpKey(EmptyContainer);
    const QString path = WriteFile(QStringLiteral("slow.cer"));
    Fake().AddCertFile(path.toUtf8(), Cert("slow-der", "Slow"));
    LogIn();
    // The gate is shared with the hook because the worker goes on after the window has been
    // destroyed. The hook holds its own reference for as long as it may be called.
    auto gate = std::make_shared<std::mutex>();
    gate->lock();
    Fake().SetHook("x509_import_certificate", [gate] { std::lock_guard<std::mutex> wait(*gate); });
    m_form->certPage()->SetImportPollsForTesting(2);
    RecordingMessages messages;
    OnImportDialog([&](TIMForm& dialog) { Choose(dialog, {path, QString(), QString(), 0, 1}); });
    m_form->certPage()->AcInputCert->trigger();
    QVERIFY(!m_form->certPage()->ImportRunning());

    // The generation changes each time the keys are listed again, so two equal values mean that
    // the numbering has stayed the same in between.
    const uint64_t generation = m_form->Keys().KeyListGeneration();
    m_form->keyInfoPage()->AcFindKeyRefresh->trigger();
    // The refresh has 600 ms of running event loop in which it could take effect. Unchanged keys
    // after that time show that it is being held back and not just slow.
    QTest::qWait(600);
    QCOMPARE(m_form->Keys().KeyListGeneration(), generation);
    gate->unlock();
    // Once the worker has ended, the refresh that was put off runs by itself. No second request is
    // made.
    QTRY_VERIFY(m_form->Keys().KeyListGeneration() != generation);

    // Again, and the window goes while the worker is stuck.
    gate->lock();
    LogIn();
    m_form->certPage()->SetImportPollsForTesting(2);
    // The first import filled the key-exchange kind.
    OnImportDialog([&](TIMForm& dialog) { Choose(dialog, {path, QString(), QString(), 0, 2}); });
    m_form->certPage()->AcInputCert->trigger();
    QVERIFY(!m_form->certPage()->ImportRunning());
    // The second worker is stuck and not yet counted, because the fake counts the call after its
    // hook. The check at the end expects exactly one more.
    const std::size_t calls = Fake().Calls("x509_import_certificate").size();
    QElapsedTimer closing;
    closing.start();
    // The gate is opened only further down on this same thread. If the destructor waited for the
    // worker, neither could go on, and the time limit below would not even be reached.
    m_form.reset();
    QVERIFY(closing.elapsed() < 5000);
    gate->unlock();
    // The worker finishes its call after the window is gone and the fake records it, so the import
    // was not cut off.
    QTRY_COMPARE(Fake().Calls("x509_import_certificate").size(), calls + 1);
    Fake().SetHook("x509_import_certificate", {});
}

void TestCertPage::windowHoldsOffWhileTheWorkerRuns() {
    SetUpKey(EmptyContainer);
    const QString path = WriteFile(QStringLiteral("slow.cer"));
    Fake().AddCertFile(path.toUtf8(), Cert("slow-der", "Slow"));
    LogIn();
    // A registration scheduled by an earlier import falls into this import's wait.
    m_form->TRegCert->start();
    // The call lasts 1.5 seconds, longer than the second after which the registration is due, so
    // that tick falls into the wait. The probe takes a sample every 300 ms, about five in all.
    Fake().SetHook("x509_import_certificate",
                   [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
    struct Seen {
        // The first two begin as true and turn false once a sample finds the part disabled. If the
        // probe never ran they would stay true and the checks below would fail.
        bool tree = true, buttons = true, bar = false;
        int progress = 0;
    } seen;
    QTimer probe;
    probe.setInterval(300);
    connect(&probe, &QTimer::timeout, this, [&] {
        // The probe runs from the event loop that the waiting action keeps alive. Samples taken
        // before the import starts or after it ends are skipped, so the values describe the wait
        // only.
        if (m_form->certPage()->ImportRunning()) {
            seen.tree = seen.tree && m_form->tv()->isEnabled();
            seen.buttons = seen.buttons && m_form->certPage()->ui()->Panel3->isEnabled();
            seen.bar = m_form->certPage()->ui()->PBCert->isVisible();
            seen.progress = m_form->certPage()->ui()->PBCert->value();
            // Closing the window now waits for the import to end.
            m_form->close();
        }
    });
    probe.start();
    RecordingMessages messages;
    OnImportDialog([&](TIMForm& dialog) { Choose(dialog, {path, QString(), QString(), 0, 1}); });
    Fake().ClearCalls();
    m_form->certPage()->AcInputCert->trigger();
    probe.stop();
    Fake().SetHook("x509_import_certificate", {});

    QVERIFY(messages.shown.empty());
    QVERIFY(!seen.tree);
    QVERIFY(!seen.buttons);
    QVERIFY(seen.bar);
    QVERIFY(seen.progress > 0); // 3 every 150 ms for an existing container
    // The tree is enabled again when the action returns, although closing the window was asked for
    // in the meantime.
    QVERIFY(m_form->tv()->isEnabled());
    // No registration ran during the wait: every store call comes after the import.
    const QByteArrayList names = Fake().CallNames();
    // The names up to the import call are searched for a store call. The scheduled registration
    // would appear there if the timer's handler had not held back during the wait.
    QVERIFY(!names.mid(0, names.indexOf("x509_import_certificate")).contains("container_addcert_to_store"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->TRegCert->isActive(), 3000);
    QVERIFY(Fake().CallCount("container_addcert_to_store") >= 1);
    // The close asked for during the import happens once it has ended.
    QTRY_VERIFY(!m_form->isVisible());
}

void TestCertPage::viewShowsTheResolvedCertificate() {
    SetUpKey(Mixed);
    LogIn();
    // The only certificate of "Sig" is its signature certificate.
    SelectCert({2, 0, 0});
    m_form->certPage()->AcListCert->trigger();
    QCOMPARE(Fake().LastCall("helper_show_cert_ui").Bytes("cert"), QByteArray("sig2-der"));
    // The certificate is shown in a window owned by the main window, so the native handle has to
    // be passed along.
    QCOMPARE(Fake().LastCall("helper_show_cert_ui").Arg("ownerWindow").toULongLong(),
             qulonglong(m_form->winId()));
    SelectCert({0, 1, 0});
    // The signal is sent directly in place of a mouse double click. It has to lead to the same
    // view as the action.
    emit tvCert()->itemDoubleClicked(tvCert()->currentItem(), 0);
    QCOMPARE(Fake().LastCall("helper_show_cert_ui").Bytes("cert"), QByteArray("sig-der"));

    // A double click on any other node shows nothing.
    Fake().ClearCalls();
    // These four paths are the container, its certificate node, the public key and the private
    // key. Only the subject line lets a certificate be shown.
    for (const auto& path : {std::initializer_list<int>{0}, {0, 0}, {0, 0, 1}, {0, 0, 2}}) {
        SelectCert(path);
        m_form->certPage()->AcListCertExecute();
    }
    QCOMPARE(Fake().CallCount("helper_show_cert_ui"), 0);

    RecordingMessages messages;
    // The certificate is read again when it is viewed, so a failure at this point gives a message
    // even though the tree still shows the subject.
    Fake().Script("container_get_cert", int(Status::ObjectNotFound));
    SelectCert({0, 0, 0});
    m_form->certPage()->AcListCert->trigger();
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("获取证书信息错误")});
    QCOMPARE(Fake().CallCount("helper_show_cert_ui"), 0);
}

void TestCertPage::exportWritesTheExactBytes() {
    SetUpKey(Mixed);
    LogIn();
    ScriptedFileDialogs files;
    RecordingMessages messages;
    // The old file has 5000 bytes and the certificate only 7. If the file were not cut to its new
    // length, the rest of the old content would follow and the comparison would fail.
    const QString target = WriteFile(QStringLiteral("old.cer"), QByteArray(5000, 'o'));
    // The second certificate node of a container with both is the signature certificate;
    // an existing file is replaced without a question.
    files.answers.push_back(target);
    SelectCert({0, 1});
    m_form->certPage()->AcOutput->trigger();
    QFile written(target);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("sig-der"));
    QCOMPARE(files.requests[0].kind, FileDialogRequest::Save);
    QCOMPARE(files.requests[0].defaultSuffix, QStringLiteral("cer"));
    // The chooser for saving has no filter, only a suffix that is added to a name without one.
    QCOMPARE(files.requests[0].filter, QString());
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("导出成功")});
    QVERIFY(IsNotice(messages.shown[0], *m_form));

    // The only node of a signature-only container writes its signature certificate.
    const QString second = m_dir->filePath(QStringLiteral("second.cer"));
    files.answers.push_back(second);
    // This node is the first child of its container but holds kind 2, while {0, 1} above is the
    // second child with the same kind. The kind has to come from the node and not from its
    // position.
    SelectCert({2, 0});
    m_form->certPage()->AcOutput->trigger();
    QFile other(second);
    QVERIFY(other.open(QIODevice::ReadOnly));
    QCOMPARE(other.readAll(), QByteArray("sig2-der"));
}

void TestCertPage::exportCancelAndReadFailure() {
    SetUpKey(BothKinds);
    LogIn();
    ScriptedFileDialogs files;
    RecordingMessages messages;
    SelectCert({0, 0});
    // With no scripted answer left the chooser counts as cancelled, so nothing is written and no
    // message appears.
    m_form->certPage()->AcOutput->trigger(); // the dialog is cancelled
    QCOMPARE(files.requests.size(), std::size_t(1));
    QVERIFY(messages.shown.empty());

    Fake().Script("container_get_cert", int(Status::DeviceRemoved));
    m_form->certPage()->AcOutput->trigger();
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("获取证书信息错误")});
    // The number of requests has not changed since the first export. The certificate is read
    // before the chooser opens, so a failed read does not ask the user for a file name.
    QCOMPARE(files.requests.size(), std::size_t(1));
}

void TestCertPage::exportToAnUnwritablePlaceReachesTheErrorReport() {
    SetUpKey(BothKinds);
    LogIn();
    ScriptedFileDialogs files;
    RecordingMessages messages;
    files.answers.push_back(m_dir->filePath(QStringLiteral("no/such/folder/x.cer")));
    SelectCert({0, 0});
    // The method is called directly and not through its action, so the exception reaches the test
    // without passing through a signal.
    QVERIFY_THROWS_EXCEPTION(PlatformError, m_form->certPage()->AcOutputExecute());
    // The page shows no message by itself in this case. Reporting is left to whoever catches the
    // exception.
    QVERIFY(messages.shown.empty());
}

// A certificate larger than the first buffer the binding offers is read at its size: it
// shows, exports whole, and its kind takes no import.
void TestCertPage::largeCertificateIsShownExportedAndHeld() {
    FakeKey& key = Fake().AddKey();
    FakeCertificate large = Cert("", "Many Names");
    // The content is set apart from Cert() because it has to be 6000 bytes long, far more than the
    // short texts of the other tests.
    large.data = QByteArray(6000, 'L');
    key.AddContainer("Large").SetCertificate(kCertKindSignature, large);
    LogIn();
    QCOMPARE(tvCert()->topLevelItem(0)->child(0)->child(0)->text(0), QStringLiteral("Many Names"));

    ScriptedFileDialogs files;
    RecordingMessages messages;
    const QString target = m_dir->filePath(QStringLiteral("large.cer"));
    files.answers.push_back(target);
    SelectCert({0, 0});
    m_form->certPage()->AcOutput->trigger();
    QFile written(target);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // The whole content is compared, so an export cut at the size of a first buffer would be
    // noticed.
    QCOMPARE(written.readAll(), large.data);

    const QString path = WriteFile(QStringLiteral("f.cer"));
    Fake().AddCertFile(path.toUtf8(), Cert("new-der", "Frank"));
    OnImportDialog([&](TIMForm& dialog) {
        // The container's signature kind is chosen, which the large certificate occupies. If
        // reading it had failed, the kind would look free and the import would begin.
        Choose(dialog, {path, QString(), QString(), 0, kCertKindSignature});
    });
    Fake().ClearCalls();
    messages.shown.clear();
    m_form->certPage()->AcInputCert->trigger();
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("容器中签名证书已存在\r")});
    QCOMPARE(Fake().CallNames(), QByteArrayList{});
}

void TestCertPage::deleteContainer() {
    FakeKey& key = SetUpKey(SignatureOnly);
    LogIn();
    RecordingMessages messages;
    SelectCert({0});
    // The first question is answered with No and must not lead to a deletion. The later triggers
    // have no scripted answer, and their deletion does go ahead.
    messages.answers.push_back(QMessageBox::No);
    m_form->certPage()->AcDel->trigger();
    QCOMPARE(messages.shown.back().icon, QMessageBox::Question);
    QCOMPARE(messages.shown.back().text, QStringLiteral("确定要删除吗？"));
    QCOMPARE(Fake().CallCount("container_delete"), 0);

    // The refused question made no library call, so the first call counted here is the one of the
    // next trigger. Only that one fails, and the trigger after it succeeds.
    Fake().Script("container_delete", 1, 1);
    m_form->certPage()->AcDel->trigger();
    QCOMPARE(messages.shown.back().text, QStringLiteral("删除容器失败 ErrorCode :String=  = 0x00000001"));
    // After the failure the tree still shows the container, since it is still on the key.
    QCOMPARE(TreeLines(tvCert()).first(), QStringLiteral("Sig(容器)"));

    m_form->certPage()->AcDel->trigger();
    // The four messages are the question answered with No, the question and the error of the
    // failed attempt, and the question of the last one. A successful deletion shows nothing
    // further.
    QCOMPARE(messages.shown.size(), std::size_t(4));
    QCOMPARE(Fake().LastCall("container_delete").Bytes("container"), QByteArray("Sig"));
    QVERIFY(key.containers.empty());
    QCOMPARE(TreeLines(tvCert()), QStringList{QStringLiteral("(无容器)")});
    QVERIFY(QApplication::overrideCursor() == nullptr);
}

void TestCertPage::keysRediscoveredDuringTheDeleteQuestion() {
    SetUpKey(SignatureOnly);
    FakeKey second;
    second.label = "Second Key";
    // The second key has a container with the same name as the first. A deletion that followed the
    // number 0 to the new key would find a match by name and destroy it.
    second.AddContainer("Sig");
    Fake().AddKey(second);
    LogIn();
    SelectCert({0});
    // The first key is pulled out while the question is open, and a rebuild is asked for:
    // the second key, which holds a container of the same name, would become key 0.
    const uint64_t generation = m_form->Keys().KeyListGeneration();
    ActingDuringQuestion messages([this] {
        Fake().UnplugKey(0);
        m_form->Keys().RebuildKeyList();
    });
    m_form->certPage()->AcDel->trigger();
    // The question held the keys' numbering: the deletion went to the key that was
    // confirmed, which is gone. Reading it again before destroying anything failed, so
    // nothing was destroyed, and nothing of the second key was touched.
    QCOMPARE(messages.Texts(),
             (QStringList{QStringLiteral("确定要删除吗？"),
                          QStringLiteral("删除容器失败 ErrorCode :String=  = 0x00000032")}));
    QCOMPARE(Fake().CallCount("container_delete"), 0);
    // The last reload used the handle that was current when the question opened, so the action
    // kept to the key the user had confirmed.
    QCOMPARE(Fake().LastCall("token_reload_all_objects").Int("key"), 0);
    // The rebuild asked for runs once the question's work is done.
    QTRY_VERIFY(m_form->Keys().KeyListGeneration() != generation);
    QCOMPARE(m_form->tv()->topLevelItem(0)->child(0)->text(0), QStringLiteral("Second Key"));
    QCOMPARE(Fake().Key(0).label, QByteArray("Second Key"));
    // The second key has moved to number 0 and still has its container, so the pending deletion
    // did not follow the number.
    QCOMPARE(Fake().Key(0).containers.size(), std::size_t(1));
}

void TestCertPage::registrationAfterAnImportOnlyForTheSameKeys() {
    // The import schedules the registration of the current key; keys listed again before its
    // tick may have renumbered that key into another one, whose certificates nobody asked to
    // register.
    for (const bool listedAgain : {false, true}) {
        // Both passes run within one test function, so init does not come in between and the fake
        // has to be emptied by hand. LogIn then replaces the window of the first pass.
        Fake().Reset();
        SetUpKey(EmptyContainer);
        const QString path = WriteFile(QStringLiteral("new.cer"));
        Fake().AddCertFile(path.toUtf8(), Cert("new-der", "New"));
        LogIn();
        RecordingMessages messages;
        OnImportDialog([&](TIMForm& dialog) { Choose(dialog, {path, QString(), QString(), 0, 1}); });
        m_form->certPage()->AcInputCert->trigger();
        // Both passes schedule the registration in the same way, so what differs afterwards comes
        // from listing the keys again.
        QVERIFY(m_form->TRegCert->isActive());
        if (listedAgain) {
            m_form->Keys().RebuildKeyList();
        }
        m_form->certPage()->TRegCertTimer();
        QVERIFY(!m_form->TRegCert->isActive());
        // Without a new list the certificate is registered, and with one no store call is made,
        // although the same key is still plugged in. The timer is stopped in both cases.
        QCOMPARE(Fake().CallCount("container_addcert_to_store") > 0, !listedAgain);
    }
}

void TestCertPage::registration_data() {
    QTest::addColumn<int>("failAt"); // the store call that fails; 0 none
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("storeCalls");
    QTest::newRow("every certificate") << 0 << QStringLiteral("操作成功") << 3;
    // The second of three store calls fails, so two calls are expected and the third certificate
    // is not tried.
    QTest::newRow("stops at the first failure") << 2 << QStringLiteral("操作失败") << 2;
}

void TestCertPage::registration() {
    QFETCH(int, failAt);
    QFETCH(QString, message);
    QFETCH(int, storeCalls);
    SetUpKey(Mixed);
    LogIn();
    if (failAt != 0) {
        Fake().Script("container_addcert_to_store", int(Status::StoreFailed), failAt);
    }
    Fake().ClearCalls();
    RecordingMessages messages;
    m_form->certPage()->AcRegCert->trigger();
    QCOMPARE(messages.Texts(), QStringList{message});
    // The key is read again before registering, so certificates written by another program since
    // the login are included.
    QCOMPARE(Fake().CallNames().mid(0, 2),
             QByteArrayList({"token_reload_all_objects", "container_load_all"}));
    const std::vector<FakeCall> calls = Fake().Calls("container_addcert_to_store");
    QCOMPARE(int(calls.size()), storeCalls);
    // Containers in their order, key exchange before signature, under the provider name.
    const QList<QPair<QByteArray, int>> order{{"Both", 1}, {"Both", 2}, {"Sig", 2}};
    // Same order as the list above: the entry at each position is the certificate of that
    // container and kind.
    const QList<QByteArray> data{"exc-der", "sig-der", "sig2-der"};
    // In the failing row only the first two entries are compared, because the registration ended
    // with the second.
    for (int i = 0; i < storeCalls; ++i) {
        QCOMPARE(calls[i].Bytes("container"), order[i].first);
        QCOMPARE(calls[i].Int("kind"), order[i].second);
        QCOMPARE(calls[i].Bytes("cert"), data[i]);
        QCOMPARE(calls[i].Bytes("provider"), QByteArray("Corvane Quorel Z8Pro CSP V1.1"));
    }

    Fake().ClearCalls();
    // A status of 0 lets the call succeed, so the two rows cover both results of removing the
    // certificates as well.
    Fake().Script("remove_all_certs_from_store", failAt == 0 ? 0 : 0x0A000040);
    m_form->certPage()->AcUnRegCert->trigger();
    QCOMPARE(messages.Texts().last(), failAt == 0 ? QStringLiteral("操作成功") : QStringLiteral("操作失败"));
    // Removing goes by the provider name alone. The key is neither read again nor listed.
    QCOMPARE(Fake().CallNames(), QByteArrayList{"remove_all_certs_from_store"});
    QCOMPARE(Fake().LastCall("remove_all_certs_from_store").Bytes("provider"),
             QByteArray("Corvane Quorel Z8Pro CSP V1.1"));
}

void TestCertPage::storeButtonsFollowTheContainers() {
    FakeKey& key = SetUpKey(NoContainer);
    LogIn();
    // The enabled states are worked out on request here, so the test does not have to wait until
    // the window becomes idle.
    m_form->RunActionUpdates();
    QVERIFY(!m_form->certPage()->AcRegCert->isEnabled());
    QVERIFY(!m_form->certPage()->AcUnRegCert->isEnabled());
    // Importing and refreshing stay possible on an empty key, since these are the ways by which a
    // container can appear.
    QVERIFY(m_form->certPage()->AcInputCert->isEnabled());
    QVERIFY(m_form->certPage()->Acrefresh->isEnabled());
    // A container without a certificate is enough to enable the store buttons, because they depend
    // on the containers and not on what these hold.
    key.AddContainer("Empty");
    m_form->certPage()->Acrefresh->trigger();
    m_form->RunActionUpdates();
    QVERIFY(m_form->certPage()->AcRegCert->isEnabled());
    QVERIFY(Find<QPushButton>(*m_form, "btnUnRegCert")->isEnabled());

    // A key whose containers hold no certificate registers nothing and succeeds.
    RecordingMessages messages;
    m_form->certPage()->AcRegCert->trigger();
    QCOMPARE(messages.Texts(), QStringList{QStringLiteral("操作成功")});
    QCOMPARE(Fake().CallCount("container_addcert_to_store"), 0);
}

QTEST_MAIN(TestCertPage)
#include "tst_cert_page.moc"
