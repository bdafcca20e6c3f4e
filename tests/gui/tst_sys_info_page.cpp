/*
 * Checks the system information table that the window shows for its second top-level node: the row
 * titles, the values, and that a long module path can be read in full. init() points HOME at a
 * scratch folder, so the provider row depends on the pkcs11.txt that a test writes there. Such a
 * file, or a module choice, is written before ShowMainForm(); the test then selects the node and
 * reads the cells from the page's own list widget.
 */
#include "AppPaths.h"
#include "GuiTestSupport.h"
#include "ModuleChoice.h"
#include "SysInfoPage.h"
#include "ui_SysInfoPage.h"

#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <climits>

using namespace usbkey;

namespace {

QStringList Column(TMainForm& form, int column) {
    QStringList texts;
    const QTableWidget* list = form.sysInfoPage()->ui()->LVSystemInfo;
    for (int row = 0; row < list->rowCount(); ++row) {
        texts << (list->item(row, column) != nullptr ? list->item(row, column)->text()
                                                     : QStringLiteral("<none>"));
    }
    return texts;
}

} // namespace

class TestSysInfoPage : public QObject {
    Q_OBJECT
private slots:
    void init() {
        Fake().Reset();
        ResetLanguageTable();
        m_previousHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(m_home.path()));
    }
    void cleanup() {
        qputenv("HOME", m_previousHome);
        // m_home serves all rows, so the file written for the registered row must go, or the row
        // after it would find the provider registered too.
        QFile::remove(m_home.filePath(QStringLiteral(".pki/nssdb/pkcs11.txt")));
    }

    void rowsInOrder_data();
    void rowsInOrder();
    void moduleRowShowsTheWholePath();

private:
    QTemporaryDir m_home;
    QByteArray m_previousHome;
};

void TestSysInfoPage::rowsInOrder_data() {
    QTest::addColumn<bool>("registered");
    QTest::newRow("provider registered") << true;
    QTest::newRow("provider not registered") << false;
}

void TestSysInfoPage::rowsInOrder() {
    QFETCH(bool, registered);
    if (registered) {
        QDir().mkpath(m_home.filePath(QStringLiteral(".pki/nssdb")));
        QFile file(m_home.filePath(QStringLiteral(".pki/nssdb/pkcs11.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("library=/nowhere/module.so\nname=" + ResStr(Res::PROVIDER_NAME).toUtf8() + "\n");
    }
    auto form = ShowMainForm();
    Select(*form, {1});
    QCOMPARE(form->CurrentPage(), TMainForm::PageSysInfo);
    QCOMPARE(form->Keys().CurKeyIndex, 1);
    QCOMPARE(Column(*form, 0),
             (QStringList{QStringLiteral("操作系统版本"), QStringLiteral("浏览器版本"),
                          QStringLiteral("CSP安装"), QStringLiteral("CSP版本"), QStringLiteral("PKCS11版本"),
                          QStringLiteral("PKCS#11模块"), QStringLiteral("PKCS#11模块厂商")}));
    const QStringList values = Column(*form, 1);
    // The system and browser versions differ between machines, so just the fixed part of each text
    // is checked.
    QVERIFY2(values[0].contains(QStringLiteral(" (Kernel ")), qPrintable(values[0]));
    QVERIFY2(values[1].contains(QStringLiteral("Version\uFF1A")), qPrintable(values[1]));
    QCOMPARE(values[2], registered ? QStringLiteral("已安装") : QStringLiteral("未安装"));
    // The built-in module names name no file here: no version.
    QCOMPARE(values[3], QString());
    QCOMPARE(values[4], QString());
    // The module in use, by the name and path the library loaded it under (the fake keeps
    // the name it was given), and as it describes itself.
    QCOMPARE(values[5], QStringLiteral("z8pro_pkcs11.dll (z8pro_pkcs11.dll)"));
    QCOMPARE(values[6], QStringLiteral("Corvane, Z8 Pro PKCS#11 1.2"));

    // A second visit rebuilds the rows rather than adding to them.
    Select(*form, {2});
    Select(*form, {1});
    QCOMPARE(Column(*form, 0).size(), 7);
    QCOMPARE(Column(*form, 1)[2], values[2]);
}

// At the window's own size, a picked module's row shows its name and all of its path: the
// cell lies inside the list, and is tall enough for the text wrapped to the cell's width.
void TestSysInfoPage::moduleRowShowsTheWholePath() {
    QTemporaryDir config;
    AppPaths::SetUserConfigDirForTesting(config.path());
    const QString path = QStringLiteral("/usr/lib/x86_64-linux-gnu/pkcs11/vendor-smartcard-middleware/"
                                        "libvendor-smartcard-pkcs11-module.so");
    // The choice goes into the private configuration folder set above, and before the window is
    // created, so that the window starts with this module.
    WriteModuleChoice(ModuleChoice{QStringLiteral("vendor-smartcard"), path});
    auto form = ShowMainForm();
    Select(*form, {1});
    QTableWidget* list = form->sysInfoPage()->ui()->LVSystemInfo;
    QTableWidgetItem* item = list->item(5, 1);
    QVERIFY(item != nullptr);
    QCOMPARE(item->text(), QStringLiteral("vendor-smartcard (%1)").arg(path));
    const QRect cell = list->visualItemRect(item);
    QVERIFY2(
        list->viewport()->rect().contains(cell),
        qPrintable(
            QStringLiteral("%1 wide, cell ends at %2").arg(list->viewport()->width()).arg(cell.right())));
    // Qt's item views leave this margin on both sides of a cell's text, hence twice the margin off
    // the width. The height is left open with INT_MAX, so the rectangle shows how tall the wrapped
    // text becomes. Breaking anywhere suits a path, which has no blanks to wrap at.
    const int margin = list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1;
    const QRect needed = QFontMetrics(item->font())
                             .boundingRect(QRect(0, 0, cell.width() - 2 * margin, INT_MAX),
                                           Qt::TextWrapAnywhere, item->text());
    QVERIFY2(needed.height() <= cell.height(),
             qPrintable(QStringLiteral("needs %1, has %2").arg(needed.height()).arg(cell.height())));
    // Wrapping has to make the room for the path, not scrolling sideways.
    QVERIFY(!list->horizontalScrollBar()->isVisible());
    AppPaths::SetUserConfigDirForTesting({});
}

QTEST_MAIN(TestSysInfoPage)
#include "tst_sys_info_page.moc"
