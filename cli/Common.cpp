/*
 * Holds the steps the subcommands have in common: writing output, building reports, picking the
 * key, reading secrets and checking the PIN. The secret and PIN steps return an optional Report:
 * an empty one means go on, a filled one is what the command returns at once. Failure builds the
 * error reports, and Refused puts a choice of exit code by status in front of it. A PIN check asks
 * for the PIN's state first, then reads the PIN, then tries it. The one piece of state kept
 * between calls is the flag for failed output.
 */
#include "CallRVZ8ProApis.h"
#include "Cli.h"
#include "PinTry.h"
#include "Secret.h"
#include "Status.h"
#include "TokenRecords.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <unistd.h>

namespace usbkey::cli {

// Asks only whether an entry exists, so a text option stored with an empty value still counts.
// TextOf gives an empty string in both cases and cannot tell them apart.
bool Options::Has(const char* name) const {
    const QString key = QLatin1String(name);
    return texts.contains(key) || flags.contains(key) || fds.contains(key);
}
QString Options::TextOf(const char* name) const {
    return texts.value(QLatin1String(name));
}
QStringList Options::TextsOf(const char* name) const {
    return textLists.value(QLatin1String(name));
}
bool Options::FlagOf(const char* name) const {
    return flags.contains(QLatin1String(name));
}
// The default is -1 because 0 is a valid descriptor, standard input.
int Options::FdOf(const char* name) const {
    return fds.value(QLatin1String(name), -1);
}

namespace {
// Out sets this when a write comes up short and nothing resets it, so a later success does not
// hide an earlier loss.
bool g_outputFailed = false;
}

void Out(const QString& text) {
    // The length is compared in bytes after the conversion, since one character can take several:
    // é is one QChar but two bytes of UTF-8.
    const QByteArray bytes = text.toUtf8() + '\n';
    if (std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout) !=
        static_cast<size_t>(bytes.size())) {
        g_outputFailed = true;
    }
}
void Err(const QString& text) {
    const QByteArray bytes = QByteArrayLiteral("usbkey: ") + text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
}
void OutJson(const QJsonObject& object) {
    Out(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}
bool OutputFailed() {
    return g_outputFailed;
}

QString Text(Res::Key key) {
    return ResStr(key);
}
QString WithCount(Res::Key key, int value) {
    return ResStr(key).replace(QStringLiteral("%d"), QString::number(value));
}
QString WithStatus(const QString& text, int32_t status) {
    return text + QStringLiteral(" (") + StatusName(status) + u')';
}

// Lines come in the order of the object's keys, which QJsonObject keeps sorted, not in the order
// of insertion. A boolean reads as true or false; a nested object or array has no string form and
// would leave its value blank, so this suits flat objects such as CertJson's.
void AppendFields(QStringList& lines, const QJsonObject& object, const QString& indent) {
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        lines.append(indent + it.key() + QStringLiteral(": ") + it.value().toVariant().toString());
    }
}

Report Failure(int exit, const QString& message, int32_t status) {
    Report report;
    report.exit = exit;
    report.json.insert(QStringLiteral("error"), message);
    if (status != 0) {
        report.json.insert(QStringLiteral("status"), StatusName(status));
    }
    report.lines.append(message);
    return report;
}

// The status goes into both forms: in brackets after the message, and as a JSON field through
// Failure. A status that matches none of the cases ends as ExitRefused. RunRenew also calls this
// with an empty message, just for the exit code.
Report Refused(const QString& message, int32_t status) {
    const bool gone =
        status == Status::DeviceRemoved || status == Status::TokenNotPresent || status == Status::KeyGone;
    const bool busy = status == Status::KeyInUse;
    // A CA that cannot be reached may be tried again later; a wrong enrolment secret, like a
    // wrong PIN, wants the secret asked again; a cancelled wait is an interruption.
    const bool unreachable =
        status == Status::CaUnreachable || status == Status::CaTimeout || status == Status::ScepStillPending;
    const int exit = gone || busy                         ? ExitKeyBusy
                     : unreachable                        ? ExitCaUnreachable
                     : status == Status::EnrolSecretWrong ? ExitWrongPin
                     : status == Status::ScepCancelled    ? ExitInterrupted
                                                          : ExitRefused;
    return Failure(exit, WithStatus(message, status), status);
}

Report Done(const FoundKey& key, const QString& message) {
    Report report;
    report.json = KeyJson(key.identity);
    report.json.insert(QStringLiteral("result"), QStringLiteral("ok"));
    report.lines.append(message);
    return report;
}

QJsonObject KeyJson(const KeyIdentity& key) {
    return {{QStringLiteral("uri"), KeyUri(key)},
            {QStringLiteral("serial"), QString::fromUtf8(key.serial)},
            {QStringLiteral("label"), QString::fromUtf8(key.label)},
            {QStringLiteral("manufacturer"), QString::fromUtf8(key.manufacturer)},
            {QStringLiteral("model"), QString::fromUtf8(key.model)}};
}

QString KeyLine(const KeyIdentity& key) {
    return QString::fromUtf8(key.serial) + u'\t' + QString::fromUtf8(key.label) + u'\t' + KeyUri(key);
}

namespace {
// Reads up to the first NUL, so the data must be terminated, and drops blanks at both ends: "AB12
// " becomes "AB12". Names are then compared without padding.
QByteArray Field(const char* data) {
    return QByteArray(data).trimmed();
}
} // namespace

KeyIdentity IdentityOf(const TZ8Info& info) {
    return {Field(info.SerialNumber.data()), Field(info.Label.data()), Field(info.Manufacturer.data()),
            Field(info.Model.data())};
}

// No key plugged in is a success with nothing added. Once the count is above zero the status of
// the search is not looked at, and a key whose details cannot be read is left out. With three keys
// and the second unreadable, the handles are 0 and 2, so take the handle from FoundKey and not
// from the position in the vector.
int32_t Discover(std::vector<FoundKey>& keys) {
    int32_t count = 0;
    const int32_t status = FindKeys(count);
    if (count == 0) {
        return status == Status::NoKey ? Status::Ok : status;
    }
    for (int32_t key = 0; key < count; ++key) {
        TZ8Info info;
        if (GetKeyInfo(key, info) != 0) {
            continue;
        }
        keys.push_back({key, IdentityOf(info)});
    }
    return Status::Ok;
}

// Without a name each key matches, so a single key is picked and two are ambiguous. `failure` is
// written only when nothing is picked. An ambiguous choice lists the matching keys in both forms,
// so the caller can see which names to choose from.
std::optional<FoundKey> PickKey(const std::vector<FoundKey>& keys, const QString& name, Report& failure) {
    std::optional<KeyName> wanted;
    if (!name.isEmpty()) {
        wanted = KeyName::Parse(name);
        if (!wanted) {
            failure = Failure(ExitUsage, QStringLiteral("not a PKCS#11 URI a key can be named by: ") + name);
            return std::nullopt;
        }
    }
    std::vector<FoundKey> matches;
    std::copy_if(keys.begin(), keys.end(), std::back_inserter(matches),
                 [&](const FoundKey& key) { return !wanted || wanted->Matches(key.identity); });
    if (matches.size() == 1) {
        return matches.front();
    }
    failure = Failure(ExitNoSuchKey, Text(matches.empty() ? Res::K_Cli_No_Key : Res::K_Cli_Ambiguous));
    QJsonArray listed;
    for (const FoundKey& key : matches) {
        listed.append(KeyJson(key.identity));
        failure.lines.append(QStringLiteral("  ") + KeyLine(key.identity));
    }
    if (!matches.empty()) {
        failure.json.insert(QStringLiteral("matches"), listed);
    }
    return std::nullopt;
}

bool ReadPin(const Options& options, Secret& pin) {
    if (options.pinFd >= 0) {
        return pin.ReadFromFd(options.pinFd);
    }
    // A line of standard input, which stays open: a second secret may follow on the next.
    if (options.pinStdin) {
        return pin.ReadLineFromFd(STDIN_FILENO);
    }
    return pin.ReadFromTerminal(Text(Res::K_Cli_Pin_Prompt));
}

// The sources are tried in a fixed order: descriptor, line of standard input, fallback, terminal.
// A descriptor that cannot be read ends in a report and does not turn to the fallback, which would
// otherwise replace a secret the caller had named a source for.
std::optional<Report> ReadSecretFrom(const SecretFrom& source, Secret& secret, std::string_view fallback) {
    const auto unread = [] { return std::optional(Failure(ExitUsage, Text(Res::K_Cli_No_Secret))); };
    if (source.fd >= 0) {
        return secret.ReadFromFd(source.fd) ? std::nullopt : unread();
    }
    if (source.stdinLine) {
        if (!secret.ReadLineFromFd(STDIN_FILENO)) {
            return unread();
        }
        if (secret.text().isEmpty()) {
            secret.AssignFromCodePage(fallback);
        }
        // Still empty means that both the line and the fallback were empty, which counts as no
        // secret.
        return secret.text().isEmpty() ? unread() : std::nullopt;
    }
    if (!fallback.empty()) {
        secret.AssignFromCodePage(fallback);
        return std::nullopt;
    }
    return ReadTypedSecret(secret, source.prompt, source.again);
}

// When the typings differ, `secret` still holds the first one, so the caller must go by the report
// and not by the content.
std::optional<Report> ReadTypedSecret(Secret& secret, Res::Key prompt, std::optional<Res::Key> again) {
    if (!secret.ReadFromTerminal(Text(prompt))) {
        return Failure(ExitUsage, Text(Res::K_Cli_No_Secret));
    }
    // Nothing typed is not asked for again: a secret that may be left out (the new SO PIN of
    // init) is then left out.
    if (again && !secret.text().isEmpty()) {
        Secret repeated;
        if (!repeated.ReadFromTerminal(Text(*again))) {
            return Failure(ExitUsage, Text(Res::K_Cli_No_Secret));
        }
        if (repeated.text() != secret.text()) {
            return Failure(ExitUsage, Text(Res::S_PIN_equal));
        }
    }
    return std::nullopt;
}

// Talks to the controlling terminal and not to standard input, which may be carrying the PIN or be
// a pipe. Without a terminal the answer is no, so an unattended run does not go ahead. O_NOCTTY
// keeps the open from giving the process a controlling terminal.
bool AskOnTerminal(const QString& question) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return false;
    }
    QString shown = question;
    shown.replace(u'\r', u'\n');
    const QByteArray bytes = shown.toUtf8() + " [y/N] ";
    (void)!::write(tty, bytes.constData(), static_cast<size_t>(bytes.size()));
    char answer[16] = {};
    size_t used = 0;
    // Takes one byte at a time up to the newline, at most 15, which keeps the last of the 16 bytes
    // zero. End of input or a read error also ends the loop, and what has arrived by then is
    // judged.
    while (used + 1 < sizeof answer && ::read(tty, answer + used, 1) == 1 && answer[used] != '\n') {
        ++used;
    }
    ::close(tty);
    const QByteArray given = QByteArray(answer, static_cast<qsizetype>(used)).trimmed().toLower();
    return given == "y" || given == "yes";
}

// Only a busy key or a blocked PIN stops the command here. The other outcomes, a state that could
// not be read among them, go on to the try, whose own verdict decides.
std::optional<Report> RefusedByPinState(int32_t key, int32_t pinType) {
    TPinState state;
    switch (ReadPinOutcome(key, pinType, state)) {
    case PinOutcome::KeyBusy:
        return Failure(ExitKeyBusy, Text(Res::K_Key_In_Use), Status::KeyInUse);
    case PinOutcome::Blocked:
        return Failure(ExitPinBlocked, Text(Res::K_Dead), Status::PinLocked);
    default:
        return std::nullopt;
    }
}

// Only an outcome that speaks of the PIN itself carries tries_left: 0 when blocked, the number
// left when wrong. Failed leaves the switch for Refused, so a key pulled out during the try ends
// as ExitKeyBusy and not as a wrong PIN.
std::optional<Report> PinVerdict(const PinTryResult& result, const QString& failure) {
    switch (result.outcome) {
    case PinOutcome::Taken:
        return std::nullopt;
    case PinOutcome::KeyBusy:
        return Failure(ExitKeyBusy, Text(Res::K_Key_In_Use), result.status);
    case PinOutcome::Blocked: {
        Report report = Failure(ExitPinBlocked, Text(Res::K_Dead), result.status);
        report.json.insert(QStringLiteral("tries_left"), 0);
        return report;
    }
    case PinOutcome::Wrong: {
        Report report =
            Failure(ExitWrongPin,
                    Text(Res::K_PIN_Error) + QStringLiteral(", ") + WithCount(Res::K_Try_Time, result.tries),
                    result.status);
        report.json.insert(QStringLiteral("tries_left"), result.tries);
        return report;
    }
    case PinOutcome::Failed:
        break;
    }
    return Refused(failure, result.status);
}

std::optional<Report> TryKeyPin(int32_t key, int32_t pinType, const QString& pin) {
    return PinVerdict(TryPin(key, pinType, pin), Text(Res::K_PIN_Error));
}

// The state comes first so that nobody is asked for a PIN the key would not take, and a PIN that
// cannot be read uses up no try. Logging out afterwards is the caller's part.
std::optional<Report> CheckUserPin(int32_t key, const Options& options) {
    if (std::optional<Report> refused = RefusedByPinState(key, kPinTypeUser)) {
        return refused;
    }
    Secret pin;
    if (!ReadPin(options, pin)) {
        return Failure(ExitUsage, Text(Res::K_Cli_No_Secret));
    }
    return TryKeyPin(key, kPinTypeUser, pin.text());
}

// The result has three shapes: empty when there is neither certificate nor private key, kind and
// private_key for a pair without a certificate, and the full set otherwise. Only the full set has
// "uri", which RunEnrol uses to tell a certificate from a waiting pair.
QJsonObject CertJson(int32_t key, const KeyIdentity& identity, const QString& container, int32_t kind) {
    auto record = std::make_unique<TZ8CertInfo>();
    QJsonObject cert;
    cert.insert(QStringLiteral("kind"), KindName(kind));
    const int32_t status = ReadCertInfo(key, container, kind, *record);
    const bool privateKey = ProbePrivateKey(key, container, kind) == 0;
    // Both conditions are needed: a failing status that still came with certificate bytes is
    // reported as a certificate.
    if (status != 0 && record->CertLen <= 0) {
        if (!privateKey) {
            return {};
        }
        // A key pair waiting for its certificate.
        cert.insert(QStringLiteral("private_key"), true);
        return cert;
    }
    const QByteArray der(reinterpret_cast<const char*>(record->CertData.data()), record->CertLen);
    cert.insert(QStringLiteral("uri"), CertUri(identity, container, kind == kCertKindExchange));
    cert.insert(QStringLiteral("subject"), record->SubjectName);
    cert.insert(QStringLiteral("issuer"), record->IssuerName);
    cert.insert(QStringLiteral("serial"), record->SerialNumber);
    cert.insert(QStringLiteral("valid_from"), record->ValidFrom);
    cert.insert(QStringLiteral("valid_to"), record->ValidTo);
    cert.insert(QStringLiteral("sha256"),
                QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex()));
    cert.insert(QStringLiteral("private_key"), privateKey);
    return cert;
}

std::optional<int32_t> KindOf(const QString& name) {
    if (name == QLatin1String("exchange")) {
        return kCertKindExchange;
    }
    if (name == QLatin1String("signature")) {
        return kCertKindSignature;
    }
    return std::nullopt;
}

// The reverse of KindOf for its two values; a number other than the exchange kind reads as
// signature.
QString KindName(int32_t kind) {
    return kind == kCertKindExchange ? QStringLiteral("exchange") : QStringLiteral("signature");
}

} // namespace usbkey::cli
