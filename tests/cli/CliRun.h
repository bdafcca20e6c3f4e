// usbkey run as a child process, the way a script runs it: its secrets through pipes on
// descriptors or standard input, never in its arguments or environment; and the keys as
// pkcs11-tool lists them, to compare with what it reports.
#pragma once

#include "Pkcs11Tool.h"
#include "SoftHsm.h"
#include "Unreadable.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace usbkey::test::cli {

using namespace Qt::StringLiterals;

// Points HOME and the XDG folders into `home`, each a folder of its own only the owner
// enters, so that everything the program, the library and the tools they start write lands
// there.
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

// What a run hands the program besides its arguments: secrets on descriptors (each a pipe
// holding the bytes, its write end closed), standard input, variables of the environment,
// and, with `closedOutput`, a standard output that is a pipe nobody reads.
struct CliFeed {
    std::vector<std::pair<int, QByteArray>> fds = {};
    QByteArray input = {};
    QStringList env = {};
    bool closedOutput = false;
    // Descriptors of the child given as the read end of a pipe the caller keeps writing to
    // (closed here once the child has it).
    std::vector<std::pair<int, int>> heldFds = {};
    // Even as root, the child cannot read what its permissions keep it from.
    bool obeyPermissions = false;
    // Called once the child runs and has its standard input, with its process id; the run
    // then waits for its end.
    std::function<void(qint64 pid)> whileRunning = {};
};

inline CliRun RunCliFed(const QStringList& args, const CliFeed& feed);

// Runs the program with its PIN handed over one way.
inline CliRun RunCli(const QStringList& args, const QByteArray& pin = {}, PinWay way = PinWay::None,
                     const QStringList& env = {}, bool closedOutput = false) {
    CliFeed feed;
    feed.env = env;
    feed.closedOutput = closedOutput;
    if (way == PinWay::Fd3) {
        feed.fds.emplace_back(3, pin);
    } else if (way == PinWay::Stdin) {
        feed.input = pin;
    }
    return RunCliFed(args, feed);
}

// Descriptors handed to a child: pipes whose write ends are closed once filled, closed in
// the parent when the run is over.
struct PinPipe {
    std::vector<std::pair<int, int>> ends; // the child's number, the parent's read end
    ~PinPipe() {
        for (const auto& [number, read] : ends) {
            ::close(read);
        }
    }
};

// The process started with the feed's descriptors, environment and output; standard
// input still open for the caller.
inline bool StartCli(QProcess& process, const QStringList& args, const CliFeed& feed, PinPipe& pipes) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : feed.env) {
        const qsizetype equals = entry.indexOf(u'=');
        environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    process.setProcessEnvironment(environment);
    for (const auto& [number, bytes] : feed.fds) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        (void)!::write(ends[1], bytes.constData(), static_cast<size_t>(bytes.size()));
        ::close(ends[1]);
        pipes.ends.emplace_back(number, ends[0]);
    }
    int deadOutput = -1;
    if (feed.closedOutput) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return false;
        }
        ::close(ends[0]);
        deadOutput = ends[1];
    }
    pipes.ends.insert(pipes.ends.end(), feed.heldFds.begin(), feed.heldFds.end());
    const std::vector<std::pair<int, int>> handed = pipes.ends;
    const bool obey = feed.obeyPermissions;
    process.setChildProcessModifier([handed, deadOutput, obey] {
        for (const auto& [number, read] : handed) {
            ::dup2(read, number);
        }
        if (deadOutput >= 0) {
            ::dup2(deadOutput, 1);
        }
        if (obey) {
            DropOverrideForChildren();
        }
    });
    process.start(QStringLiteral(USBKEY_TEST_BIN_DIR "/usbkey"), args);
    if (deadOutput >= 0) {
        ::close(deadOutput);
    }
    return process.waitForStarted();
}

inline CliRun FinishCli(QProcess& process) {
    process.waitForFinished(60000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

inline CliRun RunCliFed(const QStringList& args, const CliFeed& feed) {
    QProcess process;
    PinPipe pipes;
    if (!StartCli(process, args, feed, pipes)) {
        return {};
    }
    process.write(feed.input);
    // Handed over now: while the caller watches the child, no event loop writes it on.
    if (!feed.input.isEmpty()) {
        process.waitForBytesWritten();
    }
    process.closeWriteChannel();
    if (feed.whileRunning) {
        feed.whileRunning(process.processId());
    }
    return FinishCli(process);
}

// One token as pkcs11-tool lists it.
struct ToolToken {
    QString label, manufacturer, model, serial;
    QString slot; // the slot id, in hexadecimal as the tool prints it ("0x1f")
};

inline QList<ToolToken> ToolTokens(const QByteArray& modulePath = SoftHsm::modulePath()) {
    QByteArray output;
    if (RunPkcs11Tool({u"--module"_s, QString::fromUtf8(modulePath), u"-L"_s}, {}, &output) != 0) {
        return {};
    }
    QList<ToolToken> tokens;
    QString slot;
    for (const QByteArray& raw : output.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        // "Slot 1 (0x1f): SoftHSM slot ID 0x1f"
        if (line.startsWith("Slot "_L1) && line.contains(u'(')) {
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

inline ToolToken ToolTokenLabelled(const QString& label,
                                   const QByteArray& modulePath = SoftHsm::modulePath()) {
    for (const ToolToken& token : ToolTokens(modulePath)) {
        if (token.label == label) {
            return token;
        }
    }
    return {};
}

inline void CompareKey(const QJsonObject& key, const ToolToken& token) {
    QCOMPARE(key["label"_L1].toString(), token.label);
    QCOMPARE(key["serial"_L1].toString(), token.serial);
    // The maker is the initialising profile's, as the window shows it; the model the module's.
    QVERIFY(!key["manufacturer"_L1].toString().isEmpty());
    QCOMPARE(key["model"_L1].toString(), token.model);
    // The URI names this key alone, as another PKCS#11 tool reads it.
    const QString uri = key["uri"_L1].toString();
    QCOMPARE(uri, u"pkcs11:serial="_s + token.serial);
}

// The files under `folder` that hold `secret` (or cannot be read to tell).
inline QStringList FilesHolding(const QString& folder, const QByteArray& secret) {
    QStringList holding;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || file.readAll().contains(secret)) {
            holding << path;
        }
    }
    return holding;
}

// usbkey left running (watch, provision --wait), its standard output read a line at a
// time as it comes. `input` is written to its standard input, which is then closed.
class CliChild {
public:
    explicit CliChild(const QStringList& args, const QByteArray& input = {}) {
        if (StartCli(m_process, args, {}, m_pipes)) {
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
    // What is left of its standard output after the lines read.
    QByteArray Rest() const { return m_buffer; }

private:
    QProcess m_process;
    PinPipe m_pipes;
    QByteArray m_buffer;
};

} // namespace usbkey::test::cli
