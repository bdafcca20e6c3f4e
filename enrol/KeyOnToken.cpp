// The key object is an OpenSSL key of the classic kind (RSA, EC_KEY) with a method table
// of its own: its public operations are OpenSSL's, its private ones call the token library.
// OpenSSL 3 runs such a "foreign" key through its built-in code paths instead of a
// provider's, which every signing and decrypting function of libcrypto still takes, so no
// provider and no second PKCS#11 stack is involved. These classic interfaces are marked
// deprecated in OpenSSL 3; they are the ones it keeps for exactly this.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "KeyOnToken.h"

#include "CallRVZ8ProApis.h"
#include "tarnwick.h"

#include <QByteArray>
#include <mutex>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <vector>

namespace usbkey {

namespace {

// Where a key object's private half lives.
struct KeyPlace {
    int32_t key = 0;
    QString container;
    int32_t kind = 0;
};

int32_t& LastStatus() {
    thread_local int32_t status = 0;
    return status;
}

void FreePlace(void*, void* place, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<KeyPlace*>(place);
}

int RsaIndex() {
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePlace);
    return index;
}

int EcIndex() {
    static const int index = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePlace);
    return index;
}

// The private operations, reported to OpenSSL as its own errors are: -1 or 0 and nothing
// written. A refusal by the key is kept for LastKeyOnTokenStatus().
int Finish(int32_t status, int32_t length) {
    LastStatus() = status;
    if (status != 0) {
        ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "the key answered 0x%08X",
                       static_cast<unsigned>(status));
        return -1;
    }
    return length;
}

// A PKCS#1 v1.5 signature block (type 1) over the caller's DigestInfo: what RSA_sign asks
// of the private key after encoding the digest, and what CKM_RSA_PKCS makes.
int RsaPrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    const auto* place = static_cast<const KeyPlace*>(RSA_get_ex_data(rsa, RsaIndex()));
    if (place == nullptr || padding != RSA_PKCS1_PADDING) {
        return Finish(Status::KeyCannotSign, 0);
    }
    int32_t out = RSA_size(rsa);
    const int32_t status =
        SignWithKey(place->key, place->container, place->kind, TW_SIGN_RSA_PKCS1, from, length, to, out);
    return Finish(status, out);
}

int RsaPrivateDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    const auto* place = static_cast<const KeyPlace*>(RSA_get_ex_data(rsa, RsaIndex()));
    if (place == nullptr || padding != RSA_PKCS1_PADDING) {
        return Finish(Status::KeyCannotDecrypt, 0);
    }
    int32_t out = RSA_size(rsa);
    const int32_t status = DecryptWithKey(place->key, place->container, place->kind, from, length, to, out);
    return Finish(status, out);
}

const RSA_METHOD* RsaOnToken() {
    static RSA_METHOD* const method = [] {
        RSA_METHOD* made = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (made != nullptr) {
            RSA_meth_set1_name(made, "usbkey-admin key on token");
            RSA_meth_set_priv_enc(made, RsaPrivateEncrypt);
            RSA_meth_set_priv_dec(made, RsaPrivateDecrypt);
        }
        return made;
    }();
    return method;
}

// An ECDSA signature of the digest, DER-encoded, into `der` (ECDSA_size bytes).
int32_t EcSignOnKey(const unsigned char* digest, int digestLength, unsigned char* der, int32_t& length,
                    EC_KEY* ec) {
    const auto* place = static_cast<const KeyPlace*>(EC_KEY_get_ex_data(ec, EcIndex()));
    if (place == nullptr) {
        return Status::KeyCannotSign;
    }
    return SignWithKey(place->key, place->container, place->kind, TW_SIGN_ECDSA, digest, digestLength, der,
                       length);
}

int EcSign(int, const unsigned char* digest, int digestLength, unsigned char* sig, unsigned int* sigLength,
           const BIGNUM*, const BIGNUM*, EC_KEY* ec) {
    int32_t length = ECDSA_size(ec);
    const int32_t status = EcSignOnKey(digest, digestLength, sig, length, ec);
    if (Finish(status, length) < 0) {
        *sigLength = 0;
        return 0;
    }
    *sigLength = static_cast<unsigned int>(length);
    return 1;
}

ECDSA_SIG* EcSignSig(const unsigned char* digest, int digestLength, const BIGNUM*, const BIGNUM*,
                     EC_KEY* ec) {
    std::vector<unsigned char> der(static_cast<std::size_t>(ECDSA_size(ec)));
    int32_t length = static_cast<int32_t>(der.size());
    const int32_t status = EcSignOnKey(digest, digestLength, der.data(), length, ec);
    if (Finish(status, length) < 0) {
        return nullptr;
    }
    const unsigned char* cursor = der.data();
    return d2i_ECDSA_SIG(nullptr, &cursor, length);
}

// The key makes its own random numbers; OpenSSL has no private key to prepare for.
int EcSignSetup(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) {
    return 1;
}

const EC_KEY_METHOD* EcOnToken() {
    static EC_KEY_METHOD* const method = [] {
        EC_KEY_METHOD* made = EC_KEY_METHOD_new(EC_KEY_OpenSSL());
        if (made != nullptr) {
            EC_KEY_METHOD_set_sign(made, EcSign, EcSignSetup, EcSignSig);
        }
        return made;
    }();
    return method;
}

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

EVP_PKEY* RsaKeyObject(const EVP_PKEY* publicKey, KeyPlace* place) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(publicKey, OSSL_PKEY_PARAM_RSA_E, &e);
    BnPtr modulus(n);
    BnPtr exponent(e);
    RSA* rsa = modulus && exponent && RsaOnToken() != nullptr ? RSA_new() : nullptr;
    if (rsa == nullptr || RSA_set_method(rsa, RsaOnToken()) != 1 ||
        RSA_set0_key(rsa, modulus.get(), exponent.get(), nullptr) != 1) {
        RSA_free(rsa);
        return nullptr;
    }
    modulus.release();
    exponent.release();
    RSA_set_ex_data(rsa, RsaIndex(), place);
    EVP_PKEY* pkey = EVP_PKEY_new();
    if (pkey == nullptr || EVP_PKEY_assign_RSA(pkey, rsa) != 1) {
        RSA_set_ex_data(rsa, RsaIndex(), nullptr);
        RSA_free(rsa);
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

EVP_PKEY* EcKeyObject(const EVP_PKEY* publicKey, KeyPlace* place) {
    char group[64] = {};
    unsigned char point[256] = {};
    std::size_t pointLength = 0;
    if (EVP_PKEY_get_utf8_string_param(publicKey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) !=
            1 ||
        EVP_PKEY_get_octet_string_param(publicKey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                        &pointLength) != 1) {
        return nullptr;
    }
    const int nid = OBJ_sn2nid(group);
    EC_KEY* ec = nid == NID_undef || EcOnToken() == nullptr ? nullptr : EC_KEY_new_by_curve_name(nid);
    if (ec == nullptr || EC_KEY_set_method(ec, EcOnToken()) != 1 ||
        EC_KEY_oct2key(ec, point, pointLength, nullptr) != 1) {
        EC_KEY_free(ec);
        return nullptr;
    }
    EC_KEY_set_ex_data(ec, EcIndex(), place);
    EVP_PKEY* pkey = EVP_PKEY_new();
    if (pkey == nullptr || EVP_PKEY_assign_EC_KEY(pkey, ec) != 1) {
        EC_KEY_set_ex_data(ec, EcIndex(), nullptr);
        EC_KEY_free(ec);
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

} // namespace

EVP_PKEY* KeyOnToken(int32_t key, const QString& container, int32_t kind, int32_t* status) {
    QByteArray spki;
    int32_t result = ReadPublicKeyInfo(key, container, kind, spki);
    EVP_PKEY* made = nullptr;
    if (result == 0) {
        const auto* cursor = reinterpret_cast<const unsigned char*>(spki.constData());
        EVP_PKEY* publicKey = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size()));
        auto* place = new KeyPlace{key, container, kind};
        switch (publicKey == nullptr ? EVP_PKEY_NONE : EVP_PKEY_get_base_id(publicKey)) {
        case EVP_PKEY_RSA:
            made = RsaKeyObject(publicKey, place);
            break;
        case EVP_PKEY_EC:
            made = EcKeyObject(publicKey, place);
            break;
        default:
            break;
        }
        if (made == nullptr) {
            delete place;
            result = publicKey == nullptr ? Status::GeneralError : Status::KeyTypeUnsupported;
        }
        EVP_PKEY_free(publicKey);
        ERR_clear_error();
    }
    if (status != nullptr) {
        *status = result;
    }
    return made;
}

bool IsKeyOnToken(const EVP_PKEY* pkey) {
    if (pkey == nullptr) {
        return false;
    }
    if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
        const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
        return rsa != nullptr && RSA_get_method(rsa) == RsaOnToken();
    }
    if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC) {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey);
        return ec != nullptr && EC_KEY_get_method(ec) == EcOnToken();
    }
    return false;
}

int32_t LastKeyOnTokenStatus() {
    return LastStatus();
}

void ClearKeyOnTokenStatus() {
    LastStatus() = 0;
}

} // namespace usbkey
