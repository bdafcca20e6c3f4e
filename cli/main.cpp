// usbkey: the command-line companion of the window, over the same token library.

#include "CallRVZ8ProApis.h"
#include "Cli.h"
#include "CodePage.h"
#include "ModuleChoice.h"
#include "SecretBytes.h"

#include <QCoreApplication>
#include <algorithm>
#include <csignal>
#include <cstdio>

using namespace usbkey;
using namespace usbkey::cli;

namespace {

// Built once, on the first call, and not changed afterwards, so the pointers FindCommand hands out
// stay valid until the program ends. The order of the Add calls is the order in which the help
// lists the commands.
const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = [] {
        std::vector<Command> all;
        AddReadCommands(all);
        AddHolderCommands(all);
        AddAdminCommands(all);
        AddProvisionCommands(all);
        AddEnrolCommands(all);
        return all;
    }();
    return commands;
}

// The match is exact and case-sensitive. Null means an unknown name, which main reports once the
// whole command line has been parsed.
const Command* FindCommand(const QString& name) {
    for (const Command& command : Commands()) {
        if (name == QLatin1String(command.name)) {
            return &command;
        }
    }
    return nullptr;
}

// The language of the environment's locale, as the C library picks it: Chinese under a
// zh_CN locale, English otherwise.
void LoadLocaleLanguage() {
    // The first variable that is set and not empty decides, so an empty LC_ALL is passed over.
    // With LC_MESSAGES=en_US.UTF-8 and LANG=zh_CN.UTF-8 the language is English.
    QByteArray locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty()) {
            locale = value;
            break;
        }
    }
    // Only the start is compared, so zh_CN.UTF-8 and zh_CN.GB18030 both give Chinese, while zh_TW
    // gives English.
    LoadLanguageFile(LanguageFilePath(locale.startsWith("zh_CN") ? kLanguageChinese : kLanguageEnglish));
}

// One option's line of a command's help, its text wrapped under the option.
void PrintOption(const QString& option, const QString& help) {
    constexpr int kColumn = 20;
    constexpr int kWidth = 100;
    // Two spaces, the option padded to 17 and one more space make 20, the column where the help
    // text starts. A longer option is not cut; it pushes its first line of text to the right.
    QString line = QStringLiteral("  ") + option.leftJustified(kColumn - 3) + u' ';
    bool first = true;
    for (const QString& word : help.split(u' ', Qt::SkipEmptyParts)) {
        // Each word brings a trailing space, so this sum is the length the line would have once
        // that space is chopped: exactly 100 still fits. `first` keeps the first word beside its
        // option even when the two are too long together.
        if (!first && line.size() + word.size() > kWidth) {
            Out(line.chopped(1));
            line = QString(kColumn, u' ');
        }
        line += word + u' ';
        first = false;
    }
    Out(line.chopped(1));
}

// A null command prints the list of commands. Otherwise the shared options are shown only where
// the command takes them, so this has to keep step with what ParseArguments and main accept.
void PrintHelp(const Command* command) {
    if (command != nullptr) {
        Out(QStringLiteral("Usage: ") + QLatin1String(command->usage));
        Out(QLatin1String(command->summary));
        if (command->needsKey) {
            PrintOption(
                QStringLiteral("--key NAME"),
                QStringLiteral("the key by serial, label or PKCS#11 URI (pkcs11:token=...;serial=...); "
                               "may be left out while one key is plugged in"));
        }
        // A command with stdinLines describes its own standard input, and --pin-fd is left out for
        // it because main refuses that option there.
        if (command->readsPin && command->stdinLines != nullptr) {
            PrintOption(QStringLiteral("--pin-stdin"), QLatin1String(command->stdinLines));
        } else if (command->readsPin) {
            PrintOption(QStringLiteral("--pin-fd N"),
                        QStringLiteral("read the PIN from descriptor N (read once, then closed)"));
            PrintOption(QStringLiteral("--pin-stdin"),
                        QStringLiteral("read the PIN from standard input; without either, the PIN is asked "
                                       "on the terminal without echo"));
        }
        for (const OptionSpec& option : command->options) {
            const QString name = QLatin1String(option.name);
            // The placeholder mirrors what ParseArguments consumes: Text takes any value, Fd a
            // descriptor number, and a flag nothing.
            PrintOption(option.kind == OptionSpec::Text ? name + QStringLiteral(" VALUE")
                        : option.kind == OptionSpec::Fd ? name + QStringLiteral(" N")
                                                        : name,
                        QLatin1String(option.help));
        }
        PrintOption(QStringLiteral("--json"), QStringLiteral("one JSON object on standard output"));
        PrintOption(QStringLiteral("--module PATH"),
                    QStringLiteral("the PKCS#11 module to load instead of the configured one"));
        return;
    }
    Out(QStringLiteral("Usage: usbkey COMMAND [OPTIONS]\n\nCommands:"));
    for (const Command& each : Commands()) {
        // The negative width aligns the name to the left in 14 columns, so the summaries line up.
        Out(QStringLiteral("  %1 %2").arg(QLatin1String(each.name), -14).arg(QLatin1String(each.summary)));
    }
    Out(QStringLiteral("\n'usbkey COMMAND --help' describes a command; usbkey(1) lists the exit codes."));
}

// An option matches as a whole or up to its equals sign: "--pin" and "--pin=1234" are caught,
// while "--pin-fd" and "--pin-stdin" pass.
bool LooksLikeSecretOption(const QString& argument) {
    for (const char* name : {"--pin", "--so-pin", "--password", "--new-pin", "--new-so-pin", "--puk",
                             "--secret", "--challenge"}) {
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

// No value means go on; a value is the exit code of an error already told. An unknown command is
// not an error here: options.command is set while `command` stays null, and main tells the two
// apart.
std::optional<int> ParseArguments(const QStringList& arguments, Options& options, const Command*& command) {
    // Every argument, also an option's value: a URI after --key may carry a PIN too. The
    // secret is not repeated anywhere, not even in the message.
    if (std::any_of(arguments.begin() + 1, arguments.end(), LooksLikeSecretOption)) {
        return Usage(Text(Res::K_Cli_Secret_Argument));
    }
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // Moves `i` on, so the loop does not see the value again as an argument. The value is
        // taken whatever it looks like, even with a leading dash. `argument` stays bound to the
        // option, so messages still name it.
        const auto value = [&]() -> std::optional<QString> {
            if (i + 1 >= arguments.size()) {
                return std::nullopt;
            }
            return arguments[++i];
        };
        // A missing value, text that is not a number and a negative number all come back empty:
        // "3" gives 3, while "-1" and "x" give nothing.
        const auto descriptor = [&]() -> std::optional<int> {
            const std::optional<QString> given = value();
            bool number = false;
            const int fd = given ? given->toInt(&number) : -1;
            return number && fd >= 0 ? std::optional(fd) : std::nullopt;
        };
        const auto needsValue = [&] { return Usage(argument + QStringLiteral(" needs a value")); };
        // The command's own options first: they are known once the command is.
        const OptionSpec* own = nullptr;
        if (command != nullptr) {
            for (const OptionSpec& declared : command->options) {
                if (argument == QLatin1String(declared.name)) {
                    own = &declared;
                }
            }
        }
        if (own != nullptr) {
            if (own->kind == OptionSpec::Flag) {
                options.flags.insert(argument);
            } else if (own->kind == OptionSpec::Text) {
                const std::optional<QString> given = value();
                if (!given) {
                    return needsValue();
                }
                // A repeated option keeps its last value in `texts` and all of them, in order, in
                // `textLists`: a then b leaves b in the first and a, b in the second.
                options.texts.insert(argument, *given);
                options.textLists[argument].append(*given);
            } else {
                const std::optional<int> fd = descriptor();
                if (!fd) {
                    return Usage(argument + QStringLiteral(" needs a descriptor number"));
                }
                options.fds.insert(argument, *fd);
            }
        } else if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            // Only noted here and acted on after parsing, so "usbkey --help info" describes info
            // just as "usbkey info --help" does.
            options.help = true;
        } else if (argument == QLatin1String("--json")) {
            options.json = true;
        } else if (argument == QLatin1String("--pin-stdin")) {
            options.pinStdin = true;
        } else if (argument == QLatin1String("--key") || argument == QLatin1String("--module")) {
            const std::optional<QString> given = value();
            if (!given) {
                return needsValue();
            }
            (argument == QLatin1String("--key") ? options.keyName : options.module) = *given;
        } else if (argument == QLatin1String("--pin-fd")) {
            const std::optional<int> fd = descriptor();
            if (!fd) {
                return Usage(argument + QStringLiteral(" needs a descriptor number"));
            }
            options.pinFd = *fd;
        } else if (argument.startsWith(u'-')) {
            // Before a command is named, its options cannot be recognised, so the message hints at
            // the order. After an unknown command name the plain message is used.
            return Usage(command == nullptr && options.command.isEmpty()
                             ? QStringLiteral("unknown option %1 (a command's own options come after it)")
                                   .arg(argument)
                             : QStringLiteral("unknown option ") + argument);
        } else if (options.command.isEmpty()) {
            // Looked up at once, because the arguments that follow are matched against this
            // command's options.
            options.command = argument;
            command = FindCommand(argument);
        } else {
            return Usage(QStringLiteral("unexpected argument ") + argument);
        }
    }
    // Tested after the loop so that the order of the options does not matter. A command's own
    // descriptor options count as well as --pin-fd.
    if ((options.pinFd >= 0 || !options.fds.isEmpty()) && options.pinStdin) {
        return Usage(QStringLiteral("--pin-fd and --pin-stdin exclude each other"));
    }
    return std::nullopt;
}

// A PIN in the environment is refused as one on the command line is: the environment is
// handed to every child and readable in /proc.
std::optional<int> RefuseSecretsInEnvironment() {
    for (const char* name : {"USBKEY_PIN", "USBKEY_SO_PIN", "USBKEY_PASSWORD", "USBKEY_SECRET"}) {
        // A variable that is set but empty is refused too. The message gives the variable's name,
        // not its value.
        if (qEnvironmentVariableIsSet(name)) {
            return Usage(Text(Res::K_Cli_Secret_Argument) + QStringLiteral(" (") + QLatin1String(name) +
                         u')');
        }
    }
    return std::nullopt;
}

// Returns 0 once a module is loaded. A module named with --module is the only one tried, so its
// failure reaches the user instead of being hidden by another module.
int32_t StartModule(const Options& options) {
    if (!options.module.isEmpty()) {
        return InitTokenLibrary(options.module);
    }
    // The module the user picked in the window, else the language table's default.
    if (const std::optional<ModuleChoice> choice = ReadModuleChoice(); choice) {
        // A saved choice that no longer loads is passed over in silence, and the default below
        // gets its turn; the status reported is then the default's.
        if (InitTokenLibrary(choice->path) == 0) {
            return 0;
        }
    }
    return InitTokenLibrary(ResStr(Res::PKCS11Name));
}

// The steps build on each other: load the module, find the keys, pick one, check the PIN, run the
// command, log out. A failure at any step returns a report and skips the rest.
Report Run(const Command& command, const Options& options) {
    if (const int32_t status = StartModule(options); status != 0) {
        return Failure(ExitRefused, WithStatus(Text(Res::K_Module_Refused), status), status);
    }
    std::vector<FoundKey> keys;
    if (const int32_t status = Discover(keys); status != 0) {
        return Failure(ExitRefused, WithStatus(Text(Res::K_GetKeyInfo_Error), status), status);
    }
    if (!command.needsKey) {
        return command.run({options, keys, nullptr});
    }
    Report failure;
    // When no key can be picked, PickKey gives the reason in `failure`. `key` is local, and
    // commands get a pointer to it, so that pointer must not be kept beyond command.run.
    const std::optional<FoundKey> key = PickKey(keys, options.keyName, failure);
    if (!key) {
        return failure;
    }
    if (command.needsPin) {
        // A report comes back only when the PIN was not taken. The key's identity is added so that
        // the JSON shows which key refused it.
        if (std::optional<Report> refused = CheckUserPin(key->handle, options)) {
            refused->json.insert(QStringLiteral("key"), KeyJson(key->identity));
            return *refused;
        }
    }
    Report report = command.run({options, keys, &*key});
    // Reached whether the command's report is a success or a failure, so a login does not outlast
    // the command it was made for.
    if (command.needsPin) {
        KeyLogout(key->handle);
    }
    return report;
}

} // namespace

int main(int argc, char** argv) {
    // Comes first so that it is in force before any PIN is read.
    KeepSecretsOutOfCoreDumps();
    // A reader that goes away ends in a file error that a script can see, not a signal.
    std::signal(SIGPIPE, SIG_IGN);

    QCoreApplication app(argc, argv);
    // Has to come before parsing, since usage errors already take their texts from the language
    // table.
    LoadLocaleLanguage();

    Options options;
    const Command* command = nullptr;
    if (const std::optional<int> refused = ParseArguments(QCoreApplication::arguments(), options, command)) {
        return *refused;
    }
    // Handled ahead of the checks below, so help needs no key or module and still works with
    // USBKEY_PIN set. Output that could not be written gives ExitFile.
    if (options.help) {
        PrintHelp(command);
        return std::fflush(stdout) == 0 && !OutputFailed() ? ExitOk : ExitFile;
    }
    if (command == nullptr) {
        return Usage(options.command.isEmpty() ? QStringLiteral("no command given")
                                               : QStringLiteral("unknown command ") + options.command);
    }
    if (const std::optional<int> refused = RefuseSecretsInEnvironment()) {
        return *refused;
    }
    // Refused instead of ignored: in "usbkey list --pin-stdin" nothing would ever read the PIN
    // that the caller supplies.
    if ((options.pinFd >= 0 || options.pinStdin) && !command->readsPin) {
        return Usage(QStringLiteral("'usbkey %1' reads no PIN").arg(options.command));
    }
    if (options.pinFd >= 0 && command->stdinLines != nullptr) {
        return Usage(
            QStringLiteral("'usbkey %1' reads each PIN from its own descriptor option").arg(options.command));
    }
    // Only some commands have a check. It runs before the module is loaded, so a mistake in the
    // options does not touch a key.
    if (command->check) {
        if (const QString problem = command->check(options); !problem.isEmpty()) {
            return Usage(problem);
        }
    }

    const Report report = Run(*command, options);
    // A failure's lines go to standard error even with --json, so standard output holds nothing
    // but the JSON object.
    if (report.exit != ExitOk) {
        for (const QString& line : report.lines) {
            Err(line);
        }
    }
    // After a success, a command marked `streams` gets no JSON object, and its lines are printed
    // as they are without --json. Its failures are still told as JSON.
    if (options.json && !(command->streams && report.exit == ExitOk)) {
        OutJson(report.json);
    } else if (report.exit == ExitOk) {
        for (const QString& line : report.lines) {
            Out(line);
        }
    }
    // Standard output is buffered, so a full disk or a closed pipe may show only at this flush. It
    // overrides the command's own result: a success whose output was lost ends with ExitFile.
    if (std::fflush(stdout) != 0 || OutputFailed()) {
        Err(Text(Res::K_Cli_Output_Failed));
        return ExitFile;
    }
    return report.exit;
}
