#include "Secret.h"

#include "CodePage.h"
#include "SecretBytes.h"

#include <QByteArray>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace usbkey {

namespace {

// Longer than any PIN or password a key or a PKCS#12 file takes.
constexpr size_t kMaxSecret = 256;

// Reads up to a newline, the end, or a full buffer; the count read, -1 on failure.
ssize_t ReadLine(int fd, char* buffer, size_t capacity) {
    size_t used = 0;
    while (used < capacity) {
        const ssize_t got = ::read(fd, buffer + used, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0 || buffer[used] == '\n') {
            break;
        }
        ++used;
    }
    if (used > 0 && buffer[used - 1] == '\r') {
        --used;
    }
    return static_cast<ssize_t>(used);
}

} // namespace

Secret::~Secret() {
    if (!m_text.isEmpty()) {
        // The text is ours alone (built from a buffer, never shared), so the bytes wiped
        // are the ones that held the secret.
        WipeBytes(m_text.data(), static_cast<size_t>(m_text.size()) * sizeof(QChar));
    }
}

bool Secret::Take(char* buffer, size_t length) {
    m_text = QString::fromUtf8(buffer, static_cast<qsizetype>(length));
    WipeBytes(buffer, kMaxSecret);
    return true;
}

void Secret::AssignFromCodePage(std::string_view bytes) {
    m_text = FromCodePage(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

bool Secret::ReadFromFd(int fd) {
    const bool read = ReadLineFromFd(fd);
    ::close(fd);
    return read;
}

bool Secret::ReadLineFromFd(int fd) {
    std::array<char, kMaxSecret> buffer{};
    const ssize_t got = ReadLine(fd, buffer.data(), buffer.size());
    if (got < 0) {
        WipeBytes(buffer.data(), buffer.size());
        return false;
    }
    return Take(buffer.data(), static_cast<size_t>(got));
}

bool Secret::ReadFromTerminal(const QString& prompt) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return false;
    }
    termios saved{};
    if (::tcgetattr(tty, &saved) != 0) {
        ::close(tty);
        return false;
    }
    // Echo goes off before the prompt shows: what was typed before it is dropped, and what is
    // typed after it, however soon, is read unseen.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty, TCSAFLUSH, &quiet);
    const QByteArray shown = prompt.toUtf8() + ": ";
    (void)!::write(tty, shown.constData(), static_cast<size_t>(shown.size()));
    std::array<char, kMaxSecret> buffer{};
    const ssize_t got = ReadLine(tty, buffer.data(), buffer.size());
    ::tcsetattr(tty, TCSANOW, &saved);
    ::close(tty);
    if (got < 0) {
        WipeBytes(buffer.data(), buffer.size());
        return false;
    }
    return Take(buffer.data(), static_cast<size_t>(got));
}

} // namespace usbkey
