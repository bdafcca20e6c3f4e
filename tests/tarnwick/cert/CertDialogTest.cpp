// The certificate dialog of helper_show_cert_ui, built offscreen and read back.
#include "CertDialog.h"

#include "DemoCerts.h"
#include "Internal.h"
#include "tarnwick.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace usbkey::democerts;
using tarnwick::DialogLanguage;

Q_DECLARE_METATYPE(tarnwick::DialogLanguage)

namespace {

QString Colons(const QByteArray& digest) {
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

QString LabelText(const QDialog& dialog, const char* name) {
    const auto* label = dialog.findChild<QLabel*>(QLatin1String(name));
    return label ? label->text() : u"<no label %1>"_s.arg(QLatin1String(name));
}

// The first tree row whose field starts with `field`, searched depth first.
const QTreeWidgetItem* FindRow(const QTreeWidgetItem* item, const QString& field) {
    for (int i = 0; i < item->childCount(); ++i) {
        const QTreeWidgetItem* child = item->child(i);
        if (child->text(0).startsWith(field)) {
            return child;
        }
        if (const QTreeWidgetItem* found = FindRow(child, field)) {
            return found;
        }
    }
    return nullptr;
}

class EnvironmentGuard {
public:
    explicit EnvironmentGuard(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            m_saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        }
    }
    ~EnvironmentGuard() {
        for (const auto& [name, value, wasSet] : m_saved) {
            wasSet ? qputenv(name, value) : qunsetenv(name);
        }
    }

private:
    struct Saved {
        const char* name;
        QByteArray value;
        bool wasSet;
    };
    QList<Saved> m_saved;
};

} // namespace

class CertDialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void showsCertificate_data();
    void showsCertificate();
    void refusesWhatIsNotACertificate();
    void findsOwnerByWindowId();
    void choosesLanguageFromLocale_data();
    void choosesLanguageFromLocale();
    void runsModalWithoutHoldingTheLibrary();
    void refusesOutsideTheGuiThread();

private:
    Identity m_ca;
    Identity m_holder;
    std::vector<unsigned char> m_der;
};

void CertDialogTest::initTestCase() {
    m_ca = MakeCa("Test Root CA");
    CertOptions options;
    options.commonName = "李四";
    options.nameAttributes = {{"C", "CN"}, {"O", "Example Ltd"}};
    options.usage = Usage::Signature;
    options.serialHex = "1234ABCD";
    options.notBefore = {2021, 3, 5};
    options.notAfter = {2031, 3, 5, 23, 59, 59};
    m_holder = MakeEndEntity(m_ca, options);
    m_der = CertDer(m_holder.cert.get());
}

void CertDialogTest::showsCertificate_data() {
    QTest::addColumn<DialogLanguage>("language");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("publicKey");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("keyUsageRow");
    QTest::addColumn<QString>("close");

    QTest::newRow("English") << DialogLanguage::English << u"Certificate"_s << u"RSA (2048 bits)"_s
                             << u"Valid"_s << u"X509v3 Key Usage (critical)"_s << u"Close"_s;
    QTest::newRow("Chinese") << DialogLanguage::Chinese << u"证书"_s << u"RSA (2048 位)"_s << u"有效"_s
                             << u"X509v3 Key Usage (关键)"_s << u"关闭"_s;
}

void CertDialogTest::showsCertificate() {
    QFETCH(DialogLanguage, language);
    const std::unique_ptr<QDialog> dialog =
        tarnwick::BuildCertificateDialog(m_der.data(), static_cast<int32_t>(m_der.size()), nullptr, language);
    QVERIFY(dialog);
    QTEST(dialog->windowTitle(), "title");
    const auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QTEST(buttons->button(QDialogButtonBox::Close)->text(), "close");

    QCOMPARE(LabelText(*dialog, "issuedTo"), u"李四"_s);
    QCOMPARE(LabelText(*dialog, "issuedBy"), u"Test Root CA"_s);
    QCOMPARE(LabelText(*dialog, "validFrom"), u"2021-03-05 00:00:00 UTC"_s);
    QCOMPARE(LabelText(*dialog, "validTo"), u"2031-03-05 23:59:59 UTC"_s);
    QTEST(LabelText(*dialog, "status"), "status");
    QCOMPARE(LabelText(*dialog, "serialNumber"), u"1234ABCD"_s);
    QCOMPARE(LabelText(*dialog, "signatureAlgorithm"), u"sha256WithRSAEncryption"_s);
    QTEST(LabelText(*dialog, "publicKey"), "publicKey");
    const QByteArray der(reinterpret_cast<const char*>(m_der.data()), static_cast<qsizetype>(m_der.size()));
    QCOMPARE(LabelText(*dialog, "sha1Fingerprint"),
             Colons(QCryptographicHash::hash(der, QCryptographicHash::Sha1)));
    QCOMPARE(LabelText(*dialog, "sha256Fingerprint"),
             Colons(QCryptographicHash::hash(der, QCryptographicHash::Sha256)));

    const auto* pem = dialog->findChild<QPlainTextEdit*>(u"pemText"_s);
    QVERIFY(pem);
    QVERIFY(pem->isReadOnly());
    QCOMPARE(pem->toPlainText(), QString::fromStdString(CertPem(m_holder.cert.get())));

    // The details name the whole subject and every extension, and the box below the tree
    // shows the full value of the row picked.
    auto* tree = dialog->findChild<QTreeWidget*>(u"detailsTree"_s);
    QVERIFY(tree);
    const QTreeWidgetItem* subject = tree->topLevelItem(6);
    QCOMPARE(subject->text(1), u"CN=李四,O=Example Ltd,C=CN"_s);
    QFETCH(QString, keyUsageRow);
    const QTreeWidgetItem* keyUsage = FindRow(tree->invisibleRootItem(), keyUsageRow);
    QVERIFY(keyUsage);
    QCOMPARE(keyUsage->text(1), u"Digital Signature, Non Repudiation"_s);
    QVERIFY(FindRow(tree->invisibleRootItem(), u"X509v3 Extended Key Usage"_s));
    QVERIFY(FindRow(tree->invisibleRootItem(), u"X509v3 Authority Key Identifier"_s));

    QTreeWidgetItem* publicKeyRow = tree->topLevelItem(7);
    QTEST(publicKeyRow->text(1), "publicKey");
    tree->setCurrentItem(publicKeyRow);
    const auto* value = dialog->findChild<QPlainTextEdit*>(u"detailValue"_s);
    QVERIFY(value);
    QVERIFY2(value->toPlainText().contains(u"Modulus"_s), qPrintable(value->toPlainText()));
}

void CertDialogTest::refusesWhatIsNotACertificate() {
    const std::vector<unsigned char> truncated(m_der.begin(), m_der.begin() + 100);
    QVERIFY(!tarnwick::BuildCertificateDialog(truncated.data(), static_cast<int32_t>(truncated.size()),
                                              nullptr, DialogLanguage::English));
    QVERIFY(!tarnwick::BuildCertificateDialog(nullptr, 10, nullptr, DialogLanguage::English));
    QCOMPARE(helper_show_cert_ui(0, truncated.data(), static_cast<int32_t>(truncated.size())),
             TW_CERT_INVALID);
    QCOMPARE(helper_show_cert_ui(0, nullptr, 10), TW_ARGUMENTS_BAD);
    QCOMPARE(helper_show_cert_ui(0, m_der.data(), -1), TW_ARGUMENTS_BAD);
}

void CertDialogTest::findsOwnerByWindowId() {
    QWidget owner;
    owner.show();
    const auto id = static_cast<uintptr_t>(owner.winId());
    QCOMPARE(tarnwick::FindOwnerWindow(id), &owner);
    QCOMPARE(tarnwick::FindOwnerWindow(0), nullptr);
    QCOMPARE(tarnwick::FindOwnerWindow(id + 12345), nullptr);

    const std::unique_ptr<QDialog> dialog =
        tarnwick::BuildCertificateDialog(m_der.data(), static_cast<int32_t>(m_der.size()),
                                         tarnwick::FindOwnerWindow(id), DialogLanguage::English);
    QVERIFY(dialog);
    QCOMPARE(dialog->parentWidget(), &owner);
    QVERIFY(dialog->isWindow());
}

void CertDialogTest::choosesLanguageFromLocale_data() {
    QTest::addColumn<QByteArray>("lcAll");
    QTest::addColumn<QByteArray>("lcMessages");
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<DialogLanguage>("language");

    QTest::newRow("LANG Chinese") << QByteArray() << QByteArray() << QByteArray("zh_CN.UTF-8")
                                  << DialogLanguage::Chinese;
    QTest::newRow("LC_MESSAGES Chinese over LANG")
        << QByteArray() << QByteArray("zh_TW.UTF-8") << QByteArray("en_US.UTF-8") << DialogLanguage::Chinese;
    QTest::newRow("LC_ALL wins") << QByteArray("C.UTF-8") << QByteArray("zh_CN.UTF-8")
                                 << QByteArray("zh_CN.UTF-8") << DialogLanguage::English;
    QTest::newRow("LC_ALL Chinese") << QByteArray("zh_CN.GB18030") << QByteArray()
                                    << QByteArray("en_GB.UTF-8") << DialogLanguage::Chinese;
    QTest::newRow("German") << QByteArray() << QByteArray() << QByteArray("de_DE.UTF-8")
                            << DialogLanguage::English;
    QTest::newRow("nothing set") << QByteArray() << QByteArray() << QByteArray() << DialogLanguage::English;
}

void CertDialogTest::choosesLanguageFromLocale() {
    QFETCH(QByteArray, lcAll);
    QFETCH(QByteArray, lcMessages);
    QFETCH(QByteArray, lang);
    const EnvironmentGuard guard{"LC_ALL", "LC_MESSAGES", "LANG"};
    const std::pair<const char*, QByteArray> settings[] = {
        {"LC_ALL", lcAll}, {"LC_MESSAGES", lcMessages}, {"LANG", lang}};
    for (const auto& [name, value] : settings) {
        value.isEmpty() ? qunsetenv(name) : qputenv(name, value);
    }
    QTEST(tarnwick::LanguageFromEnvironment(), "language");
}

void CertDialogTest::runsModalWithoutHoldingTheLibrary() {
    // While the dialog's event loop runs, a timer of the program calls the library: this
    // must not wait for the dialog to close. Then the dialog is closed as a user would.
    int32_t statusInsideLoop = -1;
    bool sawDialog = false;
    QTimer::singleShot(0, this, [&] {
        char16_t subject[257];
        char16_t issuer[257];
        char serial[257];
        int32_t version = 0;
        int32_t from[9];
        int32_t to[9];
        statusInsideLoop = helper_get_cert_info(m_der.data(), static_cast<int32_t>(m_der.size()), subject,
                                                issuer, &version, serial, from, to);
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            sawDialog = dialog->objectName() == u"certificateDialog"_s;
            dialog->reject();
        }
    });
    QCOMPARE(helper_show_cert_ui(0, m_der.data(), static_cast<int32_t>(m_der.size())), TW_OK);
    QCOMPARE(statusInsideLoop, TW_OK);
    QVERIFY(sawDialog);
    QCOMPARE(QApplication::topLevelWidgets().count(), 0);
}

void CertDialogTest::refusesOutsideTheGuiThread() {
    int32_t status = -1;
    std::thread worker(
        [&] { status = helper_show_cert_ui(0, m_der.data(), static_cast<int32_t>(m_der.size())); });
    worker.join();
    QCOMPARE(status, TW_NOT_SUPPORTED);
}

QTEST_MAIN(CertDialogTest)
#include "CertDialogTest.moc"
