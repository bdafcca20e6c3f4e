#pragma once

// What a long command shows while it works, and how it hears Ctrl-C and SIGTERM.

#include <QByteArray>
#include <QString>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace usbkey::cli {

// One line on standard error, rewritten in place as the work goes on; only on a terminal and
// without --json (a script reading the output sees none of it).
class ProgressLine {
public:
    ProgressLine(const QString& what, bool json);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // How far the work has come: "what: done/total unit". The last count stays on the
    // terminal when the line ends, telling how far the work got.
    void Show(qint64 done, qint64 total, const QString& unit);
    // For one long call that tells nothing of how far it has come: "what ... N s", redrawn
    // with the seconds gone by until the line ends, and then wiped.
    void Tick();

private:
    void Draw(const QByteArray& line);
    void Clock();

    QByteArray m_what;
    bool m_active = false;
    bool m_counted = false;
    int m_width = 0;
    std::thread m_clock;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
};

// While it lives, Ctrl-C (SIGINT) and SIGTERM only set a flag rather than end the program: a
// call into the library is never cut in the middle, and the command stops at a point where it
// can say what it left. The previous handling comes back after.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    static bool Requested();

private:
    struct sigaction m_previousInt {};
    struct sigaction m_previousTerm {};
};

} // namespace usbkey::cli
