// Runs a command-line tool of the system (openssl, certutil, tstclnt) from a test and
// keeps what it printed.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <vector>

namespace usbkey::test {

struct ToolRun {
    int exitCode = -1; // -1 when the tool did not start or did not end normally
    QByteArray output; // standard output and error together
};

inline ToolRun RunTool(const QString& program, const QStringList& args, const QByteArray& input = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForStarted()) {
        return {};
    }
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

inline QByteArray ToBytes(const std::vector<unsigned char>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

} // namespace usbkey::test
