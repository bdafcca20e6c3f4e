// Key pairs born on the key: which types the module can generate and sign with, the public
// half of a pair as OpenSSL sees it, and the container checks generation, requests and
// issued certificates start with.
//
// These files build on the container rules (FindContainer, MembersOf, the kind's CKA_ID of
// ObjectIds.h, CertificateLabel) and on the key's index. Every
// place that depends on how the index or the slot ids work is marked "container rules:",
// so that a change to those rules finds them.
#pragma once

#include "Containers.h"
#include "KeyIndex.h"
#include "Module.h"
#include "Pairing.h"

#include <cstdint>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <vector>

namespace tarnwick {

class Template;

struct EvpKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

// What one TW_KEYGEN_* type takes.
struct KeyGenType {
    int32_t type = 0; // TW_KEYGEN_*
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_ULONG bits = 0; // modulus or curve size
    int curveNid = 0;  // EC only
};
// The type of a TW_KEYGEN_* value; false for anything else.
bool FindKeyGenType(int32_t type, KeyGenType& found);

// The TW_KEYGEN_* types the key's module can both generate and sign a request with, ORed.
CK_RV SupportedKeyGenTypes(const Token& key, int32_t& types);

// DER encoding by an OpenSSL i2d function; empty when it fails.
template <typename Encode, typename Object>
std::vector<unsigned char> Encoded(Encode encode, Object* object) {
    const int length = encode(object, nullptr);
    if (length <= 0) {
        return {};
    }
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    encode(object, &cursor);
    return der;
}

// container rules: the template of a kind's certificate. Our containers' certificate label
// names the kind (NSS keeps one subject per label); another tool's container keeps its own
// label.
void CertificateTemplate(Template& tpl, const Container& container, int32_t kind,
                         const std::vector<unsigned char>& id, const std::vector<unsigned char>& der,
                         X509* cert);

// The key of that handle with its session, when the holder is logged in on it; else
// CKR_USER_NOT_LOGGED_IN.
CK_RV RequireHolder(int32_t handle, Token*& key);

// The container a caller names on a connected key, with the kind checked. The holder must
// be logged in: the private half of a pair is invisible otherwise.
CK_RV OpenHolderContainer(int32_t handle, const char* name, int32_t kind, Token*& key, Container& container);

// A kind as a caller names it: TW_KIND_EXCHANGE or TW_KIND_SIGNATURE, ORed with
// TW_KIND_PENDING for the kind's pending pair. False for anything else.
bool SplitKind(int32_t named, int32_t& kind, bool& pending);

// OpenHolderContainer for a kind that may name the pending pair (SplitKind).
CK_RV OpenHolderPair(int32_t handle, const char* name, int32_t named, Token*& key, Container& container,
                     int32_t& kind, bool& pending);

// The public key of a key object, from its public attributes (a private RSA key carries
// its modulus and exponent too; a private EC key has no point, so it gives none).
EvpKeyPtr PublicKeyOfObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

// An EC public key from CKA_EC_PARAMS (a named curve) and CKA_EC_POINT (DER-wrapped or bare).
EvpKeyPtr EcPublicKey(const std::vector<unsigned char>& params, const std::vector<unsigned char>& point);

// A signature of `input` made on the key with the private key; needs the holder's login.
CK_RV SignOnKey(Token& key, CK_OBJECT_HANDLE privateKey, CK_MECHANISM_TYPE type,
                std::vector<unsigned char> input, std::vector<unsigned char>& signature);

// PKCS#11 gives an ECDSA signature as r and s side by side; X.509 and OpenSSL want them
// DER-encoded. Empty when the signature is malformed.
std::vector<unsigned char> EcdsaDer(const std::vector<unsigned char>& raw);

// The public key of the pair of one kind in a container (with `pending`, of its pending
// pair), and its private key; TW_OBJECT_NOT_FOUND when the kind holds no private key or no
// readable public half.
CK_RV KindKeyPair(Token& key, const Container& container, int32_t kind, EvpKeyPtr& publicKey,
                  CK_OBJECT_HANDLE& privateKey, bool pending = false);

} // namespace tarnwick
