// The key holder's commands that change the key: change-pin, rename.

#include "CallRVZ8ProApis.h"
#include "Cli.h"
#include "CodePage.h"
#include "Secret.h"
#include "SecretBytes.h"
#include "TokenRecords.h"

namespace usbkey::cli {

namespace {

// The new PIN: from its descriptor, the second line of standard input, or typed twice.
std::optional<Report> ReadNewPin(const Options& options, Secret& newPin) {
    if (const int fd = options.FdOf("--new-pin-fd"); fd >= 0) {
        return newPin.ReadFromFd(fd) ? std::nullopt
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

Report RunChangePin(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    if (std::optional<Report> refused = RefusedByPinState(key.handle, kPinTypeUser)) {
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
        return Refused(Text(Res::K_GetKeyInfo_Error), status);
    }
    const auto length = static_cast<int32_t>(ToCodePageSecret(newPin.text()).size());
    if (length < info.MinPinLen || length > info.MaxPinLen) {
        return Failure(
            ExitUsage,
            QStringLiteral("%1(%2--%3)").arg(Text(Res::UPIN_E2)).arg(info.MinPinLen).arg(info.MaxPinLen));
    }
    if (std::optional<Report> refused = TryKeyPin(key.handle, kPinTypeUser, oldPin.text())) {
        return *refused;
    }
    const int32_t status = ChangeUserPin(key.handle, oldPin.text(), newPin.text());
    KeyLogout(key.handle);
    if (status != 0) {
        return Refused(Text(Res::K_Set_No), status);
    }
    return Done(key, Text(Res::K_Set_Yes));
}

Report RunRename(const Context& context) {
    const FoundKey& key = *context.key;
    if (std::optional<Report> refused = RefusedByPinState(key.handle, kPinTypeUser)) {
        return *refused;
    }
    const QString label = context.options.TextOf("--label").trimmed();
    if (label.isEmpty() || label.toUtf8().size() > kMaxKeyLabelBytes) {
        return Failure(ExitUsage, Text(Res::K_Len_Error));
    }
    if (const int32_t status = SetKeyLabel(key.handle, label); status != 0) {
        return Refused(Text(Res::K_Set_No), status);
    }
    KeyIdentity renamed = key.identity;
    renamed.label = label.toUtf8();
    return Done({key.handle, renamed}, Text(Res::K_Set_Yes));
}

} // namespace

void AddHolderCommands(std::vector<Command>& commands) {
    commands.push_back(
        {.name = "change-pin",
         .usage = "usbkey change-pin [--key NAME] [--pin-fd N --new-pin-fd M | --pin-stdin] [--json]",
         .summary = "Changes the user PIN, after checking the old one.",
         .readsPin = true,
         .options = {{"--new-pin-fd", OptionSpec::Fd,
                      "read the new PIN from descriptor N (read once, then closed); with --pin-stdin, "
                      "the old PIN is the first line of standard input and the new one the second; "
                      "without either, both are asked on the terminal without echo, the new one twice"}},
         .run = RunChangePin});
    commands.push_back({.name = "rename",
                        .usage = "usbkey rename [--key NAME] --label TEXT [--json]",
                        .summary = "Gives the key a new label (at most 31 bytes).",
                        .options = {{"--label", OptionSpec::Text, "the new label, UTF-8"}},
                        .check =
                            [](const Options& options) {
                                return options.texts.contains(QStringLiteral("--label"))
                                           ? QString()
                                           : QStringLiteral("'usbkey rename' needs --label");
                            },
                        .run = RunRename});
}

} // namespace usbkey::cli
