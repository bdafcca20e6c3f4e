#include "Module.h"

#include "Objects.h"
#include "tarnwick.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#ifndef TARNWICK_P11_MODULE_DIR
#define TARNWICK_P11_MODULE_DIR "/usr/lib/x86_64-linux-gnu/pkcs11"
#endif

namespace tarnwick {

namespace {

bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ExecutableFolder() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        return {};
    }
    std::string path(buffer, static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A bare module name is looked up in fixed folders only. The current folder is never
// searched: whoever can drop a file there must not get it loaded into our process.
std::string FindModule(const char* name) {
    if (std::strchr(name, '/') != nullptr) {
        return IsRegularFile(name) ? std::string(name) : std::string();
    }
    const std::string folders[] = {ExecutableFolder(), TARNWICK_P11_MODULE_DIR,
                                   "/usr/lib/x86_64-linux-gnu/softhsm", "/usr/lib/softhsm"};
    for (const std::string& folder : folders) {
        if (folder.empty()) {
            continue;
        }
        const std::string candidate = folder + '/' + name;
        if (IsRegularFile(candidate)) {
            return candidate;
        }
    }
    return {};
}

// A module's calls between its own functions must stay inside it. Loaded plainly, they
// are resolved in the global scope first, where this library comes before any module (the
// program links it): tpm2-pkcs11 calls an internal token_get_info from C_GetTokenInfo,
// which then lands in our entry point of that name. RTLD_DEEPBIND puts the module's own
// symbols (and its dependencies') ahead of the global scope.
// The sanitizer runtimes refuse RTLD_DEEPBIND, since a module bound that way would bypass
// their allocator; a namespace of its own (dlmopen) was tried too, and crashes GLib (which
// tpm2-pkcs11 uses to reach tpm2-abrmd) under AddressSanitizer and hides the module from
// the tests' own handles on it. Sanitizer builds load plainly; a clashing call is then
// answered with CKR_GENERAL_ERROR by Guarded instead of deadlocking.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNWICK_PLAIN_MODULE_BINDING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARNWICK_PLAIN_MODULE_BINDING 1
#endif
#endif

void* OpenModule(const std::string& path) {
#ifdef TARNWICK_PLAIN_MODULE_BINDING
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#else
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
#endif
}

// Modules whose PIN counting was measured; any other is taken to block PINs itself, as
// smart cards and USB keys do.
ModuleTries KnownTries(CK_FUNCTION_LIST& functions) {
    CK_INFO info{};
    if (functions.C_GetInfo(&info) != CKR_OK) {
        return {};
    }
    const std::string maker = FieldText(info.manufacturerID, sizeof info.manufacturerID);
    const std::string library = FieldText(info.libraryDescription, sizeof info.libraryDescription);
    const auto has = [](const std::string& text, const char* part) {
        return text.find(part) != std::string::npos;
    };
    if (has(maker, "SoftHSM")) {
        return {false, 0}; // never blocks a PIN
    }
    if (has(library, "openCryptoki") || has(library, "Meta PKCS11")) {
        return {true, 3}; // the software token blocks a PIN after 3 wrong tries
    }
    if (has(maker, "tpm2-software")) {
        return {true, 3}; // the TPM's dictionary-attack lockout, for every token at once
    }
    return {};
}

CK_RV InitializeModule(CK_FUNCTION_LIST_PTR functions) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return functions->C_Initialize(&args);
}

void FinalizeModule() {
    ModuleState& state = State();
    if (state.functions != nullptr) {
        // C_Finalize closes every session of ours; the handles are dead afterwards.
        state.functions->C_Finalize(nullptr);
    }
    state.keys.clear();
}

} // namespace

ModuleState& State() {
    static ModuleState state;
    return state;
}

std::string LoadedModulePath() {
    return State().functions != nullptr ? State().path : std::string();
}

CK_RV LoadModule(const char* name) {
    ModuleState& state = State();
    // The module in use stays until the new one has started: a module that cannot be found,
    // loaded or initialised must not cost the caller the keys, sessions and logins it has.
    const std::string path = FindModule(name);
    if (path.empty()) {
        return TW_MODULE_NOT_FOUND;
    }
    char resolved[PATH_MAX];
    const std::string absolute = ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;

    // Modules stay loaded for the life of the process: some keep thread or exit handlers
    // that would run in unmapped code after a dlclose.
    void* handle = OpenModule(absolute);
    if (handle == nullptr) {
        return TW_MODULE_LOAD_FAILED;
    }
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
    if (getFunctionList == nullptr) {
        return TW_MODULE_NOT_PKCS11;
    }
    CK_FUNCTION_LIST_PTR functions = nullptr;
    if (const CK_RV rv = getFunctionList(&functions); rv != CKR_OK) {
        return rv; // the module's own failure, by its name
    }
    if (functions == nullptr) {
        return TW_MODULE_NOT_PKCS11;
    }
    if (functions == state.functions) {
        // The module in use again: it starts afresh, as a discovery starts it.
        FinalizeModule();
        state.functions = nullptr;
        state.path.clear();
    }
    const CK_RV rv = InitializeModule(functions);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        return rv;
    }
    if (state.functions != nullptr) {
        FinalizeModule();
    }
    state.functions = functions;
    state.path = absolute;
    state.tries = KnownTries(*functions);
    return CKR_OK;
}

void ReleaseModule() {
    ModuleState& state = State();
    FinalizeModule();
    state.functions = nullptr;
    state.path.clear();
}

CK_RV Rediscover() {
    ModuleState& state = State();
    CK_FUNCTION_LIST_PTR functions = state.functions;
    FinalizeModule();
    // SoftHSM2, among others, only notices tokens added or removed since C_Initialize, so
    // a discovery starts the module afresh. Slot ids may change on the way.
    CK_RV rv = InitializeModule(functions);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        // The module is unusable until the next successful init_pkcs11.
        state.functions = nullptr;
        return rv;
    }
    std::vector<CK_SLOT_ID> slots;
    for (int attempt = 0; attempt < 3; ++attempt) {
        CK_ULONG count = 0;
        rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
        if (rv != CKR_OK) {
            return rv;
        }
        slots.resize(count);
        rv = functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            continue; // a token arrived between the two calls
        }
        if (rv != CKR_OK) {
            return rv;
        }
        slots.resize(count);
        break;
    }
    if (rv != CKR_OK) {
        return rv;
    }
    for (std::size_t i = 0; i < slots.size() && i < TW_MAX_KEYS; ++i) {
        Token key;
        key.slot = slots[i];
        // A token pulled out since the slot list was taken is still a key of this
        // discovery; its calls will say it is gone.
        RememberToken(key);
        state.keys.push_back(std::move(key));
    }
    return CKR_OK;
}

CK_RV RequireModule() {
    return State().functions != nullptr ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV RequireToken(int32_t handle, Token*& key) {
    key = nullptr;
    if (const CK_RV rv = RequireModule(); rv != CKR_OK) {
        return rv;
    }
    std::vector<Token>& keys = State().keys;
    if (handle < 0 || static_cast<std::size_t>(handle) >= keys.size()) {
        return CKR_SLOT_ID_INVALID;
    }
    key = &keys[static_cast<std::size_t>(handle)];
    return CKR_OK;
}

namespace {

struct Identity {
    std::string serial;
    std::string label;
    std::string model;
    std::string slotDescription;
};

Identity TokenIdentity(CK_SLOT_ID slot, const CK_TOKEN_INFO& info) {
    Identity identity{FieldText(info.serialNumber, sizeof info.serialNumber),
                      FieldText(info.label, sizeof info.label),
                      FieldText(info.model, sizeof info.model),
                      {}};
    CK_SLOT_INFO slotInfo{};
    if (P11().C_GetSlotInfo(slot, &slotInfo) == CKR_OK) {
        identity.slotDescription = FieldText(slotInfo.slotDescription, sizeof slotInfo.slotDescription);
    }
    return identity;
}

// A serial alone says which key it is where it is unique; modules that repeat serials, or
// give none, are told apart by the rest as well. The label only changes with a wipe, after
// which the key is remembered again.
bool SameIdentity(const Token& key, const Identity& identity) {
    return identity.serial == key.serial && identity.label == key.label && identity.model == key.model &&
           identity.slotDescription == key.slotDescription;
}

} // namespace

CK_RV SameToken(const Token& key) {
    // Always read afresh: the token may have changed since anything was kept.
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = P11().C_GetTokenInfo(key.slot, &info); rv != CKR_OK) {
        return rv;
    }
    return SameIdentity(key, TokenIdentity(key.slot, info)) ? CKR_OK : CKR_DEVICE_REMOVED;
}

CK_RV RememberToken(Token& key) {
    CK_TOKEN_INFO info{};
    key.foundInfo.reset();
    const CK_RV rv = TokenInfo(key, info);
    if (rv == CKR_OK) {
        Identity identity = TokenIdentity(key.slot, info);
        key.serial = std::move(identity.serial);
        key.label = std::move(identity.label);
        key.model = std::move(identity.model);
        key.slotDescription = std::move(identity.slotDescription);
        key.foundInfo = info;
    }
    key.justFound = rv == CKR_OK;
    return rv;
}

CK_RV RequireSession(Token& key) {
    if (key.session != CK_INVALID_HANDLE) {
        CK_SESSION_INFO info{};
        const CK_RV rv = P11().C_GetSessionInfo(key.session, &info);
        if (rv != CKR_SESSION_HANDLE_INVALID && rv != CKR_SESSION_CLOSED) {
            return rv;
        }
        // The key was pulled out and put back, or someone closed all sessions: the old
        // session (and its login) is gone, so open a new one, and read the key afresh.
        key.session = CK_INVALID_HANDLE;
    }
    ForgetObjects(key);
    // Renaming, a PIN change or a wipe must never reach a key other than the one shown.
    // The first session right after the discovery read the identity needs no second look.
    if (!key.justFound) {
        if (const CK_RV rv = SameToken(key); rv != CKR_OK) {
            return rv;
        }
    }
    key.justFound = false;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = P11().C_OpenSession(key.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_TOKEN_WRITE_PROTECTED) {
        // A write-protected key can still be listed, read and exported.
        rv = P11().C_OpenSession(key.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    }
    if (rv == CKR_OK) {
        key.session = session;
    }
    return rv;
}

CK_RV RequireTokenInfo(int32_t handle, Token*& key, CK_TOKEN_INFO& info) {
    if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
        return rv;
    }
    return TokenInfo(*key, info);
}

CK_RV RequireTokenSession(int32_t handle, Token*& key) {
    if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
        return rv;
    }
    return RequireSession(*key);
}

void ForgetObjects(Token& key) {
    key.index.reset();
    key.usedMemory.reset();
    key.profile.reset();
    key.profileKnown = false;
}

Token* TokenOfSession(CK_SESSION_HANDLE session) {
    for (Token& key : State().keys) {
        if (key.session == session && session != CK_INVALID_HANDLE) {
            return &key;
        }
    }
    return nullptr;
}

void CloseSession(Token& key) {
    if (key.session != CK_INVALID_HANDLE) {
        P11().C_CloseSession(key.session);
        key.session = CK_INVALID_HANDLE;
    }
}

CK_RV TokenInfo(const Token& key, CK_TOKEN_INFO& info) {
    if (key.foundInfo) {
        info = *key.foundInfo;
        key.foundInfo.reset();
        return CKR_OK;
    }
    info = {};
    return P11().C_GetTokenInfo(key.slot, &info);
}

namespace {

// How long a call waits for another of our processes to finish with the key: longer than
// any login, PIN change or initialisation a key takes, short enough that a process that
// hangs while it holds the lock is told to the user as such.
constexpr auto kLockWait = std::chrono::seconds(10);

constexpr char kLockFolderName[] = "usbkey-admin";

// Closes a descriptor when it goes out of scope, unless released.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// A folder we may build on: ours, and nobody else may add to it or swap what it holds.
bool OursAndClosed(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder of the user alone: ours, and no one else may even look into it.
bool OursAlone(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Our lock folder inside `base`, made when missing; -1 when `base` or the folder in it is
// not ours alone. A folder that someone else made or opened up is never used: whoever can
// write there could hold our lock files, or put a link where we would create one.
int LockFolderIn(const std::string& base) {
    if (base.empty() || base[0] != '/') {
        return -1;
    }
    const Fd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (baseFd.get() < 0 || !OursAndClosed(baseFd.get())) {
        return -1;
    }
    if (::mkdirat(baseFd.get(), kLockFolderName, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    Fd folder(::openat(baseFd.get(), kLockFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0 || !OursAlone(folder.get())) {
        return -1;
    }
    return folder.release();
}

// The user's cache folder, made when missing, but only inside a home that is the user's:
// under sudo, HOME may still name the caller's home, which is not ours to write in.
std::string CacheFolder(const std::string& home) {
    if (home.empty() || home[0] != '/') {
        return {};
    }
    const Fd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (homeFd.get() < 0 || !OursAndClosed(homeFd.get())) {
        return {};
    }
    ::mkdirat(homeFd.get(), ".cache", 0700);
    return home + "/.cache";
}

std::string Variable(const char* name) {
    const char* value = ::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// The folder of our lock files, open; -1 when the user has none of their own. Every
// process of the user must find the same one, whatever its environment: the runtime folder
// the session names, else the user's own runtime folder (what the session names where
// there is one; cron, su, sudo and many SSH sessions name none), else a private folder in
// the user's cache folder.
int OpenLockFolder() {
    // Tried in turn, the dearer ones only when needed.
    const std::function<std::string()> bases[] = {
        [] { return Variable("XDG_RUNTIME_DIR"); },
        [] { return "/run/user/" + std::to_string(::geteuid()); },
        [] { return Variable("XDG_CACHE_HOME"); },
        [] { return CacheFolder(Variable("HOME")); },
        [] {
            passwd entry{};
            passwd* user = nullptr;
            std::vector<char> strings(16384);
            const bool found =
                ::getpwuid_r(::geteuid(), &entry, strings.data(), strings.size(), &user) == 0 &&
                user != nullptr && user->pw_dir != nullptr;
            return found ? CacheFolder(user->pw_dir) : std::string();
        },
    };
    for (const auto& base : bases) {
        if (const int folder = LockFolderIn(base()); folder >= 0) {
            return folder;
        }
    }
    return -1;
}

// FNV-1a: a name for the lock file that every process derives alike from the identity.
uint64_t IdentityHash(const Token& key) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::string* part : {&key.serial, &key.label, &key.model, &key.slotDescription}) {
        for (const char c : *part) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        }
        hash = (hash ^ 0xFF) * 0x100000001b3ULL; // parts never run into each other
    }
    return hash;
}

// The key's lock file in our folder, open; -1 when it cannot be had. A link, or anything
// but a file of ours, at its place is never followed or used.
int OpenLockFile(const Token& key) {
    const Fd folder(OpenLockFolder());
    if (folder.get() < 0) {
        return -1;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.lock", static_cast<unsigned long long>(IdentityHash(key)));
    // O_NONBLOCK: a named pipe at the path must not hold the open.
    Fd file(::openat(folder.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
        return -1;
    }
    return file.release();
}

// Takes the lock on `fd`, waiting at most kLockWait for the process that holds it.
CK_RV TakeLock(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return CKR_OK;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return TW_LOCK_UNAVAILABLE; // a file system without locks
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return TW_KEY_IN_USE;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

} // namespace

KeyLock::KeyLock(Token& key) : m_key(key) {
    if (key.lockDepth++ > 0) {
        m_failure = key.lockFailure;
        return;
    }
    // Whatever another process wrote must be read again under the lock.
    key.profile.reset();
    key.profileKnown = false;
    Fd file(OpenLockFile(key));
    m_failure = file.get() < 0 ? TW_LOCK_UNAVAILABLE : TakeLock(file.get());
    key.lockFailure = m_failure;
    if (m_failure == CKR_OK) {
        key.lockFd = file.release();
    }
}

KeyLock::~KeyLock() {
    if (--m_key.lockDepth > 0) {
        return;
    }
    m_key.lockFailure = CKR_OK;
    if (m_key.lockFd >= 0) {
        // Closing the file releases the lock.
        ::close(m_key.lockFd);
        m_key.lockFd = -1;
    }
}

CK_USER_TYPE LoggedInAs(const Token& key) {
    CK_SESSION_INFO info{};
    if (key.session == CK_INVALID_HANDLE || P11().C_GetSessionInfo(key.session, &info) != CKR_OK) {
        return kNotLoggedIn;
    }
    switch (info.state) {
    case CKS_RW_USER_FUNCTIONS:
    case CKS_RO_USER_FUNCTIONS:
        return CKU_USER;
    case CKS_RW_SO_FUNCTIONS:
        return CKU_SO;
    default:
        return kNotLoggedIn;
    }
}

} // namespace tarnwick
