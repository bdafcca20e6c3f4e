// libFuzzer harness: arbitrary bytes as the container list the token library hands the
// binding. The first four bytes are the length the library reports (which need not match
// what it wrote), the rest is the buffer's content.
#include "ContainerList.h"

#include <cstdlib>
#include <cstring>

using namespace usbkey;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 4) {
        return 0;
    }
    int32_t length = 0;
    std::memcpy(&length, data, sizeof length);
    ContainerListBuffer buffer{};
    const std::size_t content = std::min<std::size_t>(size - 4, kContainerListCapacity);
    std::memcpy(buffer.data(), data + 4, content);

    TZ8Info info;
    info.ContainerNames.fill(QStringLiteral("stale"));
    ParseContainerList(buffer, length, info);
    if (info.ContainerCount < 0 || info.ContainerCount > TZ8Info::kMaxContainerNames) {
        std::abort();
    }
    for (int i = 0; i < TZ8Info::kMaxContainerNames; ++i) {
        const QString& name = info.ContainerNames[static_cast<std::size_t>(i)];
        if ((i < info.ContainerCount) == name.isEmpty()) {
            std::abort();
        }
    }
    return 0;
}
