// libFuzzer harness: arbitrary bytes as the language choice file, read and then rewritten
// with a new choice, which must read back.
#include "FuzzInput.h"
#include "LanguageChoice.h"
#include "PlatformError.h"

#include <cstdlib>

using namespace usbkey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const QString path = fuzz::InputPath("fuzz_language_choice");
    fuzz::WriteInput(path, fuzz::Bytes(data, size));

    int languageId = -7;
    if (ReadLanguageId(path, languageId) != 0) {
        std::abort(); // the file is there and readable
    }
    try {
        WriteLanguageId(path, 2052);
    } catch (const PlatformError&) {
        return 0;
    }
    int again = 0;
    if (ReadLanguageId(path, again) != 0 || again != 2052) {
        std::abort();
    }
    return 0;
}
