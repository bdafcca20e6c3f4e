/*
 * Brings public keys from certificates, key objects and creation templates into one KeyFacts form
 * that can be compared or hashed byte for byte. Encoded keys are decoded by OpenSSL and go through
 * FactsFromKey; PKCS#11 attributes go through KeyObjectFacts, which ReadKeyFacts feeds from a
 * session and TemplateFacts from a template. Both paths store an RSA modulus without leading zeros
 * and take an EC point out of its DER wrapper, and SamePublicKey and HashOfPublicKey rely on that.
 * Nothing is kept between calls.
 */
#include "KeyFacts.h"

#include "CertInfo.h"

#include <climits>
#include <cstring>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace tarnwick {

namespace {

// A value of nothing but zeros comes back empty, which the callers treat as no modulus.
std::vector<unsigned char> WithoutLeadingZeros(std::vector<unsigned char> bytes) {
    std::size_t first = 0;
    while (first < bytes.size() && bytes[first] == 0) {
        ++first;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(first));
    return bytes;
}

// Expects the modulus already stripped, since a zero first byte would still add eight bits for the
// byte after it. 256 bytes starting with 0x80 give 255 * 8 + 8 = 2048; starting with 0x01 they
// give 2041.
int32_t ModulusBits(const std::vector<unsigned char>& modulus) {
    if (modulus.empty()) {
        return 0;
    }
    int topBits = 0;
    for (unsigned char top = modulus.front(); top != 0; top >>= 1) {
        ++topBits;
    }
    return static_cast<int32_t>((modulus.size() - 1) * 8 + static_cast<std::size_t>(topBits));
}

// The size in bits of a named curve from its DER-encoded OID; 0 for a curve given by
// explicit parameters or not known to OpenSSL.
int32_t CurveBits(const std::vector<unsigned char>& curve) {
    const unsigned char* cursor = curve.data();
    // Explicit parameters are a DER SEQUENCE, not an OID, so decoding fails here and the size
    // stays 0.
    ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(curve.size()));
    if (oid == nullptr) {
        return 0;
    }
    const int nid = OBJ_obj2nid(oid);
    ASN1_OBJECT_free(oid);
    EC_GROUP* group = nid == NID_undef ? nullptr : EC_GROUP_new_by_curve_name(nid);
    const int32_t bits = group != nullptr ? EC_GROUP_get_degree(group) : 0;
    EC_GROUP_free(group);
    return bits;
}

// CKA_EC_POINT is a DER OCTET STRING around the point, but some modules store the bare
// point. A bare uncompressed point has exactly 2 * field bytes + 1 bytes and starts with 4.
std::vector<unsigned char> PointOctets(const std::vector<unsigned char>& value, int32_t bits) {
    // The first byte alone can't decide, because 0x04 is also the DER tag of an OCTET STRING. For
    // a 256-bit curve a bare point has 2 * 32 + 1 = 65 bytes, while the wrapped one has 67 (04 41
    // 04 ...). With bits at 0 the length is unknown and only the DER attempt below is made.
    const std::size_t bare = 2 * ((static_cast<std::size_t>(bits) + 7) / 8) + 1;
    if (bits > 0 && value.size() == bare && value.front() == 0x04) {
        return value;
    }
    const unsigned char* cursor = value.data();
    ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(value.size()));
    std::vector<unsigned char> point;
    // The wrapper must span the whole value; if bytes are left over, the 0x04 was not a tag and
    // the value is kept as it came.
    if (octets != nullptr && cursor == value.data() + value.size()) {
        const unsigned char* data = ASN1_STRING_get0_data(octets);
        point.assign(data, data + ASN1_STRING_length(octets));
    } else {
        point = value;
    }
    ASN1_OCTET_STRING_free(octets);
    return point;
}

// Borrows the key; the caller still frees it. A null key leaves `facts` untouched. True means only
// that there was a key: an unsupported type such as Ed25519 also returns true, with algorithm -1,
// so callers that need a certain type check it.
bool FactsFromKey(EVP_PKEY* key, KeyFacts& facts) {
    if (key == nullptr) {
        return false;
    }
    facts = KeyFacts{};
    facts.bits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
        facts.algorithm = CKK_RSA;
        BIGNUM* modulus = nullptr;
        // OpenSSL allocates the number because the pointer starts null, hence the BN_free.
        // BN_bn2bin writes no leading zeros, the same form WithoutLeadingZeros gives.
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1) {
            facts.modulus.resize(static_cast<std::size_t>(BN_num_bytes(modulus)));
            BN_bn2bin(modulus, facts.modulus.data());
            BN_free(modulus);
        }
        break;
    }
    case EVP_PKEY_EC: {
        facts.algorithm = CKK_EC;
        char name[80] = {};
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr) ==
            1) {
            // The group name may be OpenSSL's short or long name for the curve, so both tables are
            // tried; if neither knows it, the curve stays empty.
            const int nid = OBJ_sn2nid(name) != NID_undef ? OBJ_sn2nid(name) : OBJ_ln2nid(name);
            const ASN1_OBJECT* oid = nid == NID_undef ? nullptr : OBJ_nid2obj(nid);
            const int length = oid == nullptr ? 0 : i2d_ASN1_OBJECT(oid, nullptr);
            if (length > 0) {
                facts.curve.resize(static_cast<std::size_t>(length));
                // i2d_ASN1_OBJECT advances the pointer it is given, so it gets a copy.
                unsigned char* cursor = facts.curve.data();
                i2d_ASN1_OBJECT(oid, &cursor);
            }
        }
        std::size_t length = 0;
        // The first call, without a buffer, only asks for the length.
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) ==
                1 &&
            length > 0) {
            facts.point.resize(length);
            if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, facts.point.data(),
                                                facts.point.size(), &length) != 1) {
                facts.point.clear();
            }
        }
        break;
    }
    case EVP_PKEY_DSA:
        facts.algorithm = CKK_DSA;
        break;
    default:
        facts.algorithm = -1;
        break;
    }
    return true;
}

// The result points into `reads` and is valid only while that vector is unchanged.
const std::vector<unsigned char>* ValueOf(const std::vector<AttributeRead>& reads, CK_ATTRIBUTE_TYPE type) {
    for (const AttributeRead& read : reads) {
        if (read.type == type && read.present) {
            return &read.value;
        }
    }
    return nullptr;
}

} // namespace

bool FactsFromCertificate(const std::vector<unsigned char>& der, KeyFacts& facts) {
    if (der.empty() || der.size() > INT32_MAX) {
        return false;
    }
    const X509Ptr cert = DecodeCertificate(der.data(), static_cast<int32_t>(der.size()));
    // The public key belongs to the certificate, so it is not freed here.
    return cert && FactsFromKey(X509_get0_pubkey(cert.get()), facts);
}

bool FactsFromPublicKeyInfo(const std::vector<unsigned char>& der, KeyFacts& facts) {
    const unsigned char* cursor = der.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size()));
    const bool read = FactsFromKey(key, facts);
    EVP_PKEY_free(key);
    return read;
}

// Attributes that are missing leave their fields empty or 0 instead of failing. For types other
// than RSA and EC only the algorithm is set.
KeyFacts KeyObjectFacts(CK_KEY_TYPE keyType, const std::vector<AttributeRead>& reads) {
    KeyFacts facts;
    facts.algorithm = static_cast<int32_t>(keyType);
    if (keyType == CKK_RSA) {
        if (const auto* modulus = ValueOf(reads, CKA_MODULUS)) {
            facts.modulus = WithoutLeadingZeros(*modulus);
            facts.bits = ModulusBits(facts.modulus);
        }
    } else if (keyType == CKK_EC) {
        if (const auto* info = ValueOf(reads, CKA_PUBLIC_KEY_INFO); info != nullptr && !info->empty()) {
            // Decoded into a separate object, so that an unreadable or non-EC value leaves nothing
            // behind before the fallback to the curve and point attributes.
            KeyFacts fromInfo;
            if (FactsFromPublicKeyInfo(*info, fromInfo) && fromInfo.algorithm == CKK_EC) {
                return fromInfo;
            }
        }
        // The curve comes before the point because PointOctets needs its size to recognise a bare
        // point.
        if (const auto* curve = ValueOf(reads, CKA_EC_PARAMS)) {
            facts.curve = *curve;
            facts.bits = CurveBits(facts.curve);
        }
        if (const auto* point = ValueOf(reads, CKA_EC_POINT); point != nullptr && !point->empty()) {
            facts.point = PointOctets(*point, facts.bits);
        }
    }
    return facts;
}

// Only an unreadable key type makes this fail; any other attribute that can't be read is just
// marked absent.
bool ReadKeyFacts(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, KeyFacts& facts) {
    CK_ULONG keyType = 0;
    if (ReadUlong(session, object, CKA_KEY_TYPE, keyType) != CKR_OK) {
        return false;
    }
    std::vector<AttributeRead> reads;
    for (const CK_ATTRIBUTE_TYPE type :
         keyType == CKK_RSA
             ? std::vector<CK_ATTRIBUTE_TYPE>{CKA_MODULUS}
             : std::vector<CK_ATTRIBUTE_TYPE>{CKA_EC_PARAMS, CKA_EC_POINT, CKA_PUBLIC_KEY_INFO}) {
        // One at a time: a module answers a read of several, one of which the key lacks,
        // without saying which of the others came back.
        AttributeRead read(type, 0);
        read.present = ReadAttribute(session, object, type, read.value) == CKR_OK;
        reads.push_back(std::move(read));
    }
    facts = KeyObjectFacts(keyType, reads);
    return true;
}

KeyFacts TemplateFacts(const Template& tpl) {
    const std::vector<unsigned char>* type = tpl.Value(CKA_KEY_TYPE);
    // Stays -1 when the template has no key type of the right size, which becomes the "none known"
    // algorithm in KeyFacts.
    CK_KEY_TYPE keyType = static_cast<CK_KEY_TYPE>(-1);
    if (type != nullptr && type->size() == sizeof keyType) {
        std::memcpy(&keyType, type->data(), sizeof keyType);
    }
    std::vector<AttributeRead> reads;
    for (const CK_ATTRIBUTE_TYPE attribute : {CKA_MODULUS, CKA_EC_PARAMS, CKA_EC_POINT}) {
        if (const std::vector<unsigned char>* value = tpl.Value(attribute)) {
            AttributeRead read(attribute, 0);
            read.value = *value;
            read.present = true;
            reads.push_back(std::move(read));
        }
    }
    return KeyObjectFacts(keyType, reads);
}

// The emptiness checks keep two keys that both lack a modulus or point from counting as equal.
// Only the reference's modulus is stripped here; the key's must already be. DSA and unknown types
// never match.
bool SamePublicKey(const KeyFacts& reference, const KeyFacts& key) {
    if (reference.algorithm != key.algorithm) {
        return false;
    }
    if (key.algorithm == CKK_RSA) {
        return !key.modulus.empty() && key.modulus == WithoutLeadingZeros(reference.modulus);
    }
    if (key.algorithm == CKK_EC) {
        return !key.point.empty() && key.point == reference.point;
    }
    return false;
}

bool HashOfPublicKey(const KeyFacts& facts, PublicKeyHash& hash) {
    const std::vector<unsigned char>* bytes = nullptr;
    if (facts.algorithm == CKK_RSA) {
        bytes = &facts.modulus;
    } else if (facts.algorithm == CKK_EC) {
        bytes = &facts.point;
    }
    if (bytes == nullptr || bytes->empty()) {
        return false;
    }
    // Only a modulus is stripped, so one padded with a zero byte hashes the same as one without; a
    // point is hashed exactly as stored.
    const std::vector<unsigned char> key = facts.algorithm == CKK_RSA ? WithoutLeadingZeros(*bytes) : *bytes;
    return key.empty() ? false : SHA256(key.data(), key.size(), hash.data()) != nullptr;
}

} // namespace tarnwick
