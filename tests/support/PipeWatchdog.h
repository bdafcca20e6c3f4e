// Failing, instead of hanging, a test of code that must never wait on a named pipe.
#pragma once

#include <QFile>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace usbkey::test {

// A reader that opens a named pipe for reading blocks until some program writes to it. So
// that such a fault fails the test instead of hanging it, this opens the write end (and so
// lets the reader go) when the test has not finished within a few seconds, and says so.
class PipeWatchdog {
public:
    explicit PipeWatchdog(QString path) : m_path(std::move(path)) {
        if (m_path.isEmpty()) {
            return;
        }
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            if (m_done.wait_for(lock, std::chrono::seconds(3), [this] { return m_finished; })) {
                return;
            }
            // Keeps letting readers go until the test is over.
            while (!m_finished) {
                const int fd =
                    ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    m_rescued = true;
                    ::close(fd);
                }
                m_done.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_finished; });
            }
        });
    }
    ~PipeWatchdog() { finish(); }
    // True when a reader had to be let go.
    bool finish() {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_rescued;
    }

private:
    QString m_path;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::atomic<bool> m_rescued = false;
    std::thread m_thread;
};

} // namespace usbkey::test
