#include "Page.h"

#include "Mainfrm.h"

namespace usbkey {

TPage::TPage(TMainForm& main) : QWidget(&main), m_main(main), m_keys(main.Keys()) {}

} // namespace usbkey
