#include "IsoPage.h"

#include "ui_IsoPage.h"

namespace usbkey {

IsoPage::IsoPage(TMainForm& main) : TPage(main), m_ui(std::make_unique<Ui::IsoPage>()) { m_ui->setupUi(this); }

IsoPage::~IsoPage() = default;

} // namespace usbkey
