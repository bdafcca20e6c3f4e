// Preparing a batch of SoftHSM2 tokens as `usbkey provision` does (initialised from a
// profile, one RSA 2048 key pair and its request each, an inventory record per key) against
// the same PKCS#11 work done raw in this process, in the same run:
//
//   batch/ours        the provisioning steps of the program over 16 keys found at once
//   batch/raw         the same work in plain PKCS#11 calls, one key after another
//   batch/raw-slots   the same, a thread per slot: what the module allows at once
//   one key/ours      one key, as a run of `usbkey provision` per key does it (×16 below)
//   initialise only   the batch without key pairs, ours and raw: the steps around the
//                     key generation, whose time varies from pair to pair, alone
//
// Wall-clock time, as it is what the administrator waits for; RSA key generation, the bulk of
// the work, varies from pair to pair, so every row is the median of several repetitions.
//
//   cmake --preset bench && cmake --build --preset bench --target provision_bench
//   TARNWICK_BENCH_DIR=/dev/shm build/bench/bin/provision_bench
//
// The PINs belong to throwaway tokens of the run.
#include "CallRVZ8ProApis.h"
#include "InitProfile.h"
#include "Inventory.h"
#include "Provisioning.h"

#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kSoPin[] = "87654321";
constexpr char kFactoryPin[] = "00001111";
constexpr char kUserPin[] = "12345678";
// Sets the size of the batch rows and the factor for the one-key row in PrintRatios. The "16 x" in
// the printed text is written out by hand and has to follow a change here.
constexpr int kBatch = 16;

// Ends the process instead of returning, so no row is ever reported from a half-made world or an
// incomplete batch.
void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench setup failed: %s\n", what);
        std::exit(1);
    }
}

// Loads the module on the first call and keeps the handle open for the life of the process,
// because the function list points into the module. The initialisation of a local static is
// thread-safe, which matters as the workers of BatchRawSlots call this too.
CK_FUNCTION_LIST* Raw() {
    static CK_FUNCTION_LIST* functions = [] {
        CK_FUNCTION_LIST* list = nullptr;
        void* handle = dlopen(PROVISION_BENCH_SOFTHSM, RTLD_NOW | RTLD_LOCAL);
        auto get = handle != nullptr
                       ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"))
                       : nullptr;
        Require(get != nullptr && get(&list) == CKR_OK, "SoftHSM2");
        return list;
    }();
    return functions;
}

// C_Finalize ends every session this process has with the module, and C_Initialize makes SoftHSM2
// read its configuration and token folder afresh. The result of C_Finalize is ignored because on
// the first call there is nothing to finalize yet. OS locking is asked for since BatchRawSlots
// calls the module from several threads at once.
void Restart() {
    Raw()->C_Finalize(nullptr);
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    Raw()->C_Initialize(&args);
}

// The first call, without a buffer, asks how many slots hold a token; the second fills the list.
// The final resize keeps the list to the count that the second call reported.
std::vector<CK_SLOT_ID> Slots() {
    CK_ULONG count = 0;
    Raw()->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slotIds(count);
    Raw()->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
    slotIds.resize(count);
    return slotIds;
}

// A slot whose token information cannot be read counts as not initialised.
bool Initialised(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    return Raw()->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0;
}

// PKCS#11 labels are 32 bytes, padded with blanks and without a terminating zero, and C_InitToken
// takes no length for them. "Blank 1" becomes its 7 characters and 25 blanks; a longer text is cut
// at 32 bytes.
std::array<CK_UTF8CHAR, 32> Label(const std::string& text) {
    std::array<CK_UTF8CHAR, 32> label;
    label.fill(' ');
    std::memcpy(label.data(), text.data(), std::min<std::size_t>(text.size(), label.size()));
    return label;
}

// The PKCS#11 prototypes take PINs through a non-const pointer although they are input, hence the
// const_cast.
CK_UTF8CHAR_PTR Pin(const char* pin) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
}

// A folder of `keys` SoftHSM2 tokens as a maker hands them out: initialised with an SO PIN
// and a user PIN, holding nothing.
struct World {
    std::filesystem::path folder;

    // Builds the folder, points SOFTHSM2_CONF at it and then initialises the tokens one at a time.
    // The variable and the module's state belong to the whole process, so two worlds must not be
    // alive together: the second would take over the module from the first.
    explicit World(int keys) {
        const char* base = std::getenv("TARNWICK_BENCH_DIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/provision-bench-XXXXXX";
        // mkdtemp replaces the six X characters in place, so afterwards the pattern holds the real
        // folder name.
        Require(mkdtemp(pattern.data()) != nullptr, "temporary folder");
        folder = pattern;
        std::filesystem::create_directory(folder / "tokens");
        {
            // The block closes the stream, so the configuration is completely written before the
            // first Restart makes SoftHSM2 read it.
            std::ofstream conf(folder / "softhsm2.conf");
            conf << "directories.tokendir = " << (folder / "tokens").string()
                 << "\nobjectstore.backend = file\n";
        }
        setenv("SOFTHSM2_CONF", (folder / "softhsm2.conf").c_str(), 1);
        for (int i = 0; i < keys; ++i) {
            // SoftHSM2 offers its next blank token only after a restart.
            Restart();
            CK_SLOT_ID blank = 0;
            bool found = false;
            // On the third pass, for example, two slots already hold initialised tokens and the
            // remaining blank one is picked.
            for (const CK_SLOT_ID slot : Slots()) {
                if (!Initialised(slot)) {
                    blank = slot;
                    found = true;
                }
            }
            Require(found, "a blank token");
            auto label = Label("Blank " + std::to_string(i + 1));
            Require(Raw()->C_InitToken(blank, Pin(kSoPin), std::strlen(kSoPin), label.data()) == CKR_OK,
                    "C_InitToken");
            CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
            // C_InitPIN needs a read-write session with the SO logged in. A failure to open the
            // session or to log in therefore shows up in the check on C_InitPIN.
            Raw()->C_OpenSession(blank, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
            Raw()->C_Login(session, CKU_SO, Pin(kSoPin), std::strlen(kSoPin));
            Require(Raw()->C_InitPIN(session, Pin(kFactoryPin), std::strlen(kFactoryPin)) == CKR_OK,
                    "C_InitPIN");
            Raw()->C_CloseSession(session);
        }
        // Leaves the module freshly started on the finished tokens, with no session left from the
        // set-up.
        Restart();
    }
    ~World() {
        // The module lets go of the tokens before their files are deleted. The error_code overload
        // keeps a failed removal from throwing out of the destructor.
        Raw()->C_Finalize(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

// ---- ours: the program's steps ----------------------------------------------------------

struct Batch {
    usbkey::TZ8ProBaseInfo profile;
    // Points to the profile above once MakeBatch has filled it in, so a Batch must stay where it
    // was built; the unique_ptr hands it on without moving it.
    usbkey::PreparePlan plan;
    usbkey::Inventory inventory;
};

std::unique_ptr<Batch> MakeBatch(const World& world, bool keyPair) {
    auto batch = std::make_unique<Batch>();
    batch->profile.LabelName = QStringLiteral("Batch Key");
    batch->profile.Manufacture = "Bench Maker";
    batch->profile.Issuer = "Bench Issuer";
    batch->profile.UserPinRetryTimes = batch->profile.SoPinRetryTimes = 10;
    batch->profile.MinUserPinLen = batch->profile.MinSoPinLen = 4;
    batch->profile.MaxUserPinLen = batch->profile.MaxSoPinLen = 16;
    batch->plan.profile = &batch->profile;
    QString problem;
    // Without this entry the plan has no key pair to generate, which is what the "initialise only"
    // rows measure.
    if (keyPair) {
        batch->plan.keyGens.push_back(
            *usbkey::BatchKeyPair::Parse(QStringLiteral("rsa2048:signature:CN=Holder {serial}"), problem));
    }
    // What the program reads back for the record while the holder is logged in.
    batch->plan.readBack = [](int32_t key) {
        usbkey::TZ8Info info;
        usbkey::LoadContainerNames(key, info);
        // The count comes from the key, so it is clamped to the size of the ContainerNames array
        // before it is used as a bound; a negative count becomes 0 and skips the loop.
        for (int i = 0; i < std::clamp(info.ContainerCount, 0, usbkey::TZ8Info::kMaxContainerNames); ++i) {
            // A single container thus costs two certificate reads and two private key probes. The
            // results are dropped, as the time they take is all that counts here.
            for (const int32_t kind : {usbkey::kCertKindExchange, usbkey::kCertKindSignature}) {
                auto record = std::make_unique<usbkey::TZ8CertInfo>();
                usbkey::ReadCertInfo(key, info.ContainerNames[i], kind, *record);
                usbkey::ProbePrivateKey(key, info.ContainerNames[i], kind);
            }
        }
    };
    QString error;
    // The inventory lies inside the world's folder and is removed with it, so each repetition
    // starts with an empty one.
    Require(batch->inventory.Open(QString::fromStdString((world.folder / "inventory.jsonl").string()), error),
            "inventory");
    return batch;
}

// One discovery, then every key with a serial that holds nothing: prepared, read again and
// recorded, as the program's batch does.
int ProvisionAllOurs(Batch& batch) {
    int32_t count = 0;
    usbkey::FindKeys(count);
    int done = 0;
    const QString soPin = QString::fromLatin1(kSoPin);
    const QString userPin = QString::fromLatin1(kUserPin);
    for (int32_t key = 0; key < count; ++key) {
        usbkey::TZ8Info info;
        // A key that cannot be read, has a blank serial or already holds something is passed over
        // and not counted, so an unexpected skip makes the caller's comparison with the number of
        // keys fail.
        if (usbkey::GetKeyInfo(key, info) != 0 ||
            usbkey::FixedFieldBytes(info.SerialNumber).trimmed().isEmpty() || !usbkey::NothingToWipe(key)) {
            continue;
        }
        const usbkey::PrepareResult result = usbkey::PrepareKey(key, batch.plan, soPin, userPin);
        usbkey::TZ8Info after;
        // The record takes its serial from this second read, made after the preparation, and not
        // from the one that selected the key.
        usbkey::GetKeyInfo(key, after);
        usbkey::TModuleInfo module;
        usbkey::GetModuleInfo(module);
        QString error;
        batch.inventory.Append(
            {{QStringLiteral("key"),
              QJsonObject{{QStringLiteral("serial"),
                           QString::fromUtf8(usbkey::FixedFieldBytes(after.SerialNumber).toByteArray())}}},
             {QStringLiteral("outcome"), result.ok ? QStringLiteral("done") : QStringLiteral("failed")}},
            error);
        // A failed key is still given its record, with the outcome "failed", but does not add to
        // the count.
        done += result.ok ? 1 : 0;
    }
    return done;
}

// ---- raw: the same work in PKCS#11 calls --------------------------------------------------

std::vector<unsigned char> Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                     CK_ATTRIBUTE_TYPE type) {
    // With a null buffer the first call only reports the length, 256 bytes for the modulus of a
    // 2048-bit key; the second copies the value into a buffer of that size.
    CK_ATTRIBUTE read{type, nullptr, 0};
    Raw()->C_GetAttributeValue(session, object, &read, 1);
    std::vector<unsigned char> value(read.ulValueLen);
    read.pValue = value.data();
    Raw()->C_GetAttributeValue(session, object, &read, 1);
    return value;
}

// A PKCS#10 request for the pair, its to-be-signed bytes signed on the token.
bool RawRequest(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey,
                const std::string& commonName) {
    const std::vector<unsigned char> modulus = Attribute(session, publicKey, CKA_MODULUS);
    const std::vector<unsigned char> exponent = Attribute(session, publicKey, CKA_PUBLIC_EXPONENT);
    // PKCS#11 hands out big integers as unsigned big-endian bytes, which is the form BN_bin2bn
    // expects: the exponent bytes 1, 0, 1 become 65537.
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(context);
    EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
    X509_REQ* request = X509_REQ_new();
    // The version field counts from zero: 0 stands for version 1 of PKCS#10.
    X509_REQ_set_version(request, 0);
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(request), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_REQ_set_pubkey(request, key);
    X509_ALGOR* algorithm = X509_ALGOR_new();
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256WithRSAEncryption), V_ASN1_NULL, nullptr);
    // This call copies the algorithm, so the local one is still ours and is freed at the end.
    X509_REQ_set1_signature_algo(request, algorithm);
    unsigned char* tbs = nullptr;
    // Given a null pointer, the encoder allocates the buffer itself; it is released with
    // OPENSSL_free below.
    const int tbsLength = i2d_re_X509_REQ_tbs(request, &tbs);
    // This mechanism hashes on the token as well, so C_Sign is given the whole encoded request
    // information and not a digest.
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // An RSA signature is as long as the modulus, 256 bytes here.
    std::vector<unsigned char> signature(modulus.size());
    CK_ULONG signatureLength = signature.size();
    bool ok = Raw()->C_SignInit(session, &mechanism, privateKey) == CKR_OK &&
              Raw()->C_Sign(session, tbs, static_cast<CK_ULONG>(tbsLength), signature.data(),
                            &signatureLength) == CKR_OK;
    if (ok) {
        ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
        ASN1_BIT_STRING_set(bits, signature.data(), static_cast<int>(signatureLength));
        // The request takes ownership of the bit string, which is why it is not freed separately.
        X509_REQ_set0_signature(request, bits);
        unsigned char* der = nullptr;
        // The finished request is encoded and thrown away: the encoding belongs to the measured
        // work, its bytes are not needed.
        ok = i2d_X509_REQ(request, &der) > 0;
        OPENSSL_free(der);
    }
    OPENSSL_free(tbs);
    X509_ALGOR_free(algorithm);
    X509_REQ_free(request);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return ok;
}

// One token: wiped and given its label and PINs, a container record, an RSA 2048 pair with
// the container's label and id, and its request.
bool RawPrepare(CK_SLOT_ID slot, int index, bool keyPair) {
    CK_FUNCTION_LIST* p11 = Raw();
    // C_InitToken refuses a token on which this application still has a session open.
    Raw()->C_CloseAllSessions(slot);
    auto label = Label("Batch Key");
    if (p11->C_InitToken(slot, Pin(kSoPin), std::strlen(kSoPin), label.data()) != CKR_OK) {
        return false;
    }
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    p11->C_Login(session, CKU_SO, Pin(kSoPin), std::strlen(kSoPin));
    p11->C_InitPIN(session, Pin(kUserPin), std::strlen(kUserPin));
    // The SO and the user cannot be logged in to a token at the same time, so the SO has to log
    // out before the user logs in.
    p11->C_Logout(session);
    // Checks the steps before it as well: C_InitToken has dropped the factory PIN, so this login
    // works only if C_InitPIN has set the new one.
    if (p11->C_Login(session, CKU_USER, Pin(kUserPin), std::strlen(kUserPin)) != CKR_OK) {
        return false;
    }
    const std::string name = "Holder " + std::to_string(index);
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // The first 16 bytes are the value of the container record, and all 17 are the CKA_ID of both
    // key halves. Index 5 gives 5, fifteen zeros and then 2. With the index in one byte, the ids
    // differ for up to 256 tokens.
    unsigned char id[17] = {};
    id[0] = static_cast<unsigned char>(index);
    id[16] = 2;
    const char application[] = "usbkey-admin container";
    CK_ATTRIBUTE container[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                {CKA_TOKEN, &yes, 1},
                                {CKA_PRIVATE, &no, 1},
                                {CKA_APPLICATION, const_cast<char*>(application), sizeof application - 1},
                                {CKA_LABEL, const_cast<char*>(name.data()), name.size()},
                                {CKA_VALUE, id, 16}};
    CK_OBJECT_HANDLE record = CK_INVALID_HANDLE;
    // The "initialise only" rows end here, before the container record is written, with the
    // session closed as on the full path.
    if (!keyPair) {
        p11->C_Logout(session);
        p11->C_CloseSession(session);
        return true;
    }
    p11->C_CreateObject(session, container, 6, &record);
    CK_ULONG bits = 2048;
    // The public exponent 65537 in big-endian bytes: 1 x 65536 + 0 x 256 + 1.
    unsigned char exponent[] = {1, 0, 1};
    CK_ATTRIBUTE publicTpl[] = {{CKA_TOKEN, &yes, 1},
                                {CKA_VERIFY, &yes, 1},
                                {CKA_MODULUS_BITS, &bits, sizeof bits},
                                {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                {CKA_LABEL, const_cast<char*>(name.data()), name.size()},
                                {CKA_ID, id, sizeof id}};
    // The private half is stored on the token, cannot be read out in plain text or exported, and
    // may sign, which RawRequest relies on.
    CK_ATTRIBUTE privateTpl[] = {
        {CKA_TOKEN, &yes, 1},     {CKA_PRIVATE, &yes, 1},
        {CKA_SENSITIVE, &yes, 1}, {CKA_EXTRACTABLE, &no, 1},
        {CKA_SIGN, &yes, 1},      {CKA_LABEL, const_cast<char*>(name.data()), name.size()},
        {CKA_ID, id, sizeof id}};
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    // The counts 6 and 7 are the lengths of the two templates and have to change with them. The
    // request is attempted only when the pair was generated.
    const bool ok = p11->C_GenerateKeyPair(session, &mechanism, publicTpl, 6, privateTpl, 7, &publicKey,
                                           &privateKey) == CKR_OK &&
                    RawRequest(session, publicKey, privateKey, name);
    p11->C_Logout(session);
    p11->C_CloseSession(session);
    return ok;
}

// Finds the tokens of the current world after a restart and leaves out the blank one that SoftHSM2
// offers beside them. The raw rows call this inside the timed part, so they pay for a discovery as
// ours does with FindKeys.
std::vector<CK_SLOT_ID> InitialisedSlots() {
    Restart();
    std::vector<CK_SLOT_ID> slotIds;
    for (const CK_SLOT_ID slot : Slots()) {
        if (Initialised(slot)) {
            slotIds.push_back(slot);
        }
    }
    return slotIds;
}

// ---- rows ---------------------------------------------------------------------------------

void BatchOurs(benchmark::State& state) {
    // The first argument of a row is the number of keys, the second whether a key pair is
    // generated.
    const int keys = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Building a world initialises every token once, which would swamp the figures; the clock
        // therefore runs only for the provisioning itself.
        state.PauseTiming();
        auto world = std::make_unique<World>(keys);
        auto batch = MakeBatch(*world, state.range(1) != 0);
        state.ResumeTiming();
        Require(ProvisionAllOurs(*batch) == keys, "every key prepared");
        state.PauseTiming();
        // The batch goes before the world, because its inventory was opened in the folder that the
        // world deletes.
        batch.reset();
        world.reset();
        state.ResumeTiming();
    }
}

void BatchRaw(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<World>(keys);
        state.ResumeTiming();
        const std::vector<CK_SLOT_ID> slotIds = InitialisedSlots();
        int done = 0;
        for (std::size_t i = 0; i < slotIds.size(); ++i) {
            // The position in the list serves as the index, so each token gets its own holder name
            // and id.
            done += RawPrepare(slotIds[i], static_cast<int>(i), state.range(1) != 0) ? 1 : 0;
        }
        Require(done == keys, "every token prepared raw");
        state.PauseTiming();
        world.reset();
        state.ResumeTiming();
    }
}

void BatchRawSlots(benchmark::State& state) {
    const int keys = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<World>(keys);
        state.ResumeTiming();
        const std::vector<CK_SLOT_ID> slotIds = InitialisedSlots();
        // Each worker writes its own int, so no lock is needed. A vector<bool> packs several flags
        // into one byte, and the writes would then race.
        std::vector<int> done(slotIds.size());
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < slotIds.size(); ++i) {
            // The index is captured by value because the loop moves on while the thread runs. The
            // rest is captured by reference, which holds as the threads are joined before these
            // variables go out of scope.
            workers.emplace_back([&, i] {
                done[i] = RawPrepare(slotIds[i], static_cast<int>(i), state.range(1) != 0) ? 1 : 0;
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        Require(std::count(done.begin(), done.end(), 1) == keys,
                "every token prepared raw, a thread per slot");
        state.PauseTiming();
        world.reset();
        state.ResumeTiming();
    }
}

// Prints each row's median beside the ratios the benchmark is read by.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Lets the console reporter print its table first, then keeps the median of each row for
    // PrintRatios. The key is the registered name alone, without the arguments the library appends
    // in the table, and the time is in the row's unit, milliseconds.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                m_medians[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    void PrintRatios() const {
        // A row that did not run, say because of a benchmark filter, counts as 0. The checks below
        // then leave out the ratios that would divide by it.
        const auto at = [&](const char* name) {
            const auto found = m_medians.find(name);
            return found == m_medians.end() ? 0.0 : found->second;
        };
        const double ours = at("batch/ours");
        const double raw = at("batch/raw");
        const double perSlot = at("batch/raw-slots");
        const double one = at("one key/ours");
        const double initOurs = at("initialise only/ours");
        const double initRaw = at("initialise only/raw");
        std::printf("\n%d keys, medians (ms): ours %.0f, raw %.0f, raw a thread per slot %.0f, "
                    "16 x one key %.0f\n",
                    kBatch, ours, raw, perSlot, one * kBatch);
        if (raw > 0 && one > 0 && perSlot > 0) {
            // With ours at 1200 ms, raw at 1000 ms and one key at 80 ms, the first two ratios are
            // 1.20x and 1200 / 1280 = 0.94x; a second ratio below 1 means that the batch beats
            // separate single-key runs.
            std::printf("ours / raw %.2fx; ours / (16 x one key) %.2fx; raw per slot / raw %.2fx\n",
                        ours / raw, ours / (one * kBatch), perSlot / raw);
        }
        if (initRaw > 0) {
            std::printf("initialise only: ours %.0f ms, raw %.0f ms, ours / raw %.2fx\n", initOurs, initRaw,
                        initOurs / initRaw);
        }
    }

private:
    std::map<std::string, double> m_medians;
};

} // namespace

int main(int argc, char** argv) {
    // The library and the raw calls share one SoftHSM2 in this process, as the program's
    // batch shares it with nothing; each world restarts it.
    {
        // A world without tokens gives SoftHSM2 a valid configuration while the library loads it.
        // It is gone at the end of the block, and each row builds its own.
        const World start(0);
        Require(usbkey::InitTokenLibrary(QString::fromLatin1(PROVISION_BENCH_SOFTHSM)) == 0, "init_pkcs11");
    }
    const auto row = [](const char* name, void (*function)(benchmark::State&), int64_t keys,
                        int64_t keyPair) {
        // Every repetition is one pass over a world of its own, and the median is the fifth of the
        // nine sorted times. Real time is needed because the work of BatchRawSlots happens in
        // threads other than the one being measured.
        benchmark::RegisterBenchmark(name, function)
            ->Args({keys, keyPair})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->Repetitions(9)
            ->ReportAggregatesOnly(true)
            ->UseRealTime();
    };
    // The names are the keys that PrintRatios looks up, so a row renamed here has to be renamed
    // there too.
    row("batch/ours", BatchOurs, kBatch, 1);
    row("batch/raw", BatchRaw, kBatch, 1);
    row("batch/raw-slots", BatchRawSlots, kBatch, 1);
    // Uses the same function as the batch with a single key, so it includes a discovery for that
    // one key.
    row("one key/ours", BatchOurs, 1, 1);
    // The same without the key pairs: the steps around the key generation, whose time
    // varies from pair to pair, alone.
    row("initialise only/ours", BatchOurs, kBatch, 0);
    row("initialise only/raw", BatchRaw, kBatch, 0);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Has to follow the run, since the medians are collected while the rows are reported.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
