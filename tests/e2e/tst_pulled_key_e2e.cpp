// The real window on the real library, with the key pulled out in the middle of a write:
// SoftHSM2's token folder moves away just before a chosen object reaches the key (the
// fault module stands between the library and SoftHSM2 and runs the test's hook there),
// and comes back afterwards. The window must report the failure and stay usable, and once
// the key is back and the holder logged in, the key must hold no half of what was written.
#include "../gui/UiDrivers.h"
#include "DemoCerts.h"
#include "E2eSupport.h"
#include "Mainfrm.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "TestFiles.h"
#include "TokenProbe.h"
#include "pages/CertPage.h"
#include "pages/IsoPage.h"
#include "pages/KeyInfoPage.h"
#include "pages/LoginPage.h"
#include "tarnwick.h"
#include "ui_CertPage.h"
#include "ui_IsoPage.h"

#include <QLineEdit>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstdio>

using namespace usbkey;
using namespace usbkey::democerts;
using namespace Qt::Literals::StringLiterals;

namespace {

constexpr char kPfxPassword[] = "pfx-test-1"; // test-only

class PulledKeyWindow {
public:
    bool setUp() {
        qputenv("HOME", m_files.path().toLocal8Bit()); // a private certificate store
        if (!hsm.isValid() || !fault.isValid() || init_pkcs11(test::FaultModule::path().constData()) != 0 ||
            hsm.addKeys({"Pulled Key"}) != 0) {
            return false;
        }
        // The language file names the module the window loads: the fault module.
        QByteArray language = test::ReadFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng"));
        language.replace("PKCS11Name=libsofthsm2.so",
                         QByteArray(QByteArray("PKCS11Name=") + test::FaultModule::path()));
        LoadLanguageFile(test::WriteFixture(m_files, language, u"EN_1033.lng"_s));
        form = std::make_unique<TMainForm>();
        form->show();
        return form->TokenLibReady && key() >= 0;
    }

    int key() { return test::KeyPosition(*form, u"Pulled Key"_s); }
    QString path(const QString& name) const { return m_files.filePath(name); }
    QString write(const QByteArray& bytes, const QString& name) const {
        return test::WriteFixture(m_files, bytes, name);
    }

    QString away() const { return hsm.tokenFolder() + u".away"_s; }
    // Run inside the hook, on whatever thread makes the call.
    void pull() {
        pulled = std::rename(QFile::encodeName(hsm.tokenFolder()), QFile::encodeName(away())) == 0;
    }
    // The key comes back; the user presses Refresh.
    bool plugBackIn() {
        if (std::rename(QFile::encodeName(away()), QFile::encodeName(hsm.tokenFolder())) != 0) {
            return false;
        }
        form->keyInfoPage()->AcFindKeyRefresh->trigger();
        return key() >= 0;
    }

    void login() {
        form->tv()->setCurrentItem(form->tv()->topLevelItem(0)->child(key())->child(2));
        form->findChild<QLineEdit*>(u"edtUPIN"_s)->setText(QString::fromLatin1(test::kUserPin));
        form->loginPage()->AcLoginExecute();
    }

    CK_SLOT_ID slot() const {
        const test::SoftHsm::Discovery found = test::SoftHsm::discover();
        return static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[found.handleOf("Pulled Key")]));
    }

    test::SoftHsm hsm;
    test::FaultModule fault;
    std::unique_ptr<TMainForm> form;
    test::Messages messages;
    std::atomic<bool> pulled = false; // set on the import's worker thread

private:
    QTemporaryDir m_files;
};

} // namespace

class TestPulledKey : public QObject {
    Q_OBJECT
private slots:
    void importPulledOut_data();
    void importPulledOut();
    void imagePulledOut();
};

void TestPulledKey::importPulledOut_data() {
    QTest::addColumn<CK_ULONG>("type");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("tree");
    const auto objectClass = [](CK_ULONG value) {
        return QByteArray(reinterpret_cast<const char*>(&value), sizeof value);
    };
    // The container made for the import stays, empty, as after any failed import into it.
    const QStringList emptyContainer{u"Alice(container)"_s};
    QTest::newRow("before the container") << CK_ULONG{CKA_APPLICATION} << QByteArray("usbkey-admin container")
                                          << QStringList{u"(no container)"_s};
    QTest::newRow("before the public key")
        << CK_ULONG{CKA_CLASS} << objectClass(CKO_PUBLIC_KEY) << emptyContainer;
    QTest::newRow("before the certificate")
        << CK_ULONG{CKA_CLASS} << objectClass(CKO_CERTIFICATE) << emptyContainer;
}

void TestPulledKey::importPulledOut() {
    QFETCH(CK_ULONG, type);
    QFETCH(QByteArray, value);
    QFETCH(QStringList, tree);
    PulledKeyWindow window;
    QVERIFY(window.setUp());
    const Identity ca = MakeCa("Pulled CA", 1024);
    CertOptions options;
    options.commonName = "Alice Pulled";
    options.keyBits = 1024;
    const Identity alice = MakeEndEntity(ca, options);
    const QString pfx = window.path(u"alice.p12"_s);
    QVERIFY(WriteFile(pfx.toStdString(), MakePkcs12(alice, kPfxPassword, Pkcs12Encryption::Modern)));
    window.login();
    QCOMPARE(window.form->CurrentPage(), TMainForm::PageCert);

    window.fault.beforeCreate(type, value, [&window] { window.pull(); });
    OnImportDialog([&](TIMForm& dialog) {
        Choose(dialog, {pfx, QString::fromLatin1(kPfxPassword), u"Alice"_s, 0, kCertKindSignature});
    });
    window.form->certPage()->AcInputCert->trigger();
    QVERIFY(window.pulled);
    QCOMPARE(window.messages.texts.size(), 1);
    const QString failed = ResStr(Res::K_Import_Error) + ResStr(Res::K_ErrorCODE_Str) + u"  0x"_s;
    QVERIFY2(window.messages.texts.first().startsWith(failed), qPrintable(window.messages.texts.first()));
    QCOMPARE(window.messages.texts.first().size(), failed.size() + 8);
    window.messages.texts.clear();
    // The registration after the import finds no key, silently.
    QTRY_VERIFY_WITH_TIMEOUT(!window.form->TRegCert->isActive(), 5000);
    QVERIFY(window.messages.texts.isEmpty());

    QVERIFY(window.plugBackIn());
    window.login();
    QCOMPARE(window.form->CurrentPage(), TMainForm::PageCert);
    QCOMPARE(TreeLines(window.form->certPage()->ui()->tvCert), tree);
    for (const test::ProbedObject& object : test::Probe().objects(window.slot())) {
        const CK_ULONG objectClass = object.number(CKA_CLASS);
        QVERIFY2(objectClass == CKO_DATA, "a key or certificate of the cut-off import is on the key");
        QVERIFY(object.value(CKA_APPLICATION) != "usbkey-admin pending import");
    }
    QVERIFY(window.messages.texts.isEmpty());
}

// The image goes in chunks, each whole or not at all, and its first chunk leaves nothing of
// the old image past it: once the key is back, the area holds the new image up to the
// chunk the key was pulled out at and nothing more, and the failure was reported as a
// damaged area.
void TestPulledKey::imagePulledOut() {
    PulledKeyWindow window;
    QVERIFY(window.setUp());
    constexpr int kChunks = 5;
    QByteArray oldImage(kChunks * IsoPage::kChunkSize, '\0');
    QByteArray newImage(kChunks * IsoPage::kChunkSize, '\0');
    QRandomGenerator random(12);
    random.fillRange(reinterpret_cast<quint32*>(oldImage.data()), oldImage.size() / 4);
    random.fillRange(reinterpret_cast<quint32*>(newImage.data()), newImage.size() / 4);
    const QString oldPath = window.write(oldImage, u"old.iso"_s);
    const QString newPath = window.write(newImage, u"new.iso"_s);
    const auto download = [&window](const QString& path) {
        window.form->tv()->setCurrentItem(
            window.form->tv()->topLevelItem(0)->child(window.key())->child(3)->child(3));
        Ui::IsoPage* iso = window.form->isoPage()->ui();
        iso->edtUPINForDownISO->setText(QString::fromLatin1(test::kUserPin));
        iso->edtPath->setText(path);
        window.form->isoPage()->AcDownISOExecute();
    };
    download(oldPath);
    QCOMPARE(window.messages.TakeLast(), ResStr(Res::ISO_Down_Yes));

    window.fault.beforeCreate(CKA_LABEL, "cdrom block 2", [&window] { window.pull(); });
    download(newPath);
    QVERIFY(window.pulled);
    QCOMPARE(window.messages.TakeLast(), ResStr(Res::ISo_Down_No) + u"(ErrorCode = 0x0A000031)"_s);
    QVERIFY(window.form->tv()->isEnabled());

    QVERIFY(window.plugBackIn());
    QVERIFY(test::Probe().cdromImage(window.slot()) == newImage.left(2 * IsoPage::kChunkSize));
    QVERIFY(window.messages.texts.isEmpty());
}

QTEST_MAIN(TestPulledKey)
#include "tst_pulled_key_e2e.moc"
