#include "SysInfoPage.h"

#include "ui_SysInfoPage.h"

#include "ResStrs.h"

#include <QHeaderView>

namespace usbkey {

SysInfoPage::SysInfoPage(TMainForm& main) : TPage(main), m_ui(std::make_unique<Ui::SysInfoPage>()) {
    m_ui->setupUi(this);
    m_ui->LVSystemInfo->verticalHeader()->setDefaultSectionSize(m_ui->LVSystemInfo->fontMetrics().height() + 6);
}

SysInfoPage::~SysInfoPage() = default;

void SysInfoPage::ApplyLanguageTexts() {
    m_ui->LVSystemInfo->setHorizontalHeaderLabels(
        {ResStr(Res::CheckSys_Form_lv_Item1), ResStr(Res::CheckSys_Form_lv_Item2)});
}

} // namespace usbkey
