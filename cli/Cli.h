#pragma once

// What the subcommands of usbkey share: the options, the report every command returns, the
// exit codes, and the key and PIN steps that every command runs the same way.

#include "KeyName.h"
#include "ResStrs.h"

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace usbkey {
class Secret;
struct TZ8Info;
struct PinTryResult;
} // namespace usbkey

namespace usbkey::cli {

// The exit codes a script acts on; the manual page lists them.
enum Exit : int {
    ExitOk = 0,
    ExitUsage = 2,
    ExitNoSuchKey = 3, // no key has the name, or more than one has
    ExitWrongPin = 4,
    ExitPinBlocked = 5,
    ExitKeyBusy = 6,       // in use by another program, or pulled out
    ExitRefused = 7,       // refused by the key or its module
    ExitFile = 8,          // a file or the output could not be read or written
    ExitCaUnreachable = 9, // the certification authority could not be reached or did not answer in time
    ExitInterrupted = 130,
};

// An option a command takes beside the common ones.
struct OptionSpec {
    enum Kind {
        Flag, // --name
        Text, // --name VALUE
        Fd,   // --name N: a descriptor a secret is read from, once
    };
    const char* name;
    Kind kind;
    const char* help;
};

struct Options {
    QString command;
    QString keyName;
    QString module;
    bool json = false;
    bool help = false;
    int pinFd = -1;
    bool pinStdin = false;
    QHash<QString, QString> texts;
    // Every value of a text option given more than once, in the order given.
    QHash<QString, QStringList> textLists;
    QSet<QString> flags;
    QHash<QString, int> fds;

    bool Has(const char* name) const;
    QString TextOf(const char* name) const;
    QStringList TextsOf(const char* name) const;
    bool FlagOf(const char* name) const;
    // The descriptor given to that option; -1 when it was not given.
    int FdOf(const char* name) const;
};

// The result of an operation in both forms: the readable lines, and the JSON object.
struct Report {
    QJsonObject json;
    QStringList lines;
    int exit = ExitOk;
};

struct FoundKey {
    int32_t handle = -1;
    KeyIdentity identity;
};

// What a command runs with: the options, the keys found, and the key it names (null for a
// command that names none).
struct Context {
    const Options& options;
    const std::vector<FoundKey>& keys;
    const FoundKey* key;
};

struct Command {
    const char* name;
    const char* usage;
    const char* summary;
    // Whether the command acts on one key, named by --key.
    bool needsKey = true;
    // Whether the user PIN is checked before the command runs (and the key logged out
    // after it).
    bool needsPin = false;
    // Whether the command reads the user PIN itself (--pin-fd, --pin-stdin).
    bool readsPin = false;
    std::vector<OptionSpec> options = {};
    // For a command that reads several secrets, each from a descriptor option of its own: what
    // --pin-stdin reads, a line each, in order. Such a command takes no --pin-fd.
    const char* stdinLines = nullptr;
    // The command writes its own lines as it goes (one JSON object per line with --json);
    // its report then carries only the exit code, or the failure that ended it.
    bool streams = false;
    // A usage message when the options cannot run the command; empty when they can. Runs
    // before any module is loaded.
    std::function<QString(const Options&)> check = {};
    std::function<Report(const Context&)> run = {};
};

// Each file of commands adds its own to the table.
void AddReadCommands(std::vector<Command>& commands);
void AddHolderCommands(std::vector<Command>& commands);
void AddAdminCommands(std::vector<Command>& commands);
void AddProvisionCommands(std::vector<Command>& commands);
void AddEnrolCommands(std::vector<Command>& commands);

// Output. Everything the program writes for its caller goes through here, so that a closed
// pipe ends in a file error rather than a signal.
void Out(const QString& text);
void Err(const QString& text);
void OutJson(const QJsonObject& object);
bool OutputFailed();

QString Text(Res::Key key);
QString WithCount(Res::Key key, int value);
QString WithStatus(const QString& text, int32_t status);

// The readable form of an object's fields: one "name: value" line each.
void AppendFields(QStringList& lines, const QJsonObject& object, const QString& indent);
Report Failure(int exit, const QString& message, int32_t status = 0);
// A refusal by the key or its module, with the exit code its status calls for (a key that
// went away is not a refusal).
Report Refused(const QString& message, int32_t status);
Report Done(const FoundKey& key, const QString& message);

QJsonObject KeyJson(const KeyIdentity& key);
QString KeyLine(const KeyIdentity& key);

// What names a key, from what the library tells of it.
KeyIdentity IdentityOf(const TZ8Info& info);
// The keys plugged in, each with what names it.
int32_t Discover(std::vector<FoundKey>& keys);
// The one key the name picks; with no name, the one key plugged in.
std::optional<FoundKey> PickKey(const std::vector<FoundKey>& keys, const QString& name, Report& failure);

// Where one of several secrets a command reads comes from: its own descriptor, its line of
// standard input, or the terminal (asked twice when `again` is given, for a PIN being set).
struct SecretFrom {
    int fd = -1;
    bool stdinLine = false;
    Res::Key prompt;
    std::optional<Res::Key> again;
};
// Reads the secret; a report when it could not be read or its two typings differ.
// `fallback` (a profile's PIN, code-page bytes) stands in for an empty line of standard
// input, and for the terminal, which is asked only without one.
std::optional<Report> ReadSecretFrom(const SecretFrom& source, Secret& secret,
                                     std::string_view fallback = {});
// A secret typed on the terminal without echo, typed twice when `again` is given (unless
// nothing was typed); a report when it could not be read or its two typings differ.
std::optional<Report> ReadTypedSecret(Secret& secret, Res::Key prompt, std::optional<Res::Key> again);

// A yes-or-no question on the terminal (its lines may be broken by \r or \n); only y or yes
// goes on.
bool AskOnTerminal(const QString& question);

// The user PIN from --pin-fd, the first line of standard input or the terminal.
bool ReadPin(const Options& options, Secret& pin);
// The PIN's state before a try: a refusal when the key is busy or has blocked the PIN.
std::optional<Report> RefusedByPinState(int32_t key, int32_t pinType);
// A PIN try's verdict told as a report (the tries left with a wrong PIN); none when the key
// took it. `failure` tells a try that said nothing about the PIN.
std::optional<Report> PinVerdict(const PinTryResult& result, const QString& failure);
// The try of a PIN and its verdict, told as a report; none when the key took it.
std::optional<Report> TryKeyPin(int32_t key, int32_t pinType, const QString& pin);
// The PIN check as the window runs it: the state, then the PIN read and tried.
std::optional<Report> CheckUserPin(int32_t key, const Options& options);

// What one kind of a container holds, with its PKCS#11 URI; empty when it holds nothing.
QJsonObject CertJson(int32_t key, const KeyIdentity& identity, const QString& container, int32_t kind);

// exchange or signature.
std::optional<int32_t> KindOf(const QString& name);
QString KindName(int32_t kind);

} // namespace usbkey::cli
