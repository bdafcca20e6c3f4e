#pragma once

#include <QString>
#include <string_view>

namespace usbkey {

// A PIN read for one operation: from the terminal without echo, from a descriptor the
// caller handed over, or from standard input. It never comes from the command line or the
// environment. The text is wiped when the object goes.
class Secret {
public:
    Secret() = default;
    ~Secret();
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    const QString& text() const { return m_text; }

    // Reads one line from `fd` (up to a newline or the end) and closes it, so that a
    // descriptor is read once. False when nothing could be read.
    bool ReadFromFd(int fd);
    // Reads one line from `fd` and leaves it open, for a descriptor that carries more than
    // one secret, a line each (standard input with the old PIN and the new one).
    bool ReadLineFromFd(int fd);
    // Takes a secret the caller holds as code-page bytes (a default PIN of a profile).
    void AssignFromCodePage(std::string_view bytes);
    // Reads one line from the controlling terminal with echo off, after showing `prompt`
    // there. False when there is no terminal.
    bool ReadFromTerminal(const QString& prompt);

private:
    bool Take(char* buffer, size_t length);

    QString m_text;
};

} // namespace usbkey
