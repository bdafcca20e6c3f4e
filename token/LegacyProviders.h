#pragma once

// OpenSSL 3 keeps the older ciphers that files and answers from elsewhere still use (RC2-40 in
// most PKCS#12 files made on Windows, single DES in the answers of CAs that follow the older
// SCEP drafts) in its legacy provider. Loading a provider by name stops OpenSSL from loading
// the default one by itself, so both are loaded, once, and stay loaded for the process.
// Without the legacy provider the modern forms still work; the old ones fail as unreadable.
//
// A header only: the token library and the enrolment code are separate binaries, and each
// loads the providers before its own first use (a second load is one more reference).

#include <openssl/err.h>
#include <openssl/provider.h>

namespace usbkey {

inline void LoadLegacyProviders() {
    struct Providers {
        OSSL_PROVIDER* legacy = nullptr;
        OSSL_PROVIDER* standard = nullptr;
    };
    static const Providers providers = [] {
        Providers loaded{OSSL_PROVIDER_load(nullptr, "legacy"), OSSL_PROVIDER_load(nullptr, "default")};
        // A missing legacy provider leaves its error behind; what runs next must not read it.
        ERR_clear_error();
        return loaded;
    }();
    (void)providers;
}

} // namespace usbkey
