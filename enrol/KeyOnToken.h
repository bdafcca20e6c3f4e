#pragma once

// A private key that stays on the key, as an OpenSSL key object.
//
// The object's public half is the kind's public key as the key holds it; its private
// operations (RSA PKCS#1 v1.5 signing and decryption, ECDSA signing) are sent to the key
// through the token library, one C_Sign or C_Decrypt each. OpenSSL never sees private key
// material, so the object can be handed to anything that signs or decrypts with an
// EVP_PKEY: X509_sign, X509_REQ_sign, CMS_sign, PKCS7_sign, PKCS7_decrypt, CMS_decrypt,
// OSSL_CMP_CTX_set1_pkey, EVP_DigestSign.
//
// Every operation needs the holder's login on the key, as of the moment it runs: the
// object names the key by its handle, the container by name and the kind, and a key
// renumbered or logged out since fails the operation (OpenSSL then reports a failure; the
// library's status is kept in LastKeyOnTokenStatus()).

#include <QString>
#include <cstdint>
#include <memory>
#include <openssl/evp.h>

namespace usbkey {

// A new key object for the private key of `kind` in `container` on key `key`; free it
// with EVP_PKEY_free. Null when the kind holds no key pair the library can read, or its
// type is neither RSA nor EC; `status` (when given) says why, 0 on success.
EVP_PKEY* KeyOnToken(int32_t key, const QString& container, int32_t kind, int32_t* status = nullptr);

struct EvpPkeyFree {
    void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};
using KeyOnTokenPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// True for a key object made by KeyOnToken.
bool IsKeyOnToken(const EVP_PKEY* pkey);

// The status of the last operation a key object of this thread sent to the key: 0 after a
// success, the library's status after a failure (TW_KEY_CANNOT_SIGN for a key that does
// not sign, CKR_USER_NOT_LOGGED_IN, CKR_DEVICE_REMOVED ...). OpenSSL's own errors carry
// no such code, so a caller that wants to say why a signature failed reads it here.
int32_t LastKeyOnTokenStatus();
// Sets it to 0, before a run of operations whose failure is to be told apart.
void ClearKeyOnTokenStatus();

} // namespace usbkey
