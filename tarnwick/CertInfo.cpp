/*
 * Turns certificates into plain values: names, serial number, validity times, fingerprints and DER
 * bytes read from a file. The helpers take OpenSSL objects and return strings or arrays, with an
 * empty result or false on failure. CertificateInfo combines them for the C interface, checking
 * arguments, version and times before it fills the caller's fixed-size buffers. Reading a file is
 * separate: a bounded read comes first, then decoding as DER, then as PEM.
 */
#include "CertInfo.h"

#include "Internal.h"
#include "tarnwick.h"

#include <QString>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

constexpr std::size_t kTextCapacity = 257; // subject, issuer (UTF-16 units) and serial (bytes)
// The number of integers written to each of the caller's two time arrays.
constexpr std::size_t kTimeFields = 9;
// A certificate file bigger than this is not a certificate anybody means to import.
constexpr std::size_t kMaxCertificateFile = TW_MAX_CERT_FILE;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Copies the text, because the data pointer belongs to the BIO and ends with it.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<std::size_t>(length));
}

// Certificate strings come in several encodings; OpenSSL converts them to UTF-8 in a buffer it
// allocates, which must be freed here after the copy. The length is taken from the result, so a
// zero byte inside the value does not cut it short.
std::string Asn1StringUtf8(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0 || utf8 == nullptr) {
        return {};
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

} // namespace

// Decoding moves the pointer it is given, hence the separate cursor. Bytes after the certificate
// are not an error.
X509Ptr DecodeCertificate(const uint8_t* der, int32_t length) {
    if (der == nullptr || length <= 0) {
        return nullptr;
    }
    const unsigned char* cursor = der;
    return X509Ptr(d2i_X509(nullptr, &cursor, length));
}

// The first call only measures and the second one writes. The second call advances its pointer, so
// it gets a cursor while the vector keeps the start of the data.
std::vector<unsigned char> EncodeCertificate(const X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) {
        return {};
    }
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_X509(cert, &cursor) != length) {
        return {};
    }
    return der;
}

std::string Rfc4514Name(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || name == nullptr) {
        return {};
    }
    // RFC 2253 output is RFC 4514 output; only the escaping of bytes above 0x7F is dropped
    // so that Chinese names stay readable instead of turning into \E4\B8... sequences.
    const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
    if (X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) {
        return {};
    }
    return BioText(bio.get());
}

// Prefers the common name and falls back to the full distinguished name when there is none or when
// it is empty, so a certificate without one still gets a title.
std::string DisplayName(const X509_NAME* name) {
    if (name == nullptr) {
        return {};
    }
    // The last common name in encoding order is the most specific one, the one RFC 4514
    // puts first.
    int found = -1;
    // Each search starts after the previous hit and a negative index ends it. With common names at
    // positions 2 and 4 the loop leaves 4 in found.
    for (int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1); index >= 0;
         index = X509_NAME_get_index_by_NID(name, NID_commonName, index)) {
        found = index;
    }
    if (found >= 0) {
        std::string common = Asn1StringUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, found)));
        if (!common.empty()) {
            return common;
        }
    }
    return Rfc4514Name(name);
}

// Goes through a big number because a serial can be longer than the built-in integers. The digits
// come in whole bytes, so a serial of 10 reads "0A", and a negative one begins with a minus sign.
std::string SerialHex(const X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (serial == nullptr) {
        return {};
    }
    BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
    if (number == nullptr) {
        return {};
    }
    std::string text;
    if (char* hex = BN_bn2hex(number)) {
        text = hex;
        OPENSSL_free(hex);
    }
    BN_free(number);
    return text;
}

bool TimeFields(const ASN1_TIME* time, UtcFields& fields) {
    struct tm parts {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return false;
    }
    // struct tm counts years from 1900 and months from 0: 124 and 2 become 2024 and 3. The order
    // here, year to second, is what FormatUtc and the caller's arrays rely on.
    fields = {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
              parts.tm_hour,        parts.tm_min,     parts.tm_sec};
    return true;
}

// Pads with zeros, as in "2024-03-05 07:08:09". It names no time zone; the dialog adds that
// itself.
std::string FormatUtc(const UtcFields& fields) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", fields[0], fields[1], fields[2],
                  fields[3], fields[4], fields[5]);
    return text;
}

// Writes two capital digits per byte with colons between them, so the 20 bytes of SHA-1 give 59
// characters.
std::string Fingerprint(const X509* cert, const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (cert == nullptr || X509_digest(cert, md, digest, &length) != 1) {
        return {};
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) {
            text += ':';
        }
        // The high half of the byte comes first: 0x3C gives "3", then "C".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

// The capacity counts UTF-16 units including the terminator, so 257 leaves room for 256. Longer
// text is cut without notice, and the output is terminated whenever there is room for at least one
// unit.
void CopyUtf16(const std::string& utf8, char16_t* out, std::size_t capacity) {
    if (out == nullptr || capacity == 0) {
        return;
    }
    const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    std::size_t count = std::min(static_cast<std::size_t>(text.size()), capacity - 1);
    // A character outside the basic plane takes two units. If the cut falls between them, the
    // first half is dropped too, so the output does not end in half a character.
    if (count > 0 && count < static_cast<std::size_t>(text.size()) &&
        text.at(static_cast<qsizetype>(count - 1)).isHighSurrogate()) {
        --count;
    }
    std::memcpy(out, text.utf16(), count * sizeof(char16_t));
    out[count] = u'\0';
}

// Reads at most maxBytes and changes the output vector only on success. A false result with
// tooLarge set means the limit was exceeded; without it, the file could not be opened or read or
// is not a regular file.
bool ReadWholeFile(const char* path, std::size_t maxBytes, std::vector<unsigned char>& bytes,
                   bool& tooLarge) {
    tooLarge = false;
    // Not blocking at the open: a FIFO (or a device) named by the caller would otherwise
    // hang the program with the library's lock held. Only a regular file is read.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    // Refuses by the reported size before memory is reserved for the content.
    if (ok && static_cast<std::size_t>(info.st_size) > maxBytes) {
        tooLarge = true;
        ok = false;
    }
    std::vector<unsigned char> content;
    if (ok) {
        // The size is a hint only: the file may change while it is read. One byte more than
        // expected tells whether it grew.
        std::size_t filled = 0;
        content.resize(static_cast<std::size_t>(info.st_size) + 1);
        for (;;) {
            // A full buffer means the file grew. With a limit of 100 and a reported size of 60 the
            // buffer goes from 61 to 101 bytes; filling those as well proves that the file exceeds
            // the limit.
            if (filled == content.size()) {
                if (content.size() > maxBytes) {
                    tooLarge = true;
                    ok = false;
                    break;
                }
                content.resize(std::min(content.size() * 2, maxBytes + 1));
            }
            const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
            // A signal interrupted the read before it delivered data, so it is simply repeated.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                ok = false;
                break;
            }
            if (got == 0) {
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        // Cuts off the spare byte, and more if the file shrank meanwhile.
        content.resize(filled);
    }
    ::close(fd);
    if (ok) {
        bytes = std::move(content);
    }
    return ok;
}

// Stores the DER of one certificate and leaves the output untouched on failure. A file over the
// size limit is reported as an invalid certificate, not as unreadable.
int32_t ReadCertificateFile(const char* path, std::vector<unsigned char>& der) {
    if (path == nullptr) {
        return TW_ARGUMENTS_BAD;
    }
    std::vector<unsigned char> content;
    bool tooLarge = false;
    if (!ReadWholeFile(path, kMaxCertificateFile, content, tooLarge)) {
        return tooLarge ? TW_CERT_INVALID : TW_FILE_UNREADABLE;
    }
    // DER first: the bytes of a binary .cer are kept exactly as the file holds them.
    if (!content.empty() && content.size() <= static_cast<std::size_t>(INT32_MAX)) {
        const unsigned char* cursor = content.data();
        if (X509Ptr cert{d2i_X509(nullptr, &cursor, static_cast<long>(content.size()))}) {
            // The cursor now stands just behind the certificate, so trailing bytes in the file are
            // not taken along.
            der.assign(static_cast<const unsigned char*>(content.data()), cursor);
            return TW_OK;
        }
    }
    // PEM: the first certificate block, skipping any text around it (as `openssl x509
    // -text` writes). The decoded block is the certificate's own DER.
    BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!bio) {
        return TW_CERT_INVALID;
    }
    // Blocks of other kinds, such as a private key ahead of the certificate, are freed and passed
    // over. The loop ends at the first certificate block or when no further block can be read.
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            return TW_CERT_INVALID;
        }
        const bool isCertificate = std::strcmp(name, PEM_STRING_X509) == 0 ||
                                   std::strcmp(name, PEM_STRING_X509_OLD) == 0 ||
                                   std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
        int32_t status = TW_CERT_INVALID;
        if (isCertificate) {
            const unsigned char* cursor = data;
            if (X509Ptr cert{d2i_X509(nullptr, &cursor, length)}) {
                // A trusted certificate block carries extra data behind the certificate; copying
                // up to the cursor leaves it out.
                der.assign(static_cast<const unsigned char*>(data), cursor);
                status = TW_OK;
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        // The first certificate block decides the result even when it is damaged; later blocks are
        // not tried in its place.
        if (isCertificate) {
            return status;
        }
    }
}

} // namespace tarnwick

using namespace tarnwick;

namespace {

// All outputs are required. The two name buffers need 257 UTF-16 units each, the serial 257 bytes
// and each time array nine integers, since no sizes are passed in.
int32_t CertificateInfo(const uint8_t* cert, int32_t length, tw_char16* subject, tw_char16* issuer,
                        int32_t* version, char* serial, int32_t* validFrom, int32_t* validTo) {
    if (cert == nullptr || length <= 0 || subject == nullptr || issuer == nullptr || version == nullptr ||
        serial == nullptr || validFrom == nullptr || validTo == nullptr) {
        return TW_ARGUMENTS_BAD;
    }
    const X509Ptr x509 = DecodeCertificate(cert, length);
    if (!x509) {
        return TW_CERT_INVALID;
    }
    const long rawVersion = X509_get_version(x509.get());
    UtcFields from{};
    UtcFields to{};
    // The raw version counts from zero, so 0 to 2 stand for versions 1 to 3 and other values are
    // refused.
    if (rawVersion < 0 || rawVersion > 2 || !TimeFields(X509_get0_notBefore(x509.get()), from) ||
        !TimeFields(X509_get0_notAfter(x509.get()), to)) {
        return TW_CERT_INVALID;
    }
    // Everything is decoded before the first output is written, so a failure leaves the
    // caller's buffers as they were.
    CopyUtf16(DisplayName(X509_get_subject_name(x509.get())), subject, kTextCapacity);
    CopyUtf16(DisplayName(X509_get_issuer_name(x509.get())), issuer, kTextCapacity);
    *version = static_cast<int32_t>(rawVersion + 1);
    const std::string serialText = SerialHex(x509.get());
    // Keeps at most 256 digits, leaving the last byte for the terminator.
    const std::size_t serialLength = std::min(serialText.size(), kTextCapacity - 1);
    std::memcpy(serial, serialText.data(), serialLength);
    serial[serialLength] = '\0';
    for (std::size_t i = 0; i < kTimeFields; ++i) {
        // Entries beyond the decoded fields are set to 0, so the caller finds no leftovers in its
        // arrays.
        validFrom[i] = i < from.size() ? from[i] : 0;
        validTo[i] = i < to.size() ? to[i] : 0;
    }
    return TW_OK;
}

} // namespace

extern "C" TARNWICK_API int32_t helper_get_cert_info(const uint8_t* cert, int32_t length, tw_char16* subject,
                                                     tw_char16* issuer, int32_t* version, char* serial,
                                                     int32_t* validFrom, int32_t* validTo) {
    return Guarded([&]() -> int32_t {
        return CertificateInfo(cert, length, subject, issuer, version, serial, validFrom, validTo);
    });
}
