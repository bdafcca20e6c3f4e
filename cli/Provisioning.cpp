/*
 * Turns a batch's key-pair options into checked templates and runs the whole preparation of one
 * key against them. A template is parsed once with its placeholders still in it, then filled in
 * and parsed again for each key, because the serial and label are read from the key after its
 * initialisation. The preparation runs in a fixed order, and its first failing step ends it, logs
 * the key out and is reported with its status. A separate check tells whether a key holds anything
 * that initialising would destroy.
 */
#include "Provisioning.h"

#include "CallRVZ8ProApis.h"
#include "CertSteps.h"
#include "InitSteps.h"
#include "ResStrs.h"
#include "Status.h"

namespace usbkey {

namespace {

// Parsing and checking fail separately: text that does not parse is quoted back, while a parsed
// subject that breaks a rule gets a message for that rule. The problem text is written only on
// failure, so the caller's string is untouched on success.
std::optional<TCertSubject> ReadSubject(const QString& text, QString& problem) {
    const std::optional<TCertSubject> subject = ParseSubject(text);
    if (!subject) {
        problem = QStringLiteral("a request's subject takes CN, O, OU and emailAddress, each once: ") + text;
        return std::nullopt;
    }
    switch (CheckSubject(*subject)) {
    case SubjectCheck::Ok:
        return subject;
    case SubjectCheck::NoCommonName:
        problem = QStringLiteral("the subject needs a common name (CN=...)");
        break;
    case SubjectCheck::EmailNotAscii:
        problem = QStringLiteral("the e-mail address of the subject must be ASCII");
        break;
    case SubjectCheck::TooLong:
        problem = QStringLiteral("a field of the subject is too long");
        break;
    }
    return std::nullopt;
}

QString Substitute(QString text, const QByteArray& serial, const QByteArray& label) {
    text.replace(QStringLiteral("{serial}"), QString::fromUtf8(serial));
    text.replace(QStringLiteral("{label}"), QString::fromUtf8(label));
    return text;
}

} // namespace

// Only the first two colons separate, so a subject may contain more of them. In
// "rsa2048:signature:CN={serial}" they stand at 7 and 17: the type is the first 7 characters, the
// kind the 9 from 8, the subject everything from 18. The type is matched in lower case, the kind
// exactly as typed.
std::optional<BatchKeyPair> BatchKeyPair::Parse(const QString& text, QString& problem) {
    const qsizetype first = text.indexOf(u':');
    const qsizetype second = first < 0 ? -1 : text.indexOf(u':', first + 1);
    if (second < 0) {
        problem = QStringLiteral("--keygen takes TYPE:KIND:SUBJECT, not ") + text;
        return std::nullopt;
    }
    BatchKeyPair wanted;
    const QString type = text.left(first).toLower();
    const std::optional<int32_t> known = KeyGenTypeOf(type);
    if (!known) {
        QStringList names;
        for (const KeyGenTypeName& each : KeyGenTypeNames()) {
            names.append(QLatin1String(each.option));
        }
        // Both values go into one arg call, so a "%1" typed as the type is not taken for a
        // placeholder.
        problem =
            QStringLiteral("a key type is one of %1, not %2").arg(names.join(QStringLiteral(", ")), type);
        return std::nullopt;
    }
    wanted.keyType = *known;
    const QString kind = text.mid(first + 1, second - first - 1);
    if (kind == QLatin1String("exchange")) {
        wanted.kind = kCertKindExchange;
    } else if (kind == QLatin1String("signature")) {
        wanted.kind = kCertKindSignature;
    } else {
        problem = QStringLiteral("a kind is exchange or signature, not ") + kind;
        return std::nullopt;
    }
    wanted.subjectTemplate = text.mid(second + 1);
    // Parsed here only to reject a bad template early; the text itself is kept, since its
    // placeholders have no values yet.
    if (!ReadSubject(wanted.subjectTemplate, problem)) {
        return std::nullopt;
    }
    return wanted;
}

TCertSubject BatchKeyPair::SubjectFor(const QByteArray& serial, const QByteArray& label) const {
    QString problem;
    return ReadSubject(Substitute(subjectTemplate, serial, label), problem).value_or(TCertSubject{});
}

QString StepName(PrepareStep step) {
    switch (step) {
    case PrepareStep::Initialise:
        return QStringLiteral("initialise");
    case PrepareStep::Login:
        return QStringLiteral("login");
    case PrepareStep::KeyGen:
        return QStringLiteral("keygen");
    case PrepareStep::Request:
        return QStringLiteral("request");
    case PrepareStep::Install:
        return QStringLiteral("install");
    case PrepareStep::Register:
        return QStringLiteral("register");
    case PrepareStep::Read:
        return QStringLiteral("read");
    }
    return {};
}

PrepareResult PrepareKey(int32_t key, const PreparePlan& plan, const QString& soPin, const QString& userPin) {
    PrepareResult result;
    // Every failure leaves through here, so the key is logged out even when the login was never
    // reached. Pairs already finished stay in the result.
    const auto fail = [&](PrepareStep step, int32_t status) {
        result.failedStep = step;
        result.status = status;
        KeyLogout(key);
        return std::move(result);
    };
    const InitResult initialised = InitialiseFromProfile(key, *plan.profile, soPin, userPin);
    // Copied before the outcome is tested, so the caller sees the SO PIN's result even when the
    // initialisation failed.
    result.soPin = initialised.soPin;
    if (!initialised.initialised) {
        return fail(PrepareStep::Initialise, initialised.status);
    }
    TZ8Info info;
    if (const int32_t status = GetKeyInfo(key, info); status != 0) {
        return fail(PrepareStep::Read, status);
    }
    // Trimmed because both values go into subjects, and so into container names: "AB12  " becomes
    // "AB12".
    const QByteArray serial = FixedFieldBytes(info.SerialNumber).toByteArray().trimmed();
    const QByteArray label = FixedFieldBytes(info.Label).toByteArray().trimmed();
    if (!plan.keyGens.empty() || plan.registerCerts) {
        int32_t tries = 0;
        if (const int32_t status = KeyLogin(key, userPin, tries); status != 0) {
            return fail(PrepareStep::Login, status);
        }
    }
    std::vector<QString> containers;
    for (const BatchKeyPair& wanted : plan.keyGens) {
        MadePair pair;
        const TCertSubject subject = wanted.SubjectFor(serial, label);
        pair.container = subject.CommonName;
        pair.kind = wanted.kind;
        pair.keyType = wanted.keyType;
        // Filled from the same template and values as the parsed subject, but kept as text for the
        // result.
        pair.subject = Substitute(wanted.subjectTemplate, serial, label);
        CertJob job;
        job.JobKind = CertJob::GenerateKeyPair;
        job.Key = key;
        job.CertKind = wanted.kind;
        job.Container = pair.container;
        job.KeyType = wanted.keyType;
        job.Subject = subject;
        // The key was wiped just now: the only containers are the ones this batch made.
        const CertJobResult made = RunCertJob(job, containers);
        if (made.CreatedContainer) {
            containers.push_back(pair.container);
        }
        if (made.Status != 0) {
            return fail(PrepareStep::KeyGen, made.Status);
        }
        // The job reports the request apart from the key pair, so this failure is named as its own
        // step.
        if (made.RequestStatus != 0) {
            return fail(PrepareStep::Request, made.RequestStatus);
        }
        pair.requestPem = made.RequestPem;
        if (const int32_t status =
                ReadKeyIdentity(key, pair.container, wanted.kind, pair.id, pair.publicKeyHash);
            status != 0) {
            return fail(PrepareStep::Read, status);
        }
        // Added only once its identity has been read, so each listed pair has its id and hash.
        result.pairs.push_back(std::move(pair));
    }
    if (plan.install) {
        // Runs after all the pairs are made, so a failed install still leaves every pair in the
        // result.
        for (const MadePair& pair : result.pairs) {
            if (const int32_t status = plan.install(key, pair); status != 0) {
                return fail(PrepareStep::Install, status);
            }
        }
    }
    if (plan.registerCerts) {
        if (const int32_t status = RegisterKeyCerts(key, ResStr(Res::PROVIDER_NAME)); status != 0) {
            return fail(PrepareStep::Register, status);
        }
    }
    if (plan.readBack) {
        plan.readBack(key);
    }
    KeyLogout(key);
    result.ok = true;
    return result;
}

// A failed read counts as something to lose: true needs both reads to succeed and every count to
// be zero.
bool NothingToWipe(int32_t key) {
    TZ8Info info;
    if (LoadContainerNames(key, info) != 0 || info.ContainerCount != 0) {
        return false;
    }
    FormatWipes wipes;
    if (CountFormatWipes(key, wipes) != 0) {
        return false;
    }
    return wipes.keyPairs == 0 && wipes.secretKeys == 0 && wipes.dataObjects == 0 && wipes.otherObjects == 0;
}

} // namespace usbkey
