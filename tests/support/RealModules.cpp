/*
 * Brings up a PKCS#11 module for a test (SoftHSM2, openCryptoki or tpm2-pkcs11) with the folders,
 * environment variables and daemons it needs, and initialises a blank token on it. ModuleKey::make
 * picks the module by name; the module's constructor prepares its surroundings before load() hands
 * its path to the library, and leaves a reason in m_whyNot when it cannot. The token is then
 * discovered, formatted and found again by its label. Teardown runs the other way: where there are
 * daemons, the library releases the module while they still run, then they stop and the
 * environment is restored.
 */
#include "RealModules.h"

#include "Sanitizers.h"
#include "SoftHsm.h"
// The library's C interface (or a fake with the same symbols, in the executable).
#include "../../token/tarnwick.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace usbkey::test {

ScopedEnvironment::~ScopedEnvironment() {
    // Undone newest first, so that a name set twice ends at the value it had before the first set:
    // X replaced by A, then by B, goes back to A and then to X.
    for (auto saved = m_saved.crbegin(); saved != m_saved.crend(); ++saved) {
        if (saved->wasSet) {
            qputenv(saved->name.constData(), saved->value);
        } else {
            qunsetenv(saved->name.constData());
        }
    }
}

void ScopedEnvironment::set(const char* name, const QByteArray& value) {
    // Whether the name was set is kept apart from its value, since qgetenv returns an empty array
    // both for an unset variable and for one set to nothing.
    m_saved.append(Saved{name, qgetenv(name), qEnvironmentVariableIsSet(name)});
    qputenv(name, value);
}

int32_t TestModule::load() const {
    return init_pkcs11(modulePath().constData());
}

QString TestModule::daemonOutput() const {
    QFile log(m_daemonLog);
    if (m_daemonLog.isEmpty() || !log.open(QIODevice::ReadOnly)) {
        return {};
    }
    // The scratch folder holding the log goes with the module: what it says goes into the
    // failure's message.
    constexpr qint64 kTail = 2000;
    // A log of 5000 bytes is read from offset 3000; for one of 500 the difference is -1500, which
    // is raised to 0, and the whole log is read.
    log.seek(std::max<qint64>(0, log.size() - kTail));
    return QString::fromLocal8Bit(log.readAll()).trimmed();
}

namespace {

// A module must be finalised while its daemons are still there.
void FinaliseLoadedModule() {
    module_release();
}

bool MakeFolders(const QString& root, const QStringList& folders) {
    for (const QString& folder : folders) {
        if (!QDir(root).mkpath(folder)) {
            return false;
        }
    }
    return true;
}

bool WriteFile(const QString& path, const QByteArray& text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

class SoftHsmModule final : public TestModule {
public:
    SoftHsmModule() {
        if (!m_softHsm.isValid()) {
            m_whyNot = QStringLiteral("SoftHSM2 configuration could not be written");
        }
        m_environment.set("XDG_RUNTIME_DIR", QFile::encodeName(m_softHsm.folder()));
    }
    QByteArray name() const override { return "softhsm2"; }
    QByteArray modulePath() const override { return SoftHsm::modulePath(); }

private:
    // Declared before the environment and so destroyed after it: the variables are restored while
    // the configuration object still exists.
    SoftHsm m_softHsm;
    ScopedEnvironment m_environment;
};

constexpr char kOpenCryptokiModule[] = "/usr/lib/x86_64-linux-gnu/pkcs11/libopencryptoki.so";
constexpr char kSlotDaemon[] = "/usr/sbin/pkcsslotd";
constexpr char kSoftTokenLibrary[] = "/usr/lib/x86_64-linux-gnu/opencryptoki/stdll/libpkcs11_sw.so";

// The daemon and the module use fixed system paths, so scratch folders are bound over them in a
// mount namespace of this thread. The constructor gives up at the first obstacle, and the
// destructor copes with a half-built state through m_inNamespace and the -1 descriptors. Destroy
// it on the thread that made it, as that is the thread to bring back.
class OpenCryptoki final : public TestModule {
public:
    OpenCryptoki() {
        if (!QFileInfo::exists(QString::fromLatin1(kOpenCryptokiModule)) ||
            !QFileInfo::exists(QString::fromLatin1(kSlotDaemon))) {
            m_whyNot = QStringLiteral("openCryptoki is not installed");
            return;
        }
        if (::geteuid() != 0) {
            m_whyNot = QStringLiteral("a private mount namespace for openCryptoki needs root");
            return;
        }
        // The order matters: the folders must exist before they are bound, and the binding must
        // wait for the private namespace, or it would cover the system's own /run and /dev/shm for
        // every program.
        if (!m_dir.isValid() || !enterNamespace() || !prepareFolders() || !bindFolders()) {
            return;
        }
        m_environment.set("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.filePath(QStringLiteral("xdg"))));
        // openCryptoki unloads its token library at C_Finalize; kept loaded, what it leaves
        // allocated can still be named (and suppressed) by the leak checker at exit.
        static void* const tokenLibrary = ::dlopen(kSoftTokenLibrary, RTLD_NOW | RTLD_LOCAL);
        (void)tokenLibrary;
        const QString log = m_daemonLog = m_dir.filePath(QStringLiteral("pkcsslotd.log"));
        // /run is the scratch folder by now, so a socket found there comes from this daemon and
        // not from one of the system.
        if (!m_daemons.start(QString::fromLatin1(kSlotDaemon), {QStringLiteral("-f")}, log) ||
            !m_daemons.waitFor([] { return QFileInfo::exists(QStringLiteral("/run/pkcsslotd.socket")); })) {
            m_whyNot = QStringLiteral("pkcsslotd did not start: %1").arg(daemonOutput());
        }
    }
    // The module goes first, while its daemon still answers, then the daemon, then the namespaces
    // both were using. The members follow in reverse order of declaration: the environment is
    // restored before the scratch folder is removed.
    ~OpenCryptoki() override {
        if (m_inNamespace) {
            FinaliseLoadedModule();
        }
        m_daemons.stopAll();
        leaveNamespace();
    }
    QByteArray name() const override { return "opencryptoki"; }
    QByteArray modulePath() const override { return kOpenCryptokiModule; }

private:
    // The namespaces belong to this thread (a mount namespace cannot be unshared for a
    // whole threaded process); the daemons it starts inherit them.
    bool enterNamespace() {
        // Switching back to the saved mount namespace puts the thread at that namespace's
        // root, which in a chroot is outside it: the root and the working folder are kept
        // to be restored.
        m_savedRoot = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        m_savedCwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        m_savedMount = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        m_savedIpc = ::open("/proc/thread-self/ns/ipc", O_RDONLY | O_CLOEXEC);
        // CLONE_NEWNS also gives the thread a root and working folder of its own, so the later
        // fchdir and chroot do not move other threads. CLONE_NEWIPC separates System V shared
        // memory; POSIX shared memory is files in /dev/shm, which bindFolders covers.
        if (m_savedRoot < 0 || m_savedCwd < 0 || m_savedMount < 0 || m_savedIpc < 0 ||
            ::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
            m_whyNot =
                QStringLiteral("no private mount namespace: %1").arg(QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        // Set before the next step can fail, because from here on the destructor has to bring the
        // thread back.
        m_inNamespace = true;
        // Nothing mounted here may reach the system's namespace. Where / is no mount point
        // (a plain chroot) it cannot be made private, and nothing is bound.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            // Saved at once, as the calls that build the message may change errno.
            const int error = errno;
            m_whyNot = QStringLiteral("the mount namespace could not be made private (%1)%2")
                           .arg(QString::fromLocal8Bit(strerror(error)),
                                error == EINVAL ? QStringLiteral(": / is not a mount point, as in a chroot")
                                                : QString());
            return false;
        }
        return true;
    }

    void leaveNamespace() {
        if (m_inNamespace) {
            // The saved root is entered and made the root before the working folder is restored,
            // because chroot(".") takes the folder the thread is in.
            const bool back = ::setns(m_savedMount, CLONE_NEWNS) == 0;
            ::setns(m_savedIpc, CLONE_NEWIPC);
            // Back at the namespace's root: into the thread's own root again, or, should
            // that fail, nowhere a test could go on from.
            if (back && (::fchdir(m_savedRoot) != 0 || ::chroot(".") != 0 || ::fchdir(m_savedCwd) != 0)) {
                qFatal("could not return to the test's root after its mount namespace: %s", strerror(errno));
            }
            m_inNamespace = false;
        }
        // Also reached when enterNamespace stopped early: descriptors still at -1 are skipped, and
        // closed ones go back to -1, so a second call closes nothing twice.
        for (int* fd : {&m_savedMount, &m_savedIpc, &m_savedRoot, &m_savedCwd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

    bool prepareFolders() {
        const QString root = m_dir.path();
        // /var/lock is /run/lock: the lock folders live under the scratch /run.
        if (!MakeFolders(root, {QStringLiteral("etc"), QStringLiteral("lib/swtok/TOK_OBJ"),
                                QStringLiteral("run/lock/opencryptoki/swtok"), QStringLiteral("shm"),
                                QStringLiteral("xdg")}) ||
            !WriteFile(m_dir.filePath(QStringLiteral("etc/opencryptoki.conf")),
                       "version opencryptoki-3.1\nslot 0\n{\nstdll = libpkcs11_sw.so\n}\n")) {
            m_whyNot = QStringLiteral("the scratch folder could not be prepared");
            return false;
        }
        // The daemon and the token want their folders to belong to the pkcs11 group.
        if (const group* pkcs11 = ::getgrnam("pkcs11"); pkcs11 != nullptr) {
            // chown and chmod do not descend, so each level is listed, parents included. On a
            // system without the group this is skipped and the folders stay as made.
            for (const char* folder : {"etc", "lib", "lib/swtok", "lib/swtok/TOK_OBJ", "run", "run/lock",
                                       "run/lock/opencryptoki", "run/lock/opencryptoki/swtok", "shm"}) {
                const QByteArray path = QFile::encodeName(m_dir.filePath(QString::fromLatin1(folder)));
                if (::chown(path.constData(), 0, pkcs11->gr_gid) != 0 ||
                    ::chmod(path.constData(), 0770) != 0) {
                    m_whyNot = QStringLiteral("the scratch folder could not be given to the pkcs11 group");
                    return false;
                }
            }
        }
        return true;
    }

    bool bindFolders() {
        // Each source is a scratch folder that hides a fixed path; the target has to exist
        // already, as a bind mount does not create it. A failure midway leaves the earlier mounts
        // in place, and they belong to the private namespace alone.
        const std::pair<const char*, const char*> binds[] = {{"etc", "/etc/opencryptoki"},
                                                             {"lib", "/var/lib/opencryptoki"},
                                                             {"run", "/run"},
                                                             {"shm", "/dev/shm"}};
        for (const auto& [source, target] : binds) {
            const QByteArray from = QFile::encodeName(m_dir.filePath(QString::fromLatin1(source)));
            if (!QFileInfo::exists(QString::fromLatin1(target)) ||
                ::mount(from.constData(), target, nullptr, MS_BIND, nullptr) != 0) {
                m_whyNot = QStringLiteral("could not bind the scratch folder over %1")
                               .arg(QString::fromLatin1(target));
                return false;
            }
        }
        return true;
    }

    QTemporaryDir m_dir;
    ScopedEnvironment m_environment;
    Daemons m_daemons;
    int m_savedMount = -1;
    int m_savedIpc = -1;
    int m_savedRoot = -1;
    int m_savedCwd = -1;
    bool m_inNamespace = false;
};

constexpr char kTpm2Module[] = "/usr/lib/x86_64-linux-gnu/pkcs11/libtpm2_pkcs11.so";
constexpr char kAbrmdName[] = "com.intel.tss2.Tabrmd";

// The module asks tpm2-abrmd over a private message bus, and tpm2-abrmd talks to the software TPM
// through a Unix socket. Unlike openCryptoki this needs no root and no namespace, because the
// sockets, the store and the bus address can be set through options and the environment.
class Tpm2Pkcs11 final : public TestModule {
public:
    Tpm2Pkcs11() {
        for (const char* file :
             {kTpm2Module, "/usr/bin/swtpm", "/usr/sbin/tpm2-abrmd", "/usr/bin/dbus-daemon"}) {
            if (!QFileInfo::exists(QString::fromLatin1(file))) {
                m_whyNot = QStringLiteral("%1 is not installed").arg(QString::fromLatin1(file));
                return;
            }
        }
        if (!m_dir.isValid() || !MakeFolders(m_dir.path(), {QStringLiteral("state"), QStringLiteral("store"),
                                                            QStringLiteral("xdg")})) {
            m_whyNot = QStringLiteral("the scratch folder could not be prepared");
            return;
        }
        const QString tpm = m_dir.filePath(QStringLiteral("tpm"));
        const QString bus = m_dir.filePath(QStringLiteral("bus"));
        const QString log = m_daemonLog = m_dir.filePath(QStringLiteral("daemons.log"));
        const QByteArray busAddress = "unix:path=" + QFile::encodeName(bus);
        if (!WriteFile(m_dir.filePath(QStringLiteral("bus.conf")), BusConfiguration(bus))) {
            m_whyNot = QStringLiteral("the bus configuration could not be written");
            return;
        }
        // A copy for tpm2-abrmd and dbus-send; the test's own environment changes further down,
        // once the daemons are up.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLocal8Bit(busAddress));
        QStringList abrmd{QStringLiteral("--session"), QStringLiteral("--tcti=swtpm:path=") + tpm};
        if (::geteuid() == 0) {
            abrmd << QStringLiteral("--allow-root");
        }
        // Each daemon is started only after the wait for the one before it succeeded. For swtpm
        // and the bus the sign is the socket's file, for tpm2-abrmd that it owns its bus name.
        // swtpm's control socket has the path of its command socket with .ctrl added.
        const bool up =
            m_daemons.start(QStringLiteral("swtpm"),
                            {QStringLiteral("socket"), QStringLiteral("--tpm2"), QStringLiteral("--server"),
                             QStringLiteral("type=unixio,path=") + tpm, QStringLiteral("--ctrl"),
                             QStringLiteral("type=unixio,path=") + tpm + QStringLiteral(".ctrl"),
                             QStringLiteral("--tpmstate"),
                             QStringLiteral("dir=") + m_dir.filePath(QStringLiteral("state")),
                             QStringLiteral("--flags"), QStringLiteral("not-need-init,startup-clear")},
                            log) &&
            m_daemons.waitFor([&] { return QFileInfo::exists(tpm); }) &&
            m_daemons.start(QStringLiteral("dbus-daemon"),
                            {QStringLiteral("--nofork"),
                             QStringLiteral("--config-file=") + m_dir.filePath(QStringLiteral("bus.conf"))},
                            log) &&
            m_daemons.waitFor([&] { return QFileInfo::exists(bus); }) &&
            m_daemons.start(QStringLiteral("tpm2-abrmd"), abrmd, log, environment) &&
            m_daemons.waitFor([&] { return NameOwned(environment); });
        if (!up) {
            m_whyNot =
                QStringLiteral("swtpm, dbus-daemon or tpm2-abrmd did not start: %1").arg(daemonOutput());
            return;
        }
        // These have to be in place before load(), as the module finds its store and its TPM
        // through them.
        m_environment.set("DBUS_SESSION_BUS_ADDRESS", busAddress);
        m_environment.set("TPM2_PKCS11_STORE", QFile::encodeName(m_dir.filePath(QStringLiteral("store"))));
        m_environment.set("TPM2_PKCS11_TCTI", "tabrmd:bus_type=session");
        // Quiet unless a developer asked for the module's log.
        if (!qEnvironmentVariableIsSet("TPM2_PKCS11_LOG_LEVEL")) {
            m_environment.set("TPM2_PKCS11_LOG_LEVEL", "0");
        }
        m_environment.set("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.filePath(QStringLiteral("xdg"))));
        // Reached only when the whole chain is up; after an earlier return the destructor skips
        // the release and just stops the daemons.
        m_started = true;
    }
    ~Tpm2Pkcs11() override {
        if (m_started) {
            FinaliseLoadedModule();
        }
        m_daemons.stopAll();
    }
    QByteArray name() const override { return "tpm2-pkcs11"; }
    QByteArray modulePath() const override { return kTpm2Module; }

private:
    // The socket's path is escaped because it lands in XML text, where an ampersand would break
    // the file. The policy lets a client own any name, which tpm2-abrmd needs to register its own.
    static QByteArray BusConfiguration(const QString& socket) {
        return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:path=" +
               QFile::encodeName(socket.toHtmlEscaped()) +
               "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
    }

    // dbus-send prints a positive reply as "boolean true", so the word is enough to look for. No
    // answer within 2 seconds, an error exit and a false reply all count as not owned.
    static bool NameOwned(const QProcessEnvironment& environment) {
        QProcess ask;
        ask.setProcessEnvironment(environment);
        ask.start(QStringLiteral("dbus-send"),
                  {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                   QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                   QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                   QStringLiteral("string:") + QString::fromLatin1(kAbrmdName)});
        return ask.waitForFinished(2000) && ask.exitCode() == 0 &&
               ask.readAllStandardOutput().contains("true");
    }

    QTemporaryDir m_dir;
    ScopedEnvironment m_environment;
    Daemons m_daemons;
    bool m_started = false;
};

} // namespace

std::unique_ptr<TestModule> MakeTestModule(const QByteArray& name) {
    if (name == "opencryptoki") {
        return std::make_unique<OpenCryptoki>();
    }
    if (name == "tpm2-pkcs11") {
        return std::make_unique<Tpm2Pkcs11>();
    }
    // Any other name, an empty or misspelt one included, gives SoftHSM2 rather than an error.
    return std::make_unique<SoftHsmModule>();
}

// Returns an empty string on success, else the reason, and leaves the key's handle in `key`.
// `skip` separates a machine that cannot run the module from a real failure: it stays true until
// the module's surroundings are up, and an error after that comes with it false.
QString ModuleKey::make(const QByteArray& name, bool& skip) {
    skip = true;
    if (kSanitizerBuild && name == "tpm2-pkcs11") {
        return QStringLiteral("sanitizer builds load modules without RTLD_DEEPBIND, and tpm2-pkcs11's own "
                              "token_get_info then reaches the library");
    }
    module = MakeTestModule(name);
    if (!module->isValid()) {
        return module->whyNot();
    }
    skip = false;
    if (const int32_t status = module->load(); status != 0) {
        const QString said = module->daemonOutput();
        return QStringLiteral("init_pkcs11: 0x%1").arg(status, 0, 16) +
               (said.isEmpty() ? QString() : QStringLiteral("; the daemons said: ") + said);
    }
    const SoftHsm::Discovery blank = SoftHsm::discover();
    if (blank.blank < 0) {
        return QStringLiteral("no blank token (discovery 0x%1)").arg(blank.status, 0, 16);
    }
    // openCryptoki's C_InitToken checks the SO PIN the token has (its factory PIN on a
    // blank token) and sets none: the key's own SO PIN is changed afterwards.
    const bool factorySoPin = name == "opencryptoki";
    FormatFields fields;
    fields.label = kModuleKeyLabel;
    fields.soPin = factorySoPin ? QByteArray("87654321") : QByteArray(kModuleKeySoPin);
    fields.userPin = kModuleKeyUserPin;
    // The limits of 8 hold for each module, so the test's PINs must fit in them everywhere.
    fields.maxUserPinLen = fields.maxSoPinLen = 8; // openCryptoki takes no longer PIN
    const std::array<uint8_t, 166> block = FormatBlock(fields);
    formatStatus = token_format(blank.blank, block.data());
    if (formatStatus != 0) {
        return QStringLiteral("token_format on the blank token: 0x%1").arg(formatStatus, 0, 16);
    }
    // Looked up anew by its label, rather than taking the blank token's handle to name the
    // initialised key.
    key = SoftHsm::discover().handleOf(kModuleKeyLabel);
    if (key < 0) {
        return QStringLiteral("the initialised key was not found");
    }
    if (factorySoPin) {
        if (const int32_t status = token_change_sopin(key, fields.soPin.constData(), kModuleKeySoPin);
            status != 0) {
            return QStringLiteral("token_change_sopin from the factory SO PIN: 0x%1").arg(status, 0, 16);
        }
    }
    return {};
}

} // namespace usbkey::test
