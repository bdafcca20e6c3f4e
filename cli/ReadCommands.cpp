// The commands that read what the keys hold: list, info, certs, login, export.

#include "CallRVZ8ProApis.h"
#include "Cli.h"
#include "PinTry.h"
#include "TokenRecords.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QSaveFile>
#include <algorithm>
#include <memory>

namespace usbkey::cli {

namespace {

// Works from context.keys alone: list is registered without a need for a key, so Run passes a null
// context.key. With nothing plugged in, the JSON still carries an empty "keys" array and the text
// has no lines.
Report RunList(const Context& context) {
    Report report;
    QJsonArray listed;
    for (const FoundKey& key : context.keys) {
        listed.append(KeyJson(key.identity));
        report.lines.append(KeyLine(key.identity));
    }
    report.json.insert(QStringLiteral("keys"), listed);
    return report;
}

// Run has picked a key before it calls this, which is why context.key is dereferenced without a
// test.
Report RunInfo(const Context& context) {
    const FoundKey& key = *context.key;
    TZ8Info info;
    if (const int32_t status = GetKeyInfo(key.handle, info); status != 0) {
        return Refused(Text(Res::K_GetKeyInfo_Error), status);
    }
    TPinState pin;
    // The outcome does not end the command, whatever it is: it decides only pin_blocked, while the
    // counts below come from the state in `pin`.
    const PinOutcome state = ReadPinOutcome(key.handle, kPinTypeUser, pin);
    Report report;
    report.json = KeyJson(key.identity);
    // The high part is the major number and the low byte the minor one: 515 is 2 * 256 + 3 and
    // shows as "2.3".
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
    // The text lines are made from the JSON object, so this stays after the last insert; a field
    // added later would be missing from the plain output.
    AppendFields(report.lines, report.json, {});
    return report;
}

// Run has checked the user PIN by now and logs out afterwards. Each container is asked for its
// exchange and its signature certificate, and the text and the JSON are built side by side.
Report RunCerts(const Context& context) {
    const FoundKey& key = *context.key;
    TZ8Info info;
    if (const int32_t status = LoadContainerNames(key.handle, info); status != 0) {
        return Refused(Text(Res::K_GetKeyCert_Error), status);
    }
    Report report;
    report.json = KeyJson(key.identity);
    QJsonArray containers;
    // The count comes from the token library and indexes a fixed number of names, so it is held to
    // that range: -1 gives no rounds at all, and a count above kMaxContainerNames stops at the
    // last name.
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    for (int i = 0; i < count; ++i) {
        const QString& name = info.ContainerNames[i];
        report.lines.append(name);
        QJsonArray certs;
        for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
            const QJsonObject cert = CertJson(key.handle, key.identity, name, kind);
            // An empty object stands for no certificate of this kind. A container with only a
            // signature certificate ends with one array element, and one with neither kind is
            // still listed, with an empty array.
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

Report RunExport(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    const std::optional<int32_t> kind = KindOf(options.TextOf("--kind"));
    const QString out = options.TextOf("--out");
    std::vector<uint8_t> der;
    int32_t length = 0;
    // `kind` can be dereferenced because the command's check, run by main before this, refuses a
    // --kind that KindOf does not know. `length` is the certificate's size and is used below in
    // place of der.size().
    if (const int32_t status = ReadCertData(key.handle, options.TextOf("--container"), *kind, der, length);
        status != 0) {
        return Refused(Text(Res::K_GetKeyCert_Error), status);
    }
    // Written aside and put in place in one step: a failed write leaves what was there.
    QSaveFile file(out);
    // The order matters: commit() is reached only after a full write. When opening or writing
    // fails, the QSaveFile goes out of scope uncommitted and drops its temporary file.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char*>(der.data()), length) != length || !file.commit()) {
        return Failure(ExitFile, file.errorString() + QStringLiteral(": ") + out);
    }
    Report report = Done(key, Text(Res::K_Cli_Written) + QStringLiteral(": ") + out);
    report.json.insert(QStringLiteral("file"), out);
    // Hashed over the same `length` bytes that were written, so a script can compare it with the
    // file's own SHA-256.
    report.json.insert(QStringLiteral("sha256"),
                       QString::fromLatin1(QCryptographicHash::hash(QByteArrayView(der.data(), length),
                                                                    QCryptographicHash::Sha256)
                                               .toHex()));
    return report;
}

} // namespace

void AddReadCommands(std::vector<Command>& commands) {
    // A listing has to work with no key or with several plugged in, so Run must not try to pick
    // one.
    commands.push_back({.name = "list",
                        .usage = "usbkey list [--json]",
                        .summary = "Lists the keys plugged in, each with its PKCS#11 URI.",
                        .needsKey = false,
                        .run = RunList});
    commands.push_back({.name = "info",
                        .usage = "usbkey info [--key NAME] [--json]",
                        .summary = "Shows what the key reports and the state of its user PIN.",
                        .run = RunInfo});
    commands.push_back({.name = "certs",
                        .usage = "usbkey certs [--key NAME] [--pin-fd N | --pin-stdin] [--json]",
                        .summary = "Lists the key's containers and their certificates (after the user PIN).",
                        .needsPin = true,
                        .readsPin = true,
                        .run = RunCerts});
    // The work is done before the lambda runs: Run calls CheckUserPin first and returns its report
    // when the PIN is refused, so getting here means that the PIN was taken.
    commands.push_back(
        {.name = "login",
         .usage = "usbkey login [--key NAME] [--pin-fd N | --pin-stdin] [--json]",
         .summary = "Checks the user PIN; a wrong PIN shows the tries left.",
         .needsPin = true,
         .readsPin = true,
         .run = [](const Context& context) { return Done(*context.key, Text(Res::K_Cli_Pin_Taken)); }});
    // The check runs in main before the module is loaded or a PIN is read, so an incomplete
    // command line costs no PIN try.
    commands.push_back(
        {.name = "export",
         .usage = "usbkey export [--key NAME] --container NAME --kind exchange|signature --out FILE "
                  "[--pin-fd N | --pin-stdin] [--json]",
         .summary = "Writes a certificate's DER bytes, exactly as the key holds them, to FILE.",
         .needsPin = true,
         .readsPin = true,
         .options = {{"--container", OptionSpec::Text, "the container, as 'usbkey certs' lists it"},
                     {"--kind", OptionSpec::Text, "exchange or signature"},
                     {"--out", OptionSpec::Text, "the file written (aside first, then put in place)"}},
         .check =
             [](const Options& options) {
                 // A missing --kind reads like an unknown one, as KindOf gives no value for it. An
                 // empty result means the options are in order; other text becomes the usage
                 // error.
                 return options.TextOf("--container").isEmpty() || !KindOf(options.TextOf("--kind")) ||
                                options.TextOf("--out").isEmpty()
                            ? QStringLiteral("'usbkey export' needs --container, --kind exchange|signature "
                                             "and --out")
                            : QString();
             },
         .run = RunExport});
}

} // namespace usbkey::cli
