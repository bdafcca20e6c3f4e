/*
 * Accepts connections on one Unix socket, opens a second connection to the target for each, and
 * copies bytes both ways on a thread per pair. The constructor binds and starts the accepting
 * thread, which records both descriptors and hands them to a pump. Pumps only shut their sockets
 * down; the destructor closes them after joining the threads, so a recorded number can't be reused
 * by another file in the meantime.
 */
#include "Relay.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace bench {

namespace {

sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct starts zeroed and the last byte is left out of the copy, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

bool WriteAll(int fd, const char* data, ssize_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE that would
        // end the process.
        const ssize_t written = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        length -= written;
    }
    return true;
}

} // namespace

Relay::Relay(std::string listenPath, std::string targetPath)
    : m_listenPath(std::move(listenPath)), m_targetPath(std::move(targetPath)) {
    ::unlink(m_listenPath.c_str());
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = Address(m_listenPath);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen, 16) != 0) {
        if (m_listen >= 0) {
            ::close(m_listen);
        }
        // -1 is what IsListening reports as failure; no thread starts, and the destructor then
        // skips the socket.
        m_listen = -1;
        return;
    }
    m_acceptor = std::thread([this] { Accept(); });
}

Relay::~Relay() {
    m_stopping = true;
    // Shutdown wakes the thread blocked in accept4, so the join below can finish.
    if (m_listen >= 0) {
        ::shutdown(m_listen, SHUT_RDWR);
    }
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    {
        const std::lock_guard lock(m_mutex);
        for (const int fd : m_sockets) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // The acceptor has been joined, so no pump can be added while this loop runs without the lock.
    for (std::thread& pump : m_pumps) {
        pump.join();
    }
    for (const int fd : m_sockets) {
        ::close(fd);
    }
    if (m_listen >= 0) {
        ::close(m_listen);
        ::unlink(m_listenPath.c_str());
    }
}

void Relay::Accept() {
    while (!m_stopping) {
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = Address(m_targetPath);
        if (server < 0 ||
            ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            if (server >= 0) {
                ::close(server);
            }
            continue;
        }
        const std::lock_guard lock(m_mutex);
        m_sockets.push_back(client);
        m_sockets.push_back(server);
        m_pumps.emplace_back([this, client, server] { Pump(client, server); });
    }
}

void Relay::Pump(int client, int server) {
    bool answered = true; // the next bytes from the client start a request
    char buffer[65536];
    for (;;) {
        pollfd fds[] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Hang-ups and errors also set revents; recv then reports them and ends the loop.
        if (fds[0].revents != 0) {
            const ssize_t length = ::recv(client, buffer, sizeof buffer, 0);
            if (length <= 0) {
                break;
            }
            // Only the first read after an answer waits and counts: a 100000-byte request takes at
            // least two reads of the 65536-byte buffer, yet adds one round trip and one delay.
            if (answered) {
                answered = false;
                ++m_roundTrips;
                std::this_thread::sleep_for(std::chrono::microseconds(m_delay.load()));
            }
            if (!WriteAll(server, buffer, length)) {
                break;
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t length = ::recv(server, buffer, sizeof buffer, 0);
            if (length <= 0) {
                break;
            }
            answered = true;
            if (!WriteAll(client, buffer, length)) {
                break;
            }
        }
    }
    // Either side gone: the other learns it too.
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
}

} // namespace bench
