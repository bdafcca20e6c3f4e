#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace usbkey {

// Watches PC/SC readers through pcscd: a reader plugged in or pulled out, and a card put
// into or taken out of a reader. The wait for pcscd's news runs on a thread of its own, so
// the window never waits for it. Without pcscd there is simply no watch; when pcscd stops,
// the watch ends with it.
class PcscWatcher : public QObject {
    Q_OBJECT
public:
    explicit PcscWatcher(QObject* parent = nullptr);
    // Stops the wait and joins the thread.
    ~PcscWatcher() override;

    // True once the watch has pcscd's readers in hand and is waiting for changes; false
    // when pcscd could not be reached or has gone.
    bool Watching() const { return m_watching.load(); }

signals:
    // Raised on the watcher's own thread; a receiver on another thread gets it queued.
    void ReaderChanged(bool arrival);

private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_finishedChanged;
    bool m_stop = false;
    bool m_finished = false;
    bool m_hasContext = false;
    intptr_t m_context = 0;
    std::atomic<bool> m_watching{false};
    std::thread m_thread;
};

} // namespace usbkey
