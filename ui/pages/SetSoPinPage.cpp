#include "SetSoPinPage.h"

#include "ui_SetSoPinPage.h"

namespace usbkey {

SetSoPinPage::SetSoPinPage(TMainForm& main) : TPage(main), m_ui(std::make_unique<Ui::SetSoPinPage>()) { m_ui->setupUi(this); }

SetSoPinPage::~SetSoPinPage() = default;

} // namespace usbkey
