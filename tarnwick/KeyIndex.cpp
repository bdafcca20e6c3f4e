#include "KeyIndex.h"

#include "Memory.h"
#include "ObjectIds.h"
#include "Pairing.h"
#include "tarnwick.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tarnwick {

namespace {

// Most certificates fit, so one call reads each.
constexpr std::size_t kCertificateGuess = 4096;

bool Is(const std::vector<unsigned char>* value, std::string_view expected) {
    return value != nullptr &&
           std::string_view(reinterpret_cast<const char*>(value->data()), value->size()) == expected;
}

template <typename T> bool AsValue(const std::vector<unsigned char>* value, T& out) {
    if (value == nullptr || value->size() != sizeof out) {
        return false;
    }
    std::memcpy(&out, value->data(), sizeof out);
    return true;
}

const std::vector<unsigned char>* Present(const AttributeRead& read) {
    return read.present ? &read.value : nullptr;
}

// A module answers a read of several attributes of which one is not the object's kind
// (CKA_APPLICATION of a certificate) without saying which of the others did not fit their
// buffer; one that the object must have is then read on its own.
void EnsureRead(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, AttributeRead& read) {
    if (!read.present) {
        read.present = ReadAttribute(session, object, read.type, read.value) == CKR_OK;
    }
}

std::string Text(const AttributeRead& read) {
    return read.present ? std::string(read.value.begin(), read.value.end()) : std::string();
}

// The token objects of one class (and, for data objects, of one application).
CK_RV FindClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                std::vector<CK_OBJECT_HANDLE>& objects) {
    Template search;
    if (objectClass == CKO_DATA) {
        DataSearchTemplate(search, kContainerApplication);
    } else {
        search.Add(CKA_CLASS, &objectClass, sizeof objectClass).AddBool(CKA_TOKEN, true);
    }
    return FindObjects(session, search, objects);
}

// One search per class the window needs and one read per object, the least a module like
// SoftHSM2 can be asked for this (each search visits every object, each read looks at the
// object's file): our container records, the certificates, and the private keys. Public
// keys only with `publicKeys`, for an entry point that destroys what it shows.
CK_RV ReadAll(CK_SESSION_HANDLE session, KeyIndex& index, bool publicKeys) {
    std::vector<CK_OBJECT_HANDLE> objects;
    if (const CK_RV rv = FindClass(session, CKO_DATA, objects); rv != CKR_OK) {
        return rv;
    }
    for (const CK_OBJECT_HANDLE object : objects) {
        std::vector<AttributeRead> reads{
            {CKA_LABEL, 128}, {CKA_VALUE, kContainerIdSize}, {CKA_APPLICATION, 64}};
        // Gone since the search, or not one of ours after all (tpm2-pkcs11 matches no
        // CKA_APPLICATION in a search: it answers every data object).
        if (ReadAttributes(session, object, reads) != CKR_OK || !reads[1].present ||
            reads[1].value.size() != kContainerIdSize || Text(reads[0]).empty() ||
            !Is(Present(reads[2]), kContainerApplication)) {
            continue;
        }
        Container container;
        container.object = object;
        container.name = Text(reads[0]);
        container.id = std::move(reads[1].value);
        index.containers.push_back(std::move(container));
    }
    if (const CK_RV rv = FindClass(session, CKO_CERTIFICATE, objects); rv != CKR_OK) {
        return rv;
    }
    for (const CK_OBJECT_HANDLE object : objects) {
        std::vector<AttributeRead> reads{{CKA_ID, 64}, {CKA_LABEL, 128}, {CKA_VALUE, kCertificateGuess}};
        if (ReadAttributes(session, object, reads) != CKR_OK || !reads[2].present) {
            continue;
        }
        IndexedCertificate cert;
        cert.object = object;
        cert.id = std::move(reads[0].value);
        cert.label = Text(reads[1]);
        cert.der = std::move(reads[2].value);
        FactsFromCertificate(cert.der, cert.facts);
        index.certificates.push_back(std::move(cert));
    }
    for (const CK_OBJECT_CLASS objectClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        // An EC private key that shows no point is paired through its public key.
        if (objectClass == CKO_PUBLIC_KEY && !publicKeys && !NeedsPublicPoints(index)) {
            break;
        }
        index.publicKeysRead = index.publicKeysRead || objectClass == CKO_PUBLIC_KEY;
        if (const CK_RV rv = FindClass(session, objectClass, objects); rv != CKR_OK) {
            return rv;
        }
        for (const CK_OBJECT_HANDLE object : objects) {
            // The attributes of the other key type come back as invalid.
            std::vector<AttributeRead> reads{{CKA_ID, 64},
                                             {CKA_LABEL, 128},
                                             {CKA_KEY_TYPE, sizeof(CK_KEY_TYPE)},
                                             {CKA_MODULUS, 1024},
                                             {CKA_EC_PARAMS, 32},
                                             {CKA_EC_POINT, 160},
                                             {CKA_PUBLIC_KEY_INFO, 2048}};
            CK_KEY_TYPE keyType = 0;
            if (ReadAttributes(session, object, reads) != CKR_OK) {
                continue;
            }
            // A module answers a read of several attributes of which one is not the key's
            // type without saying which of the others did not fit: what a key must have is
            // then read on its own.
            EnsureRead(session, object, reads[2]);
            if (!AsValue(Present(reads[2]), keyType)) {
                continue;
            }
            EnsureRead(session, object, reads[0]);
            EnsureRead(session, object, reads[1]);
            EnsureRead(session, object, reads[keyType == CKK_RSA ? 3 : 4]);
            IndexedKey key;
            key.object = object;
            key.objectClass = objectClass;
            key.id = reads[0].present ? std::move(reads[0].value) : std::vector<unsigned char>();
            key.label = Text(reads[1]);
            key.facts = KeyObjectFacts(keyType, reads);
            key.point = ShowsItsPoint(key) ? PointFrom::Key : PointFrom::Unknown;
            index.keys.push_back(std::move(key));
        }
    }
    std::sort(index.containers.begin(), index.containers.end(),
              [](const Container& a, const Container& b) { return a.id < b.id; });
    return CKR_OK;
}

} // namespace

const IndexedCertificate* KeyIndex::Certificate(CK_OBJECT_HANDLE object) const {
    const auto found =
        std::find_if(certificates.begin(), certificates.end(),
                     [object](const IndexedCertificate& cert) { return cert.object == object; });
    return found == certificates.end() ? nullptr : &*found;
}

namespace {

CK_RV ReadIndexWith(Token& key, const KeyIndex*& index, bool withPublicKeys) {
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
        if (const CK_RV rv = ReadAll(key.session, *fresh, withPublicKeys); rv != CKR_OK) {
            return rv;
        }
        fresh->holderLoggedIn = LoggedInAs(key) == CKU_USER;
        ResolvePoints(key, *fresh, true);
        AddForeignContainers(*fresh);
        key.index = std::move(fresh);
    }
    index = key.index.get();
    return CKR_OK;
}

} // namespace

CK_RV ReadIndex(Token& key, const KeyIndex*& index) {
    return ReadIndexWith(key, index, false);
}

CK_RV RereadIndex(Token& key, const KeyIndex*& index) {
    key.index.reset();
    return ReadIndexWith(key, index, true);
}

CK_RV FindContainer(Token& key, const std::string& name, Container& container) {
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

void NoteCreated(CK_SESSION_HANDLE session, const Template& tpl, CK_OBJECT_HANDLE object) {
    Token* key = TokenOfSession(session);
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
    CK_OBJECT_CLASS objectClass = CKO_DATA;
    if (!AsValue(tpl.Value(CKA_CLASS), objectClass)) {
        return;
    }
    const std::vector<unsigned char>* value = tpl.Value(CKA_VALUE);
    const std::vector<unsigned char>* label = tpl.Value(CKA_LABEL);
    const std::vector<unsigned char> id =
        tpl.Value(CKA_ID) != nullptr ? *tpl.Value(CKA_ID) : std::vector<unsigned char>();
    const std::string labelText =
        label != nullptr ? std::string(label->begin(), label->end()) : std::string();
    switch (objectClass) {
    case CKO_DATA: {
        if (!Is(tpl.Value(CKA_APPLICATION), kContainerApplication) || value == nullptr) {
            return; // the profile or the CD-ROM area: no container, no certificate
        }
        // A new container's id is after every other: it goes after ours, before the others'.
        Container container;
        container.object = object;
        container.name = labelText;
        container.id = *value;
        const auto firstForeign = std::find_if(index.containers.begin(), index.containers.end(),
                                               [](const Container& c) { return c.foreign; });
        index.containers.insert(firstForeign, std::move(container));
        return;
    }
    case CKO_CERTIFICATE: {
        if (ClaimingContainer(index, id) == nullptr) {
            // A certificate beside another tool's: how the others' containers are named and
            // merged is worked out afresh.
            key->index.reset();
            return;
        }
        IndexedCertificate cert;
        cert.object = object;
        cert.id = id;
        cert.label = labelText;
        cert.der = value != nullptr ? *value : std::vector<unsigned char>();
        FactsFromCertificate(cert.der, cert.facts);
        index.certificates.push_back(std::move(cert));
        return;
    }
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: {
        if (ClaimingContainer(index, id) == nullptr) {
            key->index.reset(); // may name another tool's container
            return;
        }
        IndexedKey indexed;
        indexed.object = object;
        indexed.objectClass = objectClass;
        indexed.id = id;
        indexed.label = labelText;
        indexed.facts = TemplateFacts(tpl);
        indexed.point = ShowsItsPoint(indexed) ? PointFrom::Key : PointFrom::Unknown;
        index.keys.push_back(std::move(indexed));
        // An EC private key of ours takes the point of the public key written beside it.
        ResolvePoints(*key, index, false);
        return;
    }
    default:
        return;
    }
}

void NoteDestroying(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    Token* key = TokenOfSession(session);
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
        if (ClaimingContainer(index, cert->id) == nullptr) {
            key->index.reset(); // one of the others' containers loses a half, or goes
            return;
        }
        index.certificates.erase(cert);
        return;
    }
    const auto indexedKey = std::find_if(index.keys.begin(), index.keys.end(),
                                         [&](const IndexedKey& k) { return k.object == object; });
    if (indexedKey != index.keys.end()) {
        if (ClaimingContainer(index, indexedKey->id) == nullptr) {
            key->index.reset();
            return;
        }
        index.keys.erase(indexedKey);
    }
}

} // namespace tarnwick
