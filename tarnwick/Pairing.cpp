#include "Pairing.h"

#include "CertInfo.h"
#include "Containers.h"
#include "KeyPairs.h"
#include "ObjectIds.h"
#include "tarnwick.h"

#include <algorithm>
#include <climits>
#include <map>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <set>
#include <tuple>

namespace tarnwick {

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

// An EC private key whose point is not known, of that certificate's curve.
bool UncertainFor(const IndexedCertificate& cert, const IndexedKey& key) {
    return key.point == PointFrom::Unknown && key.facts.algorithm == CKK_EC &&
           cert.facts.algorithm == CKK_EC && key.facts.curve == cert.facts.curve;
}

// The keys of a certificate: of its CKA_ID and holding its public key.
void KeysOf(const KeyIndex& index, const IndexedCertificate& cert, KindMembers& members) {
    for (const IndexedKey& key : index.keys) {
        if (key.id != cert.id) {
            continue;
        }
        if (SamePublicKey(cert.facts, key.facts)) {
            (key.objectClass == CKO_PUBLIC_KEY ? members.publicKeys : members.privateKeys).push_back(&key);
        } else if (UncertainFor(cert, key)) {
            members.uncertainKeys.push_back(&key);
        }
    }
}

bool OfCurve(const std::vector<unsigned char>& id, const KeyFacts& facts, const IndexedKey& key) {
    return id == key.id && facts.algorithm == CKK_EC && facts.curve == key.facts.curve;
}

void AddPoint(std::vector<const std::vector<unsigned char>*>& points,
              const std::vector<unsigned char>& point) {
    if (!point.empty() &&
        std::none_of(points.begin(), points.end(),
                     [&point](const std::vector<unsigned char>* p) { return *p == point; })) {
        points.push_back(&point);
    }
}

// DER OCTET STRING around a bare point, as CKA_EC_POINT holds it.
std::vector<unsigned char> WrappedPoint(const std::vector<unsigned char>& point) {
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    std::vector<unsigned char> der;
    if (octets != nullptr &&
        ASN1_OCTET_STRING_set(octets, point.data(), static_cast<int>(point.size())) == 1) {
        der = Encoded(i2d_ASN1_OCTET_STRING, octets);
    }
    ASN1_OCTET_STRING_free(octets);
    return der;
}

// The label of a certificate's key, public first (it is visible without the login).
std::string KeyLabel(const KeyIndex& index, const IndexedCertificate& cert) {
    KindMembers members;
    KeysOf(index, cert, members);
    for (const auto* keys : {&members.publicKeys, &members.privateKeys}) {
        for (const IndexedKey* key : *keys) {
            if (!key->label.empty()) {
                return key->label;
            }
        }
    }
    return {};
}

} // namespace

bool ShowsItsPoint(const IndexedKey& key) {
    return key.facts.algorithm != CKK_EC || !key.facts.point.empty();
}

bool NeedsPublicPoints(const KeyIndex& index) {
    return std::any_of(index.keys.begin(), index.keys.end(),
                       [](const IndexedKey& key) { return key.point == PointFrom::Unknown; });
}

bool SignsFor(Token& token, CK_OBJECT_HANDLE privateKey, const KeyFacts& publicKey) {
    if (publicKey.algorithm != CKK_EC || publicKey.point.empty()) {
        return false;
    }
    const EvpKeyPtr verifier = EcPublicKey(publicKey.curve, WrappedPoint(publicKey.point));
    std::vector<unsigned char> digest(32);
    std::vector<unsigned char> raw;
    if (!verifier || RAND_bytes(digest.data(), static_cast<int>(digest.size())) != 1 ||
        SignOnKey(token, privateKey, CKM_ECDSA, digest, raw) != CKR_OK) {
        ERR_clear_error();
        return false;
    }
    const std::vector<unsigned char> signature = EcdsaDer(raw);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(verifier.get(), nullptr);
    const bool verified =
        context != nullptr && !signature.empty() && EVP_PKEY_verify_init(context) == 1 &&
        EVP_PKEY_verify(context, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(context);
    ERR_clear_error();
    return verified;
}

void ResolvePoints(Token& token, KeyIndex& index, bool sign) {
    // What was told from other objects is told afresh; a signature's proof stands.
    for (IndexedKey& key : index.keys) {
        if (key.point == PointFrom::PublicKey || key.point == PointFrom::Certificate) {
            key.facts.point.clear();
            key.point = PointFrom::Unknown;
        }
    }
    for (IndexedKey& key : index.keys) {
        if (key.point != PointFrom::Unknown || key.objectClass != CKO_PRIVATE_KEY) {
            continue;
        }
        // The public keys of its id and curve that no private key showing its point holds.
        std::vector<const std::vector<unsigned char>*> publicPoints;
        std::size_t unknown = 0;
        for (const IndexedKey& other : index.keys) {
            if (!OfCurve(key.id, key.facts, other)) {
                continue;
            }
            if (other.objectClass == CKO_PRIVATE_KEY) {
                unknown += other.point == PointFrom::Unknown ? 1 : 0;
            } else if (std::none_of(index.keys.begin(), index.keys.end(), [&other](const IndexedKey& held) {
                           return held.objectClass == CKO_PRIVATE_KEY && held.point != PointFrom::Unknown &&
                                  held.facts.point == other.facts.point;
                       })) {
                AddPoint(publicPoints, other.facts.point);
            }
        }
        std::vector<const std::vector<unsigned char>*> certificatePoints;
        for (const IndexedCertificate& cert : index.certificates) {
            if (cert.id == key.id && cert.facts.algorithm == CKK_EC && cert.facts.curve == key.facts.curve) {
                AddPoint(certificatePoints, cert.facts.point);
            }
        }
        if (unknown == 1 && index.publicKeysRead && publicPoints.size() == 1) {
            key.facts.point = *publicPoints.front();
            key.point = PointFrom::PublicKey;
            continue;
        }
        if (sign && index.holderLoggedIn) {
            std::vector<const std::vector<unsigned char>*> candidates = publicPoints;
            for (const std::vector<unsigned char>* point : certificatePoints) {
                AddPoint(candidates, *point);
            }
            for (const std::vector<unsigned char>* point : candidates) {
                KeyFacts facts = key.facts;
                facts.point = *point;
                if (SignsFor(token, key.object, facts)) {
                    key.facts.point = *point;
                    key.point = PointFrom::Signature;
                    break;
                }
            }
            if (key.point != PointFrom::Unknown) {
                continue;
            }
        }
        if (unknown == 1 && index.publicKeysRead && publicPoints.empty() && certificatePoints.size() == 1) {
            key.facts.point = *certificatePoints.front();
            key.point = PointFrom::Certificate;
        }
    }
}

const Container* ClaimingContainer(const KeyIndex& index, const std::vector<unsigned char>& id) {
    KindId parts;
    if (!ParseKindId(id, parts)) {
        return nullptr;
    }
    const auto found =
        std::find_if(index.containers.begin(), index.containers.end(),
                     [&](const Container& c) { return !c.foreign && c.id == parts.container; });
    return found == index.containers.end() ? nullptr : &*found;
}

void AddForeignContainers(KeyIndex& index) {
    std::set<std::string> names;
    std::size_t listing = 0;
    for (const Container& container : index.containers) {
        names.insert(container.name);
        listing += container.name.size() + 1;
    }
    std::vector<const IndexedCertificate*> unclaimed;
    for (const IndexedCertificate& cert : index.certificates) {
        if (ClaimingContainer(index, cert.id) == nullptr) {
            unclaimed.push_back(&cert);
        }
    }
    // By CKA_ID, then by the certificate itself: the module's own order may change.
    std::sort(unclaimed.begin(), unclaimed.end(),
              [](const IndexedCertificate* a, const IndexedCertificate* b) {
                  return std::tie(a->id, a->der) < std::tie(b->id, b->der);
              });
    std::map<std::string, std::size_t> foreignByName;
    for (const IndexedCertificate* cert : unclaimed) {
        const int32_t kind = KindOf(cert->der);
        std::string name = FitName(cert->label);
        if (name.empty()) {
            name = FitName(KeyLabel(index, *cert));
        }
        if (name.empty()) {
            name = cert->id.empty() ? std::string("Certificate") : Hex(cert->id);
        }
        // Two certificates of one name and different kinds are the two halves of one container.
        if (const auto found = foreignByName.find(name); found != foreignByName.end()) {
            Container& container = index.containers[found->second];
            if (!container.foreignCertificates.contains(kind)) {
                container.foreignCertificates.emplace(kind, cert->object);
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
        container.foreignCertificates.emplace(kind, cert->object);
        foreignByName.emplace(name, index.containers.size());
        index.containers.push_back(std::move(container));
    }
}

bool KindMembers::Occupied() const {
    return certificate != nullptr || !publicKeys.empty() || !privateKeys.empty() || !olderKeys.empty() ||
           !uncertainKeys.empty();
}

KindMembers MembersOf(const KeyIndex& index, const Container& container, int32_t kind) {
    KindMembers members;
    if (container.foreign) {
        const auto found = container.foreignCertificates.find(kind);
        members.certificate =
            found == container.foreignCertificates.end() ? nullptr : index.Certificate(found->second);
        if (members.certificate != nullptr) {
            KeysOf(index, *members.certificate, members);
        }
        return members;
    }
    // Ours: the newest generation's certificate is shown, older ones are leftovers of an
    // interrupted replacement made by earlier versions.
    uint32_t newest = 0;
    for (const IndexedCertificate& cert : index.certificates) {
        KindId parts;
        if (!ParseKindId(cert.id, parts) || parts.kind != kind || parts.container != container.id) {
            continue;
        }
        if (members.certificate == nullptr || parts.generation > newest) {
            if (members.certificate != nullptr) {
                members.olderCertificates.push_back(members.certificate);
            }
            members.certificate = &cert;
            newest = parts.generation;
        } else if (parts.generation < newest) {
            members.olderCertificates.push_back(&cert);
        } else if (cert.der < members.certificate->der) {
            // Two certificates under one id: we never write that, so one came from another
            // program. The same one is shown whatever the module's order; the other is
            // nobody's to show or destroy.
            members.certificate = &cert;
        }
    }
    // An older generation under the shown certificate's id cannot be: drop the other's.
    std::erase_if(members.olderCertificates,
                  [&members](const IndexedCertificate* cert) { return cert->id == members.certificate->id; });
    // Without a certificate, the kind's newest keys are the pair shown.
    std::vector<unsigned char> shownId;
    if (members.certificate != nullptr) {
        shownId = members.certificate->id;
    } else {
        uint32_t newestKey = 0;
        for (const IndexedKey& key : index.keys) {
            KindId parts;
            if (ParseKindId(key.id, parts) && parts.kind == kind && parts.container == container.id &&
                (shownId.empty() || parts.generation > newestKey)) {
                shownId = key.id;
                newestKey = parts.generation;
            }
        }
    }
    for (const IndexedKey& key : index.keys) {
        if (!IsKindIdOf(key.id, container.id, kind)) {
            continue;
        }
        // A key under one of our ids that does not hold the certificate's public key was
        // not put there by us: it is nobody's to show or destroy.
        const auto cert = std::find_if(index.certificates.begin(), index.certificates.end(),
                                       [&](const IndexedCertificate& c) { return c.id == key.id; });
        if (cert != index.certificates.end() && !SamePublicKey(cert->facts, key.facts)) {
            if (key.id == shownId && UncertainFor(*cert, key)) {
                members.uncertainKeys.push_back(&key);
            }
            continue;
        }
        if (key.id == shownId) {
            (key.objectClass == CKO_PUBLIC_KEY ? members.publicKeys : members.privateKeys).push_back(&key);
        } else {
            members.olderKeys.push_back(&key);
        }
    }
    // A renewal writes the next generation's pair beside the shown certificate: the newest
    // generation of keys above the certificate's is that pending pair.
    KindId shown;
    if (members.certificate != nullptr && ParseKindId(members.certificate->id, shown)) {
        uint32_t pending = shown.generation;
        for (const IndexedKey* key : members.olderKeys) {
            KindId parts;
            if (ParseKindId(key->id, parts)) {
                pending = std::max(pending, parts.generation);
            }
        }
        for (const IndexedKey* key : members.olderKeys) {
            KindId parts;
            if (pending != shown.generation && ParseKindId(key->id, parts) && parts.generation == pending) {
                (key->objectClass == CKO_PUBLIC_KEY ? members.pendingPublicKeys : members.pendingPrivateKeys)
                    .push_back(key);
            }
        }
    }
    return members;
}

} // namespace tarnwick
