/*
 * Plays the key library's C interface from memory, so that code calling it can be tested without
 * hardware. A test sets up keys, files, scripted answers and hooks through FakeTarnwick, and the
 * extern "C" functions answer from its one shared State. Each of them goes through Entry::RunFor,
 * which runs the hook, takes the lock, chooses between a refusal, a scripted status and the
 * in-memory body, and records the call. Key handles are positions in the list the last token_find
 * made, or in the plugged list before any discovery. Tests read the outcome through Calls(), Key()
 * and the other getters.
 */
#include "FakeTarnwick.h"

#include "tarnwick.h"

#include <QCryptographicHash>
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace usbkey {

namespace {

// What a new container costs on the key: its 16-byte id plus its name.
constexpr int32_t kContainerIdSize = 16;

// A container "abc" costs 19 bytes when new and 1019 once it holds a 1000-byte certificate.
// container_create_new passes an empty container and so pays for id and name alone;
// container_delete passes the real one and gets the certificates' bytes back as well. Private keys
// add nothing.
int32_t ContainerCost(const FakeContainer& container) {
    int32_t cost = kContainerIdSize + static_cast<int32_t>(container.name.size());
    for (const auto& [kind, slot] : container.kinds) {
        if (slot.certificate) {
            cost += static_cast<int32_t>(slot.certificate->data.size());
        }
    }
    return cost;
}

// A null pointer is recorded as an invalid QVariant and "" as an empty byte array, so a test can
// tell the two apart in the recorded call.
QVariant Text(const char* text) {
    return text != nullptr ? QVariant(QByteArray(text)) : QVariant();
}

// Copies the bytes, so the record stays valid after the caller's buffer is gone. The caller must
// really own `length` readable bytes. Null or a negative length gives an invalid QVariant, which
// also keeps a bad length away from the QByteArray constructor.
QVariant Buffer(const void* data, int32_t length) {
    if (data == nullptr || length < 0) {
        return QVariant();
    }
    return QByteArray(static_cast<const char*>(data), length);
}

// Copies as much as fits; the terminating zero only when there is room for it, so a
// test can fill a field to its last byte.
void CopyField(const QByteArray& value, char* field, std::size_t capacity) {
    // With a capacity of 33, a 32-byte value gets its terminating zero, a 33-byte value fills the
    // field without one, and a 40-byte value is cut to 33.
    const std::size_t length = std::min(capacity, static_cast<std::size_t>(value.size()));
    std::memcpy(field, value.constData(), length);
    if (length < capacity) {
        field[length] = '\0';
    }
}

// Reads a fixed-size field that need not be terminated: the value ends at the first zero, or at
// `size` when there is none, because std::find then returns the end. A 32-byte field full of text
// gives all 32 bytes.
QByteArray FieldBytes(const uint8_t* field, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(field);
    return QByteArray(text, static_cast<qsizetype>(std::find(text, text + size, '\0') - text));
}

using Args = std::initializer_list<std::pair<const char*, QVariant>>;

// Argument names must be unique within one call, since a later insert under the same name replaces
// the earlier value.
QVariantMap ToMap(Args args) {
    QVariantMap map;
    for (const auto& [name, value] : args) {
        map.insert(QString::fromLatin1(name), value);
    }
    return map;
}

} // namespace

// Creates the slot if this kind has none, and otherwise changes only the certificate and the
// private-key flag; key id, public key and generated type stay. The key's freeSpace is not
// charged, so a test that cares about room sets it itself. Returns the container for chaining.
FakeContainer& FakeContainer::SetCertificate(int32_t kind, const FakeCertificate& certificate,
                                             bool withPrivateKey) {
    FakeKind& slot = kinds[kind];
    slot.certificate = certificate;
    slot.privateKey = withPrivateKey;
    return *this;
}

// Neither looks for a duplicate name nor charges freeSpace; container_create_new does both before
// it calls this. The containers lie in one contiguous block, so the returned reference may dangle
// after the next AddContainer or a deletion.
FakeContainer& FakeKey::AddContainer(const QByteArray& name) {
    containers.push_back(FakeContainer{name, {}});
    return containers.back();
}

// Compares names byte for byte and returns the first match, or null. The pointer goes into the
// contiguous container list, so it must not be kept across an insertion or removal there.
FakeContainer* FakeKey::FindContainer(const QByteArray& name) {
    auto it = std::find_if(containers.begin(), containers.end(),
                           [&](const FakeContainer& c) { return c.name == name; });
    return it != containers.end() ? &*it : nullptr;
}

// A name that was not recorded gives an invalid QVariant, the same as an argument recorded from a
// null pointer, so a misspelt name looks like a null.
QVariant FakeCall::Arg(std::string_view name) const {
    return args.value(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
}

// One instance serves the whole process, made on first use. Its state carries over from test to
// test unless Reset() is called between them.
FakeTarnwick& Fake() {
    static FakeTarnwick fake;
    return fake;
}

// Drops keys, files, store entries, scripts, hooks and recorded calls together, and sets
// requireInit and the initialised flag back to State's defaults. References obtained from AddKey()
// or Key() may dangle afterwards, because the lists that shared ownership of the keys are gone.
void FakeTarnwick::Reset() {
    std::lock_guard lock(m_mutex);
    m_state = State();
    m_rules.clear();
    m_hooks.clear();
    m_calls.clear();
}

// The key is held by shared_ptr, so the returned reference survives growth of the list. After a
// discovery the new key has no handle until the next token_find. The lock ends with this call:
// change the key through the reference only while no other thread is inside an entry point.
FakeKey& FakeTarnwick::AddKey(FakeKey key) {
    std::lock_guard lock(m_mutex);
    m_state.plugged.push_back(std::make_shared<FakeKey>(std::move(key)));
    return *m_state.plugged.back();
}

// Resolves the handle as Entry::OnKey does, but still returns a key that has been unplugged since
// discovery, so a test can inspect it. An unknown handle throws std::out_of_range; a negative one
// does too, as the cast turns it into a huge index.
FakeKey& FakeTarnwick::Key(int32_t handle) {
    std::lock_guard lock(m_mutex);
    const auto& keys = m_state.discoveryDone ? m_state.discovered : m_state.plugged;
    return *keys.at(static_cast<std::size_t>(handle));
}

// Counts what is plugged in now, which can differ from the number of handles given out by the last
// token_find.
int FakeTarnwick::KeyCount() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_state.plugged.size());
}

void FakeTarnwick::UnplugKey(int32_t handle) {
    std::lock_guard lock(m_mutex);
    const auto& keys = m_state.discoveryDone ? m_state.discovered : m_state.plugged;
    // A copy of the pointer, not a reference: before discovery `keys` is the plugged list itself,
    // and the erase below would shift the element it is comparing against.
    const std::shared_ptr<FakeKey> key = keys.at(static_cast<std::size_t>(handle));
    // The discovered list keeps its entry. The handle therefore stays in range and calls on it
    // answer kFakeDeviceRemoved, and the other handles keep their numbers until the next
    // token_find.
    std::erase(m_state.plugged, key);
}

// The path is only a lookup key and no file is opened. pkcs12_file_parse must be given the same
// bytes, and adding the same path again replaces the earlier entry.
void FakeTarnwick::AddPfxFile(const QByteArray& path, FakePfxFile file) {
    std::lock_guard lock(m_mutex);
    m_state.pfxFiles[path] = std::move(file);
}

// Serves x509_import_certificate and x509_install_issued. For the latter, the certificate's
// publicKey has to equal that of a slot on the key.
void FakeTarnwick::AddCertFile(const QByteArray& path, const FakeCertificate& certificate) {
    std::lock_guard lock(m_mutex);
    m_state.certFiles[path] = certificate;
}

// Makes helper_get_cert_info recognise a certificate that is neither on a key nor in one of the
// files.
void FakeTarnwick::AddKnownCertificate(const FakeCertificate& certificate) {
    std::lock_guard lock(m_mutex);
    m_state.knownCertificates.push_back(certificate);
}

std::vector<FakeStoreEntry> FakeTarnwick::StoreEntries() const {
    std::lock_guard lock(m_mutex);
    return m_state.store;
}

// Stays set after module_release, which clears only the initialised flag.
QByteArray FakeTarnwick::InitModuleName() const {
    std::lock_guard lock(m_mutex);
    return m_state.moduleName;
}

// Lets a test check whether parsed PKCS#12 content is still held: a successful import and
// pkcs12_release both drop it.
bool FakeTarnwick::PfxParsed() const {
    std::lock_guard lock(m_mutex);
    return m_state.parsedPfx.has_value();
}

bool FakeTarnwick::Initialised() const {
    std::lock_guard lock(m_mutex);
    return m_state.initialised;
}

// With this on, every entry point except init_pkcs11 answers TW_CRYPTOKI_NOT_INITIALIZED until
// init_pkcs11 has succeeded.
void FakeTarnwick::SetRequireInit(bool require) {
    std::lock_guard lock(m_mutex);
    m_state.requireInit = require;
}

// Builds a sequence in which only the last place has an answer. With nthCall 3 it is {none, none,
// status}: the first two matching calls run normally, the third gets the status, and later ones
// run normally again. With kEveryCall the status is repeated for each matching call.
void FakeTarnwick::Script(std::string_view function, int32_t status, int nthCall) {
    std::lock_guard lock(m_mutex);
    Rule rule{std::string(function), std::nullopt, nthCall == kEveryCall, {}, 0};
    // At least one place is needed, because back() below and front() in TakeScript must have an
    // element to refer to.
    rule.sequence.resize(static_cast<std::size_t>(std::max(nthCall, 1)));
    rule.sequence.back() = status;
    m_rules.push_back(std::move(rule));
}

// Adds a plain rule through Script() and then narrows it to one handle. The lock is held across
// both steps so that no call meets the rule before its key is set; since Script() locks as well,
// m_mutex has to be one the same thread can lock again.
void FakeTarnwick::ScriptForKey(std::string_view function, int32_t key, int32_t status, int nthCall) {
    std::lock_guard lock(m_mutex);
    Script(function, status, nthCall);
    m_rules.back().key = key;
}

// The n-th matching call takes the n-th entry. An empty entry lets that call run its normal
// behaviour, and so does every call past the end of the list. {TW_KEY_FULL, none, TW_PIN_LOCKED}
// fails calls one and three only.
void FakeTarnwick::ScriptSequence(std::string_view function, std::vector<std::optional<int32_t>> statuses) {
    std::lock_guard lock(m_mutex);
    m_rules.push_back(Rule{std::string(function), std::nullopt, false, std::move(statuses), 0});
}

// Leaves hooks and recorded calls in place; only Reset() clears all three.
void FakeTarnwick::ClearScripts() {
    std::lock_guard lock(m_mutex);
    m_rules.clear();
}

// An empty function removes the hook. One hook per entry point: a second one replaces the first.
void FakeTarnwick::SetHook(std::string_view function, std::function<void()> hook) {
    std::lock_guard lock(m_mutex);
    if (hook) {
        m_hooks[std::string(function)] = std::move(hook);
    } else {
        m_hooks.erase(std::string(function));
    }
}

std::vector<FakeCall> FakeTarnwick::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// Returns copies in the order the calls were recorded, so the result stays usable while other
// calls go on.
std::vector<FakeCall> FakeTarnwick::Calls(std::string_view function) const {
    std::lock_guard lock(m_mutex);
    std::vector<FakeCall> calls;
    std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(calls), [&](const FakeCall& call) {
        return call.function == QByteArrayView(function.data(), static_cast<qsizetype>(function.size()));
    });
    return calls;
}

QByteArrayList FakeTarnwick::CallNames() const {
    std::lock_guard lock(m_mutex);
    QByteArrayList names;
    for (const FakeCall& call : m_calls) {
        names.append(call.function);
    }
    return names;
}

// Includes calls that were refused or answered by a script, as these are recorded too.
int FakeTarnwick::CallCount(std::string_view function) const {
    return static_cast<int>(Calls(function).size());
}

// Gives a default-constructed FakeCall when there was no such call; use CallCount() where that
// difference matters.
FakeCall FakeTarnwick::LastCall(std::string_view function) const {
    const std::vector<FakeCall> calls = Calls(function);
    return calls.empty() ? FakeCall() : calls.back();
}

// Does not restart the scripts: a rule for the third call goes on counting from the calls it has
// already seen.
void FakeTarnwick::ClearCalls() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

// Runs with m_mutex held by RunFor. Suppose rule one answers A to call 1 and rule two answers B to
// call 2 of the same function: call 1 returns A but is counted by both, so call 2 finds rule two
// at its second place and returns B. Stopping at the first answer would delay B by one call.
std::optional<int32_t> FakeTarnwick::TakeScript(std::string_view function, std::optional<int32_t> key) {
    // Every matching rule counts the call; the first one with an answer for it wins.
    std::optional<int32_t> answer;
    for (Rule& rule : m_rules) {
        // A rule without a key matches calls on any key and calls that have none. A rule with a
        // key does not match an entry point run without one, since its empty key differs.
        if (rule.function != function || (rule.key && rule.key != key)) {
            continue;
        }
        std::optional<int32_t> status;
        if (rule.everyCall) {
            status = rule.sequence.front();
        } else if (static_cast<std::size_t>(rule.seen) < rule.sequence.size()) {
            status = rule.sequence[static_cast<std::size_t>(rule.seen)];
        }
        // Advanced even when an earlier rule has already answered and this rule's status goes
        // unused.
        ++rule.seen;
        if (!answer) {
            answer = status;
        }
    }
    return answer;
}

// Takes no lock of its own; RunFor calls it while holding m_mutex, so the list follows the order
// in which the calls took effect.
void FakeTarnwick::Record(std::string_view function, QVariantMap args, int32_t status) {
    m_calls.push_back(FakeCall{QByteArray(function.data(), static_cast<qsizetype>(function.size())),
                               std::move(args), status});
}

// Returns a copy, so the caller can run the hook after the lock is released and the hook may
// replace or remove itself. Finding by string_view relies on the map having a transparent
// comparator.
std::function<void()> FakeTarnwick::Hook(std::string_view function) const {
    std::lock_guard lock(m_mutex);
    auto it = m_hooks.find(function);
    return it != m_hooks.end() ? it->second : std::function<void()>();
}

// The entry points' side of the fake: runs hooks, scripts and the in-memory behaviour,
// and records every call.
struct FakeTarnwick::Entry {
    // Neither accessor locks. S() is meant for code that RunFor calls with the mutex held, which
    // covers the bodies and the helpers below.
    static FakeTarnwick& F() { return Fake(); }
    static State& S() { return Fake().m_state; }

    // For entry points that do not work on a key: nothing is recorded under "key", and rules made
    // by ScriptForKey do not match.
    template <typename Body> static int32_t Run(std::string_view function, Args args, Body body) {
        return RunFor(function, std::nullopt, args, body);
    }

    template <typename Body>
    static int32_t RunFor(std::string_view function, std::optional<int32_t> key, Args args, Body body) {
        // The hook runs before the lock is taken, so it can block, unplug a key or let another
        // thread call in. Its changes are visible to the checks below. Entry points called from
        // inside the hook are recorded before this call; a hook that calls its own function must
        // remove itself first or it recurses without end.
        if (const std::function<void()> hook = F().Hook(function)) {
            hook();
        }
        FakeTarnwick& f = F();
        State& s = f.m_state;
        std::lock_guard lock(f.m_mutex);
        int32_t status = 0;
        // Comes before the scripts, so a call refused here does not use up a place in any rule. It
        // is still recorded.
        if (s.requireInit && !s.initialised && function != "init_pkcs11") {
            status = TW_CRYPTOKI_NOT_INITIALIZED;
        } else if (const std::optional<int32_t> scripted = f.TakeScript(function, key)) {
            // A scripted status replaces the body completely: no output is written and no state
            // changes. Scripting TW_OK for token_login, for example, returns success while the
            // key's userLoggedIn stays as it was.
            status = *scripted;
        } else {
            status = body();
        }
        // The values were taken when the entry point built its argument list, before hook and body
        // ran. A "capacity" is therefore what the caller passed in, not the length the body wrote
        // back.
        QVariantMap map = ToMap(args);
        if (key) {
            map.insert(QStringLiteral("key"), *key);
        }
        f.Record(function, std::move(map), status);
        return status;
    }

    // The same for an entry point that works on one key: the body gets the key.
    template <typename Body>
    static int32_t OnKey(std::string_view function, int32_t key, Args args, Body body) {
        // The handle is checked inside the body, so that a scripted status takes effect even for a
        // handle that does not exist or a key that is gone.
        return RunFor(function, key, args, [&]() -> int32_t {
            State& s = S();
            // Before the first discovery a handle counts through the plugged keys, which lets a
            // test use handle 0 without calling token_find.
            const auto& keys = s.discoveryDone ? s.discovered : s.plugged;
            if (key < 0 || static_cast<std::size_t>(key) >= keys.size()) {
                return TW_SLOT_ID_INVALID;
            }
            const std::shared_ptr<FakeKey>& found = keys[static_cast<std::size_t>(key)];
            // Compares the shared object itself, not its contents, so an identical key plugged in
            // later does not revive an old handle.
            if (std::find(s.plugged.begin(), s.plugged.end(), found) == s.plugged.end()) {
                return kFakeDeviceRemoved;
            }
            return body(*found);
        });
    }

    // Checks a PIN against one of the key's PINs, counting tries.
    static int32_t CheckPin(const QByteArray& expected, FakePinState& state, const char* pin,
                            int32_t* remaining) {
        // A locked PIN stays locked even if the right one is given. Both fields are written so
        // that a state set up with only one of them, locked or no tries left, becomes consistent.
        if (state.locked != 0 || state.remainingTries <= 0) {
            state.locked = 1;
            state.remainingTries = 0;
            if (remaining != nullptr) {
                *remaining = 0;
            }
            return TW_PIN_LOCKED;
        }
        // The right PIN restores the full number of tries. With maxTries 3, two wrong PINs leave
        // 1; the right one then brings back 3, while a third wrong one leaves 0 and locks. That
        // last wrong try still returns TW_PIN_INCORRECT, and TW_PIN_LOCKED comes from the next
        // call on. Callers have already ruled out a null `pin`.
        if (expected == QByteArrayView(pin)) {
            state.remainingTries = state.maxTries;
        } else {
            --state.remainingTries;
            if (state.remainingTries <= 0) {
                state.locked = 1;
            }
        }
        if (remaining != nullptr) {
            *remaining = state.remainingTries;
        }
        return expected == QByteArrayView(pin) ? TW_OK : TW_PIN_INCORRECT;
    }

    // Where one of the key's two PINs lives.
    struct PinKind {
        // Pointers to members, so that Login and ChangePin need one implementation for both PINs.
        // In `k.*kind.pin` the dot binds first: it means k.*(kind.pin).
        QByteArray FakeKey::*pin;
        FakePinState FakeKey::*state;
        bool FakeKey::*loggedIn;
    };
    static constexpr PinKind kUserPin{&FakeKey::userPin, &FakeKey::userPinState, &FakeKey::userLoggedIn};
    static constexpr PinKind kSoPin{&FakeKey::soPin, &FakeKey::soPinState, &FakeKey::soLoggedIn};

    static int32_t Login(std::string_view function, const char* argument, int32_t key, const char* pin,
                         int32_t* remainingTries, PinKind kind) {
        return OnKey(function, key, {{argument, Text(pin)}}, [&](FakeKey& k) -> int32_t {
            // Bad arguments cost no try and leave an earlier login standing.
            if (pin == nullptr || remainingTries == nullptr) {
                return TW_ARGUMENTS_BAD;
            }
            const int32_t status = CheckPin(k.*kind.pin, k.*kind.state, pin, remainingTries);
            // A wrong or locked PIN also ends an earlier login of the same kind. The other kind's
            // flag is left alone, so user and SO can be logged in together.
            k.*kind.loggedIn = status == TW_OK;
            return status;
        });
    }

    // Checks the old PIN of `kind` (counting a try) and sets the new one.
    static int32_t ChangePin(std::string_view function, std::pair<const char*, const char*> arguments,
                             int32_t key, const char* oldPin, const char* newPin, PinKind kind) {
        // Needs no login: knowing the old PIN is enough. The new PIN is not measured against
        // minPinLen or maxPinLen, so a test that wants such a refusal scripts it.
        return OnKey(function, key, {{arguments.first, Text(oldPin)}, {arguments.second, Text(newPin)}},
                     [&](FakeKey& k) -> int32_t {
                         if (oldPin == nullptr || newPin == nullptr) {
                             return TW_ARGUMENTS_BAD;
                         }
                         // The null means that the caller is not told the tries left;
                         // token_get_pin_state gives them. A right old PIN restores the tries even
                         // when the new PIN is the same.
                         const int32_t status = CheckPin(k.*kind.pin, k.*kind.state, oldPin, nullptr);
                         if (status == TW_OK) {
                             k.*kind.pin = newPin;
                         }
                         return status;
                     });
    }

    // Finds a certificate by comparing its bytes, with no parsing at all. The pointer leads into
    // the shared state and is good only while the lock is held and that state is unchanged.
    static const FakeCertificate* FindCertificate(const QByteArray& data) {
        State& s = S();
        // Both lists are searched, so a certificate read from a key is still recognised after that
        // key was unplugged.
        for (const auto* keys : {&s.plugged, &s.discovered}) {
            for (const auto& key : *keys) {
                for (const FakeContainer& container : key->containers) {
                    for (const auto& [kind, slot] : container.kinds) {
                        if (slot.certificate && slot.certificate->data == data) {
                            return &*slot.certificate;
                        }
                    }
                }
            }
        }
        for (const auto& [path, file] : s.pfxFiles) {
            if (file.certificate && file.certificate->data == data) {
                return &*file.certificate;
            }
        }
        for (const auto& [path, certificate] : s.certFiles) {
            if (certificate.data == data) {
                return &certificate;
            }
        }
        for (const FakeCertificate& certificate : s.knownCertificates) {
            if (certificate.data == data) {
                return &certificate;
            }
        }
        return nullptr;
    }

    // Puts a certificate into a container slot if the key has room for it.
    static int32_t StoreCertificate(FakeKey& key, const char* container, int32_t kind,
                                    const FakeCertificate& certificate, std::optional<bool> privateKey) {
        FakeContainer* target = key.FindContainer(QByteArray(container));
        if (target == nullptr) {
            return TW_CONTAINER_NOT_FOUND;
        }
        const auto size = static_cast<int32_t>(certificate.data.size());
        // Checked before the slot is touched, so a full key keeps its content and gains no empty
        // slot. With 800 bytes free, an 801-byte certificate is refused and an 800-byte one leaves
        // 0.
        if (key.freeSpace < size) {
            return TW_KEY_FULL;
        }
        key.freeSpace -= size;
        FakeKind& slot = target->kinds[kind];
        slot.certificate = certificate;
        // Empty means that the private-key flag stays as it is, as when only a certificate is
        // imported beside an existing key.
        if (privateKey) {
            slot.privateKey = *privateKey;
        }
        return TW_OK;
    }
};

} // namespace usbkey

using usbkey::FakeCertificate;
using usbkey::FakeContainer;
using usbkey::FakeKey;
using usbkey::FakeTarnwick;
using E = usbkey::FakeTarnwick::Entry;

extern "C" {

int32_t init_pkcs11(const char* moduleName) {
    return E::Run("init_pkcs11", {{"moduleName", usbkey::Text(moduleName)}}, [&]() -> int32_t {
        // A refused call leaves an earlier initialisation and its module name in force.
        if (moduleName == nullptr) {
            return TW_ARGUMENTS_BAD;
        }
        E::S().initialised = true;
        E::S().moduleName = moduleName;
        return TW_OK;
    });
}

int32_t module_release(void) {
    return E::Run("module_release", {}, [&]() -> int32_t {
        // Keys, handles, logins and the module name survive; only the flag changes, and it has an
        // effect on most entry points only when SetRequireInit(true) is set.
        E::S().initialised = false;
        return TW_OK;
    });
}

// The module is the name init_pkcs11 was given, as the maker "Corvane" describes it.
int32_t module_get_info(char* path, char* manufacturer, char* description, int32_t* libraryVersion) {
    return E::Run("module_get_info", {}, [&]() -> int32_t {
        if (path == nullptr || manufacturer == nullptr || description == nullptr ||
            libraryVersion == nullptr) {
            return TW_ARGUMENTS_BAD;
        }
        // Asked here regardless of requireInit, because without a completed init_pkcs11 there is
        // no module name to report.
        if (!E::S().initialised) {
            return TW_CRYPTOKI_NOT_INITIALIZED;
        }
        // qstrncpy cuts a long value and always writes the terminating zero, unlike CopyField,
        // which may fill a field to its last byte.
        qstrncpy(path, E::S().moduleName.constData(), TW_MODULE_PATH_SIZE);
        qstrncpy(manufacturer, "Corvane", 33);
        qstrncpy(description, "Z8 Pro PKCS#11", 33);
        *libraryVersion = 0x0102;
        return TW_OK;
    });
}

// Gives out handles 0, 1, 2 and so on, and replaces the meaning of all earlier ones. If key 0 of
// two is unplugged, the next discovery turns the former key 1 into key 0.
int32_t token_find(int32_t* keyList, int32_t* count) {
    return E::Run(
        "token_find", {{"capacity", count != nullptr ? QVariant(*count) : QVariant()}}, [&]() -> int32_t {
            if (keyList == nullptr || count == nullptr || *count < 0) {
                return TW_ARGUMENTS_BAD;
            }
            auto& s = E::S();
            // With three keys plugged and *count 2, two handles are written and *count stays 2;
            // the call succeeds and gives no sign of the third key.
            const auto found = std::min<std::size_t>(
                {s.plugged.size(), static_cast<std::size_t>(*count), static_cast<std::size_t>(TW_MAX_KEYS)});
            // Copies the pointers, not the keys: both lists share the same FakeKey objects, which
            // is what lets OnKey notice an unplugged one.
            s.discovered.assign(s.plugged.begin(), s.plugged.begin() + static_cast<std::ptrdiff_t>(found));
            s.discoveryDone = true;
            for (std::size_t i = 0; i < found; ++i) {
                keyList[i] = static_cast<int32_t>(i);
                FakeKey& key = *s.discovered[i];
                // Discovery starts fresh on the keys it returns: connection and both logins are
                // gone, while the PIN tries are kept.
                key.connected = false;
                key.userLoggedIn = false;
                key.soLoggedIn = false;
            }
            *count = static_cast<int32_t>(found);
            return TW_OK;
        });
}

int32_t token_connect(int32_t key) {
    return E::OnKey("token_connect", key, {}, [&](FakeKey& k) -> int32_t {
        // Only sets the flag for a test to look at; the other entry points do not ask for a
        // connection first.
        k.connected = true;
        return TW_OK;
    });
}

// Tries are counted on the key itself, so they carry over from call to call and through a new
// discovery.
int32_t token_login(int32_t key, const char* userPin, int32_t* remainingTries) {
    return E::Login("token_login", "userPin", key, userPin, remainingTries, E::kUserPin);
}

// Ends both logins at once, and succeeds when nobody was logged in.
int32_t token_logout(int32_t key) {
    return E::OnKey("token_logout", key, {}, [&](FakeKey& k) -> int32_t {
        k.userLoggedIn = false;
        k.soLoggedIn = false;
        return TW_OK;
    });
}

int32_t token_get_info(int32_t key, char* serialNumber, char* label, char* manufacturer, char* model,
                       int32_t* maxPinLen, int32_t* minPinLen, int32_t* totalSpace, int32_t* freeSpace,
                       int32_t* hardwareVersion, int32_t* firmwareVersion) {
    return E::OnKey("token_get_info", key, {}, [&](FakeKey& k) -> int32_t {
        // One null output refuses the whole call before anything is written, so a caller never
        // sees half of the values.
        if (!serialNumber || !label || !manufacturer || !model || !maxPinLen || !minPinLen || !totalSpace ||
            !freeSpace || !hardwareVersion || !firmwareVersion) {
            return TW_ARGUMENTS_BAD;
        }
        // The sizes are the caller's field sizes. A value that fills its field arrives without a
        // terminating zero, so a reader has to stop at the field's end.
        usbkey::CopyField(k.serialNumber, serialNumber, 33);
        usbkey::CopyField(k.label, label, 129);
        usbkey::CopyField(k.manufacturer, manufacturer, 65);
        usbkey::CopyField(k.model, model, 65);
        *maxPinLen = k.maxPinLen;
        *minPinLen = k.minPinLen;
        *totalSpace = k.totalSpace;
        *freeSpace = k.freeSpace;
        *hardwareVersion = k.hardwareVersion;
        *firmwareVersion = k.firmwareVersion;
        return TW_OK;
    });
}

// Writes the names one after the other, each followed by a zero: "ab" and "c" give 5 bytes. There
// is no extra zero after the last name, and a key without containers gives length 0 with TW_OK.
int32_t container_load_all(int32_t key, char* buffer, int32_t* length) {
    return E::OnKey("container_load_all", key,
                    {{"capacity", length != nullptr ? QVariant(*length) : QVariant()}},
                    [&](FakeKey& k) -> int32_t {
                        if (buffer == nullptr || length == nullptr || *length < 0) {
                            return TW_ARGUMENTS_BAD;
                        }
                        QByteArray list;
                        // Lets a test supply the exact bytes, including lists that the loop below
                        // would not produce.
                        if (k.rawContainerList) {
                            list = *k.rawContainerList;
                        } else {
                            for (const FakeContainer& container : k.containers) {
                                list += container.name;
                                // Appended as a char on purpose; as the string literal "\0" it
                                // would add nothing.
                                list += '\0';
                            }
                        }
                        // The needed size goes back in *length and the buffer stays untouched, so
                        // a caller can retry: for those 5 bytes a capacity of 4 fails and 5 is
                        // enough. reportedContainerListLength does not apply here, only to the
                        // length given on success.
                        if (list.size() > *length) {
                            *length = static_cast<int32_t>(list.size());
                            return TW_BUFFER_TOO_SMALL;
                        }
                        std::memcpy(buffer, list.constData(), static_cast<std::size_t>(list.size()));
                        *length = k.reportedContainerListLength.value_or(static_cast<int32_t>(list.size()));
                        return TW_OK;
                    });
}

int32_t token_reload_all_objects(int32_t key) {
    return E::OnKey("token_reload_all_objects", key, {}, [&](FakeKey& k) -> int32_t {
        // Changes nothing but the counter, which a test can read to see whether the reload was
        // asked for.
        ++k.reloadCount;
        return TW_OK;
    });
}

// Reading needs no login. *length is the capacity on the way in and the certificate's size on the
// way out, both on success and with TW_BUFFER_TOO_SMALL, when nothing is copied.
int32_t container_get_cert(int32_t key, const char* container, int32_t kind, uint8_t* cert, int32_t* length) {
    return E::OnKey("container_get_cert", key,
                    {{"container", usbkey::Text(container)},
                     {"kind", kind},
                     {"capacity", length != nullptr ? QVariant(*length) : QVariant()}},
                    [&](FakeKey& k) -> int32_t {
                        if (container == nullptr || cert == nullptr || length == nullptr || *length < 0) {
                            return TW_ARGUMENTS_BAD;
                        }
                        FakeContainer* c = k.FindContainer(QByteArray(container));
                        if (c == nullptr) {
                            return TW_CONTAINER_NOT_FOUND;
                        }
                        auto slot = c->kinds.find(kind);
                        // A slot can exist without a certificate, for example after key
                        // generation, so finding the kind is not enough.
                        if (slot == c->kinds.end() || !slot->second.certificate) {
                            return TW_OBJECT_NOT_FOUND;
                        }
                        const QByteArray& data = slot->second.certificate->data;
                        if (data.size() > *length) {
                            *length = static_cast<int32_t>(data.size());
                            return TW_BUFFER_TOO_SMALL;
                        }
                        std::memcpy(cert, data.constData(), static_cast<std::size_t>(data.size()));
                        *length = static_cast<int32_t>(data.size());
                        return TW_OK;
                    });
}

// Reports the certificate's algorithm and size if the slot holds one, and otherwise those of the
// generated pair. A slot with a private key but neither of these gives the defaults of
// FakeCertificate. `scratch` must not be null, but nothing is written to it and its length is
// returned as 0.
int32_t container_get_pubkey(int32_t key, const char* container, int32_t kind, int32_t* algorithm,
                             int32_t* bits, uint8_t* scratch, int32_t* scratchLength) {
    return E::OnKey(
        "container_get_pubkey", key,
        {{"container", usbkey::Text(container)},
         {"kind", kind},
         {"scratchLength", scratchLength != nullptr ? QVariant(*scratchLength) : QVariant()}},
        [&](FakeKey& k) -> int32_t {
            if (container == nullptr || algorithm == nullptr || bits == nullptr || scratch == nullptr ||
                scratchLength == nullptr) {
                return TW_ARGUMENTS_BAD;
            }
            FakeContainer* c = k.FindContainer(QByteArray(container));
            if (c == nullptr) {
                return TW_CONTAINER_NOT_FOUND;
            }
            auto slot = c->kinds.find(kind);
            if (slot == c->kinds.end() || (!slot->second.certificate && !slot->second.privateKey)) {
                return TW_OBJECT_NOT_FOUND;
            }
            FakeCertificate defaults;
            if (slot->second.generatedType != 0) {
                // Relies on the EC constants being numerically greater than the RSA ones.
                // TW_KEYGEN_EC_P384 gives algorithm 3 with 384 bits; TW_KEYGEN_RSA_2048 matches
                // none of the named cases and ends at 2048 bits with algorithm 0.
                const bool ec = slot->second.generatedType >= TW_KEYGEN_EC_P256;
                defaults.keyAlgorithm = ec ? 3 : 0;
                defaults.keyBits = slot->second.generatedType == TW_KEYGEN_RSA_3072  ? 3072
                                   : slot->second.generatedType == TW_KEYGEN_EC_P384 ? 384
                                   : ec                                              ? 256
                                                                                     : 2048;
            }
            const FakeCertificate& source = slot->second.certificate ? *slot->second.certificate : defaults;
            *algorithm = source.keyAlgorithm;
            *bits = source.keyBits;
            *scratchLength = 0;
            return TW_OK;
        });
}

// `idLength` is only an output. The caller must therefore provide TW_KEY_ID_MAX bytes for `id`,
// and 32 bytes for the SHA-256 value in `publicKeyHash`.
int32_t container_get_key_identity(int32_t key, const char* container, int32_t kind, uint8_t* id,
                                   int32_t* idLength, uint8_t* publicKeyHash) {
    return E::OnKey("container_get_key_identity", key,
                    {{"container", usbkey::Text(container)}, {"kind", kind}}, [&](FakeKey& k) -> int32_t {
                        if (container == nullptr || id == nullptr || idLength == nullptr ||
                            publicKeyHash == nullptr) {
                            return TW_ARGUMENTS_BAD;
                        }
                        FakeContainer* c = k.FindContainer(QByteArray(container));
                        if (c == nullptr) {
                            return TW_CONTAINER_NOT_FOUND;
                        }
                        auto slot = c->kinds.find(kind);
                        // The last condition guards the copy below: an id too long for the
                        // caller's buffer is reported as no object.
                        if (slot == c->kinds.end() || !slot->second.privateKey ||
                            slot->second.keyId.size() > TW_KEY_ID_MAX) {
                            return TW_OBJECT_NOT_FOUND;
                        }
                        const QByteArray& keyId = slot->second.keyId;
                        std::memcpy(id, keyId.constData(), static_cast<std::size_t>(keyId.size()));
                        *idLength = static_cast<int32_t>(keyId.size());
                        const QByteArray hash =
                            QCryptographicHash::hash(slot->second.publicKey, QCryptographicHash::Sha256);
                        std::memcpy(publicKeyHash, hash.constData(), static_cast<std::size_t>(hash.size()));
                        return TW_OK;
                    });
}

// Answers only for certificates the test has placed somewhere in the fake, matched by their exact
// bytes; anything else is TW_CERT_INVALID. The output texts need room for 257 units each, and the
// two date arrays as many numbers as FakeCertificate holds.
int32_t helper_get_cert_info(const uint8_t* cert, int32_t length, char16_t* subject, char16_t* issuer,
                             int32_t* version, char* serial, int32_t* validFrom, int32_t* validTo) {
    return E::Run("helper_get_cert_info", {{"cert", usbkey::Buffer(cert, length)}}, [&]() -> int32_t {
        if (cert == nullptr || length < 0 || !subject || !issuer || !version || !serial || !validFrom ||
            !validTo) {
            return TW_ARGUMENTS_BAD;
        }
        const FakeCertificate* found = E::FindCertificate(
            QByteArray(reinterpret_cast<const char*>(cert), static_cast<qsizetype>(length)));
        if (found == nullptr) {
            return TW_CERT_INVALID;
        }
        constexpr qsizetype kUnits = 257;
        const auto copyText = [](const QString& text, char16_t* out) {
            // Leaves room for the terminating zero: a text of 300 units is cut to 256 and the zero
            // goes to index 256.
            const qsizetype n = std::min(text.size(), kUnits - 1);
            std::copy_n(text.utf16(), n, out);
            out[n] = u'\0';
        };
        copyText(found->subject, subject);
        copyText(found->issuer, issuer);
        *version = found->version;
        const qsizetype serialLength = std::min(found->serial.size(), kUnits - 1);
        std::memcpy(serial, found->serial.constData(), static_cast<std::size_t>(serialLength));
        serial[serialLength] = '\0';
        std::copy(found->validFrom.begin(), found->validFrom.end(), validFrom);
        std::copy(found->validTo.begin(), found->validTo.end(), validTo);
        return TW_OK;
    });
}

// Checks its arguments and keeps nothing, so StoreEntries() does not show the certificate; a test
// looks for it in the recorded call. A length of 0 is refused here, while
// container_addcert_to_store accepts it.
int32_t ca_cert_to_store(const char* provider, const uint8_t* cert, int32_t length) {
    return E::Run("ca_cert_to_store",
                  {{"provider", usbkey::Text(provider)}, {"cert", usbkey::Buffer(cert, length)}},
                  [&]() -> int32_t {
                      return provider == nullptr || cert == nullptr || length <= 0 ? TW_ARGUMENTS_BAD : TW_OK;
                  });
}

int32_t container_addcert_to_store(const char* container, const char* provider, int32_t kind,
                                   const uint8_t* cert, int32_t length) {
    return E::Run("container_addcert_to_store",
                  {{"container", usbkey::Text(container)},
                   {"provider", usbkey::Text(provider)},
                   {"kind", kind},
                   {"cert", usbkey::Buffer(cert, length)}},
                  [&]() -> int32_t {
                      if (container == nullptr || provider == nullptr || cert == nullptr || length < 0) {
                          return TW_ARGUMENTS_BAD;
                      }
                      // Entries are appended without looking for an equal one, so adding the same
                      // certificate twice shows up as two entries.
                      E::S().store.push_back(
                          usbkey::FakeStoreEntry{container, provider, kind,
                                                 QByteArray(reinterpret_cast<const char*>(cert), length)});
                      return TW_OK;
                  });
}

int32_t remove_all_certs_from_store(const char* provider) {
    return E::Run("remove_all_certs_from_store", {{"provider", usbkey::Text(provider)}}, [&]() -> int32_t {
        if (provider == nullptr) {
            return TW_ARGUMENTS_BAD;
        }
        // Only entries with exactly this provider name go; the rest stay in order. Having nothing
        // to remove is still a success.
        std::erase_if(E::S().store, [&](const usbkey::FakeStoreEntry& entry) {
            return entry.provider == QByteArrayView(provider);
        });
        return TW_OK;
    });
}

int32_t token_change_upin(int32_t key, const char* oldPin, const char* newPin) {
    return E::ChangePin("token_change_upin", {"oldPin", "newPin"}, key, oldPin, newPin, E::kUserPin);
}

// `label` is a fixed field of 64 bytes, not a C string: all 64 are read and recorded, so a shorter
// buffer is not allowed. The stored label ends at the first zero, or after 64 bytes if there is
// none.
int32_t token_set_label(int32_t key, const char* label) {
    return E::OnKey("token_set_label", key, {{"label", usbkey::Buffer(label, 64)}},
                    [&](FakeKey& k) -> int32_t {
                        if (label == nullptr) {
                            return TW_ARGUMENTS_BAD;
                        }
                        k.label = usbkey::FieldBytes(reinterpret_cast<const uint8_t*>(label), 64);
                        return TW_OK;
                    });
}

// First of two steps: the content parsed here waits in the shared state until
// pkcs12_import_certificate puts it on a key or pkcs12_release drops it. Only one file's content
// is held at a time.
int32_t pkcs12_file_parse(const char* path, const char* password, int32_t* parsed) {
    return E::Run("pkcs12_file_parse", {{"path", usbkey::Text(path)}, {"password", usbkey::Text(password)}},
                  [&]() -> int32_t {
                      auto& s = E::S();
                      // As the library does: whatever happens, the earlier file's content is gone.
                      s.parsedPfx.reset();
                      if (path == nullptr || password == nullptr || parsed == nullptr) {
                          return TW_ARGUMENTS_BAD;
                      }
                      auto it = s.pfxFiles.find(QByteArray(path));
                      if (it == s.pfxFiles.end()) {
                          return TW_FILE_UNREADABLE;
                      }
                      if (it->second.password != QByteArrayView(password)) {
                          return TW_PKCS12_BAD_PASSWORD;
                      }
                      // A file set up without a certificate still parses: *parsed is 0, and a
                      // later import answers TW_PKCS12_NOTHING_PARSED.
                      s.parsedPfx = it->second.certificate;
                      *parsed = it->second.certificate ? 1 : 0;
                      return TW_OK;
                  });
}

// Needs the user's login and a preceding pkcs12_file_parse. `reserved` is recorded but has no
// effect.
int32_t pkcs12_import_certificate(int32_t key, const char* container, int32_t kind, int32_t reserved) {
    return E::OnKey("pkcs12_import_certificate", key,
                    {{"container", usbkey::Text(container)}, {"kind", kind}, {"reserved", reserved}},
                    [&](FakeKey& k) -> int32_t {
                        if (container == nullptr) {
                            return TW_ARGUMENTS_BAD;
                        }
                        if (!k.userLoggedIn) {
                            return TW_USER_NOT_LOGGED_IN;
                        }
                        std::optional<FakeCertificate>& parsed = E::S().parsedPfx;
                        if (!parsed) {
                            return TW_PKCS12_NOTHING_PARSED;
                        }
                        const int32_t status = E::StoreCertificate(k, container, kind, *parsed, true);
                        // The content is dropped only after it was stored, so after TW_KEY_FULL or
                        // TW_CONTAINER_NOT_FOUND the caller can try again without parsing the file
                        // anew. A second import after a success finds nothing parsed.
                        if (status == TW_OK) {
                            parsed.reset(); // as the library does: the key went to the token
                        }
                        return status;
                    });
}

int32_t pkcs12_release(void) {
    return E::Run("pkcs12_release", {}, []() -> int32_t {
        E::S().parsedPfx.reset();
        return TW_OK;
    });
}

// Works without a login and leaves the slot's private-key flag alone, because a certificate file
// brings no key with it.
int32_t x509_import_certificate(int32_t key, const char* container, int32_t kind, const char* path) {
    return E::OnKey("x509_import_certificate", key,
                    {{"container", usbkey::Text(container)}, {"kind", kind}, {"path", usbkey::Text(path)}},
                    [&](FakeKey& k) -> int32_t {
                        if (container == nullptr || path == nullptr) {
                            return TW_ARGUMENTS_BAD;
                        }
                        auto& s = E::S();
                        auto it = s.certFiles.find(QByteArray(path));
                        if (it == s.certFiles.end()) {
                            return TW_FILE_UNREADABLE;
                        }
                        return E::StoreCertificate(k, container, kind, it->second, std::nullopt);
                    });
}

// Asks for no login. A container "abc" needs 19 free bytes: with 18 the call answers TW_KEY_FULL
// and the key stays unchanged.
int32_t container_create_new(int32_t key, const char* container) {
    return E::OnKey("container_create_new", key, {{"container", usbkey::Text(container)}},
                    [&](FakeKey& k) -> int32_t {
                        if (container == nullptr) {
                            return TW_ARGUMENTS_BAD;
                        }
                        if (k.FindContainer(QByteArray(container)) != nullptr) {
                            return TW_CONTAINER_EXISTS;
                        }
                        const int32_t cost = usbkey::ContainerCost(FakeContainer{container, {}});
                        if (k.freeSpace < cost) {
                            return TW_KEY_FULL;
                        }
                        k.freeSpace -= cost;
                        k.AddContainer(container);
                        return TW_OK;
                    });
}

int32_t container_delete(int32_t key, const char* container) {
    return E::OnKey("container_delete", key, {{"container", usbkey::Text(container)}},
                    [&](FakeKey& k) -> int32_t {
                        if (container == nullptr) {
                            return TW_ARGUMENTS_BAD;
                        }
                        FakeContainer* c = k.FindContainer(QByteArray(container));
                        if (c == nullptr) {
                            return TW_CONTAINER_NOT_FOUND;
                        }
                        // The cost has to be read before the erase, since `c` points at the
                        // element being removed. Subtracting data() turns that pointer into the
                        // index that erase needs.
                        k.freeSpace += usbkey::ContainerCost(*c);
                        k.containers.erase(k.containers.begin() + (c - k.containers.data()));
                        return TW_OK;
                    });
}

// Opens no window; the recorded call is what a test checks.
int32_t helper_show_cert_ui(uintptr_t ownerWindow, const uint8_t* cert, int32_t length) {
    return E::Run("helper_show_cert_ui",
                  {{"ownerWindow", QVariant::fromValue<qulonglong>(ownerWindow)},
                   {"cert", usbkey::Buffer(cert, length)}},
                  [&]() -> int32_t { return cert != nullptr && length >= 0 ? TW_OK : TW_ARGUMENTS_BAD; });
}

// Reads the counters without using up a try. As filled here, field3 and field4 carry the shortest
// and longest PIN length and field6 the mustChange flag.
int32_t token_get_pin_state(int32_t key, int32_t pinType, int32_t* remainingTries, int32_t* maxTries,
                            int32_t* field3, int32_t* field4, int32_t* locked, int32_t* field6) {
    return E::OnKey("token_get_pin_state", key, {{"pinType", pinType}}, [&](FakeKey& k) -> int32_t {
        if (!remainingTries || !maxTries || !field3 || !field4 || !locked || !field6 ||
            (pinType != TW_PIN_SO && pinType != TW_PIN_USER)) {
            return TW_ARGUMENTS_BAD;
        }
        const usbkey::FakePinState& state = pinType == TW_PIN_SO ? k.soPinState : k.userPinState;
        *remainingTries = state.remainingTries;
        *maxTries = state.maxTries;
        *field3 = state.minLength;
        *field4 = state.maxLength;
        *locked = state.locked;
        *field6 = state.mustChange;
        return TW_OK;
    });
}

int32_t token_login_so(int32_t key, const char* soPin, int32_t* remainingTries) {
    return E::Login("token_login_so", "soPin", key, soPin, remainingTries, E::kSoPin);
}

int32_t token_change_sopin(int32_t key, const char* oldSoPin, const char* newSoPin) {
    return E::ChangePin("token_change_sopin", {"oldSoPin", "newSoPin"}, key, oldSoPin, newSoPin, E::kSoPin);
}

// The SO's way to replace a forgotten user PIN. The SO PIN is checked on the spot, so no
// token_login_so is needed, and a wrong one costs an SO try.
int32_t token_set_upin(int32_t key, const char* soPin, const char* newUserPin) {
    return E::OnKey("token_set_upin", key,
                    {{"soPin", usbkey::Text(soPin)}, {"newUserPin", usbkey::Text(newUserPin)}},
                    [&](FakeKey& k) -> int32_t {
                        if (soPin == nullptr || newUserPin == nullptr) {
                            return TW_ARGUMENTS_BAD;
                        }
                        const int32_t status = E::CheckPin(k.soPin, k.soPinState, soPin, nullptr);
                        if (status == TW_OK) {
                            k.userPin = newUserPin;
                            // Also unlocks the user PIN. Both fields must change together, since
                            // CheckPin treats either one as a reason to answer TW_PIN_LOCKED.
                            k.userPinState.remainingTries = k.userPinState.maxTries;
                            k.userPinState.locked = 0;
                        }
                        return status;
                    });
}

// `params` is one fixed block: label at 0, manufacturer at 32, issuer at 64, SO PIN at 96 and user
// PIN at 128, each 32 bytes, followed by single bytes at 160 to 163. All TW_FORMAT_PARAMS_SIZE
// bytes must be readable, as the whole block is recorded.
int32_t token_format(int32_t key, const uint8_t* params) {
    return E::OnKey("token_format", key, {{"params", usbkey::Buffer(params, TW_FORMAT_PARAMS_SIZE)}},
                    [&](FakeKey& k) -> int32_t {
                        if (params == nullptr) {
                            return TW_ARGUMENTS_BAD;
                        }
                        const QByteArray soPin = usbkey::FieldBytes(params + 96, 32);
                        // The SO PIN in the block has to match the present one only if the key is
                        // already initialised; a blank key simply takes it over. The check comes
                        // before any change, so a wrong PIN costs a try but wipes nothing.
                        if (k.initialised) {
                            const int32_t status =
                                E::CheckPin(k.soPin, k.soPinState, soPin.constData(), nullptr);
                            if (status != TW_OK) {
                                return status;
                            }
                        }
                        k.lastFormatBlock =
                            QByteArray(reinterpret_cast<const char*>(params), TW_FORMAT_PARAMS_SIZE);
                        k.label = usbkey::FieldBytes(params, 32);
                        k.manufacturer = usbkey::FieldBytes(params + 32, 32);
                        k.issuer = usbkey::FieldBytes(params + 64, 32);
                        k.soPin = soPin;
                        k.userPin = usbkey::FieldBytes(params + 128, 32);
                        // The byte at 160 fills the first two numbers of the user's PIN state and
                        // the byte at 161 those of the SO's; the other four are zero.
                        k.userPinState = usbkey::FakePinState{params[160], params[160], 0, 0, 0, 0};
                        k.soPinState = usbkey::FakePinState{params[161], params[161], 0, 0, 0, 0};
                        k.minPinLen = params[162];
                        k.maxPinLen = params[163];
                        // Containers go with their certificates and keys, and the space is set
                        // back to the total in one step instead of being returned piece by piece.
                        // The counter of generated pairs is not reset, so public keys made after a
                        // format still differ from earlier ones.
                        k.containers.clear();
                        k.formatWipes = usbkey::FakeFormatWipes{};
                        k.freeSpace = k.totalSpace;
                        k.initialised = true;
                        k.userLoggedIn = false;
                        k.soLoggedIn = false;
                        return TW_OK;
                    });
}

// Reports the numbers the test put into formatWipes; they are not worked out from the containers.
// After a successful token_format they are back at their defaults.
int32_t token_format_wipes(int32_t key, int32_t* keyPairs, int32_t* secretKeys, int32_t* dataObjects,
                           int32_t* otherObjects, int32_t* unseen) {
    return E::OnKey("token_format_wipes", key, {}, [&](FakeKey& k) -> int32_t {
        if (keyPairs == nullptr || secretKeys == nullptr || dataObjects == nullptr ||
            otherObjects == nullptr || unseen == nullptr) {
            return TW_ARGUMENTS_BAD;
        }
        *keyPairs = k.formatWipes.keyPairs;
        *secretKeys = k.formatWipes.secretKeys;
        *dataObjects = k.formatWipes.dataObjects;
        *otherObjects = k.formatWipes.otherObjects;
        *unseen = k.formatWipes.unseen;
        return TW_OK;
    });
}

int32_t container_get_prikey(int32_t key, const char* container, int32_t kind, int32_t* value1,
                             int32_t* value2) {
    return E::OnKey("container_get_prikey", key, {{"container", usbkey::Text(container)}, {"kind", kind}},
                    [&](FakeKey& k) -> int32_t {
                        if (container == nullptr || value1 == nullptr || value2 == nullptr) {
                            return TW_ARGUMENTS_BAD;
                        }
                        // The login is checked before the container is looked up, so without one a
                        // caller cannot tell whether the container exists.
                        if (!k.userLoggedIn) {
                            return TW_USER_NOT_LOGGED_IN;
                        }
                        FakeContainer* c = k.FindContainer(QByteArray(container));
                        if (c == nullptr) {
                            return TW_CONTAINER_NOT_FOUND;
                        }
                        auto slot = c->kinds.find(kind);
                        if (slot == c->kinds.end() || !slot->second.privateKey) {
                            return TW_OBJECT_NOT_FOUND;
                        }
                        *value1 = 0;
                        *value2 = 0;
                        return TW_OK;
                    });
}

int32_t token_write_sectors(int32_t key, int32_t firstSector, int32_t sectorCount, const uint8_t* data) {
    return E::OnKey("token_write_sectors", key, {{"firstSector", firstSector}, {"sectorCount", sectorCount}},
                    [&](FakeKey& k) -> int32_t {
                        // The limit is tested by subtraction, because firstSector + sectorCount
                        // could overflow for large values. sectorCount is known not to be negative
                        // by then, so the subtraction itself stays in range.
                        if (data == nullptr || firstSector < 0 || sectorCount < 0 ||
                            firstSector > TW_MAX_SECTORS - sectorCount) {
                            return TW_ARGUMENTS_BAD;
                        }
                        // Widened before the multiplication, so that the byte offset is not
                        // computed in 32 bits.
                        const qsizetype offset = static_cast<qsizetype>(firstSector) * TW_SECTOR_SIZE;
                        const qsizetype size = static_cast<qsizetype>(sectorCount) * TW_SECTOR_SIZE;
                        // After an image of ten sectors, writing sectors 0 to 3 leaves exactly
                        // four. Writes that start later extend or overwrite the current image
                        // instead.
                        if (firstSector == 0 && sectorCount > 0) {
                            k.sectors.clear(); // a new image keeps nothing of the one before
                        }
                        // Grows only as far as this write reaches; sectors skipped between the old
                        // end and the new start read as zeros.
                        if (k.sectors.size() < offset + size) {
                            k.sectors.resize(offset + size, '\0');
                        }
                        std::memcpy(k.sectors.data() + offset, data, static_cast<std::size_t>(size));
                        return TW_OK;
                    });
}

// The value is a set of bits, one for each key type; container_generate_keypair tests its keyType
// against it.
int32_t token_get_keygen_types(int32_t key, int32_t* types) {
    return E::OnKey("token_get_keygen_types", key, {}, [&](FakeKey& k) -> int32_t {
        if (types == nullptr) {
            return TW_ARGUMENTS_BAD;
        }
        *types = k.keyGenTypes;
        return TW_OK;
    });
}

int32_t container_generate_keypair(int32_t key, const char* container, int32_t kind, int32_t keyType,
                                   int32_t replace) {
    return E::OnKey(
        "container_generate_keypair", key,
        {{"container", usbkey::Text(container)}, {"kind", kind}, {"keyType", keyType}, {"replace", replace}},
        [&](FakeKey& k) -> int32_t {
            // Accepts one named key type, not a combination of bits, so the test against
            // keyGenTypes below concerns a single bit.
            if (container == nullptr || (kind != 1 && kind != 2) ||
                (keyType != TW_KEYGEN_RSA_2048 && keyType != TW_KEYGEN_RSA_3072 &&
                 keyType != TW_KEYGEN_EC_P256 && keyType != TW_KEYGEN_EC_P384)) {
                return TW_ARGUMENTS_BAD;
            }
            if (!k.userLoggedIn) {
                return TW_USER_NOT_LOGGED_IN;
            }
            FakeContainer* c = k.FindContainer(QByteArray(container));
            if (c == nullptr) {
                return TW_CONTAINER_NOT_FOUND;
            }
            if ((k.keyGenTypes & keyType) == 0) {
                return TW_MECHANISM_UNSUPPORTED;
            }
            usbkey::FakeKind& slot = c->kinds[kind];
            // An occupied slot is kept unless `replace` is non-zero. A slot just created by the
            // lookup above is empty, so it passes this check and is filled below.
            if ((slot.certificate || slot.privateKey) && replace == 0) {
                return TW_KIND_OCCUPIED;
            }
            // Starting from a blank slot removes the old certificate and key id, which belonged to
            // the replaced key.
            slot = usbkey::FakeKind{};
            slot.privateKey = true;
            slot.generatedType = keyType;
            // Makes a text that is unique on this key: the first pair in "abc", kind 1, is
            // "abc/1/1", and replacing it gives "abc/1/2". A certificate issued for the first pair
            // thus no longer matches in x509_install_issued.
            slot.publicKey = QByteArray(container) + '/' + QByteArray::number(kind) + '/' +
                             QByteArray::number(++k.generatedPairs);
            return TW_OK;
        });
}

namespace {

// Not a request, but text that names what it was made for.
int32_t FakeRequest(FakeKey& k, const char* container, int32_t kind, const char* commonName, char* pem,
                    int32_t* length) {
    // Shared by both request functions and run inside OnKey with the lock held. An empty common
    // name is refused like a null one.
    if (container == nullptr || pem == nullptr || length == nullptr || *length < 0 || commonName == nullptr ||
        *commonName == '\0') {
        return TW_ARGUMENTS_BAD;
    }
    if (!k.userLoggedIn) {
        return TW_USER_NOT_LOGGED_IN;
    }
    FakeContainer* c = k.FindContainer(QByteArray(container));
    if (c == nullptr) {
        return TW_CONTAINER_NOT_FOUND;
    }
    const auto slot = c->kinds.find(kind);
    if (slot == c->kinds.end() || !slot->second.privateKey) {
        return TW_OBJECT_NOT_FOUND;
    }
    // The two inner lines are the slot's public key and the common name in base64, so a test can
    // decode them and see which key and name were used. Organisation, unit and email are found
    // only in the recorded call.
    const QByteArray text = "-----BEGIN CERTIFICATE REQUEST-----\n" + slot->second.publicKey.toBase64() +
                            '\n' + QByteArray(commonName).toBase64() +
                            "\n-----END CERTIFICATE REQUEST-----\n";
    // The capacity must cover the terminating zero, but the length returned on success leaves it
    // out. For a text of 150 bytes, a capacity of 150 fails and asks for 151; with 151 the call
    // succeeds and returns 150.
    if (text.size() + 1 > *length) {
        *length = static_cast<int32_t>(text.size() + 1);
        return TW_BUFFER_TOO_SMALL;
    }
    // QByteArray keeps a zero after its last byte, so copying one byte more than size() brings the
    // terminator along.
    std::memcpy(pem, text.constData(), static_cast<std::size_t>(text.size()) + 1);
    *length = static_cast<int32_t>(text.size());
    return TW_OK;
}

} // namespace

int32_t container_create_request(int32_t key, const char* container, int32_t kind, const char* commonName,
                                 const char* organisation, const char* unit, const char* email, char* pem,
                                 int32_t* length) {
    return E::OnKey("container_create_request", key,
                    {{"container", usbkey::Text(container)},
                     {"kind", kind},
                     {"commonName", usbkey::Text(commonName)},
                     {"organisation", usbkey::Text(organisation)},
                     {"unit", usbkey::Text(unit)},
                     {"email", usbkey::Text(email)}},
                    [&](FakeKey& k) { return FakeRequest(k, container, kind, commonName, pem, length); });
}

// The challenge itself is not recorded: a test must not find it where a log could.
int32_t container_create_challenge_request(int32_t key, const char* container, int32_t kind,
                                           const char* commonName, const char* organisation, const char* unit,
                                           const char* email, const char* challenge, int32_t challengeLength,
                                           char* pem, int32_t* length) {
    return E::OnKey("container_create_challenge_request", key,
                    {{"container", usbkey::Text(container)},
                     {"kind", kind},
                     {"commonName", usbkey::Text(commonName)},
                     {"organisation", usbkey::Text(organisation)},
                     {"unit", usbkey::Text(unit)},
                     {"email", usbkey::Text(email)},
                     {"challengeLength", challengeLength}},
                    [&](FakeKey& k) -> int32_t {
                        // A null challenge is allowed with length 0. This is checked ahead of the
                        // login and the container, and the challenge does not enter the request
                        // text either.
                        if (challengeLength < 0 || (challenge == nullptr && challengeLength > 0)) {
                            return TW_ARGUMENTS_BAD;
                        }
                        return FakeRequest(k, container, kind, commonName, pem, length);
                    });
}

// Finds the place for a certificate by its public key: the caller names no container and gets name
// and kind back. The certificate file must carry the publicKey text of a slot, such as the one
// container_generate_keypair made.
int32_t x509_install_issued(int32_t key, const char* path, int32_t replace, char* container, int32_t* length,
                            int32_t* kind) {
    return E::OnKey("x509_install_issued", key, {{"path", usbkey::Text(path)}, {"replace", replace}},
                    [&](FakeKey& k) -> int32_t {
                        if (path == nullptr || container == nullptr || length == nullptr || *length < 0 ||
                            kind == nullptr) {
                            return TW_ARGUMENTS_BAD;
                        }
                        if (!k.userLoggedIn) {
                            return TW_USER_NOT_LOGGED_IN;
                        }
                        auto& s = E::S();
                        const auto file = s.certFiles.find(QByteArray(path));
                        if (file == s.certFiles.end()) {
                            return TW_FILE_UNREADABLE;
                        }
                        for (FakeContainer& c : k.containers) {
                            for (auto& [slotKind, slot] : c.kinds) {
                                // The test for an empty public key matters: slots and certificates
                                // set up without one would otherwise count as a match for each
                                // other.
                                if (!slot.privateKey || slot.publicKey.isEmpty() ||
                                    slot.publicKey != file->second.publicKey) {
                                    continue;
                                }
                                // Checked before anything is stored, so that a caller whose buffer
                                // is too small can call again with the size given and find the key
                                // unchanged.
                                if (c.name.size() + 1 > *length) {
                                    *length = static_cast<int32_t>(c.name.size() + 1);
                                    return TW_BUFFER_TOO_SMALL;
                                }
                                if (slot.certificate && replace == 0) {
                                    return TW_KIND_OCCUPIED;
                                }
                                const int32_t status =
                                    E::StoreCertificate(k, c.name.constData(), slotKind, file->second, true);
                                // The outputs are written only once the certificate is on the key;
                                // after TW_KEY_FULL they are as the caller left them. The name is
                                // copied with its zero, and *length does not count it.
                                if (status == TW_OK) {
                                    std::memcpy(container, c.name.constData(),
                                                static_cast<std::size_t>(c.name.size()) + 1);
                                    *length = static_cast<int32_t>(c.name.size());
                                    *kind = slotKind;
                                }
                                // The first matching slot decides the result, whatever it is; the
                                // search does not go on to another one.
                                return status;
                            }
                        }
                        return TW_CERT_NO_MATCHING_KEY;
                    });
}

// The fake holds no key material: it records the private-key operations and answers what a
// test scripts, else that it cannot do them.
int32_t container_sign(int32_t key, const char* container, int32_t kind, int32_t mechanism, const uint8_t*,
                       int32_t inputLength, uint8_t*, int32_t*) {
    // Only the sizes are recorded, not the input. A bad handle or an unplugged key is still
    // reported as such before TW_NOT_SUPPORTED, and a scripted TW_OK leaves the output buffer and
    // its length untouched.
    return E::OnKey("container_sign", key,
                    {{"container", usbkey::Text(container)},
                     {"kind", kind},
                     {"mechanism", mechanism},
                     {"inputLength", inputLength}},
                    [&](FakeKey&) -> int32_t { return TW_NOT_SUPPORTED; });
}

int32_t container_decrypt(int32_t key, const char* container, int32_t kind, const uint8_t*,
                          int32_t inputLength, uint8_t*, int32_t*) {
    return E::OnKey("container_decrypt", key,
                    {{"container", usbkey::Text(container)}, {"kind", kind}, {"inputLength", inputLength}},
                    [&](FakeKey&) -> int32_t { return TW_NOT_SUPPORTED; });
}

int32_t container_get_public_key(int32_t key, const char* container, int32_t kind, uint8_t*, int32_t*) {
    // container_get_pubkey reports algorithm and size in the fake; the public key itself is not
    // given out here.
    return E::OnKey("container_get_public_key", key, {{"container", usbkey::Text(container)}, {"kind", kind}},
                    [&](FakeKey&) -> int32_t { return TW_NOT_SUPPORTED; });
}

int32_t x509_install_issued_data(int32_t key, const uint8_t*, int32_t dataLength, int32_t replace, char*,
                                 int32_t*, int32_t*) {
    // The fake installs issued certificates only by path, through x509_install_issued; the data
    // form records its length and the replace flag.
    return E::OnKey("x509_install_issued_data", key, {{"dataLength", dataLength}, {"replace", replace}},
                    [&](FakeKey&) -> int32_t { return TW_NOT_SUPPORTED; });
}

// Renewal's generations are played out on real modules (tests/enrol); the fake keeps no
// generations and says so.
int32_t container_get_generation(int32_t key, const char* container, int32_t kind, tw_object_identity*,
                                 int32_t*) {
    return E::OnKey("container_get_generation", key, {{"container", usbkey::Text(container)}, {"kind", kind}},
                    [&](FakeKey&) -> int32_t { return TW_NOT_SUPPORTED; });
}

int32_t container_generate_pending(int32_t key, const char* container, int32_t kind, int32_t keyType) {
    // Creates nothing, not even for a valid container and key type: the slot and the counter of
    // generated pairs stay as they are.
    return E::OnKey("container_generate_pending", key,
                    {{"container", usbkey::Text(container)}, {"kind", kind}, {"keyType", keyType}},
                    [&](FakeKey&) -> int32_t { return TW_NOT_SUPPORTED; });
}

int32_t container_retire_generation(int32_t key, const char* container, int32_t kind,
                                    const tw_object_identity*, int32_t count) {
    // The list of identities is left out of the record; a test sees only how many there were.
    return E::OnKey("container_retire_generation", key,
                    {{"container", usbkey::Text(container)}, {"kind", kind}, {"count", count}},
                    [&](FakeKey&) -> int32_t { return TW_NOT_SUPPORTED; });
}

} // extern "C"
