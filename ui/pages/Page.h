#pragma once

#include <QWidget>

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
    TMainForm& m_main;
    KeyList& m_keys;
};

} // namespace usbkey
