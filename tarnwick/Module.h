// The loaded PKCS#11 module, the keys of the last discovery and their sessions, and the
// guard every entry point runs under.
#pragma once

#include "Internal.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <p11-kit/pkcs11.h>
#include <string>
#include <vector>

namespace tarnwick {

struct KeyIndex; // KeyIndex.h
struct Profile;  // Profile.h

// One key of the last discovery (a token, in PKCS#11's words: a "key" there is a
// cryptographic key): the slot that holds it and the session kept for it
// (CK_INVALID_HANDLE while there is none, as for a blank token, which has no sessions).
struct Token {
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // What the token in the slot was found as: its serial number, and its label for a
    // token without one. A slot is a reader, not a key: another key may sit there later.
    // Modules that repeat serials (tpm2-pkcs11 gives every token 0000000000000000) are told
    // apart by the label, the model and the slot's description as well.
    std::string serial;
    std::string label;
    std::string model;
    std::string slotDescription;
    bool justFound = false; // identity read by this discovery, no session opened since
    // The token information the discovery read, answered once by the next TokenInfo (the
    // caller asks for it right after the discovery); never used to check the identity.
    mutable std::optional<CK_TOKEN_INFO> foundInfo;
    // What the key holds, read once and kept until token_reload_all_objects, a new
    // session or one of our own writes: its containers and certificates, and the memory
    // its objects take. Null (empty) while it has to be read again.
    std::shared_ptr<KeyIndex> index;
    std::optional<uint64_t> usedMemory;
    // The key profile as last read or written by us (null: the key has none); only
    // meaningful while profileKnown.
    std::shared_ptr<const Profile> profile;
    bool profileKnown = false;
    // The lock file that serialises our processes' updates of this key (KeyLock); -1 when
    // not held.
    int lockFd = -1;
    int lockDepth = 0;
    CK_RV lockFailure = CKR_OK; // what taking the outermost lock answered
    // Tries this process saw used on a key whose profile could not take them (a module
    // that counts for itself and takes no record before the login): what the window shows
    // until a right PIN, indexed by CKU_SO and CKU_USER. Empty when the profile holds them.
    std::optional<uint8_t> unstoredTries[2];
    // Whether the module takes our records (containers, the profile) as public data
    // objects, or only as private ones written after the user's login (tpm2-pkcs11 refuses
    // every public data object). Found by the first record that needed the fallback, and
    // kept, so that later records go straight where the module takes them.
    bool privateRecords = false;
    // Where the CD-ROM image being written ends so far (Sectors.cpp): the next write of
    // that image starts there. -1 when none is being written.
    int32_t imageEnd = -1;
};

// What the library knows of a module's own PIN counting, from its C_GetInfo.
struct ModuleTries {
    // The module (or the key behind it) blocks a PIN after wrong tries of its own. Only a
    // module known not to do so (SoftHSM2) depends on our counter, and a try that cannot be
    // counted there is refused.
    bool counts = true;
    // The tries it allows, where known; 0 when not.
    uint8_t limit = 0;
};

// Everything the library keeps between calls, apart from the parsed PKCS#12 content.
struct ModuleState {
    CK_FUNCTION_LIST_PTR functions = nullptr; // non-null while the module is initialised
    std::string path;                         // absolute path of the loaded module
    ModuleTries tries;
    std::vector<Token> keys;
};

ModuleState& State();

// The module's function list; only valid after RequireModule() or RequireToken() succeeded.
inline CK_FUNCTION_LIST& P11() {
    return *State().functions;
}

// Statuses are CK_RV values or our own 0x0A... codes; both fit in 32 bits.
inline int32_t Status(CK_RV rv) {
    return static_cast<int32_t>(static_cast<uint32_t>(rv));
}

// Finds, loads and initialises the module; once it runs, it replaces the module loaded
// before, which a failure leaves as it was.
CK_RV LoadModule(const char* name);
// Finalises the module in use and forgets its keys; nothing is loaded until LoadModule.
void ReleaseModule();

// Closes every session, finalises and initialises the module again, and lists the slots
// that hold a token (at most TW_MAX_KEYS), which become the keys 0, 1, ...
CK_RV Rediscover();

CK_RV RequireModule();

// The key of that handle, or CKR_CRYPTOKI_NOT_INITIALIZED / CKR_SLOT_ID_INVALID.
CK_RV RequireToken(int32_t handle, Token*& key);

// The key's session, opened read-write on first use; read-only on a write-protected key,
// which can then still be read (its writes fail with the module's answer). A session is only opened on the
// token the key was found as: another token in the slot answers CKR_DEVICE_REMOVED.
CK_RV RequireSession(Token& key);

// CKR_OK when the token now in the key's slot is the one the key was found as, else
// CKR_DEVICE_REMOVED (or the failure of reading the token).
CK_RV SameToken(const Token& key);

// Takes the token now in the key's slot as the key (after discovery, and after our own
// initialisation, which may give the token a new label).
CK_RV RememberToken(Token& key);

// RequireToken, then the token's information.
CK_RV RequireTokenInfo(int32_t handle, Token*& key, CK_TOKEN_INFO& info);

// RequireToken, then RequireSession.
CK_RV RequireTokenSession(int32_t handle, Token*& key);

// Drops what the key's index holds, so that it is read again at its next use.
void ForgetObjects(Token& key);

// The key whose session that is, or null.
Token* TokenOfSession(CK_SESSION_HANDLE session);

// Drops the key's session (the module closes it, or has already closed it).
void CloseSession(Token& key);

CK_RV TokenInfo(const Token& key, CK_TOKEN_INFO& info);

// Serialises our processes' read-modify-write of one key's records (profile, tries) with
// flock on a lock file per token, in a folder that belongs to the user alone: the runtime
// folder the session names ($XDG_RUNTIME_DIR), else /run/user/<uid>, else the user's cache
// folder, each only when owned by the user and closed to everyone else, with our folder
// "usbkey-admin" inside private to the user. Nested locks of one key in this process are
// free. Taking the lock drops the profile kept in memory, so that it is read afresh from
// the key, also when the lock could not be had.
class KeyLock {
public:
    explicit KeyLock(Token& key);
    ~KeyLock();
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

    // CKR_OK while the lock is held; TW_KEY_IN_USE when another process held it past the
    // wait; TW_LOCK_UNAVAILABLE when the user has no folder of their own for it (or its
    // lock file is a link or not theirs). A caller that writes refuses on any failure:
    // unserialised, two processes would lose counted tries.
    CK_RV Failure() const { return m_failure; }

private:
    Token& m_key;
    CK_RV m_failure = CKR_OK;
};

// CKU_USER, CKU_SO, or (CK_USER_TYPE)-1 when the session is not logged in.
CK_USER_TYPE LoggedInAs(const Token& key);
constexpr CK_USER_TYPE kNotLoggedIn = static_cast<CK_USER_TYPE>(-1);

} // namespace tarnwick
