/*
 * Finds command-line programs and runs them as child processes under a time limit. RunProgram
 * gives the child a socket as standard input and one pipe for both output streams, then Exchange
 * moves the data until both ends are closed or time runs out. After that RunProgram collects the
 * exit status, killing a child that is still running at the deadline. One deadline covers the
 * exchange and the wait together, and Fd closes the descriptors on every return path.
 */
#include "StoreProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tarnwick {

namespace {

// The tools print a few lines; anything beyond this is not worth keeping.
constexpr std::size_t kMaxOutput = 4 * 1024 * 1024;

// The regular-file test matters because access with X_OK also succeeds on a directory that may be
// searched.
bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns one descriptor, -1 meaning none. It cannot be copied, since a second owner would close a
// number that may by then belong to another file.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool open() const { return m_fd >= 0; }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Feeds the input and drains the output until the program closes its output or the
// deadline passes. Writing through a socket with MSG_NOSIGNAL means a program that exits
// without reading its input cannot raise SIGPIPE in our process.
void Exchange(Fd& in, Fd& out, std::string_view input, std::chrono::steady_clock::time_point deadline,
              std::string& output) {
    std::size_t written = 0;
    // With nothing to send, the program gets its end of input at once.
    if (input.empty()) {
        in.reset();
    }
    char buffer[4096];
    while (in.open() || out.open()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd fds[2];
        nfds_t count = 0;
        if (in.open()) {
            fds[count++] = {in.get(), POLLOUT, 0};
        }
        if (out.open()) {
            fds[count++] = {out.get(), POLLIN, 0};
        }
        // Waits in slices of at most 100 ms (40 ms when 40 are left), which also keeps a long
        // timeout within int.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (ready <= 0) {
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            // Matched by descriptor, not by index: once the input is closed, the output is entry
            // 0.
            if (in.open() && fds[i].fd == in.get()) {
                const ssize_t sent = ::send(in.get(), input.data() + written, input.size() - written,
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    written += static_cast<std::size_t>(sent);
                }
                // A send may take only part: after 3000 of 5000 bytes the next one starts at
                // offset 3000. A full socket is retried, while any other error gives up the input
                // but still drains the output.
                if (written == input.size() || (sent < 0 && errno != EAGAIN && errno != EINTR)) {
                    in.reset(); // end of input for the program
                }
            } else if (out.open() && fds[i].fd == out.get()) {
                const ssize_t got = ::read(out.get(), buffer, sizeof buffer);
                if (got > 0) {
                    // Past the limit the output is still read but dropped, so the program never
                    // blocks on a full pipe. With 100 bytes of room, a read of 4096 appends 100
                    // and later ones append nothing.
                    output.append(buffer, std::min(static_cast<std::size_t>(got),
                                                   kMaxOutput - std::min(kMaxOutput, output.size())));
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    out.reset();
                }
            }
        }
    }
}

} // namespace

std::string FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    std::size_t start = 0;
    while (start <= folders.size()) {
        // The last folder has no ':' after it, so npos is cut to the length. For "/bin:/usr/bin"
        // (13 characters) end is 4, then 13, and start becomes 14, which ends the loop.
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && folder.front() == '/') {
            const std::string candidate = folder + "/" + name;
            if (IsExecutableFile(candidate)) {
                return candidate;
            }
        }
        start = end + 1;
    }
    const std::string fallback = std::string("/usr/bin/") + name;
    return IsExecutableFile(fallback) ? fallback : std::string();
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         std::string_view input, std::chrono::milliseconds timeout) {
    ProgramResult result;
    int inPair[2];
    int outPipe[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) {
        return result;
    }
    Fd in(inPair[0]);
    Fd childIn(inPair[1]);
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return result;
    }
    Fd out(outPipe[0]);
    Fd childOut(outPipe[1]);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so they survive into the program while
    // the originals close.
    posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDERR_FILENO);
    // Nothing of ours beyond the three standard streams: not the module's files or
    // sockets, not another child's pipe ends (without O_CLOEXEC from a library we load).
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The program starts with ordinary signal handling whatever this process has set up.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored SIGPIPE and a blocked signal mask would both pass through exec.
    sigaddset(&defaults, SIGPIPE);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &noneBlocked);
    // Without these flags posix_spawn ignores the two signal sets.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Our copies of the child's ends must go before the exchange: while we held the pipe's write
    // end, reading would never reach end of file.
    childIn.reset();
    childOut.reset();
    if (spawned != 0) {
        return result;
    }
    result.started = true;
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(out.get(), F_SETFL, ::fcntl(out.get(), F_GETFL) | O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Exchange(in, out, input, deadline, result.output);
    // Closed before the wait, so that a program still writing gets an error instead of blocking on
    // a pipe nobody reads.
    in.reset();
    out.reset();

    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result.finished = true;
            // A program ended by a signal counts as finished with exit code -1, so callers have to
            // check both fields.
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
        if (done < 0 && errno != EINTR) {
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            // Reaps the killed child so that no zombie remains; finished stays false, though the
            // output read so far is kept.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace tarnwick
