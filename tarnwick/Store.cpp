#include "Internal.h"
#include "tarnwick.h"

extern "C" TARNWICK_API int32_t container_addcert_to_store(const char*, const char*, int32_t, const uint8_t*, int32_t) {
    return TW_NOT_SUPPORTED;
}
extern "C" TARNWICK_API int32_t remove_all_certs_from_store(const char*) { return TW_NOT_SUPPORTED; }
