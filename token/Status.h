#pragma once

// Every status the window deals with, by name: the library's codes (tarnwick.h), the
// PKCS#11 answers it passes on unchanged that the window reacts to, and the binding's own
// codes, which live in a range of their own so they never read as a module's answer.
//
// One list below; a new code is one more line in it, and StatusName() names it.

#include "tarnwick.h"

#include <QString>
#include <cstdint>

namespace usbkey {

// The first of the binding's own codes. Nothing the library or a module answers lies here.
constexpr int32_t kBindingStatusBase = 0x0B000000;
// The first of the enrolment library's codes: what a CA or the way to it answered.
constexpr int32_t kEnrolStatusBase = 0x0A000088;
// The first of the renewal's own codes.
constexpr int32_t kRenewalStatusBase = 0x0A0000A8;

// X(name, value)
#define USBKEY_STATUS_LIST(X)                                                                                \
    X(Ok, TW_OK)                                                                                             \
    X(HostMemory, TW_HOST_MEMORY)                                                                            \
    X(SlotIdInvalid, TW_SLOT_ID_INVALID)                                                                     \
    X(GeneralError, TW_GENERAL_ERROR)                                                                        \
    X(ArgumentsBad, TW_ARGUMENTS_BAD)                                                                        \
    X(DeviceError, 0x30)                                                                                     \
    X(DeviceRemoved, 0x32)                                                                                   \
    X(FunctionNotSupported, 0x54)                                                                            \
    X(PinIncorrect, TW_PIN_INCORRECT)                                                                        \
    X(PinLenRange, TW_PIN_LEN_RANGE)                                                                         \
    X(PinLocked, TW_PIN_LOCKED)                                                                              \
    X(SessionExists, 0xB6)                                                                                   \
    X(TokenNotPresent, 0xE0)                                                                                 \
    X(TokenNotRecognized, 0xE1)                                                                              \
    X(UserNotLoggedIn, TW_USER_NOT_LOGGED_IN)                                                                \
    X(UserPinNotInitialized, TW_USER_PIN_NOT_INITIALIZED)                                                    \
    X(WorkerStillActive, 259)                                                                                \
    X(BufferTooSmall, TW_BUFFER_TOO_SMALL)                                                                   \
    X(CryptokiNotInitialized, TW_CRYPTOKI_NOT_INITIALIZED)                                                   \
    X(ModuleNotFound, TW_MODULE_NOT_FOUND)                                                                   \
    X(ModuleLoadFailed, TW_MODULE_LOAD_FAILED)                                                               \
    X(ModuleNotPkcs11, TW_MODULE_NOT_PKCS11)                                                                 \
    X(FileUnreadable, TW_FILE_UNREADABLE)                                                                    \
    X(Pkcs12BadPassword, TW_PKCS12_BAD_PASSWORD)                                                             \
    X(Pkcs12Invalid, TW_PKCS12_INVALID)                                                                      \
    X(Pkcs12NothingParsed, TW_PKCS12_NOTHING_PARSED)                                                         \
    X(CertInvalid, TW_CERT_INVALID)                                                                          \
    X(KeyTypeUnsupported, TW_KEY_TYPE_UNSUPPORTED)                                                           \
    X(ContainerExists, TW_CONTAINER_EXISTS)                                                                  \
    X(ContainerNotFound, TW_CONTAINER_NOT_FOUND)                                                             \
    X(ObjectNotFound, TW_OBJECT_NOT_FOUND)                                                                   \
    X(ContainerNameInvalid, TW_CONTAINER_NAME_INVALID)                                                       \
    X(KindOccupied, TW_KIND_OCCUPIED)                                                                        \
    X(ImportUndone, TW_IMPORT_UNDONE)                                                                        \
    X(KeyFull, TW_KEY_FULL)                                                                                  \
    X(CdromDamaged, TW_CDROM_DAMAGED)                                                                        \
    X(StoreFailed, TW_STORE_FAILED)                                                                          \
    X(PinNotCounted, TW_PIN_NOT_COUNTED)                                                                     \
    X(NotInitialisable, TW_NOT_INITIALISABLE)                                                                \
    X(MechanismUnsupported, TW_MECHANISM_UNSUPPORTED)                                                        \
    X(CertNoMatchingKey, TW_CERT_NO_MATCHING_KEY)                                                            \
    X(KeyReadOnly, TW_KEY_READ_ONLY)                                                                         \
    X(PrivateKeyRefused, TW_PRIVATE_KEY_REFUSED)                                                             \
    X(KeyInUse, TW_KEY_IN_USE)                                                                               \
    X(LockUnavailable, TW_LOCK_UNAVAILABLE)                                                                  \
    X(NotSupported, TW_NOT_SUPPORTED)                                                                        \
    X(KeyCannotSign, TW_KEY_CANNOT_SIGN)                                                                     \
    X(KeyCannotDecrypt, TW_KEY_CANNOT_DECRYPT)                                                               \
    /* The enrolment library's (enrol/), in the range tarnwick.h keeps free for them. */                     \
    X(EnrolProfileInvalid, kEnrolStatusBase + 0x0)                                                           \
    X(CaUnreachable, kEnrolStatusBase + 0x1)                                                                 \
    X(CaTimeout, kEnrolStatusBase + 0x2)                                                                     \
    X(CaFingerprintMismatch, kEnrolStatusBase + 0x3)                                                         \
    X(CaRefused, kEnrolStatusBase + 0x4)                                                                     \
    X(EnrolSecretWrong, kEnrolStatusBase + 0x5)                                                              \
    X(CertForAnotherKey, kEnrolStatusBase + 0x6)                                                             \
    X(CaAnswerInvalid, kEnrolStatusBase + 0x7)                                                               \
    /* Enrolment by SCEP, beside the failures it shares with CMP. */                                         \
    X(ScepKeyNotRsa, 0x0A000090)                                                                             \
    X(ScepKeySignOnly, 0x0A000091)                                                                           \
    X(ScepRequestInvalid, 0x0A000092)                                                                        \
    X(ScepCancelled, 0x0A000093)                                                                             \
    X(ScepStillPending, 0x0A000094)                                                                          \
    X(ScepCaHttpError, 0x0A000095)                                                                           \
    X(KindNotRenewable, TW_KIND_NOT_RENEWABLE)                                                               \
    X(GenerationCurrent, TW_GENERATION_CURRENT)                                                              \
    /* The renewal's (enrol/Renewal.h), in the range tarnwick.h keeps free for them. */                      \
    X(RenewalNotOffered, kRenewalStatusBase + 0x0)                                                           \
    X(RenewalNotDue, kRenewalStatusBase + 0x1)                                                               \
    /* The binding's own. */                                                                                 \
    X(NoKey, kBindingStatusBase + 0x01)                                                                      \
    X(RebuildHeldOff, kBindingStatusBase + 0x02)                                                             \
    X(KeyGone, kBindingStatusBase + 0x03)                                                                    \
    X(ItemChanged, kBindingStatusBase + 0x04)

// The names are scoped by the struct and convert to the int32_t every binding call returns,
// so `status == Status::KeyFull` reads as it should.
struct Status {
    enum Code : int32_t {
#define USBKEY_STATUS_ENUMERATOR(name, value) name = (value),
        USBKEY_STATUS_LIST(USBKEY_STATUS_ENUMERATOR)
#undef USBKEY_STATUS_ENUMERATOR
    };
};

// "KeyFull" for Status::KeyFull; a PKCS#11 answer the list leaves out by its PKCS#11 name
// ("CKR_KEY_HANDLE_INVALID"); anything else as "0x" and eight hex digits.
QString StatusName(int32_t status);

// How the library failed to load a PKCS#11 module, from the status of InitTokenLibrary.
enum class ModuleLoadFailure {
    NotFound,      // no such file
    NotLoadable,   // no library this system can load, or one it needs is missing
    NotPkcs11,     // a library, but not a PKCS#11 module
    ModuleRefused, // the module itself failed to start; its status names why
};
ModuleLoadFailure ModuleLoadFailureOf(int32_t status);

// The PKCS#11 name of a status the library passed on from a module ("CKR_DEVICE_ERROR"),
// or an empty text for a status PKCS#11 does not define.
QString Pkcs11StatusName(int32_t status);

} // namespace usbkey
