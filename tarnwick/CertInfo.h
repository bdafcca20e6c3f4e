// Reading X.509 certificates: the decoding shared by helper_get_cert_info, the certificate
// dialog and the store. Everything here works on DER bytes handed in by a caller we do not
// trust, so every function answers a bad input with an empty result, never a crash.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <openssl/x509.h>
#include <string>
#include <vector>

namespace tarnwick {

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Decodes one DER certificate; null for a null pointer, a length below 1 or bytes that
// are not a certificate.
X509Ptr DecodeCertificate(const uint8_t* der, int32_t length);

// DER encoding of a certificate; empty when it cannot be encoded.
std::vector<unsigned char> EncodeCertificate(const X509* cert);

// The name as a person reads it: its (most specific) common name when it has a non-empty
// one, else the whole name in RFC 4514 form. UTF-8.
std::string DisplayName(const X509_NAME* name);

// The whole name in RFC 4514 form (most specific attribute first), UTF-8, with non-ASCII
// characters kept as they are rather than escaped.
std::string Rfc4514Name(const X509_NAME* name);

// Serial number in upper-case hexadecimal, two digits per byte ("0A1B"); a negative
// serial (which some old issuers produced) keeps its sign.
std::string SerialHex(const X509* cert);

// Calendar fields of a certificate time in UTC: year, month, day, hour, minute, second.
// False when the time cannot be read.
using UtcFields = std::array<int, 6>;
bool TimeFields(const ASN1_TIME* time, UtcFields& fields);

// "2021-03-05 00:00:00" from the fields above.
std::string FormatUtc(const UtcFields& fields);

// Upper-case colon-separated digest of the DER encoding ("AB:CD:...").
std::string Fingerprint(const X509* cert, const EVP_MD* md);

// Copies UTF-8 text into a UTF-16 buffer of `capacity` units, always zero-terminated,
// never splitting a surrogate pair; invalid UTF-8 becomes U+FFFD.
void CopyUtf16(const std::string& utf8, char16_t* out, std::size_t capacity);

// Reads a whole regular file of at most `maxBytes`. False when it cannot be read or is
// larger; `tooLarge` tells the two apart.
bool ReadWholeFile(const char* path, std::size_t maxBytes, std::vector<unsigned char>& bytes, bool& tooLarge);

} // namespace tarnwick
