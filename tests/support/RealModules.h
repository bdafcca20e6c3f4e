// The PKCS#11 modules the tests run the library on, each brought up from a scratch folder
// of its own with whatever it needs running, and stopped again by the object:
// - SoftHSM2 (SoftHsm.h), which needs nothing running and never blocks a PIN;
// - openCryptoki's software token, whose daemon (pkcsslotd) and module read fixed system
//   folders: they run in a private mount namespace of the calling thread, with the
//   scratch folder bound over /etc/opencryptoki, /var/lib/opencryptoki, /run (which holds
//   /var/lock) and /dev/shm, and a private System V IPC namespace (needs root);
// - tpm2-pkcs11 on the swtpm TPM simulator behind tpm2-abrmd, on a private D-Bus session
//   bus, its token store in the scratch folder.
// The modules' environment variables (and XDG_RUNTIME_DIR, pointed into the scratch
// folder) are set while the object lives and restored after.
#pragma once

#include "Daemons.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <cstdint>
#include <memory>
#include <utility>

namespace usbkey::test {

// Sets environment variables for the life of the object, then restores them.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    void set(const char* name, const QByteArray& value);

private:
    struct Saved {
        QByteArray name;
        QByteArray value;
        bool wasSet = false;
    };
    QList<Saved> m_saved;
};

class TestModule {
public:
    virtual ~TestModule() = default;
    // "softhsm2", "opencryptoki" or "tpm2-pkcs11".
    virtual QByteArray name() const = 0;
    virtual QByteArray modulePath() const = 0;
    // Empty when the module is up; else why not (not installed, not root, a daemon failed).
    QString whyNot() const { return m_whyNot; }
    bool isValid() const { return m_whyNot.isEmpty(); }
    // init_pkcs11 with this module.
    int32_t load() const;
    // The end of what the module's daemons printed, to name why it failed; empty without daemons.
    QString daemonOutput() const;

protected:
    QString m_whyNot;
    QString m_daemonLog; // set by a module that starts daemons
};

// Brings up the module of that name; check isValid() before use.
std::unique_ptr<TestModule> MakeTestModule(const QByteArray& name);

inline const QList<QByteArray>& TestModuleNames() {
    static const QList<QByteArray> names{"softhsm2", "opencryptoki", "tpm2-pkcs11"};
    return names;
}

// The key ModuleKey makes. Not the fixtures' usual PINs, which are openCryptoki's defaults:
// it treats a key with a default PIN as one whose PIN is yet to be changed. Test keys only.
inline constexpr char kModuleKeyLabel[] = "Matrix";
inline constexpr char kModuleKeySoPin[] = "24681357";
inline constexpr char kModuleKeyUserPin[] = "11335577";

// A module brought up afresh, with one key the library initialised on its blank token
// (label kModuleKeyLabel, the PINs above, PINs of at most 8 characters). The module is
// loaded in the library; its daemons stop when the object goes.
struct ModuleKey {
    std::unique_ptr<TestModule> module;
    int32_t key = -1;
    int32_t formatStatus = -1;
    QTemporaryDir files;

    // Empty when ready; else why the test cannot run here (`skip` set: the module cannot
    // come up in this build or on this machine) or what failed.
    QString make(const QByteArray& name, bool& skip);
};

} // namespace usbkey::test

// Declares `setup`, a ModuleKey on the module `name`, in a test function: skips the test
// where the module cannot come up, with the reason, and fails it where the key cannot be made.
#define USBKEY_MODULE_KEY_OR_SKIP(setup, name)                                                               \
    usbkey::test::ModuleKey setup;                                                                           \
    {                                                                                                        \
        bool skip = false;                                                                                   \
        const QString why = setup.make(name, skip);                                                          \
        if (skip && !why.isEmpty()) {                                                                        \
            QSKIP(qPrintable(why));                                                                          \
        }                                                                                                    \
        QVERIFY2(why.isEmpty(), qPrintable(why));                                                            \
    }
