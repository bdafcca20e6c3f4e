#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace usbkey {

// Every address the program opens and every program it starts for one goes through here,
// so a test can see what would have been opened without a browser on the machine.
class UrlOpenerSink {
public:
    virtual ~UrlOpenerSink() = default;
    // Hands an address to the desktop's default handler; false when the desktop refused it.
    virtual bool OpenAddress(const QString& address) = 0;
    // Starts a program with its arguments, without a shell; false when it could not start.
    virtual bool StartProgram(const QString& program, const QStringList& arguments) = 0;
};

// The system's own browser command, which takes the address as its only argument.
inline constexpr char16_t kSystemBrowser[] = u"x-www-browser";

bool OpenAddress(const QString& address);
bool StartProgram(const QString& program, const QStringList& arguments);

// Opens an address with blanks and control characters around it removed (nothing when none
// is left): browser mode 0 through the default handler, any other mode in the system's
// browser. Nothing is reported.
void OpenUrlInBrowser(QWidget* owner, const QString& address, int32_t browserMode);

// Replaces the real opener; nullptr restores it.
void SetUrlOpenerForTesting(UrlOpenerSink* sink);

} // namespace usbkey
