// Certificate requests for pairs on the key, and the certificates the CA sends back.
//
// A request is assembled with OpenSSL's X509_REQ functions, but its signature comes from
// the key: the to-be-signed bytes are hashed here and signed with C_Sign by the slot's
// private key. OpenSSL never holds a private key, so no provider or engine is involved.
//
// An issued certificate is stored only beside the pair whose public key it carries, with
// that pair's CKA_ID, so NSS and other PKCS#11 users find its private key.
#include "CertInfo.h"
#include "KeyPairs.h"
#include "Memory.h"
#include "Objects.h"
#include "tarnwick.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>
#include <optional>

using namespace tarnwick;

namespace {

// A certificate file or bundle larger than this is not a CA's answer.
constexpr std::size_t kMaxAnswerSize = 1 << 20;

// DigestInfo of SHA-256 without the digest (PKCS#1 v1.5): CKM_RSA_PKCS signs it as given.
constexpr std::array<unsigned char, 19> kSha256DigestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                                             0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                             0x01, 0x05, 0x00, 0x04, 0x20};

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct ParamBuildDeleter {
    void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct ExtensionsDeleter {
    void operator()(STACK_OF(X509_EXTENSION) * extensions) const {
        sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
    }
};

// A public key from OSSL parameters, of "RSA" or "EC".
EvpKeyPtr KeyFromParams(const char* algorithm, OSSL_PARAM_BLD* build) {
    const std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(build));
    const std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(
        EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return EvpKeyPtr(key);
}

EvpKeyPtr RsaPublicKey(const std::vector<unsigned char>& modulus,
                       const std::vector<unsigned char>& exponent) {
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> build(OSSL_PARAM_BLD_new());
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    EvpKeyPtr key;
    if (build && n != nullptr && e != nullptr &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e) == 1) {
        key = KeyFromParams("RSA", build.get());
    }
    BN_free(n);
    BN_free(e);
    return key;
}

} // namespace

namespace tarnwick {

// CKA_EC_POINT is a DER OCTET STRING around the point; some modules give the bare point.
EvpKeyPtr EcPublicKey(const std::vector<unsigned char>& params, const std::vector<unsigned char>& point) {
    const unsigned char* cursor = params.data();
    ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(params.size()));
    const int nid = oid == nullptr ? NID_undef : OBJ_obj2nid(oid);
    ASN1_OBJECT_free(oid);
    const char* group = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    if (group == nullptr) {
        return nullptr;
    }
    std::vector<unsigned char> bare = point;
    cursor = point.data();
    if (ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(point.size()));
        octets != nullptr) {
        if (cursor == point.data() + point.size()) {
            bare.assign(ASN1_STRING_get0_data(octets),
                        ASN1_STRING_get0_data(octets) + ASN1_STRING_length(octets));
        }
        ASN1_OCTET_STRING_free(octets);
    }
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, bare.data(), bare.size()) !=
            1) {
        return nullptr;
    }
    return KeyFromParams("EC", build.get());
}

} // namespace tarnwick

namespace {

// --- Requests ---

bool AddSubjectEntry(X509_NAME* name, int nid, const char* text, bool required) {
    if (text == nullptr || *text == '\0') {
        return !required;
    }
    return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(text),
                                      -1, -1, 0) == 1;
}

// The key usage a certificate of the kind needs: a signature key signs and stands behind
// what it signed; a key-exchange key signs (TLS client authentication) and carries keys
// (RSA) or agrees on them (EC), by which the kind is known again when the certificate
// comes back.
bool AddKeyUsage(X509_REQ* request, int32_t kind, bool ec) {
    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    bool done = usage != nullptr && ASN1_BIT_STRING_set_bit(usage, 0, 1) == 1; // digitalSignature
    if (kind == TW_KIND_SIGNATURE) {
        done = done && ASN1_BIT_STRING_set_bit(usage, 1, 1) == 1; // nonRepudiation
    } else {
        done = done && ASN1_BIT_STRING_set_bit(usage, ec ? 4 : 2, 1) == 1; // keyAgreement / keyEncipherment
    }
    X509_EXTENSION* extension = done ? X509V3_EXT_i2d(NID_key_usage, 1, usage) : nullptr;
    ASN1_BIT_STRING_free(usage);
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsDeleter> extensions(sk_X509_EXTENSION_new_null());
    if (extension == nullptr || !extensions || sk_X509_EXTENSION_push(extensions.get(), extension) <= 0) {
        X509_EXTENSION_free(extension);
        return false;
    }
    return X509_REQ_add_extensions(request, extensions.get()) == 1;
}

} // namespace

namespace tarnwick {

CK_RV SignOnKey(Token& key, CK_OBJECT_HANDLE privateKey, CK_MECHANISM_TYPE type,
                std::vector<unsigned char> input, std::vector<unsigned char>& signature) {
    CK_MECHANISM mechanism{type, nullptr, 0};
    if (const CK_RV rv = P11().C_SignInit(key.session, &mechanism, privateKey); rv != CKR_OK) {
        return rv;
    }
    CK_ULONG length = 0;
    if (const CK_RV rv = P11().C_Sign(key.session, input.data(), input.size(), nullptr, &length);
        rv != CKR_OK) {
        return rv;
    }
    signature.resize(length);
    if (const CK_RV rv = P11().C_Sign(key.session, input.data(), input.size(), signature.data(), &length);
        rv != CKR_OK) {
        return rv;
    }
    signature.resize(length);
    return CKR_OK;
}

} // namespace tarnwick

namespace {} // namespace

namespace tarnwick {

// PKCS#11 gives an ECDSA signature as r and s side by side; X.509 wants them DER-encoded.
std::vector<unsigned char> EcdsaDer(const std::vector<unsigned char>& raw) {
    if (raw.empty() || raw.size() % 2 != 0) {
        return {};
    }
    const int half = static_cast<int>(raw.size() / 2);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
    std::vector<unsigned char> der;
    if (sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
        r = nullptr;
        s = nullptr;
        der = Encoded(i2d_ECDSA_SIG, sig);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return der;
}

} // namespace tarnwick

namespace {

// Signs the request's to-be-signed bytes on the key and puts algorithm and signature in.
CK_RV SignRequest(Token& key, CK_OBJECT_HANDLE privateKey, const EVP_PKEY* publicKey, X509_REQ* request) {
    const bool ec = EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_EC;
    const EVP_MD* digest = ec && EVP_PKEY_get_bits(publicKey) > 256 ? EVP_sha384() : EVP_sha256();
    const int algorithm = !ec ? NID_sha256WithRSAEncryption
                              : (digest == EVP_sha384() ? NID_ecdsa_with_SHA384 : NID_ecdsa_with_SHA256);
    X509_ALGOR* algor = X509_ALGOR_new();
    if (algor == nullptr ||
        X509_ALGOR_set0(algor, OBJ_nid2obj(algorithm), ec ? V_ASN1_UNDEF : V_ASN1_NULL, nullptr) != 1 ||
        X509_REQ_set1_signature_algo(request, algor) != 1) {
        X509_ALGOR_free(algor);
        return CKR_GENERAL_ERROR;
    }
    X509_ALGOR_free(algor);

    const std::vector<unsigned char> tbs = Encoded(i2d_re_X509_REQ_tbs, request);
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int hashLength = 0;
    if (tbs.empty() || EVP_Digest(tbs.data(), tbs.size(), hash.data(), &hashLength, digest, nullptr) != 1) {
        return CKR_GENERAL_ERROR;
    }
    std::vector<unsigned char> input;
    if (!ec) {
        input.assign(kSha256DigestInfo.begin(), kSha256DigestInfo.end());
    }
    input.insert(input.end(), hash.begin(), hash.begin() + hashLength);
    std::vector<unsigned char> signature;
    if (const CK_RV rv = SignOnKey(key, privateKey, ec ? CKM_ECDSA : CKM_RSA_PKCS, input, signature);
        rv != CKR_OK) {
        return rv;
    }
    if (ec) {
        signature = EcdsaDer(signature);
    }
    ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
    if (bits == nullptr || signature.empty() ||
        ASN1_BIT_STRING_set(bits, signature.data(), static_cast<int>(signature.size())) != 1) {
        ASN1_BIT_STRING_free(bits);
        return CKR_GENERAL_ERROR;
    }
    // A signature is whole bytes: no unused bits at its end.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    X509_REQ_set0_signature(request, bits);
    // A module that signed with another key, or not at all, must not hand out a request the
    // CA would reject.
    return X509_REQ_verify(request, const_cast<EVP_PKEY*>(publicKey)) == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

std::string RequestPem(X509_REQ* request) {
    const std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), request) != 1) {
        return {};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// --- Issued certificates ---

struct Answer {
    std::vector<X509Ptr> certificates;
};

void TakeBundle(PKCS7* bundle, Answer& answer) {
    if (bundle != nullptr && PKCS7_type_is_signed(bundle) && bundle->d.sign != nullptr) {
        STACK_OF(X509)* certs = bundle->d.sign->cert;
        for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
            X509* cert = sk_X509_value(certs, i);
            if (X509_up_ref(cert) == 1) {
                answer.certificates.emplace_back(cert);
            }
        }
    }
    PKCS7_free(bundle);
}

// Every certificate of a CA's answer: PEM certificates (a chain too) and PEM bundles, or
// one DER certificate or bundle.
int32_t ParseAnswer(const std::vector<unsigned char>& bytes, Answer& answer) {
    if (bytes.empty() || bytes.size() > kMaxAnswerSize) {
        return TW_CERT_INVALID;
    }
    static constexpr std::string_view kPemStart = "-----BEGIN ";
    if (std::search(bytes.begin(), bytes.end(), kPemStart.begin(), kPemStart.end()) != bytes.end()) {
        const int size = static_cast<int>(bytes.size());
        const std::unique_ptr<BIO, BioDeleter> certs(BIO_new_mem_buf(bytes.data(), size));
        while (X509* cert = certs ? PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr) : nullptr) {
            answer.certificates.emplace_back(cert);
        }
        const std::unique_ptr<BIO, BioDeleter> bundles(BIO_new_mem_buf(bytes.data(), size));
        while (PKCS7* bundle =
                   bundles ? PEM_read_bio_PKCS7(bundles.get(), nullptr, nullptr, nullptr) : nullptr) {
            TakeBundle(bundle, answer);
        }
    } else if (X509Ptr cert = DecodeCertificate(bytes.data(), static_cast<int32_t>(bytes.size())); cert) {
        answer.certificates.push_back(std::move(cert));
    } else {
        const unsigned char* cursor = bytes.data();
        TakeBundle(d2i_PKCS7(nullptr, &cursor, static_cast<long>(bytes.size())), answer);
    }
    ERR_clear_error();
    return answer.certificates.empty() ? TW_CERT_INVALID : TW_OK;
}

int32_t ReadAnswer(const char* path, Answer& answer) {
    std::vector<unsigned char> bytes;
    bool tooLarge = false;
    if (!ReadWholeFile(path, kMaxAnswerSize, bytes, tooLarge)) {
        return tooLarge ? TW_CERT_INVALID : TW_FILE_UNREADABLE;
    }
    return ParseAnswer(bytes, answer);
}

struct Match {
    Container container;
    int32_t kind = 0;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    X509* cert = nullptr;
    bool pending = false; // the kind's pending pair, beside its shown certificate
};

// The first pair on the key whose public key one of the certificates carries: a kind's
// shown pair, else its pending pair.
CK_RV FindMatch(Token& key, const Answer& answer, std::optional<Match>& match) {
    // container rules: read afresh with the public keys, which the pairs are compared by.
    const KeyIndex* index = nullptr;
    if (const CK_RV rv = RereadIndex(key, index); rv != CKR_OK) {
        return rv;
    }
    // container rules: the index's containers, ours and the foreign ones.
    const std::vector<Container> containers = index->containers;
    for (const Container& container : containers) {
        for (const int32_t kind : {TW_KIND_EXCHANGE, TW_KIND_SIGNATURE}) {
            for (const bool pending : {false, true}) {
                EvpKeyPtr publicKey;
                CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
                if (const CK_RV rv = KindKeyPair(key, container, kind, publicKey, privateKey, pending);
                    rv == TW_OBJECT_NOT_FOUND) {
                    continue;
                } else if (rv != CKR_OK) {
                    return rv;
                }
                for (const X509Ptr& cert : answer.certificates) {
                    const EVP_PKEY* carried = X509_get0_pubkey(cert.get());
                    if (carried != nullptr && EVP_PKEY_eq(carried, publicKey.get()) == 1) {
                        match = Match{container, kind, privateKey, cert.get(), pending};
                        return CKR_OK;
                    }
                }
            }
        }
    }
    return CKR_OK;
}

} // namespace

namespace tarnwick {

EvpKeyPtr PublicKeyOfObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    std::vector<AttributeRead> reads{{CKA_KEY_TYPE, sizeof(CK_KEY_TYPE)},
                                     {CKA_MODULUS, 512},
                                     {CKA_PUBLIC_EXPONENT, 8},
                                     {CKA_EC_PARAMS, 16},
                                     {CKA_EC_POINT, 160}};
    if (ReadAttributes(session, object, reads) != CKR_OK || !reads[0].present ||
        reads[0].value.size() != sizeof(CK_KEY_TYPE)) {
        return nullptr;
    }
    CK_KEY_TYPE keyType = 0;
    std::memcpy(&keyType, reads[0].value.data(), sizeof keyType);
    if (keyType == CKK_RSA && reads[1].present && reads[2].present) {
        return RsaPublicKey(reads[1].value, reads[2].value);
    }
    if (keyType == CKK_EC && reads[3].present && reads[4].present) {
        return EcPublicKey(reads[3].value, reads[4].value);
    }
    return nullptr;
}

CK_RV KindKeyPair(Token& key, const Container& container, int32_t kind, EvpKeyPtr& publicKey,
                  CK_OBJECT_HANDLE& privateKey, bool pending) {
    // container rules: the kind's key pair as the index shows it.
    const KeyIndex* index = nullptr;
    if (const CK_RV rv = ReadIndex(key, index); rv != CKR_OK) {
        return rv;
    }
    const KindMembers members = MembersOf(*index, container, kind);
    const auto& privateKeys = pending ? members.pendingPrivateKeys : members.privateKeys;
    const auto& publicKeys = pending ? members.pendingPublicKeys : members.publicKeys;
    if (privateKeys.empty()) {
        return TW_OBJECT_NOT_FOUND;
    }
    privateKey = privateKeys.front()->object;
    publicKey = publicKeys.empty() ? nullptr : PublicKeyOfObject(key.session, publicKeys.front()->object);
    if (!publicKey) {
        publicKey = PublicKeyOfObject(key.session, privateKey);
    }
    return publicKey ? CKR_OK : TW_OBJECT_NOT_FOUND;
}

} // namespace tarnwick

namespace {

// A challenge password lives in the request's attributes; its bytes are wiped before the
// request goes, so it stays in this process no longer than the request does.
struct WipingRequestDeleter {
    void operator()(X509_REQ* request) const {
        const int at = X509_REQ_get_attr_by_NID(request, NID_pkcs9_challengePassword, -1);
        if (X509_ATTRIBUTE* attribute = at < 0 ? nullptr : X509_REQ_get_attr(request, at)) {
            for (int i = 0; i < X509_ATTRIBUTE_count(attribute); ++i) {
                const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, i);
                if (value != nullptr && value->type != V_ASN1_BOOLEAN && value->type != V_ASN1_NULL &&
                    value->value.asn1_string != nullptr) {
                    OPENSSL_cleanse(value->value.asn1_string->data,
                                    static_cast<std::size_t>(value->value.asn1_string->length));
                }
            }
        }
        X509_REQ_free(request);
    }
};

struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

int32_t CreateRequest(int32_t handle, const char* name, int32_t namedKind, const char* commonName,
                      const char* organisation, const char* unit, const char* email, const char* challenge,
                      int32_t challengeLength, char* pem, int32_t* length) {
    return Guarded([&]() -> int32_t {
        if (pem == nullptr || length == nullptr || *length < 0 || challengeLength < 0 ||
            (challenge == nullptr && challengeLength > 0)) {
            return CKR_ARGUMENTS_BAD;
        }
        const std::unique_ptr<X509_REQ, WipingRequestDeleter> request(X509_REQ_new());
        X509_NAME* subject = X509_NAME_new();
        const bool named = subject != nullptr &&
                           AddSubjectEntry(subject, NID_organizationName, organisation, false) &&
                           AddSubjectEntry(subject, NID_organizationalUnitName, unit, false) &&
                           AddSubjectEntry(subject, NID_commonName, commonName, true) &&
                           AddSubjectEntry(subject, NID_pkcs9_emailAddress, email, false);
        const bool set = named && request && X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) == 1 &&
                         X509_REQ_set_subject_name(request.get(), subject) == 1;
        X509_NAME_free(subject);
        ERR_clear_error();
        if (!set) {
            // No common name, text that is not UTF-8, or a value the field cannot hold.
            return request ? CKR_ARGUMENTS_BAD : TW_HOST_MEMORY;
        }
        Token* key = nullptr;
        Container container;
        int32_t kind = 0;
        bool pending = false;
        if (const CK_RV rv = OpenHolderPair(handle, name, namedKind, key, container, kind, pending);
            rv != CKR_OK) {
            return Status(rv);
        }
        // container rules: the pair's public key is read with the key afresh.
        const KeyIndex* fresh = nullptr;
        if (const CK_RV rv = RereadIndex(*key, fresh); rv != CKR_OK) {
            return Status(rv);
        }
        EvpKeyPtr publicKey;
        CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
        if (const CK_RV rv = KindKeyPair(*key, container, kind, publicKey, privateKey, pending);
            rv != CKR_OK) {
            return Status(rv);
        }
        const bool ec = EVP_PKEY_get_base_id(publicKey.get()) == EVP_PKEY_EC;
        if (X509_REQ_set_pubkey(request.get(), publicKey.get()) != 1 ||
            !AddKeyUsage(request.get(), kind, ec)) {
            return TW_GENERAL_ERROR;
        }
        // The challenge is part of what the key signs, so a CA can tell it came with this key.
        if (challenge != nullptr && challengeLength > 0 &&
            X509_REQ_add1_attr_by_NID(request.get(), NID_pkcs9_challengePassword, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(challenge),
                                      challengeLength) != 1) {
            ERR_clear_error();
            return CKR_ARGUMENTS_BAD;
        }
        if (const CK_RV rv = SignRequest(*key, privateKey, publicKey.get(), request.get()); rv != CKR_OK) {
            ERR_clear_error();
            return Status(rv);
        }
        const WipedText out{RequestPem(request.get())};
        const std::string& text = out.text;
        if (text.empty()) {
            return TW_GENERAL_ERROR;
        }
        if (text.size() + 1 > static_cast<std::size_t>(*length)) {
            *length = ClampToInt32(text.size() + 1);
            return CKR_BUFFER_TOO_SMALL;
        }
        CopyOut(text, pem, static_cast<std::size_t>(*length));
        *length = static_cast<int32_t>(text.size());
        return TW_OK;
    });
}

} // namespace

extern "C" TARNWICK_API int32_t container_create_request(int32_t handle, const char* name, int32_t kind,
                                                         const char* commonName, const char* organisation,
                                                         const char* unit, const char* email, char* pem,
                                                         int32_t* length) {
    return CreateRequest(handle, name, kind, commonName, organisation, unit, email, nullptr, 0, pem, length);
}

extern "C" TARNWICK_API int32_t container_create_challenge_request(int32_t handle, const char* name,
                                                                   int32_t kind, const char* commonName,
                                                                   const char* organisation, const char* unit,
                                                                   const char* email, const char* challenge,
                                                                   int32_t challengeLength, char* pem,
                                                                   int32_t* length) {
    return CreateRequest(handle, name, kind, commonName, organisation, unit, email, challenge,
                         challengeLength, pem, length);
}

namespace {

// Stores the first certificate of the answer that belongs to a pair on the key beside it.
int32_t InstallAnswer(int32_t handle, const std::function<int32_t(Answer&)>& read, int32_t replace,
                      char* containerName, int32_t* length, int32_t* kind) {
    if (containerName == nullptr || length == nullptr || *length < 0 || kind == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    // The pairs' private keys are invisible without the holder's login.
    Token* key = nullptr;
    if (const CK_RV rv = RequireHolder(handle, key); rv != CKR_OK) {
        return Status(rv);
    }
    // The pairs and the slot's certificates are read, and the certificate written, under
    // the key's lock, so another of our programs cannot fill the slot in between.
    const KeyLock lock(*key);
    if (const CK_RV rv = lock.Failure(); rv != CKR_OK) {
        return Status(rv);
    }
    Answer answer;
    if (const int32_t status = read(answer); status != TW_OK) {
        return status;
    }
    std::optional<Match> match;
    if (const CK_RV rv = FindMatch(*key, answer, match); rv != CKR_OK) {
        return Status(rv);
    }
    if (!match) {
        return TW_CERT_NO_MATCHING_KEY;
    }
    if (match->container.name.size() + 1 > static_cast<std::size_t>(*length)) {
        *length = ClampToInt32(match->container.name.size() + 1);
        return CKR_BUFFER_TOO_SMALL;
    }
    // container rules: the kind's certificates of every generation, which the new one
    // replaces: read afresh, and only what the kind shows as its own.
    const KeyIndex* fresh = nullptr;
    if (const CK_RV rv = RereadIndex(*key, fresh); rv != CKR_OK) {
        return Status(rv);
    }
    const KindMembers members = MembersOf(*fresh, match->container, match->kind);
    std::vector<CK_OBJECT_HANDLE> previous;
    // A certificate for the pending pair goes beside it and replaces nothing: the older
    // generation stays until the renewal retires it, so the kind is never without one.
    if (members.certificate != nullptr && !match->pending) {
        previous.push_back(members.certificate->object);
        for (const IndexedCertificate* cert : members.olderCertificates) {
            previous.push_back(cert->object);
        }
    }
    if (!previous.empty() && replace == 0) {
        return TW_KIND_OCCUPIED;
    }
    std::vector<unsigned char> id;
    if (const CK_RV rv = ReadAttribute(key->session, match->privateKey, CKA_ID, id); rv != CKR_OK) {
        return Status(rv);
    }
    const std::vector<unsigned char> der = EncodeCertificate(match->cert);
    if (der.empty()) {
        return TW_CERT_INVALID;
    }
    Template tpl;
    CertificateTemplate(tpl, match->container, match->kind, id, der, match->cert);
    if (const CK_RV rv = CheckRoom(*key, TemplateCharge(tpl, CKO_CERTIFICATE)); rv != CKR_OK) {
        return Status(rv);
    }
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    if (const CK_RV rv = CreateObject(key->session, tpl, created); rv != CKR_OK) {
        return Status(rv);
    }
    DestroyObjects(key->session, previous);
    CopyOut(match->container.name, containerName, static_cast<std::size_t>(*length));
    *length = static_cast<int32_t>(match->container.name.size());
    *kind = match->kind;
    return TW_OK;
}

} // namespace

extern "C" TARNWICK_API int32_t x509_install_issued(int32_t handle, const char* path, int32_t replace,
                                                    char* containerName, int32_t* length, int32_t* kind) {
    return Guarded([&]() -> int32_t {
        if (path == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        return InstallAnswer(
            handle, [&](Answer& answer) { return ReadAnswer(path, answer); }, replace, containerName, length,
            kind);
    });
}

extern "C" TARNWICK_API int32_t x509_install_issued_data(int32_t handle, const uint8_t* data,
                                                         int32_t dataLength, int32_t replace,
                                                         char* containerName, int32_t* length,
                                                         int32_t* kind) {
    return Guarded([&]() -> int32_t {
        if (data == nullptr || dataLength < 0) {
            return CKR_ARGUMENTS_BAD;
        }
        return InstallAnswer(
            handle,
            [&](Answer& answer) {
                return ParseAnswer(std::vector<unsigned char>(data, data + dataLength), answer);
            },
            replace, containerName, length, kind);
    });
}
