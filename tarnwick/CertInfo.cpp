#include "Internal.h"
#include "tarnwick.h"

extern "C" TARNWICK_API int32_t helper_get_cert_info(const uint8_t*, int32_t, tw_char16*, tw_char16*, int32_t*, char*,
                                                     int32_t*, int32_t*) {
    return TW_NOT_SUPPORTED;
}

namespace tarnwick {
int32_t ReadCertificateFile(const char*, std::vector<unsigned char>&) { return TW_NOT_SUPPORTED; }
} // namespace tarnwick
