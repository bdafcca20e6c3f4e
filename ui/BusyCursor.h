#pragma once

#include <QApplication>
#include <QCursor>

namespace usbkey {

// The busy (hourglass) cursor for a long token operation on the GUI thread, restored when
// the operation ends, also when it ends with an error.
class BusyCursor {
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace usbkey
