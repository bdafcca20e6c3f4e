// Putting certificates and keys into an empty kind of a container: the key and
// certificate of the last parsed PKCS#12 file, or a certificate file alone (which may also
// go beside the key pair that holds its public key).
//
// An import never replaces: a kind that holds a certificate or a key pair is refused, as the
// key holds it when the import starts, read under the key's lock (KeyLock): the caller's
// listing may be older than another program's import into the same kind. It
// is all or nothing: its size is checked against the key's free memory before anything is
// written; the objects are then created one by one, certificate last, and when one fails
// the ones already created are destroyed again. An import of more than one object is
// recorded on the key while it runs (PendingImport.h), so that one cut off by a pulled-out
// key is undone at the holder's next login.
#include "CertInfo.h"
#include "Containers.h"
#include "KeyIndex.h"
#include "KeyPairs.h"
#include "Memory.h"
#include "ObjectIds.h"
#include "Objects.h"
#include "Pairing.h"
#include "PendingImport.h"
#include "tarnwick.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <optional>
#include <set>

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

// The attributes every object of a container's kind carries.
void KindAttributes(Template& tpl, CK_OBJECT_CLASS objectClass, const Container& container, int32_t kind,
                    const std::vector<unsigned char>& id, bool isPrivate) {
    tpl.Add(CKA_CLASS, &objectClass, sizeof objectClass)
        .AddBool(CKA_TOKEN, true)
        .AddBool(CKA_PRIVATE, isPrivate)
        // Another tool's container is known by its certificates' label, which it keeps.
        .Add(CKA_LABEL, objectClass == CKO_CERTIFICATE && !container.foreign
                            ? CertificateLabel(container.name, kind)
                            : container.name)
        .Add(CKA_ID, id);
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
    return oid == nullptr ? std::vector<unsigned char>() : Encoded(i2d_ASN1_OBJECT, oid);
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
    tpl.Add(CKA_EC_POINT, Encoded(i2d_ASN1_OCTET_STRING, octets));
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
                   const std::vector<unsigned char>& id, const EVP_PKEY* key, X509* cert) {
    KindAttributes(tpl, objectClass, container, kind, id, objectClass == CKO_PRIVATE_KEY);
    const CK_KEY_TYPE keyType = IsEc(key) ? CKK_EC : CKK_RSA;
    tpl.Add(CKA_KEY_TYPE, &keyType, sizeof keyType)
        .Add(CKA_SUBJECT, Encoded(i2d_X509_NAME, X509_get_subject_name(cert)));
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
bool PrivateKeyTemplate(Template& tpl, const Container& container, int32_t kind,
                        const std::vector<unsigned char>& id, const EVP_PKEY* key, X509* cert) {
    const bool exchange = kind == TW_KIND_EXCHANGE;
    const bool ec = IsEc(key);
    tpl.AddBool(CKA_SENSITIVE, true)
        .AddBool(CKA_EXTRACTABLE, false)
        .AddBool(CKA_SIGN, true)
        .AddBool(CKA_DECRYPT, exchange && !ec)
        .AddBool(CKA_UNWRAP, exchange && !ec)
        .AddBool(CKA_DERIVE, exchange && ec);
    if (!KeyAttributes(tpl, CKO_PRIVATE_KEY, container, kind, id, key, cert)) {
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

bool PublicKeyTemplate(Template& tpl, const Container& container, int32_t kind,
                       const std::vector<unsigned char>& id, const EVP_PKEY* key, X509* cert) {
    const bool exchange = kind == TW_KIND_EXCHANGE;
    const bool ec = IsEc(key);
    tpl.AddBool(CKA_VERIFY, true)
        .AddBool(CKA_ENCRYPT, exchange && !ec)
        .AddBool(CKA_WRAP, exchange && !ec)
        .AddBool(CKA_DERIVE, exchange && ec);
    return KeyAttributes(tpl, CKO_PUBLIC_KEY, container, kind, id, key, cert) &&
           (!ec || AddEcPoint(tpl, key));
}

struct NewObject {
    std::unique_ptr<Template> tpl = std::make_unique<Template>();
    CK_OBJECT_CLASS objectClass = CKO_DATA;
};

// What the record of an import names: each key by class, CKA_ID and the hash of the pair's
// public key, which the public key's template holds (a private EC key's has no point).
bool NameKeys(const std::vector<NewObject>& objects, Template& record) {
    PublicKeyHash hash{};
    const auto publicKey = std::find_if(objects.begin(), objects.end(), [](const NewObject& object) {
        return object.objectClass == CKO_PUBLIC_KEY;
    });
    if (publicKey == objects.end() || !HashOfPublicKey(TemplateFacts(*publicKey->tpl), hash)) {
        return false;
    }
    std::vector<PendingObject> named;
    for (const NewObject& object : objects) {
        const std::vector<unsigned char>* id = object.tpl->Value(CKA_ID);
        if (object.objectClass == CKO_PUBLIC_KEY || object.objectClass == CKO_PRIVATE_KEY) {
            named.push_back({object.objectClass, id != nullptr ? *id : std::vector<unsigned char>(), hash});
        }
    }
    return PendingRecordTemplate(record, named);
}

// Creates the objects, all or nothing, certificate last. With `recorded`, the import is
// recorded on the key while it runs.
CK_RV WriteObjects(Token& key, std::vector<NewObject>& objects, bool recorded) {
    Template record;
    if (recorded && !NameKeys(objects, record)) {
        return TW_KEY_TYPE_UNSUPPORTED;
    }
    uint64_t needed = recorded ? TemplateCharge(record, CKO_DATA) : 0;
    for (const NewObject& object : objects) {
        needed += TemplateCharge(*object.tpl, object.objectClass);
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
    for (NewObject& object : objects) {
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        if (const CK_RV rv = CreateObject(key.session, *object.tpl, handle); rv != CKR_OK) {
            undo();
            // A module that makes its private keys itself (tpm2-pkcs11) refuses the
            // template of one handed in, whatever its attributes.
            const bool keyRefused = object.objectClass == CKO_PRIVATE_KEY &&
                                    (rv == CKR_ATTRIBUTE_VALUE_INVALID || rv == CKR_TEMPLATE_INCONSISTENT);
            return keyRefused ? TW_PRIVATE_KEY_REFUSED : rv;
        }
        created.push_back(handle);
    }
    if (pending == CK_INVALID_HANDLE) {
        return CKR_OK;
    }
    // Everything is there. A record that cannot go now goes at the next login, which finds
    // the import whole; one that is gone already was taken by another program for an import
    // cut off, which then undid this one under us: what is left of it goes too.
    if (const CK_RV rv = EndPendingImport(key.session, pending); rv == TW_IMPORT_UNDONE) {
        DestroyObjects(key.session, created);
        return rv;
    }
    return CKR_OK;
}

CK_RV OpenTarget(int32_t handle, const char* name, int32_t kind, Token*& key, std::string& text) {
    if (!AsContainerName(name, text) || !IsKind(kind)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (!ListableName(text)) {
        return TW_CONTAINER_NAME_INVALID;
    }
    if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
        return rv;
    }
    Container listed;
    if (const CK_RV rv = FindContainer(*key, text, listed);
        rv != CKR_OK) { // opens the session when there is none
        return rv;
    }
    // The key's private keys are seen, and so a kind's key pair found, only with the login.
    return LoggedInAs(*key) == CKU_USER ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

// Whether the index still tells what the container's kind holds: no object of that kind
// has come onto the key since it was read, and our container record is still there. Every
// object an import of ours writes into a container carries the container's name, or the
// certificate label of the kind, so two searches by label find what another of our
// programs wrote; their cost does not grow with the key. An object they find that the
// index does not know is read for its CKA_ID; another tool's container takes any.
CK_RV IndexCurrentFor(Token& key, const KeyIndex& index, const Container& container, int32_t kind,
                      bool& current) {
    current = false;
    std::set<CK_OBJECT_HANDLE> known;
    for (const Container& c : index.containers) {
        known.insert(c.object);
    }
    for (const IndexedCertificate& cert : index.certificates) {
        known.insert(cert.object);
    }
    for (const IndexedKey& indexed : index.keys) {
        known.insert(indexed.object);
    }
    std::vector<CK_OBJECT_HANDLE> named;
    std::vector<CK_OBJECT_HANDLE> certificates;
    Template byName;
    byName.AddBool(CKA_TOKEN, true).Add(CKA_LABEL, container.name);
    Template byCertificateLabel;
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    byCertificateLabel.Add(CKA_CLASS, &certificateClass, sizeof certificateClass)
        .AddBool(CKA_TOKEN, true)
        .Add(CKA_LABEL, CertificateLabel(container.name, kind));
    if (const CK_RV rv = FindObjects(key.session, byName, named); rv != CKR_OK) {
        return rv;
    }
    if (const CK_RV rv = FindObjects(key.session, byCertificateLabel, certificates); rv != CKR_OK) {
        return rv;
    }
    if (!container.foreign && std::find(named.begin(), named.end(), container.object) == named.end()) {
        return CKR_OK; // our record went, or changed
    }
    named.insert(named.end(), certificates.begin(), certificates.end());
    for (const CK_OBJECT_HANDLE object : named) {
        if (known.contains(object)) {
            continue;
        }
        std::vector<AttributeRead> reads{{CKA_CLASS, sizeof(CK_OBJECT_CLASS)}, {CKA_ID, 64}};
        if (ReadAttributes(key.session, object, reads) != CKR_OK || !reads[0].present ||
            reads[0].value.size() != sizeof(CK_OBJECT_CLASS)) {
            continue; // gone since the search
        }
        CK_OBJECT_CLASS objectClass = CKO_DATA;
        std::memcpy(&objectClass, reads[0].value.data(), sizeof objectClass);
        if (objectClass != CKO_CERTIFICATE && objectClass != CKO_PUBLIC_KEY &&
            objectClass != CKO_PRIVATE_KEY) {
            continue;
        }
        if (container.foreign || IsKindIdOf(reads[1].present ? reads[1].value : std::vector<unsigned char>(),
                                            container.id, kind)) {
            return CKR_OK;
        }
    }
    current = true;
    return CKR_OK;
}

// The target container as the key holds it now, with the index to decide on. Called under
// the key's lock: another of our programs may have filled the kind, or deleted the
// container, since this one listed the key, and what it writes meanwhile waits for the
// lock. The kept index answers when it shows the kind empty and nothing of the kind came
// since; otherwise the key is read again whole (a kind that looks occupied may have been
// emptied meanwhile). The lock is taken here and held by the caller until its write is
// done; a lock that cannot be had refuses the import.
CK_RV LockedTarget(Token& key, const std::string& name, int32_t kind, std::optional<KeyLock>& lock,
                   Container& container, const KeyIndex*& index) {
    lock.emplace(key);
    if (const CK_RV rv = lock->Failure(); rv != CKR_OK) {
        return rv;
    }
    const auto byName = [&name](const Container& c) { return c.name == name; };
    if (const CK_RV rv = ReadIndex(key, index); rv != CKR_OK) {
        return rv;
    }
    if (const auto kept = std::find_if(index->containers.begin(), index->containers.end(), byName);
        kept != index->containers.end() && !MembersOf(*index, *kept, kind).Occupied()) {
        bool current = false;
        if (const CK_RV rv = IndexCurrentFor(key, *index, *kept, kind, current); rv != CKR_OK) {
            return rv;
        }
        if (current) {
            container = *kept;
            return CKR_OK;
        }
    }
    if (const CK_RV rv = RereadIndex(key, index); rv != CKR_OK) {
        return rv;
    }
    const auto found = std::find_if(index->containers.begin(), index->containers.end(), byName);
    if (found == index->containers.end()) {
        return TW_CONTAINER_NOT_FOUND;
    }
    container = *found;
    return CKR_OK;
}

// The CKA_ID of the objects going into an empty kind: our container's, or for another
// tool's container, a new id of our scheme (its own ids may be empty or shared). At
// generation 1, as every version has written a kind's first objects.
std::vector<unsigned char> EmptyKindId(const Container& container, int32_t kind) {
    return MakeKindId(container.foreign ? NewContainerId({}) : container.id, kind, 1);
}

} // namespace

void tarnwick::CertificateTemplate(Template& tpl, const Container& container, int32_t kind,
                                   const std::vector<unsigned char>& id,
                                   const std::vector<unsigned char>& der, X509* cert) {
    KindAttributes(tpl, CKO_CERTIFICATE, container, kind, id, false);
    const CK_CERTIFICATE_TYPE certType = CKC_X_509;
    tpl.Add(CKA_CERTIFICATE_TYPE, &certType, sizeof certType)
        .Add(CKA_VALUE, der)
        .Add(CKA_SUBJECT, Encoded(i2d_X509_NAME, X509_get_subject_name(cert)))
        .Add(CKA_ISSUER, Encoded(i2d_X509_NAME, X509_get_issuer_name(cert)))
        .Add(CKA_SERIAL_NUMBER, Encoded(i2d_ASN1_INTEGER, X509_get_serialNumber(cert)));
}

extern "C" TARNWICK_API int32_t pkcs12_import_certificate(int32_t handle, const char* name, int32_t kind,
                                                          int32_t /*reserved*/) {
    return Guarded([&]() -> int32_t {
        // Whatever this call answers, the parsed file's private key leaves our memory with
        // it: on the key it is no longer needed, and a refused import must not leave it for a
        // later call to write into another container.
        struct ReleaseOnReturn {
            ~ReleaseOnReturn() { ReleasePkcs12(); }
        } release;
        Token* key = nullptr;
        std::string text;
        if (const CK_RV rv = OpenTarget(handle, name, kind, key, text); rv != CKR_OK) {
            return Status(rv);
        }
        const ParsedPkcs12* parsed = CurrentPkcs12();
        if (parsed == nullptr) {
            return TW_PKCS12_NOTHING_PARSED;
        }
        if (EVP_PKEY_get_base_id(parsed->key) != EVP_PKEY_RSA && !IsEc(parsed->key)) {
            return TW_KEY_TYPE_UNSUPPORTED;
        }
        std::optional<KeyLock> lock;
        Container container;
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = LockedTarget(*key, text, kind, lock, container, index); rv != CKR_OK) {
            return Status(rv);
        }
        if (MembersOf(*index, container, kind).Occupied()) {
            return TW_KIND_OCCUPIED;
        }
        const std::vector<unsigned char> id = EmptyKindId(container, kind);
        const std::vector<unsigned char> der = EncodeCertificate(parsed->cert);
        // The public key first: a login that finds the import cut off after the private key
        // tells that key (which may not show its point) by a signature under it.
        std::vector<NewObject> objects(3);
        objects[0].objectClass = CKO_PUBLIC_KEY;
        objects[1].objectClass = CKO_PRIVATE_KEY;
        objects[2].objectClass = CKO_CERTIFICATE;
        if (der.empty() ||
            !PublicKeyTemplate(*objects[0].tpl, container, kind, id, parsed->key, parsed->cert) ||
            !PrivateKeyTemplate(*objects[1].tpl, container, kind, id, parsed->key, parsed->cert)) {
            return TW_KEY_TYPE_UNSUPPORTED;
        }
        CertificateTemplate(*objects[2].tpl, container, kind, id, der, parsed->cert);
        return Status(WriteObjects(*key, objects, true));
    });
}

extern "C" TARNWICK_API int32_t x509_import_certificate(int32_t handle, const char* name, int32_t kind,
                                                        const char* path) {
    return Guarded([&]() -> int32_t {
        if (path == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        Token* key = nullptr;
        std::string text;
        if (const CK_RV rv = OpenTarget(handle, name, kind, key, text); rv != CKR_OK) {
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
        std::optional<KeyLock> lock;
        Container container;
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = LockedTarget(*key, text, kind, lock, container, index); rv != CKR_OK) {
            return Status(rv);
        }
        const KindMembers members = MembersOf(*index, container, kind);
        std::vector<unsigned char> id;
        if (members.certificate != nullptr) {
            return TW_KIND_OCCUPIED;
        }
        if (members.Occupied()) {
            // A key pair without its certificate takes one that holds its public key.
            KeyFacts facts;
            const auto pairs = [&facts](const IndexedKey* indexed) {
                return SamePublicKey(facts, indexed->facts);
            };
            if (!FactsFromCertificate(der, facts) || !members.olderKeys.empty() ||
                !std::all_of(members.publicKeys.begin(), members.publicKeys.end(), pairs) ||
                !std::all_of(members.privateKeys.begin(), members.privateKeys.end(), pairs)) {
                return TW_KIND_OCCUPIED;
            }
            id = (!members.privateKeys.empty() ? members.privateKeys : members.publicKeys).front()->id;
        } else {
            id = EmptyKindId(container, kind);
        }
        std::vector<NewObject> objects(1);
        objects[0].objectClass = CKO_CERTIFICATE;
        CertificateTemplate(*objects[0].tpl, container, kind, id, der, cert.get());
        // One object: it is there whole or not at all, and needs no record.
        return Status(WriteObjects(*key, objects, false));
    });
}
