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

protected:
    QString m_whyNot;
};

// Brings up the module of that name; check isValid() before use.
std::unique_ptr<TestModule> MakeTestModule(const QByteArray& name);

inline const QList<QByteArray>& TestModuleNames() {
    static const QList<QByteArray> names{"softhsm2", "opencryptoki", "tpm2-pkcs11"};
    return names;
}

} // namespace usbkey::test
