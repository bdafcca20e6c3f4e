// A PKCS#11 module that loads and gives its function list, then refuses to start, as a
// module does whose device or daemon is missing: C_Initialize answers CKR_DEVICE_ERROR.
#include <p11-kit/pkcs11.h>

namespace {

CK_RV Initialize(CK_VOID_PTR) {
    return CKR_DEVICE_ERROR;
}

CK_RV Finalize(CK_VOID_PTR) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV GetInfo(CK_INFO_PTR) {
    return CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_FUNCTION_LIST MakeList() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = Initialize;
    list.C_Finalize = Finalize;
    list.C_GetInfo = GetInfo;
    return list;
}

CK_FUNCTION_LIST g_list = MakeList();

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &g_list;
    return CKR_OK;
}
