// libFuzzer harness: arbitrary bytes as a certificate for helper_get_cert_info.
#include "tarnwick.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT32_MAX) {
        return 0;
    }
    // Heap buffers of exactly the documented sizes, so that the sanitizer sees any write
    // past them.
    std::vector<char16_t> subject(257);
    std::vector<char16_t> issuer(257);
    std::vector<char> serial(257);
    std::vector<int32_t> validFrom(9);
    std::vector<int32_t> validTo(9);
    int32_t version = 0;
    helper_get_cert_info(data, static_cast<int32_t>(size), subject.data(), issuer.data(), &version,
                         serial.data(), validFrom.data(), validTo.data());
    return 0;
}
