// What keeps the keys' numbering still while an operation works with a key handle. A key
// handle names the n-th key of the last discovery; a rebuild of the key list renumbers the
// keys, so an operation that still holds a handle takes a lease, and a rebuild asked for
// while any lease is out waits until the last one is returned.
//
// A lease may be handed to a worker thread and outlive the window's wait for it (an
// import whose key stopped answering): the keys stay as they are until the worker ends,
// so it never acts on a key renumbered under it.
#pragma once

#include <atomic>
#include <memory>

namespace usbkey {

class KeyLeases {
public:
    class Lease {
    public:
        Lease() = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&& other) noexcept {
            Release();
            m_count = std::move(other.m_count);
            return *this;
        }
        ~Lease() { Release(); }

        void Release() {
            if (m_count) {
                m_count->fetch_sub(1);
                m_count.reset();
            }
        }

    private:
        friend class KeyLeases;
        explicit Lease(std::shared_ptr<std::atomic<int>> count) : m_count(std::move(count)) {
            m_count->fetch_add(1);
        }
        std::shared_ptr<std::atomic<int>> m_count;
    };

    Lease Take() { return Lease(m_count); }
    // Any thread may return a lease; the window asks on its own thread.
    bool Held() const { return m_count->load() > 0; }

private:
    // Shared with the leases, so that one outliving the window returns itself safely.
    std::shared_ptr<std::atomic<int>> m_count = std::make_shared<std::atomic<int>>(0);
};

} // namespace usbkey
