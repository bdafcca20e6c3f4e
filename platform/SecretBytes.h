#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace usbkey {

// A zero-terminated byte string holding a PIN or password. Its storage is wiped when
// the object is released or cleared; it cannot be copied, only moved, so no stray copy
// survives. Reserve the final size up front: growth would leave an unwiped old block.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::string_view bytes);
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    // Zero-terminated; never null.
    const char* c_str() const { return m_bytes.empty() ? "" : m_bytes.data(); }
    std::size_t size() const { return m_bytes.empty() ? 0 : m_bytes.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {c_str(), size()}; }
    void clear();

    // For the converters: a buffer of `capacity` bytes that will not move while filled.
    std::vector<char>& storageForFill(std::size_t capacity);

private:
    std::vector<char> m_bytes; // bytes plus the terminating zero, or empty
};

// Overwrites memory in a way the optimiser cannot drop.
void WipeBytes(void* data, std::size_t length);

// PINs, passwords and the private keys of PKCS#12 files pass through the process's memory:
// it leaves no core dump and no other process of the user may read its memory. Call first
// thing, before any secret can be in memory. False when the system refused either.
bool KeepSecretsOutOfCoreDumps();

} // namespace usbkey
