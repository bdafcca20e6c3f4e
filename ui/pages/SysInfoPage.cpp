#include "SysInfoPage.h"

#include "CallRVZ8ProApis.h"
#include "Mainfrm.h"
#include "ResStrs.h"
#include "SysInfo.h"
#include "ui_SysInfoPage.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QTableWidget>

namespace usbkey {

SysInfoPage::SysInfoPage(TMainForm& main) : TPage(main), m_ui(std::make_unique<Ui::SysInfoPage>()) {
    m_ui->setupUi(this);
    m_ui->LVSystemInfo->verticalHeader()->setDefaultSectionSize(m_ui->LVSystemInfo->fontMetrics().height() +
                                                                6);
    m_ui->LVSystemInfo->setColumnWidth(0, 150);
    m_ui->LVSystemInfo->setColumnWidth(1, 265);
    // A module's path is longer than the column: it wraps (anywhere, as a path has no
    // blanks) and its row grows to show all of it, whatever width the column ends up with.
    m_ui->LVSystemInfo->setWordWrap(true);
    connect(m_ui->LVSystemInfo->horizontalHeader(), &QHeaderView::sectionResized, m_ui->LVSystemInfo,
            &QTableWidget::resizeRowsToContents);
}

SysInfoPage::~SysInfoPage() = default;

void SysInfoPage::ApplyLanguageTexts() {
    m_ui->LVSystemInfo->setHorizontalHeaderLabels(
        {ResStr(Res::CheckSys_Form_lv_Item1), ResStr(Res::CheckSys_Form_lv_Item2)});
}

void SysInfoPage::Fill() {
    QTableWidget* list = m_ui->LVSystemInfo;
    list->setRowCount(0);
    const QString stateText =
        FindCspProvider().isEmpty() ? ResStr(Res::S_CSP_NullInstall) : ResStr(Res::S_CSP_Install);
    const QString cspPath = ModulePath(ResStr(Res::CSP11Name));
    // The module the library has loaded, which may be the user's pick; before it has loaded
    // one, the module the language files name.
    TModuleInfo module;
    const bool loaded = GetModuleInfo(module) == 0;
    const QString pkcs11Path = loaded ? module.Path : ModulePath(ResStr(Res::PKCS11Name));

    AddInfoRow(list, ResStr(Res::S_System_Ver), GetWindowsVersionText());
    const BrowserInfo browser = GetDefaultBrowser();
    // The browser's name stands where the original named its one browser; the full-width
    // colon stays.
    const QString browserName = browser.name.isEmpty() ? QString() : browser.name + u' ';
    AddInfoRow(list, ResStr(Res::S_IE_Ver), browserName + QStringLiteral("Version\uFF1A") + browser.version);
    AddInfoRow(list, ResStr(Res::S_CSP_State), stateText);
    AddInfoRow(list, ResStr(Res::S_CSP_Ver), GetFileVersionText(cspPath));
    AddInfoRow(list, ResStr(Res::S_PKCS11_Ver), GetFileVersionText(pkcs11Path));
    // Named as the window picked it: by its registration, else (the language files' module)
    // by its file, which other registrations may share under other names.
    const QString name = m_main.ModuleInUse() ? m_main.ModuleInUse()->name : QFileInfo(pkcs11Path).fileName();
    AddInfoRow(list, ResStr(Res::S_PKCS11_Module), name + QStringLiteral(" (") + pkcs11Path + u')');
    const QString maker =
        loaded
            ? module.Manufacturer + QStringLiteral(", ") + module.Description +
                  QStringLiteral(" %1.%2").arg(module.LibraryVersion / 256).arg(module.LibraryVersion % 256)
            : QString();
    AddInfoRow(list, ResStr(Res::S_PKCS11_Maker), maker);
    list->resizeRowsToContents();
}

void AddInfoRow(QTableWidget* list, const QString& first, const QString& second) {
    const int row = list->rowCount();
    list->insertRow(row);
    list->setItem(row, 0, new QTableWidgetItem(first));
    list->setItem(row, 1, new QTableWidgetItem(second));
}

} // namespace usbkey
