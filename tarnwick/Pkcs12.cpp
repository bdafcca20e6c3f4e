#include "Internal.h"
#include "tarnwick.h"

extern "C" TARNWICK_API int32_t pkcs12_file_parse(const char*, const char*, int32_t*) { return TW_NOT_SUPPORTED; }

namespace tarnwick {
const ParsedPkcs12* CurrentPkcs12() { return nullptr; }
void ReleasePkcs12() {}
} // namespace tarnwick
