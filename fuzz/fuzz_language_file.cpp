// libFuzzer harness: arbitrary bytes as a language file. The first byte picks the form the
// rest is written in: as is (the code page), after FF FE (UTF-16LE) or after EF BB BF
// (UTF-8), so that every reader path is reached from the start.
#include "FuzzInput.h"
#include "ResStrs.h"

#include <cstdlib>

using namespace usbkey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const QString path = fuzz::InputPath("fuzz_language_file");
    if (size == 0) {
        return 0;
    }
    static const QByteArray kMarks[] = {QByteArray(), QByteArray("\xFF\xFE", 2),
                                        QByteArray("\xEF\xBB\xBF", 3)};
    fuzz::WriteInput(path, kMarks[data[0] % 3] + fuzz::Bytes(data + 1, size - 1));

    LoadLanguageFile(path);
    for (int key = 0; key < Res::KeyCount; ++key) {
        (void)ResStr(static_cast<Res::Key>(key)).size();
    }
    ResetLanguageTable();
    return 0;
}
