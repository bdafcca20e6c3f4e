#pragma once

#include <QWidget>

class QAction;

namespace usbkey {

class KeyList;
class TMainForm;

// A page of the main window's page switch. Pages reach the key table through the key
// list, and the window's navigation and page switch through the window.
class TPage : public QWidget {
    Q_OBJECT
public:
    explicit TPage(TMainForm& main);

    // Writes the page's captions from the language table.
    virtual void ApplyLanguageTexts() {}

protected:
    // An action of the page, named for its handlers and in the category of its buttons.
    QAction* MakeAction(const char* name, const char* category);

    TMainForm& m_main;
    KeyList& m_keys;
};

} // namespace usbkey
