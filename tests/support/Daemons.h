// Background programs a test starts for itself (token daemons, a TPM simulator, a D-Bus
// bus) and must stop whatever happens: each is killed and reaped when the object goes,
// and the kernel kills it when the test process dies first (a crash or an abort skips
// every destructor).
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <memory>
#include <vector>

namespace usbkey::test {

class Daemons {
public:
    Daemons() = default;
    ~Daemons() { stopAll(); }
    Daemons(const Daemons&) = delete;
    Daemons& operator=(const Daemons&) = delete;

    // Starts `program` in the foreground of its own (it must not fork itself away), with
    // its output in `logFile`. False when it could not be started.
    bool start(const QString& program, const QStringList& arguments, const QString& logFile,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

    // Stops them in the reverse order of their start.
    void stopAll();

    // True once `ready` answers true, false after `milliseconds` or when a daemon ended.
    template <typename Ready> bool waitFor(Ready&& ready, int milliseconds = 5000) const {
        for (int waited = 0; waited < milliseconds; waited += 20) {
            if (ready()) {
                return true;
            }
            if (anyEnded()) {
                return false;
            }
            QThread::msleep(20);
        }
        return ready();
    }
    bool anyEnded() const;
    // The process id of the daemon started last, 0 when none runs.
    qint64 lastProcessId() const { return m_processes.empty() ? 0 : m_processes.back()->processId(); }

private:
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

} // namespace usbkey::test
