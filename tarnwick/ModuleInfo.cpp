// What the loaded PKCS#11 module says about itself, for the system information page.
#include "Internal.h"
#include "Module.h"
#include "Objects.h"

namespace tarnwick {

namespace {
constexpr std::size_t kPathCapacity = TW_MODULE_PATH_SIZE;
// PKCS#11 gives both texts as 32-byte fields without a terminator; the extra byte is for the zero
// that CopyOut appends.
constexpr std::size_t kInfoTextCapacity = 33;
} // namespace

} // namespace tarnwick

using namespace tarnwick;

// The caller's buffers come without sizes, so they must hold kPathCapacity and kInfoTextCapacity
// bytes. The checks all come before the first copy, so a failure status they return leaves the
// outputs untouched. Version 2.40 is answered as 2 * 256 + 40 = 552.
extern "C" TARNWICK_API int32_t module_get_info(char* path, char* manufacturer, char* description,
                                                int32_t* libraryVersion) {
    return Guarded([&]() -> int32_t {
        if (path == nullptr || manufacturer == nullptr || description == nullptr ||
            libraryVersion == nullptr) {
            return TW_ARGUMENTS_BAD;
        }
        if (const CK_RV rv = RequireModule(); rv != CKR_OK) {
            return Status(rv);
        }
        const std::string& loaded = State().path;
        // A path cut short would name another file.
        if (loaded.size() >= kPathCapacity) {
            // Also reached at exactly kPathCapacity characters, since the terminating zero needs a
            // byte of its own.
            return TW_BUFFER_TOO_SMALL;
        }
        CK_INFO info{};
        if (const CK_RV rv = P11().C_GetInfo(&info); rv != CKR_OK) {
            return Status(rv);
        }
        CopyOut(loaded, path, kPathCapacity);
        CopyOut(FieldText(info.manufacturerID, sizeof info.manufacturerID), manufacturer, kInfoTextCapacity,
                true);
        CopyOut(FieldText(info.libraryDescription, sizeof info.libraryDescription), description,
                kInfoTextCapacity, true);
        *libraryVersion = info.libraryVersion.major * 256 + info.libraryVersion.minor;
        return TW_OK;
    });
}

extern "C" TARNWICK_API int32_t module_release(void) {
    return Guarded([]() -> int32_t {
        ReleaseModule();
        return TW_OK;
    });
}
