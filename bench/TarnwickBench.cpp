// The token library against the raw PKCS#11 calls that give the same answer, measured in
// the same run on SoftHSM2 tokens made in a temporary folder. Each row of the table is a
// pair of benchmarks, "<row>/ours" and "<row>/raw"; both go through a counting module in
// front of SoftHSM2, so each also reports the PKCS#11 calls one answer took. At the end
// the median times of each pair are printed side by side with their ratio, and written as
// CSV to the file named by TARNWICK_BENCH_CSV when it is set (docs/performance.md draws
// its chart from that file).
//
//   cmake --preset bench && cmake --build --preset bench --target tarnwick_bench
//   TARNWICK_BENCH_CSV=docs/performance.csv build/bench/bench/tarnwick_bench
//
// The PINs and the password below belong to throwaway tokens and files of the run.
#include "CallRVZ8ProApis.h"
#include "DemoCerts.h"
#include "Relay.h"
#include "tarnwick.h"

#include <QString>
#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pkcs12.h>
#include <p11-kit/pkcs11.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace usbkey::democerts;

constexpr char kSoPin[] = "87654321";
constexpr char kUserPin[] = "12345678";
constexpr char kPassword[] = "bench-password";
constexpr char kContainerApplication[] = "usbkey-admin container";
constexpr char kProfileApplication[] = "usbkey-admin key profile";

// The rows of a forwarded key run on p11-kit's client module behind a counting module of
// their own (the other one passes its calls to SoftHSM2 for good), through the relay.
bool g_forwarded = false;

const char* CountingModule() {
    return g_forwarded ? TARNWICK_BENCH_REMOTE_COUNTING_MODULE : TARNWICK_BENCH_COUNTING_MODULE;
}

unsigned long Calls() {
    using Counter = unsigned long (*)();
    static Counter counters[2] = {};
    Counter& counter = counters[g_forwarded ? 1 : 0];
    if (counter == nullptr) {
        counter = reinterpret_cast<Counter>(
            dlsym(dlopen(CountingModule(), RTLD_NOW | RTLD_NOLOAD), "bench_p11_calls"));
    }
    return counter != nullptr ? counter() : 0;
}

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench setup failed: %s\n", what);
        std::exit(1);
    }
}

std::array<uint8_t, 166> FormatBlock(const std::string& label) {
    std::array<uint8_t, 166> block{};
    const auto put = [&](std::size_t field, const std::string& text) {
        std::memcpy(block.data() + field * 32, text.data(), std::min<std::size_t>(text.size(), 32));
    };
    put(0, label);
    put(1, "Bench Maker");
    put(2, "Bench Issuer");
    put(3, kSoPin);
    put(4, kUserPin);
    const uint8_t counts[] = {10, 10, 4, 16, 4, 16};
    std::memcpy(block.data() + 160, counts, sizeof counts);
    return block;
}

// SoftHSM2 tokens in a temporary folder: `keys` initialised keys, the first of them
// logged in and holding `containers` containers with a key-exchange pair each (32 of them
// fill most of a key's default memory budget).
struct World {
    int keys = 0;
    int containers = 0;
    bool forwarded = false;
    std::filesystem::path folder;
    std::vector<int32_t> handles;
    CK_SLOT_ID firstSlot = 0;
    std::string p12Exchange;
    Identity exchange;

    ~World() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

std::unique_ptr<World> g_world;
bool g_libraryStale = false; // a raw discovery restarted the module under the library

CK_FUNCTION_LIST* Raw() {
    static CK_FUNCTION_LIST* lists[2] = {};
    CK_FUNCTION_LIST*& functions = lists[g_forwarded ? 1 : 0];
    if (functions == nullptr) {
        void* handle = dlopen(CountingModule(), RTLD_NOW | RTLD_LOCAL);
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        Require(get != nullptr && get(&functions) == CKR_OK, "counting module");
    }
    return functions;
}

// `p11-kit server` exporting the first key of the world, and the relay in front of its
// socket that the client module connects to.
struct Forwarding {
    pid_t server = -1;
    std::unique_ptr<bench::Relay> relay;

    ~Forwarding() {
        relay.reset();
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
    }
};

std::unique_ptr<Forwarding> g_forwarding;
long g_delayMs = 0;          // the relay's delay for the row that runs
bool g_rowForwarded = false; // the row that runs is one of a forwarded key

unsigned long RoundTrips() {
    return g_forwarding ? g_forwarding->relay->RoundTrips() : 0;
}

// The library's view of the world's keys, after a discovery, with the first key logged in.
void Discover(World& world) {
    std::array<int32_t, TW_MAX_KEYS> list{};
    int32_t count = TW_MAX_KEYS;
    Require(token_find(list.data(), &count) == 0, "token_find");
    world.handles.clear();
    for (int32_t key = 0; key < count; ++key) {
        token_connect(key);
        int32_t state[6] = {};
        if (token_get_pin_state(key, TW_PIN_USER, &state[0], &state[1], &state[2], &state[3], &state[4],
                                &state[5]) == 0) {
            world.handles.push_back(key);
        }
    }
    Require(!world.handles.empty(), "an initialised key");
    world.firstSlot =
        static_cast<CK_SLOT_ID>(static_cast<uint32_t>(list[static_cast<std::size_t>(world.handles[0])]));
    int32_t tries = 0;
    Require(token_login(world.handles[0], kUserPin, &tries) == 0, "login");
    g_libraryStale = false;
}

std::string WriteP12(const World& world, const char* name, const Identity& identity) {
    const std::string path = (world.folder / name).string();
    Require(WriteFile(path, MakePkcs12(identity, kPassword, Pkcs12Encryption::Modern)), "PKCS#12 file");
    return path;
}

void Discover(World& world);

// The world's first key from here on through p11-kit: the server exports it (its SoftHSM2
// reads the same token folder), the relay forwards the server's socket, and the library and
// the raw calls load p11-kit's client module, which connects to the relay.
void Forward(World& world) {
    auto forwarding = std::make_unique<Forwarding>();
    const std::string socket = (world.folder / "server.sock").string();
    // p11-kit's client module takes the address once, when it is first loaded: the relay
    // listens at the same place for every world of the run.
    static const std::string relayed =
        (world.folder.parent_path() / ("tarnwick-bench-relay-" + std::to_string(::getpid()) + ".sock"))
            .string();
    std::string provider = TARNWICK_BENCH_SOFTHSM;
    std::string name = socket;
    std::string uri = "pkcs11:token=Bench%20Key%201";
    std::string program = "p11-kit";
    std::string server = "server";
    std::string foreground = "-f";
    std::string providerFlag = "--provider";
    std::string nameFlag = "-n";
    char* arguments[] = {program.data(),      server.data(),   foreground.data(),
                         providerFlag.data(), provider.data(), nameFlag.data(),
                         name.data(),         uri.data(),      nullptr};
    // Its output is the shell commands that name its socket, which the run knows already.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&forwarding->server, "p11-kit", &quiet, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&quiet);
    Require(spawned == 0, "p11-kit server (p11-kit)");
    struct stat info {};
    for (int waited = 0; ::stat(socket.c_str(), &info) != 0 && waited < 5000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Require(::stat(socket.c_str(), &info) == 0, "p11-kit server's socket");
    forwarding->relay = std::make_unique<bench::Relay>(relayed, socket);
    Require(forwarding->relay->IsListening(), "relay");
    setenv("P11_KIT_SERVER_ADDRESS", ("unix:path=" + relayed).c_str(), 1);
    setenv("BENCH_P11_REMOTE_TARGET", TARNWICK_BENCH_P11_CLIENT, 1);
    g_forwarding = std::move(forwarding);
    g_forwarded = true;
    Require(init_pkcs11(TARNWICK_BENCH_REMOTE_COUNTING_MODULE) == 0, "init_pkcs11 on p11-kit's client");
    world.forwarded = true;
    Discover(world);
}

World& WorldOf(int keys, int containers, bool forwarded = false) {
    if (g_world && g_world->keys == keys && g_world->containers == containers &&
        (g_world->forwarded == forwarded || forwarded)) {
        if (g_world->forwarded != forwarded) {
            Forward(*g_world);
        } else if (g_libraryStale) {
            Discover(*g_world);
        }
        return *g_world;
    }
    if (g_forwarding) {
        // The library lets the client module go while the server still answers.
        g_forwarded = false;
        Require(init_pkcs11(TARNWICK_BENCH_COUNTING_MODULE) == 0, "init_pkcs11");
        g_forwarding.reset();
    }
    g_world.reset();
    auto world = std::make_unique<World>();
    world->keys = keys;
    world->containers = containers;
    // TARNWICK_BENCH_DIR=/dev/shm keeps the tokens in memory, away from the disk's noise.
    const char* base = std::getenv("TARNWICK_BENCH_DIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarnwick-bench-XXXXXX";
    Require(mkdtemp(pattern.data()) != nullptr, "temporary folder");
    world->folder = pattern;
    std::filesystem::create_directory(world->folder / "tokens");
    {
        std::ofstream conf(world->folder / "softhsm2.conf");
        conf << "directories.tokendir = " << (world->folder / "tokens").string()
             << "\nobjectstore.backend = file\n";
    }
    setenv("SOFTHSM2_CONF", (world->folder / "softhsm2.conf").c_str(), 1);
    setenv("BENCH_P11_TARGET", TARNWICK_BENCH_SOFTHSM, 1);
    Require(init_pkcs11(TARNWICK_BENCH_COUNTING_MODULE) == 0, "init_pkcs11");
    for (int i = 0; i < keys; ++i) {
        std::array<int32_t, TW_MAX_KEYS> list{};
        int32_t count = TW_MAX_KEYS;
        Require(token_find(list.data(), &count) == 0, "token_find");
        int32_t blank = -1;
        for (int32_t key = 0; key < count; ++key) {
            int32_t state[6] = {};
            if (token_get_pin_state(key, TW_PIN_USER, &state[0], &state[1], &state[2], &state[3], &state[4],
                                    &state[5]) == TW_USER_PIN_NOT_INITIALIZED) {
                blank = key;
            }
        }
        const std::array<uint8_t, 166> block = FormatBlock("Bench Key " + std::to_string(i + 1));
        Require(blank >= 0 && token_format(blank, block.data()) == 0, "token_format");
    }
    Discover(*world);

    const Identity ca = MakeCa("Bench CA", 1024);
    CertOptions options;
    options.keyBits = 1024;
    options.commonName = "Bench Exchange";
    options.usage = Usage::KeyExchange;
    world->exchange = MakeEndEntity(ca, options);
    world->p12Exchange = WriteP12(*world, "exchange.p12", world->exchange);
    const int32_t key = world->handles[0];
    for (int i = 0; i < containers; ++i) {
        const std::string name = "Container " + std::to_string(i + 1);
        int32_t parsed = 0;
        Require(container_create_new(key, name.c_str()) == 0, "container");
        Require(pkcs12_file_parse(world->p12Exchange.c_str(), kPassword, &parsed) == 0 &&
                    pkcs12_import_certificate(key, name.c_str(), TW_KIND_EXCHANGE, 0) == 0,
                "exchange import");
    }
    g_world = std::move(world);
    if (forwarded) {
        Forward(*g_world);
    }
    return *g_world;
}

// Runs the loop and reports the PKCS#11 calls of one answer. The body returns the calls
// of its clean-up (made with the timing paused), which are not part of the answer.
// Through the relay, the round trips of one answer are counted too (its clean-up's as well,
// within the calls the body returns: one round trip per call).
template <typename Body> void Measure(benchmark::State& state, Body&& body) {
    if (g_forwarding) {
        g_forwarding->relay->SetDelay(std::chrono::milliseconds(g_delayMs));
    }
    unsigned long calls = 0;
    unsigned long roundTrips = 0;
    for (auto _ : state) {
        const unsigned long before = Calls();
        const unsigned long tripsBefore = RoundTrips();
        const unsigned long cleanup = body(state);
        calls += Calls() - before - cleanup;
        roundTrips += RoundTrips() - tripsBefore - cleanup;
    }
    const auto perAnswer = [&](unsigned long total) {
        return benchmark::Counter(static_cast<double>(total) / static_cast<double>(state.iterations()));
    };
    state.counters["p11_calls"] = perAnswer(calls);
    if (g_forwarding) {
        state.counters["round_trips"] = perAnswer(roundTrips);
    }
}

// ---- raw PKCS#11 --------------------------------------------------------------------

CK_SESSION_HANDLE RawSession(CK_SLOT_ID slot) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    Raw()->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    return session;
}

std::vector<CK_OBJECT_HANDLE> RawFind(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> tpl) {
    std::vector<CK_OBJECT_HANDLE> found;
    Raw()->C_FindObjectsInit(session, tpl.data(), static_cast<CK_ULONG>(tpl.size()));
    CK_OBJECT_HANDLE batch[64];
    CK_ULONG count = 0;
    while (Raw()->C_FindObjects(session, batch, 64, &count) == CKR_OK && count > 0) {
        found.insert(found.end(), batch, batch + count);
    }
    Raw()->C_FindObjectsFinal(session);
    return found;
}

CK_BBOOL g_true = CK_TRUE;
CK_BBOOL g_false = CK_FALSE;

CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(length)};
}

// What the tree shows of a certificate: the same decoding for ours and raw, as it makes no
// PKCS#11 call.
void ReadCertificateInfo(const uint8_t* der, int32_t length) {
    tw_char16 subject[257];
    tw_char16 issuer[257];
    int32_t version = 0;
    char serial[257];
    int32_t from[9];
    int32_t to[9];
    helper_get_cert_info(der, length, subject, issuer, &version, serial, from, to);
}

// Finds the key's profile records and reads each.
void RawReadProfile(CK_SESSION_HANDLE session) {
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    const auto profiles =
        RawFind(session, {Attr(CKA_CLASS, &dataClass, sizeof dataClass), Attr(CKA_TOKEN, &g_true, 1),
                          Attr(CKA_APPLICATION, kProfileApplication, std::strlen(kProfileApplication))});
    unsigned char value[512];
    CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
    for (const CK_OBJECT_HANDLE profile : profiles) {
        Raw()->C_GetAttributeValue(session, profile, &read, 1);
    }
    benchmark::DoNotOptimize(read.ulValueLen);
}

// What a discovery answers for every key: its token information and its name, from the
// profile; the library adds the memory its objects take.
void RawDiscovery() {
    CK_FUNCTION_LIST* p11 = Raw();
    p11->C_Finalize(nullptr);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    p11->C_Initialize(&args);
    CK_ULONG count = 0;
    p11->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slotIds(count);
    p11->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
    for (const CK_SLOT_ID slot : slotIds) {
        CK_TOKEN_INFO info{};
        p11->C_GetTokenInfo(slot, &info);
        if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
            continue;
        }
        RawReadProfile(RawSession(slot));
    }
    g_libraryStale = true;
}

std::vector<unsigned char> Bignum(const EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, name, &number);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_clear_free(number);
    return bytes;
}

// What the certificate tree shows: every container's name, and for each certificate its
// decoded fields, its key's algorithm and size, and whether its private key is on the key
// (a private key of its CKA_ID holding its modulus).
void RawListing(CK_SESSION_HANDLE session) {
    CK_FUNCTION_LIST* p11 = Raw();
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    const CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const auto containers =
        RawFind(session, {Attr(CKA_CLASS, &dataClass, sizeof dataClass), Attr(CKA_TOKEN, &g_true, 1),
                          Attr(CKA_APPLICATION, kContainerApplication, std::strlen(kContainerApplication))});
    for (const CK_OBJECT_HANDLE container : containers) {
        char label[256];
        CK_ATTRIBUTE read{CKA_LABEL, label, sizeof label};
        p11->C_GetAttributeValue(session, container, &read, 1);
        benchmark::DoNotOptimize(read.ulValueLen);
    }
    using Pairing = std::pair<std::vector<unsigned char>, std::vector<unsigned char>>; // id, modulus
    std::vector<Pairing> privateKeys;
    for (const CK_OBJECT_HANDLE object : RawFind(
             session, {Attr(CKA_CLASS, &privateClass, sizeof privateClass), Attr(CKA_TOKEN, &g_true, 1)})) {
        unsigned char id[64];
        unsigned char modulus[1024];
        CK_ATTRIBUTE read[] = {{CKA_ID, id, sizeof id}, {CKA_MODULUS, modulus, sizeof modulus}};
        p11->C_GetAttributeValue(session, object, read, 2);
        privateKeys.emplace_back(std::vector<unsigned char>(id, id + read[0].ulValueLen),
                                 std::vector<unsigned char>(modulus, modulus + read[1].ulValueLen));
    }
    const auto certificates =
        RawFind(session, {Attr(CKA_CLASS, &certClass, sizeof certClass), Attr(CKA_TOKEN, &g_true, 1)});
    for (const CK_OBJECT_HANDLE cert : certificates) {
        unsigned char id[64];
        unsigned char der[4096];
        CK_ATTRIBUTE read[] = {{CKA_ID, id, sizeof id}, {CKA_VALUE, der, sizeof der}};
        p11->C_GetAttributeValue(session, cert, read, 2);
        ReadCertificateInfo(der, static_cast<int32_t>(read[1].ulValueLen));
        const unsigned char* cursor = der;
        X509* decoded = d2i_X509(nullptr, &cursor, static_cast<long>(read[1].ulValueLen));
        EVP_PKEY* publicKey = decoded != nullptr ? X509_get0_pubkey(decoded) : nullptr;
        const std::vector<unsigned char> modulus =
            publicKey != nullptr ? Bignum(publicKey, OSSL_PKEY_PARAM_RSA_N) : std::vector<unsigned char>();
        benchmark::DoNotOptimize(publicKey != nullptr ? EVP_PKEY_get_bits(publicKey) : 0);
        const Pairing wanted(std::vector<unsigned char>(id, id + read[0].ulValueLen), modulus);
        benchmark::DoNotOptimize(std::find(privateKeys.begin(), privateKeys.end(), wanted) !=
                                 privateKeys.end());
        X509_free(decoded);
    }
}

// A PKCS#12 file into a new container: parse it, create the container object, the private
// and public key and the certificate. Returns what it created.
std::vector<CK_OBJECT_HANDLE> RawImport(CK_SESSION_HANDLE session, const std::string& path) {
    std::vector<CK_OBJECT_HANDLE> created;
    FILE* file = std::fopen(path.c_str(), "rb");
    PKCS12* p12 = d2i_PKCS12_fp(file, nullptr);
    std::fclose(file);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    PKCS12_parse(p12, kPassword, &key, &cert, nullptr);
    PKCS12_free(p12);
    unsigned char* derCursor = nullptr;
    const int derLength = i2d_X509(cert, &derCursor);
    const std::vector<unsigned char> der(derCursor, derCursor + derLength);
    OPENSSL_free(derCursor);
    // A certificate object needs its subject (SoftHSM2 refuses one without it), as ours has.
    unsigned char* subjectCursor = nullptr;
    const int subjectLength = i2d_X509_NAME(X509_get_subject_name(cert), &subjectCursor);
    const std::vector<unsigned char> subject(subjectCursor, subjectCursor + subjectLength);
    OPENSSL_free(subjectCursor);

    const std::string name = "Raw Import";
    const unsigned char containerId[16] = {0xFF};
    unsigned char objectId[17] = {0xFF};
    objectId[16] = TW_KIND_EXCHANGE;
    const CK_OBJECT_CLASS dataClass = CKO_DATA;
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    const CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    const CK_KEY_TYPE rsa = CKK_RSA;
    const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    const auto create = [&](std::vector<CK_ATTRIBUTE> tpl) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        if (Raw()->C_CreateObject(session, tpl.data(), static_cast<CK_ULONG>(tpl.size()), &object) ==
            CKR_OK) {
            created.push_back(object);
        }
    };
    create({Attr(CKA_CLASS, &dataClass, sizeof dataClass), Attr(CKA_TOKEN, &g_true, 1),
            Attr(CKA_PRIVATE, &g_false, 1),
            Attr(CKA_APPLICATION, kContainerApplication, std::strlen(kContainerApplication)),
            Attr(CKA_LABEL, name.data(), name.size()), Attr(CKA_VALUE, containerId, sizeof containerId)});
    const auto n = Bignum(key, OSSL_PKEY_PARAM_RSA_N);
    const auto e = Bignum(key, OSSL_PKEY_PARAM_RSA_E);
    const auto d = Bignum(key, OSSL_PKEY_PARAM_RSA_D);
    const auto p = Bignum(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    const auto q = Bignum(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    const auto dp = Bignum(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    const auto dq = Bignum(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    const auto qi = Bignum(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    create({Attr(CKA_CLASS, &privateClass, sizeof privateClass), Attr(CKA_TOKEN, &g_true, 1),
            Attr(CKA_PRIVATE, &g_true, 1), Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
            Attr(CKA_LABEL, name.data(), name.size()), Attr(CKA_ID, objectId, sizeof objectId),
            Attr(CKA_SENSITIVE, &g_true, 1), Attr(CKA_SIGN, &g_true, 1), Attr(CKA_DECRYPT, &g_true, 1),
            Attr(CKA_MODULUS, n.data(), n.size()), Attr(CKA_PUBLIC_EXPONENT, e.data(), e.size()),
            Attr(CKA_PRIVATE_EXPONENT, d.data(), d.size()), Attr(CKA_PRIME_1, p.data(), p.size()),
            Attr(CKA_PRIME_2, q.data(), q.size()), Attr(CKA_EXPONENT_1, dp.data(), dp.size()),
            Attr(CKA_EXPONENT_2, dq.data(), dq.size()), Attr(CKA_COEFFICIENT, qi.data(), qi.size())});
    create({Attr(CKA_CLASS, &publicClass, sizeof publicClass), Attr(CKA_TOKEN, &g_true, 1),
            Attr(CKA_PRIVATE, &g_false, 1), Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
            Attr(CKA_LABEL, name.data(), name.size()), Attr(CKA_ID, objectId, sizeof objectId),
            Attr(CKA_VERIFY, &g_true, 1), Attr(CKA_ENCRYPT, &g_true, 1),
            Attr(CKA_MODULUS, n.data(), n.size()), Attr(CKA_PUBLIC_EXPONENT, e.data(), e.size())});
    create({Attr(CKA_CLASS, &certClass, sizeof certClass), Attr(CKA_TOKEN, &g_true, 1),
            Attr(CKA_PRIVATE, &g_false, 1), Attr(CKA_CERTIFICATE_TYPE, &x509, sizeof x509),
            Attr(CKA_LABEL, name.data(), name.size()), Attr(CKA_ID, objectId, sizeof objectId),
            Attr(CKA_SUBJECT, subject.data(), subject.size()), Attr(CKA_VALUE, der.data(), der.size())});
    EVP_PKEY_free(key);
    X509_free(cert);
    return created;
}

// ---- the rows -----------------------------------------------------------------------

void DiscoveryOurs(benchmark::State& state) {
    WorldOf(static_cast<int>(state.range(0)), 0, g_rowForwarded);
    Measure(state, [](benchmark::State&) -> unsigned long {
        std::array<int32_t, TW_MAX_KEYS> list{};
        int32_t count = TW_MAX_KEYS;
        token_find(list.data(), &count);
        for (int32_t key = 0; key < count; ++key) {
            token_connect(key);
            char serial[33], label[129], maker[65], model[65];
            int32_t numbers[6];
            token_get_info(key, serial, label, maker, model, &numbers[0], &numbers[1], &numbers[2],
                           &numbers[3], &numbers[4], &numbers[5]);
        }
        return 0;
    });
    g_libraryStale = true; // the login is gone
}

void DiscoveryRaw(benchmark::State& state) {
    WorldOf(static_cast<int>(state.range(0)), 0, g_rowForwarded);
    Measure(state, [](benchmark::State&) -> unsigned long {
        RawDiscovery();
        return 0;
    });
}

// Exactly what the window's certificate tree calls through the binding: the reload, the
// container names, and for every container and kind the certificate with its decoded
// fields and key size, the private-key check for every kind, and the public key of a kind
// that holds a key pair alone (CertPage::FillTree).
void ListingOurs(benchmark::State& state) {
    World& world = WorldOf(1, static_cast<int>(state.range(0)), g_rowForwarded);
    const int32_t key = world.handles[0];
    const auto info = std::make_unique<usbkey::TZ8Info>();
    const auto record = std::make_unique<usbkey::TZ8CertInfo>();
    Measure(state, [&](benchmark::State&) -> unsigned long {
        usbkey::ReloadKeyObjects(key);
        usbkey::LoadContainerNames(key, *info);
        for (int i = 0; i < info->ContainerCount; ++i) {
            for (const int32_t kind : {TW_KIND_EXCHANGE, TW_KIND_SIGNATURE}) {
                const QString& name = info->ContainerNames[i];
                const bool hasCert = usbkey::ReadCertInfo(key, name, kind, *record) == 0;
                if (!hasCert && record->CertLen > 0) {
                    continue; // read but not decoded: shown without details
                }
                // Every kind is asked for its private key: a kind without a certificate may
                // hold a key pair made on the key, shown with its public key.
                const int32_t privateKey = usbkey::ProbePrivateKey(key, name, kind);
                if (!hasCert && privateKey == 0) {
                    benchmark::DoNotOptimize(
                        usbkey::ReadPublicKey(key, name, kind, record->KeyAlgorithm, record->KeyBits));
                }
            }
        }
        return 0;
    });
}

void ListingRaw(benchmark::State& state) {
    World& world = WorldOf(1, static_cast<int>(state.range(0)), g_rowForwarded);
    const CK_SESSION_HANDLE session = RawSession(world.firstSlot);
    Measure(state, [session](benchmark::State&) -> unsigned long {
        RawListing(session);
        return 0;
    });
    Raw()->C_CloseSession(session);
}

void ImportOurs(benchmark::State& state) {
    World& world = WorldOf(1, static_cast<int>(state.range(0)), g_rowForwarded);
    const int32_t key = world.handles[0];
    Measure(state, [&](benchmark::State& running) -> unsigned long {
        int32_t parsed = 0;
        pkcs12_file_parse(world.p12Exchange.c_str(), kPassword, &parsed);
        container_create_new(key, "Bench Import");
        pkcs12_import_certificate(key, "Bench Import", TW_KIND_EXCHANGE, 0);
        running.PauseTiming();
        const unsigned long before = Calls();
        container_delete(key, "Bench Import");
        const unsigned long cleanup = Calls() - before;
        running.ResumeTiming();
        return cleanup;
    });
}

void ImportRaw(benchmark::State& state) {
    World& world = WorldOf(1, static_cast<int>(state.range(0)), g_rowForwarded);
    const CK_SESSION_HANDLE session = RawSession(world.firstSlot);
    Measure(state, [&](benchmark::State& running) -> unsigned long {
        const std::vector<CK_OBJECT_HANDLE> created = RawImport(session, world.p12Exchange);
        running.PauseTiming();
        const unsigned long before = Calls();
        for (const CK_OBJECT_HANDLE object : created) {
            Raw()->C_DestroyObject(session, object);
        }
        const unsigned long cleanup = Calls() - before;
        running.ResumeTiming();
        return cleanup;
    });
    Raw()->C_CloseSession(session);
}

// The CD-ROM area: an image of N KiB written over one of 1.5 MiB, in the window's chunks of
// 64 KiB. Raw finds the area's objects, creates the new image's blocks and destroys every
// old object: what leaves the area holding the new image alone.
constexpr std::size_t kImageChunk = 64 * 1024;
constexpr std::size_t kLargerImage = 1536 * 1024;

const uint8_t* ImageBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> image(2 * 1024 * 1024);
        for (std::size_t i = 0; i < image.size(); ++i) {
            image[i] = static_cast<uint8_t>(i * 131 + i / 2048);
        }
        return image;
    }();
    return bytes.data();
}

// `bytes` is a whole number of sectors.
void WriteImageOurs(int32_t key, std::size_t bytes) {
    for (std::size_t offset = 0; offset < bytes; offset += kImageChunk) {
        const std::size_t chunk = std::min(kImageChunk, bytes - offset);
        token_write_sectors(key, static_cast<int32_t>(offset / TW_SECTOR_SIZE),
                            static_cast<int32_t>(chunk / TW_SECTOR_SIZE), ImageBytes() + offset);
    }
}

void WriteImageRaw(CK_SESSION_HANDLE session, std::size_t bytes) {
    static const char application[] = "usbkey-admin cdrom";
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    const std::vector<CK_OBJECT_HANDLE> old = RawFind(
        session, {Attr(CKA_CLASS, &dataClass, sizeof dataClass), Attr(CKA_TOKEN, &g_true, sizeof g_true),
                  Attr(CKA_APPLICATION, application, sizeof application - 1)});
    for (std::size_t offset = 0; offset < bytes; offset += kImageChunk) {
        const std::string label = "cdrom block " + std::to_string(offset / kImageChunk);
        std::vector<CK_ATTRIBUTE> tpl{
            Attr(CKA_CLASS, &dataClass, sizeof dataClass),
            Attr(CKA_TOKEN, &g_true, sizeof g_true),
            Attr(CKA_PRIVATE, &g_false, sizeof g_false),
            Attr(CKA_APPLICATION, application, sizeof application - 1),
            Attr(CKA_LABEL, label.data(), label.size()),
            Attr(CKA_VALUE, ImageBytes() + offset, std::min(kImageChunk, bytes - offset))};
        CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
        Raw()->C_CreateObject(session, tpl.data(), static_cast<CK_ULONG>(tpl.size()), &created);
    }
    for (const CK_OBJECT_HANDLE object : old) {
        Raw()->C_DestroyObject(session, object);
    }
}

// Each iteration runs `write` after `setup`, which is neither timed nor counted.
template <typename Setup, typename Write>
void MeasureAfter(benchmark::State& state, Setup&& setup, Write&& write) {
    Measure(state, [&](benchmark::State& running) -> unsigned long {
        running.PauseTiming();
        const unsigned long before = Calls();
        setup();
        const unsigned long calls = Calls() - before;
        running.ResumeTiming();
        write();
        return calls;
    });
}

void ImageOurs(benchmark::State& state) {
    const int32_t key = WorldOf(1, 0).handles[0];
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024;
    MeasureAfter(
        state, [key] { WriteImageOurs(key, kLargerImage); }, [key, bytes] { WriteImageOurs(key, bytes); });
}

void ImageRaw(benchmark::State& state) {
    const CK_SESSION_HANDLE session = RawSession(WorldOf(1, 0).firstSlot);
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 1024;
    MeasureAfter(
        state, [session] { WriteImageRaw(session, kLargerImage); },
        [session, bytes] { WriteImageRaw(session, bytes); });
    Raw()->C_CloseSession(session);
}

bool IsForwarded(const std::string& row) {
    return row.rfind("Forwarded", 0) == 0;
}

// What the window reads before every PIN check: the user PIN's tries, read afresh from the
// key's profile under the lock between our processes.
void PinStateOurs(benchmark::State& state) {
    World& world = WorldOf(1, static_cast<int>(state.range(0)));
    const int32_t key = world.handles[0];
    Measure(state, [key](benchmark::State&) -> unsigned long {
        int32_t fields[6];
        benchmark::DoNotOptimize(token_get_pin_state(key, TW_PIN_USER, &fields[0], &fields[1], &fields[2],
                                                     &fields[3], &fields[4], &fields[5]));
        return 0;
    });
}

// The same answer: the token's PIN flags and the profile's counters.
void PinStateRaw(benchmark::State& state) {
    World& world = WorldOf(1, static_cast<int>(state.range(0)));
    const CK_SESSION_HANDLE session = RawSession(world.firstSlot);
    const CK_SLOT_ID slot = world.firstSlot;
    Measure(state, [session, slot](benchmark::State&) -> unsigned long {
        CK_TOKEN_INFO info{};
        Raw()->C_GetTokenInfo(slot, &info);
        RawReadProfile(session);
        return 0;
    });
    Raw()->C_CloseSession(session);
}

// Collects the medians and prints ours against raw per row at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Figures {
        double time = 0;
        double calls = 0;
        double roundTrips = 0;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.aggregate_name != "median") {
                continue;
            }
            Figures figures;
            const std::string name = run.run_name.function_name + "/" + run.run_name.args;
            // Processor time of this process: on a machine shared with other work it is what
            // the library and the module spend, without the time others take the cores. A
            // forwarded key's answer mostly waits for the link: its rows take the time on the
            // clock.
            figures.time = IsForwarded(name) ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime();
            if (const auto calls = run.counters.find("p11_calls"); calls != run.counters.end()) {
                figures.calls = calls->second.value;
            }
            if (const auto trips = run.counters.find("round_trips"); trips != run.counters.end()) {
                figures.roundTrips = trips->second.value;
            }
            if (m_medians.count(name) == 0) {
                m_order.push_back(name);
            }
            m_medians[name] = figures;
        }
    }

    void PrintRatios() const {
        std::FILE* csv = nullptr;
        if (const char* path = std::getenv("TARNWICK_BENCH_CSV"); path != nullptr && *path != '\0') {
            csv = std::fopen(path, "w");
        }
        if (csv != nullptr) {
            std::fprintf(csv, "row,ours_ms,raw_ms,ratio,ours_calls,raw_calls\n");
        }
        std::printf("\n%-60s %10s %10s %7s %10s %10s %11s %11s\n", "row (median)", "ours ms", "raw ms",
                    "ratio", "ours calls", "raw calls", "ours trips", "raw trips");
        for (const std::string& name : m_order) {
            const Figures& ours = m_medians.at(name);
            const std::size_t at = name.find("/ours");
            if (at == std::string::npos) {
                continue;
            }
            std::string rawName = name;
            rawName.replace(at, 5, "/raw");
            const auto raw = m_medians.find(rawName);
            if (raw == m_medians.end()) {
                continue;
            }
            // "Discovery (keys: N)/ours/8" becomes "Discovery (keys: 8)".
            std::string row = name.substr(0, at);
            const std::string argument = name.substr(name.rfind('/') + 1);
            if (const std::size_t n = row.find(": N"); n != std::string::npos) {
                row.replace(n + 2, 1, argument);
            }
            const double ratio = raw->second.time > 0 ? ours.time / raw->second.time : 0;
            std::printf("%-60s %10.3f %10.3f %6.2fx %10.0f %10.0f %11.0f %11.0f\n", row.c_str(), ours.time,
                        raw->second.time, ratio, ours.calls, raw->second.calls, ours.roundTrips,
                        raw->second.roundTrips);
            // The chart is of the key on this machine; a forwarded key's rows are printed only.
            if (csv != nullptr && !IsForwarded(name)) {
                std::fprintf(csv, "\"%s\",%.4f,%.4f,%.3f,%.0f,%.0f\n", row.c_str(), ours.time,
                             raw->second.time, ratio, ours.calls, raw->second.calls);
            }
        }
        if (csv != nullptr) {
            std::fclose(csv);
        }
    }

private:
    std::map<std::string, Figures> m_medians;
    std::vector<std::string> m_order; // rows as they ran
};

void Register(const char* name, void (*function)(benchmark::State&), int64_t arg) {
    benchmark::RegisterBenchmark(name, function)
        ->Arg(arg)
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(9)
        ->ReportAggregatesOnly(true);
}

// A forwarded key's row: the relay waits `delayMs` before each request. Few iterations: at
// 20 ms a certificate tree takes seconds.
void RegisterForwarded(const std::string& name, void (*function)(benchmark::State&), int64_t arg,
                       long delayMs) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [function, delayMs](benchmark::State& state) {
                                     g_rowForwarded = true;
                                     g_delayMs = delayMs;
                                     function(state);
                                     g_rowForwarded = false;
                                 })
        ->Arg(arg)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(delayMs < 5 ? 5 : 1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true)
        ->UseRealTime();
}

} // namespace

int main(int argc, char** argv) {
    // Rows in pairs, ours then raw in the same world (keys, or containers on the key), so
    // each world is made once.
    for (const int64_t keys : {1, 8, 32}) {
        Register("Discovery (keys: N)/ours", DiscoveryOurs, keys);
        Register("Discovery (keys: N)/raw", DiscoveryRaw, keys);
    }
    for (const int64_t containers : {0, 8, 32}) {
        Register("Certificate tree (containers: N)/ours", ListingOurs, containers);
        Register("Certificate tree (containers: N)/raw", ListingRaw, containers);
        Register("PKCS12 import (containers: N)/ours", ImportOurs, containers);
        Register("PKCS12 import (containers: N)/raw", ImportRaw, containers);
        Register("PIN state (containers: N)/ours", PinStateOurs, containers);
        Register("PIN state (containers: N)/raw", PinStateRaw, containers);
    }
    // The same answers from a key forwarded by p11-kit over a link of 1 ms and of 20 ms per
    // round trip: the tree and the import beside 32 containers first (they take the world the
    // rows above left), then the discovery of one key.
    for (const long delay : {1L, 20L}) {
        const std::string prefix = "Forwarded " + std::to_string(delay) + " ms: ";
        RegisterForwarded(prefix + "Certificate tree (containers: N)/ours", ListingOurs, 32, delay);
        RegisterForwarded(prefix + "Certificate tree (containers: N)/raw", ListingRaw, 32, delay);
        RegisterForwarded(prefix + "PKCS12 import (containers: N)/ours", ImportOurs, 32, delay);
        RegisterForwarded(prefix + "PKCS12 import (containers: N)/raw", ImportRaw, 32, delay);
    }
    for (const long delay : {1L, 20L}) {
        const std::string prefix = "Forwarded " + std::to_string(delay) + " ms: ";
        RegisterForwarded(prefix + "Discovery (keys: N)/ours", DiscoveryOurs, 1, delay);
        RegisterForwarded(prefix + "Discovery (keys: N)/raw", DiscoveryRaw, 1, delay);
    }
    // Last: their world holds a CD-ROM image the rows above have no use for.
    for (const int64_t kib : {200, 1536}) {
        Register("ISO image over 1.5 MiB (KiB: N)/ours", ImageOurs, kib);
        Register("ISO image over 1.5 MiB (KiB: N)/raw", ImageRaw, kib);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    if (g_forwarding) {
        module_release(); // while the server still answers
        g_forwarding.reset();
    }
    g_world.reset();
    benchmark::Shutdown();
    return 0;
}
