#include "Containers.h"

#include "CertInfo.h"
#include "Memory.h"
#include "tarnwick.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <set>
#include <string_view>

namespace tarnwick {

namespace {

// Longer than any name a user types; a longer "name" is a caller's mistake.
constexpr std::size_t kMaxNameBytes = 1024;
// The names of all containers, each with its terminating zero, fit in the 8192 bytes the
// program lists them into; a key whose list outgrew that could not show any container.
constexpr std::size_t kMaxListingBytes = 8192;
constexpr std::size_t kIdSize = 16;
constexpr std::size_t kStampSize = 8;
constexpr std::size_t kModulusScratch = 257;

uint64_t Stamp(const std::vector<unsigned char>& id) {
    uint64_t stamp = 0;
    for (std::size_t i = 0; i < kStampSize && i < id.size(); ++i) {
        stamp = (stamp << 8) | id[i];
    }
    return stamp;
}

} // namespace

std::vector<unsigned char> Container::ObjectId(int32_t kind) const {
    if (foreign) {
        if (const auto found = foreignIds.find(kind); found != foreignIds.end()) {
            return found->second;
        }
        // A kind the other tool never put there: beside its pair, under an id of its own.
        std::vector<unsigned char> objectId =
            foreignIds.empty() ? std::vector<unsigned char>() : foreignIds.begin()->second;
        objectId.push_back(static_cast<unsigned char>(kind));
        return objectId;
    }
    std::vector<unsigned char> objectId = id;
    objectId.push_back(static_cast<unsigned char>(kind));
    if (const auto found = generations.find(kind); found != generations.end() && found->second > 0) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            objectId.push_back(static_cast<unsigned char>(found->second >> shift));
        }
    }
    return objectId;
}

std::vector<unsigned char> Container::NextObjectId(int32_t kind) const {
    if (foreign || keepGeneration) {
        return ObjectId(kind);
    }
    const auto found = generations.find(kind);
    const uint32_t next = found == generations.end() ? 1 : found->second + 1;
    std::vector<unsigned char> objectId = id;
    objectId.push_back(static_cast<unsigned char>(kind));
    for (int shift = 24; shift >= 0; shift -= 8) {
        objectId.push_back(static_cast<unsigned char>(next >> shift));
    }
    return objectId;
}

bool Container::InSlot(const std::vector<unsigned char>& objectId, int32_t kind) const {
    if (foreign) {
        const auto found = foreignIds.find(kind);
        return found != foreignIds.end() && found->second == objectId;
    }
    return (objectId.size() == kIdSize + 1 || objectId.size() == kIdSize + 5) &&
           std::equal(id.begin(), id.end(), objectId.begin()) && objectId[kIdSize] == kind;
}

bool AsContainerName(const char* text, std::string& name) {
    if (text == nullptr) {
        return false;
    }
    const std::size_t length = ::strnlen(text, kMaxNameBytes + 1);
    if (length == 0 || length > kMaxNameBytes) {
        return false;
    }
    name.assign(text, length);
    return true;
}

bool ListableName(const std::string& name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == '*';
    });
}

bool IsKind(int32_t kind) {
    return kind == TW_KIND_EXCHANGE || kind == TW_KIND_SIGNATURE;
}

namespace {

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

// A name another tool gave, made fit for the container list: bytes the list cannot carry
// become '_', and it is cut to the longest name a caller may hand back.
std::string FitName(std::string name) {
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == '*') {
            c = '_';
        }
    }
    if (name.size() > kMaxNameBytes) {
        name.resize(kMaxNameBytes);
    }
    return name;
}

// Key exchange when the certificate's key may encipher keys or agree on them.
int32_t KindOf(const std::vector<unsigned char>& der) {
    const X509Ptr cert =
        DecodeCertificate(der.data(), static_cast<int32_t>(std::min<std::size_t>(der.size(), INT32_MAX)));
    if (!cert) {
        return TW_KIND_SIGNATURE;
    }
    const uint32_t usage = X509_get_key_usage(cert.get());
    return (usage & (KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT)) != 0 ? TW_KIND_EXCHANGE : TW_KIND_SIGNATURE;
}

// The label of a key with that CKA_ID, public first (it is visible without the login).
std::string KeyLabel(CK_SESSION_HANDLE session, const std::vector<unsigned char>& id) {
    for (const CK_OBJECT_CLASS objectClass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        Template search;
        search.Add(CKA_CLASS, &objectClass, sizeof objectClass).AddBool(CKA_TOKEN, true).Add(CKA_ID, id);
        std::vector<CK_OBJECT_HANDLE> keys;
        if (FindObjects(session, search, keys) == CKR_OK && !keys.empty()) {
            std::string label = ReadText(session, keys.front(), CKA_LABEL);
            if (!label.empty()) {
                return label;
            }
        }
    }
    return {};
}

CK_RV ReadOurContainers(CK_SESSION_HANDLE session, std::vector<Container>& containers) {
    Template search;
    DataSearchTemplate(search, kContainerApplication);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const CK_RV rv = FindObjects(session, search, objects); rv != CKR_OK) {
        return rv;
    }
    for (const CK_OBJECT_HANDLE object : objects) {
        std::vector<AttributeRead> reads{{CKA_LABEL, 128}, {CKA_VALUE, kIdSize}};
        if (ReadAttributes(session, object, reads) != CKR_OK) {
            continue; // gone since the search
        }
        Container container;
        container.object = object;
        container.name.assign(reads[0].value.begin(), reads[0].value.end());
        container.id = std::move(reads[1].value);
        if (container.id.size() != kIdSize || container.name.empty()) {
            continue; // not one of ours after all
        }
        containers.push_back(std::move(container));
    }
    std::sort(containers.begin(), containers.end(),
              [](const Container& a, const Container& b) { return a.id < b.id; });
    return CKR_OK;
}

CK_RV ReadCertificates(CK_SESSION_HANDLE session, std::vector<IndexedCertificate>& certificates) {
    const CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    Template search;
    search.Add(CKA_CLASS, &certClass, sizeof certClass).AddBool(CKA_TOKEN, true);
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const CK_RV rv = FindObjects(session, search, objects); rv != CKR_OK) {
        return rv;
    }
    for (const CK_OBJECT_HANDLE object : objects) {
        // Most certificates fit the guess, so one call reads each.
        std::vector<AttributeRead> reads{{CKA_ID, 64}, {CKA_LABEL, 128}, {CKA_VALUE, 4096}};
        if (ReadAttributes(session, object, reads) != CKR_OK || !reads[2].present) {
            continue;
        }
        IndexedCertificate cert;
        cert.object = object;
        cert.id = std::move(reads[0].value);
        cert.label.assign(reads[1].value.begin(), reads[1].value.end());
        cert.der = std::move(reads[2].value);
        certificates.push_back(std::move(cert));
    }
    return CKR_OK;
}

bool Is(const std::vector<unsigned char>* value, std::string_view expected) {
    return value != nullptr &&
           std::string_view(reinterpret_cast<const char*>(value->data()), value->size()) == expected;
}

template <typename T> bool IsValue(const std::vector<unsigned char>* value, T expected) {
    return value != nullptr && value->size() == sizeof expected &&
           std::memcmp(value->data(), &expected, sizeof expected) == 0;
}

// Our container whose slot a CKA_ID is of, in any generation; null for none.
const Container* ClaimingContainer(const KeyIndex& index, const std::vector<unsigned char>& id) {
    if (id.size() != kIdSize + 1 && id.size() != kIdSize + 5) {
        return nullptr;
    }
    const auto found =
        std::find_if(index.containers.begin(), index.containers.end(), [&](const Container& c) {
            return !c.foreign && std::equal(c.id.begin(), c.id.end(), id.begin());
        });
    return found == index.containers.end() ? nullptr : &*found;
}

bool ClaimedByOurs(const KeyIndex& index, const std::vector<unsigned char>& id) {
    return ClaimingContainer(index, id) != nullptr;
}

// Each of our containers' current generation per kind: the highest among its certificates.
void FindGenerations(KeyIndex& index) {
    for (Container& container : index.containers) {
        container.generations.clear();
    }
    for (const IndexedCertificate& cert : index.certificates) {
        auto* container = const_cast<Container*>(ClaimingContainer(index, cert.id));
        if (container == nullptr) {
            continue;
        }
        uint32_t generation = 0;
        for (std::size_t i = kIdSize + 1; i < cert.id.size(); ++i) {
            generation = (generation << 8) | cert.id[i];
        }
        uint32_t& current = container->generations[cert.id[kIdSize]];
        current = std::max(current, generation);
    }
}

// Adds the certificates no container of ours claims as foreign containers.
void AddForeignContainers(CK_SESSION_HANDLE session, KeyIndex& index) {
    std::set<std::string> names;
    std::size_t listing = 0;
    for (const Container& container : index.containers) {
        names.insert(container.name);
        listing += container.name.size() + 1;
    }
    // One container per CKA_ID, in CKA_ID order; the first certificate of an id decides.
    std::map<std::vector<unsigned char>, const IndexedCertificate*> pairs;
    for (const IndexedCertificate& cert : index.certificates) {
        if (!ClaimedByOurs(index, cert.id)) {
            pairs.emplace(cert.id, &cert);
        }
    }
    std::map<std::string, std::size_t> foreignByName;
    for (const auto& [id, cert] : pairs) {
        const int32_t kind = KindOf(cert->der);
        std::string name = FitName(cert->label);
        if (name.empty()) {
            name = FitName(KeyLabel(session, id));
        }
        if (name.empty()) {
            name = id.empty() ? std::string("Certificate") : Hex(id);
        }
        // Two certificates of one name and different kinds are the two halves of one container.
        if (const auto found = foreignByName.find(name); found != foreignByName.end()) {
            Container& container = index.containers[found->second];
            if (!container.foreignIds.contains(kind)) {
                container.foreignIds.emplace(kind, id);
                continue;
            }
        }
        if (names.contains(name)) {
            const std::string base = name;
            for (int n = 2; names.contains(name); ++n) {
                name = base + " (" + std::to_string(n) + ")";
            }
        }
        // A name the program's list could not hold is left out rather than losing the list.
        if (listing + name.size() + 1 > kMaxListingBytes) {
            continue;
        }
        listing += name.size() + 1;
        names.insert(name);
        Container container;
        container.name = name;
        container.foreign = true;
        container.foreignIds.emplace(kind, id);
        foreignByName.emplace(name, index.containers.size());
        index.containers.push_back(std::move(container));
    }
}

} // namespace

CK_RV ReadIndex(Key& key, const KeyIndex*& index) {
    index = nullptr;
    // A kept index is answered as it is: a lost session is found by the next reload,
    // which callers make before they list a key.
    if (key.index && key.session != CK_INVALID_HANDLE) {
        index = key.index.get();
        return CKR_OK;
    }
    if (const CK_RV rv = RequireSession(key); rv != CKR_OK) {
        return rv;
    }
    if (!key.index) {
        auto fresh = std::make_shared<KeyIndex>();
        if (const CK_RV rv = ReadOurContainers(key.session, fresh->containers); rv != CKR_OK) {
            return rv;
        }
        if (const CK_RV rv = ReadCertificates(key.session, fresh->certificates); rv != CKR_OK) {
            return rv;
        }
        FindGenerations(*fresh);
        AddForeignContainers(key.session, *fresh);
        key.index = std::move(fresh);
    }
    index = key.index.get();
    return CKR_OK;
}

void NoteCreated(CK_SESSION_HANDLE session, const Template& tpl, CK_OBJECT_HANDLE object) {
    Key* key = KeyOfSession(session);
    if (key == nullptr) {
        return;
    }
    if (key->usedMemory) {
        *key->usedMemory += CreatedCharge(tpl);
    }
    if (!key->index) {
        return;
    }
    KeyIndex& index = *key->index;
    const std::vector<unsigned char>* value = tpl.Value(CKA_VALUE);
    const std::vector<unsigned char>* label = tpl.Value(CKA_LABEL);
    const std::vector<unsigned char>* id = tpl.Value(CKA_ID);
    if (IsValue(tpl.Value(CKA_CLASS), CK_OBJECT_CLASS{CKO_DATA})) {
        if (!Is(tpl.Value(CKA_APPLICATION), kContainerApplication)) {
            return; // the profile or the CD-ROM area: no container, no certificate
        }
        // A new container's id is after every other: it goes after ours, before the others'.
        Container container;
        container.object = object;
        container.name.assign(label->begin(), label->end());
        container.id = *value;
        const auto firstForeign = std::find_if(index.containers.begin(), index.containers.end(),
                                               [](const Container& c) { return c.foreign; });
        index.containers.insert(firstForeign, std::move(container));
        return;
    }
    if (IsValue(tpl.Value(CKA_CLASS), CK_OBJECT_CLASS{CKO_CERTIFICATE})) {
        IndexedCertificate cert;
        cert.object = object;
        cert.id = id != nullptr ? *id : std::vector<unsigned char>();
        cert.label = label != nullptr ? std::string(label->begin(), label->end()) : std::string();
        cert.der = value != nullptr ? *value : std::vector<unsigned char>();
        if (!ClaimedByOurs(index, cert.id)) {
            // A certificate beside another tool's pair: how the others' containers are
            // named and merged is worked out afresh.
            key->index.reset();
            return;
        }
        index.certificates.push_back(std::move(cert));
        FindGenerations(index);
    }
}

void NoteCopied(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE copy) {
    // Only keys are copied, and the index holds none: only the memory changes.
    if (Key* key = KeyOfSession(session); key != nullptr && key->usedMemory) {
        *key->usedMemory += StoredCharge(session, copy);
    }
}

void NoteDestroying(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    Key* key = KeyOfSession(session);
    if (key == nullptr) {
        return;
    }
    if (key->usedMemory) {
        const uint64_t charge = StoredCharge(session, object);
        *key->usedMemory = *key->usedMemory > charge ? *key->usedMemory - charge : 0;
    }
    if (!key->index) {
        return;
    }
    KeyIndex& index = *key->index;
    std::erase_if(index.containers, [&](const Container& c) { return !c.foreign && c.object == object; });
    const auto cert = std::find_if(index.certificates.begin(), index.certificates.end(),
                                   [&](const IndexedCertificate& c) { return c.object == object; });
    if (cert != index.certificates.end()) {
        if (!ClaimedByOurs(index, cert->id)) {
            key->index.reset(); // one of the others' containers loses a half, or goes
            return;
        }
        index.certificates.erase(cert);
        FindGenerations(index);
    }
}

CK_RV FindContainer(Key& key, const std::string& name, Container& container) {
    const KeyIndex* index = nullptr;
    if (const CK_RV rv = ReadIndex(key, index); rv != CKR_OK) {
        return rv;
    }
    const auto found = std::find_if(index->containers.begin(), index->containers.end(),
                                    [&](const Container& c) { return c.name == name; });
    if (found == index->containers.end()) {
        return TW_CONTAINER_NOT_FOUND;
    }
    container = *found;
    return CKR_OK;
}

CK_RV FindKindObjects(Key& key, const Container& container, int32_t kind, CK_OBJECT_CLASS objectClass,
                      std::vector<CK_OBJECT_HANDLE>& objects) {
    objects.clear();
    const std::vector<unsigned char> objectId = container.ObjectId(kind);
    if (objectClass == CKO_CERTIFICATE) {
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = ReadIndex(key, index); rv != CKR_OK) {
            return rv;
        }
        for (const IndexedCertificate& cert : index->certificates) {
            if (cert.id == objectId) {
                objects.push_back(cert.object);
            }
        }
        return CKR_OK;
    }
    Template search;
    search.Add(CKA_CLASS, &objectClass, sizeof objectClass).AddBool(CKA_TOKEN, true).Add(CKA_ID, objectId);
    return FindObjects(key.session, search, objects);
}

std::string CertificateLabel(const std::string& containerName, int32_t kind) {
    return containerName + (kind == TW_KIND_EXCHANGE ? " (key exchange)" : " (signature)");
}

CK_RV FindSlotObjects(Key& key, const Container& container, int32_t kind,
                      std::vector<CK_OBJECT_HANDLE>& objects) {
    objects.clear();
    std::vector<CK_OBJECT_HANDLE> found;
    if (container.foreign) {
        Template search;
        search.AddBool(CKA_TOKEN, true).Add(CKA_ID, container.ObjectId(kind));
        if (const CK_RV rv = FindObjects(key.session, search, found); rv != CKR_OK) {
            return rv;
        }
    } else {
        // Every generation of the keys carries the container's name (as certificates
        // written before the kind joined their label do); the CKA_ID says which slot. The
        // certificates, whatever their label, come from the index: SoftHSM2 answers each
        // search by looking at every object of the key, so a second search would cost as
        // much again as the key holds.
        Template search;
        search.AddBool(CKA_TOKEN, true).Add(CKA_LABEL, container.name);
        if (const CK_RV rv = FindObjects(key.session, search, found); rv != CKR_OK) {
            return rv;
        }
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = ReadIndex(key, index); rv != CKR_OK) {
            return rv;
        }
        for (const IndexedCertificate& certificate : index->certificates) {
            if (container.InSlot(certificate.id, kind) &&
                std::find(found.begin(), found.end(), certificate.object) == found.end()) {
                objects.push_back(certificate.object);
            }
        }
    }
    for (const CK_OBJECT_HANDLE object : found) {
        std::vector<AttributeRead> reads{{CKA_ID, 32}};
        if (ReadAttributes(key.session, object, reads) == CKR_OK && reads[0].present &&
            container.InSlot(reads[0].value, kind)) {
            objects.push_back(object);
        }
    }
    return CKR_OK;
}

CK_RV FindSlotKeys(Key& key, const Container& container, int32_t kind,
                   std::vector<CK_OBJECT_HANDLE>& publicKeys, std::vector<CK_OBJECT_HANDLE>& privateKeys) {
    publicKeys.clear();
    privateKeys.clear();
    // One search for everything of the slot's CKA_ID; certificates come from the index.
    Template search;
    search.AddBool(CKA_TOKEN, true).Add(CKA_ID, container.ObjectId(kind));
    std::vector<CK_OBJECT_HANDLE> found;
    if (const CK_RV rv = FindObjects(key.session, search, found); rv != CKR_OK) {
        return rv;
    }
    for (const CK_OBJECT_HANDLE object : found) {
        CK_OBJECT_CLASS objectClass = CKO_DATA;
        if (ReadUlong(key.session, object, CKA_CLASS, objectClass) != CKR_OK) {
            continue;
        }
        if (objectClass == CKO_PUBLIC_KEY) {
            publicKeys.push_back(object);
        } else if (objectClass == CKO_PRIVATE_KEY) {
            privateKeys.push_back(object);
        }
    }
    return CKR_OK;
}

std::vector<unsigned char> NewContainerId(const std::vector<Container>& existing) {
    uint64_t stamp = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    for (const Container& container : existing) {
        stamp = std::max(stamp, Stamp(container.id) + 1);
    }
    std::vector<unsigned char> id(kIdSize);
    for (std::size_t i = 0; i < kStampSize; ++i) {
        id[i] = static_cast<unsigned char>(stamp >> (8 * (kStampSize - 1 - i)));
    }
    if (RAND_bytes(id.data() + kStampSize, static_cast<int>(kIdSize - kStampSize)) != 1) {
        // Uniqueness rests on the stamp; the random half only guards against two keys
        // (or clocks) producing the same stamp.
        std::fill(id.begin() + kStampSize, id.end(), 0);
    }
    return id;
}

} // namespace tarnwick

using namespace tarnwick;

namespace {

// What a caller learns about a container's public key.
struct PublicKeyFacts {
    int32_t algorithm = -1;
    int32_t bits = 0;
    std::vector<unsigned char> modulus;
};

int32_t ModulusBits(const std::vector<unsigned char>& modulus) {
    std::size_t first = 0;
    while (first < modulus.size() && modulus[first] == 0) {
        ++first;
    }
    if (first == modulus.size()) {
        return 0;
    }
    int topBits = 0;
    for (unsigned char top = modulus[first]; top != 0; top >>= 1) {
        ++topBits;
    }
    return static_cast<int32_t>((modulus.size() - first - 1) * 8 + static_cast<std::size_t>(topBits));
}

// The size in bits of a named curve from its DER-encoded OID (CKA_EC_PARAMS); 0 for a
// curve given by explicit parameters or not known to OpenSSL.
int32_t CurveBits(const std::vector<unsigned char>& params) {
    const unsigned char* cursor = params.data();
    ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(params.size()));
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

// From a key object on the key (public or private: the modulus or curve of either is public).
bool FactsFromKeyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PublicKeyFacts& facts) {
    std::vector<AttributeRead> reads{
        {CKA_KEY_TYPE, sizeof(CK_KEY_TYPE)}, {CKA_MODULUS, 512}, {CKA_EC_PARAMS, 16}};
    if (ReadAttributes(session, object, reads) != CKR_OK || !reads[0].present ||
        reads[0].value.size() != sizeof(CK_KEY_TYPE)) {
        return false;
    }
    CK_KEY_TYPE keyType = 0;
    std::memcpy(&keyType, reads[0].value.data(), sizeof keyType);
    facts.algorithm = static_cast<int32_t>(keyType);
    if (keyType == CKK_RSA && reads[1].present) {
        facts.modulus = std::move(reads[1].value);
        facts.bits = ModulusBits(facts.modulus);
    } else if (keyType == CKK_EC && reads[2].present) {
        facts.bits = CurveBits(reads[2].value);
    }
    return true;
}

// From the certificate, for a container that holds a certificate alone.
bool FactsFromCertificate(const std::vector<unsigned char>& der, PublicKeyFacts& facts) {
    if (der.size() > INT32_MAX) {
        return false;
    }
    const X509Ptr cert = DecodeCertificate(der.data(), static_cast<int32_t>(der.size()));
    EVP_PKEY* key = cert ? X509_get0_pubkey(cert.get()) : nullptr;
    if (key == nullptr) {
        return false;
    }
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        facts.algorithm = CKK_RSA;
        break;
    case EVP_PKEY_EC:
        facts.algorithm = CKK_EC;
        break;
    case EVP_PKEY_DSA:
        facts.algorithm = CKK_DSA;
        break;
    default:
        facts.algorithm = -1;
        break;
    }
    facts.bits = EVP_PKEY_get_bits(key);
    BIGNUM* modulus = nullptr;
    if (facts.algorithm == CKK_RSA && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1) {
        facts.modulus.resize(static_cast<std::size_t>(BN_num_bytes(modulus)));
        BN_bn2bin(modulus, facts.modulus.data());
        BN_free(modulus);
    }
    return true;
}

// The container named by a caller on a connected key, with the checks every container
// entry point starts with.
CK_RV OpenContainer(int32_t handle, const char* name, Key*& key, Container& container) {
    std::string text;
    if (!AsContainerName(name, text)) {
        return CKR_ARGUMENTS_BAD;
    }
    if (const CK_RV rv = RequireKey(handle, key); rv != CKR_OK) {
        return rv;
    }
    return FindContainer(*key, text, container);
}

// The one object of a class in a container's slot of one kind.
CK_RV FindKindObject(Key& key, const Container& container, int32_t kind, CK_OBJECT_CLASS objectClass,
                     CK_OBJECT_HANDLE& object) {
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const CK_RV rv = FindKindObjects(key, container, kind, objectClass, objects); rv != CKR_OK) {
        return rv;
    }
    if (objects.empty()) {
        return TW_OBJECT_NOT_FOUND;
    }
    object = objects.front();
    return CKR_OK;
}

// The certificate of a container's slot of one kind, as the index holds it.
CK_RV FindCertificate(Key& key, const Container& container, int32_t kind, const IndexedCertificate*& found) {
    found = nullptr;
    const KeyIndex* index = nullptr;
    if (const CK_RV rv = ReadIndex(key, index); rv != CKR_OK) {
        return rv;
    }
    const std::vector<unsigned char> objectId = container.ObjectId(kind);
    for (const IndexedCertificate& cert : index->certificates) {
        if (cert.id == objectId) {
            found = &cert;
            return CKR_OK;
        }
    }
    return TW_OBJECT_NOT_FOUND;
}

} // namespace

extern "C" TARNWICK_API int32_t container_load_all(int32_t handle, char* buffer, int32_t* length) {
    return Guarded([&]() -> int32_t {
        if (buffer == nullptr || length == nullptr || *length < 0) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = RequireKey(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        if (const CK_RV rv = ReadIndex(*key, index); rv != CKR_OK) {
            return Status(rv);
        }
        std::string names;
        for (const Container& container : index->containers) {
            names += container.name;
            names += '\0';
        }
        const std::size_t capacity = static_cast<std::size_t>(*length);
        if (names.size() > capacity || names.size() > INT32_MAX) {
            *length = ClampToInt32(names.size());
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, names.data(), names.size());
        *length = static_cast<int32_t>(names.size());
        return CKR_OK;
    });
}

extern "C" TARNWICK_API int32_t container_create_new(int32_t handle, const char* name) {
    return Guarded([&]() -> int32_t {
        std::string text;
        if (!AsContainerName(name, text)) {
            return CKR_ARGUMENTS_BAD;
        }
        if (!ListableName(text)) {
            return TW_CONTAINER_NAME_INVALID;
        }
        Key* key = nullptr;
        const KeyIndex* index = nullptr;
        if (const CK_RV rv = RequireKey(handle, key); rv != CKR_OK) {
            return Status(rv);
        }
        if (const CK_RV rv = ReadIndex(*key, index); rv != CKR_OK) {
            return Status(rv);
        }
        const std::vector<Container>& containers = index->containers;
        if (std::any_of(containers.begin(), containers.end(),
                        [&](const Container& c) { return c.name == text; })) {
            return TW_CONTAINER_EXISTS;
        }
        std::size_t listing = text.size() + 1;
        std::vector<Container> ours;
        for (const Container& c : containers) {
            listing += c.name.size() + 1;
            if (!c.foreign) {
                ours.push_back(c);
            }
        }
        if (listing > kMaxListingBytes) {
            return TW_KEY_FULL;
        }
        const std::vector<unsigned char> id = NewContainerId(ours);
        Template tpl;
        DataObjectTemplate(tpl, kContainerApplication, text, id.data(), id.size());
        if (const CK_RV rv = CheckRoom(*key, TemplateCharge(tpl, CKO_DATA)); rv != CKR_OK) {
            return Status(rv);
        }
        CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
        return Status(CreateObject(key->session, tpl, created));
    });
}

extern "C" TARNWICK_API int32_t container_delete(int32_t handle, const char* name) {
    return Guarded([&]() -> int32_t {
        Key* key = nullptr;
        Container container;
        if (const CK_RV rv = OpenContainer(handle, name, key, container); rv != CKR_OK) {
            return Status(rv);
        }
        // Private keys are invisible without the login: deleting without it would leave
        // them behind, unreachable through any container.
        if (LoggedInAs(*key) != CKU_USER) {
            return CKR_USER_NOT_LOGGED_IN;
        }
        std::vector<CK_OBJECT_HANDLE> doomed;
        for (const int32_t kind : {TW_KIND_EXCHANGE, TW_KIND_SIGNATURE}) {
            if (container.foreign && !container.foreignIds.contains(kind)) {
                continue; // that CKA_ID is no pair of this container's
            }
            std::vector<CK_OBJECT_HANDLE> objects;
            if (const CK_RV rv = FindSlotObjects(*key, container, kind, objects); rv != CKR_OK) {
                return Status(rv);
            }
            doomed.insert(doomed.end(), objects.begin(), objects.end());
        }
        // The container object goes last: a deletion cut short leaves a container that
        // can be deleted again, never keys without a container.
        if (const CK_RV rv = DestroyObjects(key->session, doomed); rv != CKR_OK || container.foreign) {
            return Status(rv);
        }
        return Status(DestroyObjects(key->session, {container.object}));
    });
}

extern "C" TARNWICK_API int32_t container_get_cert(int32_t handle, const char* name, int32_t kind,
                                                   uint8_t* cert, int32_t* length) {
    return Guarded([&]() -> int32_t {
        if (!IsKind(kind) || cert == nullptr || length == nullptr || *length < 0) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        Container container;
        if (const CK_RV rv = OpenContainer(handle, name, key, container); rv != CKR_OK) {
            return Status(rv);
        }
        const IndexedCertificate* found = nullptr;
        if (const CK_RV rv = FindCertificate(*key, container, kind, found); rv != CKR_OK) {
            return Status(rv);
        }
        const std::vector<unsigned char>& der = found->der;
        if (der.size() > static_cast<std::size_t>(*length)) {
            *length = ClampToInt32(der.size());
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(cert, der.data(), der.size());
        *length = static_cast<int32_t>(der.size());
        return CKR_OK;
    });
}

extern "C" TARNWICK_API int32_t container_get_pubkey(int32_t handle, const char* name, int32_t kind,
                                                     int32_t* algorithm, int32_t* bits, uint8_t* scratch,
                                                     int32_t* scratchLength) {
    return Guarded([&]() -> int32_t {
        // The scratch buffer's size is fixed by the interface; what the caller leaves in
        // scratchLength on entry says nothing.
        if (!IsKind(kind) || algorithm == nullptr || bits == nullptr || scratch == nullptr ||
            scratchLength == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        Container container;
        if (const CK_RV rv = OpenContainer(handle, name, key, container); rv != CKR_OK) {
            return Status(rv);
        }
        PublicKeyFacts facts;
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        const IndexedCertificate* cert = nullptr;
        const bool found = (FindKindObject(*key, container, kind, CKO_PUBLIC_KEY, object) == CKR_OK &&
                            FactsFromKeyObject(key->session, object, facts)) ||
                           (FindCertificate(*key, container, kind, cert) == CKR_OK &&
                            FactsFromCertificate(cert->der, facts));
        if (!found) {
            return TW_OBJECT_NOT_FOUND;
        }
        *algorithm = facts.algorithm;
        *bits = facts.bits;
        *scratchLength = ClampToInt32(facts.modulus.size());
        // An EC key has no modulus to copy.
        if (!facts.modulus.empty() && facts.modulus.size() <= kModulusScratch) {
            std::memcpy(scratch, facts.modulus.data(), facts.modulus.size());
        }
        return CKR_OK;
    });
}

extern "C" TARNWICK_API int32_t container_get_prikey(int32_t handle, const char* name, int32_t kind,
                                                     int32_t* value1, int32_t* value2) {
    return Guarded([&]() -> int32_t {
        if (!IsKind(kind) || value1 == nullptr || value2 == nullptr) {
            return CKR_ARGUMENTS_BAD;
        }
        Key* key = nullptr;
        Container container;
        if (const CK_RV rv = OpenContainer(handle, name, key, container); rv != CKR_OK) {
            return Status(rv);
        }
        if (LoggedInAs(*key) != CKU_USER) {
            return CKR_USER_NOT_LOGGED_IN; // private keys are invisible without the login
        }
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        if (const CK_RV rv = FindKindObject(*key, container, kind, CKO_PRIVATE_KEY, object); rv != CKR_OK) {
            return Status(rv);
        }
        PublicKeyFacts facts;
        FactsFromKeyObject(key->session, object, facts);
        *value1 = facts.algorithm;
        *value2 = facts.bits;
        return CKR_OK;
    });
}
