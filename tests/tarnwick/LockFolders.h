// What the library's lock between processes depends on: the variables its folder comes
// from, set for one test and restored after it, and the lock files a folder holds.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <vector>

namespace usbkey::test {

// Sets and unsets environment variables for the life of the object; child processes
// started meanwhile inherit them.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->had) {
                qputenv(it->name.constData(), it->value);
            } else {
                qunsetenv(it->name.constData());
            }
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const char* name, const QByteArray& value) {
        save(name);
        qputenv(name, value);
    }
    void unset(const char* name) {
        save(name);
        qunsetenv(name);
    }

private:
    struct Saved {
        QByteArray name;
        bool had = false;
        QByteArray value;
    };
    void save(const char* name) { m_saved.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)}); }
    std::vector<Saved> m_saved;
};

// Everything in `folder` (hidden entries too), sorted; empty when there is no such folder.
inline QStringList FolderEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// The lock files in the library's folder inside `base`.
inline QStringList LockFiles(const QString& base) {
    return QDir(base + QStringLiteral("/usbkey-admin")).entryList({QStringLiteral("*.lock")}, QDir::Files);
}

} // namespace usbkey::test
