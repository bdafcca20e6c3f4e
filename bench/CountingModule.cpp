// A PKCS#11 module for the benchmarks that passes every call on to a real module (named by
// the BENCH_P11_TARGET environment variable, or the one BENCH_P11_TARGET_VARIABLE names) and counts them, so
// a benchmark can report how many PKCS#11 calls an answer took, ours and raw alike: both load this module,
// and the dynamic loader gives them the one instance.
#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#ifndef BENCH_P11_TARGET_VARIABLE
#define BENCH_P11_TARGET_VARIABLE "BENCH_P11_TARGET"
#endif

namespace {

CK_FUNCTION_LIST_PTR g_target = nullptr;
CK_FUNCTION_LIST g_functions;
std::atomic<unsigned long> g_calls{0};

template <typename Function> struct Counter;
template <typename... Args> struct Counter<CK_RV (*)(Args...)> {
    template <auto Member> static CK_RV Call(Args... args) {
        ++g_calls;
        return (g_target->*Member)(args...);
    }
};

#define COUNTED(name)                                                                                        \
    g_functions.name = &Counter<decltype(CK_FUNCTION_LIST::name)>::template Call<&CK_FUNCTION_LIST::name>

} // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (g_target == nullptr) {
        const char* path = std::getenv(BENCH_P11_TARGET_VARIABLE);
        void* handle = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        auto get = handle != nullptr
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"))
                       : nullptr;
        if (get == nullptr || get(&g_target) != CKR_OK) {
            g_target = nullptr;
            return CKR_GENERAL_ERROR;
        }
        g_functions = *g_target;
        COUNTED(C_Initialize);
        COUNTED(C_Finalize);
        COUNTED(C_GetInfo);
        COUNTED(C_GetSlotList);
        COUNTED(C_GetSlotInfo);
        COUNTED(C_GetTokenInfo);
        COUNTED(C_GetMechanismList);
        COUNTED(C_GetMechanismInfo);
        COUNTED(C_InitToken);
        COUNTED(C_InitPIN);
        COUNTED(C_SetPIN);
        COUNTED(C_OpenSession);
        COUNTED(C_CloseSession);
        COUNTED(C_CloseAllSessions);
        COUNTED(C_GetSessionInfo);
        COUNTED(C_Login);
        COUNTED(C_Logout);
        COUNTED(C_CreateObject);
        COUNTED(C_CopyObject);
        COUNTED(C_DestroyObject);
        COUNTED(C_GetObjectSize);
        COUNTED(C_GetAttributeValue);
        COUNTED(C_SetAttributeValue);
        COUNTED(C_FindObjectsInit);
        COUNTED(C_FindObjects);
        COUNTED(C_FindObjectsFinal);
        COUNTED(C_SignInit);
        COUNTED(C_Sign);
        COUNTED(C_GenerateKeyPair);
        COUNTED(C_GenerateRandom);
        g_functions.C_GetFunctionList = C_GetFunctionList;
    }
    *list = &g_functions;
    return CKR_OK;
}

__attribute__((visibility("default"))) unsigned long bench_p11_calls() {
    return g_calls.load();
}

} // extern "C"
