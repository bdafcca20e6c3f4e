#include "HandedPipes.h"

#include <fcntl.h>
#include <unistd.h>

namespace usbkey::test {

HandedPipes::~HandedPipes() {
    for (const auto& [number, read] : m_ends) {
        ::close(read);
    }
}

bool HandedPipes::Add(const HandedFd& fd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    (void)!::write(ends[1], fd.bytes.constData(), static_cast<size_t>(fd.bytes.size()));
    ::close(ends[1]);
    m_ends.emplace_back(fd.number, ends[0]);
    return true;
}

void HandedPipes::Hold(int number, int readEnd) {
    m_ends.emplace_back(number, readEnd);
}

void HandedPipes::Hand() const {
    // Every end is first copied above the numbers handed out, so that putting one on its
    // number never closes another still to come, and an end that already has its number
    // still loses its close-on-exec flag. The copies close at exec.
    constexpr int kAbove = 1000;
    int moved[32];
    size_t count = 0;
    for (const auto& [number, read] : m_ends) {
        if (count < sizeof moved / sizeof moved[0]) {
            moved[count++] = ::fcntl(read, F_DUPFD_CLOEXEC, kAbove);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        ::dup2(moved[i], m_ends[i].first);
    }
}

} // namespace usbkey::test
