// Putting certificates and keys into a container's slot of one kind: the key and
// certificate of the last parsed PKCS#12 file, or a certificate file alone.
//
// An import is all or nothing. Its size is checked against the key's free memory before
// anything is written; the objects are then created one by one, and when one fails the
// ones already created are destroyed again. What the slot held before is destroyed only
// after the new objects are all in place.
//
// A key pulled out in the middle cannot have the objects already created destroyed again.
// So before the first of them, a pending-import record (a data object whose value is the
// CKA_ID the new objects carry) goes onto the key, and it goes once they are all there, or
// all gone again. The record is private: only the holder, logged in, can make one, so no
// other program can plant one that would have the holder's next login destroy its keys;
// an import made without the login (a certificate alone) makes none. The certificate is always created last,
// so a record found later whose id no certificate carries marks an import that was cut off: the holder's next
// login destroys every object carrying that id, and then the record, so the slot is back to what it held
// before. With the certificate there the import was whole and only the record goes. Where the new objects
// share their CKA_ID with objects already on the key (another tool's pair, which keeps its id) no record is
// made: undoing it would take the old objects too.
#include "CertInfo.h"
#include "Containers.h"
#include "Memory.h"
#include "Objects.h"
#include "tarnwick.h"

#include <algorithm>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

using namespace tarnwick;

namespace {

struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};

// Adds an RSA parameter of the key. Private parameters pass through a buffer that is
// wiped; the template wipes its own copy.
bool AddKeyParameter(Template& tpl, CK_ATTRIBUTE_TYPE type, const EVP_PKEY* key, const char* parameter) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, parameter, &raw) != 1) {
        return false;
    }
    const std::unique_ptr<BIGNUM, BignumDeleter> number(raw);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(number.get())));
    BN_bn2bin(number.get(), bytes.data());
    tpl.Add(type, bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return true;
}

template <typename Encode, typename Object> std::vector<unsigned char> Der(Encode encode, Object* object) {
    const int length = encode(object, nullptr);
    if (length <= 0) {
        return {};
    }
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    encode(object, &cursor);
    return der;
}

// The attributes every object of a container slot carries.
void SlotAttributes(Template& tpl, CK_OBJECT_CLASS objectClass, const Container& container, int32_t kind,
                    bool isPrivate) {
    tpl.Add(CKA_CLASS, &objectClass, sizeof objectClass)
        .AddBool(CKA_TOKEN, true)
        .AddBool(CKA_PRIVATE, isPrivate)
        // Another tool's container is known by its objects' label, which it keeps.
        .Add(CKA_LABEL, objectClass == CKO_CERTIFICATE && !container.foreign
                            ? CertificateLabel(container.name, kind)
                            : container.name)
        .Add(CKA_ID, container.NextObjectId(kind));
}

void CertificateTemplate(Template& tpl, const Container& container, int32_t kind,
                         const std::vector<unsigned char>& der, X509* cert) {
    SlotAttributes(tpl, CKO_CERTIFICATE, container, kind, false);
    const CK_CERTIFICATE_TYPE certType = CKC_X_509;
    tpl.Add(CKA_CERTIFICATE_TYPE, &certType, sizeof certType)
        .Add(CKA_VALUE, der)
        .Add(CKA_SUBJECT, Der(i2d_X509_NAME, X509_get_subject_name(cert)))
        .Add(CKA_ISSUER, Der(i2d_X509_NAME, X509_get_issuer_name(cert)))
        .Add(CKA_SERIAL_NUMBER, Der(i2d_ASN1_INTEGER, X509_get_serialNumber(cert)));
}

bool IsEc(const EVP_PKEY* key) {
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
}

// CKA_EC_PARAMS: the DER OID of the key's named curve. Empty for explicit parameters.
std::vector<unsigned char> CurveParameters(const EVP_PKEY* key) {
    char name[80] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, nullptr) != 1) {
        return {};
    }
    const int nid = OBJ_sn2nid(name) != NID_undef ? OBJ_sn2nid(name) : OBJ_ln2nid(name);
    const ASN1_OBJECT* oid = nid == NID_undef ? nullptr : OBJ_nid2obj(nid);
    return oid == nullptr ? std::vector<unsigned char>() : Der(i2d_ASN1_OBJECT, oid);
}

// CKA_EC_POINT: the uncompressed point wrapped in a DER OCTET STRING.
bool AddEcPoint(Template& tpl, const EVP_PKEY* key) {
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length) != 1 ||
        length == 0) {
        return false;
    }
    std::vector<unsigned char> point(length);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                        &length) != 1) {
        return false;
    }
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (octets == nullptr || ASN1_OCTET_STRING_set(octets, point.data(), static_cast<int>(length)) != 1) {
        ASN1_OCTET_STRING_free(octets);
        return false;
    }
    tpl.Add(CKA_EC_POINT, Der(i2d_ASN1_OCTET_STRING, octets));
    ASN1_OCTET_STRING_free(octets);
    return true;
}

// CKA_VALUE of an EC private key: the scalar, padded to the size of the curve's order.
bool AddEcPrivateValue(Template& tpl, const EVP_PKEY* key) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
        return false;
    }
    const std::unique_ptr<BIGNUM, BignumDeleter> scalar(raw);
    const int size = (EVP_PKEY_get_bits(key) + 7) / 8;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(std::max(size, BN_num_bytes(scalar.get()))));
    BN_bn2binpad(scalar.get(), bytes.data(), static_cast<int>(bytes.size()));
    tpl.Add(CKA_VALUE, bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return true;
}

// What both halves of a key pair carry: the type and the public parameters (RSA modulus
// and exponent, or the EC curve).
bool KeyAttributes(Template& tpl, CK_OBJECT_CLASS objectClass, const Container& container, int32_t kind,
                   const EVP_PKEY* key, X509* cert) {
    SlotAttributes(tpl, objectClass, container, kind, objectClass == CKO_PRIVATE_KEY);
    const CK_KEY_TYPE keyType = IsEc(key) ? CKK_EC : CKK_RSA;
    tpl.Add(CKA_KEY_TYPE, &keyType, sizeof keyType)
        .Add(CKA_SUBJECT, Der(i2d_X509_NAME, X509_get_subject_name(cert)));
    if (keyType == CKK_EC) {
        const std::vector<unsigned char> curve = CurveParameters(key);
        tpl.Add(CKA_EC_PARAMS, curve);
        return !curve.empty();
    }
    return AddKeyParameter(tpl, CKA_MODULUS, key, OSSL_PKEY_PARAM_RSA_N) &&
           AddKeyParameter(tpl, CKA_PUBLIC_EXPONENT, key, OSSL_PKEY_PARAM_RSA_E);
}

// The private key may sign; a key-exchange key also decrypts and unwraps (RSA) or agrees
// on keys (EC). It never leaves the key: sensitive and not extractable.
bool PrivateKeyTemplate(Template& tpl, const Container& container, int32_t kind, const EVP_PKEY* key,
                        X509* cert) {
    const bool exchange = kind == TW_KIND_EXCHANGE;
    const bool ec = IsEc(key);
    tpl.AddBool(CKA_SENSITIVE, true)
        .AddBool(CKA_EXTRACTABLE, false)
        .AddBool(CKA_SIGN, true)
        .AddBool(CKA_DECRYPT, exchange && !ec)
        .AddBool(CKA_UNWRAP, exchange && !ec)
        .AddBool(CKA_DERIVE, exchange && ec);
    if (!KeyAttributes(tpl, CKO_PRIVATE_KEY, container, kind, key, cert)) {
        return false;
    }
    if (ec) {
        return AddEcPrivateValue(tpl, key);
    }
    return AddKeyParameter(tpl, CKA_PRIVATE_EXPONENT, key, OSSL_PKEY_PARAM_RSA_D) &&
           AddKeyParameter(tpl, CKA_PRIME_1, key, OSSL_PKEY_PARAM_RSA_FACTOR1) &&
           AddKeyParameter(tpl, CKA_PRIME_2, key, OSSL_PKEY_PARAM_RSA_FACTOR2) &&
           AddKeyParameter(tpl, CKA_EXPONENT_1, key, OSSL_PKEY_PARAM_RSA_EXPONENT1) &&
           AddKeyParameter(tpl, CKA_EXPONENT_2, key, OSSL_PKEY_PARAM_RSA_EXPONENT2) &&
           AddKeyParameter(tpl, CKA_COEFFICIENT, key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
}

bool PublicKeyTemplate(Template& tpl, const Container& container, int32_t kind, const EVP_PKEY* key,
                       X509* cert) {
    const bool exchange = kind == TW_KIND_EXCHANGE;
    const bool ec = IsEc(key);
    tpl.AddBool(CKA_VERIFY, true)
        .AddBool(CKA_ENCRYPT, exchange && !ec)
        .AddBool(CKA_WRAP, exchange && !ec)
        .AddBool(CKA_DERIVE, exchange && ec);
    return KeyAttributes(tpl, CKO_PUBLIC_KEY, container, kind, key, cert) && (!ec || AddEcPoint(tpl, key));
}

void PendingRecordTemplate(Template& tpl, const std::vector<unsigned char>& id) {
    DataSearchTemplate(tpl, kPendingApplication);
    tpl.AddBool(CKA_PRIVATE, true).Add(CKA_LABEL, std::string_view("pending import")).Add(CKA_VALUE, id);
}

// Every token object carrying that CKA_ID.
CK_RV FindById(Key& key, const std::vector<unsigned char>& id, std::vector<CK_OBJECT_HANDLE>& found) {
    Template search;
    search.AddBool(CKA_TOKEN, true).Add(CKA_ID, id);
    return FindObjects(key.session, search, found);
}

struct NewObject {
    std::unique_ptr<Template> tpl = std::make_unique<Template>();
    CK_OBJECT_CLASS objectClass = CKO_DATA;
};

// Creates the objects into the container's slot, all or nothing, and only then removes
// what the slot held before. In our containers the new objects are the slot's next
// generation and every older generation goes; with `carryKeys` (a certificate alone) the
// slot's keys are copied into the new generation first, so that certificate and keys keep
// sharing their CKA_ID. `copyFailed` tells a module that cannot copy them. `holder`: the
// holder is logged in, so the import is recorded while it runs.
CK_RV FillSlot(Key& key, const Container& container, int32_t kind, std::vector<NewObject>& objects,
               bool carryKeys, bool holder, bool& copyFailed) {
    copyFailed = false;
    const bool nextGeneration = container.NextObjectId(kind) != container.ObjectId(kind);
    std::vector<CK_OBJECT_HANDLE> previous;
    std::vector<CK_OBJECT_HANDLE> publicKeys;
    std::vector<CK_OBJECT_HANDLE> privateKeys;
    if (nextGeneration) {
        if (const CK_RV rv = FindSlotObjects(key, container, kind, previous); rv != CKR_OK) {
            return rv;
        }
        if (carryKeys) {
            if (const CK_RV rv = FindSlotKeys(key, container, kind, publicKeys, privateKeys); rv != CKR_OK) {
                return rv;
            }
        }
    } else {
        // Same CKA_ID as before (the other tool's, or a module that cannot copy keys): the
        // objects of the classes being replaced.
        bool keysSearched = false;
        for (const NewObject& object : objects) {
            std::vector<CK_OBJECT_HANDLE> found;
            if (object.objectClass == CKO_CERTIFICATE) {
                if (const CK_RV rv = FindKindObjects(key, container, kind, CKO_CERTIFICATE, found);
                    rv != CKR_OK) {
                    return rv;
                }
            } else {
                // Both halves of the pair in one search.
                if (!keysSearched) {
                    if (const CK_RV rv = FindSlotKeys(key, container, kind, publicKeys, privateKeys);
                        rv != CKR_OK) {
                        return rv;
                    }
                    keysSearched = true;
                }
                found = object.objectClass == CKO_PUBLIC_KEY ? publicKeys : privateKeys;
            }
            previous.insert(previous.end(), found.begin(), found.end());
        }
        publicKeys.clear();
        privateKeys.clear();
    }
    std::vector<CK_OBJECT_HANDLE> carried = privateKeys;
    carried.insert(carried.end(), publicKeys.begin(), publicKeys.end());

    const std::vector<unsigned char> newId = container.NextObjectId(kind);
    bool recorded = holder && nextGeneration;
    if (holder && !nextGeneration) {
        std::vector<CK_OBJECT_HANDLE> sharing;
        if (const CK_RV rv = FindById(key, newId, sharing); rv != CKR_OK) {
            return rv;
        }
        recorded = sharing.empty();
    }
    Template record;
    PendingRecordTemplate(record, newId);

    uint64_t needed = recorded ? TemplateCharge(record, CKO_DATA) : 0;
    for (const NewObject& object : objects) {
        needed += TemplateCharge(*object.tpl, object.objectClass);
    }
    for (const CK_OBJECT_HANDLE object : carried) {
        needed += StoredCharge(key.session, object);
    }
    if (const CK_RV rv = CheckRoom(key, needed); rv != CKR_OK) {
        return rv;
    }
    CK_OBJECT_HANDLE pending = CK_INVALID_HANDLE;
    if (recorded) {
        if (const CK_RV rv = CreateObject(key.session, record, pending); rv != CKR_OK) {
            return rv;
        }
    }
    std::vector<CK_OBJECT_HANDLE> created;
    // Undoes what was created; the record goes only when that worked, else the next login
    // finishes the job.
    const auto undo = [&] {
        if (DestroyObjects(key.session, created) == CKR_OK && pending != CK_INVALID_HANDLE) {
            DestroyObjects(key.session, {pending});
        }
    };
    for (const CK_OBJECT_HANDLE object : carried) {
        Template moved;
        moved.Add(CKA_ID, newId);
        CK_OBJECT_HANDLE copy = CK_INVALID_HANDLE;
        if (const CK_RV rv = CopyObject(key.session, object, moved, copy); rv != CKR_OK) {
            undo();
            copyFailed = rv != TW_KEY_FULL;
            return rv;
        }
        created.push_back(copy);
    }
    for (NewObject& object : objects) {
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        if (const CK_RV rv = CreateObject(key.session, *object.tpl, handle); rv != CKR_OK) {
            undo();
            return rv;
        }
        created.push_back(handle);
    }
    // Everything is there, certificate last: a record that cannot go now goes at the next
    // login, which finds the import whole.
    if (pending != CK_INVALID_HANDLE) {
        DestroyObjects(key.session, {pending});
    }
    // The new generation is the one readers take from now on; what cannot be removed now
    // is removed with the slot's next import or deletion.
    DestroyObjects(key.session, previous);
    return CKR_OK;
}

CK_RV OpenTarget(int32_t handle, const char* name, int32_t kind, Key*& key, Container& container) {
    std::string text;
    if (!AsContainerName(name, text) || !IsKind(kind)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!ListableName(text)) {
        return TW_CONTAINER_NAME_INVALID;
    }
    if (const CK_RV rv = RequireKey(handle, key); rv != CKR_OK) {
        return rv;
    }
    return FindContainer(*key, text, container); // opens the session when there is none
}

} // namespace

namespace tarnwick {

CK_RV FinishInterruptedImports(Key& key) {
    Template search;
    DataSearchTemplate(search, kPendingApplication);
    std::vector<CK_OBJECT_HANDLE> records;
    if (const CK_RV rv = FindObjects(key.session, search, records); rv != CKR_OK) {
        return rv;
    }
    CK_RV result = CKR_OK;
    for (const CK_OBJECT_HANDLE record : records) {
        std::vector<unsigned char> id;
        std::vector<CK_OBJECT_HANDLE> objects;
        CK_RV rv = ReadAttribute(key.session, record, CKA_VALUE, id);
        if (rv == CKR_OK && !id.empty()) {
            rv = FindById(key, id, objects);
        }
        const bool whole = std::any_of(objects.begin(), objects.end(), [&key](CK_OBJECT_HANDLE object) {
            CK_ULONG objectClass = CKO_DATA;
            return ReadUlong(key.session, object, CKA_CLASS, objectClass) == CKR_OK &&
                   objectClass == CKO_CERTIFICATE;
        });
        if (rv == CKR_OK && !whole) {
            rv = DestroyObjects(key.session, objects);
        }
        if (rv == CKR_OK) {
            rv = DestroyObjects(key.session, {record});
        }
        if (rv != CKR_OK && result == CKR_OK) {
            result = rv;
        }
    }
    return result;
}

} // namespace tarnwick

extern "C" TARNWICK_API int32_t pkcs12_import_certificate(int32_t handle, const char* name, int32_t kind,
                                                          int32_t /*reserved*/) {
    return Guarded([&]() -> int32_t {
        Key* key = nullptr;
        Container container;
        if (const CK_RV rv = OpenTarget(handle, name, kind, key, container); rv != CKR_OK) {
            return Status(rv);
        }
        const ParsedPkcs12* parsed = CurrentPkcs12();
        if (parsed == nullptr) {
            return TW_PKCS12_NOTHING_PARSED;
        }
        if (EVP_PKEY_get_base_id(parsed->key) != EVP_PKEY_RSA && !IsEc(parsed->key)) {
            return TW_KEY_TYPE_UNSUPPORTED;
        }
        // A private key can only be stored by the logged-in holder.
        if (LoggedInAs(*key) != CKU_USER) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        const std::vector<unsigned char> der = EncodeCertificate(parsed->cert);
        std::vector<NewObject> objects(3);
        objects[0].objectClass = CKO_PRIVATE_KEY;
        objects[1].objectClass = CKO_PUBLIC_KEY;
        objects[2].objectClass = CKO_CERTIFICATE;
        if (der.empty() || !PrivateKeyTemplate(*objects[0].tpl, container, kind, parsed->key, parsed->cert) ||
            !PublicKeyTemplate(*objects[1].tpl, container, kind, parsed->key, parsed->cert)) {
            return TW_KEY_TYPE_UNSUPPORTED;
        }
        CertificateTemplate(*objects[2].tpl, container, kind, der, parsed->cert);
        bool copyFailed = false;
        const CK_RV rv = FillSlot(*key, container, kind, objects, false, true, copyFailed);
        if (rv == CKR_OK) {
            // The key is on the token now; its copy in our memory has done its work.
            ReleasePkcs12();
        }
        return Status(rv);
    });
}

extern "C" TARNWICK_API int32_t x509_import_certificate(int32_t handle, const char* name, int32_t kind,
                                                        const char* path) {
    return Guarded([&]() -> int32_t {
        if (path == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        Container container;
        if (const CK_RV rv = OpenTarget(handle, name, kind, key, container); rv != CKR_OK) {
            return Status(rv);
        }
        std::vector<unsigned char> der;
        if (const int32_t status = ReadCertificateFile(path, der); status != TW_OK) {
            return status;
        }
        const X509Ptr cert = DecodeCertificate(der.data(), static_cast<int32_t>(der.size()));
        if (!cert) {
            return TW_CERT_INVALID;
        }
        std::vector<NewObject> objects(1);
        objects[0].objectClass = CKO_CERTIFICATE;
        CertificateTemplate(*objects[0].tpl, container, kind, der, cert.get());
        bool copyFailed = false;
        const bool holder = LoggedInAs(*key) == CKU_USER;
        const CK_RV rv = FillSlot(*key, container, kind, objects, true, holder, copyFailed);
        if (!copyFailed) {
            return Status(rv);
        }
        // A module that cannot copy keys: the certificate takes the keys' CKA_ID, and an
        // interrupted replacement may leave the old certificate beside it.
        Container sameGeneration = container;
        sameGeneration.keepGeneration = true;
        std::vector<NewObject> fallback(1);
        fallback[0].objectClass = CKO_CERTIFICATE;
        CertificateTemplate(*fallback[0].tpl, sameGeneration, kind, der, cert.get());
        return Status(FillSlot(*key, sameGeneration, kind, fallback, false, holder, copyFailed));
    });
}
