// The demo keys as a user of the demo meets them: made by the demo-key maker, shown by the
// real window on the real token library. With USBKEY_SCREENSHOT_DIR set, the certificate
// page and the import dialog are saved there as the README's pictures.
#include "../gui/UiDrivers.h"
#include "E2eSupport.h"
#include "Mainfrm.h"
#include "ResStrs.h"
#include "pages/CertPage.h"
#include "pages/LoginPage.h"
#include "ui_CertPage.h"

#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace usbkey;
using namespace Qt::Literals::StringLiterals;

class TestDemoKeys : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { LoadLanguageFile(QStringLiteral(USBKEY_TEST_SOURCE_DIR "/languages/EN_1033.lng")); }
    void demoKeyCertificates();
};

void TestDemoKeys::demoKeyCertificates() {
    QTemporaryDir demo;
    QTemporaryDir home;
    const QString conf = demo.filePath(u"softhsm2.conf"_s);
    QProcess maker;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"SOFTHSM2_CONF"_s, conf);
    maker.setProcessEnvironment(env);
    maker.setProcessChannelMode(QProcess::MergedChannels);
    maker.start(QStringLiteral(USBKEY_TEST_BIN_DIR "/usbkey-demo-keys"), {demo.path()});
    QVERIFY(maker.waitForFinished(120000));
    QVERIFY2(maker.exitCode() == 0, maker.readAll().constData());
    qputenv("SOFTHSM2_CONF", conf.toLocal8Bit());
    qputenv("HOME", home.path().toLocal8Bit());

    test::Messages messages;
    TMainForm form;
    form.show();
    QVERIFY(form.TokenLibReady);
    const int key = test::KeyPosition(form, u"Demo Key 1"_s);
    QVERIFY(key >= 0);
    form.tv()->setCurrentItem(form.tv()->topLevelItem(0)->child(key)->child(2));
    form.findChild<QLineEdit*>(u"edtUPIN"_s)->setText(u"12345678"_s);
    form.loginPage()->AcLoginExecute();
    QCOMPARE(messages.texts, QStringList{});
    QCOMPARE(form.CurrentPage(), TMainForm::PageCert);

    QTreeWidget* tree = form.certPage()->ui()->tvCert;
    QStringList containers;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        containers << tree->topLevelItem(i)->text(0);
    }
    QCOMPARE(containers, QStringList({u"Alice Demo(container)"_s, u"Bob Demo(container)"_s,
                                      u"Empty Container(container)"_s}));
    QCOMPARE(tree->topLevelItem(0)->childCount(), 2);
    QCOMPARE(tree->topLevelItem(1)->child(0)->text(0), u"Signature certificate"_s);
    tree->setCurrentItem(tree->topLevelItem(0)->child(1)->child(0));
    QVERIFY(form.certPage()->AcListCert->isEnabled());
    test::Snapshot(form, "cert-page.png");

    // The import dialog with the demo's PKCS#12 file chosen, for a new container.
    bool seen = false;
    OnImportDialog([&](TIMForm& dialog) {
        seen = true;
        dialog.ui()->rb1->click();
        dialog.ui()->edtContname->setText(u"Carol Demo"_s);
        dialog.DropFiles({demo.filePath(u"samples/demo.p12"_s)});
        dialog.ui()->edtpwd->setText(u"demo1234"_s);
        QVERIFY(dialog.ui()->btnOK->isEnabled());
        test::Snapshot(dialog, "import-dialog.png");
        dialog.ui()->btnOK->click();
    });
    form.certPage()->AcInputCert->trigger();
    QVERIFY(seen);
    QCOMPARE(messages.texts, QStringList{});

    // What a demo user does next: sees it, exports it, registers it and deletes it.
    QTreeWidgetItem* carol = tree->topLevelItem(3);
    QVERIFY(carol != nullptr);
    QCOMPARE(carol->text(0), u"Carol Demo(container)"_s);
    QCOMPARE(carol->childCount(), 1);
    QCOMPARE(carol->child(0)->childCount(), 3); // subject, public and private key
    const QString exported = home.filePath(u"carol.cer"_s);
    QCOMPARE(test::ExportCertificate(form, carol->child(0), exported, messages), u"Export succeeded"_s);
    QVERIFY(QFileInfo(exported).size() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(!form.TRegCert->isActive(), 5000);
    form.certPage()->AcRegCert->trigger();
    QCOMPARE(messages.TakeLast(), u"Operation succeeded"_s);
    tree->setCurrentItem(tree->topLevelItem(3));
    form.certPage()->AcDel->trigger();
    QCOMPARE(messages.TakeLast(), u"Are you sure you want to delete it?"_s);
    QCOMPARE(tree->topLevelItemCount(), 3);
}

QTEST_MAIN(TestDemoKeys)
#include "tst_demo_keys_e2e.moc"
