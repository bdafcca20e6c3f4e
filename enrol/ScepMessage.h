#pragma once

// The pieces of a SCEP message (RFC 8894, section 3): a CMS SignedData whose signed
// attributes say what the message is, around an EnvelopedData that carries its content.
// Both sides are here, as the exchange is symmetric: the client signs and envelopes its
// request and opens the CA's answer.

#include "OpenSslOwners.h"

#include <QByteArray>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>
#include <vector>

namespace usbkey::scep {

using CertPtr = X509Ptr;

// messageType values.
inline constexpr std::string_view kCertRep = "3";
inline constexpr std::string_view kRenewalReq = "17";
inline constexpr std::string_view kUpdateReq = "18";
inline constexpr std::string_view kPkcsReq = "19";
inline constexpr std::string_view kCertPoll = "20";
// pkiStatus values.
inline constexpr std::string_view kSuccess = "0";
inline constexpr std::string_view kFailure = "2";
inline constexpr std::string_view kPending = "3";

// The signed attributes; an empty one is left out of a message and was absent in one read.
struct Attributes {
    std::string messageType;
    std::string pkiStatus;
    std::string failInfo;
    std::string transactionId;
    QByteArray senderNonce;
    QByteArray recipientNonce;
};

// Bytes wiped when released, for what carries the challenge or a request.
struct WipedBytes {
    std::vector<unsigned char> bytes;
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes();
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

// The DER encoding of an OpenSSL object by its i2d function; empty when it fails.
template <typename Object, typename Encoder> QByteArray Der(Encoder encode, Object* object) {
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    QByteArray bytes = length > 0 ? QByteArray(reinterpret_cast<const char*>(der), length) : QByteArray();
    OPENSSL_free(der);
    return bytes;
}

// An EnvelopedData (DER ContentInfo) of `content` for `recipient`'s RSA key.
QByteArray Envelope(std::string_view content, X509* recipient, const EVP_CIPHER* cipher);
// The content of an EnvelopedData for `cert`, opened with `key`. False when it cannot be.
bool OpenEnvelope(const QByteArray& envelope, EVP_PKEY* key, X509* cert, WipedBytes& content);

// A SignedData (DER ContentInfo) of `content`, signed by `key` under `signer` (which goes in
// the message), with the attributes. Empty when the key failed to sign.
QByteArray Sign(const QByteArray& content, X509* signer, EVP_PKEY* key, const EVP_MD* digest,
                const Attributes& attributes);

// Checks a SignedData's signature and reads its content and attributes. With `signers`,
// only a signature by one of those counts; without, the certificate in the message signs,
// which comes back in `signer` (a CA reading a request).
enum class ReadResult { Ok, Malformed, BadSignature };
ReadResult Read(const QByteArray& message, const std::vector<X509*>& signers, QByteArray& content,
                Attributes& attributes, CertPtr* signer = nullptr);

// A degenerate SignedData that carries only certificates, and the certificates of one.
QByteArray CertsOnly(const std::vector<X509*>& certs);
std::vector<CertPtr> CertsOf(std::string_view degenerate);

// A fresh nonce of 16 random bytes.
QByteArray Nonce();

} // namespace usbkey::scep
