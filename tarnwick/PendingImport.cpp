#include "PendingImport.h"

#include "Pairing.h"
#include "tarnwick.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <openssl/rand.h>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>

namespace tarnwick {

namespace {

constexpr std::string_view kMagic = "UKPI";
constexpr unsigned char kVersion = 3;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kBootIdSize = 16;
// magic, version, nonce, pid, boot id, process start, import start, number of objects
constexpr std::size_t kHeaderSize = 4 + 1 + kNonceSize + 4 + kBootIdSize + 8 + 8 + 1;
// class, id length (the id follows), public-key hash
constexpr std::size_t kEntryFixedSize = 4 + 1 + std::tuple_size_v<PublicKeyHash>;

using Nonce = std::array<unsigned char, kNonceSize>;
using BootId = std::array<unsigned char, kBootIdSize>;

struct Owner {
    Nonce nonce{};
    uint32_t pid = 0;
    BootId boot{};
    uint64_t processStart = 0; // clock ticks after boot
    uint64_t importStart = 0;  // seconds since 1970
};

// Drawn once: tells this process's records from those of another that got its pid.
const Nonce& ProcessNonce() {
    static const Nonce nonce = [] {
        Nonce drawn{};
        if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) {
            const uint64_t fallback =
                static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(std::time(nullptr));
            std::memcpy(drawn.data(), &fallback, sizeof fallback);
        }
        return drawn;
    }();
    return nonce;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

BootId CurrentBoot() {
    BootId boot{};
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(file, text);
    std::size_t at = 0;
    int high = -1;
    for (const char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) {
            continue; // the dashes
        }
        if (high < 0) {
            high = digit;
        } else if (at < boot.size()) {
            boot[at++] = static_cast<unsigned char>(high * 16 + digit);
            high = -1;
        }
    }
    return boot;
}

// When a process started, in clock ticks after boot (the 22nd field of its stat); 0 when
// there is no such process.
uint64_t ProcessStart(uint32_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) {
        return 0;
    }
    // The command name in parentheses may hold spaces; the fields after it do not.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 22) {
            return std::strtoull(field.c_str(), nullptr, 10);
        }
    }
    return 0;
}

void PutNumber(std::vector<unsigned char>& out, uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>(value >> shift));
    }
}

uint64_t GetNumber(const unsigned char*& cursor, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | *cursor++;
    }
    return value;
}

// A record of the current layout: every object it names by class, CKA_ID and public key.
// Anything else (a bare CKA_ID, as the first versions wrote, or the owner and id alone of
// the second) does not say what it covers closely enough to destroy anything by.
bool ParseRecord(const std::vector<unsigned char>& value, Owner& owner, std::vector<PendingObject>& objects) {
    if (value.size() < kHeaderSize || std::memcmp(value.data(), kMagic.data(), kMagic.size()) != 0 ||
        value[kMagic.size()] != kVersion) {
        return false;
    }
    const unsigned char* cursor = value.data() + kMagic.size() + 1;
    const unsigned char* const end = value.data() + value.size();
    std::copy_n(cursor, kNonceSize, owner.nonce.begin());
    cursor += kNonceSize;
    owner.pid = static_cast<uint32_t>(GetNumber(cursor, 4));
    std::copy_n(cursor, kBootIdSize, owner.boot.begin());
    cursor += kBootIdSize;
    owner.processStart = GetNumber(cursor, 8);
    owner.importStart = GetNumber(cursor, 8);
    const std::size_t count = *cursor++;
    objects.clear();
    for (std::size_t i = 0; i < count; ++i) {
        if (static_cast<std::size_t>(end - cursor) < kEntryFixedSize) {
            return false;
        }
        PendingObject object;
        object.objectClass = static_cast<CK_OBJECT_CLASS>(GetNumber(cursor, 4));
        const std::size_t idLength = *cursor++;
        if (static_cast<std::size_t>(end - cursor) < idLength + object.hash.size() ||
            (object.objectClass != CKO_PRIVATE_KEY && object.objectClass != CKO_PUBLIC_KEY)) {
            return false;
        }
        object.id.assign(cursor, cursor + idLength);
        cursor += idLength;
        std::copy_n(cursor, object.hash.size(), object.hash.begin());
        cursor += object.hash.size();
        objects.push_back(std::move(object));
    }
    return count > 0 && cursor == end;
}

// Whether the import a record names may still be running in its owner. Our own never is:
// the library lock keeps a login from running beside one of our imports, so a record of
// ours was left by an import that was cut off.
bool OwnerRunning(const Owner& owner) {
    if (owner.nonce == ProcessNonce() || owner.boot != CurrentBoot()) {
        return false;
    }
    const auto now = static_cast<uint64_t>(std::time(nullptr));
    if (now > owner.importStart && now - owner.importStart > static_cast<uint64_t>(kPendingBound.count())) {
        return false;
    }
    return owner.processStart != 0 && ProcessStart(owner.pid) == owner.processStart;
}

// The hashes of the public keys of every certificate on the key: a key one of them holds is
// that certificate's, whatever a record says.
CK_RV CarriedKeys(CK_SESSION_HANDLE session, std::vector<PublicKeyHash>& carried) {
    Template search;
    const CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    search.Add(CKA_CLASS, &certificateClass, sizeof certificateClass).AddBool(CKA_TOKEN, true);
    std::vector<CK_OBJECT_HANDLE> certificates;
    if (const CK_RV rv = FindObjects(session, search, certificates); rv != CKR_OK) {
        return rv;
    }
    for (const CK_OBJECT_HANDLE certificate : certificates) {
        std::vector<unsigned char> der;
        KeyFacts facts;
        PublicKeyHash hash{};
        if (ReadAttribute(session, certificate, CKA_VALUE, der) == CKR_OK &&
            FactsFromCertificate(der, facts) && HashOfPublicKey(facts, hash)) {
            carried.push_back(hash);
        }
    }
    return CKR_OK;
}

// A key of the class and CKA_ID a record names, with what it shows of its public key.
struct NamedKey {
    const PendingObject* named = nullptr;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    KeyFacts facts;
    bool sameHash = false; // it shows the public key the record names
};

CK_RV KeysNamed(CK_SESSION_HANDLE session, const std::vector<PendingObject>& objects,
                std::vector<NamedKey>& keys) {
    for (const PendingObject& named : objects) {
        Template search;
        search.Add(CKA_CLASS, &named.objectClass, sizeof named.objectClass)
            .AddBool(CKA_TOKEN, true)
            .Add(CKA_ID, named.id);
        std::vector<CK_OBJECT_HANDLE> found;
        if (const CK_RV rv = FindObjects(session, search, found); rv != CKR_OK) {
            return rv;
        }
        for (const CK_OBJECT_HANDLE object : found) {
            NamedKey key{&named, object, {}, false};
            PublicKeyHash hash{};
            if (ReadKeyFacts(session, object, key.facts)) {
                key.sameHash = HashOfPublicKey(key.facts, hash) && hash == named.hash;
                keys.push_back(std::move(key));
            }
        }
    }
    return CKR_OK;
}

// The objects of a record whose owner is gone that are still exactly as it names them:
// of its class and CKA_ID, holding the public key of its hash, and held by no certificate.
// An EC private key that shows no point is one of them only when a signature it makes
// verifies under a public key the record names and the key holds.
CK_RV NamedAndUncarried(Token& key, const std::vector<PendingObject>& objects,
                        const std::vector<PublicKeyHash>& carried, std::vector<CK_OBJECT_HANDLE>& doomed) {
    std::vector<NamedKey> keys;
    if (const CK_RV rv = KeysNamed(key.session, objects, keys); rv != CKR_OK) {
        return rv;
    }
    for (const NamedKey& found : keys) {
        if (std::find(carried.begin(), carried.end(), found.named->hash) != carried.end()) {
            continue;
        }
        bool matches = found.sameHash;
        if (!matches && found.facts.algorithm == CKK_EC && found.facts.point.empty()) {
            matches = std::any_of(keys.begin(), keys.end(), [&](const NamedKey& pair) {
                return pair.sameHash && pair.named->objectClass == CKO_PUBLIC_KEY &&
                       pair.facts.curve == found.facts.curve && SignsFor(key, found.object, pair.facts);
            });
        }
        if (matches) {
            doomed.push_back(found.object);
        }
    }
    return CKR_OK;
}

// Says once per process which record on which key is left alone, and why; never its value.
void ReportLeftAlone(const Token& key, CK_OBJECT_HANDLE record, const char* why) {
    static std::set<std::string> reported;
    const std::string seen = key.serial + '/' + std::to_string(record) + '/' + why;
    if (reported.insert(seen).second) {
        std::fprintf(stderr, "libtarnwick: key %s: pending-import record %lu left alone: %s\n",
                     key.serial.c_str(), static_cast<unsigned long>(record), why);
    }
}

} // namespace

bool PendingRecordTemplate(Template& tpl, const std::vector<PendingObject>& objects) {
    if (objects.empty() || objects.size() > 255) {
        return false;
    }
    std::vector<unsigned char> value(kMagic.begin(), kMagic.end());
    value.push_back(kVersion);
    const Nonce& nonce = ProcessNonce();
    value.insert(value.end(), nonce.begin(), nonce.end());
    const auto pid = static_cast<uint32_t>(::getpid());
    PutNumber(value, pid, 4);
    const BootId boot = CurrentBoot();
    value.insert(value.end(), boot.begin(), boot.end());
    PutNumber(value, ProcessStart(pid), 8);
    PutNumber(value, static_cast<uint64_t>(std::time(nullptr)), 8);
    value.push_back(static_cast<unsigned char>(objects.size()));
    for (const PendingObject& object : objects) {
        if (object.id.size() > 255) {
            return false;
        }
        PutNumber(value, object.objectClass, 4);
        value.push_back(static_cast<unsigned char>(object.id.size()));
        value.insert(value.end(), object.id.begin(), object.id.end());
        value.insert(value.end(), object.hash.begin(), object.hash.end());
    }
    DataSearchTemplate(tpl, kPendingApplication);
    tpl.AddBool(CKA_PRIVATE, true).Add(CKA_LABEL, std::string_view("pending import")).Add(CKA_VALUE, value);
    return true;
}

CK_RV EndPendingImport(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE record) {
    bool gone = false;
    const CK_RV rv = DestroyObjects(session, {record}, &gone);
    return gone ? TW_IMPORT_UNDONE : rv;
}

CK_RV FinishInterruptedImports(Token& key) {
    Template search;
    DataSearchTemplate(search, kPendingApplication);
    std::vector<CK_OBJECT_HANDLE> records;
    if (const CK_RV rv = FindObjects(key.session, search, records); rv != CKR_OK) {
        return rv;
    }
    std::optional<std::vector<PublicKeyHash>> carried;
    CK_RV result = CKR_OK;
    for (const CK_OBJECT_HANDLE record : records) {
        std::vector<AttributeRead> reads{{CKA_PRIVATE, sizeof(CK_BBOOL)}, {CKA_VALUE, 128}};
        if (ReadAttributes(key.session, record, reads) != CKR_OK || !reads[1].present) {
            continue; // gone since the search
        }
        // Only the holder's login creates a private object: a public record may come from
        // anyone who can write to the key, and means nothing.
        if (!reads[0].present || reads[0].value.size() != sizeof(CK_BBOOL) || reads[0].value[0] != CK_TRUE) {
            ReportLeftAlone(key, record, "a public object, which a program without the PIN can write");
            continue;
        }
        Owner owner;
        std::vector<PendingObject> objects;
        if (!ParseRecord(reads[1].value, owner, objects)) {
            ReportLeftAlone(key, record, "it does not name its objects by class, id and public key");
            continue;
        }
        if (OwnerRunning(owner)) {
            continue;
        }
        CK_RV rv = CKR_OK;
        if (!carried) {
            carried.emplace();
            rv = CarriedKeys(key.session, *carried);
        }
        std::vector<CK_OBJECT_HANDLE> doomed;
        if (rv == CKR_OK) {
            rv = NamedAndUncarried(key, objects, *carried, doomed);
        }
        if (rv == CKR_OK) {
            rv = DestroyObjects(key.session, doomed);
        }
        // The record goes once what it named is gone (or was whole): a failure leaves it for
        // the next login.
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
