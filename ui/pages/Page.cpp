/*
 * Gives pages their shared base: each holds references to the window and its key list, and owns
 * the actions it makes.
 */
#include "Page.h"

#include "Mainfrm.h"

#include <QAction>

namespace usbkey {

TPage::TPage(TMainForm& main) : QWidget(&main), m_main(main), m_keys(main.Keys()) {}

QAction* TPage::MakeAction(const char* name, const char* category) {
    auto* action = new QAction(this);
    action->setObjectName(QString::fromLatin1(name));
    action->setProperty("category", QString::fromLatin1(category));
    return action;
}

} // namespace usbkey
