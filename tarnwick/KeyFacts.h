// What a public key is, read from a certificate or from a key object on the key: its
// algorithm and size for the caller, and the public key itself, which pairs a certificate
// with its keys more surely than a CKA_ID that other tools leave empty or share.
#pragma once

#include "Objects.h"

#include <array>
#include <cstdint>
#include <vector>

namespace tarnwick {

struct KeyFacts {
    int32_t algorithm = -1;             // CKK_RSA, CKK_EC, CKK_DSA; -1 for none known
    int32_t bits = 0;                   // an RSA key's modulus size, an EC key's curve size
    std::vector<unsigned char> modulus; // RSA, without leading zero bytes
    std::vector<unsigned char> curve;   // EC: the DER OID of the named curve (CKA_EC_PARAMS)
    std::vector<unsigned char> point;   // EC: the public point's octets (not DER-wrapped)
};

// From a DER certificate's public key; false when it has none that can be read.
bool FactsFromCertificate(const std::vector<unsigned char>& der, KeyFacts& facts);

// From a SubjectPublicKeyInfo (CKA_PUBLIC_KEY_INFO).
bool FactsFromPublicKeyInfo(const std::vector<unsigned char>& der, KeyFacts& facts);

// From the key type and what was read of the key: CKA_MODULUS, or CKA_EC_PARAMS with
// CKA_EC_POINT or CKA_PUBLIC_KEY_INFO (a private key of most modules shows its curve but
// not its point; CKA_PUBLIC_KEY_INFO gives both where the module keeps it).
KeyFacts KeyObjectFacts(CK_KEY_TYPE keyType, const std::vector<AttributeRead>& reads);

// Reads what a key object shows of its public key (CKA_KEY_TYPE, CKA_MODULUS, CKA_EC_PARAMS,
// CKA_EC_POINT, CKA_PUBLIC_KEY_INFO); false when it cannot be read or is no key.
bool ReadKeyFacts(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, KeyFacts& facts);

// From a template about to be created.
KeyFacts TemplateFacts(const Template& tpl);

// Whether a key belongs with a certificate (or a public key): the same algorithm and the
// same modulus or point. An EC key that shows no point (most modules' private keys) matches
// nothing: two pairs of one curve under one CKA_ID are common (other tools leave it empty
// or share it), so a curve tells no pair from another. Pairing.h gives such a key the point
// of its pair where that can be told.
bool SamePublicKey(const KeyFacts& reference, const KeyFacts& key);

// The SHA-256 of the public key: of an RSA modulus without leading zero bytes, of an EC
// point's octets (uncompressed, not DER-wrapped). False when the facts hold neither.
using PublicKeyHash = std::array<unsigned char, 32>;
bool HashOfPublicKey(const KeyFacts& facts, PublicKeyHash& hash);

} // namespace tarnwick
