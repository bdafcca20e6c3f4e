// The administrator's commands: init, change-so-pin, unblock, write-iso.

#include "CallRVZ8ProApis.h"
#include "Cli.h"
#include "InitSteps.h"
#include "IsoImage.h"
#include "PinTry.h"
#include "PlatformError.h"
#include "Progress.h"
#include "Secret.h"
#include "Status.h"
#include "TokenRecords.h"

#include <QByteArray>
#include <QJsonObject>
#include <memory>
#include <string_view>
#include <unistd.h>

namespace usbkey::cli {

namespace {

// Where a secret comes from: the descriptor of its option, its line of standard input, or
// the terminal (asked twice when `again` is given, for a PIN being set).
SecretFrom SourceOf(const Options& options, const char* fdOption, Res::Key prompt,
                    std::optional<Res::Key> again = std::nullopt) {
    // The second prompt stays empty for a secret that already exists and is typed once. A negative
    // descriptor stands for an option not given, as the >= 0 tests in RunInit show.
    return {options.FdOf(fdOption), options.pinStdin, prompt, again};
}

// The SO PIN's state, then the SO PIN read and tried as a counted try.
std::optional<Report> CheckSoPin(int32_t key, const SecretFrom& source, Secret& soPin) {
    // The state comes first, so a key that refuses the SO PIN ends the command before anything is
    // typed or read.
    if (std::optional<Report> refused = RefusedByPinState(key, kPinTypeSo)) {
        return refused;
    }
    // A secret that could not be read returns before TryKeyPin, so it costs no try.
    if (std::optional<Report> unread = ReadSecretFrom(source, soPin)) {
        return unread;
    }
    // An empty result means the key accepted the PIN. The caller then holds the SO PIN in `soPin`
    // for its next call and must log the key out on every way out.
    return TryKeyPin(key, kPinTypeSo, soPin.text());
}

// Asks the key each time instead of keeping a state, so a call made after a change reports the
// tries as they stand then. Only a Locked value of exactly 1 counts as blocked.
QJsonObject PinStateJson(int32_t key, int32_t pinType) {
    TPinState state;
    GetPinState(key, pinType, state);
    return {{QStringLiteral("tries_left"), state.RemainingTries},
            {QStringLiteral("max_tries"), state.MaxTries},
            {QStringLiteral("blocked"), state.Locked == 1}};
}

// The old SO PIN is used twice: CheckSoPin tries it, so a wrong one is reported before a new one
// is asked for, and ChangeSoPin needs it again next to the new one. That is why `soPin` lives
// until the change is done.
Report RunChangeSoPin(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    Secret soPin;
    if (std::optional<Report> refused =
            CheckSoPin(key.handle, SourceOf(options, "--so-pin-fd", Res::Admin_label_OldSOPIN), soPin)) {
        return *refused;
    }
    Secret newSoPin;
    std::optional<Report> unread = ReadSecretFrom(
        SourceOf(options, "--new-so-pin-fd", Res::Admin_label_NewSOPIN1, Res::Admin_label_NewSOPIN2),
        newSoPin);
    // The key has accepted the SO PIN by now, so giving up here has to log out first. The return
    // above needs no logout, because there the PIN was not accepted.
    if (unread) {
        KeyLogout(key.handle);
        return *unread;
    }
    const int32_t status = ChangeSoPin(key.handle, soPin.text(), newSoPin.text());
    // Logging out before the status is looked at covers success and refusal with one call. The
    // status is already saved, so the logout cannot disturb what is reported.
    KeyLogout(key.handle);
    if (status != 0) {
        return Refused(Text(Res::Change_No), status);
    }
    Report report = Done(key, Text(Res::Change_Yes));
    report.json.insert(QStringLiteral("so_pin"), PinStateJson(key.handle, kPinTypeSo));
    return report;
}

// Only the SO PIN's state is checked beforehand. The user PIN's state is left alone, since a
// blocked user PIN is what this command is there to mend.
Report RunUnblock(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    Secret soPin;
    if (std::optional<Report> refused =
            CheckSoPin(key.handle, SourceOf(options, "--so-pin-fd", Res::Admin_label_SOPIN), soPin)) {
        return *refused;
    }
    Secret newPin;
    std::optional<Report> unread = ReadSecretFrom(
        SourceOf(options, "--new-pin-fd", Res::Admin_label_NewUPIN1, Res::Admin_label_NewUPIN2), newPin);
    // As in RunChangeSoPin, the accepted SO PIN makes a logout necessary on this early return.
    if (unread) {
        KeyLogout(key.handle);
        return *unread;
    }
    const int32_t status = ResetUserPin(key.handle, soPin.text(), newPin.text());
    KeyLogout(key.handle);
    if (status != 0) {
        return Refused(Text(Res::Change_No), status);
    }
    Report report = Done(key, Text(Res::Change_Yes));
    // Read after the reset, so the report shows the user PIN's new count of tries and not the one
    // the command started with.
    report.json.insert(QStringLiteral("user_pin"), PinStateJson(key.handle, kPinTypeUser));
    return report;
}

// --- init ---

// True when questions can be asked: standard input and the controlling terminal are one.
bool OnTerminal() {
    // Only standard input is tested, so redirected output does not change the answer. For a pipe,
    // a file or a closed descriptor isatty gives 0, which counts as no terminal.
    return ::isatty(STDIN_FILENO) == 1;
}

// A count that could not be made gives `counted` false and no numbers, so a script can tell it
// from a key with nothing to wipe, where `counted` is true and the numbers are 0.
QJsonObject WipesJson(const std::optional<FormatWipes>& wipes) {
    if (!wipes) {
        return {{QStringLiteral("counted"), false}};
    }
    return {{QStringLiteral("counted"), true},
            {QStringLiteral("key_pairs"), wipes->keyPairs},
            {QStringLiteral("secret_keys"), wipes->secretKeys},
            {QStringLiteral("data_objects"), wipes->dataObjects},
            {QStringLiteral("other_objects"), wipes->otherObjects},
            {QStringLiteral("private_unseen"), wipes->privateUnseen}};
}

// Expects a result other than Read: whatever is neither Missing nor TooLarge is reported as
// unreadable.
Report ProfileFailure(ProfileRead read, const QString& path) {
    const Res::Key text = read == ProfileRead::Missing    ? Res::K_Cli_File_Missing
                          : read == ProfileRead::TooLarge ? Res::K_Cli_Profile_Too_Large
                                                          : Res::K_Cli_File_Unreadable;
    Report report = Failure(ExitFile, Text(text) + QStringLiteral(": ") + path);
    report.json.insert(QStringLiteral("file"), path);
    return report;
}

// Profile, names, consent and PIN values are all settled before InitialiseFromProfile, so bad
// input ends the command while the key still has its contents. The SO PIN is not tried here with
// CheckSoPin; InitialiseFromProfile takes it and hands its verdict back in the result.
Report RunInit(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    const QString path = options.TextOf("--profile");
    TZ8ProBaseInfo profile;
    if (const ProfileRead read = ReadProfileFile(path, profile); read != ProfileRead::Read) {
        return ProfileFailure(read, path);
    }
    // Replaced before the names are checked, so a profile without LabelName will do when the
    // option gives one. The manufacturer can come only from the profile.
    if (options.Has("--label")) {
        profile.LabelName = options.TextOf("--label");
    }
    if (profile.LabelName.isEmpty() || profile.Manufacture.isEmpty()) {
        return Failure(ExitUsage, Text(Res::K_Cli_Init_Needs_Names));
    }
    const bool confirmed = options.FlagOf("--yes");
    // Without --yes the wipe must be confirmed by a question further down. Where none can be
    // asked, the command stops here, before it reads any PIN.
    if (!confirmed && !OnTerminal()) {
        return Failure(ExitUsage, Text(Res::K_Cli_Needs_Yes));
    }
    if (std::optional<Report> refused = RefusedByPinState(key.handle, kPinTypeSo)) {
        return *refused;
    }

    // The profile's PINs stand in for any that is not given, as they fill the window's fields.
    const bool blank = KeyIsBlank(key.handle);
    Secret soPin;
    Secret userPin;
    Secret newSoPin;
    // A blank key has no SO PIN yet, so the one typed is being set and gets the second prompt. On
    // a key in use it is the current one, and one prompt is enough.
    if (std::optional<Report> unread =
            ReadSecretFrom(SourceOf(options, "--so-pin-fd", Res::Admin_label_SOPIN,
                                    blank ? std::optional(Res::Admin_label_NewSOPIN2) : std::nullopt),
                           soPin, profile.DefaultSoPin.view())) {
        return *unread;
    }
    // This PIN is new on any key, so the second prompt is always given. With standard input it is
    // the second line, so this read must stay between those of the two SO PINs.
    if (std::optional<Report> unread = ReadSecretFrom(
            SourceOf(options, "--user-pin-fd", Res::Admin_label_UPIN, Res::Admin_label_NewUPIN2), userPin,
            profile.DefaultUserPin.view())) {
        return *unread;
    }
    // A new SO PIN is optional: from its descriptor or its line, or asked on a terminal when no
    // descriptor gives the PINs (nothing typed keeps the SO PIN). A blank key's SO PIN was new
    // already.
    if (options.FdOf("--new-so-pin-fd") >= 0 || options.pinStdin) {
        const SecretFrom source = SourceOf(options, "--new-so-pin-fd", Res::Admin_label_NewSOPIN1);
        // The descriptor wins over standard input when both are there. Otherwise this takes the
        // third line, which is right only after the two reads above have used theirs.
        if (source.fd >= 0 ? !newSoPin.ReadFromFd(source.fd) : !newSoPin.ReadLineFromFd(STDIN_FILENO)) {
            return Failure(ExitUsage, Text(Res::K_Cli_No_Secret));
        }
    } else if (options.fds.isEmpty() && !blank && OnTerminal()) {
        if (std::optional<Report> unread =
                ReadTypedSecret(newSoPin, Res::K_Cli_New_So_Pin_Optional, Res::Admin_label_NewSOPIN2)) {
            return *unread;
        }
    }
    // The values are checked against the SO PIN the key will end with: the new one if there is
    // one, otherwise the first one read.
    const QString& finalSoPin = newSoPin.text().isEmpty() ? soPin.text() : newSoPin.text();
    if (const InitRefusal refusal = CheckInitValues(profile, finalSoPin, userPin.text());
        refusal != InitRefusal::None) {
        return Failure(ExitUsage, InitRefusalText(refusal));
    }

    // Stays empty when the count fails. With --yes that does not stop the wipe; the report then
    // just says that nothing was counted.
    std::optional<FormatWipes> wipes;
    if (confirmed) {
        FormatWipes counted;
        if (CountFormatWipes(key.handle, counted) == 0) {
            wipes = counted;
        }
    } else if (!ConfirmFormatWipe(key.handle, AskOnTerminal, &wipes)) {
        return Failure(ExitUsage, Text(Res::K_Cli_Init_Declined));
    }

    const InitResult result =
        InitialiseFromProfile(key.handle, profile, soPin.text(), userPin.text(), newSoPin.text());
    if (!result.initialised) {
        if (std::optional<Report> refused = PinVerdict(result.soPin, InitFailureText(result.status))) {
            return *refused;
        }
    }
    // The wipe may give the key a new serial; what names it now is read again.
    FoundKey initialised = key;
    TZ8Info info;
    if (GetKeyInfo(key.handle, info) == 0) {
        initialised.identity = IdentityOf(info);
    }
    // A key can be initialised and still give a status other than 0. The report is then a refusal
    // with the text for a kept SO PIN, while `initialised` is true and `so_pin_changed` false.
    Report report = result.status == 0 ? Done(initialised, Text(Res::Change_Yes))
                                       : Refused(Text(Res::K_Cli_Init_So_Pin_Kept), result.status);
    if (result.status != 0) {
        report.json.insert(QStringLiteral("key"), KeyJson(initialised.identity));
    }
    report.json.insert(QStringLiteral("initialised"), true);
    // Giving the current SO PIN again as the new one counts as no change.
    report.json.insert(QStringLiteral("so_pin_changed"),
                       result.status == 0 && !newSoPin.text().isEmpty() && newSoPin.text() != soPin.text());
    report.json.insert(QStringLiteral("wiped"), WipesJson(wipes));
    report.json.insert(QStringLiteral("user_pin"), PinStateJson(key.handle, kPinTypeUser));
    report.json.insert(QStringLiteral("so_pin"), PinStateJson(key.handle, kPinTypeSo));
    return report;
}

// --- write-iso ---

// What the CD-ROM area holds after a write that ended early.
QString AreaText(const IsoImageWriter& image, int32_t status) {
    // Damage is tested before the sector count, since it holds however much was written. In the
    // last case bytes become KiB: two chunks of 64 KiB are 131072 bytes, shown as 128.
    if (status == Status::CdromDamaged) {
        return Text(Res::K_Cli_Iso_Damaged);
    }
    if (image.sectorsWritten() == 0) {
        return Text(Res::K_Cli_Iso_Unchanged);
    }
    return Text(Res::K_Cli_Iso_Stopped).arg(image.bytesWritten() / 1024);
}

// The fixed words for scripts, chosen in the same order as in AreaText so that both agree. `whole`
// is looked at last: with no sector written the area is "unchanged" whatever its value.
QString AreaName(const IsoImageWriter& image, int32_t status, bool whole) {
    if (status == Status::CdromDamaged) {
        return QStringLiteral("damaged");
    }
    if (image.sectorsWritten() == 0) {
        return QStringLiteral("unchanged");
    }
    return whole ? QStringLiteral("image") : QStringLiteral("partial");
}

Report RunWriteIso(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    const QString path = options.TextOf("--image");
    const auto fileFailure = [&path](const QString& text) {
        Report report = Failure(ExitFile, text + QStringLiteral(": ") + path);
        report.json.insert(QStringLiteral("file"), path);
        return report;
    };
    // Missing and oversized files get their own messages here; a file that passes but cannot be
    // opened is caught below.
    switch (CheckIsoFile(path)) {
    case IsoFileCheck::Missing:
        return fileFailure(Text(Res::ISOFile_error));
    case IsoFileCheck::TooLarge:
        return fileFailure(Text(Res::K_Len_Error) + QStringLiteral("(0--2MB)"));
    case IsoFileCheck::Ok:
        break;
    }
    // Opened before the PIN is tried: an image that cannot be read costs no try.
    std::unique_ptr<IsoImageWriter> image;
    try {
        image = std::make_unique<IsoImageWriter>(path);
    } catch (const PlatformError&) {
        return fileFailure(Text(Res::K_Cli_File_Unreadable));
    }
    // Nothing needs a logout if this refuses. Once it passes, the ways out of the write loop all
    // lead to the KeyLogout below it.
    if (std::optional<Report> refused = CheckUserPin(key.handle, options)) {
        return *refused;
    }

    int32_t status = 0;
    bool interrupted = false;
    QString readError;
    {
        // The block limits the watch and the progress line to the write itself: both are destroyed
        // before the logout and before the report is built.
        const InterruptWatch watch;
        ProgressLine progress(Text(Res::K_Cli_Iso_Writing), options.json);
        progress.Show(0, image->size() / 1024, QStringLiteral("KiB"));
        try {
            // The interrupt is looked at before the next chunk is fetched, so a chunk under way is
            // finished and the counts match what was written.
            while (!(interrupted = InterruptWatch::Requested()) && image->Next()) {
                if ((status = image->WriteChunk(key.handle)) != 0) {
                    break;
                }
                progress.Show(image->bytesWritten() / 1024, image->size() / 1024, QStringLiteral("KiB"));
            }
        } catch (const PlatformError& error) {
            readError = error.text();
        }
    }
    KeyLogout(key.handle);

    // Each of the three reasons ends the loop at once, so at most one of them is set and the
    // branches below cannot hide one behind another.
    const bool whole = status == 0 && !interrupted && readError.isEmpty();
    Report report;
    if (whole) {
        report = Done(key, Text(Res::ISO_Down_Yes));
    } else if (status != 0) {
        report = Refused(Text(Res::ISo_Down_No), status);
    } else if (!readError.isEmpty()) {
        report = Failure(ExitFile, readError);
    } else {
        report = Failure(ExitInterrupted, Text(Res::ISo_Down_No));
    }
    // An incomplete write also says what is left in the area. Refused and Failure are not given
    // the key, so its identity is added here.
    if (!whole) {
        report.lines.append(AreaText(*image, status));
        report.json.insert(QStringLiteral("key"), KeyJson(key.identity));
    }
    report.json.insert(QStringLiteral("image"), path);
    report.json.insert(QStringLiteral("image_bytes"), image->size());
    report.json.insert(QStringLiteral("bytes_written"), image->bytesWritten());
    report.json.insert(QStringLiteral("sectors_written"), image->sectorsWritten());
    report.json.insert(QStringLiteral("area"), AreaName(*image, status, whole));
    return report;
}

// Gives an empty string when the option is there, otherwise the complaint: for "init" and
// "--profile" it reads 'usbkey init' needs --profile. Only presence is tested, not whether the
// text is empty.
QString Needs(const Options& options, const char* command, const char* option) {
    return options.texts.contains(QLatin1String(option))
               ? QString()
               : QStringLiteral("'usbkey %1' needs %2").arg(QLatin1String(command), QLatin1String(option));
}

} // namespace

// The option names here must match the strings the run functions look up, and designated
// initialisers must keep the order in which Command declares its fields.
void AddAdminCommands(std::vector<Command>& commands) {
    // The order of lines promised for standard input is the order of the reads in RunInit, so the
    // two have to change together.
    commands.push_back(
        {.name = "init",
         .usage = "usbkey init --profile FILE [--key NAME] [--label TEXT] [--yes] [--so-pin-fd N] "
                  "[--user-pin-fd N] "
                  "[--new-so-pin-fd N | --pin-stdin] [--json]",
         .summary = "Initialises (wipes) the key from an initialisation profile.",
         .readsPin = true,
         .options =
             {{"--profile", OptionSpec::Text,
               "the initialisation profile (Initconfig.ini): it names the key (LabelName) and its "
               "manufacturer (manufacture), and may give the issuer, the retry counts and PIN length bounds "
               "(kept within 4..16 and 1..15) and the PINs (default_sopin, default_upin)"},
              {"--label", OptionSpec::Text, "the key's name instead of the profile's (at most 31 bytes)"},
              {"--yes", OptionSpec::Flag,
               "wipe without asking; needed when not on a terminal, where nothing can be asked"},
              {"--so-pin-fd", OptionSpec::Fd,
               "read the SO PIN from descriptor N: the key's current one, or the first one for a blank key"},
              {"--user-pin-fd", OptionSpec::Fd, "read the user PIN the key gets from descriptor N"},
              {"--new-so-pin-fd", OptionSpec::Fd,
               "read the SO PIN the key is to end with, when it is to change, from descriptor N"}},
         .stdinLines =
             "read the PINs from standard input, a line each: the SO PIN, the user PIN, and "
             "optionally a new SO PIN; an empty line takes the profile's value. Without descriptors "
             "or this option, a PIN the profile does not give is asked on the terminal without echo, and "
             "a new SO PIN too (nothing typed keeps the SO PIN)",
         .check = [](const Options& options) { return Needs(options, "init", "--profile"); },
         .run = RunInit});
    // No check is needed, because both PINs can be asked for when no option gives them.
    commands.push_back(
        {.name = "change-so-pin",
         .usage =
             "usbkey change-so-pin [--key NAME] [--so-pin-fd N --new-so-pin-fd M | --pin-stdin] [--json]",
         .summary = "Changes the SO PIN, after checking the old one.",
         .readsPin = true,
         .options = {{"--so-pin-fd", OptionSpec::Fd, "read the current SO PIN from descriptor N"},
                     {"--new-so-pin-fd", OptionSpec::Fd, "read the new SO PIN from descriptor N"}},
         .stdinLines = "read the current SO PIN and the new one from standard input, a line each; without "
                       "descriptors or this option, both are asked on the terminal without echo, the new one "
                       "twice",
         .run = RunChangeSoPin});
    commands.push_back(
        {.name = "unblock",
         .usage = "usbkey unblock [--key NAME] [--so-pin-fd N --new-pin-fd M | --pin-stdin] [--json]",
         .summary = "Sets a new user PIN with the SO PIN, which restores its tries.",
         .readsPin = true,
         .options = {{"--so-pin-fd", OptionSpec::Fd, "read the SO PIN from descriptor N"},
                     {"--new-pin-fd", OptionSpec::Fd, "read the new user PIN from descriptor N"}},
         .stdinLines = "read the SO PIN and the new user PIN from standard input, a line each; without "
                       "descriptors or this option, both are asked on the terminal without echo, the new one "
                       "twice",
         .run = RunUnblock});
    // RunWriteIso itself looks up only --image; the user PIN is left to CheckUserPin, which gets
    // the options whole.
    commands.push_back(
        {.name = "write-iso",
         .usage = "usbkey write-iso --image FILE [--key NAME] [--pin-fd N | --pin-stdin] [--json]",
         .summary = "Writes an ISO image (at most 2 MiB) to the key's CD-ROM area, after the user PIN.",
         .readsPin = true,
         .options = {{"--image", OptionSpec::Text,
                      "the image file; it replaces the area's image whole (Ctrl-C stops between chunks of "
                      "64 KiB and says what the area holds)"}},
         .check = [](const Options& options) { return Needs(options, "write-iso", "--image"); },
         .run = RunWriteIso});
}

} // namespace usbkey::cli
