// libFuzzer harness: arbitrary bytes as a PKCS#12 file for the parser behind
// pkcs12_file_parse. The first byte picks the password, so that inputs whose integrity
// MAC matches one of them reach the decryption and the bags.
#include "Internal.h"
#include "Pkcs12.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kPasswords[] = {"", "pw", "password", "123456"};
    if (size == 0) {
        return 0;
    }
    const char* password = kPasswords[data[0] % (sizeof kPasswords / sizeof kPasswords[0])];
    int32_t parsed = 0;
    tarnwick::ParsePkcs12Bytes(data + 1, size - 1, password, parsed);
    tarnwick::ReleasePkcs12();
    return 0;
}
