// The commands that follow keys as they come and go: watch, and provision, which prepares
// every key plugged in once and writes an inventory record for each.

#include "CallRVZ8ProApis.h"
#include "Cli.h"
#include "Enrolling.h"
#include "InitSteps.h"
#include "Inventory.h"
#include "KeyDeviceWatch.h"
#include "Progress.h"
#include "Provisioning.h"
#include "Secret.h"
#include "Status.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSaveFile>
#include <QTimer>
#include <algorithm>
#include <set>

namespace usbkey::cli {

namespace {

QString Now() {
    // UTC to the second, so that records written in different time zones can be compared directly.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// What tells keys apart between two discoveries: the module's serial, or for a key without
// one (SoftHSM2's blank token) its label and model.
QByteArray WatchId(const KeyIdentity& key) {
    // The prefixes keep the two kinds of id apart: a key with the serial A1 becomes "serial:A1",
    // while a key without a serial but labelled A1 starts with "label:A1". Two keys without a
    // serial that share label and model count as one.
    return key.serial.isEmpty() ? QByteArray("label:" + key.label + '\n' + key.model)
                                : QByteArray("serial:" + key.serial);
}

// Finds the keys again when a device comes or goes (through the watchers the window uses)
// and, since modules such as SoftHSM2 raise no device event for a new token, every
// interval as well. `seen` runs after each discovery with the keys found; the loop ends at
// Ctrl-C or SIGTERM (noticed between two keys, never inside one) or when `seen` returns false.
class KeySearch : public QObject {
public:
    KeySearch(int intervalMs, std::function<bool(const std::vector<FoundKey>&)> seen)
        : m_seen(std::move(seen)) {
        m_devices = CreateKeyDeviceWatch(
            [](const std::exception& error) { Err(QString::fromUtf8(error.what())); }, this);
        // A device event is searched at once; a key its module lists only a moment later is
        // found by the next interval's search.
        connect(m_devices, &KeyDeviceWatch::Changed, this,
                [this] { QTimer::singleShot(0, this, [this] { Search(); }); });
        m_poll.setInterval(intervalMs);
        connect(&m_poll, &QTimer::timeout, this, [this] { Search(); });
        // The signal handler only sets a flag and cannot end the event loop itself, so the flag is
        // polled. An idle loop therefore ends about a tenth of a second after the signal.
        m_stop.setInterval(100);
        connect(&m_stop, &QTimer::timeout, this, [this] {
            if (InterruptWatch::Requested()) {
                m_loop.quit();
            }
        });
    }

    void Run() {
        m_poll.start();
        m_stop.start();
        // An interrupt noted earlier, for instance while the last key of a first pass was being
        // prepared, ends the run here without entering the loop.
        if (!InterruptWatch::Requested()) {
            m_loop.exec();
        }
    }

private:
    void Search() {
        // A poll that falls due after Ctrl-C quits here instead of starting another discovery.
        if (InterruptWatch::Requested()) {
            m_loop.quit();
            return;
        }
        std::vector<FoundKey> keys;
        // A search that fails (the module busy restarting) is tried again at the next one.
        if (Discover(keys) != 0) {
            return;
        }
        if (!m_seen(keys)) {
            m_loop.quit();
        }
    }

    std::function<bool(const std::vector<FoundKey>&)> m_seen;
    KeyDeviceWatch* m_devices = nullptr;
    QTimer m_poll;
    QTimer m_stop;
    QEventLoop m_loop;
};

// A missing or unreadable number gives 1000. The range is not checked here: that is left to
// IntervalProblem, which has to have passed the options first.
int IntervalOf(const Options& options) {
    bool number = false;
    const int ms = options.TextOf("--interval").toInt(&number);
    return number ? ms : 1000;
}

// An empty string means there is no problem. Both ends of the range are allowed: 100 passes and 99
// does not, and a text that is no number fails whatever it holds.
QString IntervalProblem(const Options& options) {
    if (!options.Has("--interval")) {
        return {};
    }
    bool number = false;
    const int ms = options.TextOf("--interval").toInt(&number);
    return number && ms >= 100 && ms <= 600000
               ? QString()
               : QStringLiteral("--interval takes milliseconds, 100 to 600000");
}

// ---- watch

void TellKeyEvent(const Options& options, const char* event, const KeyIdentity& key) {
    if (options.json) {
        QJsonObject line = KeyJson(key);
        line.insert(QStringLiteral("event"), QLatin1String(event));
        line.insert(QStringLiteral("time"), Now());
        OutJson(line);
    } else {
        // Compared by content; any event other than "left" or "arrived" is worded as a key already
        // present.
        const Res::Key text = qstrcmp(event, "left") == 0      ? Res::K_Cli_Key_Left
                              : qstrcmp(event, "arrived") == 0 ? Res::K_Cli_Key_Arrived
                                                               : Res::K_Cli_Key_Present;
        Out(Text(text) + u'\t' + KeyLine(key));
    }
    // Standard output is buffered in blocks when it goes to a pipe or a file, so without the flush
    // a reader would see an event long after it happened.
    std::fflush(stdout);
}

// Compares each discovery with the one before it by WatchId. With keys A and B present and a
// discovery that finds B and C, it tells that A left, then that C arrived, and says nothing of B.
// The keys known at the start are told as present first.
Report RunWatch(const Context& context) {
    // Set up before the first line is printed, so an interrupt during the opening list is noted as
    // well and Run then returns at once.
    const InterruptWatch interrupts;
    std::map<QByteArray, KeyIdentity> present;
    for (const FoundKey& key : context.keys) {
        present.emplace(WatchId(key.identity), key.identity);
        TellKeyEvent(context.options, "present", key.identity);
    }
    KeySearch search(IntervalOf(context.options), [&](const std::vector<FoundKey>& keys) {
        std::map<QByteArray, KeyIdentity> now;
        for (const FoundKey& key : keys) {
            now.emplace(WatchId(key.identity), key.identity);
        }
        for (const auto& [id, key] : present) {
            if (!now.contains(id)) {
                TellKeyEvent(context.options, "left", key);
            }
        }
        for (const auto& [id, key] : now) {
            if (!present.contains(id)) {
                TellKeyEvent(context.options, "arrived", key);
            }
        }
        // Replaced only after both loops, which need the old set to compare with.
        present = std::move(now);
        // A reader that went away ends the watch.
        return !OutputFailed();
    });
    search.Run();
    return {};
}

// ---- provision

// The SO PIN and the user PIN of a batch, read once at the start as init reads them: from
// their descriptors, from two lines of standard input (SO PIN first), or typed twice each on
// the terminal; the profile's PINs stand in for any not given.
std::optional<Report> ReadBatchPins(const Options& options, const TZ8ProBaseInfo& profile, Secret& soPin,
                                    Secret& userPin) {
    // The order matters with --pin-stdin: both PINs come from the same stream, so the SO PIN's
    // line has to be taken before the user PIN's. A report returned from either read ends the
    // command; no value means both PINs were read.
    if (std::optional<Report> unread = ReadSecretFrom({options.FdOf("--so-pin-fd"), options.pinStdin,
                                                       Res::Admin_label_SOPIN, Res::Admin_label_NewSOPIN2},
                                                      soPin, profile.DefaultSoPin.view())) {
        return unread;
    }
    return ReadSecretFrom(
        {options.FdOf("--user-pin-fd"), options.pinStdin, Res::Admin_label_UPIN, Res::Admin_label_NewUPIN2},
        userPin, profile.DefaultUserPin.view());
}

// Letters and digits of any script stay, and every other character outside '.', '-' and '_'
// becomes one '_': "web server/1" turns into "web_server_1". As '/' is replaced too, the result
// stays a single part of a path.
QString FileSafe(const QString& text) {
    QString safe;
    for (const QChar c : text) {
        safe += c.isLetterOrNumber() || c == u'.' || c == u'-' || c == u'_' ? c : u'_';
    }
    return safe;
}

QJsonObject ModuleJson() {
    TModuleInfo module;
    GetModuleInfo(module);
    // The version is one number with the major part above the low byte: 513 gives 513 / 256 = 2
    // and 513 % 256 = 1, written as "2.1".
    return {{QStringLiteral("path"), module.Path},
            {QStringLiteral("manufacturer"), module.Manufacturer},
            {QStringLiteral("description"), module.Description},
            {QStringLiteral("version"),
             QStringLiteral("%1.%2").arg(module.LibraryVersion / 256).arg(module.LibraryVersion % 256)}};
}

// The key as it reads after its preparation (the profile gave it a new label, and the
// module may give a wiped token a new serial); what it read before when it cannot be read.
KeyIdentity ReadIdentity(int32_t key, const KeyIdentity& before) {
    TZ8Info info;
    if (GetKeyInfo(key, info) != 0) {
        return before;
    }
    // White space around the fixed-width fields is cut off, since serials are later compared byte
    // for byte and "A1  " would not match "A1".
    const auto field = [](const auto& bytes) { return FixedFieldBytes(bytes).toByteArray().trimmed(); };
    return {field(info.SerialNumber), field(info.Label), field(info.Manufacturer), field(info.Model)};
}

// Takes the keys of one run through PrepareKey and remembers what became of each. Pass walks
// through a discovery, Take decides about one key and prepares it, Record and Tell bring the
// result to the inventory and the output, and Exit sums the run up. Since Pass may be called again
// for every discovery, m_handled is what keeps a key that stays plugged in from being taken twice.
class Batch {
public:
    // The options, the plan and the PINs are held by reference, so they must outlive the batch,
    // and a change made to the plan after construction still takes effect.
    Batch(const Options& options, const PreparePlan& plan, const QString& soPin, const QString& userPin)
        : m_options(options), m_plan(plan), m_soPin(soPin), m_userPin(userPin) {}

    Inventory& inventory() { return m_inventory; }
    QString requestFolder;

    // Prepares every key of the discovery not seen in this run; false when the batch must
    // stop (asked to, or the inventory can no longer be written).
    bool Pass(const std::vector<FoundKey>& keys) {
        m_passSize = static_cast<qint64>(keys.size());
        m_position = 0;
        // A key that failed is tried again once it has been pulled out and plugged in again
        // (the usual end of a key pulled out mid-way), never while it stays.
        std::erase_if(m_failed, [&](const QByteArray& serial) {
            const bool present = std::any_of(
                keys.begin(), keys.end(), [&](const FoundKey& key) { return key.identity.serial == serial; });
            // A failed key whose serial changed is listed under both serials. The old one drops
            // out at the next pass, while the new one is still present and keeps the key from
            // being tried again until it is pulled out.
            if (!present) {
                m_handled.erase(serial);
            }
            return !present;
        });
        for (const FoundKey& key : keys) {
            // Skipped keys count too: when the first two of three keys are skipped, the third is
            // shown as 3/3.
            ++m_position;
            if (InterruptWatch::Requested()) {
                m_interrupted = true;
                return false;
            }
            if (!Take(key)) {
                return false;
            }
        }
        return true;
    }

    // A file that could not be written outranks a failed key, and a failed key outranks an
    // interrupt. With --wait an interrupt is the normal way to end, so it gives ExitOk; without
    // it, keys of the pass were left untouched.
    int Exit() const {
        if (m_fileFailed) {
            return ExitFile;
        }
        // The exit of the last failure among the keys whose last try in this run failed.
        if (!m_stillFailed.empty()) {
            return m_lastFailedExit;
        }
        return m_interrupted && !m_options.FlagOf("--wait") ? ExitInterrupted : ExitOk;
    }

private:
    // True means go on with the next key, whether this one was prepared, skipped or failed. False
    // ends the batch: the record could not be appended, the SO PIN was refused, or the output
    // failed.
    bool Take(const FoundKey& key) {
        const QByteArray& serial = key.identity.serial;
        // A key without a serial cannot be told from the next one, nor found again in the
        // inventory: SoftHSM2's blank token is one.
        if (serial.isEmpty() || m_handled.contains(serial)) {
            return true;
        }
        // Entered before anything is decided, so that a skipped key is told once and not again at
        // every interval with --wait.
        m_handled.insert(serial);
        const QJsonObject last = m_inventory.LastFor(serial);
        // Only the outcome "done" stops here. A key whose last record says "failed" goes on to a
        // new try, and does so without the NothingToWipe test, because its record is not empty.
        if (m_inventory.Done(serial) && !m_options.FlagOf("--again")) {
            Skipped(key.identity, "done", Res::K_Cli_Skipped_Done);
            return true;
        }
        // A key a batch of ours left is named by its record; any other key is prepared only
        // while initialising it destroys nothing.
        if (last.isEmpty() && !NothingToWipe(key.handle)) {
            Skipped(key.identity, "not_blank", Res::K_Cli_Skipped_Not_Blank);
            return true;
        }
        // The lambda ends the progress line's life as soon as PrepareKey returns. Its destructor
        // writes the closing line break, so the messages that follow start on a line of their own.
        const PrepareResult result = [&] {
            ProgressLine progress(Text(Res::K_Cli_Preparing) + u' ' + QString::fromUtf8(serial),
                                  m_options.json);
            progress.Show(m_position, m_passSize, QString());
            return PrepareKey(key.handle, m_plan, m_soPin, m_userPin);
        }();
        const KeyIdentity after = ReadIdentity(key.handle, key.identity);
        // Preparing may have changed the serial. Without this entry the next discovery would take
        // the same key for a new one.
        m_handled.insert(after.serial);
        QJsonObject record = Record(after, result);
        // Without --inventory the file was never opened and Append would fail, so the record then
        // goes to the output alone.
        if (m_inventory.IsOpen()) {
            QString error;
            // Appended before Tell, so a key reported on the output already has its record on the
            // disk when there is an inventory.
            if (!m_inventory.Append(record, error)) {
                Err(error);
                m_fileFailed = true;
                return false;
            }
        }
        Tell(record, after, result);
        if (result.ok) {
            // A success takes back an earlier failure under either serial, which then no longer
            // decides the exit code.
            m_stillFailed.erase(serial);
            m_stillFailed.erase(after.serial);
        } else {
            m_failed.insert(serial);
            m_failed.insert(after.serial);
            // Only the exit code of this report is used; Tell has already put the failure into
            // words.
            m_lastFailedExit = Refused({}, result.status).exit;
            // Every key of the batch is given the same SO PIN: one the key refused would cost
            // a try on every key after it.
            if (result.soPin.outcome == PinOutcome::Wrong || result.soPin.outcome == PinOutcome::Blocked) {
                // Replaces the code drawn from the status, so that the caller can tell a wrong PIN
                // from a blocked one.
                m_lastFailedExit = result.soPin.outcome == PinOutcome::Wrong ? ExitWrongPin : ExitPinBlocked;
                Err(Text(result.soPin.outcome == PinOutcome::Wrong ? Res::K_Cli_Batch_Stopped_Pin
                                                                   : Res::K_Cli_Batch_Stopped_Blocked));
                m_stillFailed.insert(serial);
                return false;
            }
            m_stillFailed.insert(serial);
        }
        return !OutputFailed();
    }

    // Goes to the output only. A skipped key gets no inventory record, so its last record still
    // tells how the last real try ended.
    void Skipped(const KeyIdentity& key, const char* reason, Res::Key text) {
        if (m_options.json) {
            QJsonObject line{{QStringLiteral("time"), Now()},
                             {QStringLiteral("key"), KeyJson(key)},
                             {QStringLiteral("outcome"), QStringLiteral("skipped")},
                             {QStringLiteral("reason"), QLatin1String(reason)}};
            OutJson(line);
        } else {
            Out(Text(text) + u'\t' + KeyLine(key));
        }
        std::fflush(stdout);
    }

    // With --json this prints the same object the inventory received. As text, a prepared key gets
    // one line, followed by an indented line with the URI of each request and certificate.
    void Tell(const QJsonObject& record, const KeyIdentity& key, const PrepareResult& result) {
        if (m_options.json) {
            OutJson(record);
        } else if (result.ok) {
            Out(Text(Res::K_Cli_Prepared) + u'\t' + KeyLine(key));
            for (const QJsonValue& object : record.value(QStringLiteral("objects")).toArray()) {
                Out(QStringLiteral("\t") + object.toObject().value(QStringLiteral("uri")).toString());
            }
        } else {
            Out(WithStatus(Text(Res::K_Cli_Prepare_Failed) + QStringLiteral(" (") +
                               StepName(result.failedStep) + QStringLiteral(")"),
                           result.status) +
                u'\t' + KeyLine(key));
        }
        std::fflush(stdout);
    }

    // Does more than build the object: RequestJson writes each request to its file on the way, and
    // the collected certificates are used up. It must therefore run once for each try, after
    // PrepareKey has returned.
    QJsonObject Record(const KeyIdentity& identity, const PrepareResult& result) {
        QJsonObject record{
            {QStringLiteral("time"), Now()},
            {QStringLiteral("key"), KeyJson(identity)},
            {QStringLiteral("module"), ModuleJson()},
            {QStringLiteral("outcome"), result.ok ? QStringLiteral("done") : QStringLiteral("failed")}};
        if (!result.ok) {
            record.insert(QStringLiteral("step"), StepName(result.failedStep));
            record.insert(QStringLiteral("status"), StatusName(result.status));
        }
        QJsonArray objects;
        // Not tied to success: the pairs a failed try still reports get their request files and
        // their entries as well.
        for (const MadePair& pair : result.pairs) {
            objects.append(RequestJson(identity, pair));
        }
        for (const QJsonValue& cert : m_certs) {
            objects.append(cert);
        }
        // Emptied for the next key: if its preparation ended before its certificates were read, it
        // would otherwise be recorded with this key's.
        m_certs = {};
        record.insert(QStringLiteral("objects"), objects);
        return record;
    }

    QJsonObject RequestJson(const KeyIdentity& key, const MadePair& pair) {
        QJsonObject request{
            {QStringLiteral("type"), QStringLiteral("request")},
            {QStringLiteral("container"), pair.container},
            {QStringLiteral("kind"), KindName(pair.kind)},
            {QStringLiteral("subject"), pair.subject},
            {QStringLiteral("uri"), KeyPairUri(key, pair.container, pair.id)},
            {QStringLiteral("public_key_sha256"), QString::fromLatin1(pair.publicKeyHash.toHex())}};
        const QByteArray pem = pair.requestPem.toLatin1();
        // The marker lines and line breaks are removed and the rest decoded, so the hash below
        // covers the DER bytes and does not depend on how the PEM text is wrapped. The copy is
        // needed because replace changes the array it is called on, and pem is still to be written
        // out.
        const QByteArray der = QByteArray::fromBase64(QByteArray(pem)
                                                          .replace("-----BEGIN CERTIFICATE REQUEST-----", "")
                                                          .replace("-----END CERTIFICATE REQUEST-----", "")
                                                          .replace('\n', "")
                                                          .replace('\r', ""));
        request.insert(
            QStringLiteral("sha256"),
            QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex()));
        // For the serial A1 and the container "web server" the name is "A1-web_server-", then the
        // kind's name and ".csr". The kind keeps the two pairs of one container in separate files.
        const QString file = QDir(requestFolder)
                                 .filePath(QString::fromUtf8(key.serial) + u'-' + FileSafe(pair.container) +
                                           u'-' + KindName(pair.kind) + QStringLiteral(".csr"));
        // QSaveFile writes to a temporary file and puts it in place at commit, so a write that
        // fails leaves no partial request under this name.
        QSaveFile out(file);
        if (out.open(QIODevice::WriteOnly) && out.write(pem) == pem.size() && out.commit()) {
            request.insert(QStringLiteral("file"), file);
        } else {
            // The record then lacks its "file" entry and the run ends with ExitFile, but the key
            // still counts as prepared and the batch goes on.
            Err(out.errorString() + QStringLiteral(": ") + file);
            m_fileFailed = true;
        }
        return request;
    }

public:
    // The certificates on the key, read while its holder is still logged in.
    void ReadCertificates(int32_t key) {
        // Filled when the plan's readBack is called and picked up by Record afterwards. Clearing
        // first means that a failure to load the container names leaves an empty list, not an
        // older one.
        m_certs = {};
        const KeyIdentity identity = ReadIdentity(key, {});
        TZ8Info info;
        if (LoadContainerNames(key, info) != 0) {
            return;
        }
        // Keeps the index within the names the structure can hold, whatever count was reported: -1
        // becomes 0 and the loop does not run.
        const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
        for (int i = 0; i < count; ++i) {
            for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
                QJsonObject cert = CertJson(key, identity, info.ContainerNames[i], kind);
                // An object without a URI stands for no certificate of that kind. One container
                // can add two entries, one for each kind.
                if (cert.contains(QStringLiteral("uri"))) {
                    cert.insert(QStringLiteral("type"), QStringLiteral("certificate"));
                    cert.insert(QStringLiteral("container"), info.ContainerNames[i]);
                    m_certs.append(cert);
                }
            }
        }
    }

private:
    const Options& m_options;
    const PreparePlan& m_plan;
    const QString& m_soPin;
    const QString& m_userPin;
    Inventory m_inventory;
    // Serials not to be taken again in this run, whether the key was prepared, skipped or failed.
    std::set<QByteArray> m_handled;
    // Serials of failed keys not yet seen to be gone; Pass drops them here and in m_handled once
    // they are.
    std::set<QByteArray> m_failed;
    QJsonArray m_certs;
    qint64 m_passSize = 0;
    qint64 m_position = 0;
    std::set<QByteArray> m_stillFailed; // the keys whose last try in this run failed
    int m_lastFailedExit = ExitOk;
    bool m_fileFailed = false;
    // Set only when a key of the pass was still to come, so an interrupt during the last key does
    // not count as work left undone.
    bool m_interrupted = false;
};

// Returns the first problem found, or an empty string when the options can be used.
QString CheckProvision(const Options& options) {
    if (options.TextOf("--profile").isEmpty()) {
        return QStringLiteral("'usbkey provision' needs --profile Initconfig.ini");
    }
    // RunProvision dereferences the parse of these same texts without testing it, so a malformed
    // one has to be turned away here.
    for (const QString& each : options.TextsOf("--keygen")) {
        QString problem;
        if (!BatchKeyPair::Parse(each, problem)) {
            return problem;
        }
    }
    // Without an inventory no key counts as done, and the option would have nothing to act on.
    if (options.FlagOf("--again") && options.TextOf("--inventory").isEmpty()) {
        return QStringLiteral("--again needs the --inventory that names the keys done");
    }
    return IntervalProblem(options);
}

// Settles everything that needs no key first: the profile, the enrolment settings, the secrets,
// the inventory and the request folder. An error in any of these ends the command before the first
// key is changed.
Report RunProvision(const Context& context) {
    const Options& options = context.options;
    TZ8ProBaseInfo profile;
    const QString profilePath = options.TextOf("--profile");
    if (ReadProfileFile(profilePath, profile) != ProfileRead::Read) {
        return Failure(ExitFile, QStringLiteral("cannot read the profile: ") + profilePath);
    }
    // With an enrolment profile, every pair made is sent to its CA and the answer installed.
    EnrolmentProfile enrolProfile;
    // A profile that is found but cannot be used also counts as enrolling: any state but Absent
    // leads to LoadEnrolProfile, which may refuse the command, instead of quietly preparing keys
    // without certificates.
    const bool enrolling = options.Has("--enrol") || FindEnrolmentProfile().state != ProfileState::Absent;
    if (enrolling) {
        if (std::optional<Report> refused = LoadEnrolProfile(options.TextOf("--enrol"), enrolProfile)) {
            return *refused;
        }
    }
    Secret soPin;
    Secret userPin;
    if (std::optional<Report> refused = ReadBatchPins(options, profile, soPin, userPin)) {
        return *refused;
    }
    SecretBytes enrolSecret;
    if (enrolling) {
        // Read after both PINs, because with --pin-stdin the enrolment secret is the third line of
        // the same stream.
        if (std::optional<Report> unread =
                ReadEnrolSecret(options.FdOf("--secret-fd"), options.pinStdin, enrolSecret)) {
            return *unread;
        }
    }
    // One check serves the whole batch, as every key is given the same profile and PINs.
    if (const InitRefusal refusal = CheckInitValues(profile, soPin.text(), userPin.text());
        refusal != InitRefusal::None) {
        return Failure(ExitUsage, InitRefusalText(refusal));
    }
    PreparePlan plan;
    plan.profile = &profile;
    plan.registerCerts = options.FlagOf("--register");
    for (const QString& each : options.TextsOf("--keygen")) {
        QString problem;
        plan.keyGens.push_back(*BatchKeyPair::Parse(each, problem));
    }
    if (enrolling) {
        // The lambda refers to local variables of this function, which is sound because the batch
        // that calls it ends with the function too.
        plan.install = [&](int32_t key, const MadePair& pair) {
            // The pair's subject, its key's serial and label already in it.
            QString problem;
            // The finished subject is parsed only to get at SubjectFor. The rsa2048 merely
            // completes the text the parser expects and has no bearing on the pair, which already
            // exists. The serial and label passed below are empty because the subject has them
            // filled in.
            const std::optional<BatchKeyPair> made = BatchKeyPair::Parse(
                QStringLiteral("rsa2048:") + KindName(pair.kind) + u':' + pair.subject, problem);
            if (!made) {
                return int32_t(Status::ArgumentsBad);
            }
            return EnrolPair(enrolProfile, enrolSecret, key, pair.container, pair.kind,
                             made->SubjectFor({}, {}), options.json)
                .status;
        };
    }

    // Starts after the PINs have been read, so up to this point Ctrl-C keeps the effect it had. It
    // lasts until the function returns and so covers the first pass and the waiting loop.
    const InterruptWatch interrupts;
    Batch batch(options, plan, soPin.text(), userPin.text());
    // Can be set only now, because it needs the batch; the batch sees it because it holds the plan
    // by reference. It must be in place before the first Pass.
    plan.readBack = [&batch](int32_t key) { batch.ReadCertificates(key); };
    const QString inventoryPath = options.TextOf("--inventory");
    // Without an inventory LastFor is empty for every serial, so only keys that pass NothingToWipe
    // are prepared.
    if (!inventoryPath.isEmpty()) {
        QString error;
        if (!batch.inventory().Open(inventoryPath, error)) {
            return Failure(ExitFile, error);
        }
    }
    // An explicit --requests wins. Otherwise an inventory at /srv/batch/keys.jsonl puts the
    // requests into /srv/batch, and without an inventory they go to the current folder.
    batch.requestFolder = options.Has("--requests") ? options.TextOf("--requests")
                          : inventoryPath.isEmpty() ? QDir::currentPath()
                                                    : QFileInfo(inventoryPath).absolutePath();
    // The folder is not created, so a missing one is reported here and not after a key has already
    // been initialised.
    if (!QFileInfo(batch.requestFolder).isDir()) {
        return Failure(ExitFile, QStringLiteral("no such folder for the requests: ") + batch.requestFolder);
    }
    // The first pass uses the keys discovered before the command ran. If it returns false, the
    // waiting is skipped as well; during the waiting a false from Pass ends the search.
    if (batch.Pass(context.keys) && options.FlagOf("--wait")) {
        KeySearch search(IntervalOf(options),
                         [&batch](const std::vector<FoundKey>& keys) { return batch.Pass(keys); });
        search.Run();
    }
    Report report;
    report.exit = batch.Exit();
    return report;
}

} // namespace

// Both commands set needsKey to false: they work on whatever keys are there and can start with
// none, for watch and provision --wait pick up later arrivals.
void AddProvisionCommands(std::vector<Command>& commands) {
    commands.push_back({.name = "watch",
                        .usage = "usbkey watch [--interval MS] [--json]",
                        .summary = "Prints one line per key arriving or leaving, until interrupted.",
                        .needsKey = false,
                        .options = {{"--interval", OptionSpec::Text,
                                     "how often the module is asked for new keys besides device events, in "
                                     "milliseconds (default 1000)"}},
                        .streams = true,
                        .check = IntervalProblem,
                        .run = RunWatch});
    // CheckProvision ends in IntervalProblem, so --interval is held to the same range here as for
    // watch.
    commands.push_back(
        {.name = "provision",
         .usage = "usbkey provision --profile Initconfig.ini [--keygen TYPE:KIND:SUBJECT]... [--register] "
                  "[--inventory FILE] [--requests DIR] [--wait] [--again] [--enrol FILE] [--secret-fd N] "
                  "[--so-pin-fd N] "
                  "[--user-pin-fd N | --pin-stdin] [--json]",
         .summary = "Prepares every key plugged in, once each: initialised from the profile, its key pairs "
                    "and requests made, an inventory record written.",
         .needsKey = false,
         .readsPin = true,
         .options =
             {{"--profile", OptionSpec::Text, "the initialisation profile (section InitData)"},
              {"--keygen", OptionSpec::Text,
               "a key pair on every key: TYPE (rsa2048, rsa3072, ec-p256, ec-p384), KIND (exchange, "
               "signature) and the request's subject (CN=...,O=...,OU=...,emailAddress=...; {serial} "
               "and {label} stand for the key's); may be given more than once"},
              {"--register", OptionSpec::Flag, "register each key's certificates for NSS programs"},
              {"--inventory", OptionSpec::Text,
               "append one JSON record per key to FILE; a key recorded as done is skipped"},
              {"--requests", OptionSpec::Text,
               "the folder the requests are written to (default: the inventory's, else the current)"},
              {"--wait", OptionSpec::Flag, "keep preparing keys as they arrive, until interrupted"},
              {"--again", OptionSpec::Flag, "prepare again the keys the inventory names as done"},
              {"--enrol", OptionSpec::Text,
               "the enrolment profile whose CA certifies every pair made (default: Enrolment.ini in the "
               "configuration folder, else beside the program, where there is one)"},
              {"--secret-fd", OptionSpec::Fd,
               "with an enrolment profile, read the challenge password or CMP secret from descriptor N"},
              {"--so-pin-fd", OptionSpec::Fd,
               "read the SO PIN from descriptor N: the keys' current one, or the first one for blank "
               "keys"},
              {"--user-pin-fd", OptionSpec::Fd, "read the user PIN every key gets from descriptor N"},
              {"--interval", OptionSpec::Text,
               "with --wait, how often the module is asked for new keys, in milliseconds (default "
               "1000)"}},
         .stdinLines = "read the PINs from standard input, a line each: the SO PIN, then the user PIN, then "
                       "with an enrolment profile the enrolment secret; an empty PIN line takes the "
                       "profile's value. Without descriptors or this option, a PIN the "
                       "profile does not give is asked on the terminal without echo, twice",
         .streams = true,
         .check = CheckProvision,
         .run = RunProvision});
}

} // namespace usbkey::cli
