/*
 * Gives tests two ways to get round the library: straight to the SoftHSM2 copy already loaded in
 * the process, and into the fault module's fault_* functions, looked up by name. Probe never calls
 * C_Initialize, so the library must have loaded and started the module first. Its sessions share
 * the process's login state, as PKCS#11 keeps that per token: private objects show up only while
 * the library is logged in. Probe calls bypass the fault module, so no rule, count or slot swap
 * touches them.
 */
#include "TokenProbe.h"

#include "SoftHsm.h"
#include "tarnwick.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <map>

namespace usbkey::test {

QByteArray ProbedObject::value(CK_ATTRIBUTE_TYPE type) const {
    const auto found = attributes.find(type);
    return found == attributes.end() ? QByteArray() : found->second;
}

// A CK_BBOOL is one byte; an absent attribute, or one of another length, reads as false.
bool ProbedObject::flag(CK_ATTRIBUTE_TYPE type) const {
    const QByteArray bytes = value(type);
    return bytes.size() == 1 && bytes[0] != 0;
}

// CK_UNAVAILABLE_INFORMATION stands for an absent attribute or one whose length is not that of a
// CK_ULONG.
CK_ULONG ProbedObject::number(CK_ATTRIBUTE_TYPE type) const {
    CK_ULONG result = CK_UNAVAILABLE_INFORMATION;
    const QByteArray bytes = value(type);
    if (bytes.size() == sizeof result) {
        std::memcpy(&result, bytes.constData(), sizeof result);
    }
    return result;
}

namespace {

// Closes its session on every way out of a probe call. It is read-write because createData and
// initToken change the token; a failed open leaves CK_INVALID_HANDLE.
class Session {
public:
    Session(CK_FUNCTION_LIST* functions, CK_SLOT_ID slot) : m_functions(functions) {
        if (functions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &m_handle) != CKR_OK) {
            m_handle = CK_INVALID_HANDLE;
        }
    }
    ~Session() {
        if (m_handle != CK_INVALID_HANDLE) {
            m_functions->C_CloseSession(m_handle);
        }
    }
    CK_SESSION_HANDLE handle() const { return m_handle; }

private:
    CK_FUNCTION_LIST* m_functions;
    CK_SESSION_HANDLE m_handle = CK_INVALID_HANDLE;
};

// Only these attributes reach a ProbedObject, so comparisons of snapshots see no change in any
// other.
constexpr CK_ATTRIBUTE_TYPE kProbedAttributes[] = {
    CKA_CLASS,   CKA_KEY_TYPE, CKA_LABEL,  CKA_APPLICATION,      CKA_ID,
    CKA_VALUE,   CKA_PRIVATE,  CKA_TOKEN,  CKA_SENSITIVE,        CKA_EXTRACTABLE,
    CKA_SIGN,    CKA_DECRYPT,  CKA_UNWRAP, CKA_MODULUS,          CKA_PUBLIC_EXPONENT,
    CKA_ENCRYPT, CKA_VERIFY,   CKA_WRAP,   CKA_CERTIFICATE_TYPE, CKA_SUBJECT,
    CKA_EC_POINT};

} // namespace

Probe::Probe() {
    // RTLD_NOLOAD finds the module only if it is already loaded. A fresh copy would know nothing
    // of the library's C_Initialize and login.
    void* handle = dlopen(SoftHsm::modulePath().constData(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return;
    }
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (get == nullptr || get(&m_functions) != CKR_OK) {
        m_functions = nullptr;
    }
}

QList<ProbedObject> Probe::objects(CK_SLOT_ID slot, const QByteArray& application) const {
    QList<ProbedObject> result;
    Session session(m_functions, slot);
    if (session.handle() == CK_INVALID_HANDLE) {
        return result;
    }
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE filter[] = {{CKA_TOKEN, &yes, sizeof yes},
                             {CKA_CLASS, &dataClass, sizeof dataClass},
                             {CKA_APPLICATION, const_cast<char*>(application.constData()),
                              static_cast<CK_ULONG>(application.size())}};
    // With no application the filter stops after CKA_TOKEN and matches every visible token object,
    // so that entry must stay first. Otherwise only data objects of that application match.
    if (m_functions->C_FindObjectsInit(session.handle(), filter, application.isEmpty() ? 1 : 3) != CKR_OK) {
        return result;
    }
    CK_OBJECT_HANDLE handles[256];
    CK_ULONG count = 0;
    QList<CK_OBJECT_HANDLE> found;
    // Handles come in batches until one is empty: 300 objects arrive as 256, 44 and 0.
    while (m_functions->C_FindObjects(session.handle(), handles, 256, &count) == CKR_OK && count > 0) {
        found.append(QList<CK_OBJECT_HANDLE>(handles, handles + count));
    }
    m_functions->C_FindObjectsFinal(session.handle());
    for (const CK_OBJECT_HANDLE handle : found) {
        ProbedObject object;
        object.handle = handle;
        for (const CK_ATTRIBUTE_TYPE type : kProbedAttributes) {
            CK_ATTRIBUTE attribute{type, nullptr, 0};
            // The null pValue asks for the length, and the second call fetches the bytes. Asking
            // for one attribute at a time means that one the object lacks, or will not reveal, is
            // left out without losing the rest.
            if (m_functions->C_GetAttributeValue(session.handle(), handle, &attribute, 1) != CKR_OK ||
                attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                continue;
            }
            QByteArray bytes(static_cast<qsizetype>(attribute.ulValueLen), '\0');
            attribute.pValue = bytes.data();
            if (m_functions->C_GetAttributeValue(session.handle(), handle, &attribute, 1) == CKR_OK) {
                object.attributes[type] = bytes;
            }
        }
        result.append(object);
    }
    return result;
}

CK_RV Probe::createData(CK_SLOT_ID slot, const QByteArray& application, const QByteArray& label,
                        const QByteArray& value) const {
    Session session(m_functions, slot);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE tpl[] = {
        {CKA_CLASS, &dataClass, sizeof dataClass},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &no, sizeof no},
        {CKA_APPLICATION, const_cast<char*>(application.constData()),
         static_cast<CK_ULONG>(application.size())},
        {CKA_LABEL, const_cast<char*>(label.constData()), static_cast<CK_ULONG>(label.size())},
        {CKA_VALUE, const_cast<char*>(value.constData()), static_cast<CK_ULONG>(value.size())}};
    CK_OBJECT_HANDLE object = 0;
    return m_functions->C_CreateObject(session.handle(), tpl, 6, &object);
}

CK_RV Probe::initToken(CK_SLOT_ID slot, const QByteArray& label, const QByteArray& soPin,
                       const QByteArray& userPin) const {
    // PKCS#11 wants exactly 32 bytes, blank-padded and without a terminating zero: "TEST" gets 28
    // blanks, and a longer label is cut.
    QByteArray padded = label.left(32);
    padded.append(QByteArray(32 - padded.size(), ' '));
    auto utf8 = [](const QByteArray& bytes) {
        return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(bytes.constData()));
    };
    // Must come before the session below, since C_InitToken is refused while a session is open on
    // the token. The user PIN can then be set only by the security officer, hence the CKU_SO
    // login.
    CK_RV rv = m_functions->C_InitToken(slot, utf8(soPin), static_cast<CK_ULONG>(soPin.size()), utf8(padded));
    if (rv != CKR_OK) {
        return rv;
    }
    Session session(m_functions, slot);
    if ((rv = m_functions->C_Login(session.handle(), CKU_SO, utf8(soPin),
                                   static_cast<CK_ULONG>(soPin.size()))) != CKR_OK) {
        return rv;
    }
    rv = m_functions->C_InitPIN(session.handle(), utf8(userPin), static_cast<CK_ULONG>(userPin.size()));
    m_functions->C_Logout(session.handle());
    return rv;
}

CK_TOKEN_INFO Probe::tokenInfo(CK_SLOT_ID slot) const {
    CK_TOKEN_INFO info{};
    m_functions->C_GetTokenInfo(slot, &info);
    return info;
}

QByteArray Probe::cdromImage(CK_SLOT_ID slot, int* blockCount) const {
    QByteArray image;
    const QList<ProbedObject> blocks = objects(slot, "usbkey-admin cdrom");
    // Counts every block object found, including older generations that the image leaves out.
    if (blockCount != nullptr) {
        *blockCount = static_cast<int>(blocks.size());
    }
    // "cdrom block N", or "cdrom block N #G" for a later generation: the highest one counts.
    std::map<qlonglong, std::pair<qlonglong, QByteArray>> newest;
    for (const ProbedObject& block : blocks) {
        const QByteArray label = block.value(CKA_LABEL);
        const QByteArray prefix = "cdrom block ";
        if (!label.startsWith(prefix)) {
            // The text takes the image's place, so a test that compares the two fails with the
            // label in view.
            return "unexpected label " + label;
        }
        // "cdrom block 3 #2" splits into "3" and "#2": number 3, generation 2. Without the suffix
        // the generation is 0, below any later one.
        const QList<QByteArray> parts = label.mid(prefix.size()).split(' ');
        const qlonglong number = parts[0].toLongLong();
        const qlonglong generation = parts.size() > 1 ? parts[1].mid(1).toLongLong() : 0;
        const auto found = newest.find(number);
        if (found == newest.end() || found->second.first < generation) {
            newest[number] = {generation, block.value(CKA_VALUE)};
        }
    }
    for (const auto& [number, entry] : newest) {
        // A block starts at a multiple of 65536 bytes, so block 2 goes to 131072. Missing blocks
        // before the last one stay as zeros.
        const qsizetype offset = number * 32 * 2048;
        const QByteArray& value = entry.second;
        if (image.size() < offset + value.size()) {
            image.resize(offset + value.size(), '\0');
        }
        std::memcpy(image.data() + offset, value.constData(), static_cast<std::size_t>(value.size()));
    }
    return image;
}

KeyInfo ReadKeyInfo(int32_t key) {
    KeyInfo info;
    char serial[33] = {};
    char label[129] = {};
    char manufacturer[65] = {};
    char model[65] = {};
    info.status =
        token_get_info(key, serial, label, manufacturer, model, &info.maxPinLen, &info.minPinLen,
                       &info.totalSpace, &info.freeSpace, &info.hardwareVersion, &info.firmwareVersion);
    info.serial = serial;
    info.label = label;
    info.manufacturer = manufacturer;
    info.model = model;
    return info;
}

PinState ReadPinState(int32_t key, int32_t pinType) {
    PinState state;
    state.status = token_get_pin_state(key, pinType, &state.remaining, &state.max, &state.minLength,
                                       &state.maxLength, &state.locked, &state.toBeChanged);
    return state;
}

FaultModule::FaultModule() {
    m_handle = dlopen(path().constData(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle != nullptr) {
        // The target must be named before the library first asks for the function list, as the
        // module opens it then and keeps it. The reset drops what an earlier test in this process
        // left set.
        resolve<void (*)(const char*)>("fault_set_target")(SoftHsm::modulePath().constData());
        reset();
    }
}

FaultModule::~FaultModule() {
    // The hook must not outlive the function it calls.
    if (m_handle != nullptr) {
        // Only the hook is taken back; rules, counts and other settings stay until the next reset.
        resolve<void (*)(CK_ATTRIBUTE_TYPE, const void*, CK_ULONG, void (*)(void*), void*)>(
            "fault_before_create")(0, "", 0, nullptr, nullptr);
    }
}

QByteArray FaultModule::path() {
    return TARNWICK_FAULT_MODULE;
}

// F must repeat the signature in FaultModule.cpp exactly, as nothing checks the cast.
template <typename F> F FaultModule::resolve(const char* name) const {
    return reinterpret_cast<F>(dlsym(m_handle, name));
}

void FaultModule::reset() const {
    resolve<void (*)()>("fault_reset")();
}

// With skip 2 and times 1, calls one and two pass, the third answers `rv` and the fourth passes;
// times -1 fails all after the skipped ones. A new rule for the same function replaces the old.
// Read-write opens go by the name "C_OpenSession(rw)".
void FaultModule::fail(const char* function, int skip, int times, CK_RV rv) const {
    resolve<void (*)(const char*, int, int, CK_RV)>("fault_fail")(function, skip, times, rv);
}

// Calls that a rule made fail are counted too.
int FaultModule::calls(const char* function) const {
    return resolve<int (*)(const char*)>("fault_calls")(function);
}

// The flags are added to the token's own, so this cannot clear one that SoftHSM2 reports.
void FaultModule::tokenFlags(CK_FLAGS flags) const {
    resolve<void (*)(CK_FLAGS)>("fault_token_flags")(flags);
}

void FaultModule::tokenMemory(CK_ULONG total, CK_ULONG free) const {
    resolve<void (*)(CK_ULONG, CK_ULONG)>("fault_token_memory")(total, free);
}

// The caller never returns, even if the marker is removed, so use this in a process the test can
// kill.
void FaultModule::hang(const char* function, const QByteArray& marker) const {
    resolve<void (*)(const char*, const char*)>("fault_hang")(function, marker.constData());
}

void FaultModule::beforeCreate(CK_ATTRIBUTE_TYPE type, const QByteArray& value,
                               std::function<void()> action) {
    // A std::function cannot pass through the C interface, so it is kept here and its address
    // travels as the context. It runs once, outside the module's lock, so it may call other fault
    // functions, but not beforeCreate, which would replace it while it runs.
    m_beforeCreate = std::move(action);
    resolve<void (*)(CK_ATTRIBUTE_TYPE, const void*, CK_ULONG, void (*)(void*), void*)>(
        "fault_before_create")(
        type, value.constData(), static_cast<CK_ULONG>(value.size()),
        [](void* context) { (*static_cast<std::function<void()>*>(context))(); }, &m_beforeCreate);
}

void FaultModule::beforeCreate(CK_ATTRIBUTE_TYPE type, CK_ULONG value, std::function<void()> action) {
    // The bytes are compared as they lie in memory, so this suits attributes held as a CK_ULONG,
    // such as CKA_CLASS.
    beforeCreate(type, QByteArray(reinterpret_cast<const char*>(&value), sizeof value), std::move(action));
}

// Sessions already open stay with the token they were opened on.
void FaultModule::swapSlots(CK_SLOT_ID first, CK_SLOT_ID second) const {
    resolve<void (*)(CK_SLOT_ID, CK_SLOT_ID)>("fault_swap_slots")(first, second);
}

// Only the list of slots with a token turns empty; open sessions and calls that name a slot still
// work.
void FaultModule::hideTokens(bool hide) const {
    resolve<void (*)(int)>("fault_hide_tokens")(hide ? 1 : 0);
}

void FaultModule::moduleMaker(const QByteArray& maker) const {
    resolve<void (*)(const char*)>("fault_module_maker")(maker.constData());
}

void FaultModule::shadowCall(bool on) const {
    resolve<void (*)(int)>("fault_shadow_call")(on ? 1 : 0);
}

// A reset does not zero this count, so compare it with an earlier reading.
int FaultModule::shadowCalls() const {
    return resolve<int (*)()>("fault_shadow_calls")();
}

} // namespace usbkey::test
