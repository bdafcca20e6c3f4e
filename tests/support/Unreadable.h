// Making a file unreadable for a test that runs as root, whom permissions do not stop.
#pragma once

#include <array>
#include <cstring>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace usbkey::test {

// While it lives, the calling thread obeys file permissions even as root: it gives up the
// capabilities that override them (and keeps them in reserve, so they come back after).
// Child processes started meanwhile get them back at exec; see DropOverrideForChildren.
class PermissionsObeyed {
public:
    PermissionsObeyed() {
        if (::geteuid() != 0) {
            m_active = true;
            return;
        }
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header, m_saved.data()) != 0) {
            return;
        }
        std::array<__user_cap_data_struct, 2> reduced = m_saved;
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            reduced[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
        }
        m_active = m_dropped = ::syscall(SYS_capset, &header, reduced.data()) == 0;
    }
    ~PermissionsObeyed() {
        if (m_dropped) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            ::syscall(SYS_capset, &header, m_saved.data());
        }
    }
    PermissionsObeyed(const PermissionsObeyed&) = delete;
    PermissionsObeyed& operator=(const PermissionsObeyed&) = delete;

    // False when the process could not give them up: the test cannot make a file unreadable.
    bool active() const { return m_active; }

private:
    std::array<__user_cap_data_struct, 2> m_saved{};
    bool m_active = false;
    bool m_dropped = false;
};

// For good, for this process and every program it starts: root's children obey file
// permissions too. Only for a test process that needs nothing more of root afterwards.
inline bool DropOverrideForChildren() {
    if (::geteuid() != 0) {
        return true;
    }
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            return false;
        }
    }
    return true;
}

} // namespace usbkey::test
