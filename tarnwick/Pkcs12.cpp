#include "Pkcs12.h"

#include "CertInfo.h"
#include "Internal.h"
#include "LegacyProviders.h"
#include "tarnwick.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>

namespace tarnwick {

namespace {

// PKCS#12 files are a few kilobytes; a large limit still keeps a wrong choice of file
// (a disk image, say) from being read into memory whole.
constexpr std::size_t kMaxPkcs12File = TW_MAX_PKCS12_FILE;

ParsedPkcs12 g_parsed;

struct Pkcs12Deleter {
    void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};

// Tells a wrong password from a damaged file after PKCS12_parse failed. With an integrity
// MAC the password is checked directly; without one a decryption failure is the only sign
// of a wrong password, so it counts as one.
int32_t ParseFailureStatus(PKCS12* p12, const char* password) {
    if (!PKCS12_mac_present(p12)) {
        return TW_PKCS12_BAD_PASSWORD;
    }
    const bool macMatches = PKCS12_verify_mac(p12, password, -1) == 1 ||
                            (*password == '\0' && PKCS12_verify_mac(p12, nullptr, 0) == 1);
    return macMatches ? TW_PKCS12_INVALID : TW_PKCS12_BAD_PASSWORD;
}

} // namespace

const ParsedPkcs12* CurrentPkcs12() {
    return g_parsed.key != nullptr && g_parsed.cert != nullptr ? &g_parsed : nullptr;
}

void ReleasePkcs12() {
    // EVP_PKEY_free clears the key's private numbers before their memory is returned.
    EVP_PKEY_free(g_parsed.key);
    X509_free(g_parsed.cert);
    g_parsed = {};
}

int32_t ParsePkcs12Bytes(const unsigned char* bytes, std::size_t length, const char* password,
                         int32_t& parsed) {
    parsed = 0;
    ReleasePkcs12();
    // Most PKCS#12 files made on Windows protect the certificates with RC2-40.
    usbkey::LoadLegacyProviders();
    if (bytes == nullptr || length == 0 || length > static_cast<std::size_t>(INT32_MAX)) {
        return TW_PKCS12_INVALID;
    }
    const unsigned char* cursor = bytes;
    std::unique_ptr<PKCS12, Pkcs12Deleter> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(length)));
    if (!p12) {
        ERR_clear_error();
        return TW_PKCS12_INVALID;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (PKCS12_parse(p12.get(), password, &key, &cert, &others) != 1) {
        const int32_t status = ParseFailureStatus(p12.get(), password);
        ERR_clear_error();
        return status;
    }
    // Certificates of the chain are not imported; only the key's own certificate is.
    sk_X509_pop_free(others, X509_free);
    ERR_clear_error();
    if (key != nullptr && cert != nullptr && X509_check_private_key(cert, key) == 1) {
        g_parsed.key = key;
        g_parsed.cert = cert;
        parsed = 1;
        return TW_OK;
    }
    // A file with only certificates (or a key without its certificate) is read correctly
    // but holds nothing to import.
    ERR_clear_error();
    EVP_PKEY_free(key);
    X509_free(cert);
    return TW_OK;
}

} // namespace tarnwick

using namespace tarnwick;

namespace {

int32_t ParseFile(const char* path, const char* password, int32_t* parsed) {
    // Whatever happens, the content of an earlier file is gone: an import must never pick
    // up a key from a file other than the one the user just chose.
    ReleasePkcs12();
    if (path == nullptr || password == nullptr || parsed == nullptr) {
        return TW_ARGUMENTS_BAD;
    }
    *parsed = 0;
    std::vector<unsigned char> content;
    bool tooLarge = false;
    if (!ReadWholeFile(path, kMaxPkcs12File, content, tooLarge)) {
        return tooLarge ? TW_PKCS12_INVALID : TW_FILE_UNREADABLE;
    }
    int32_t flag = 0;
    const int32_t status = ParsePkcs12Bytes(content.data(), content.size(), password, flag);
    *parsed = flag;
    return status;
}

} // namespace

extern "C" TARNWICK_API int32_t pkcs12_file_parse(const char* path, const char* password, int32_t* parsed) {
    return Guarded([&]() -> int32_t { return ParseFile(path, password, parsed); });
}
