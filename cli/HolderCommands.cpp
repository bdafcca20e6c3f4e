// The key holder's commands that change the key: change-pin, rename, import, delete, keygen,
// install, register and unregister.

#include "CallRVZ8ProApis.h"
#include "CertSteps.h"
#include "Cli.h"
#include "CodePage.h"
#include "Progress.h"
#include "Secret.h"
#include "SecretBytes.h"
#include "Status.h"
#include "TokenRecords.h"

#include <QJsonArray>
#include <QSaveFile>
#include <unistd.h>

namespace usbkey::cli {

namespace {

// Carries out the commands with which a key's holder changes the key or its entry in the NSS
// database. Each Run function gets a Context, refuses early where it can, acts, and returns a
// Report; AddHolderCommands at the end ties these functions to command names, options and checks.
// import and keygen share one path: ResolveTarget settles the container and kind, RunHeldJob runs
// the CertJob while an InterruptWatch holds signals off, and AddTarget reads the outcome back from
// the key. The Run functions rely on the option checks having passed, since some dereference
// parsed options without testing them again.
Report NoSecret() {
    return Failure(ExitUsage, Text(Res::K_Cli_No_Secret));
}

// The new PIN: from its descriptor, the second line of standard input, or typed twice.
std::optional<Report> ReadNewPin(const Options& options, Secret& newPin) {
    // Descriptor 0 is a valid choice, so the test is for zero or more; a negative value means the
    // option was not given.
    if (const int fd = options.FdOf("--new-pin-fd"); fd >= 0) {
        return newPin.ReadFromFd(fd) ? std::nullopt : std::optional(NoSecret());
    }
    // This takes the second line only because RunChangePin has already read the old PIN from the
    // same input. Calling ReadNewPin before ReadPin would swap the two PINs.
    if (options.pinStdin) {
        return newPin.ReadFromFd(0) ? std::nullopt : std::optional(NoSecret());
    }
    // Only typed entry is asked twice, because without echo a slip would go unseen. A PIN from a
    // descriptor or standard input is taken as it comes.
    Secret again;
    if (!newPin.ReadFromTerminal(Text(Res::K_Cli_New_Pin_Prompt)) ||
        !again.ReadFromTerminal(Text(Res::K_Cli_Confirm_Pin_Prompt))) {
        return NoSecret();
    }
    if (newPin.text() != again.text()) {
        return Failure(ExitUsage, Text(Res::S_PIN_equal));
    }
    return std::nullopt;
}

// Everything that can fail without the old PIN being tried comes first: the PIN's state, reading
// both secrets, and the new PIN's length. A mistyped confirmation or a new PIN that is too short
// therefore ends the command before TryKeyPin presents the old one.
Report RunChangePin(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    if (std::optional<Report> refused = RefusedByPinState(key.handle, kPinTypeUser)) {
        return *refused;
    }
    Secret oldPin;
    if (!ReadPin(options, oldPin)) {
        return NoSecret();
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
    // Both bounds are inclusive. With a minimum of 6 and a maximum of 16, a length of 6 or 16
    // passes, while 5 or 17 is refused with "(6--16)" after the message. A character that takes
    // two bytes in the code page counts as 2 here.
    if (length < info.MinPinLen || length > info.MaxPinLen) {
        return Failure(
            ExitUsage,
            QStringLiteral("%1(%2--%3)").arg(Text(Res::UPIN_E2)).arg(info.MinPinLen).arg(info.MaxPinLen));
    }
    if (std::optional<Report> refused = TryKeyPin(key.handle, kPinTypeUser, oldPin.text())) {
        return *refused;
    }
    // The status is kept and looked at only after the logout, so the login made by TryKeyPin ends
    // whether or not the change succeeded. A return placed between the two calls would leave the
    // key logged in.
    const int32_t status = ChangeUserPin(key.handle, oldPin.text(), newPin.text());
    KeyLogout(key.handle);
    if (status != 0) {
        return Refused(Text(Res::K_Set_No), status);
    }
    return Done(key, Text(Res::K_Set_Yes));
}

Report RunRename(const Context& context) {
    const FoundKey& key = *context.key;
    // No PIN is asked for a rename, yet a key whose user PIN state is refused is not renamed
    // either.
    if (std::optional<Report> refused = RefusedByPinState(key.handle, kPinTypeUser)) {
        return *refused;
    }
    const QString label = context.options.TextOf("--label").trimmed();
    // The limit is on UTF-8 bytes after trimming, not on characters. With the 31 bytes the
    // command's help names, sixteen "é" make 32 bytes and are refused although they are only 16
    // characters. A label of blanks alone is trimmed to nothing and refused too.
    if (label.isEmpty() || label.toUtf8().size() > kMaxKeyLabelBytes) {
        return Failure(ExitUsage, Text(Res::K_Len_Error));
    }
    if (const int32_t status = SetKeyLabel(key.handle, label); status != 0) {
        return Refused(Text(Res::K_Set_No), status);
    }
    // The identity in the context was read before the rename and is const, so the report is built
    // from a copy carrying the new label. Passing `key` itself would report the old one.
    KeyIdentity renamed = key.identity;
    renamed.label = label.toUtf8();
    return Done({key.handle, renamed}, Text(Res::K_Set_Yes));
}

// --- What import and keygen share: the interruption, the progress line, the target. ---

// The user is logged out again however the command ends.
struct LogoutAtEnd {
    // Make one per command, after the PIN was accepted, and do not copy it: each copy would log
    // out when it is destroyed, perhaps while the command still needs the login.
    int32_t key;
    ~LogoutAtEnd() { KeyLogout(key); }
};

// An empty result means the file may be used. TooLarge leaves the switch for the last return, so
// the function has a result on every path and the switch needs no default; a compiler can then
// warn when a new ImportFileCheck value is not handled.
std::optional<Report> RefusedFile(const QString& path, ImportFileKind kind) {
    const auto failed = [&](Res::Key why) {
        return Failure(ExitFile, Text(why) + QStringLiteral(": ") + path);
    };
    switch (CheckImportFile(path, kind)) {
    case ImportFileCheck::Ok:
        return std::nullopt;
    case ImportFileCheck::Missing:
        return failed(Res::K_Cli_File_Missing);
    case ImportFileCheck::Unreadable:
        return failed(Res::K_Cli_File_Unreadable);
    case ImportFileCheck::TooLarge:
        break;
    }
    return failed(Res::K_Cli_File_Too_Large);
}

// The container and kind a command writes into.
struct Target {
    QString container;
    bool isNew = false;
    int32_t kind = 0;
    std::vector<QString> names; // what the key listed when the choice was checked
};

// Returns the usage message, or an empty string when the options are complete. It looks only at
// the options, never at the key, so ResolveTarget still has to check the names against what the
// key lists.
QString TargetProblem(const Options& options, const char* command) {
    const bool existing = options.Has("--container");
    const bool fresh = options.Has("--new-container");
    // The two flags are equal both when neither option was given and when both were, so this one
    // comparison demands exactly one of them. An unknown or absent --kind fails in the same way.
    if (existing == fresh || !KindOf(options.TextOf("--kind"))) {
        return QStringLiteral("'usbkey %1' needs either --container or --new-container, and --kind "
                              "exchange|signature")
            .arg(QLatin1String(command));
    }
    return {};
}

// Checks the target on the key as it is now: a new name free and listable, an existing
// container listed, and its kind holding nothing, since nothing is ever replaced.
std::optional<Report> ResolveTarget(const FoundKey& key, const Options& options, Target& target,
                                    bool importing) {
    target.isNew = options.Has("--new-container");
    target.container = options.TextOf(target.isNew ? "--new-container" : "--container");
    // KindOf may be dereferenced here because TargetProblem, which the checks of import and keygen
    // both call, turns away a kind it does not know.
    target.kind = *KindOf(options.TextOf("--kind"));
    TZ8Info info;
    if (const int32_t status = LoadContainerNames(key.handle, info); status != 0) {
        return Refused(Text(Res::K_GetKeyCert_Error), status);
    }
    // The count is kept within the array before it is used as an iterator offset: -1 becomes 0 and
    // gives an empty list, and a count above kMaxContainerNames becomes that maximum.
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    target.names.assign(info.ContainerNames.begin(), info.ContainerNames.begin() + count);
    // A new container cannot hold anything yet, so this branch returns without looking at the
    // kind. Only an existing container goes on to the occupancy check below.
    if (target.isNew) {
        switch (CheckNewContainerName(target.container, target.names)) {
        case ContainerNameCheck::Ok:
            return std::nullopt;
        case ContainerNameCheck::Empty:
            return Failure(ExitUsage, Text(Res::K_Cont_NullName));
        case ContainerNameCheck::Taken:
            return Failure(ExitRefused, Text(Res::K_Cont_Name_Error), Status::ContainerExists);
        case ContainerNameCheck::Unlistable:
            break;
        }
        return Failure(ExitRefused, Text(Res::K_Cont_Name_Invalid), Status::ContainerNameInvalid);
    }
    if (!ListsContainer(target.names, target.container)) {
        return Failure(ExitRefused, Text(Res::K_Cli_No_Container) + QStringLiteral(": ") + target.container,
                       Status::ContainerNotFound);
    }
    const auto record = std::make_unique<TZ8CertInfo>();
    if (ReadKindIdentity(key.handle, target.container, target.kind, *record).Shown) {
        // Keygen has one message for an occupied kind, while import names which of the two kinds
        // is taken. The status is KindOccupied in all three cases, so a script need not tell the
        // texts apart.
        const Res::Key why = !importing                         ? Res::K_Cli_Kind_In_Use
                             : target.kind == kCertKindExchange ? Res::K_spec_mode1
                                                                : Res::K_spec_mode2;
        return Failure(ExitRefused, Text(why), Status::KindOccupied);
    }
    return std::nullopt;
}

// Runs the job with the progress line, while an InterruptWatch holds SIGINT and SIGTERM off
// until each step is done.
CertJobResult RunHeldJob(const Options& options, const CertJob& job, const Target& target,
                         Res::Key progress) {
    ProgressLine line(Text(progress), options.json);
    line.Tick();
    // The caller must already hold an InterruptWatch, as RunImport and RunKeyGen do. The job
    // learns of a signal only by calling stopRequested, and reports a stop through the result's
    // Stopped field. It also gets the names ResolveTarget read, so the job works from the same
    // list the choice was checked against.
    return RunCertJob(job, target.names, {.stopRequested = [] { return InterruptWatch::Requested(); }});
}

// Reads the target back from the key after the job, so the report shows what is there now and not
// what was asked for. `new_container` likewise comes from the job's result, not from the option.
// When CertJson returns nothing, the certificate field is left out instead of being written empty.
void AddTarget(Report& report, const FoundKey& key, const Target& target, const CertJobResult& result) {
    report.json.insert(QStringLiteral("container"), target.container);
    report.json.insert(QStringLiteral("kind"), KindName(target.kind));
    report.json.insert(QStringLiteral("new_container"), result.CreatedContainer);
    const QJsonObject held = CertJson(key.handle, key.identity, target.container, target.kind);
    if (!held.isEmpty()) {
        report.json.insert(QStringLiteral("certificate"), held);
        AppendFields(report.lines, held, QStringLiteral("    "));
    }
}

// An interruption after the work was finished on the key: the program stops, saying so.
Report FinishedThenInterrupted(Report report) {
    // The report is a copy of the success report, so its container, kind and certificate stay in
    // it. Only the exit code changes, and the notice goes in front of the other lines.
    report.exit = ExitInterrupted;
    report.json.insert(QStringLiteral("interrupted"), true);
    report.lines.prepend(Text(Res::K_Cli_Interrupted_Done));
    return report;
}

// An interruption before the work, or while it failed: nothing of it is left on the key.
Report NothingLeft() {
    // This only builds the report and clears nothing itself. Callers first release a parsed
    // PKCS#12 file or call DropEmptyContainer, so that the message is true when it is shown.
    Report report = Failure(ExitInterrupted, Text(Res::K_Cli_Interrupted_Undone));
    report.json.insert(QStringLiteral("interrupted"), true);
    return report;
}

// A failed job stopped by an interruption leaves no container it made.
void DropEmptyContainer(int32_t key, const Target& target, CertJobResult& result) {
    // A container that existed before the command is never deleted here, because CreatedContainer
    // is set only for one the job made. The flag is cleared only when the deletion returned 0, so
    // the result keeps saying what is on the key.
    if (result.CreatedContainer && DeleteContainer(key, target.container) == 0) {
        result.CreatedContainer = false;
    }
}

// Two statuses get a text of their own, a full key and a private key the module refuses. Any other
// goes through Refused with the general import message. It is called only for a failure without an
// interruption, which RunImport handles before.
Report ImportFailure(int32_t status) {
    if (status == Status::KeyFull) {
        return Failure(ExitRefused, Text(Res::K_OutSpace_Error), status);
    }
    if (status == Status::PrivateKeyRefused) {
        // A module that takes no imported key: a key pair made on it is the way.
        return Failure(
            ExitRefused,
            WithStatus(Text(Res::K_Import_Error) + QStringLiteral(": ") + Text(Res::K_Import_Key_Refused),
                       status),
            status);
    }
    return Refused(Text(Res::K_Import_Error), status);
}

Report RunImport(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    const QString path = options.TextOf("--file");
    const ImportFileKind fileKind = ImportFileKindOf(path);
    // A file that cannot be read costs no PIN try.
    if (std::optional<Report> refused = RefusedFile(path, fileKind)) {
        return *refused;
    }
    if (std::optional<Report> refused = CheckUserPin(key.handle, options)) {
        return *refused;
    }
    // Declared right after the PIN was accepted, so every return below logs the user out, the
    // error returns included. The refusals above it happen before there is a login to end.
    const LogoutAtEnd logout{key.handle};
    Target target;
    if (std::optional<Report> refused = ResolveTarget(key, options, target, true)) {
        return *refused;
    }
    CertJob job;
    job.Key = key.handle;
    job.CertKind = target.kind;
    job.Container = target.container;
    job.FilePath = path;
    job.JobKind = fileKind == ImportFileKind::Certificate ? CertJob::ImportCertFile : CertJob::ImportPfx;
    // Only a PKCS#12 file has a password and is parsed ahead of the job. A certificate file goes
    // to the job by its path alone.
    if (job.JobKind == CertJob::ImportPfx) {
        Secret password;
        const int fd = options.FdOf("--password-fd");
        // The descriptor wins over standard input, and the terminal is the last resort. With
        // --pin-stdin the password is the second line, which holds only because CheckUserPin has
        // already taken the first line as the PIN.
        const bool read = fd >= 0            ? password.ReadFromFd(fd)
                          : options.pinStdin ? password.ReadFromFd(0)
                                             : password.ReadFromTerminal(Text(Res::K_Cli_Password_Prompt));
        if (!read) {
            return NoSecret();
        }
        int32_t parsed = 0;
        // A parse drops what the library held, whatever its outcome.
        const int32_t status = ParsePfxFile(path, password.text(), parsed);
        if (status != 0) {
            return Failure(ExitFile, WithStatus(Text(Res::I_CertPINError), status), status);
        }
        // Status 0 with `parsed` still 0 is reported as a bad file, where a nonzero status is
        // reported as a password error. The parse succeeded here, so what the library holds from
        // it is released before leaving.
        if (parsed == 0) {
            ReleaseParsedPfx();
            return Failure(ExitFile, Text(Res::I_CertFileError));
        }
    }
    // The watch starts only after the last prompt, so it does not hold back Ctrl-C while a PIN or
    // password is being typed. It stays in force until the report is built.
    const InterruptWatch watch;
    // A signal that came in since the watch began ends the command before anything is written. The
    // job will not run to use the parsed file, so it is released here.
    if (InterruptWatch::Requested()) {
        if (job.JobKind == CertJob::ImportPfx) {
            ReleaseParsedPfx();
        }
        return NothingLeft();
    }
    CertJobResult result = RunHeldJob(options, job, target, Res::K_Cli_Importing);
    // An interruption counts as undone only if the job stopped or failed. If the signal came but
    // the status is 0, the import is complete on the key, and the command goes on to report it
    // through FinishedThenInterrupted.
    if (result.Stopped || (InterruptWatch::Requested() && result.Status != 0)) {
        DropEmptyContainer(key.handle, target, result);
        return NothingLeft();
    }
    if (result.Status != 0) {
        return ImportFailure(result.Status);
    }
    Report report = Done(key, Text(Res::K_Cli_Imported));
    AddTarget(report, key, target, result);
    return InterruptWatch::Requested() ? FinishedThenInterrupted(report) : report;
}

// Checks the whole keygen command line without the key and returns the first problem found, or an
// empty string. RunKeyGen relies on it: it dereferences the results of KeyGenTypeOf and
// ParseSubject without testing them.
QString KeyGenProblem(const Options& options) {
    if (const QString problem = TargetProblem(options, "keygen"); !problem.isEmpty()) {
        return problem;
    }
    if (!KeyGenTypeOf(options.TextOf("--type"))) {
        QStringList types;
        // The list in the message is built from the same table that names the types, so a type
        // added there appears here as well.
        for (const KeyGenTypeName& entry : KeyGenTypeNames()) {
            types << QLatin1String(entry.option);
        }
        return QStringLiteral("'usbkey keygen' needs --type ") + types.join(u'|');
    }
    if (options.TextOf("--request").isEmpty()) {
        return QStringLiteral("'usbkey keygen' needs --request FILE");
    }
    const std::optional<TCertSubject> subject = ParseSubject(options.TextOf("--subject"));
    if (!subject) {
        return QStringLiteral("--subject takes CN=...,O=...,OU=...,emailAddress=...");
    }
    // A subject that parses can still be unfit for a request, so its content is checked
    // separately. TooLong leaves the switch for the message below, which gives both length limits
    // because the check does not say which field was too long.
    switch (CheckSubject(*subject)) {
    case SubjectCheck::Ok:
        return {};
    case SubjectCheck::NoCommonName:
        return Text(Res::K_Gen_CN_Required);
    case SubjectCheck::EmailNotAscii:
        return Text(Res::K_Gen_Email_Invalid);
    case SubjectCheck::TooLong:
        break;
    }
    return QStringLiteral("--subject: a name field takes at most %1 characters, the e-mail address %2")
        .arg(kSubjectNameFieldLength)
        .arg(kSubjectEmailLength);
}

Report RunKeyGen(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    const int32_t type = *KeyGenTypeOf(options.TextOf("--type"));
    int32_t types = 0;
    if (const int32_t status = GetKeyGenTypes(key.handle, types); status != 0) {
        return Refused(Text(Res::K_Gen_Error), status);
    }
    // `types` is a set of bits, one or more per type the key offers. If the key offered bits 1 and
    // 4 and the type asked for were 2, then 5 & 2 is 0 and the command is refused.
    if ((types & type) == 0) {
        Report refused =
            Failure(ExitRefused, WithStatus(Text(Res::K_Gen_Error), Status::MechanismUnsupported),
                    Status::MechanismUnsupported);
        // The refusal lists the types the key does offer, so a script can choose another without a
        // further query.
        QJsonArray offered;
        for (const KeyGenTypeName& entry : KeyGenTypeNames()) {
            if ((types & entry.type) != 0) {
                offered.append(QLatin1String(entry.option));
            }
        }
        refused.json.insert(QStringLiteral("types_offered"), offered);
        return refused;
    }
    Target target;
    if (std::optional<Report> refused = ResolveTarget(key, options, target, false)) {
        return *refused;
    }
    // Opened before the key is touched: a request that cannot be written costs no key pair.
    const QString requestPath = options.TextOf("--request");
    // QSaveFile writes to a temporary file and replaces the target only in commit(). Each return
    // before that discards the temporary file and leaves an existing file at this path as it was.
    QSaveFile request(requestPath);
    if (!request.open(QIODevice::WriteOnly)) {
        return Failure(ExitFile, request.errorString() + QStringLiteral(": ") + requestPath);
    }
    CertJob job;
    job.JobKind = CertJob::GenerateKeyPair;
    job.Key = key.handle;
    job.CertKind = target.kind;
    job.Container = target.container;
    job.KeyType = type;
    job.Subject = *ParseSubject(options.TextOf("--subject"));
    const InterruptWatch watch;
    CertJobResult result = RunHeldJob(options, job, target, Res::K_Cli_Generating);
    // Tested before the failure statuses below, so a job that failed under an interruption is
    // reported as interrupted and not, for instance, as a full key. The container made for it is
    // removed first.
    if (result.Stopped || (InterruptWatch::Requested() && result.Status != 0)) {
        DropEmptyContainer(key.handle, target, result);
        return NothingLeft();
    }
    if (result.Status == Status::KeyFull) {
        return Failure(ExitRefused, Text(Res::K_OutSpace_Error), result.Status);
    }
    if (result.Status != 0) {
        return Refused(Text(Res::K_Gen_Error), result.Status);
    }
    // The pair stays on the key when its request fails, as the window leaves it.
    if (result.RequestStatus != 0) {
        return Refused(Text(Res::K_Req_Error), result.RequestStatus);
    }
    const QByteArray pem = result.RequestPem.toLatin1();
    // A short write counts as a failure, and commit() is reached only after a full write. The pair
    // is already on the key by now and stays there if the file cannot be saved.
    if (request.write(pem) != pem.size() || !request.commit()) {
        return Failure(ExitFile, request.errorString() + QStringLiteral(": ") + requestPath);
    }
    Report report = Done(key, Text(Res::K_Cli_Generated) + QStringLiteral(": ") + requestPath);
    report.json.insert(QStringLiteral("type"), options.TextOf("--type"));
    report.json.insert(QStringLiteral("request"), requestPath);
    AddTarget(report, key, target, result);
    return InterruptWatch::Requested() ? FinishedThenInterrupted(report) : report;
}

// Works in three steps: record and show what the container holds, get consent, then compare the
// container with the record just before deleting it. The comparison matters because the key may
// change while the question waits for an answer.
Report RunDelete(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    const QString name = options.TextOf("--container");
    TZ8Info info;
    if (const int32_t status = LoadContainerNames(key.handle, info); status != 0) {
        return Refused(Text(Res::K_GetKeyCert_Error), status);
    }
    const int count = std::clamp(info.ContainerCount, 0, TZ8Info::kMaxContainerNames);
    if (!ListsContainer({info.ContainerNames.begin(), info.ContainerNames.begin() + count}, name)) {
        return Failure(ExitRefused, Text(Res::K_Cli_No_Container) + QStringLiteral(": ") + name,
                       Status::ContainerNotFound);
    }
    // What is destroyed is what this reading showed, and nothing the key holds besides.
    const TContainerIdentity shown = ReadContainerIdentity(key.handle, name);
    QStringList lines{name};
    QJsonArray held;
    for (const int32_t kind : {kCertKindExchange, kCertKindSignature}) {
        const QJsonObject cert = CertJson(key.handle, key.identity, name, kind);
        if (!cert.isEmpty()) {
            held.append(cert);
            AppendFields(lines, cert, QStringLiteral("    "));
        }
    }
    if (!options.FlagOf("--yes")) {
        // Without --yes the question needs someone to answer it. When standard input is not a
        // terminal, the command stops with a usage error and does not take silence or piped text
        // as consent.
        if (::isatty(STDIN_FILENO) != 1) {
            return Failure(ExitUsage, Text(Res::K_Cli_Confirm_Needed));
        }
        // Declining is not a failure: the report is a normal one whose result is changed to
        // "kept", so a script can tell it from a deletion.
        if (!AskOnTerminal((lines + QStringList{Text(Res::K_DEL_YES_NO)}).join(u'\n'))) {
            Report kept = Done(key, Text(Res::Change_No));
            kept.json.insert(QStringLiteral("result"), QStringLiteral("kept"));
            kept.json.insert(QStringLiteral("container"), name);
            return kept;
        }
    }
    // One status serves both steps. ItemChanged has its own message; any other nonzero status
    // skips the deletion and is reported below just as a failed deletion would be.
    int32_t status = ContainerStillHolds(key.handle, name, shown);
    if (status == Status::ItemChanged) {
        return Failure(ExitRefused, Text(Res::K_Cli_Container_Changed), status);
    }
    if (status == 0) {
        status = DeleteContainer(key.handle, name);
    }
    if (status != 0) {
        return Refused(Text(Res::K_DEL_Error), status);
    }
    Report report = Done(key, Text(Res::K_Cli_Deleted) + QStringLiteral(": ") + name);
    report.json.insert(QStringLiteral("container"), name);
    report.json.insert(QStringLiteral("deleted"), held);
    // The first entry of `lines` is the container's name, which the headline already shows, so
    // only the certificate details after it are added.
    report.lines.append(lines.mid(1));
    return report;
}

Report RunInstall(const Context& context) {
    const FoundKey& key = *context.key;
    const QString path = context.options.TextOf("--file");
    if (std::optional<Report> refused = RefusedFile(path, ImportFileKind::Certificate)) {
        return *refused;
    }
    // These are filled in by InstallIssuedCert, which finds the pair that matches the
    // certificate's public key. That is why the command has no --container or --kind option and
    // why the report has to name both.
    QString container;
    int32_t kind = 0;
    const int32_t status =
        InstallIssuedCert(key.handle, path, context.options.FlagOf("--replace"), container, kind);
    // An occupied kind is an ordinary refusal that --replace is meant to lift, so it gets its own
    // message, as do a certificate with no matching pair and a full key. Anything else falls
    // through to the general text.
    if (status == Status::KindOccupied) {
        return Failure(ExitRefused, Text(Res::K_Cli_Install_Occupied), status);
    }
    if (status == Status::CertNoMatchingKey) {
        return Failure(ExitRefused, Text(Res::K_Install_No_Match), status);
    }
    if (status == Status::KeyFull) {
        return Failure(ExitRefused, Text(Res::K_OutSpace_Error), status);
    }
    if (status != 0) {
        return Refused(Text(Res::K_Install_Error), status);
    }
    Report report = Done(key, Text(Res::K_Install_OK) + QStringLiteral(" \"") + container +
                                  QStringLiteral("\" (") + KindName(kind) + u')');
    report.json.insert(QStringLiteral("container"), container);
    report.json.insert(QStringLiteral("kind"), KindName(kind));
    const QJsonObject cert = CertJson(key.handle, key.identity, container, kind);
    report.json.insert(QStringLiteral("certificate"), cert);
    AppendFields(report.lines, cert, QStringLiteral("    "));
    return report;
}

Report RunRegister(const Context& context) {
    const FoundKey& key = *context.key;
    const QString provider = Text(Res::PROVIDER_NAME);
    QJsonArray registered;
    QStringList lines;
    // The callback gathers one entry per certificate for the JSON and for the text. Both lists are
    // used only if the whole call returns 0; after a failure they are dropped and just the status
    // is reported.
    const int32_t status =
        RegisterKeyCerts(key.handle, provider, [&](const QString& container, int32_t kind) {
            const QString uri = CertUri(key.identity, container, kind == kCertKindExchange);
            registered.append(QJsonObject{{QStringLiteral("container"), container},
                                          {QStringLiteral("kind"), KindName(kind)},
                                          {QStringLiteral("uri"), uri}});
            lines.append(QStringLiteral("    ") + container + u'\t' + KindName(kind) + u'\t' + uri);
        });
    if (status != 0) {
        // The store's refusal comes back as 1; the reading's as its status.
        return Refused(Text(Res::Change_No), status == 1 ? int32_t(Status::StoreFailed) : status);
    }
    Report report = Done(key, Text(Res::Change_Yes));
    report.json.insert(QStringLiteral("provider"), provider);
    report.json.insert(QStringLiteral("registered"), registered);
    report.lines.append(lines);
    return report;
}

// Runs without a key, as its entry's needsKey = false says, so it must not touch the context's
// key. For the same reason the report is filled in by hand: Done needs a key to describe.
Report RunUnregister(const Context& /*context*/) {
    const QString provider = Text(Res::PROVIDER_NAME);
    if (const int32_t status = RemoveAllCertsFromStore(provider); status != 0) {
        return Refused(Text(Res::Change_No), status);
    }
    Report report;
    report.json.insert(QStringLiteral("result"), QStringLiteral("ok"));
    report.json.insert(QStringLiteral("provider"), provider);
    report.lines.append(Text(Res::Change_Yes));
    return report;
}

const char* const kKindHelp = "exchange (key exchange) or signature";

} // namespace

// Appends to `commands` and leaves what is already there. The entries use designated initialisers,
// which must follow the order in which Command declares its fields; fields not named take their
// defaults.
void AddHolderCommands(std::vector<Command>& commands) {
    // readsPin is set but not needsPin, because RunChangePin reads and tries the old PIN itself,
    // after its own checks.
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
                                // Tests that the option is present, not that it has text. An empty
                                // --label therefore passes here and is refused by RunRename with
                                // the length message.
                                return options.texts.contains(QStringLiteral("--label"))
                                           ? QString()
                                           : QStringLiteral("'usbkey rename' needs --label");
                            },
                        .run = RunRename});
    // As with change-pin, needsPin is left out: RunImport calls CheckUserPin itself so that the
    // file can be checked first.
    commands.push_back(
        {.name = "import",
         .usage = "usbkey import [--key NAME] --file FILE (--container NAME | --new-container NAME) "
                  "--kind exchange|signature [--pin-fd N] [--password-fd M | --pin-stdin] [--json]",
         .summary = "Imports a PKCS#12 file or a certificate file (.cer, DER or PEM); never replaces.",
         .readsPin = true,
         .options = {{"--file", OptionSpec::Text,
                      "the file: a name ending in .cer is a certificate, any other a PKCS#12 file"},
                     {"--container", OptionSpec::Text, "an existing container, as 'usbkey certs' lists it"},
                     {"--new-container", OptionSpec::Text, "a container made for the import"},
                     {"--kind", OptionSpec::Text, kKindHelp},
                     {"--password-fd", OptionSpec::Fd,
                      "read the PKCS#12 password from descriptor N (read once, then closed); with "
                      "--pin-stdin it is the second line of standard input; without either it is asked "
                      "on the terminal without echo"}},
         .check =
             [](const Options& options) {
                 // --file is tested before the target, so a command line lacking both is told
                 // about the file first.
                 if (options.TextOf("--file").isEmpty()) {
                     return QStringLiteral("'usbkey import' needs --file");
                 }
                 return TargetProblem(options, "import");
             },
         .run = RunImport});
    commands.push_back(
        {.name = "delete",
         .usage = "usbkey delete [--key NAME] --container NAME [--yes] [--pin-fd N | --pin-stdin] "
                  "[--json]",
         .summary = "Deletes a container: exactly the certificates and keys it showed.",
         .needsPin = true,
         .readsPin = true,
         .options = {{"--container", OptionSpec::Text, "the container, as 'usbkey certs' lists it"},
                     {"--yes", OptionSpec::Flag,
                      "delete without asking; needed when standard input is no terminal"}},
         .check =
             [](const Options& options) {
                 return options.TextOf("--container").isEmpty()
                            ? QStringLiteral("'usbkey delete' needs --container")
                            : QString();
             },
         .run = RunDelete});
    commands.push_back(
        {.name = "keygen",
         .usage = "usbkey keygen [--key NAME] --type TYPE (--container NAME | --new-container NAME) "
                  "--kind exchange|signature --subject \"CN=...,O=...\" --request FILE "
                  "[--pin-fd N | --pin-stdin] [--json]",
         .summary = "Makes a key pair on the key and writes the PKCS#10 request for its certificate.",
         .needsPin = true,
         .readsPin = true,
         .options = {{"--type", OptionSpec::Text,
                      "rsa2048, rsa3072, ec-p256 or ec-p384, as far as the key's module offers them"},
                     {"--container", OptionSpec::Text, "an existing container whose kind holds nothing"},
                     {"--new-container", OptionSpec::Text, "a container made for the key pair"},
                     {"--kind", OptionSpec::Text, kKindHelp},
                     {"--subject", OptionSpec::Text,
                      "the request's subject: CN (required), O, OU, emailAddress; a comma in a value as \\,"},
                     {"--request", OptionSpec::Text,
                      "the PEM file the request goes to (aside first, then put "
                      "in place)"}},
         .check = KeyGenProblem,
         .run = RunKeyGen});
    // No container or kind is asked for, since the certificate's public key decides where it goes.
    commands.push_back(
        {.name = "install",
         .usage = "usbkey install [--key NAME] --file FILE [--replace] [--pin-fd N | --pin-stdin] [--json]",
         .summary = "Installs an issued certificate beside the key pair whose public key it carries.",
         .needsPin = true,
         .readsPin = true,
         .options = {{"--file", OptionSpec::Text, "the certificate: DER, PEM or PKCS#7"},
                     {"--replace", OptionSpec::Flag, "replace a certificate the pair's kind already holds"}},
         .check =
             [](const Options& options) {
                 return options.TextOf("--file").isEmpty() ? QStringLiteral("'usbkey install' needs --file")
                                                           : QString();
             },
         .run = RunInstall});
    commands.push_back({.name = "register",
                        .usage = "usbkey register [--key NAME] [--pin-fd N | --pin-stdin] [--json]",
                        .summary = "Makes the key's certificates known in the user's NSS database.",
                        .needsPin = true,
                        .readsPin = true,
                        .run = RunRegister});
    commands.push_back(
        {.name = "unregister",
         .usage = "usbkey unregister [--json]",
         .summary = "Removes the certificates and the module registered from the NSS database.",
         .needsKey = false,
         .run = RunUnregister});
}

} // namespace usbkey::cli
