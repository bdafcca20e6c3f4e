/*
 * Addresses and program starts go to the installed sink if there is one, otherwise to Qt's desktop
 * services or a detached process. OpenUrlInBrowser trims its address and then takes one of these
 * two routes, so a sink sees its calls too.
 */
#include "UrlOpener.h"

#include "UiText.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

namespace usbkey {

namespace {
UrlOpenerSink*& TestSink() {
    static UrlOpenerSink* sink = nullptr;
    return sink;
}
} // namespace

bool OpenAddress(const QString& address) {
    if (UrlOpenerSink* sink = TestSink()) {
        return sink->OpenAddress(address);
    }
    // As the shell does, an address without a scheme ("www.example.org") is taken as a web one.
    return QDesktopServices::openUrl(QUrl::fromUserInput(address));
}

bool StartProgram(const QString& program, const QStringList& arguments) {
    if (UrlOpenerSink* sink = TestSink()) {
        return sink->StartProgram(program, arguments);
    }
    // Detached, the program can outlive this one; true means it started, not that it went on to
    // succeed.
    return QProcess::startDetached(program, arguments);
}

void OpenUrlInBrowser(QWidget* /*owner*/, const QString& address, int32_t browserMode) {
    const QString trimmed = TrimControl(address);
    if (trimmed.isEmpty()) {
        return;
    }
    if (browserMode == 0) {
        OpenAddress(trimmed);
    } else {
        StartProgram(QString::fromUtf16(kSystemBrowser), {trimmed});
    }
}

void SetUrlOpenerForTesting(UrlOpenerSink* sink) {
    TestSink() = sink;
}

} // namespace usbkey
