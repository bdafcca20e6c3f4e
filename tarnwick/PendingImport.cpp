#include "PendingImport.h"

#include "tarnwick.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <openssl/rand.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tarnwick {

namespace {

constexpr std::string_view kMagic = "UKPI";
constexpr unsigned char kVersion = 2;
constexpr std::size_t kNonceSize = 16;
constexpr std::size_t kBootIdSize = 16;
// magic, version, nonce, pid, boot id, process start, import start, id length
constexpr std::size_t kHeaderSize = 4 + 1 + kNonceSize + 4 + kBootIdSize + 8 + 8 + 1;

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

bool ParseRecord(const std::vector<unsigned char>& value, Owner& owner, std::vector<unsigned char>& id) {
    if (value.size() < kHeaderSize || std::memcmp(value.data(), kMagic.data(), kMagic.size()) != 0 ||
        value[kMagic.size()] != kVersion) {
        return false;
    }
    const unsigned char* cursor = value.data() + kMagic.size() + 1;
    std::copy_n(cursor, kNonceSize, owner.nonce.begin());
    cursor += kNonceSize;
    owner.pid = static_cast<uint32_t>(GetNumber(cursor, 4));
    std::copy_n(cursor, kBootIdSize, owner.boot.begin());
    cursor += kBootIdSize;
    owner.processStart = GetNumber(cursor, 8);
    owner.importStart = GetNumber(cursor, 8);
    const std::size_t idLength = *cursor++;
    if (value.size() != kHeaderSize + idLength) {
        return false;
    }
    id.assign(cursor, cursor + idLength);
    return true;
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

// Every token object carrying that CKA_ID that an import makes: certificates and keys.
CK_RV FindImported(CK_SESSION_HANDLE session, const std::vector<unsigned char>& id,
                   std::vector<CK_OBJECT_HANDLE>& certificates, std::vector<CK_OBJECT_HANDLE>& keys) {
    Template search;
    search.AddBool(CKA_TOKEN, true).Add(CKA_ID, id);
    std::vector<CK_OBJECT_HANDLE> found;
    if (const CK_RV rv = FindObjects(session, search, found); rv != CKR_OK) {
        return rv;
    }
    for (const CK_OBJECT_HANDLE object : found) {
        CK_ULONG objectClass = CKO_DATA;
        if (ReadUlong(session, object, CKA_CLASS, objectClass) != CKR_OK) {
            continue;
        }
        if (objectClass == CKO_CERTIFICATE) {
            certificates.push_back(object);
        } else if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY) {
            keys.push_back(object);
        }
    }
    return CKR_OK;
}

} // namespace

void PendingRecordTemplate(Template& tpl, const std::vector<unsigned char>& id) {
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
    value.push_back(static_cast<unsigned char>(std::min<std::size_t>(id.size(), 255)));
    value.insert(value.end(), id.begin(),
                 id.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(id.size(), 255)));
    DataSearchTemplate(tpl, kPendingApplication);
    tpl.AddBool(CKA_PRIVATE, true).Add(CKA_LABEL, std::string_view("pending import")).Add(CKA_VALUE, value);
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
    CK_RV result = CKR_OK;
    for (const CK_OBJECT_HANDLE record : records) {
        std::vector<unsigned char> value;
        CK_RV rv = ReadAttribute(key.session, record, CKA_VALUE, value);
        if (rv != CKR_OK) {
            continue; // gone since the search
        }
        Owner owner;
        std::vector<unsigned char> id;
        // Earlier versions wrote the bare CKA_ID, without an owner: their imports are over.
        if (!ParseRecord(value, owner, id)) {
            id = value;
        } else if (OwnerRunning(owner)) {
            continue;
        }
        std::vector<CK_OBJECT_HANDLE> certificates;
        std::vector<CK_OBJECT_HANDLE> keys;
        if (!id.empty()) {
            rv = FindImported(key.session, id, certificates, keys);
        }
        // With the certificate there (it is written last) the import was whole and only
        // the record goes.
        if (rv == CKR_OK && certificates.empty()) {
            rv = DestroyObjects(key.session, keys);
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
