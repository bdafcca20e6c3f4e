// usbkey run as a child process the way a script runs it, its PINs through a pipe on a
// descriptor or standard input, never on its command line or in its environment.
#pragma once

#include "Pkcs11Tool.h"
#include "SoftHsm.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace usbkey::test {

using namespace Qt::StringLiterals;

// Points HOME and the XDG folders of this process and its children into `home`, so that
// everything the program or the library writes lands there.
inline bool UsePrivateHome(const QTemporaryDir& home) {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString folder = home.filePath(QLatin1String(name));
        if (!QDir().mkpath(folder) ||
            !QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner)) {
            return false;
        }
        qputenv(name, folder.toUtf8());
    }
    return true;
}

// How a run hands the program its PIN.
enum class PinWay { None, Fd3, Stdin };

struct CliRun {
    int exit = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
};

struct PinPipe {
    int read = -1;
    ~PinPipe() {
        if (read >= 0) {
            ::close(read);
        }
    }
};

// Runs the program; with `closedOutput`, its standard output is a pipe nobody reads.
inline CliRun RunCli(const QStringList& args, const QByteArray& pin = {}, PinWay way = PinWay::None,
                     const QStringList& env = {}, bool closedOutput = false) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : env) {
        const qsizetype equals = entry.indexOf(u'=');
        environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    process.setProcessEnvironment(environment);
    PinPipe pinPipe;
    int deadOutput = -1;
    if (way == PinWay::Fd3) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return {};
        }
        (void)!::write(ends[1], pin.constData(), static_cast<size_t>(pin.size()));
        ::close(ends[1]);
        pinPipe.read = ends[0];
    }
    if (closedOutput) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return {};
        }
        ::close(ends[0]);
        deadOutput = ends[1];
    }
    const int pinFd = pinPipe.read;
    process.setChildProcessModifier([pinFd, deadOutput] {
        if (pinFd >= 0) {
            ::dup2(pinFd, 3);
        }
        if (deadOutput >= 0) {
            ::dup2(deadOutput, 1);
        }
    });
    process.start(QStringLiteral(USBKEY_TEST_BIN_DIR "/usbkey"), args);
    if (deadOutput >= 0) {
        ::close(deadOutput);
    }
    if (!process.waitForStarted()) {
        return {};
    }
    if (way == PinWay::Stdin) {
        process.write(pin);
    }
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// One token as pkcs11-tool lists it.
struct ToolToken {
    QString label, manufacturer, model, serial;
    QString slot; // the slot id, in hexadecimal as the tool prints it ("0x1f")
};

inline QList<ToolToken> ToolTokens() {
    QByteArray output;
    if (RunPkcs11Tool({u"--module"_s, QString::fromUtf8(SoftHsm::modulePath()), u"-L"_s}, {}, &output) != 0) {
        return {};
    }
    QList<ToolToken> tokens;
    QString slot;
    for (const QByteArray& raw : output.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        // "Slot 1 (0x1f): SoftHSM slot ID 0x1f"
        if (line.startsWith(QLatin1String("Slot ")) && line.contains(u'(')) {
            slot = line.section(u'(', 1).section(u')', 0, 0);
            continue;
        }
        const qsizetype colon = line.indexOf(u':');
        const QString name = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        if (name == "token label"_L1) {
            tokens.append({value, {}, {}, {}, slot});
        } else if (!tokens.isEmpty() && name == "token manufacturer"_L1) {
            tokens.last().manufacturer = value;
        } else if (!tokens.isEmpty() && name == "token model"_L1) {
            tokens.last().model = value;
        } else if (!tokens.isEmpty() && name == "serial num"_L1) {
            tokens.last().serial = value;
        }
    }
    return tokens;
}

// usbkey left running (watch, provision --wait), its standard output read a line at a
// time as it comes. `input` is written to its standard input, which is then closed.
class CliChild {
public:
    explicit CliChild(const QStringList& args, const QByteArray& input = {}) {
        m_process.start(QStringLiteral(USBKEY_TEST_BIN_DIR "/usbkey"), args);
        if (m_process.waitForStarted()) {
            m_process.write(input);
        }
        m_process.closeWriteChannel();
    }
    ~CliChild() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    CliChild(const CliChild&) = delete;
    CliChild& operator=(const CliChild&) = delete;

    // The next whole line of its standard output, without the line break; empty when none
    // came within `ms` or the program ended.
    QByteArray NextLine(int ms = 60000) {
        QDeadlineTimer deadline(ms);
        while (!m_buffer.contains('\n') && !deadline.hasExpired()) {
            if (!m_process.waitForReadyRead(
                    static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1))) &&
                m_process.state() == QProcess::NotRunning) {
                break;
            }
            m_buffer += m_process.readAllStandardOutput();
        }
        m_buffer += m_process.readAllStandardOutput();
        const qsizetype end = m_buffer.indexOf('\n');
        if (end < 0) {
            return {};
        }
        const QByteArray line = m_buffer.left(end);
        m_buffer.remove(0, end + 1);
        return line;
    }
    QJsonObject NextJson(int ms = 60000) { return QJsonDocument::fromJson(NextLine(ms)).object(); }

    // Ctrl-C, as a terminal sends it; the exit code, -1 when it did not end normally.
    int Interrupt() {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGINT);
        if (!m_process.waitForFinished(60000)) {
            return -1;
        }
        m_buffer += m_process.readAllStandardOutput();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    // What is left of its standard output after the lines read, and its standard error.
    QByteArray Rest() const { return m_buffer; }
    QByteArray Errors() { return m_process.readAllStandardError(); }

private:
    QProcess m_process;
    QByteArray m_buffer;
};

} // namespace usbkey::test
