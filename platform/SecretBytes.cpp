#include "SecretBytes.h"

#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <utility>

namespace usbkey {

bool KeepSecretsOutOfCoreDumps() {
    // Not dumpable: no core file whatever the limit or the core pattern says (a pattern that
    // pipes to a crash collector ignores the size limit), and no ptrace or /proc/<pid>/mem
    // access for the user's other processes. The limit of 0 holds for any program we start.
    const bool notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    const rlimit none{0, 0};
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return notDumpable && noCore;
}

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
