/*
 * Builds and reads SCEP messages with OpenSSL's CMS and PKCS7 calls, passing them in and out as
 * DER bytes. On the way out, Envelope encrypts the content for a recipient, and Sign wraps bytes
 * with the attributes in a SignedData. On the way in, Read checks the signature before it hands
 * back content or attributes, and OpenEnvelope decrypts an envelope. CertsOnly and CertsOf write
 * and read bundles of certificates without a signer. Failures come back as an empty result, false
 * or a ReadResult, not as an exception carrying OpenSSL's error. The attribute identifiers are the
 * only state the calls share.
 */
#include "ScepMessage.h"

#include "LegacyProviders.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>

namespace usbkey::scep {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
// Frees the stack but not the certificates in it, which stay with whoever put them there. Freeing
// them here too would release the callers' certificates a second time.
struct CertStackFree {
    void operator()(STACK_OF(X509) * certs) const { sk_X509_free(certs); }
};
using CertStackPtr = std::unique_ptr<STACK_OF(X509), CertStackFree>;
struct Pkcs7Free {
    void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};

// The attributes' object identifiers (RFC 8894, section 3.2.1), made once.
struct Oids {
    // The 1 makes OBJ_txt2obj read the text as dotted numbers only, never as a registered object
    // name.
    ASN1_OBJECT* messageType = OBJ_txt2obj("2.16.840.1.113733.1.9.2", 1);
    ASN1_OBJECT* pkiStatus = OBJ_txt2obj("2.16.840.1.113733.1.9.3", 1);
    ASN1_OBJECT* failInfo = OBJ_txt2obj("2.16.840.1.113733.1.9.4", 1);
    ASN1_OBJECT* senderNonce = OBJ_txt2obj("2.16.840.1.113733.1.9.5", 1);
    ASN1_OBJECT* recipientNonce = OBJ_txt2obj("2.16.840.1.113733.1.9.6", 1);
    ASN1_OBJECT* transactionId = OBJ_txt2obj("2.16.840.1.113733.1.9.7", 1);
    ~Oids() {
        for (ASN1_OBJECT* oid :
             {messageType, pkiStatus, failInfo, senderNonce, recipientNonce, transactionId}) {
            ASN1_OBJECT_free(oid);
        }
    }
};
// Built on the first call, and by one thread only even when several arrive at once, since a
// function's static is initialised once. The destructor frees the objects at exit, so callers only
// borrow them.
const Oids& TheOids() {
    static const Oids oids;
    return oids;
}

// The BIO reads the caller's memory in place, so that memory must outlive it. Empty input gets ""
// because BIO_new_mem_buf refuses a null pointer, which an empty view may hold.
BioPtr ReadBio(const void* data, std::size_t size) {
    return BioPtr(BIO_new_mem_buf(size == 0 ? "" : data, static_cast<int>(size)));
}

QByteArray BioBytes(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? QByteArray(data, static_cast<qsizetype>(length)) : QByteArray();
}

QByteArray CmsToDer(CMS_ContentInfo* cms) {
    return Der(i2d_CMS_ContentInfo, cms);
}

CmsPtr CmsFromDer(const QByteArray& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    return CmsPtr(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
}

// An empty value counts as success and adds nothing, so Sign can pass all its attributes through
// without asking which ones this message type uses.
bool AddText(CMS_SignerInfo* info, const ASN1_OBJECT* oid, const std::string& text) {
    return text.empty() || CMS_signed_add1_attr_by_OBJ(info, oid, V_ASN1_PRINTABLESTRING, text.data(),
                                                       static_cast<int>(text.size())) == 1;
}

bool AddOctets(CMS_SignerInfo* info, const ASN1_OBJECT* oid, const QByteArray& bytes) {
    return bytes.isEmpty() || CMS_signed_add1_attr_by_OBJ(info, oid, V_ASN1_OCTET_STRING, bytes.constData(),
                                                          static_cast<int>(bytes.size())) == 1;
}

// The first value of a signed attribute, of any string type; empty when absent.
QByteArray AttributeBytes(CMS_SignerInfo* info, const ASN1_OBJECT* oid) {
    // The search starts after index -1, that is from the beginning, so the first attribute with
    // this identifier is taken.
    const int at = CMS_signed_get_attr_by_OBJ(info, oid, -1);
    X509_ATTRIBUTE* attribute = at < 0 ? nullptr : CMS_signed_get_attr(info, at);
    if (attribute == nullptr || X509_ATTRIBUTE_count(attribute) < 1) {
        return {};
    }
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    // A boolean, a null and an object identifier are not kept as an ASN1_STRING in the value's
    // union, so reading them as one would misinterpret memory. They are treated like an absent
    // attribute.
    if (value == nullptr || value->type == V_ASN1_BOOLEAN || value->type == V_ASN1_NULL ||
        value->type == V_ASN1_OBJECT || value->value.asn1_string == nullptr) {
        return {};
    }
    const ASN1_STRING* text = value->value.asn1_string;
    return QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)), ASN1_STRING_length(text));
}

} // namespace

WipedBytes::~WipedBytes() {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

QByteArray Envelope(std::string_view content, X509* recipient, const EVP_CIPHER* cipher) {
    const CertStackPtr recipients(sk_X509_new_null());
    const BioPtr in = ReadBio(content.data(), content.size());
    // The push returns the new number of entries, so zero or less means failure. The stack only
    // borrows the recipient.
    if (!recipients || !in || sk_X509_push(recipients.get(), recipient) <= 0) {
        return {};
    }
    // CMS_BINARY keeps the content byte for byte; without it OpenSSL would translate line endings
    // as for MIME text and corrupt DER.
    const CmsPtr cms(CMS_encrypt(recipients.get(), in.get(), cipher, CMS_BINARY));
    ERR_clear_error();
    return cms ? CmsToDer(cms.get()) : QByteArray();
}

bool OpenEnvelope(const QByteArray& envelope, EVP_PKEY* key, X509* cert, WipedBytes& content) {
    // CAs that follow the older SCEP drafts (Debian's scepserver among them) encrypt their
    // answer with single DES. The answer holds only the issued certificate, which is public;
    // what we encrypt uses AES or 3DES.
    LoadLegacyProviders();
    const CmsPtr cms = CmsFromDer(envelope);
    // Secure memory is wiped when freed: the content may be a request with its challenge.
    const BioPtr out(BIO_new(BIO_s_secmem()));
    // The certificate picks out which recipient entry of the envelope belongs to this key. On
    // failure the function returns before touching the content argument.
    const bool opened = cms && out && CMS_decrypt(cms.get(), key, cert, nullptr, out.get(), CMS_BINARY) == 1;
    ERR_clear_error();
    if (!opened) {
        return false;
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    content.bytes.assign(data, data + std::max(length, 0L));
    return true;
}

QByteArray Sign(const QByteArray& content, X509* signer, EVP_PKEY* key, const EVP_MD* digest,
                const Attributes& attributes) {
    const Oids& oids = TheOids();
    // CMS_PARTIAL postpones the signature until CMS_final. The attributes must be in place by
    // then, because the signature covers them and not the content directly.
    const CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY));
    CMS_SignerInfo* info =
        cms ? CMS_add1_signer(cms.get(), signer, key, digest, CMS_BINARY | CMS_NOSMIMECAP) : nullptr;
    const BioPtr in = ReadBio(content.constData(), static_cast<std::size_t>(content.size()));
    // The chain stops at the first step that fails, so CMS_final, where the key signs, runs only
    // once all the attributes are in. The signer info belongs to the CMS object and is not freed
    // here.
    const bool signedOk = info != nullptr && in && AddText(info, oids.messageType, attributes.messageType) &&
                          AddText(info, oids.pkiStatus, attributes.pkiStatus) &&
                          AddText(info, oids.failInfo, attributes.failInfo) &&
                          AddText(info, oids.transactionId, attributes.transactionId) &&
                          AddOctets(info, oids.senderNonce, attributes.senderNonce) &&
                          AddOctets(info, oids.recipientNonce, attributes.recipientNonce) &&
                          CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) == 1;
    ERR_clear_error();
    return signedOk ? CmsToDer(cms.get()) : QByteArray();
}

ReadResult Read(const QByteArray& message, const std::vector<X509*>& signers, QByteArray& content,
                Attributes& attributes, CertPtr* signer) {
    // Both outputs are emptied first and filled only after the signature holds, so a caller never
    // sees values from a rejected message or an earlier call.
    content.clear();
    attributes = {};
    const CmsPtr cms = CmsFromDer(message);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        ERR_clear_error();
        return ReadResult::Malformed;
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    // Exactly one signer is required, so the attributes read below are certain to come from the
    // signer whose signature was verified.
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1) {
        return ReadResult::Malformed;
    }
    const CertStackPtr trusted(sk_X509_new_null());
    for (X509* cert : signers) {
        if (!trusted || sk_X509_push(trusted.get(), cert) <= 0) {
            return ReadResult::Malformed;
        }
    }
    // An answer without content (a failure, a pending request) is signed over nothing.
    ASN1_OCTET_STRING** inner = CMS_get0_content(cms.get());
    // CMS_verify fails when a message has no content and none is supplied, hence the empty BIO.
    // For example, a pending answer with pkiStatus "3" and no content verifies over zero bytes and
    // returns Ok with empty content.
    const bool detached = inner == nullptr || *inner == nullptr;
    const BioPtr empty = detached ? ReadBio("", 0) : BioPtr();
    const BioPtr out(BIO_new(BIO_s_mem()));
    // The certificates are pinned, so their chains are not what vouches for them.
    const unsigned int flags =
        CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | (signers.empty() ? 0U : static_cast<unsigned>(CMS_NOINTERN));
    // With signers given, CMS_NOINTERN stops the lookup from using certificates inside the
    // message, so a sender cannot vouch for itself. With none given, Ok proves only that the
    // message matches the certificate it carries; whether that certificate is acceptable is for
    // the caller to decide.
    if (!out || CMS_verify(cms.get(), signers.empty() ? nullptr : trusted.get(), nullptr, empty.get(),
                           out.get(), flags) != 1) {
        ERR_clear_error();
        return ReadResult::BadSignature;
    }
    content = BioBytes(out.get());
    const Oids& oids = TheOids();
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, 0);
    attributes.messageType = AttributeBytes(info, oids.messageType).toStdString();
    attributes.pkiStatus = AttributeBytes(info, oids.pkiStatus).toStdString();
    attributes.failInfo = AttributeBytes(info, oids.failInfo).toStdString();
    attributes.transactionId = AttributeBytes(info, oids.transactionId).toStdString();
    attributes.senderNonce = AttributeBytes(info, oids.senderNonce);
    attributes.recipientNonce = AttributeBytes(info, oids.recipientNonce);
    if (signer != nullptr) {
        STACK_OF(X509)* found = CMS_get0_signers(cms.get());
        X509* first = found != nullptr && sk_X509_num(found) > 0 ? sk_X509_value(found, 0) : nullptr;
        // The found certificate belongs to the CMS object, so it needs its own reference to
        // outlive this call. Only the stack is freed afterwards.
        if (first != nullptr && X509_up_ref(first) == 1) {
            signer->reset(first);
        }
        sk_X509_free(found);
    }
    return ReadResult::Ok;
}

QByteArray CertsOnly(const std::vector<X509*>& certs) {
    const std::unique_ptr<PKCS7, Pkcs7Free> p7(PKCS7_new());
    // The type must be set before the content and certificates can be added. No signer is ever
    // added, which is what makes the result degenerate.
    if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
        PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1) {
        return {};
    }
    for (X509* cert : certs) {
        if (PKCS7_add_certificate(p7.get(), cert) != 1) {
            return {};
        }
    }
    return Der(i2d_PKCS7, p7.get());
}

std::vector<CertPtr> CertsOf(std::string_view degenerate) {
    std::vector<CertPtr> certs;
    const auto* cursor = reinterpret_cast<const unsigned char*>(degenerate.data());
    const std::unique_ptr<PKCS7, Pkcs7Free> p7(
        d2i_PKCS7(nullptr, &cursor, static_cast<long>(degenerate.size())));
    ERR_clear_error();
    // Unreadable input, another PKCS7 type and a bundle without certificates all give an empty
    // list, so callers cannot tell them apart.
    if (!p7 || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) {
        return certs;
    }
    STACK_OF(X509)* carried = p7->d.sign->cert;
    for (int i = 0; carried != nullptr && i < sk_X509_num(carried); ++i) {
        X509* cert = sk_X509_value(carried, i);
        // Each certificate gets its own reference because freeing the PKCS7 releases the ones it
        // holds.
        if (X509_up_ref(cert) == 1) {
            certs.emplace_back(cert);
        }
    }
    return certs;
}

QByteArray Nonce() {
    QByteArray nonce(16, '\0');
    // Callers should check for an empty result: AddOctets skips empty bytes, so Sign would
    // otherwise succeed with a message that has no nonce.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
        return {};
    }
    return nonce;
}

} // namespace usbkey::scep
