// The certificate store of the Linux edition is the user's NSS database, the one Chromium
// and other NSS programs read. Registering a key's certificate there means two things:
// the key's PKCS#11 module is added to the database under the provider name (so those
// programs reach the key, and its private keys, through it), and the certificate is added
// to the database's own token under a nickname naming the container, the kind and the
// provider, for example "Alice (signature, Corvane Quorel Z8Pro CSP V1.1)". The provider
// in the nickname is what lets remove_all_certs_from_store find what was registered for
// that provider later, with no record of our own beside the database.
//
// All of it is done by certutil and modutil in child processes; see StoreProcess.h.

#include "CertInfo.h"
#include "Internal.h"
#include "StoreProcess.h"
#include "tarnwick.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

using namespace std::chrono_literals;

constexpr auto kCertutilTimeout = 30s;
// Adding a module loads it, which for a hardware key can mean waiting for its reader.
constexpr auto kModutilTimeout = 60s;
// Nickname words for the certificate kinds 1 and 2.
constexpr const char* kKindNames[] = {"", "key exchange", "signature"};
// The nickname word for a CA's certificate added beside them.
constexpr const char* kCaWord = "CA";

struct Tools {
    std::string certutil;
    std::string modutil;
    bool found() const { return !certutil.empty() && !modutil.empty(); }
};

Tools FindTools() {
    return {FindProgram("certutil"), FindProgram("modutil")};
}

// Names reach us in the code set of the user's locale; NSS keeps UTF-8.
std::string LocaleTextToUtf8(const char* text) {
    const char* codeSet = nl_langinfo(CODESET);
    iconv_t cd = iconv_open("UTF-8", codeSet != nullptr && *codeSet != '\0' ? codeSet : "ASCII");
    std::string result;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (const char* p = text; *p != '\0'; ++p) {
            result += static_cast<unsigned char>(*p) < 0x80 ? *p : '?';
        }
        return result;
    }
    char* in = const_cast<char*>(text);
    std::size_t inLeft = std::strlen(text);
    char buffer[256];
    while (inLeft > 0) {
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
        result.append(buffer, static_cast<std::size_t>(out - buffer));
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // A byte that is not valid in the code set: one '?' and go on after it.
            result += '?';
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return result;
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    return {};
}

std::string DatabaseFolder() {
    const std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.pki/nssdb";
}

bool FileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool MakeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

bool Succeeded(const ProgramResult& result) {
    return result.finished && result.exitCode == 0;
}

// Creates the database the way browsers do when it is missing: no password, so that NSS
// programs open it without asking.
bool EnsureDatabase(const Tools& tools, const std::string& folder) {
    if (FileExists(folder + "/cert9.db")) {
        return true;
    }
    return MakeFolders(folder) &&
           Succeeded(RunProgram(tools.certutil, {"-N", "--empty-password", "-d", "sql:" + folder}, {},
                                kCertutilTimeout));
}

struct Registration {
    std::string name;
    std::string library; // empty for NSS's internal module
};

// Longer than any module list NSS writes.
constexpr std::size_t kMaxModuleList = 1024 * 1024;

// The modules registered in the database's pkcs11.txt: one block of key=value lines per
// module, blocks separated by blank lines. False when the file is there but cannot be read
// as a file: a named pipe in its place would hold us, and certutil and modutil after us,
// until some program wrote to it.
bool Registrations(const std::string& folder, std::vector<Registration>& registrations) {
    registrations.clear();
    const std::string path = folder + "/pkcs11.txt";
    if (!FileExists(path)) {
        return true;
    }
    std::vector<unsigned char> bytes;
    bool tooLarge = false;
    if (!ReadWholeFile(path.c_str(), kMaxModuleList, bytes, tooLarge)) {
        return false;
    }
    std::istringstream file(std::string(bytes.begin(), bytes.end()));
    std::string line;
    Registration current;
    auto finish = [&] {
        if (!current.name.empty() || !current.library.empty()) {
            registrations.push_back(current);
        }
        current = {};
    };
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            finish();
        } else if (line.rfind("library=", 0) == 0) {
            current.library = line.substr(8);
        } else if (line.rfind("name=", 0) == 0) {
            current.name = line.substr(5);
        }
    }
    finish();
    return true;
}

const Registration* FindByName(const std::vector<Registration>& registrations, const std::string& name) {
    const auto found =
        std::find_if(registrations.begin(), registrations.end(),
                     [&](const Registration& entry) { return entry.name == name && !entry.library.empty(); });
    return found == registrations.end() ? nullptr : &*found;
}

bool SameFile(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool RegisterModule(const Tools& tools, const std::string& folder, const std::string& provider,
                    const std::string& modulePath) {
    std::vector<Registration> registrations;
    if (!Registrations(folder, registrations)) {
        return false;
    }
    const Registration* current = FindByName(registrations, provider);
    if (current != nullptr && SameFile(current->library, modulePath)) {
        return true;
    }
    // modutil refuses to add a name that exists; a registration of that name for another
    // module file (the key's module moved) is replaced.
    if (current != nullptr &&
        !Succeeded(RunProgram(tools.modutil, {"-dbdir", "sql:" + folder, "-delete", provider, "-force"}, {},
                              kModutilTimeout))) {
        return false;
    }
    // NSS loads a module file once: while another registration (say a distribution's
    // "OpenSC" entry) names the same file, a second one cannot be added, and NSS programs
    // already reach the key through the first.
    for (const Registration& entry : registrations) {
        if (entry.name != provider && !entry.library.empty() && SameFile(entry.library, modulePath)) {
            return true;
        }
    }
    return Succeeded(RunProgram(
        tools.modutil, {"-dbdir", "sql:" + folder, "-add", provider, "-libfile", modulePath, "-force"}, {},
        kModutilTimeout));
}

// Nicknames of the certificates on the database's own token as certutil -L shows them: the
// nickname column, then the trust column ("u,u,u", ",,"). A nickname that contains ':' is
// shown with the token's name in front, which is also the form certutil -D accepts for it.
bool ListNicknames(const Tools& tools, const std::string& folder, std::vector<std::string>& shown) {
    const ProgramResult result =
        RunProgram(tools.certutil, {"-L", "-d", "sql:" + folder}, {}, kCertutilTimeout);
    if (!Succeeded(result)) {
        return false;
    }
    shown.clear();
    std::size_t start = 0;
    while (start < result.output.size()) {
        std::size_t end = result.output.find('\n', start);
        if (end == std::string::npos) {
            end = result.output.size();
        }
        std::string line = result.output.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
            line.pop_back();
        }
        const std::size_t space = line.rfind(' ');
        if (space == std::string::npos) {
            continue;
        }
        const std::string trust = line.substr(space + 1);
        if (std::count(trust.begin(), trust.end(), ',') != 2 || trust == "SSL,S/MIME,JAR/XPI") {
            continue;
        }
        line.erase(space);
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        if (!line.empty()) {
            shown.push_back(line);
        }
    }
    return true;
}

// The nickname itself, without the token name certutil puts in front of one with a ':'.
std::string BareNickname(const std::string& shown) {
    const std::size_t colon = shown.find(':');
    return colon == std::string::npos ? shown : shown.substr(colon + 1);
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsOurNickname(const std::string& bare, const std::string& provider) {
    if (EndsWith(bare, std::string(" (") + kCaWord + ", " + provider + ")")) {
        return true;
    }
    for (int kind = TW_KIND_EXCHANGE; kind <= TW_KIND_SIGNATURE; ++kind) {
        if (EndsWith(bare, std::string(" (") + kKindNames[kind] + ", " + provider + ")")) {
            return true;
        }
    }
    return false;
}

bool DeleteCertificate(const Tools& tools, const std::string& folder, const std::string& shown) {
    return Succeeded(
        RunProgram(tools.certutil, {"-D", "-d", "sql:" + folder, "-n", shown}, {}, kCertutilTimeout));
}

} // namespace

} // namespace tarnwick

using namespace tarnwick;

namespace {

// The tools and the user's database, made when missing; false when either cannot be had.
bool OpenDatabase(Tools& tools, std::string& folder) {
    tools = FindTools();
    folder = DatabaseFolder();
    return tools.found() && !folder.empty() && EnsureDatabase(tools, folder);
}

// Adds the certificate under `nickname`, trust ",,": known, not trusted as an issuer of
// anything.
int32_t AddUntrusted(const Tools& tools, const std::string& folder, const std::string& nickname,
                     const std::vector<unsigned char>& der) {
    const ProgramResult added =
        RunProgram(tools.certutil, {"-A", "-d", "sql:" + folder, "-n", nickname, "-t", ",,"},
                   std::string_view(reinterpret_cast<const char*>(der.data()), der.size()), kCertutilTimeout);
    return Succeeded(added) ? TW_OK : TW_STORE_FAILED;
}

int32_t AddToStore(const char* container, const char* provider, int32_t kind, const uint8_t* cert,
                   int32_t length) {
    if (container == nullptr || provider == nullptr || cert == nullptr || length <= 0 || *container == '\0' ||
        *provider == '\0' || (kind != TW_KIND_EXCHANGE && kind != TW_KIND_SIGNATURE)) {
        return TW_ARGUMENTS_BAD;
    }
    const X509Ptr x509 = DecodeCertificate(cert, length);
    const std::vector<unsigned char> der =
        x509 ? EncodeCertificate(x509.get()) : std::vector<unsigned char>();
    if (der.empty()) {
        return TW_CERT_INVALID;
    }
    const std::string modulePath = LoadedModulePath();
    if (modulePath.empty()) {
        return TW_CRYPTOKI_NOT_INITIALIZED;
    }
    Tools tools;
    std::string folder;
    if (!OpenDatabase(tools, folder)) {
        return TW_STORE_FAILED;
    }
    const std::string providerName = LocaleTextToUtf8(provider);
    if (!RegisterModule(tools, folder, providerName, modulePath)) {
        return TW_STORE_FAILED;
    }
    const std::string nickname =
        LocaleTextToUtf8(container) + " (" + kKindNames[kind] + ", " + providerName + ")";
    // NSS refuses a second certificate with another subject under a nickname in use, so
    // an earlier registration of this container and kind (its certificate since replaced)
    // goes first.
    std::vector<std::string> shown;
    if (!ListNicknames(tools, folder, shown)) {
        return TW_STORE_FAILED;
    }
    for (const std::string& entry : shown) {
        if (BareNickname(entry) == nickname && !DeleteCertificate(tools, folder, entry)) {
            return TW_STORE_FAILED;
        }
    }
    return AddUntrusted(tools, folder, nickname, der);
}

// A CA's certificate is known to the database so that NSS programs can build a path from a
// key's certificate to it; trust ",," grants it nothing: trusting it as an issuer is the
// user's decision, made in their own NSS tools. One already listed under its nickname is
// left as it is.
int32_t AddCaToStore(const char* provider, const uint8_t* cert, int32_t length) {
    if (provider == nullptr || cert == nullptr || length <= 0 || *provider == '\0') {
        return TW_ARGUMENTS_BAD;
    }
    const X509Ptr x509 = DecodeCertificate(cert, length);
    const std::vector<unsigned char> der =
        x509 ? EncodeCertificate(x509.get()) : std::vector<unsigned char>();
    if (der.empty()) {
        return TW_CERT_INVALID;
    }
    Tools tools;
    std::string folder;
    if (!OpenDatabase(tools, folder)) {
        return TW_STORE_FAILED;
    }
    std::string name = DisplayName(X509_get_subject_name(x509.get()));
    if (name.empty()) {
        name = Rfc4514Name(X509_get_subject_name(x509.get()));
    }
    const std::string nickname = name + " (" + kCaWord + ", " + LocaleTextToUtf8(provider) + ")";
    std::vector<std::string> shown;
    if (!ListNicknames(tools, folder, shown)) {
        return TW_STORE_FAILED;
    }
    if (std::any_of(shown.begin(), shown.end(),
                    [&](const std::string& entry) { return BareNickname(entry) == nickname; })) {
        return TW_OK;
    }
    return AddUntrusted(tools, folder, nickname, der);
}

int32_t RemoveFromStore(const char* provider) {
    if (provider == nullptr || *provider == '\0') {
        return TW_ARGUMENTS_BAD;
    }
    const std::string folder = DatabaseFolder();
    if (folder.empty() || !FileExists(folder + "/cert9.db")) {
        return TW_OK; // no database, so nothing was ever registered
    }
    const Tools tools = FindTools();
    if (!tools.found()) {
        return TW_STORE_FAILED;
    }
    const std::string providerName = LocaleTextToUtf8(provider);
    std::vector<Registration> registrations;
    std::vector<std::string> shown;
    if (!Registrations(folder, registrations) || !ListNicknames(tools, folder, shown)) {
        return TW_STORE_FAILED;
    }
    bool ok = true;
    for (const std::string& entry : shown) {
        if (IsOurNickname(BareNickname(entry), providerName)) {
            ok = DeleteCertificate(tools, folder, entry) && ok;
        }
    }
    if (FindByName(registrations, providerName) != nullptr) {
        ok = Succeeded(RunProgram(tools.modutil,
                                  {"-dbdir", "sql:" + folder, "-delete", providerName, "-force"}, {},
                                  kModutilTimeout)) &&
             ok;
    }
    return ok ? TW_OK : TW_STORE_FAILED;
}

} // namespace

extern "C" TARNWICK_API int32_t container_addcert_to_store(const char* container, const char* provider,
                                                           int32_t kind, const uint8_t* cert,
                                                           int32_t length) {
    return Guarded([&]() -> int32_t { return AddToStore(container, provider, kind, cert, length); });
}

extern "C" TARNWICK_API int32_t ca_cert_to_store(const char* provider, const uint8_t* cert, int32_t length) {
    return Guarded([&]() -> int32_t { return AddCaToStore(provider, cert, length); });
}

extern "C" TARNWICK_API int32_t remove_all_certs_from_store(const char* provider) {
    return Guarded([&]() -> int32_t { return RemoveFromStore(provider); });
}
