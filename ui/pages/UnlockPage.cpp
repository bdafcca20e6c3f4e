#include "UnlockPage.h"

#include "ui_UnlockPage.h"

namespace usbkey {

UnlockPage::UnlockPage(TMainForm& main) : TPage(main), m_ui(std::make_unique<Ui::UnlockPage>()) { m_ui->setupUi(this); }

UnlockPage::~UnlockPage() = default;

} // namespace usbkey
