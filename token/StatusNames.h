#pragma once

#include <QString>
#include <cstdint>

namespace usbkey {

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
