#include "SecretBytes.h"

#include <openssl/crypto.h>
#include <utility>

namespace usbkey {

void WipeBytes(void* data, std::size_t length) {
    if (data != nullptr && length != 0) {
        OPENSSL_cleanse(data, length);
    }
}

SecretBytes::SecretBytes(std::string_view bytes) {
    m_bytes.reserve(bytes.size() + 1);
    m_bytes.assign(bytes.begin(), bytes.end());
    m_bytes.push_back('\0');
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {
    other.m_bytes.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() {
    clear();
}

void SecretBytes::clear() {
    WipeBytes(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

std::vector<char>& SecretBytes::storageForFill(std::size_t capacity) {
    clear();
    std::vector<char>().swap(m_bytes);
    m_bytes.reserve(capacity);
    return m_bytes;
}

} // namespace usbkey
