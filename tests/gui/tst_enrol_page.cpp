// What the key-pair page offers with an enrolment profile, against the scripted fake:
// "Send to the CA" with a valid profile only, the profile's subject offered, a wrong profile
// said once with its file and key, and a pair SCEP cannot enrol refused on the page before
// anything is made.
#include "AppPaths.h"
#include "CertPage.h"
#include "GuiTestSupport.h"
#include "KeyGenForm.h"
#include "LoginPage.h"
#include "UiDrivers.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

using namespace usbkey;

namespace {

constexpr char kFingerprint[] = "5A0F6C1D2E3B4A5968778695A4B3C2D1E0F1021324354657687980A1B2C3D4E5";

QByteArray Profile(const QByteArray& protocol, const QByteArray& fingerprint) {
    return "[Enrolment]\nProtocol=" + protocol +
           "\nCaUrl=http://127.0.0.1:9/ca\nCaFingerprint=" + fingerprint +
           "\nOrganisation=Example Ltd\nKeyType=RSA-2048\nKind=exchange\nReference=4711\n";
}

// What the page showed when it opened, and whether it stayed open after Send was pressed.
struct PageSeen {
    bool offered = false;
    QString organisation;
    bool stayed = false;
};

} // namespace

class TestEnrolPage : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void whatThePageOffers_data();
    void whatThePageOffers();
    void scepRefusesWhatItCannotEnrol_data();
    void scepRefusesWhatItCannotEnrol();

private:
    void LogIn();
    std::unique_ptr<TMainForm> m_form;
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestEnrolPage::init() {
    Fake().Reset();
    ResetLanguageTable();
    m_dir = std::make_unique<QTemporaryDir>();
    AppPaths::SetUserConfigDirForTesting(m_dir->filePath(QStringLiteral("config")));
    AppPaths::SetExeDirForTesting(m_dir->filePath(QStringLiteral("exe")));
    QDir().mkpath(m_dir->filePath(QStringLiteral("config/usbkey-admin")));
}

void TestEnrolPage::cleanup() {
    m_form.reset();
    AppPaths::SetUserConfigDirForTesting({});
    AppPaths::SetExeDirForTesting({});
    m_dir.reset();
}

void TestEnrolPage::LogIn() {
    m_form = ShowMainForm();
    Select(*m_form, {0, 0, 2});
    Find<QLineEdit>(*m_form, "edtUPIN")->setText(QStringLiteral("1234"));
    m_form->loginPage()->AcLoginExecute();
    QCOMPARE(m_form->CurrentPage(), TMainForm::PageCert);
}

void TestEnrolPage::whatThePageOffers_data() {
    QTest::addColumn<QByteArray>("profile"); // empty: none
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QString>("organisation");
    QTest::addColumn<bool>("said");
    QTest::newRow("no profile") << QByteArray() << false << QString() << false;
    QTest::newRow("cmp") << Profile("cmp", kFingerprint) << true << QStringLiteral("Example Ltd") << false;
    QTest::newRow("scep") << Profile("scep", kFingerprint) << true << QStringLiteral("Example Ltd") << false;
    QTest::newRow("bad fingerprint") << Profile("cmp", "5A0F") << false << QString() << true;
}

// Opened twice: a wrong profile is said the first time only; the page works as it does
// without one.
void TestEnrolPage::whatThePageOffers() {
    QFETCH(QByteArray, profile);
    QFETCH(bool, offered);
    QFETCH(QString, organisation);
    QFETCH(bool, said);
    const QString path = m_dir->filePath(QStringLiteral("config/usbkey-admin/Enrolment.ini"));
    if (!profile.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(profile);
    }
    Fake().AddKey();
    LogIn();
    RecordingMessages messages;
    for (int opening = 0; opening < 2; ++opening) {
        PageSeen seen;
        OnModalDialog<TKeyGenForm>([&seen](TKeyGenForm& page) {
            seen.offered = page.btnSend != nullptr;
            seen.organisation = page.edtOrganisation->text();
        });
        m_form->certPage()->AcKeyGen->trigger();
        QCOMPARE(seen.offered, offered);
        QCOMPARE(seen.organisation, organisation);
        const QStringList texts = messages.Texts();
        if (said && opening == 0) {
            QCOMPARE(texts.size(), 1);
            QVERIFY2(texts[0].startsWith(ResStr(Res::K_Enrol_Profile_Invalid)) && texts[0].contains(path) &&
                         texts[0].contains(QStringLiteral("CaFingerprint")),
                     qPrintable(texts[0]));
        } else {
            QCOMPARE(texts.size(), said ? 1 : 0);
        }
    }
    QCOMPARE(Fake().CallCount("container_generate_keypair"), 0);
}

void TestEnrolPage::scepRefusesWhatItCannotEnrol_data() {
    QTest::addColumn<int32_t>("kind");
    QTest::addColumn<int>("keyTypeIndex"); // RSA 2048, RSA 3072, EC P-256, EC P-384
    QTest::addColumn<bool>("refused");
    QTest::newRow("signature kind") << kCertKindSignature << 0 << true;
    QTest::newRow("EC key") << kCertKindExchange << 2 << true;
    QTest::newRow("RSA key exchange") << kCertKindExchange << 1 << false;
}

// A pair SCEP cannot enrol is refused on the page, which stays open with what was typed;
// nothing is made on the key. One it can enrol is made, then its secret asked.
void TestEnrolPage::scepRefusesWhatItCannotEnrol() {
    QFETCH(int32_t, kind);
    QFETCH(int, keyTypeIndex);
    QFETCH(bool, refused);
    QFile file(m_dir->filePath(QStringLiteral("config/usbkey-admin/Enrolment.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(Profile("scep", kFingerprint));
    file.close();
    Fake().AddKey();
    LogIn();
    RecordingMessages messages;
    PageSeen seen;
    bool asked = false;
    OnModalDialog<TKeyGenForm>([&](TKeyGenForm& page) {
        page.rbNew->setChecked(true);
        page.edtContainer->setText(QStringLiteral("Gen"));
        (kind == kCertKindExchange ? page.rbExchange : page.rbSignature)->setChecked(true);
        page.cbKeyType->setCurrentIndex(keyTypeIndex);
        page.edtCommonName->setText(QStringLiteral("Holder"));
        // Cancelled: the pair stays, waiting, and nothing goes to the CA.
        OnModalDialog<TEnrolSecretForm>([&asked](TEnrolSecretForm& form) {
            asked = true;
            form.edtSecret->setText(QStringLiteral("typed"));
            form.reject();
        });
        page.btnSend->click();
        seen.stayed = page.isVisible();
    });
    m_form->certPage()->AcKeyGen->trigger();
    QCOMPARE(seen.stayed, refused);
    QCOMPARE(Fake().CallCount("container_generate_keypair"), refused ? 0 : 1);
    QCOMPARE(asked, !refused);
    if (refused) {
        QCOMPARE(messages.Texts().value(0), ResStr(Res::K_Enrol_Scep_Key));
    }
}

QTEST_MAIN(TestEnrolPage)
#include "tst_enrol_page.moc"
