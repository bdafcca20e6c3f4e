// libFuzzer harness: the per-user settings file. An even first byte writes the rest as is;
// an odd one writes its Base64 form, so that the XML reader sees the fuzzer's bytes.
#include "FuzzInput.h"
#include "PlatformError.h"
#include "UserSettings.h"

using namespace usbkey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const QString path = fuzz::InputPath("fuzz_user_settings");
    if (size == 0) {
        return 0;
    }
    const QByteArray rest = fuzz::Bytes(data + 1, size - 1);
    fuzz::WriteInput(path, (data[0] & 1) != 0 ? rest.toBase64() : rest);

    TConfigInfo info;
    try {
        (void)ReadConfigInfo(path, info);
    } catch (const PlatformError&) {
    }
    return 0;
}
