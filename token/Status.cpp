/*
 * Turns the int32_t statuses of the library, its PKCS#11 module and the binding into text and
 * load-failure kinds. StatusName looks in the USBKEY_STATUS_LIST names first, then in the PKCS#11
 * table through Pkcs11StatusName, and falls back to hexadecimal, so its result is never empty. The
 * functions keep no state: the table is constant, and the list in Status.h generates both the enum
 * and the switch here, which keeps the two in step.
 */
#include "Status.h"

#include <algorithm>
#include <iterator>

namespace usbkey {

namespace {

// One row of the table below. The name points to a string literal, which lives as long as the
// process, so nobody frees it.
struct NamedStatus {
    uint32_t status;
    const char* name;
};

// The return values of PKCS#11 v2.40, in their order: a module's status reaches the user
// by this name, which its documentation uses.
constexpr NamedStatus kNames[] = {
    {0, "CKR_OK"},
    {1, "CKR_CANCEL"},
    {2, "CKR_HOST_MEMORY"},
    {3, "CKR_SLOT_ID_INVALID"},
    {5, "CKR_GENERAL_ERROR"},
    {6, "CKR_FUNCTION_FAILED"},
    {7, "CKR_ARGUMENTS_BAD"},
    {8, "CKR_NO_EVENT"},
    {9, "CKR_NEED_TO_CREATE_THREADS"},
    {0xa, "CKR_CANT_LOCK"},
    {0x10, "CKR_ATTRIBUTE_READ_ONLY"},
    {0x11, "CKR_ATTRIBUTE_SENSITIVE"},
    {0x12, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {0x13, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {0x1B, "CKR_ACTION_PROHIBITED"},
    {0x20, "CKR_DATA_INVALID"},
    {0x21, "CKR_DATA_LEN_RANGE"},
    {0x30, "CKR_DEVICE_ERROR"},
    {0x31, "CKR_DEVICE_MEMORY"},
    {0x32, "CKR_DEVICE_REMOVED"},
    {0x40, "CKR_ENCRYPTED_DATA_INVALID"},
    {0x41, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {0x50, "CKR_FUNCTION_CANCELED"},
    {0x51, "CKR_FUNCTION_NOT_PARALLEL"},
    {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
    {0x60, "CKR_KEY_HANDLE_INVALID"},
    {0x62, "CKR_KEY_SIZE_RANGE"},
    {0x63, "CKR_KEY_TYPE_INCONSISTENT"},
    {0x64, "CKR_KEY_NOT_NEEDED"},
    {0x65, "CKR_KEY_CHANGED"},
    {0x66, "CKR_KEY_NEEDED"},
    {0x67, "CKR_KEY_INDIGESTIBLE"},
    {0x68, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {0x69, "CKR_KEY_NOT_WRAPPABLE"},
    {0x6a, "CKR_KEY_UNEXTRACTABLE"},
    {0x70, "CKR_MECHANISM_INVALID"},
    {0x71, "CKR_MECHANISM_PARAM_INVALID"},
    {0x82, "CKR_OBJECT_HANDLE_INVALID"},
    {0x90, "CKR_OPERATION_ACTIVE"},
    {0x91, "CKR_OPERATION_NOT_INITIALIZED"},
    {0xa0, "CKR_PIN_INCORRECT"},
    {0xa1, "CKR_PIN_INVALID"},
    {0xa2, "CKR_PIN_LEN_RANGE"},
    {0xa3, "CKR_PIN_EXPIRED"},
    {0xa4, "CKR_PIN_LOCKED"},
    {0xb0, "CKR_SESSION_CLOSED"},
    {0xb1, "CKR_SESSION_COUNT"},
    {0xb3, "CKR_SESSION_HANDLE_INVALID"},
    {0xb4, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {0xb5, "CKR_SESSION_READ_ONLY"},
    {0xb6, "CKR_SESSION_EXISTS"},
    {0xb7, "CKR_SESSION_READ_ONLY_EXISTS"},
    {0xb8, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {0xc0, "CKR_SIGNATURE_INVALID"},
    {0xc1, "CKR_SIGNATURE_LEN_RANGE"},
    {0xd0, "CKR_TEMPLATE_INCOMPLETE"},
    {0xd1, "CKR_TEMPLATE_INCONSISTENT"},
    {0xe0, "CKR_TOKEN_NOT_PRESENT"},
    {0xe1, "CKR_TOKEN_NOT_RECOGNIZED"},
    {0xe2, "CKR_TOKEN_WRITE_PROTECTED"},
    {0xf1, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {0xf2, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
    {0x101, "CKR_USER_NOT_LOGGED_IN"},
    {0x102, "CKR_USER_PIN_NOT_INITIALIZED"},
    {0x103, "CKR_USER_TYPE_INVALID"},
    {0x104, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {0x105, "CKR_USER_TOO_MANY_TYPES"},
    {0x110, "CKR_WRAPPED_KEY_INVALID"},
    {0x112, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {0x113, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {0x114, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {0x115, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {0x120, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {0x121, "CKR_RANDOM_NO_RNG"},
    {0x130, "CKR_DOMAIN_PARAMS_INVALID"},
    {0x140, "CKR_CURVE_NOT_SUPPORTED"},
    {0x150, "CKR_BUFFER_TOO_SMALL"},
    {0x160, "CKR_SAVED_STATE_INVALID"},
    {0x170, "CKR_INFORMATION_SENSITIVE"},
    {0x180, "CKR_STATE_UNSAVEABLE"},
    {0x190, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {0x191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {0x1a0, "CKR_MUTEX_BAD"},
    {0x1a1, "CKR_MUTEX_NOT_LOCKED"},
    {0x1b0, "CKR_NEW_PIN_MODE"},
    {0x1b1, "CKR_NEXT_OTP"},
    {0x1c0, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {0x1c1, "CKR_FIPS_SELF_TEST_FAILED"},
    {0x1c2, "CKR_LIBRARY_LOAD_FAILED"},
    {0x1c3, "CKR_PIN_TOO_WEAK"},
    {0x1c4, "CKR_PUBLIC_KEY_INVALID"},
    {0x200, "CKR_FUNCTION_REJECTED"},
};

} // namespace

// Call this only for a status that reports a failure: everything but the three loader codes ends
// in the default, 0 included. A module that answers 0x30 from its own start therefore gives
// ModuleRefused, and Pkcs11StatusName can then name the 0x30.
ModuleLoadFailure ModuleLoadFailureOf(int32_t status) {
    switch (status) {
    case TW_MODULE_NOT_FOUND:
        return ModuleLoadFailure::NotFound;
    case TW_MODULE_LOAD_FAILED:
        return ModuleLoadFailure::NotLoadable;
    case TW_MODULE_NOT_PKCS11:
        return ModuleLoadFailure::NotPkcs11;
    default:
        return ModuleLoadFailure::ModuleRefused;
    }
}

// Searches the table from the start for an exact match, so a value in a gap finds nothing: 0xA0
// gives CKR_PIN_INCORRECT, while 4 gives an empty text. StatusName relies on that empty text to go
// on to hexadecimal.
QString Pkcs11StatusName(int32_t status) {
    const auto wanted = static_cast<uint32_t>(status);
    const auto* found = std::find_if(std::begin(kNames), std::end(kNames),
                                     [wanted](const NamedStatus& named) { return named.status == wanted; });
    // With no match, found points past the last row and must not be read, hence the check before
    // its name is used.
    return found != std::end(kNames) ? QString::fromLatin1(found->name) : QString();
}

// The order decides which name wins when both sources know a value: 0xA0 reads PinIncorrect, not
// CKR_PIN_INCORRECT. 0x60 is only in the table and reads CKR_KEY_HANDLE_INVALID.
QString StatusName(int32_t status) {
    switch (status) {
#define USBKEY_STATUS_CASE(name, value)                                                                      \
    case Status::name:                                                                                       \
        return QStringLiteral(#name);
        // Expands to one case per list entry. Two entries with the same value would be duplicate
        // case labels and fail to compile, so each value in the list has to be unique.
        USBKEY_STATUS_LIST(USBKEY_STATUS_CASE)
#undef USBKEY_STATUS_CASE
    default:
        if (const QString pkcs11 = Pkcs11StatusName(status); !pkcs11.isEmpty()) {
            return pkcs11;
        }
        // The cast to unsigned makes a negative status show its bit pattern: -1 becomes
        // 0xFFFFFFFF. Only the digits go through toUpper, so the prefix keeps its small x, and
        // short values are filled with zeros: 4 becomes 0x00000004.
        return QStringLiteral("0x") +
               QStringLiteral("%1").arg(static_cast<uint32_t>(status), 8, 16, QChar(u'0')).toUpper();
    }
}

} // namespace usbkey
