// PKCS#12 parsing behind pkcs12_file_parse, on bytes, so that it can be exercised without
// files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick {

// Parses PKCS#12 bytes with the password and keeps the key and its certificate as the
// current content (see CurrentPkcs12), replacing and wiping what was kept before.
// `parsed` is 1 when the file held a private key and its certificate, else 0.
// Returns 0, TW_PKCS12_INVALID or TW_PKCS12_BAD_PASSWORD. Caller holds the lock.
int32_t ParsePkcs12Bytes(const unsigned char* bytes, std::size_t length, const char* password,
                         int32_t& parsed);

} // namespace tarnwick
