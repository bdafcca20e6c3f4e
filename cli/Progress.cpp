#include "Progress.h"

#include <QByteArray>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace usbkey::cli {

namespace {
volatile std::sig_atomic_t g_interrupted = 0;

void NoteInterrupt(int) {
    g_interrupted = 1;
}

struct sigaction g_previousInt {};
struct sigaction g_previousTerm {};
} // namespace

ProgressLine::ProgressLine(const QString& what, bool json)
    : m_what(what), m_active(!json && ::isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
    if (m_shown) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }
}

void ProgressLine::Show(qint64 done, qint64 total, const QString& unit) {
    if (!m_active) {
        return;
    }
    const QByteArray line =
        QStringLiteral("\r%1: %2/%3 %4").arg(m_what).arg(done).arg(total).arg(unit).toUtf8();
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
    m_shown = true;
}

InterruptWatch::InterruptWatch() {
    g_interrupted = 0;
    struct sigaction noted {};
    noted.sa_handler = NoteInterrupt;
    sigemptyset(&noted.sa_mask);
    // The module's own calls go on where the signal found them; the work looks between steps.
    noted.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &noted, &g_previousInt);
    ::sigaction(SIGTERM, &noted, &g_previousTerm);
}

InterruptWatch::~InterruptWatch() {
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
}

bool InterruptWatch::Requested() {
    return g_interrupted != 0;
}

} // namespace usbkey::cli
