#include "Internal.h"
#include "tarnwick.h"

extern "C" TARNWICK_API int32_t helper_show_cert_ui(uintptr_t, const uint8_t*, int32_t) { return TW_NOT_SUPPORTED; }
