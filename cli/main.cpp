// usbkey: the command-line companion of the window, over the same token library.

#include "CallRVZ8ProApis.h"
#include "CodePage.h"
#include "KeyName.h"
#include "ModuleChoice.h"
#include "PinTry.h"
#include "ResStrs.h"
#include "Secret.h"
#include "SecretBytes.h"
#include "Status.h"
#include "TokenRecords.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>

using namespace usbkey;

namespace {

// The exit codes a script acts on; the manual page lists them.
enum Exit : int {
    ExitOk = 0,
    ExitUsage = 2,
    ExitNoSuchKey = 3, // no key has the name, or more than one has
    ExitWrongPin = 4,
    ExitPinBlocked = 5,
    ExitKeyBusy = 6, // in use by another program, or pulled out
    ExitRefused = 7, // refused by the key or its module
    ExitFile = 8,    // a file or the output could not be read or written
};

struct Options {
    QString command;
    QString keyName;
    QString module;
    bool json = false;
    bool help = false;
    int pinFd = -1;
    int newPinFd = -1;
    bool pinStdin = false;
    QString container;
    QString kind;
    QString out;
    std::optional<QString> label;
};

struct Command {
    const char* name;
    const char* usage;
    const char* summary;
    bool needsKey;
    bool needsPin;
    // The command's own options, for its --help.
    const char* details = "";
};

const Command kCommands[] = {
    {"list", "usbkey list [--json]", "Lists the keys plugged in, each with its PKCS#11 URI.", false, false},
    {"info", "usbkey info [--key NAME] [--json]", "Shows what the key reports and the state of its user PIN.",
     true, false},
    {"certs", "usbkey certs [--key NAME] [--pin-fd N | --pin-stdin] [--json]",
     "Lists the key's containers and their certificates (after the user PIN).", true, true},
    {"login", "usbkey login [--key NAME] [--pin-fd N | --pin-stdin] [--json]",
     "Checks the user PIN; a wrong PIN shows the tries left.", true, true},
    {"export",
     "usbkey export [--key NAME] --container NAME --kind exchange|signature --out FILE "
     "[--pin-fd N | --pin-stdin] [--json]",
     "Writes a certificate's DER bytes, exactly as the key holds them, to FILE.", true, true,
     "  --container NAME  the container, as 'usbkey certs' lists it\n"
     "  --kind KIND       exchange or signature\n"
     "  --out FILE        the file written (aside first, then put in place)"},
    {"change-pin", "usbkey change-pin [--key NAME] [--pin-fd N --new-pin-fd M | --pin-stdin] [--json]",
     "Changes the user PIN, after checking the old one.", true, false,
     "  --pin-fd N        read the old PIN from descriptor N (read once, then closed)\n"
     "  --new-pin-fd M    read the new PIN from descriptor M (read once, then closed)\n"
     "  --pin-stdin       both from standard input: the old PIN on the first line, the new one on the "
     "second\n"
     "                    without these, both are asked on the terminal without echo, the new one twice"},
    {"rename", "usbkey rename [--key NAME] --label TEXT [--json]",
     "Gives the key a new label (at most 31 bytes).", true, false,
     "  --label TEXT      the new label, UTF-8"},
};

const Command* FindCommand(const QString& name) {
    for (const Command& command : kCommands) {
        if (name == QLatin1String(command.name)) {
            return &command;
        }
    }
    return nullptr;
}

// Everything the program writes for its caller goes through here, so that a closed pipe
// ends in a file error rather than a signal.
bool g_outputFailed = false;
void Out(const QString& text) {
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

QString Text(Res::Key key) {
    return ResStr(key);
}
QString WithCount(Res::Key key, int value) {
    return ResStr(key).replace(QStringLiteral("%d"), QString::number(value));
}
QString WithStatus(const QString& text, int32_t status) {
    return text + QStringLiteral(" (") + StatusName(status) + u')';
}

// The language of the environment's locale, as the C library picks it: Chinese under a
// zh_CN locale, English otherwise.
void LoadLocaleLanguage() {
    QByteArray locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty()) {
            locale = value;
            break;
        }
    }
    LoadLanguageFile(LanguageFilePath(locale.startsWith("zh_CN") ? kLanguageChinese : kLanguageEnglish));
}

void PrintHelp(const Command* command) {
    if (command != nullptr) {
        Out(QStringLiteral("Usage: ") + QLatin1String(command->usage));
        Out(QLatin1String(command->summary));
        if (command->needsKey) {
            Out(QStringLiteral(
                "  --key NAME    the key by serial, label or PKCS#11 URI (pkcs11:token=...;serial=...);\n"
                "                may be left out while one key is plugged in"));
        }
        if (command->needsPin) {
            Out(QStringLiteral(
                "  --pin-fd N    read the PIN from descriptor N (read once, then closed)\n"
                "  --pin-stdin   read the PIN from standard input\n"
                "                without either, the PIN is asked on the terminal without echo"));
        }
        if (*command->details != '\0') {
            Out(QLatin1String(command->details));
        }
        Out(QStringLiteral("  --json        one JSON object on standard output\n"
                           "  --module PATH the PKCS#11 module to load instead of the configured one"));
        return;
    }
    Out(QStringLiteral("Usage: usbkey COMMAND [OPTIONS]\n\nCommands:"));
    for (const Command& each : kCommands) {
        Out(QStringLiteral("  %1 %2").arg(QLatin1String(each.name), -8).arg(QLatin1String(each.summary)));
    }
    Out(QStringLiteral("\n'usbkey COMMAND --help' describes a command; usbkey(1) lists the exit codes."));
}

bool LooksLikeSecretOption(const QString& argument) {
    for (const char* name : {"--pin", "--so-pin", "--password", "--new-pin", "--puk", "--secret"}) {
        const QString option = QLatin1String(name);
        if (argument == option || argument.startsWith(option + u'=')) {
            return true;
        }
    }
    // RFC 7512 lets a URI's query carry the PIN itself.
    return argument.startsWith(QLatin1String("pkcs11:")) && argument.contains(QLatin1String("pin-value="));
}

// A usage error, told on standard error.
int Usage(const QString& message) {
    Err(message);
    Err(QStringLiteral("'usbkey --help' lists the commands"));
    return ExitUsage;
}

// The options that take a text.
QString* TextOption(Options& options, const QString& argument) {
    const std::pair<const char*, QString*> texts[] = {{"--key", &options.keyName},
                                                      {"--module", &options.module},
                                                      {"--container", &options.container},
                                                      {"--kind", &options.kind},
                                                      {"--out", &options.out}};
    for (const auto& [name, text] : texts) {
        if (argument == QLatin1String(name)) {
            return text;
        }
    }
    return nullptr;
}

std::optional<int> ParseArguments(const QStringList& arguments, Options& options) {
    // Every argument, also an option's value: a URI after --key may carry a PIN too. The
    // secret is not repeated anywhere, not even in the message.
    if (std::any_of(arguments.begin() + 1, arguments.end(), LooksLikeSecretOption)) {
        return Usage(Text(Res::K_Cli_Secret_Argument));
    }
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= arguments.size()) {
                return std::nullopt;
            }
            return arguments[++i];
        };
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            options.help = true;
        } else if (argument == QLatin1String("--json")) {
            options.json = true;
        } else if (argument == QLatin1String("--pin-stdin")) {
            options.pinStdin = true;
        } else if (QString* text = TextOption(options, argument)) {
            const std::optional<QString> given = value();
            if (!given) {
                return Usage(argument + QStringLiteral(" needs a value"));
            }
            *text = *given;
        } else if (argument == QLatin1String("--label")) {
            options.label = value();
            if (!options.label) {
                return Usage(argument + QStringLiteral(" needs a value"));
            }
        } else if (argument == QLatin1String("--pin-fd") || argument == QLatin1String("--new-pin-fd")) {
            const std::optional<QString> given = value();
            bool number = false;
            const int fd = given ? given->toInt(&number) : -1;
            if (!number || fd < 0) {
                return Usage(argument + QStringLiteral(" needs a descriptor number"));
            }
            (argument == QLatin1String("--pin-fd") ? options.pinFd : options.newPinFd) = fd;
        } else if (argument.startsWith(u'-')) {
            return Usage(QStringLiteral("unknown option ") + argument);
        } else if (options.command.isEmpty()) {
            options.command = argument;
        } else {
            return Usage(QStringLiteral("unexpected argument ") + argument);
        }
    }
    if ((options.pinFd >= 0 || options.newPinFd >= 0) && options.pinStdin) {
        return Usage(QStringLiteral("--pin-fd and --pin-stdin exclude each other"));
    }
    return std::nullopt;
}

// A PIN in the environment is refused as one on the command line is: the environment is
// handed to every child and readable in /proc.
std::optional<int> RefuseSecretsInEnvironment() {
    for (const char* name : {"USBKEY_PIN", "USBKEY_SO_PIN", "USBKEY_PASSWORD"}) {
        if (qEnvironmentVariableIsSet(name)) {
            return Usage(Text(Res::K_Cli_Secret_Argument) + QStringLiteral(" (") + QLatin1String(name) +
                         u')');
        }
    }
    return std::nullopt;
}

// The result of an operation in both forms: the readable lines, and the JSON object.
struct Report {
    QJsonObject json;
    QStringList lines;
    int exit = ExitOk;
};

// The readable form of an object's fields: one "name: value" line each.
void AppendFields(QStringList& lines, const QJsonObject& object, const QString& indent) {
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        lines.append(indent + it.key() + QStringLiteral(": ") + it.value().toVariant().toString());
    }
}

Report Failure(int exit, const QString& message, int32_t status = 0) {
    Report report;
    report.exit = exit;
    report.json.insert(QStringLiteral("error"), message);
    if (status != 0) {
        report.json.insert(QStringLiteral("status"), StatusName(status));
    }
    report.lines.append(message);
    return report;
}

struct FoundKey {
    int32_t handle = -1;
    KeyIdentity identity;
};

QByteArray Field(const char* data) {
    return QByteArray(data).trimmed();
}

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
        keys.push_back({key,
                        {Field(info.SerialNumber.data()), Field(info.Label.data()),
                         Field(info.Manufacturer.data()), Field(info.Model.data())}});
    }
    return Status::Ok;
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

// The one key the name picks; with no name, the one key plugged in.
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
    if (options.pinStdin) {
        return pin.ReadFromFd(0);
    }
    return pin.ReadFromTerminal(Text(Res::K_Cli_Pin_Prompt));
}

// The PIN's state before a try: a refusal when the key is busy or has blocked the PIN.
std::optional<Report> RefusedByPinState(int32_t key) {
    TPinState state;
    switch (ReadPinOutcome(key, kPinTypeUser, state)) {
    case PinOutcome::KeyBusy:
        return Failure(ExitKeyBusy, Text(Res::K_Key_In_Use), Status::KeyInUse);
    case PinOutcome::Blocked:
        return Failure(ExitPinBlocked, Text(Res::K_Dead), Status::PinLocked);
    default:
        return std::nullopt;
    }
}

// The try of a PIN and its verdict, told as a report; none when the key took it.
std::optional<Report> TryUserPin(int32_t key, const QString& pin) {
    const PinTryResult result = TryPin(key, kPinTypeUser, pin);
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
    const bool gone = result.status == Status::DeviceRemoved || result.status == Status::TokenNotPresent ||
                      result.status == Status::KeyGone;
    return Failure(gone ? ExitKeyBusy : ExitRefused, WithStatus(Text(Res::K_PIN_Error), result.status),
                   result.status);
}

// The PIN check as the window runs it: the state, then the PIN read and tried.
std::optional<Report> CheckUserPin(int32_t key, const Options& options) {
    if (std::optional<Report> refused = RefusedByPinState(key)) {
        return refused;
    }
    Secret pin;
    if (!ReadPin(options, pin)) {
        return Failure(ExitUsage, Text(Res::K_Cli_No_Secret));
    }
    return TryUserPin(key, pin.text());
}

Report Done(const FoundKey& key, const QString& message) {
    Report report;
    report.json = KeyJson(key.identity);
    report.json.insert(QStringLiteral("result"), QStringLiteral("ok"));
    report.lines.append(message);
    return report;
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

Report RunExport(const FoundKey& key, const Options& options) {
    const std::optional<int32_t> kind = KindOf(options.kind);
    std::vector<uint8_t> der;
    int32_t length = 0;
    if (const int32_t status = ReadCertData(key.handle, options.container, *kind, der, length); status != 0) {
        return Failure(ExitRefused, WithStatus(Text(Res::K_GetKeyCert_Error), status), status);
    }
    // Written aside and put in place in one step: a failed write leaves what was there.
    QSaveFile file(options.out);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char*>(der.data()), length) != length || !file.commit()) {
        return Failure(ExitFile, file.errorString() + QStringLiteral(": ") + options.out);
    }
    Report report = Done(key, Text(Res::K_Cli_Written) + QStringLiteral(": ") + options.out);
    report.json.insert(QStringLiteral("file"), options.out);
    report.json.insert(QStringLiteral("sha256"),
                       QString::fromLatin1(QCryptographicHash::hash(QByteArrayView(der.data(), length),
                                                                    QCryptographicHash::Sha256)
                                               .toHex()));
    return report;
}

// The new PIN: from its descriptor, the second line of standard input, or typed twice.
std::optional<Report> ReadNewPin(const Options& options, Secret& newPin) {
    if (options.newPinFd >= 0) {
        return newPin.ReadFromFd(options.newPinFd)
                   ? std::nullopt
                   : std::optional(Failure(ExitUsage, Text(Res::K_Cli_No_Secret)));
    }
    if (options.pinStdin) {
        return newPin.ReadFromFd(0) ? std::nullopt
                                    : std::optional(Failure(ExitUsage, Text(Res::K_Cli_No_Secret)));
    }
    Secret again;
    if (!newPin.ReadFromTerminal(Text(Res::K_Cli_New_Pin_Prompt)) ||
        !again.ReadFromTerminal(Text(Res::K_Cli_Confirm_Pin_Prompt))) {
        return Failure(ExitUsage, Text(Res::K_Cli_No_Secret));
    }
    if (newPin.text() != again.text()) {
        return Failure(ExitUsage, Text(Res::S_PIN_equal));
    }
    return std::nullopt;
}

Report RunChangePin(const FoundKey& key, const Options& options) {
    if (std::optional<Report> refused = RefusedByPinState(key.handle)) {
        return *refused;
    }
    Secret oldPin;
    const bool read = options.pinFd >= 0 ? oldPin.ReadFromFd(options.pinFd)
                      : options.pinStdin ? oldPin.ReadLineFromFd(0)
                                         : oldPin.ReadFromTerminal(Text(Res::K_Cli_Pin_Prompt));
    if (!read) {
        return Failure(ExitUsage, Text(Res::K_Cli_No_Secret));
    }
    Secret newPin;
    if (std::optional<Report> refused = ReadNewPin(options, newPin)) {
        return *refused;
    }
    // The key's bounds count bytes of the code page, not characters.
    TZ8Info info;
    if (const int32_t status = GetKeyInfo(key.handle, info); status != 0) {
        return Failure(ExitRefused, WithStatus(Text(Res::K_GetKeyInfo_Error), status), status);
    }
    const auto length = static_cast<int32_t>(ToCodePageSecret(newPin.text()).size());
    if (length < info.MinPinLen || length > info.MaxPinLen) {
        return Failure(
            ExitUsage,
            QStringLiteral("%1(%2--%3)").arg(Text(Res::UPIN_E2)).arg(info.MinPinLen).arg(info.MaxPinLen));
    }
    if (std::optional<Report> refused = TryUserPin(key.handle, oldPin.text())) {
        return *refused;
    }
    const int32_t status = ChangeUserPin(key.handle, oldPin.text(), newPin.text());
    KeyLogout(key.handle);
    if (status != 0) {
        return Failure(ExitRefused, WithStatus(Text(Res::K_Set_No), status), status);
    }
    return Done(key, Text(Res::K_Set_Yes));
}

Report RunRename(const FoundKey& key, const Options& options) {
    if (std::optional<Report> refused = RefusedByPinState(key.handle)) {
        return *refused;
    }
    const QString label = options.label->trimmed();
    if (label.isEmpty() || label.toUtf8().size() > kMaxKeyLabelBytes) {
        return Failure(ExitUsage, Text(Res::K_Len_Error));
    }
    if (const int32_t status = SetKeyLabel(key.handle, label); status != 0) {
        return Failure(ExitRefused, WithStatus(Text(Res::K_Set_No), status), status);
    }
    KeyIdentity renamed = key.identity;
    renamed.label = label.toUtf8();
    return Done({key.handle, renamed}, Text(Res::K_Set_Yes));
}

Report RunList(const std::vector<FoundKey>& keys) {
    Report report;
    QJsonArray listed;
    for (const FoundKey& key : keys) {
        listed.append(KeyJson(key.identity));
        report.lines.append(KeyLine(key.identity));
    }
    report.json.insert(QStringLiteral("keys"), listed);
    return report;
}

Report RunInfo(const FoundKey& key) {
    TZ8Info info;
    if (const int32_t status = GetKeyInfo(key.handle, info); status != 0) {
        return Failure(ExitRefused, WithStatus(Text(Res::K_GetKeyInfo_Error), status), status);
    }
    TPinState pin;
    const PinOutcome state = ReadPinOutcome(key.handle, kPinTypeUser, pin);
    Report report;
    report.json = KeyJson(key.identity);
    const auto version = [](int32_t value) {
        return QStringLiteral("%1.%2").arg(value / 256).arg(value % 256);
    };
    report.json.insert(QStringLiteral("hardware_version"), version(info.HardwareVersion));
    report.json.insert(QStringLiteral("firmware_version"), version(info.FirmwareVersion));
    report.json.insert(QStringLiteral("total_space"), info.TotalSpace);
    report.json.insert(QStringLiteral("free_space"), info.FreeSpace);
    report.json.insert(QStringLiteral("pin_min_length"), info.MinPinLen);
    report.json.insert(QStringLiteral("pin_max_length"), info.MaxPinLen);
    report.json.insert(QStringLiteral("pin_tries_left"), pin.RemainingTries);
    report.json.insert(QStringLiteral("pin_max_tries"), pin.MaxTries);
    report.json.insert(QStringLiteral("pin_blocked"), state == PinOutcome::Blocked);
    report.json.insert(QStringLiteral("pin_must_change"), pin.MustChange == 1);
    AppendFields(report.lines, report.json, {});
    return report;
}

QJsonObject CertJson(int32_t key, const KeyIdentity& identity, const QString& container, int32_t kind) {
    auto record = std::make_unique<TZ8CertInfo>();
    QJsonObject cert;
    cert.insert(QStringLiteral("kind"),
                kind == kCertKindExchange ? QStringLiteral("exchange") : QStringLiteral("signature"));
    const int32_t status = ReadCertInfo(key, container, kind, *record);
    const bool privateKey = ProbePrivateKey(key, container, kind) == 0;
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

Report RunCerts(const FoundKey& key) {
    TZ8Info info;
    if (const int32_t status = LoadContainerNames(key.handle, info); status != 0) {
        return Failure(ExitRefused, WithStatus(Text(Res::K_GetKeyCert_Error), status), status);
    }
    Report report;
    report.json = KeyJson(key.identity);
    QJsonArray containers;
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    for (int i = 0; i < count; ++i) {
        const QString& name = info.ContainerNames[i];
        report.lines.append(name);
        QJsonArray certs;
        for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
            const QJsonObject cert = CertJson(key.handle, key.identity, name, kind);
            if (cert.isEmpty()) {
                continue;
            }
            certs.append(cert);
            AppendFields(report.lines, cert, QStringLiteral("    "));
            report.lines.append(QString());
        }
        containers.append(
            QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("certificates"), certs}});
    }
    report.json.insert(QStringLiteral("containers"), containers);
    return report;
}

int32_t StartModule(const Options& options) {
    if (!options.module.isEmpty()) {
        return InitTokenLibrary(options.module);
    }
    // The module the user picked in the window, else the language table's default.
    if (const std::optional<ModuleChoice> choice = ReadModuleChoice(); choice) {
        if (InitTokenLibrary(choice->path) == 0) {
            return 0;
        }
    }
    return InitTokenLibrary(ResStr(Res::PKCS11Name));
}

Report Run(const Command& command, const Options& options) {
    if (const int32_t status = StartModule(options); status != 0) {
        return Failure(ExitRefused, WithStatus(Text(Res::K_Module_Refused), status), status);
    }
    std::vector<FoundKey> keys;
    if (const int32_t status = Discover(keys); status != 0) {
        return Failure(ExitRefused, WithStatus(Text(Res::K_GetKeyInfo_Error), status), status);
    }
    if (!command.needsKey) {
        return RunList(keys);
    }
    Report failure;
    const std::optional<FoundKey> key = PickKey(keys, options.keyName, failure);
    if (!key) {
        return failure;
    }
    if (command.needsPin) {
        if (std::optional<Report> refused = CheckUserPin(key->handle, options)) {
            refused->json.insert(QStringLiteral("key"), KeyJson(key->identity));
            return *refused;
        }
    }
    const QString name = QLatin1String(command.name);
    if (name == QLatin1String("info")) {
        return RunInfo(*key);
    }
    if (name == QLatin1String("change-pin")) {
        return RunChangePin(*key, options);
    }
    if (name == QLatin1String("rename")) {
        return RunRename(*key, options);
    }
    Report report = name == QLatin1String("certs")    ? RunCerts(*key)
                    : name == QLatin1String("export") ? RunExport(*key, options)
                                                      : Done(*key, Text(Res::K_Cli_Pin_Taken));
    KeyLogout(key->handle);
    return report;
}

} // namespace

int main(int argc, char** argv) {
    KeepSecretsOutOfCoreDumps();
    // A reader that goes away ends in a file error that a script can see, not a signal.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    LoadLocaleLanguage();

    Options options;
    if (const std::optional<int> refused = ParseArguments(QCoreApplication::arguments(), options)) {
        return *refused;
    }
    const Command* command = options.command.isEmpty() ? nullptr : FindCommand(options.command);
    if (options.help) {
        PrintHelp(command);
        return std::fflush(stdout) == 0 && !g_outputFailed ? ExitOk : ExitFile;
    }
    if (command == nullptr) {
        return Usage(options.command.isEmpty() ? QStringLiteral("no command given")
                                               : QStringLiteral("unknown command ") + options.command);
    }
    if (const std::optional<int> refused = RefuseSecretsInEnvironment()) {
        return *refused;
    }
    const bool changesPin = options.command == QLatin1String("change-pin");
    if ((options.pinFd >= 0 || options.pinStdin) && !command->needsPin && !changesPin) {
        return Usage(QStringLiteral("'usbkey %1' reads no PIN").arg(options.command));
    }
    if (options.newPinFd >= 0 && !changesPin) {
        return Usage(QStringLiteral("'usbkey %1' reads no new PIN").arg(options.command));
    }
    if (options.command == QLatin1String("export") &&
        (options.container.isEmpty() || !KindOf(options.kind) || options.out.isEmpty())) {
        return Usage(
            QStringLiteral("'usbkey export' needs --container, --kind exchange|signature and --out"));
    }
    if (options.command == QLatin1String("rename") && !options.label) {
        return Usage(QStringLiteral("'usbkey rename' needs --label"));
    }

    const Report report = Run(*command, options);
    if (report.exit != ExitOk) {
        for (const QString& line : report.lines) {
            Err(line);
        }
    }
    if (options.json) {
        OutJson(report.json);
    } else if (report.exit == ExitOk) {
        for (const QString& line : report.lines) {
            Out(line);
        }
    }
    if (std::fflush(stdout) != 0 || g_outputFailed) {
        Err(Text(Res::K_Cli_Output_Failed));
        return ExitFile;
    }
    return report.exit;
}
