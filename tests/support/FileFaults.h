// Watching how a file is saved, and making a save fail partway, for the tests of the files
// the program writes back.
#pragma once

#include "Unreadable.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <csignal>
#include <exception>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace usbkey::test {

// What happens to the entries of one folder while it lives: each event names the entry
// and what happened to it ("moved in", "created", "written", "closed after writing").
class FolderEvents {
public:
    explicit FolderEvents(const QString& folder) {
        m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0 && ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(),
                                             IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE) < 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~FolderEvents() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    bool isValid() const { return m_fd >= 0; }

    // Every event so far that names `entry`, in order.
    QStringList of(const QString& entry) {
        collect();
        QStringList out;
        for (const auto& [name, what] : m_events) {
            if (name == entry) {
                out << what;
            }
        }
        return out;
    }

private:
    void collect() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t length = ::read(m_fd, buffer, sizeof buffer);
            if (length <= 0) {
                return;
            }
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const QString name = event->len > 0 ? QFile::decodeName(event->name) : QString();
                for (const auto& [mask, what] : {std::pair{IN_MOVED_TO, "moved in"},
                                                 {IN_CREATE, "created"},
                                                 {IN_MODIFY, "written"},
                                                 {IN_CLOSE_WRITE, "closed after writing"}}) {
                    if (event->mask & mask) {
                        m_events.emplace_back(name, QString::fromLatin1(what));
                    }
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int m_fd = -1;
    std::vector<std::pair<QString, QString>> m_events;
};

// While it lives, no file of this process grows past `bytes`: a write that would is cut
// short, and the next one fails with EFBIG (the signal the kernel sends is ignored), as on
// a disk that fills up halfway through a save.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_active = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool active() const { return m_active; }

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int) = SIG_DFL;
    bool m_active = false;
};

// A file system of `bytes` (at least one page) mounted over `folder`, in a mount namespace
// of this process alone, so that nothing of it outlives the test run. Only root can mount;
// isValid() is false when it could not (the test then skips what needs it).
class TinyFileSystem {
public:
    TinyFileSystem(const QString& folder, int bytes) : m_folder(QFile::encodeName(folder)) {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return;
        }
        const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
        m_mounted = ::mount("tmpfs", m_folder.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~TinyFileSystem() {
        if (m_mounted) {
            ::umount2(m_folder.constData(), MNT_DETACH);
        }
    }
    TinyFileSystem(const TinyFileSystem&) = delete;
    TinyFileSystem& operator=(const TinyFileSystem&) = delete;

    bool isValid() const { return m_mounted; }

private:
    QByteArray m_folder;
    bool m_mounted = false;
};

// Writes zeros to `path` until the file system it is on has no room left.
inline bool FillFileSystem(const QString& path) {
    QFile filler(path);
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        return false;
    }
    const QByteArray block(512, '\0');
    while (filler.write(block) == block.size()) {
    }
    return true;
}

// The entries of a folder other than those in `keep`: what a save left behind.
inline QStringList OtherEntries(const QString& folder, const QStringList& keep) {
    QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : keep) {
        entries.removeAll(name);
    }
    return entries;
}

// Ways a save can fail partway through.
enum class SaveFault {
    FileSizeLimit,     // the write stops partway (see FileSizeLimit and setSizeLimit)
    FullFileSystem,    // no room left where the file is
    FolderNotWritable, // the file may be written, but no new file made beside it
};

// A folder holding a file `name` with `oldContent`, where a save of that file meets `fault`.
class FaultyFolder {
public:
    FaultyFolder(SaveFault fault, const QString& name, const QByteArray& oldContent)
        : m_fault(fault), m_folder(m_dir.filePath(QStringLiteral("files"))), m_name(name) {
        QDir().mkpath(m_folder);
        if (fault == SaveFault::FullFileSystem) {
            m_fileSystem = std::make_unique<TinyFileSystem>(m_folder, 8192);
            if (!m_fileSystem->isValid()) {
                m_unavailable = QStringLiteral("no file system can be mounted here (root only)");
                return;
            }
        }
        QFile file(path());
        if (!file.open(QIODevice::WriteOnly) || file.write(oldContent) != oldContent.size()) {
            m_unavailable = QStringLiteral("cannot write the old file");
            return;
        }
        file.close();
        m_limit = static_cast<rlim_t>(oldContent.size()) / 2;
        if (fault == SaveFault::FullFileSystem) {
            FillFileSystem(m_folder + QStringLiteral("/filler"));
            m_keep << QStringLiteral("filler");
        } else if (fault == SaveFault::FolderNotWritable) {
            if (!PermissionsObeyed().active()) {
                m_unavailable = QStringLiteral("this process cannot give up root's right to write anywhere");
            }
            ::chmod(QFile::encodeName(m_folder).constData(), 0500);
        }
    }
    ~FaultyFolder() {
        ::chmod(QFile::encodeName(m_folder).constData(), 0700);
        m_fileSystem.reset();
    }
    FaultyFolder(const FaultyFolder&) = delete;
    FaultyFolder& operator=(const FaultyFolder&) = delete;

    QString path() const { return m_folder + u'/' + m_name; }
    const QString& folder() const { return m_folder; }
    // Why the fault cannot be made on this machine; empty when it can.
    const QString& unavailable() const { return m_unavailable; }
    // For FileSizeLimit: where a write stops (half the old file's size unless set).
    void setSizeLimit(qsizetype bytes) { m_limit = static_cast<rlim_t>(bytes); }

    // Runs `save` with the fault in force: what it threw, empty when it threw nothing.
    template <typename Body> QString Save(Body&& save) {
        std::unique_ptr<FileSizeLimit> limit;
        std::unique_ptr<PermissionsObeyed> obeyed;
        if (m_fault == SaveFault::FileSizeLimit) {
            limit = std::make_unique<FileSizeLimit>(m_limit);
        } else if (m_fault == SaveFault::FolderNotWritable) {
            obeyed = std::make_unique<PermissionsObeyed>();
        }
        try {
            save();
        } catch (const std::exception& error) {
            return QString::fromUtf8(error.what());
        }
        return {};
    }

    // What else is in the folder now: anything a save left behind.
    QStringList leftovers() const { return OtherEntries(m_folder, QStringList(m_keep) << m_name); }

private:
    QTemporaryDir m_dir;
    SaveFault m_fault;
    QString m_folder;
    QString m_name;
    QStringList m_keep;
    rlim_t m_limit = 0;
    std::unique_ptr<TinyFileSystem> m_fileSystem;
    QString m_unavailable;
};

} // namespace usbkey::test
