/*
 * Measures how long a program takes to start, from inside it. An event filter on the application
 * counts events and notes the first paint in the given window; the event dispatcher's aboutToBlock
 * signal then marks when the loop has run out of work. The first such signal after a paint prints
 * the figures and ends the loop. Both sides share m_firstPaintNs, where 0 means that nothing was
 * painted yet.
 */
#include "StartupProbe.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QWidget>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>

namespace usbkey {

namespace {

long long MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// The high-water mark of the resident set, as the kernel keeps it.
long long PeakResidentKib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // A line such as "VmHWM:   51234 kB" is cut after its six-character label and trimmed, and its
    // first word gives 51234.
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').constFirst().toLongLong();
        }
    }
    return -1;
}

class IdleProbe : public QObject {
public:
    explicit IdleProbe(QWidget& window) : QObject(&window), m_window(window) {
        qApp->installEventFilter(this);
        connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this,
                &IdleProbe::AboutToBlock);
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        ++m_events;
        // A child widget's paint counts as well, since window() leads from it to the top-level
        // window.
        if (event->type() == QEvent::Paint && m_firstPaintNs == 0 && receiver->isWidgetType() &&
            static_cast<QWidget*>(receiver)->window() == &m_window) {
            m_firstPaintNs = MonotonicNs();
        }
        return false;
    }

private:
    void AboutToBlock() {
        if (m_firstPaintNs == 0 || m_done) {
            return;
        }
        m_done = true;
        // Read before the other figures, so that collecting them does not delay the recorded
        // moment.
        const long long idleNs = MonotonicNs();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const long long cpuUs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL +
                                usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
        std::printf("idle_ns=%lld first_paint_ns=%lld cpu_us=%lld peak_rss_kib=%lld events=%lld\n", idleNs,
                    m_firstPaintNs, cpuUs, PeakResidentKib(), m_events);
        std::fflush(stdout);
        qApp->removeEventFilter(this);
        QCoreApplication::exit(0);
    }

    QWidget& m_window;
    long long m_firstPaintNs = 0;
    long long m_events = 0;
    bool m_done = false;
};

} // namespace

void QuitAtFirstIdleIfAsked(QWidget& window) {
    if (qEnvironmentVariableIsSet("USBKEY_BENCH_QUIT_AT_IDLE")) {
        new IdleProbe(window);
    }
}

} // namespace usbkey
