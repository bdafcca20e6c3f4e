/*
 * Draws a status line that overwrites itself on standard error, and turns SIGINT and SIGTERM into
 * a flag. Show draws from the calling thread, while Tick starts a thread that runs Clock; both
 * draw with m_mutex held. The destructor sets m_stop under that mutex, wakes the thread and joins
 * it before it finishes the line. The interrupt flag is one global for the whole process, which
 * each new InterruptWatch resets.
 */
#include "Progress.h"

#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace usbkey::cli {

namespace {
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void NoteInterrupt(int /*signal*/) {
    g_interrupted = 1;
}
} // namespace

ProgressLine::ProgressLine(const QString& what, bool json)
    : m_what(what.toUtf8()), m_active(!json && ::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
    if (m_clock.joinable()) {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_clock.join();
    }
    if (m_counted) {
        std::fputs("\n", stderr);
    } else if (m_width > 0) {
        // A clock says nothing once the work is over: the line is cleared, so what follows
        // starts on an empty one.
        const QByteArray blank = '\r' + QByteArray(m_width, ' ') + '\r';
        std::fwrite(blank.constData(), 1, static_cast<size_t>(blank.size()), stderr);
    }
    std::fflush(stderr);
}

void ProgressLine::Show(qint64 done, qint64 total, const QString& unit) {
    if (!m_active) {
        return;
    }
    const std::lock_guard lock(m_mutex);
    m_counted = true;
    Draw('\r' + m_what + ": " + QByteArray::number(done) + '/' + QByteArray::number(total) + ' ' +
         unit.toUtf8());
}

void ProgressLine::Tick() {
    // Assigning to a std::thread that is still joinable would end the program, so a second Tick
    // does nothing.
    if (!m_active || m_clock.joinable()) {
        return;
    }
    m_clock = std::thread([this] { Clock(); });
}

void ProgressLine::Draw(const QByteArray& line) {
    // The widest line so far is kept, so that the destructor's blanks cover whatever is left on
    // the terminal.
    m_width = std::max(m_width, static_cast<int>(line.size()));
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

void ProgressLine::Clock() {
    QElapsedTimer clock;
    clock.start();
    std::unique_lock lock(m_mutex);
    do {
        // Whole seconds, rounded down: 2750 ms shows as 2 s. The wait below gives the mutex up
        // while it sleeps.
        Draw('\r' + m_what + " ... " + QByteArray::number(clock.elapsed() / 1000) + " s");
    } while (!m_wake.wait_for(lock, std::chrono::milliseconds(250), [this] { return m_stop; }));
}

InterruptWatch::InterruptWatch() {
    g_interrupted = 0;
    struct sigaction noted {};
    noted.sa_handler = NoteInterrupt;
    sigemptyset(&noted.sa_mask);
    // The module's own calls go on where the signal found them; the work looks between steps.
    noted.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &noted, &m_previousInt);
    ::sigaction(SIGTERM, &noted, &m_previousTerm);
}

InterruptWatch::~InterruptWatch() {
    ::sigaction(SIGINT, &m_previousInt, nullptr);
    ::sigaction(SIGTERM, &m_previousTerm, nullptr);
}

bool InterruptWatch::Requested() {
    return g_interrupted != 0;
}

} // namespace usbkey::cli
