#pragma once

#include <QString>
#include <stdexcept>

namespace usbkey {

// An error raised by the platform (a file that cannot be written, a number that cannot be
// converted). Handlers do not catch it: the application's default error report shows its
// text and abandons the rest of the handler.
class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const QString& text) : std::runtime_error(text.toStdString()), m_text(text) {}
    const QString& text() const { return m_text; }

private:
    QString m_text;
};

} // namespace usbkey
