// Test-side access to the keys behind the library's back: reading what the library left
// on a key with plain PKCS#11, and the fault-injecting module's controls.
#pragma once

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <functional>
#include <map>
#include <p11-kit/pkcs11.h>

namespace usbkey::test {

// One object on a key, with the attributes the tests look at (absent ones are missing
// from `attributes`).
struct ProbedObject {
    CK_OBJECT_HANDLE handle = 0;
    std::map<CK_ATTRIBUTE_TYPE, QByteArray> attributes;

    QByteArray value(CK_ATTRIBUTE_TYPE type) const;
    bool has(CK_ATTRIBUTE_TYPE type) const { return attributes.count(type) != 0; }
    bool flag(CK_ATTRIBUTE_TYPE type) const;
    CK_ULONG number(CK_ATTRIBUTE_TYPE type) const;
};

// Plain PKCS#11 on the SoftHSM2 module the library has loaded (the same module instance,
// so the same login state). Every call opens its own read-write session and closes it.
class Probe {
public:
    Probe();
    bool isValid() const { return m_functions != nullptr; }

    // Objects on the token in `slot` visible to this application; with `application`
    // given, only data objects of that application.
    QList<ProbedObject> objects(CK_SLOT_ID slot, const QByteArray& application = {}) const;

    // Creates a public token data object; returns the status.
    CK_RV createData(CK_SLOT_ID slot, const QByteArray& application, const QByteArray& label,
                     const QByteArray& value) const;

    // Initialises the token in `slot` with plain PKCS#11, as another tool would: no
    // profile, the label blank-padded in the token only.
    CK_RV initToken(CK_SLOT_ID slot, const QByteArray& label, const QByteArray& soPin,
                    const QByteArray& userPin) const;

    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot) const;

    // The CD-ROM area as the library stores it, assembled from its blocks.
    QByteArray cdromImage(CK_SLOT_ID slot, int* blockCount = nullptr) const;

    CK_FUNCTION_LIST* functions() const { return m_functions; }

private:
    CK_FUNCTION_LIST* m_functions = nullptr;
};

// What token_get_info and token_get_pin_state report, as plain values.
struct KeyInfo {
    int32_t status = -1;
    QByteArray serial, label, manufacturer, model;
    int32_t maxPinLen = 0, minPinLen = 0, totalSpace = 0, freeSpace = 0, hardwareVersion = 0,
            firmwareVersion = 0;
};
KeyInfo ReadKeyInfo(int32_t key);

struct PinState {
    int32_t status = -1;
    int32_t remaining = 0, max = 0, minLength = 0, maxLength = 0, locked = 0, toBeChanged = 0;
};
PinState ReadPinState(int32_t key, int32_t pinType);

// The fault-injecting module: loads SoftHSM2 behind it and obeys the test.
class FaultModule {
public:
    FaultModule();
    ~FaultModule();
    FaultModule(const FaultModule&) = delete;
    FaultModule& operator=(const FaultModule&) = delete;
    bool isValid() const { return m_handle != nullptr; }
    static QByteArray path();

    void reset() const;
    // Lets `skip` calls of `function` through, then fails the next `times` (-1: all) with rv.
    void fail(const char* function, int skip, int times, CK_RV rv) const;
    int calls(const char* function) const;
    void tokenFlags(CK_FLAGS flags) const;
    void tokenMemory(CK_ULONG total, CK_ULONG free) const;
    void hideTokens(bool hide) const;
    // C_GetTokenInfo first calls the module's own function named token_get_info, like the
    // library's entry point, and fails unless that call reaches the module's function.
    void shadowCall(bool on) const;
    // C_GetInfo names this manufacturer, as a module other than SoftHSM2 would (empty: the
    // target's own); the library reads it when it loads the module.
    void moduleMaker(const QByteArray& maker) const;
    int shadowCalls() const;
    // The two slots show each other's token from now on (reset() ends it).
    void swapSlots(CK_SLOT_ID first, CK_SLOT_ID second) const;
    // The next call of `function` creates the file `marker` and never returns (for a test
    // that kills the process at that point).
    void hang(const char* function, const QByteArray& marker) const;
    // Runs `action` once, on the calling thread, just before the first C_CreateObject whose
    // template holds `type` with exactly `value` reaches SoftHSM2 (reset() drops it).
    void beforeCreate(CK_ATTRIBUTE_TYPE type, const QByteArray& value, std::function<void()> action);
    void beforeCreate(CK_ATTRIBUTE_TYPE type, CK_ULONG value, std::function<void()> action);

private:
    void* m_handle = nullptr;
    std::function<void()> m_beforeCreate;
    template <typename F> F resolve(const char* name) const;
};

} // namespace usbkey::test
