// Descriptors handed to a child process beside its standard ones: pipes filled with bytes,
// their write ends closed (as a script hands over a secret), and read ends of pipes the
// caller keeps writing to. Each lands on its number in the child; the parent's ends are
// closed when the object goes.
#pragma once

#include <QByteArray>
#include <utility>
#include <vector>

namespace usbkey::test {

struct HandedFd {
    int number;
    QByteArray bytes;
};

class HandedPipes {
public:
    HandedPipes() = default;
    ~HandedPipes();
    HandedPipes(const HandedPipes&) = delete;
    HandedPipes& operator=(const HandedPipes&) = delete;

    // A pipe holding `bytes` for the child's descriptor `number`; false when none was made.
    bool Add(const HandedFd& fd);
    // A read end the caller made, for the child's descriptor `number`; closed here from now on.
    void Hold(int number, int readEnd);
    // In the child, between fork and exec: each end on its number, open across exec. Only
    // calls that are safe there.
    void Hand() const;

private:
    std::vector<std::pair<int, int>> m_ends; // the child's number, the parent's read end
};

} // namespace usbkey::test
