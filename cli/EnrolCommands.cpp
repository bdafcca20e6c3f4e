// The commands that bring a key's pairs to the organisation's certification authority: enrol
// sends a waiting pair's request and installs the certificate; renew replaces the
// certificates that are about to expire with new pairs made on the key.

#include "CallRVZ8ProApis.h"
#include "CertSteps.h"
#include "Cli.h"
#include "Cmp.h"
#include "Enrolling.h"
#include "Progress.h"
#include "Renewal.h"
#include "Scep.h"
#include "Secret.h"
#include "Status.h"
#include "TokenRecords.h"

#include <QFile>
#include <QJsonArray>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <unistd.h>

namespace usbkey::cli {

namespace {

// Looks up the real user id in the password database first; the USER variable, which the caller's
// environment can set freely, is used only when there is no entry. The result goes into the
// certificate subject through subjectFor.
QString UserName() {
    if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_name != nullptr) {
        return QString::fromLocal8Bit(user->pw_name);
    }
    return qEnvironmentVariable("USER");
}

// A problem without a key concerns the file as a whole and reads, for example, "the file
// unreadable"; otherwise the key's name stands in front.
QString ProblemText(const ProfileProblem& problem) {
    const char* what = problem.kind == ProfileProblem::Missing   ? "missing"
                       : problem.kind == ProfileProblem::Invalid ? "not valid"
                                                                 : "unreadable";
    return (problem.key.isEmpty() ? QStringLiteral("the file") : problem.key) + u' ' + QLatin1String(what);
}

// The key is logged out when the command is done, whatever happened.
struct LogoutAtEnd {
    int32_t key;
    // Runs on each way out of the command, after the returned report has been built. The commands
    // create it only once CheckUserPin has let them through, so earlier refusals do not log out.
    ~LogoutAtEnd() { KeyLogout(key); }
};

// These fixed words go into the JSON as well as the readable line, so scripts may depend on them.
// The switch has no default, which lets a compiler warn when a step is added without a name.
QString StepName(RenewalStep step) {
    switch (step) {
    case RenewalStep::Reading:
        return QStringLiteral("reading");
    case RenewalStep::Generating:
        return QStringLiteral("generating");
    case RenewalStep::Enrolling:
        return QStringLiteral("enrolling");
    case RenewalStep::Installing:
        return QStringLiteral("installing");
    case RenewalStep::Retiring:
        return QStringLiteral("retiring");
    case RenewalStep::Done:
        break;
    }
    return QStringLiteral("done");
}

// RunEnrol dereferences KindOf's result without looking, and relies on this check having turned
// away any other kind.
QString EnrolProblem(const Options& options) {
    if (options.TextOf("--container").isEmpty()) {
        return QStringLiteral("'usbkey enrol' needs --container NAME");
    }
    if (!KindOf(options.TextOf("--kind"))) {
        return QStringLiteral("'usbkey enrol' needs --kind exchange or --kind signature");
    }
    return {};
}

// The order of the steps matters. The profile is loaded before the PIN is tried, and the PIN is
// read before the enrolment secret because with --pin-stdin they are the first and second lines of
// the same input. The pair is looked at before the secret is asked for, so a container that cannot
// be enrolled costs no prompt. The key pointer is dereferenced unchecked, which holds because the
// table leaves needsKey at true.
Report RunEnrol(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    EnrolmentProfile profile;
    // A profile that cannot be used costs no PIN try.
    if (std::optional<Report> refused = LoadEnrolProfile(options.TextOf("--profile"), profile)) {
        return *refused;
    }
    if (std::optional<Report> refused = CheckUserPin(key.handle, options)) {
        return *refused;
    }
    const LogoutAtEnd logout{key.handle};
    const QString container = options.TextOf("--container");
    const int32_t kind = *KindOf(options.TextOf("--kind"));
    const QJsonObject before = CertJson(key.handle, key.identity, container, kind);
    // Only a stored certificate has a "uri". Refusing here keeps an enrolment from going ahead
    // over a certificate already in this container and kind.
    if (before.contains(QStringLiteral("uri"))) {
        return Failure(ExitRefused, Text(Res::K_Cli_Kind_In_Use));
    }
    // Also catches the empty object CertJson gives for a container that holds nothing: the missing
    // value reads as false.
    if (!before.value(QStringLiteral("private_key")).toBool()) {
        return Failure(ExitRefused, Text(Res::K_Cli_No_Waiting_Pair) + QStringLiteral(": ") + container);
    }
    SecretBytes secret;
    if (std::optional<Report> unread =
            ReadEnrolSecret(options.FdOf("--secret-fd"), options.pinStdin, secret)) {
        return *unread;
    }
    // A profile without a common name takes the one given, else the container's name.
    const QString commonName = options.Has("--common-name") ? options.TextOf("--common-name") : container;
    // Must live across EnrolPair, whose polling callback asks InterruptWatch whether Ctrl-C was
    // pressed. It is created after the PIN and secret prompts, so it covers the exchange and what
    // follows.
    const InterruptWatch interrupts;
    const EnrolOutcome outcome = EnrolPair(profile, secret, key.handle, container, kind,
                                           profile.subjectFor(UserName(), commonName), options.json);
    // Cleared before the status is looked at, so neither the failure path nor the registration
    // below runs with the secret still held.
    secret.clear();
    if (outcome.status != 0) {
        Report report = EnrolFailure(outcome);
        report.json.insert(QStringLiteral("key"), KeyJson(key.identity));
        return report;
    }
    Report report = Done(key, Text(Res::K_Cli_Enrolled));
    // Read back from the key, so the report shows what is now stored there.
    const QJsonObject cert = CertJson(key.handle, key.identity, container, kind);
    report.json.insert(QStringLiteral("container"), container);
    report.json.insert(QStringLiteral("certificate"), cert);
    AppendFields(report.lines, cert, QStringLiteral("    "));
    if (options.FlagOf("--register")) {
        const QString provider = Text(Res::PROVIDER_NAME);
        // A result of 1 is not passed on as it is but becomes StoreFailed, so that Refused has a
        // Status value to name and to choose the exit code by. The failure is a new report without
        // "result": "ok", yet it carries the certificate, which tells a script that the enrolment
        // itself went through.
        if (const int32_t status = RegisterKeyCerts(key.handle, provider); status != 0) {
            // The certificate stays installed; only its registration is to be done again.
            Report failed =
                Refused(Text(Res::Change_No), status == 1 ? int32_t(Status::StoreFailed) : status);
            failed.json.insert(QStringLiteral("certificate"), cert);
            return failed;
        }
        report.json.insert(QStringLiteral("registered"), true);
        report.lines.append(Text(Res::Change_Yes));
    }
    return report;
}

// Every certificate (PEM or DER) in the file, DER each.
bool ReadCertificates(const QString& path, QList<QByteArray>& certs) {
    QFile file(path);
    // The limit of 1 MiB (1048576 bytes) also keeps the size well within the int that
    // BIO_new_mem_buf takes.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 1024 * 1024) {
        return false;
    }
    const QByteArray bytes = file.readAll();
    // The BIO reads straight from `bytes` without a copy, so the array must stay unchanged until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size()));
    // Each call moves on to the next certificate and skips PEM blocks of other types, so a chain
    // in one file gives one entry per certificate. The loop ends when no further certificate can
    // be read.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        // With a null pointer passed in, i2d_X509 allocates the buffer itself, hence the
        // OPENSSL_free below.
        const int length = i2d_X509(cert, &der);
        if (length > 0) {
            certs.append(QByteArray(reinterpret_cast<const char*>(der), length));
        }
        OPENSSL_free(der);
        X509_free(cert);
    }
    BIO_free(bio);
    // DER is tried only when no PEM certificate was found, and gives a single certificate.
    // d2i_X509 moves `data` past what it parsed, so the difference is the certificate's own
    // length: a 900-byte certificate followed by 100 other bytes is kept as 900 bytes.
    if (certs.isEmpty()) {
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
        if (X509* cert = d2i_X509(nullptr, &data, static_cast<long>(bytes.size()))) {
            certs.append(bytes.left(
                static_cast<qsizetype>(data - reinterpret_cast<const unsigned char*>(bytes.constData()))));
            X509_free(cert);
        }
    }
    // The PEM loop normally ends by leaving an error on OpenSSL's queue; left there, it could be
    // taken for the failure of a later call.
    ERR_clear_error();
    return !certs.isEmpty();
}

// A missing option is an empty text, which toInt rejects, so it gets the same message as "abc" or
// "4000". Both ends are allowed: 0 and 3650 pass. RunRenew converts the text again without a check
// and relies on this one.
QString RenewProblem(const Options& options) {
    bool number = false;
    const int days = options.TextOf("--within").toInt(&number);
    return number && days >= 0 && days <= 3650
               ? QString()
               : QStringLiteral("'usbkey renew' needs --within DAYS, 0 to 3650");
}

// Whatever can fail without the key, the profile and the CA's certificates, comes before the PIN,
// so such a failure uses up no try. After that each due certificate is renewed on its own: a
// failure is noted in its entry and the loop goes on to the next. The report therefore always
// lists each one tried, with the exit code telling whether any failed.
Report RunRenew(const Context& context) {
    const FoundKey& key = *context.key;
    const Options& options = context.options;
    EnrolmentProfile profile;
    if (std::optional<Report> refused = LoadEnrolProfile(options.TextOf("--profile"), profile)) {
        return *refused;
    }
    // The CA's certificates tell which certificates the CA issued: from the file given, or
    // from a SCEP CA itself, checked against the profile's fingerprint.
    QList<QByteArray> cas;
    // A file given with --ca is used for SCEP too, and then nothing is fetched.
    if (options.Has("--ca")) {
        if (!ReadCertificates(options.TextOf("--ca"), cas)) {
            return Failure(ExitFile,
                           Text(Res::K_Cli_File_Unreadable) + QStringLiteral(": ") + options.TextOf("--ca"));
        }
    } else if (profile.protocol == EnrolProtocol::Scep) {
        ScepCaCerts certs;
        if (const int32_t status = ScepGetCaCert(profile.caUrl.toString(), profile.caFingerprint,
                                                 std::chrono::seconds(profile.timeoutSeconds), certs);
            status != 0) {
            return Refused(Text(Res::K_Cli_Enrol_Failed), status);
        }
        cas = certs.all;
    } else {
        // Whether --ca is required depends on the profile's protocol, which RenewProblem cannot
        // know because it sees only the options. Hence a usage error this late.
        return Failure(ExitUsage,
                       QStringLiteral("renewal through CMP needs the CA's certificate: --ca FILE"));
    }
    if (std::optional<Report> refused = CheckUserPin(key.handle, options)) {
        return *refused;
    }
    const LogoutAtEnd logout{key.handle};
    // CMP's key update is signed with the old key; only a new SCEP enrolment takes the challenge.
    SecretBytes secret;
    // Read after the PIN because with --pin-stdin it is the next line. For CMP the secret stays
    // empty and is handed to RenewKind that way.
    if (profile.protocol == EnrolProtocol::Scep) {
        if (std::optional<Report> unread =
                ReadEnrolSecret(options.FdOf("--secret-fd"), options.pinStdin, secret)) {
            return *unread;
        }
    }
    const std::vector<DueCertificate> due =
        DueForRenewal(key.handle, profile, cas, options.TextOf("--within").toInt());
    // Done puts its message in as the first line. With nothing due that is the whole text;
    // otherwise the message is empty and is removed, so two due certificates give exactly two
    // lines.
    Report report = Done(key, due.empty() ? Text(Res::K_Cli_Nothing_Due) : QString());
    if (!due.empty()) {
        report.lines.clear();
    }
    QJsonArray entries;
    for (const DueCertificate& one : due) {
        const RenewalOutcome outcome = RenewKind(profile, secret, key.handle, one.container, one.kind, cas);
        QJsonObject entry{{QStringLiteral("container"), one.container},
                          {QStringLiteral("kind"), KindName(one.kind)},
                          {QStringLiteral("subject"), one.subject},
                          {QStringLiteral("not_after"), one.notAfter.toString(Qt::ISODate)},
                          {QStringLiteral("outcome"),
                           outcome.status == 0 ? QStringLiteral("renewed") : QStringLiteral("failed")}};
        if (outcome.status != 0) {
            entry.insert(QStringLiteral("step"), StepName(outcome.step));
            entry.insert(QStringLiteral("status"), StatusName(outcome.status));
            if (!outcome.detail.isEmpty()) {
                entry.insert(QStringLiteral("detail"), outcome.detail);
            }
            // Refused is called only for its mapping from status to exit code. The last failure
            // decides: a CA timeout (9) followed by a refusal by the key (7) exits with 7, and a
            // later success does not set the code back to 0.
            report.exit = Refused({}, outcome.status).exit;
        }
        // Read after failed tries too, so the entry shows what the container holds at that point.
        // If that is no certificate, the URI at the end of the line is empty.
        const QJsonObject cert = CertJson(key.handle, key.identity, one.container, one.kind);
        entry.insert(QStringLiteral("certificate"), cert);
        entries.append(entry);
        const QString said = outcome.status == 0
                                 ? Text(Res::K_Cli_Renewed)
                                 : WithStatus(Text(Res::K_Cli_Renew_Failed) + QStringLiteral(" (") +
                                                  StepName(outcome.step) + u')',
                                              outcome.status);
        report.lines.append(said + u'\t' + one.container + u'\t' + KindName(one.kind) + u'\t' +
                            cert.value(QStringLiteral("uri")).toString());
    }
    secret.clear();
    // Done has already written "ok"; inserting the same name replaces it. One failed renewal is
    // enough to mark the whole run as failed, and the entries tell which ones went through.
    if (report.exit != ExitOk) {
        report.json.insert(QStringLiteral("result"), QStringLiteral("failed"));
    }
    report.json.insert(QStringLiteral("renewals"), entries);
    return report;
}

} // namespace

// An empty path searches the default places, while a given path is the one file tried. A missing
// profile is thus a usage error in the first case and a file error in the second. `profile` is
// assigned only on success, so after a report it is as the caller left it.
std::optional<Report> LoadEnrolProfile(const QString& path, EnrolmentProfile& profile) {
    const ProfileReading reading = path.isEmpty() ? FindEnrolmentProfile() : ReadEnrolmentProfile(path);
    if (reading.state == ProfileState::Absent) {
        return Failure(path.isEmpty() ? ExitUsage : ExitFile,
                       Text(Res::K_Cli_No_Enrol_Profile) +
                           (path.isEmpty() ? QString() : QStringLiteral(": ") + path));
    }
    if (reading.state == ProfileState::Invalid) {
        // The problems are gathered into one message, so a profile with two faulty keys can be put
        // right in one go.
        QStringList problems;
        for (const ProfileProblem& problem : reading.problems) {
            problems.append(ProblemText(problem));
        }
        return Failure(ExitFile,
                       Text(Res::K_Cli_Enrol_Profile_Invalid) + QStringLiteral(": ") + reading.path +
                           QStringLiteral(": ") + problems.join(QStringLiteral(", ")),
                       Status::EnrolProfileInvalid);
    }
    profile = reading.profile;
    return std::nullopt;
}

// Asks once and hands on no fallback, so an empty line of standard input is refused as no secret.
std::optional<Report> ReadEnrolSecret(int fd, bool stdinLine, SecretBytes& secret) {
    Secret read;
    if (std::optional<Report> unread =
            ReadSecretFrom({fd, stdinLine, Res::K_Cli_Enrol_Secret_Prompt, std::nullopt}, read)) {
        return unread;
    }
    QByteArray bytes = read.text().toUtf8();
    secret = SecretBytes(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    // The UTF-8 form is one more plain copy of the secret, and QByteArray would release its memory
    // without clearing it, so it is overwritten here.
    WipeBytes(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return std::nullopt;
}

// The caller must hold an InterruptWatch for Ctrl-C to end the SCEP wait. The CMP call takes no
// progress callback, so its line is shown once, at 0 of the profile's timeout.
EnrolOutcome EnrolPair(const EnrolmentProfile& profile, const SecretBytes& secret, int32_t key,
                       const QString& container, int32_t kind, const TCertSubject& subject, bool json) {
    ProgressLine progress(Text(Res::K_Cli_Enrolling), json);
    if (profile.protocol == EnrolProtocol::Cmp) {
        progress.Show(0, profile.timeoutSeconds, QStringLiteral("s"));
        return CmpEnrol(profile, secret, key, container, kind, subject);
    }
    // Asks the CA every 10 seconds, or more often when the profile's timeout is shorter: 5 gives
    // 5, 60 gives 10. The wait for an answer is bounded by one hour, not by that timeout.
    const ScepPolling polling{.interval = std::chrono::seconds(std::min(10, profile.timeoutSeconds)),
                              .limit = std::chrono::hours(1)};
    // The callback holds `progress` by reference, so it must not be kept beyond this call.
    // Returning false asks for the wait to end, and EnrolFailure has a message of its own for a
    // cancelled wait.
    return ScepEnrolPair(
        profile, secret, key, container, kind, subject,
        [&progress](const ScepProgress& now) {
            progress.Show(std::chrono::duration_cast<std::chrono::seconds>(now.elapsed).count(),
                          std::chrono::duration_cast<std::chrono::seconds>(now.limit).count(),
                          QStringLiteral("s"));
            // Ctrl-C stops the waiting; the pair stays on the key for the next try.
            return !InterruptWatch::Requested();
        },
        polling);
}

// A cancelled wait gets its own message and, through Refused, ExitInterrupted. The detail, when
// there is one, goes on an indented line below the message and into the JSON under its own name.
Report EnrolFailure(const EnrolOutcome& outcome) {
    const QString message = outcome.status == Status::ScepCancelled ? Text(Res::K_Cli_Enrol_Cancelled)
                                                                    : Text(Res::K_Cli_Enrol_Failed);
    Report report = Refused(message, outcome.status);
    if (!outcome.detail.isEmpty()) {
        report.json.insert(QStringLiteral("detail"), outcome.detail);
        report.lines.append(QStringLiteral("    ") + outcome.detail);
    }
    return report;
}

// The option names must match, dashes included, the strings the run functions ask for, as a
// misspelt one simply reads as not given. needsPin stays false and readsPin is set because these
// commands check the PIN themselves, after the profile has been loaded.
void AddEnrolCommands(std::vector<Command>& commands) {
    commands.push_back(
        {.name = "enrol",
         .usage = "usbkey enrol [--key NAME] --container NAME --kind exchange|signature [--profile FILE] "
                  "[--common-name NAME] [--pin-fd N] [--secret-fd M | --pin-stdin] [--register] [--json]",
         .summary = "Sends the request of a key pair waiting for its certificate to the profile's CA and "
                    "installs the certificate the CA issues.",
         .readsPin = true,
         .options =
             {{"--container", OptionSpec::Text, "the container of the waiting key pair"},
              {"--kind", OptionSpec::Text, "exchange or signature"},
              {"--profile", OptionSpec::Text,
               "the enrolment profile (default: Enrolment.ini in the configuration folder, else beside "
               "the program)"},
              {"--common-name", OptionSpec::Text,
               "the common name, for a profile that gives none (default: the container's name)"},
              {"--secret-fd", OptionSpec::Fd,
               "read the challenge password (SCEP) or the secret (CMP) from descriptor N; with "
               "--pin-stdin, the line after the PIN"},
              {"--register", OptionSpec::Flag, "register the key's certificates for NSS programs"}},
         .check = EnrolProblem,
         .run = RunEnrol});
    // There is no --container here: the certificates to renew are chosen by DueForRenewal from the
    // issuing CA and the days given.
    commands.push_back(
        {.name = "renew",
         .usage = "usbkey renew [--key NAME] --within DAYS [--profile FILE] [--ca FILE] [--pin-fd N] "
                  "[--secret-fd M | --pin-stdin] [--json]",
         .summary = "Renews every certificate the profile's CA issued that expires within DAYS days, each "
                    "with a new key pair made on the key.",
         .readsPin = true,
         .options =
             {{"--within", OptionSpec::Text, "renew what expires within this many days (or has expired)"},
              {"--profile", OptionSpec::Text,
               "the enrolment profile (default: Enrolment.ini in the configuration folder, else beside "
               "the program)"},
              {"--ca", OptionSpec::Text,
               "the CA's certificate and its chain (PEM or DER); needed for CMP, fetched from a SCEP CA"},
              {"--secret-fd", OptionSpec::Fd,
               "SCEP: read the challenge password from descriptor N; with --pin-stdin, the line after "
               "the PIN"}},
         .check = RenewProblem,
         .run = RunRenew});
}

} // namespace usbkey::cli
