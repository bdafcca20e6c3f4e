#include "AboutPage.h"

#include "ui_AboutPage.h"

#include "ResStrs.h"

namespace usbkey {

AboutPage::AboutPage(TMainForm& main) : TPage(main), m_ui(std::make_unique<Ui::AboutPage>()) { m_ui->setupUi(this); }

AboutPage::~AboutPage() = default;

void AboutPage::ApplyLanguageTexts() { m_ui->label_language->setText(ResStr(Res::Config_Form_Language)); }

} // namespace usbkey
