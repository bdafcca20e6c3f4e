#pragma once

#include <QWidget>

namespace usbkey {

class TMainForm;

// A page of the main window's page switch. Pages reach the key table and the shared
// operations through the main window.
class TPage : public QWidget {
    Q_OBJECT
public:
    explicit TPage(TMainForm& main);

    // Writes the page's captions from the language table.
    virtual void ApplyLanguageTexts() {}

protected:
    TMainForm& m_main;
};

} // namespace usbkey
