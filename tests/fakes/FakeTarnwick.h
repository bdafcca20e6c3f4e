#pragma once

// A scripted stand-in for libtarnwick.so: the same C entry points, over keys, containers
// and certificates held in memory. Tests link it instead of the real library, set up keys
// through Fake(), script failures, and read back every call with its arguments.
//
//   void MyTest::init() { Fake().Reset(); }
//   FakeKey& key = Fake().AddKey();
//   key.AddContainer("c1").SetCertificate(kCertKindSignature, cert);
//   Fake().Script("token_connect", 0xE0, 2);   // the second connect from now answers 0xE0
//   ... run the code under test ...
//   QCOMPARE(Fake().CallNames(), QByteArrayList({"token_find", "token_connect"}));
//   QCOMPARE(Fake().LastCall("token_login").Bytes("userPin"), QByteArray("1234"));
//
// The fake records PINs and passwords as the library received them; it is a test double
// and never part of the product.

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace usbkey {

// The status a key answers once it has been pulled out (CKR_DEVICE_REMOVED).
constexpr int32_t kFakeDeviceRemoved = 0x32;

// One certificate as the fake stores it, with what helper_get_cert_info reports for it.
// The bytes are whatever the test chooses; they identify the certificate.
struct FakeCertificate {
    QByteArray data;
    QString subject = QStringLiteral("Test Subject");
    QString issuer = QStringLiteral("Test Issuer");
    int32_t version = 3;
    QByteArray serial = QByteArrayLiteral("01");
    std::array<int32_t, 9> validFrom{2021, 3, 5, 0, 0, 0, 0, 0, 0};
    std::array<int32_t, 9> validTo{2031, 3, 5, 0, 0, 0, 0, 0, 0};
    int32_t keyAlgorithm = 0; // CKK_RSA
    int32_t keyBits = 2048;
    // The public key it carries: x509_install_issued stores it beside the pair that has it.
    QByteArray publicKey;
};

// One certificate kind of a container: its certificate and keys.
struct FakeKind {
    std::optional<FakeCertificate> certificate;
    bool privateKey = false;
    // What container_generate_keypair made: the TW_KEYGEN_* type and a public key the
    // test can give a certificate ("<container>/<kind>/<generation count>").
    int32_t generatedType = 0;
    QByteArray publicKey;
    // The pair's CKA_ID, as container_get_key_identity tells it (with the hash of publicKey).
    QByteArray keyId;
};

struct FakeContainer {
    QByteArray name; // code-page bytes as the library stores them
    std::map<int32_t, FakeKind> kinds;

    // Stores a certificate (and by default its private key) as its `kind`.
    FakeContainer& SetCertificate(int32_t kind, const FakeCertificate& certificate,
                                  bool withPrivateKey = true);
};

// The six values token_get_pin_state writes, in its order.
struct FakePinState {
    int32_t remainingTries = 10;
    int32_t maxTries = 10;
    int32_t minLength = 0;
    int32_t maxLength = 0;
    int32_t locked = 0;
    int32_t mustChange = 0;
};

// What token_format_wipes reports: what initialising would wipe besides certificates and
// the library's records.
struct FakeFormatWipes {
    int32_t keyPairs = 0;
    int32_t secretKeys = 0;
    int32_t dataObjects = 0;
    int32_t otherObjects = 0;
    int32_t unseen = 0;
};

struct FakeKey {
    QByteArray serialNumber = QByteArrayLiteral("0123456789ABCDEF");
    QByteArray label = QByteArrayLiteral("Z8"); // UTF-8
    QByteArray manufacturer = QByteArrayLiteral("Corvane");
    QByteArray issuer = QByteArrayLiteral("Corvane");
    QByteArray model = QByteArrayLiteral("Z8 Pro");
    int32_t maxPinLen = 16;
    int32_t minPinLen = 4;
    int32_t totalSpace = 65536;
    int32_t freeSpace = 65536; // an import or new container needs room for its bytes
    int32_t hardwareVersion = 0x0102;
    int32_t firmwareVersion = 0x0203;

    // Code-page bytes the library compares PINs with. A wrong PIN takes one try; at 0
    // tries the PIN is blocked and every check answers TW_PIN_LOCKED.
    QByteArray userPin = QByteArrayLiteral("1234");
    QByteArray soPin = QByteArrayLiteral("12345678");
    FakePinState userPinState;
    FakePinState soPinState;
    // A blank key accepts any SO PIN in token_format; an initialised one wants its own.
    bool initialised = true;
    // TW_KEYGEN_* types token_get_keygen_types reports; generation refuses the others.
    int32_t keyGenTypes = 0x0F;
    int32_t generatedPairs = 0;

    std::vector<FakeContainer> containers;
    // When set, container_load_all answers these bytes as they stand instead of the
    // names of `containers` (for separator and malformed-list cases).
    std::optional<QByteArray> rawContainerList;
    // When set, container_load_all reports this length whatever it wrote.
    std::optional<int32_t> reportedContainerListLength;

    // Library-side state the calls change.
    bool connected = false;
    bool userLoggedIn = false;
    bool soLoggedIn = false;
    int32_t reloadCount = 0;
    QByteArray
        sectors; // the image written by token_write_sectors, grown as needed; a write from 0 starts it anew
    FakeFormatWipes formatWipes; // cleared by token_format
    QByteArray lastFormatBlock;

    FakeContainer& AddContainer(const QByteArray& name);
    FakeContainer* FindContainer(const QByteArray& name);
};

// A PKCS#12 file that pkcs12_file_parse knows, by path.
struct FakePfxFile {
    QByteArray password;                        // code-page bytes
    std::optional<FakeCertificate> certificate; // nullopt: nothing importable (flag 0)
};

struct FakeStoreEntry {
    QByteArray container;
    QByteArray provider;
    int32_t kind = 0;
    QByteArray certificate;
};

// One recorded call: the entry point, its input arguments by their names in tarnwick.h
// (texts and buffers as QByteArray, numbers as int), and what it answered.
struct FakeCall {
    QByteArray function;
    QVariantMap args;
    int32_t status = 0;

    QVariant Arg(std::string_view name) const;
    int32_t Int(std::string_view name) const { return Arg(name).toInt(); }
    QByteArray Bytes(std::string_view name) const { return Arg(name).toByteArray(); }
};

class FakeTarnwick {
public:
    static constexpr int kEveryCall = 0;

    // Back to the start: no keys, files, store entries, scripts, hooks or calls.
    void Reset();

    // Plugs a key in. It is reported by the next token_find; until the first token_find
    // after Reset, handles address the plugged keys directly.
    FakeKey& AddKey(FakeKey key = FakeKey());
    // The key behind a handle (of the last discovery, or plugged order before one).
    FakeKey& Key(int32_t handle);
    int KeyCount() const;
    // Pulls a key out: calls on its handle answer kFakeDeviceRemoved until the next
    // token_find, which no longer reports it.
    void UnplugKey(int32_t handle);

    void AddPfxFile(const QByteArray& path, FakePfxFile file);
    void AddCertFile(const QByteArray& path, const FakeCertificate& certificate);
    // Makes helper_get_cert_info know a certificate that is on no key and in no file.
    void AddKnownCertificate(const FakeCertificate& certificate);
    std::vector<FakeStoreEntry> StoreEntries() const;
    QByteArray InitModuleName() const;
    bool Initialised() const;
    // True while the library side holds the content of a parsed PKCS#12 file (a private
    // key): from a pkcs12_file_parse that found one to a successful import or pkcs12_release.
    bool PfxParsed() const;
    // When true, every entry point but init_pkcs11 answers TW_CRYPTOKI_NOT_INITIALIZED
    // until init_pkcs11 has succeeded, as the real library does. Off after Reset.
    void SetRequireInit(bool require);

    // Scripts answers. A scripted call is recorded and answers the status without doing
    // anything else (outputs untouched). Calls are counted from the moment of scripting;
    // nthCall 1 is the next call.
    void Script(std::string_view function, int32_t status, int nthCall = kEveryCall);
    // The same, counting only calls for that key handle.
    void ScriptForKey(std::string_view function, int32_t key, int32_t status, int nthCall = kEveryCall);
    // Successive calls answer these in turn (nullopt: behave normally), then behave normally.
    void ScriptSequence(std::string_view function, std::vector<std::optional<int32_t>> statuses);
    void ClearScripts();

    // Runs before the call does anything, on the calling thread and outside the fake's
    // lock (a test may block a worker here). Keyed by entry point; an empty hook removes it.
    void SetHook(std::string_view function, std::function<void()> hook);

    std::vector<FakeCall> Calls() const;
    std::vector<FakeCall> Calls(std::string_view function) const;
    QByteArrayList CallNames() const;
    int CallCount(std::string_view function) const;
    // The last call of that entry point; an empty FakeCall when there was none.
    FakeCall LastCall(std::string_view function) const;
    void ClearCalls();

    // For the entry points only.
    struct Entry;
    friend struct Entry;

private:
    struct Rule {
        std::string function;
        std::optional<int32_t> key;
        bool everyCall = false;
        std::vector<std::optional<int32_t>> sequence; // one entry per call from now on
        int seen = 0;
    };

    std::optional<int32_t> TakeScript(std::string_view function, std::optional<int32_t> key);
    void Record(std::string_view function, QVariantMap args, int32_t status);
    std::function<void()> Hook(std::string_view function) const;
    void RegisterCertificate(const FakeCertificate& certificate);

    // What the entry points work on.
    struct State {
        std::vector<std::shared_ptr<FakeKey>> plugged;
        std::vector<std::shared_ptr<FakeKey>> discovered;
        bool discoveryDone = false;
        bool initialised = false;
        bool requireInit = false;
        QByteArray moduleName;
        std::map<QByteArray, FakePfxFile> pfxFiles;
        std::map<QByteArray, FakeCertificate> certFiles;
        std::vector<FakeCertificate> knownCertificates;
        std::optional<FakeCertificate> parsedPfx;
        std::vector<FakeStoreEntry> store;
    };

    mutable std::recursive_mutex m_mutex;
    State m_state;
    std::vector<Rule> m_rules;
    std::map<std::string, std::function<void()>, std::less<>> m_hooks;
    std::vector<FakeCall> m_calls;
};

// The one fake every entry point works on.
FakeTarnwick& Fake();

} // namespace usbkey
