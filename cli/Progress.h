#pragma once

// What a long command shows while it works, and how it hears Ctrl-C.

#include <QString>

namespace usbkey::cli {

// One line on standard error, rewritten in place as the work goes on; only on a terminal and
// without --json (a script reading the output sees none of it).
class ProgressLine {
public:
    ProgressLine(const QString& what, bool json);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void Show(qint64 done, qint64 total, const QString& unit);

private:
    QString m_what;
    bool m_shown = false;
    bool m_active = false;
};

// While it lives, Ctrl-C (SIGINT) and SIGTERM are noted rather than ending the program, so that the work
// stops at a point where it can say what it left; the previous handling comes back after.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    static bool Requested();
};

} // namespace usbkey::cli
