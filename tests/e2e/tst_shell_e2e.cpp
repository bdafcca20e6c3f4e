#include "AboutPage.h"
#include "AppPaths.h"
#include "E2eSupport.h"
#include "LanguageChoice.h"
#include "ProgramStart.h"
#include "ResStrs.h"
#include "SoftHsm.h"
#include "SysInfoPage.h"
#include "ui_AboutPage.h"
#include "ui_SysInfoPage.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace usbkey;
using usbkey::test::KeyPosition;
using usbkey::test::Messages;

namespace {

void Select(TMainForm& form, QTreeWidgetItem* node) {
    QVERIFY(node != nullptr);
    form.tv()->setCurrentItem(node);
}

} // namespace

// The language switch and the system information page on the real library and SoftHSM2
// keys, with the shipped language files, across a restart.
class TestShellEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void languageSwitchSurvivesARestart();
};

void TestShellEndToEnd::languageSwitchSurvivesARestart() {
    test::SoftHsm hsm;
    QVERIFY(hsm.isValid());
    QCOMPARE(hsm.load(), 0);
    QCOMPARE(hsm.addKeys({"Demo Key 1", "Demo Key 2"}), 0);
    QTemporaryDir exeDir;
    QVERIFY(test::CopyLanguageFiles(exeDir.path()));
    AppPaths::SetExeDirForTesting(exeDir.path());
    Messages messages;

    // No stored choice: English, and the selector says so.
    auto form = test::StartProgram();
    QVERIFY(form->TokenLibReady);
    QCOMPARE(form->aboutPage()->ui()->cbLanguageID->currentIndex(), 1);
    QCOMPARE(form->tv()->topLevelItem(0)->text(0), QStringLiteral("USBKey list"));
    const int key = KeyPosition(*form, QStringLiteral("Demo Key 1"));
    QVERIFY(key >= 0);
    Select(*form, form->tv()->topLevelItem(0)->child(key));
    test::Snapshot(*form, "language-en.png");
    Select(*form, form->tv()->topLevelItem(1));
    QCOMPARE(form->sysInfoPage()->ui()->LVSystemInfo->rowCount(), 7);
    QCOMPARE(form->sysInfoPage()->ui()->LVSystemInfo->item(0, 0)->text(), QStringLiteral("Operating system"));
    // The module the shipped files name is SoftHSM2's, a file of a Debian package.
    QCOMPARE(form->sysInfoPage()->ui()->LVSystemInfo->item(4, 1)->text().count(u'.'), 3);
    test::Snapshot(*form, "sysinfo-page.png");

    // The user picks 简体中文 on the About page: the whole window changes at once.
    Select(*form, form->tv()->topLevelItem(2));
    QComboBox* selector = form->aboutPage()->ui()->cbLanguageID;
    selector->setCurrentIndex(0);
    emit selector->activated(0);
    QVERIFY2(messages.texts.isEmpty(), qPrintable(messages.texts.join(u'\n')));
    QCOMPARE(form->tv()->topLevelItem(0)->text(0), QStringLiteral("USBKey列表"));
    QVERIFY(form->windowTitle().startsWith(QStringLiteral("PKI管理工具")));
    QVERIFY(KeyPosition(*form, QStringLiteral("Demo Key 2")) >= 0);
    QCOMPARE(form->tv()->topLevelItem(0)->child(key)->child(0)->text(0), QStringLiteral("修改USB Key口令"));
    Select(*form, form->tv()->topLevelItem(0)->child(key));
    test::Snapshot(*form, "language-zh.png");

    // The choice is kept: the next start comes up in Chinese.
    form.reset();
    form = test::StartProgram();
    QVERIFY(form->TokenLibReady);
    QCOMPARE(form->aboutPage()->ui()->cbLanguageID->currentIndex(), 0);
    QCOMPARE(form->tv()->topLevelItem(0)->text(0), QStringLiteral("USBKey列表"));
    QVERIFY(KeyPosition(*form, QStringLiteral("Demo Key 1")) >= 0);
    AppPaths::SetExeDirForTesting({});
}

QTEST_MAIN(TestShellEndToEnd)
#include "tst_shell_e2e.moc"
