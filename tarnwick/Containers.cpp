#include "Module.h"
#include "tarnwick.h"

using namespace tarnwick;

namespace {
int32_t Pending(int32_t handle) {
    return Guarded([&]() -> int32_t {
        Key* key = nullptr;
        const CK_RV rv = RequireKey(handle, key);
        return rv != CKR_OK ? Status(rv) : TW_NOT_SUPPORTED;
    });
}
} // namespace

extern "C" TARNWICK_API int32_t container_load_all(int32_t key, char*, int32_t*) {
    return Pending(key);
}
extern "C" TARNWICK_API int32_t container_create_new(int32_t key, const char*) {
    return Pending(key);
}
extern "C" TARNWICK_API int32_t container_delete(int32_t key, const char*) {
    return Pending(key);
}
extern "C" TARNWICK_API int32_t container_get_cert(int32_t key, const char*, int32_t, uint8_t*, int32_t*) {
    return Pending(key);
}
extern "C" TARNWICK_API int32_t container_get_pubkey(int32_t key, const char*, int32_t, int32_t*, int32_t*,
                                                     uint8_t*, int32_t*) {
    return Pending(key);
}
extern "C" TARNWICK_API int32_t container_get_prikey(int32_t key, const char*, int32_t, int32_t*, int32_t*) {
    return Pending(key);
}
extern "C" TARNWICK_API int32_t pkcs12_import_certificate(int32_t key, const char*, int32_t, int32_t) {
    return Pending(key);
}
extern "C" TARNWICK_API int32_t x509_import_certificate(int32_t key, const char*, int32_t, const char*) {
    return Pending(key);
}
