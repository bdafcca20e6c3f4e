/*
 * Runs helper programs as child processes and keeps them in one list. A process enters the list
 * only once it has started, and stopping empties the list from its newest end, so a daemon
 * outlives those started after it.
 */
#include "Daemons.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace usbkey::test {

bool Daemons::start(const QString& program, const QStringList& arguments, const QString& logFile,
                    const QProcessEnvironment& environment) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessEnvironment(environment);
    process->setStandardInputFile(QProcess::nullDevice());
    // Both streams open the same file, so appending keeps one from overwriting the other.
    process->setStandardOutputFile(logFile, QIODevice::Append);
    process->setStandardErrorFile(logFile, QIODevice::Append);
    // The daemon dies with the test even when the test crashes; its own process group
    // keeps a terminal's Ctrl-C for the test alone.
    process->setChildProcessModifier([] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setpgid(0, 0);
    });
    process->start();
    if (!process->waitForStarted(5000)) {
        return false;
    }
    m_processes.push_back(std::move(process));
    return true;
}

void Daemons::stopAll() {
    while (!m_processes.empty()) {
        std::unique_ptr<QProcess>& process = m_processes.back();
        if (process->state() != QProcess::NotRunning) {
            // SIGTERM first, SIGKILL after two seconds: one stubborn daemon costs about four
            // seconds at most.
            process->terminate();
            if (!process->waitForFinished(2000)) {
                process->kill();
                process->waitForFinished(2000);
            }
        }
        // Once the list is empty another call does nothing, so the destructor may follow an
        // explicit stop.
        m_processes.pop_back();
    }
}

bool Daemons::anyEnded() const {
    for (const auto& process : m_processes) {
        if (process->state() == QProcess::NotRunning) {
            return true;
        }
    }
    return false;
}

} // namespace usbkey::test
