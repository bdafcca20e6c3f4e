// Internal interfaces between the parts of the token library. Nothing outside tarnwick/
// includes this file.
#pragma once

#include "tarnwick.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

namespace tarnwick {

// One lock serialises every entry point: the import worker and the GUI thread may call
// the library at the same time. Entry points take it once, at their top; internal
// functions never take it again.
inline std::mutex& LibraryMutex() {
    static std::mutex mutex;
    return mutex;
}

// Runs a body that must not let anything escape the C boundary: an allocation failure
// becomes CKR_HOST_MEMORY and anything else CKR_GENERAL_ERROR.
template <typename Body> int32_t Unthrowing(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return TW_HOST_MEMORY;
    } catch (...) {
        return TW_GENERAL_ERROR;
    }
}

// True on a thread that is inside an entry point. No caller of ours enters the library
// twice on one thread; a PKCS#11 module does when it calls an internal function of its own
// that has the name of one of our entry points and the dynamic linker resolved the name to
// us (see LoadModule). Such a call is answered at once instead of waiting for the lock this
// thread already holds.
inline bool& InsideEntryPoint() {
    thread_local bool inside = false;
    return inside;
}

// Runs an entry point's body under the library lock, through Unthrowing. Every entry
// point goes through here.
template <typename Body> int32_t Guarded(Body&& body) noexcept {
    if (InsideEntryPoint()) {
        return TW_GENERAL_ERROR;
    }
    return Unthrowing([&]() -> int32_t {
        std::lock_guard lock(LibraryMutex());
        struct Inside {
            Inside() { InsideEntryPoint() = true; }
            ~Inside() { InsideEntryPoint() = false; }
            Inside(const Inside&) = delete;
            Inside& operator=(const Inside&) = delete;
        } inside;
        return body();
    });
}

// Absolute path of the PKCS#11 module that init_pkcs11 loaded; empty before a successful
// init_pkcs11. Needed to register the module in the certificate store. Caller holds the lock.
std::string LoadedModulePath();

// The content of the last successfully parsed PKCS#12 file, kept for the next
// pkcs12_import_certificate. Both pointers are owned by the library; the key is wiped and
// freed when replaced or released. Caller holds the lock; null when nothing is parsed.
struct ParsedPkcs12 {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};
const ParsedPkcs12* CurrentPkcs12();
void ReleasePkcs12();

// Reads a certificate file in DER or PEM form and returns its DER bytes in `der`.
// Returns 0, TW_FILE_UNREADABLE or TW_CERT_INVALID.
int32_t ReadCertificateFile(const char* path, std::vector<unsigned char>& der);

} // namespace tarnwick
