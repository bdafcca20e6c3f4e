#include "InitPage.h"

#include "ui_InitPage.h"

namespace usbkey {

InitPage::InitPage(TMainForm& main) : TPage(main), m_ui(std::make_unique<Ui::InitPage>()) { m_ui->setupUi(this); }

InitPage::~InitPage() = default;

} // namespace usbkey
