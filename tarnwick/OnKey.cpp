// Private-key operations for callers that speak a protocol with a CA: a signature or a
// decryption by a kind's private key, made on the key. The private key never leaves it;
// what comes back is the signature, or the plaintext of one RSA block.
#include "KeyPairs.h"
#include "Objects.h"
#include "tarnwick.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>

using namespace tarnwick;

namespace {

// The kind's pair on a key the holder is logged in on; its pending pair with TW_KIND_PENDING.
CK_RV OpenKindPair(int32_t handle, const char* name, int32_t named, Token*& key, EvpKeyPtr& publicKey,
                   CK_OBJECT_HANDLE& privateKey) {
    Container container;
    int32_t kind = 0;
    bool pending = false;
    if (const CK_RV rv = OpenHolderPair(handle, name, named, key, container, kind, pending); rv != CKR_OK) {
        return rv;
    }
    return KindKeyPair(*key, container, kind, publicKey, privateKey, pending);
}

// Whether the private key allows an operation (CKA_SIGN, CKA_DECRYPT). A module that does
// not say is left to refuse the operation itself.
bool Allows(Token& key, CK_OBJECT_HANDLE privateKey, CK_ATTRIBUTE_TYPE usage) {
    std::vector<unsigned char> value;
    if (ReadAttribute(key.session, privateKey, usage, value) != CKR_OK || value.size() != sizeof(CK_BBOOL)) {
        return true;
    }
    return value[0] != CK_FALSE;
}

bool ValidInput(const uint8_t* input, int32_t inputLength, const void* output, const int32_t* length) {
    return input != nullptr && inputLength > 0 && output != nullptr && length != nullptr && *length >= 0;
}

// Copies a result into the caller's buffer of *length bytes, or says what it needs.
int32_t HandOut(const std::vector<unsigned char>& result, uint8_t* output, int32_t* length) {
    if (result.size() > static_cast<std::size_t>(*length)) {
        *length = ClampToInt32(result.size());
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(result.begin(), result.end(), output);
    *length = static_cast<int32_t>(result.size());
    return TW_OK;
}

} // namespace

extern "C" TARNWICK_API int32_t container_sign(int32_t handle, const char* name, int32_t kind,
                                               int32_t mechanism, const uint8_t* input, int32_t inputLength,
                                               uint8_t* signature, int32_t* length) {
    return Guarded([&]() -> int32_t {
        if (!ValidInput(input, inputLength, signature, length) ||
            (mechanism != TW_SIGN_RSA_PKCS1 && mechanism != TW_SIGN_ECDSA)) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        EvpKeyPtr publicKey;
        CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
        if (const CK_RV rv = OpenKindPair(handle, name, kind, key, publicKey, privateKey); rv != CKR_OK) {
            return Status(rv);
        }
        const bool ec = EVP_PKEY_get_base_id(publicKey.get()) == EVP_PKEY_EC;
        if (ec != (mechanism == TW_SIGN_ECDSA) || !Allows(*key, privateKey, CKA_SIGN)) {
            return TW_KEY_CANNOT_SIGN;
        }
        std::vector<unsigned char> result;
        if (const CK_RV rv = SignOnKey(*key, privateKey, ec ? CKM_ECDSA : CKM_RSA_PKCS,
                                       std::vector<unsigned char>(input, input + inputLength), result);
            rv != CKR_OK) {
            return Status(rv);
        }
        if (ec) {
            result = EcdsaDer(result);
            if (result.empty()) {
                return TW_GENERAL_ERROR;
            }
        }
        return HandOut(result, signature, length);
    });
}

extern "C" TARNWICK_API int32_t container_decrypt(int32_t handle, const char* name, int32_t kind,
                                                  const uint8_t* input, int32_t inputLength, uint8_t* output,
                                                  int32_t* length) {
    return Guarded([&]() -> int32_t {
        if (!ValidInput(input, inputLength, output, length)) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        EvpKeyPtr publicKey;
        CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
        if (const CK_RV rv = OpenKindPair(handle, name, kind, key, publicKey, privateKey); rv != CKR_OK) {
            return Status(rv);
        }
        if (EVP_PKEY_get_base_id(publicKey.get()) != EVP_PKEY_RSA || !Allows(*key, privateKey, CKA_DECRYPT)) {
            return TW_KEY_CANNOT_DECRYPT;
        }
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        if (const CK_RV rv = P11().C_DecryptInit(key->session, &mechanism, privateKey); rv != CKR_OK) {
            return Status(rv);
        }
        std::vector<unsigned char> data(input, input + inputLength);
        // The plaintext of one block is at most the modulus size, which is the input's size.
        std::vector<unsigned char> plain(data.size());
        CK_ULONG plainLength = plain.size();
        const CK_RV rv = P11().C_Decrypt(key->session, data.data(), data.size(), plain.data(), &plainLength);
        if (rv == CKR_OK) {
            plain.resize(plainLength);
        }
        // What was decrypted is often a content key: no copy of it stays behind here.
        const int32_t status = rv == CKR_OK ? HandOut(plain, output, length) : Status(rv);
        OPENSSL_cleanse(plain.data(), plain.size());
        return status;
    });
}

extern "C" TARNWICK_API int32_t container_get_public_key(int32_t handle, const char* name, int32_t kind,
                                                         uint8_t* spki, int32_t* length) {
    return Guarded([&]() -> int32_t {
        if (spki == nullptr || length == nullptr || *length < 0) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        EvpKeyPtr publicKey;
        CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
        if (const CK_RV rv = OpenKindPair(handle, name, kind, key, publicKey, privateKey); rv != CKR_OK) {
            return Status(rv);
        }
        const std::vector<unsigned char> der = Encoded(i2d_PUBKEY, publicKey.get());
        return der.empty() ? TW_GENERAL_ERROR : HandOut(der, spki, length);
    });
}
