// A PKCS#11 module for tests that passes every call on to a real module (SoftHSM2) and
// lets a test make chosen calls fail, hide the tokens, or report PIN flags and memory
// the way a hardware key would. The test drives it through the fault_* functions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <p11-kit/pkcs11.h>
#include <string>
#include <unistd.h>

namespace {

struct Rule {
    int skip = 0;
    int times = 0; // -1: every call after the skipped ones
    CK_RV rv = CKR_OK;
};

std::mutex g_mutex;
std::string g_targetPath;
CK_FUNCTION_LIST_PTR g_target = nullptr;
CK_FUNCTION_LIST g_functions;
std::map<std::string, Rule> g_rules;
std::map<std::string, int> g_calls;
CK_FLAGS g_extraFlags = 0;
CK_ULONG g_totalMemory = CK_UNAVAILABLE_INFORMATION;
CK_ULONG g_freeMemory = CK_UNAVAILABLE_INFORMATION;
bool g_hideTokens = false;
std::map<CK_SLOT_ID, CK_SLOT_ID> g_slotSwap; // a slot id to the slot whose token it shows
std::string g_hangFunction;
std::string g_hangMarker;
bool g_shadowCall = false;
std::string g_maker; // replaces the module's manufacturer in C_GetInfo when set

// A test's function run once, just before the first C_CreateObject whose template holds
// the chosen attribute value, on the thread that makes the call: the moment between two
// objects of one write, where a key can be pulled out.
using Hook = void (*)(void* context);
struct CreateHook {
    CK_ATTRIBUTE_TYPE type = 0;
    std::string value;
    Hook hook = nullptr;
    void* context = nullptr;
};
CreateHook g_createHook;

void RunCreateHook(const CK_ATTRIBUTE* tpl, CK_ULONG count) {
    CreateHook fired;
    {
        std::lock_guard lock(g_mutex);
        if (g_createHook.hook == nullptr || tpl == nullptr) {
            return;
        }
        bool matches = false;
        for (CK_ULONG i = 0; i < count && !matches; ++i) {
            matches =
                tpl[i].type == g_createHook.type && tpl[i].pValue != nullptr &&
                std::string(static_cast<const char*>(tpl[i].pValue), tpl[i].ulValueLen) == g_createHook.value;
        }
        if (!matches) {
            return;
        }
        fired = g_createHook;
        g_createHook = {};
    }
    fired.hook(fired.context);
}

// Stops the calling process for good inside `name`, after creating the marker file, so a
// test can kill it at exactly that point.
void HangIfAsked(const char* name) {
    std::string marker;
    {
        std::lock_guard lock(g_mutex);
        if (g_hangFunction != name) {
            return;
        }
        marker = g_hangMarker;
    }
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    for (;;) {
        ::pause();
    }
}

// A stall asked for by a test that runs the module in another process: the first
// C_CreateObject whose template matches, after `skip` such calls, creates the marker file and
// waits until the test removes it, then goes on. Set by
// TARNWICK_FAULT_STALL="skip:marker:label=TEXT" or "skip:marker:class=N" (CKA_LABEL or
// CKA_CLASS of the object written).
struct Stall {
    int skip = 0;
    std::string marker;
    CK_ATTRIBUTE_TYPE type = 0;
    std::string value;
};
Stall g_stall;

bool StallMatches(const CK_ATTRIBUTE* tpl, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tpl[i].type != g_stall.type || tpl[i].pValue == nullptr) {
            continue;
        }
        if (g_stall.type == CKA_CLASS && tpl[i].ulValueLen == sizeof(CK_OBJECT_CLASS)) {
            return *static_cast<const CK_OBJECT_CLASS*>(tpl[i].pValue) ==
                   static_cast<CK_OBJECT_CLASS>(std::atol(g_stall.value.c_str()));
        }
        return std::string(static_cast<const char*>(tpl[i].pValue), tpl[i].ulValueLen) == g_stall.value;
    }
    return false;
}

void StallIfAsked(const CK_ATTRIBUTE* tpl, CK_ULONG count) {
    std::string marker;
    {
        std::lock_guard lock(g_mutex);
        if (g_stall.marker.empty() || tpl == nullptr || !StallMatches(tpl, count)) {
            return;
        }
        if (g_stall.skip > 0) {
            --g_stall.skip;
            return;
        }
        marker = g_stall.marker;
        g_stall = {};
    }
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    ::close(fd);
    while (::access(marker.c_str(), F_OK) == 0) {
        ::usleep(10000);
    }
}

void ReadStallFromEnvironment() {
    const char* asked = ::getenv("TARNWICK_FAULT_STALL");
    if (asked == nullptr) {
        return;
    }
    const std::string text = asked;
    const auto first = text.find(':');
    const auto last = text.rfind(':');
    const auto equals = last == std::string::npos ? std::string::npos : text.find('=', last);
    if (first == last || equals == std::string::npos) {
        return;
    }
    const std::string what = text.substr(last + 1, equals - last - 1);
    g_stall = {std::atoi(text.substr(0, first).c_str()), text.substr(first + 1, last - first - 1),
               what == "class" ? CKA_CLASS : CKA_LABEL, text.substr(equals + 1)};
}

CK_RV Injected(const char* name) {
    HangIfAsked(name);
    std::lock_guard lock(g_mutex);
    ++g_calls[name];
    const auto rule = g_rules.find(name);
    if (rule == g_rules.end()) {
        return CKR_OK;
    }
    if (rule->second.skip > 0) {
        --rule->second.skip;
        return CKR_OK;
    }
    if (rule->second.times == 0) {
        return CKR_OK;
    }
    if (rule->second.times > 0) {
        --rule->second.times;
    }
    return rule->second.rv;
}

CK_SLOT_ID Swapped(CK_SLOT_ID slot) {
    std::lock_guard lock(g_mutex);
    const auto found = g_slotSwap.find(slot);
    return found == g_slotSwap.end() ? slot : found->second;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (const CK_RV rv = Injected("C_GetSlotList"); rv != CKR_OK) {
        return rv;
    }
    if (g_hideTokens && tokenPresent == CK_TRUE) {
        *count = 0;
        return CKR_OK;
    }
    return g_target->C_GetSlotList(tokenPresent, list, count);
}

} // namespace

// FaultShadow.cpp: the module's own function named like the library's entry point.
extern "C" int32_t token_get_info(int32_t, char*, char*, char*, char*, int32_t*, int32_t*, int32_t*, int32_t*,
                                  int32_t*, int32_t*);

namespace {

constexpr int32_t kShadowAnswer = 0x5EAD0;

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    if (const CK_RV rv = Injected("C_GetTokenInfo"); rv != CKR_OK) {
        return rv;
    }
    bool shadow = false;
    {
        std::lock_guard lock(g_mutex);
        shadow = g_shadowCall;
    }
    // Calls its own token_get_info, as tpm2-pkcs11 does inside C_GetTokenInfo.
    if (shadow && token_get_info(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr) != kShadowAnswer) {
        return CKR_GENERAL_ERROR;
    }
    const CK_RV rv = g_target->C_GetTokenInfo(Swapped(slot), info);
    if (rv == CKR_OK) {
        std::lock_guard lock(g_mutex);
        info->flags |= g_extraFlags;
        if (g_totalMemory != CK_UNAVAILABLE_INFORMATION) {
            info->ulTotalPublicMemory = g_totalMemory;
            info->ulFreePublicMemory = g_freeMemory;
        }
    }
    return rv;
}

// A test that runs another process on this module slows its object creation this way
// (milliseconds before each C_CreateObject), so that it can act between two of them. The
// whole pause is taken, also when a signal arrives meanwhile.
void PauseBeforeCreateIfAsked() {
    const char* delay = ::getenv("TARNWICK_FAULT_CREATE_DELAY_MS");
    if (delay == nullptr) {
        return;
    }
    timespec left{};
    const long ms = std::strtol(delay, nullptr, 10);
    left.tv_sec = ms / 1000;
    left.tv_nsec = (ms % 1000) * 1000000L;
    while (::nanosleep(&left, &left) != 0) {
    }
}

CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR tpl, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
    PauseBeforeCreateIfAsked();
    RunCreateHook(tpl, count);
    StallIfAsked(tpl, count);
    if (const CK_RV rv = Injected("C_CreateObject"); rv != CKR_OK) {
        return rv;
    }
    return g_target->C_CreateObject(session, tpl, count, object);
}

// The private-key operations, for a key that stops answering while it signs or decrypts.
CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLength) {
    if (const CK_RV rv = Injected("C_Sign"); rv != CKR_OK) {
        return rv;
    }
    return g_target->C_Sign(session, data, length, signature, signatureLength);
}

CK_RV Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR plain,
              CK_ULONG_PTR plainLength) {
    if (const CK_RV rv = Injected("C_Decrypt"); rv != CKR_OK) {
        return rv;
    }
    return g_target->C_Decrypt(session, data, length, plain, plainLength);
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    if (const CK_RV rv = Injected("C_DestroyObject"); rv != CKR_OK) {
        return rv;
    }
    return g_target->C_DestroyObject(session, object);
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE type, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    if (const CK_RV rv = Injected("C_Login"); rv != CKR_OK) {
        return rv;
    }
    return g_target->C_Login(session, type, pin, length);
}

// A key pulled out as it is asked to decrypt: nothing is started on the module.
CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    if (const CK_RV rv = Injected("C_DecryptInit"); rv != CKR_OK) {
        return rv;
    }
    return g_target->C_DecryptInit(session, mechanism, key);
}

CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG length, CK_UTF8CHAR_PTR label) {
    if (const CK_RV rv = Injected("C_InitToken"); rv != CKR_OK) {
        return rv;
    }
    return g_target->C_InitToken(Swapped(slot), pin, length, label);
}

CK_RV GetInfo(CK_INFO_PTR info) {
    const CK_RV rv = g_target->C_GetInfo(info);
    std::lock_guard lock(g_mutex);
    if (rv == CKR_OK && !g_maker.empty()) {
        std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
        std::memcpy(info->manufacturerID, g_maker.data(),
                    std::min(g_maker.size(), sizeof info->manufacturerID));
    }
    return rv;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
    // A write-protected key refuses read-write sessions only.
    if ((flags & CKF_RW_SESSION) != 0) {
        if (const CK_RV rv = Injected("C_OpenSession(rw)"); rv != CKR_OK) {
            return rv;
        }
    }
    return g_target->C_OpenSession(Swapped(slot), flags, application, notify, session);
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
    return g_target->C_CloseAllSessions(Swapped(slot));
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTpl,
                      CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTpl, CK_ULONG privateCount,
                      CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey) {
    if (const CK_RV rv = Injected("C_GenerateKeyPair"); rv != CKR_OK) {
        return rv;
    }
    return g_target->C_GenerateKeyPair(session, mechanism, publicTpl, publicCount, privateTpl, privateCount,
                                       publicKey, privateKey);
}

// A program of ours run as a child by a test (usbkey) cannot be driven through fault_*:
// it is given its rules in TARNWICK_FAULT_FAIL, "FUNCTION:SKIP:TIMES:RV" separated by
// commas, as fault_fail takes them.
void RulesFromEnvironment() {
    const char* text = ::getenv("TARNWICK_FAULT_FAIL");
    if (text == nullptr) {
        return;
    }
    std::string rules = text;
    size_t start = 0;
    while (start < rules.size()) {
        size_t end = rules.find(',', start);
        if (end == std::string::npos) {
            end = rules.size();
        }
        const std::string rule = rules.substr(start, end - start);
        start = end + 1;
        const size_t a = rule.find(':');
        const size_t b = a == std::string::npos ? a : rule.find(':', a + 1);
        const size_t c = b == std::string::npos ? b : rule.find(':', b + 1);
        if (c == std::string::npos) {
            continue;
        }
        g_rules[rule.substr(0, a)] =
            Rule{std::atoi(rule.substr(a + 1, b - a - 1).c_str()),
                 std::atoi(rule.substr(b + 1, c - b - 1).c_str()),
                 static_cast<CK_RV>(std::strtoul(rule.substr(c + 1).c_str(), nullptr, 0))};
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    std::lock_guard lock(g_mutex);
    if (g_target == nullptr) {
        // A test that lets the library load this module first names the target this way.
        if (const char* target = ::getenv("TARNWICK_FAULT_TARGET");
            g_targetPath.empty() && target != nullptr) {
            g_targetPath = target;
            ReadStallFromEnvironment();
        }
        void* handle = g_targetPath.empty() ? nullptr : dlopen(g_targetPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get = handle != nullptr
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"))
                       : nullptr;
        if (get == nullptr || get(&g_target) != CKR_OK) {
            g_target = nullptr;
            return CKR_GENERAL_ERROR;
        }
        g_functions = *g_target;
        g_functions.C_GetSlotList = GetSlotList;
        g_functions.C_GetTokenInfo = GetTokenInfo;
        g_functions.C_CreateObject = CreateObject;
        g_functions.C_DestroyObject = DestroyObject;
        g_functions.C_Sign = Sign;
        g_functions.C_Decrypt = Decrypt;
        g_functions.C_Login = Login;
        g_functions.C_DecryptInit = DecryptInit;
        g_functions.C_InitToken = InitToken;
        g_functions.C_OpenSession = OpenSession;
        g_functions.C_GetInfo = GetInfo;
        g_functions.C_CloseAllSessions = CloseAllSessions;
        g_functions.C_GenerateKeyPair = GenerateKeyPair;
        RulesFromEnvironment();
    }
    *list = &g_functions;
    return CKR_OK;
}

__attribute__((visibility("default"))) void fault_set_target(const char* path) {
    std::lock_guard lock(g_mutex);
    g_targetPath = path;
}

__attribute__((visibility("default"))) void fault_reset() {
    std::lock_guard lock(g_mutex);
    g_rules.clear();
    g_calls.clear();
    g_extraFlags = 0;
    g_totalMemory = g_freeMemory = CK_UNAVAILABLE_INFORMATION;
    g_hideTokens = false;
    g_hangFunction.clear();
    g_slotSwap.clear();
    g_createHook = {};
    g_shadowCall = false;
    g_maker.clear();
}

__attribute__((visibility("default"))) void fault_fail(const char* function, int skip, int times, CK_RV rv) {
    std::lock_guard lock(g_mutex);
    g_rules[function] = Rule{skip, times, rv};
}

__attribute__((visibility("default"))) int fault_calls(const char* function) {
    std::lock_guard lock(g_mutex);
    const auto found = g_calls.find(function);
    return found == g_calls.end() ? 0 : found->second;
}

__attribute__((visibility("default"))) void fault_token_flags(CK_FLAGS flags) {
    std::lock_guard lock(g_mutex);
    g_extraFlags = flags;
}

__attribute__((visibility("default"))) void fault_token_memory(CK_ULONG total, CK_ULONG free) {
    std::lock_guard lock(g_mutex);
    g_totalMemory = total;
    g_freeMemory = free;
}

__attribute__((visibility("default"))) void fault_hide_tokens(int hide) {
    std::lock_guard lock(g_mutex);
    g_hideTokens = hide != 0;
}

// Makes the two slots show each other's token, as when two keys trade their ports.
__attribute__((visibility("default"))) void fault_swap_slots(CK_SLOT_ID first, CK_SLOT_ID second) {
    std::lock_guard lock(g_mutex);
    g_slotSwap[first] = second;
    g_slotSwap[second] = first;
}

__attribute__((visibility("default"))) void fault_hang(const char* function, const char* marker) {
    std::lock_guard lock(g_mutex);
    g_hangFunction = function;
    g_hangMarker = marker;
}

__attribute__((visibility("default"))) void fault_before_create(CK_ATTRIBUTE_TYPE type, const void* value,
                                                                CK_ULONG length, Hook hook, void* context) {
    std::lock_guard lock(g_mutex);
    g_createHook = {type, std::string(static_cast<const char*>(value), length), hook, context};
}

// C_GetInfo names this manufacturer (empty: the target's own), as another module would.
__attribute__((visibility("default"))) void fault_module_maker(const char* maker) {
    std::lock_guard lock(g_mutex);
    g_maker = maker;
}

// C_GetTokenInfo calls the module's own token_get_info first, and fails when that call
// does not reach it.
__attribute__((visibility("default"))) void fault_shadow_call(int on) {
    std::lock_guard lock(g_mutex);
    g_shadowCall = on != 0;
}

} // extern "C"
