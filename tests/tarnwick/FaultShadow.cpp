// A function of the fault module named like one of the token library's entry points, as
// tpm2-pkcs11 has one. It lives in a file of its own so that the module's call to it goes
// through the dynamic linker, as such a call in a real module does.
#include <atomic>
#include <cstdint>

namespace {
std::atomic<int> g_shadowCalls{0};
}

extern "C" {

// The same parameters as the library's token_get_info: a call that lands there instead
// is harmless, only answered differently.
__attribute__((visibility("default"))) int32_t token_get_info(int32_t, char*, char*, char*, char*, int32_t*,
                                                              int32_t*, int32_t*, int32_t*, int32_t*,
                                                              int32_t*) {
    ++g_shadowCalls;
    return 0x5EAD0;
}

__attribute__((visibility("default"))) int fault_shadow_calls() {
    return g_shadowCalls.load();
}

} // extern "C"
