// Running usbkey as a child process the way a script runs it, secrets handed through pipes on
// descriptors or standard input, and the keys as pkcs11-tool lists them, for the tests of the
// command line.
#pragma once

#include "Pkcs11Tool.h"
#include "SoftHsm.h"
#include "TerminalRun.h"
#include "Unreadable.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace usbkey::test {

struct CliRun {
    int exit = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject json() const { return QJsonDocument::fromJson(out).object(); }
};

// What a run is handed besides its arguments.
struct CliInput {
    QByteArray stdinBytes = {};
    // Descriptors of the child, each a pipe holding these bytes, closed after them.
    QList<std::pair<int, QByteArray>> fds = {};
    // Descriptors of the child given as the read end of a pipe the caller keeps writing to
    // (and closes here once the child has it).
    QList<std::pair<int, int>> heldFds = {};
    QStringList env = {};         // NAME=value entries added to the environment
    bool closedOutput = false;    // standard output is a pipe nobody reads
    bool obeyPermissions = false; // even as root, the child cannot read what it may not
    // Called once the child runs, with its process id; the run then waits for its end.
    std::function<void(qint64 pid)> whileRunning = {};
};

inline CliRun RunCliWith(const QStringList& args, const CliInput& input) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : input.env) {
        const qsizetype equals = entry.indexOf(u'=');
        environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    process.setProcessEnvironment(environment);
    std::vector<std::pair<int, int>> pipes; // child descriptor, read end
    const auto closeAll = [&pipes] {
        for (const auto& [target, end] : pipes) {
            ::close(end);
        }
    };
    for (const auto& [target, bytes] : input.fds) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            closeAll();
            return {};
        }
        (void)!::write(ends[1], bytes.constData(), static_cast<size_t>(bytes.size()));
        ::close(ends[1]);
        pipes.emplace_back(target, ends[0]);
    }
    for (const auto& [target, end] : input.heldFds) {
        pipes.emplace_back(target, end);
    }
    int deadOutput = -1;
    if (input.closedOutput) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            closeAll();
            return {};
        }
        ::close(ends[0]);
        deadOutput = ends[1];
    }
    const bool obey = input.obeyPermissions;
    process.setChildProcessModifier([pipes, deadOutput, obey] {
        for (const auto& [target, end] : pipes) {
            ::dup2(end, target);
        }
        if (deadOutput >= 0) {
            ::dup2(deadOutput, 1);
        }
        if (obey) {
            DropOverrideForChildren();
        }
    });
    process.start(QStringLiteral(USBKEY_TEST_BIN_DIR "/usbkey"), args);
    closeAll();
    if (deadOutput >= 0) {
        ::close(deadOutput);
    }
    if (!process.waitForStarted()) {
        return {};
    }
    process.write(input.stdinBytes);
    // Handed over now: while the caller watches the child, no event loop writes it on.
    if (!input.stdinBytes.isEmpty()) {
        process.waitForBytesWritten();
    }
    process.closeWriteChannel();
    if (input.whileRunning) {
        input.whileRunning(process.processId());
    }
    process.waitForFinished(120000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

// Runs the program on a pseudo-terminal of its own, answering its prompts in order.
inline TerminalRun RunCliOnTerminal(const QStringList& args, const QList<TerminalStep>& steps) {
    return RunOnTerminal(USBKEY_TEST_BIN_DIR "/usbkey", args, steps);
}

// One token as pkcs11-tool lists it.
struct ToolToken {
    QString label, manufacturer, model, serial;
};

inline QList<ToolToken> ToolTokens(const QByteArray& modulePath = SoftHsm::modulePath()) {
    QByteArray output;
    if (RunPkcs11Tool({QStringLiteral("--module"), QString::fromUtf8(modulePath), QStringLiteral("-L")}, {},
                      &output) != 0) {
        return {};
    }
    QList<ToolToken> tokens;
    for (const QByteArray& raw : output.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        const qsizetype colon = line.indexOf(u':');
        const QString name = line.left(colon).trimmed();
        const QString value = line.mid(colon + 1).trimmed();
        if (name == QLatin1String("token label")) {
            tokens.append({value, {}, {}, {}});
        } else if (!tokens.isEmpty() && name == QLatin1String("token manufacturer")) {
            tokens.last().manufacturer = value;
        } else if (!tokens.isEmpty() && name == QLatin1String("token model")) {
            tokens.last().model = value;
        } else if (!tokens.isEmpty() && name == QLatin1String("serial num")) {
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

// The key's JSON against what pkcs11-tool lists of it.
inline void CompareKey(const QJsonObject& key, const ToolToken& token) {
    QCOMPARE(key[QLatin1String("label")].toString(), token.label);
    QCOMPARE(key[QLatin1String("serial")].toString(), token.serial);
    // The maker is the initialising profile's, as the window shows it; the model the module's.
    QVERIFY(!key[QLatin1String("manufacturer")].toString().isEmpty());
    QCOMPARE(key[QLatin1String("model")].toString(), token.model);
    // The URI names this key alone, as another PKCS#11 tool reads it.
    QCOMPARE(key[QLatin1String("uri")].toString(), QStringLiteral("pkcs11:serial=") + token.serial);
}

// The folders every run's program and library write to: the home, configuration, cache and
// runtime folders, each made in `home`, private to the user, and set for the children.
inline QStringList UsePrivateFolders(const QTemporaryDir& home) {
    QStringList folders;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString folder = home.filePath(QLatin1String(name));
        QDir().mkpath(folder);
        QFile::setPermissions(folder,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(name, folder.toUtf8());
        folders << folder;
    }
    return folders;
}

// The files under `folder` that hold `secret`.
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

} // namespace usbkey::test
