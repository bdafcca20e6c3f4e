// pkcs12_release: the caller's way to drop what pkcs12_file_parse kept when no import
// follows (the import was cancelled or refused, or it failed), so the private key does not
// stay in the process until the next parse.
#include "Internal.h"
#include "tarnwick.h"

using namespace tarnwick;

extern "C" TARNWICK_API int32_t pkcs12_release(void) {
    return Guarded([]() -> int32_t {
        ReleasePkcs12();
        return TW_OK;
    });
}
