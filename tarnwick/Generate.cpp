// Generating a key pair in a container's slot, and what the module offers to generate.
//
// The pair is made by the module (C_GenerateKeyPair): the private key never exists outside
// the key. It takes the slot's current CKA_ID and the container's name as label, as the
// keys of an import do, so a certificate installed later joins it by CKA_ID.
#include "KeyPairs.h"
#include "Memory.h"
#include "ObjectIds.h"
#include "Objects.h"
#include "tarnwick.h"

#include <algorithm>
#include <array>
#include <functional>
#include <openssl/objects.h>
#include <openssl/x509.h>

using namespace tarnwick;

namespace {

constexpr std::array<KeyGenType, 4> kKeyGenTypes{{
    {TW_KEYGEN_RSA_2048, CKK_RSA, 2048, 0},
    {TW_KEYGEN_RSA_3072, CKK_RSA, 3072, 0},
    {TW_KEYGEN_EC_P256, CKK_EC, 256, NID_X9_62_prime256v1},
    {TW_KEYGEN_EC_P384, CKK_EC, 384, NID_secp384r1},
}};

const unsigned char kRsaExponent[] = {0x01, 0x00, 0x01};

// Whether the module does `flag` with `mechanism` for keys of `bits`. Modules differ in
// the unit of the EC size range (bits or bytes) and some leave it zero, so only a range
// that plainly excludes the size counts against it.
bool Offers(const Token& key, const std::vector<CK_MECHANISM_TYPE>& list, CK_MECHANISM_TYPE mechanism,
            CK_FLAGS flag, CK_ULONG bits) {
    if (std::find(list.begin(), list.end(), mechanism) == list.end()) {
        return false;
    }
    CK_MECHANISM_INFO info{};
    if (P11().C_GetMechanismInfo(key.slot, mechanism, &info) != CKR_OK || (info.flags & flag) == 0) {
        return false;
    }
    if (info.ulMaxKeySize == 0 || bits == 0) {
        return true;
    }
    const auto inRange = [&](CK_ULONG size) {
        return size >= info.ulMinKeySize && size <= info.ulMaxKeySize;
    };
    return inRange(bits) || (mechanism == CKM_EC_KEY_PAIR_GEN && inRange((bits + 7) / 8));
}

std::vector<unsigned char> CurveOid(int nid) {
    const ASN1_OBJECT* oid = OBJ_nid2obj(nid);
    return oid == nullptr ? std::vector<unsigned char>() : Encoded(i2d_ASN1_OBJECT, oid);
}

// The attributes of both halves. A key-exchange pair also decrypts and unwraps (RSA) or
// derives (EC); every pair signs, which its request needs. The usages a pair does not have
// are named as false (a module's defaults may give them, as SoftHSM2 gives an EC key
// CKA_DECRYPT), except without `nameUnused`, for a module that refuses an EC template
// naming the RSA usages at all (tpm2-pkcs11).
void PairTemplates(const KeyGenType& type, const Container& container, int32_t kind,
                   const std::vector<unsigned char>& id, bool nameUnused, Template& publicTpl,
                   Template& privateTpl) {
    const bool exchange = kind == TW_KIND_EXCHANGE;
    const bool ec = type.keyType == CKK_EC;
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    publicTpl.Add(CKA_CLASS, &publicClass, sizeof publicClass)
        .Add(CKA_KEY_TYPE, &type.keyType, sizeof type.keyType)
        .AddBool(CKA_TOKEN, true)
        .AddBool(CKA_PRIVATE, false)
        .Add(CKA_LABEL, container.name)
        .Add(CKA_ID, id)
        .AddBool(CKA_VERIFY, true);
    if (!ec || nameUnused) {
        publicTpl.AddBool(CKA_ENCRYPT, exchange && !ec).AddBool(CKA_WRAP, exchange && !ec);
    }
    if (ec) {
        publicTpl.Add(CKA_EC_PARAMS, CurveOid(type.curveNid));
    } else {
        publicTpl.AddUlong(CKA_MODULUS_BITS, type.bits)
            .Add(CKA_PUBLIC_EXPONENT, kRsaExponent, sizeof kRsaExponent);
    }
    privateTpl.Add(CKA_CLASS, &privateClass, sizeof privateClass)
        .Add(CKA_KEY_TYPE, &type.keyType, sizeof type.keyType)
        .AddBool(CKA_TOKEN, true)
        .AddBool(CKA_PRIVATE, true)
        .AddBool(CKA_SENSITIVE, true)
        .AddBool(CKA_EXTRACTABLE, false)
        .Add(CKA_LABEL, container.name)
        .Add(CKA_ID, id)
        .AddBool(CKA_SIGN, true);
    if (!ec || nameUnused) {
        privateTpl.AddBool(CKA_DECRYPT, exchange && !ec).AddBool(CKA_UNWRAP, exchange && !ec);
    }
    if (ec || nameUnused) {
        privateTpl.AddBool(CKA_DERIVE, exchange && ec);
    }
}

// What the new pair will take: the templates, plus the values the module adds (modulus,
// RSA private parts or EC point), which a template does not hold yet.
uint64_t PairCharge(const KeyGenType& type, const Template& publicTpl, const Template& privateTpl) {
    const uint64_t bytes = (type.bits + 7) / 8;
    const uint64_t added = type.keyType == CKK_RSA ? bytes + bytes + bytes * 7 / 2 : 2 * bytes + 3;
    return TemplateCharge(publicTpl, CKO_PUBLIC_KEY) + TemplateCharge(privateTpl, CKO_PRIVATE_KEY) + added;
}

} // namespace

namespace tarnwick {

bool FindKeyGenType(int32_t type, KeyGenType& found) {
    for (const KeyGenType& candidate : kKeyGenTypes) {
        if (candidate.type == type) {
            found = candidate;
            return true;
        }
    }
    return false;
}

CK_RV SupportedKeyGenTypes(const Token& key, int32_t& types) {
    types = 0;
    CK_ULONG count = 0;
    if (const CK_RV rv = P11().C_GetMechanismList(key.slot, nullptr, &count); rv != CKR_OK) {
        return rv;
    }
    std::vector<CK_MECHANISM_TYPE> list(count);
    if (const CK_RV rv = P11().C_GetMechanismList(key.slot, list.data(), &count); rv != CKR_OK) {
        return rv;
    }
    list.resize(count);
    for (const KeyGenType& type : kKeyGenTypes) {
        const bool rsa = type.keyType == CKK_RSA;
        if (Offers(key, list, rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR,
                   type.bits) &&
            Offers(key, list, rsa ? CKM_RSA_PKCS : CKM_ECDSA, CKF_SIGN, type.bits)) {
            types |= type.type;
        }
    }
    return CKR_OK;
}

CK_RV OpenHolderContainer(int32_t handle, const char* name, int32_t kind, Token*& key, Container& container) {
    std::string text;
    if (!AsContainerName(name, text) || !IsKind(kind)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (const CK_RV rv = RequireHolder(handle, key); rv != CKR_OK) {
        return rv;
    }
    return FindContainer(*key, text, container);
}

bool SplitKind(int32_t named, int32_t& kind, bool& pending) {
    pending = (named & TW_KIND_PENDING) != 0;
    kind = named & ~TW_KIND_PENDING;
    return IsKind(kind);
}

CK_RV OpenHolderPair(int32_t handle, const char* name, int32_t named, Token*& key, Container& container,
                     int32_t& kind, bool& pending) {
    if (!SplitKind(named, kind, pending)) {
        return CKR_ARGUMENTS_BAD;
    }
    return OpenHolderContainer(handle, name, kind, key, container);
}

CK_RV RequireHolder(int32_t handle, Token*& key) {
    if (const CK_RV rv = RequireTokenSession(handle, key); rv != CKR_OK) {
        return rv;
    }
    return LoggedInAs(*key) == CKU_USER ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

} // namespace tarnwick

namespace {

// What a generation does with the kind it finds: the new pair's CKA_ID and what goes once
// the pair is made, or a refusal.
using GenerationPlan =
    std::function<int32_t(const Container& container, const KindMembers& members,
                          std::vector<unsigned char>& id, std::vector<CK_OBJECT_HANDLE>& previous)>;

// The kind's generations: the highest in any of its objects' ids, 0 for none.
uint32_t NewestGeneration(const KindMembers& members) {
    uint32_t newest = 0;
    const auto see = [&newest](const std::vector<unsigned char>& id) {
        KindId parts;
        if (ParseKindId(id, parts)) {
            newest = std::max(newest, parts.generation);
        }
    };
    if (members.certificate != nullptr) {
        see(members.certificate->id);
    }
    for (const IndexedCertificate* cert : members.olderCertificates) {
        see(cert->id);
    }
    for (const auto* keys : {&members.publicKeys, &members.privateKeys, &members.olderKeys}) {
        for (const IndexedKey* indexed : *keys) {
            see(indexed->id);
        }
    }
    return newest;
}

// Makes a pair of `keyType` in our container's kind, under the key's lock and on the key read
// afresh, as `plan` says; then destroys what the plan named.
int32_t GenerateInKind(int32_t handle, const char* name, int32_t kind, int32_t keyType,
                       int32_t foreignRefusal, const GenerationPlan& plan) {
    KeyGenType type;
    if (!FindKeyGenType(keyType, type)) {
        return CKR_ARGUMENTS_BAD;
    }
    Token* key = nullptr;
    Container container;
    if (const CK_RV rv = OpenHolderContainer(handle, name, kind, key, container); rv != CKR_OK) {
        return Status(rv);
    }
    int32_t offered = 0;
    if (const CK_RV rv = SupportedKeyGenTypes(*key, offered); rv != CKR_OK) {
        return Status(rv);
    }
    if ((offered & keyType) == 0) {
        return TW_MECHANISM_UNSUPPORTED;
    }
    if (container.foreign) {
        // Another tool's container shows a kind only through a certificate; a pair made
        // there would belong to nothing the user can see.
        return foreignRefusal;
    }
    // Under the key's lock: another of our programs filling the slot meanwhile is seen.
    const KeyLock lock(*key);
    if (const CK_RV rv = lock.Failure(); rv != CKR_OK) {
        return Status(rv);
    }
    // container rules: what the kind holds, read afresh, since what goes is decided on it.
    // Only what the kind shows as its own goes (Pairing.h).
    const KeyIndex* index = nullptr;
    if (const CK_RV rv = RereadIndex(*key, index); rv != CKR_OK) {
        return Status(rv);
    }
    std::vector<unsigned char> id;
    std::vector<CK_OBJECT_HANDLE> previous;
    if (const int32_t status = plan(container, MembersOf(*index, container, kind), id, previous);
        status != TW_OK) {
        return status;
    }
    CK_MECHANISM mechanism{type.keyType == CKK_EC ? CKM_EC_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr,
                           0};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    const auto generate = [&](bool nameUnused) -> CK_RV {
        Template publicTpl;
        Template privateTpl;
        PairTemplates(type, container, kind, id, nameUnused, publicTpl, privateTpl);
        if (const CK_RV rv = CheckRoom(*key, PairCharge(type, publicTpl, privateTpl)); rv != CKR_OK) {
            return rv;
        }
        return P11().C_GenerateKeyPair(key->session, &mechanism, publicTpl.Data(), publicTpl.Count(),
                                       privateTpl.Data(), privateTpl.Count(), &publicKey, &privateKey);
    };
    CK_RV rv = generate(true);
    // tpm2-pkcs11 answers an EC template naming the RSA usages with CKR_GENERAL_ERROR.
    if (type.keyType == CKK_EC && (rv == CKR_GENERAL_ERROR || rv == CKR_TEMPLATE_INCONSISTENT ||
                                   rv == CKR_ATTRIBUTE_VALUE_INVALID || rv == CKR_ATTRIBUTE_TYPE_INVALID)) {
        rv = generate(false);
    }
    // container rules: the module made the objects, not CreateObject, so the index and
    // the used memory are read again rather than told.
    ForgetObjects(*key);
    if (rv != CKR_OK) {
        return Status(rv == CKR_DEVICE_MEMORY ? TW_KEY_FULL : rv);
    }
    // The new pair is in place; what it replaces goes now. What cannot go now (a key pulled
    // out) stays beside the new pair until the kind's next generation or the container's
    // deletion.
    DestroyObjects(key->session, previous);
    return TW_OK;
}

} // namespace

extern "C" TARNWICK_API int32_t token_get_keygen_types(int32_t handle, int32_t* types) {
    return Guarded([&]() -> int32_t {
        if (types == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        *types = 0;
        Token* key = nullptr;
        if (const CK_RV rv = RequireToken(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        return Status(SupportedKeyGenTypes(*key, *types));
    });
}

extern "C" TARNWICK_API int32_t container_generate_keypair(int32_t handle, const char* name, int32_t kind,
                                                           int32_t keyType, int32_t replace) {
    return Guarded([&]() -> int32_t {
        return GenerateInKind(
            handle, name, kind, keyType, TW_NOT_SUPPORTED,
            [&](const Container& container, const KindMembers& members, std::vector<unsigned char>& id,
                std::vector<CK_OBJECT_HANDLE>& previous) -> int32_t {
                if (members.certificate != nullptr) {
                    previous.push_back(members.certificate->object);
                }
                for (const IndexedCertificate* cert : members.olderCertificates) {
                    previous.push_back(cert->object);
                }
                for (const auto* keys : {&members.publicKeys, &members.privateKeys, &members.olderKeys}) {
                    for (const IndexedKey* indexed : *keys) {
                        previous.push_back(indexed->object);
                    }
                }
                if (!previous.empty() && replace == 0) {
                    return TW_KIND_OCCUPIED;
                }
                // container rules: the new pair is the kind's next generation, so that while
                // the old objects are still there the new pair is the one shown.
                id = MakeKindId(container.id, kind, NewestGeneration(members) + 1);
                return TW_OK;
            });
    });
}

extern "C" TARNWICK_API int32_t container_generate_pending(int32_t handle, const char* name, int32_t kind,
                                                           int32_t keyType) {
    return Guarded([&]() -> int32_t {
        return GenerateInKind(
            handle, name, kind, keyType, TW_KIND_NOT_RENEWABLE,
            [&](const Container& container, const KindMembers& members, std::vector<unsigned char>& id,
                std::vector<CK_OBJECT_HANDLE>& previous) -> int32_t {
                KindId shown;
                if (members.certificate == nullptr || !ParseKindId(members.certificate->id, shown)) {
                    return TW_KIND_NOT_RENEWABLE;
                }
                // container rules: above every generation of the kind, so the new pair is the
                // pending one while the certificate of its own generation is not there; the
                // shown certificate and its keys stay.
                id = MakeKindId(container.id, kind, NewestGeneration(members) + 1);
                // A pending pair an earlier renewal left goes once the new one is there.
                for (const auto* keys : {&members.pendingPublicKeys, &members.pendingPrivateKeys}) {
                    for (const IndexedKey* indexed : *keys) {
                        previous.push_back(indexed->object);
                    }
                }
                return TW_OK;
            });
    });
}
