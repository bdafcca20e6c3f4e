/*
 * Starts a program on a new pseudo-terminal and plays a list of prompts and replies against it.
 * One loop gathers the output and answers each prompt in order as it turns up, until the program
 * closes its terminal or a minute has passed. The child is then reaped and its exit code returned
 * with the output.
 */
#include "TerminalRun.h"

#include "HandedPipes.h"

#include <QElapsedTimer>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace usbkey::test {

TerminalRun RunOnTerminal(const QByteArray& program, const QStringList& arguments,
                          const QList<TerminalStep>& steps, const QList<HandedFd>& fds) {
    // Owns the bytes argv points into, so it is filled completely first and must live until the
    // exec.
    QList<QByteArray> storage{program};
    for (const QString& argument : arguments) {
        storage.append(argument.toLocal8Bit());
    }
    std::vector<char*> argv;
    for (QByteArray& argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    TerminalRun run;
    HandedPipes pipes;
    for (const HandedFd& fd : fds) {
        pipes.Add(fd);
    }
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0) {
        return run;
    }
    if (child == 0) {
        pipes.Hand();
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // Offset just past the last matched prompt: after a 5-character prompt found at 0, the next
    // search starts at 5, so a repeated prompt needs a second showing.
    qsizetype seen = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60000) {
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 100) == 0) {
            continue;
        }
        char chunk[512];
        const ssize_t got = ::read(terminal, chunk, sizeof chunk);
        // On Linux, reading the master fails with EIO once the other side is closed, so an error
        // here is the normal end.
        if (got <= 0) {
            break; // the program has ended and closed its terminal
        }
        run.output.append(chunk, got);
        // One chunk may hold several prompts, and a prompt split between chunks is found because
        // the whole output is searched.
        while (run.stepsTaken < steps.size()) {
            const TerminalStep& step = steps[run.stepsTaken];
            const qsizetype at = run.output.indexOf(step.prompt, seen);
            if (at < 0) {
                break;
            }
            seen = at + step.prompt.size();
            if (step.secret) {
                // tcgetattr on the master sees the terminal's settings.
                termios settings{};
                // Waits at most 200 * 10 ms, about two seconds, for echo to go off, then types
                // anyway.
                for (int i = 0;
                     i < 200 && ::tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
                     ++i) {
                    ::usleep(10000);
                }
            }
            if (step.meanwhile) {
                step.meanwhile();
            }
            const QByteArray line = step.reply + '\n';
            if (::write(terminal, line.constData(), static_cast<size_t>(line.size())) != line.size()) {
                break;
            }
            ++run.stepsTaken;
        }
    }
    if (clock.elapsed() >= 60000) {
        ::kill(child, SIGKILL);
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed at the deadline ended by a signal, so it gives -1.
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace usbkey::test
