#include "Provisioning.h"

#include "CallRVZ8ProApis.h"
#include "CodePage.h"
#include "SecretBytes.h"
#include "Status.h"

#include <QRegularExpression>
#include <set>

namespace usbkey {

namespace {

struct TypeName {
    const char* name;
    int32_t type;
};
constexpr TypeName kTypes[] = {
    {"rsa2048", kKeyGenRsa2048},
    {"rsa3072", kKeyGenRsa3072},
    {"p256", kKeyGenEcP256},
    {"p384", kKeyGenEcP384},
};

// The attributes of a subject, split at commas that are not escaped.
QStringList SplitSubject(const QString& text) {
    QStringList parts;
    QString current;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\\' && i + 1 < text.size()) {
            current += text[++i];
        } else if (text[i] == u',') {
            parts.append(current);
            current.clear();
        } else {
            current += text[i];
        }
    }
    parts.append(current);
    return parts;
}

std::optional<TCertSubject> ReadSubject(const QString& text, QString& problem) {
    TCertSubject subject;
    for (const QString& part : SplitSubject(text)) {
        const qsizetype equals = part.indexOf(u'=');
        const QString name = part.left(equals).trimmed();
        const QString value = part.mid(equals + 1).trimmed();
        if (equals <= 0 || value.isEmpty()) {
            problem = QStringLiteral("not an attribute NAME=VALUE: ") + part;
            return std::nullopt;
        }
        if (name.compare(QLatin1String("CN"), Qt::CaseInsensitive) == 0) {
            subject.CommonName = value;
        } else if (name.compare(QLatin1String("O"), Qt::CaseInsensitive) == 0) {
            subject.Organisation = value;
        } else if (name.compare(QLatin1String("OU"), Qt::CaseInsensitive) == 0) {
            subject.Unit = value;
        } else if (name.compare(QLatin1String("emailAddress"), Qt::CaseInsensitive) == 0 ||
                   name.compare(QLatin1String("E"), Qt::CaseInsensitive) == 0) {
            subject.Email = value;
        } else {
            problem = QStringLiteral("a request's subject takes CN, O, OU and emailAddress, not ") + name;
            return std::nullopt;
        }
    }
    if (subject.CommonName.isEmpty()) {
        problem = QStringLiteral("the subject needs a common name (CN=...)");
        return std::nullopt;
    }
    return subject;
}

QString Substitute(QString text, const QByteArray& serial, const QByteArray& label) {
    text.replace(QStringLiteral("{serial}"), QString::fromUtf8(serial));
    text.replace(QStringLiteral("{label}"), QString::fromUtf8(label));
    return text;
}

QByteArrayView View(const SecretBytes& secret) {
    return QByteArrayView(secret.c_str(), static_cast<qsizetype>(secret.size()));
}

bool PinFits(const QString& pin, int minLength, int maxLength) {
    const auto length = pin.size();
    return length >= minLength && length <= maxLength &&
           ToCodePageSecret(pin).size() <= TFormatParams::kTextFieldSize - 1;
}

int32_t Initialise(int32_t key, const TZ8ProBaseInfo& profile, const QString& soPin, const QString& userPin) {
    TFormatParams params; // wiped when released
    FillFixedField(params.KeyLabel, profile.LabelName.toUtf8());
    FillFixedField(params.ManufacturerText, profile.Manufacture);
    FillFixedField(params.IssuerText, profile.Issuer);
    const SecretBytes soPinBytes = ToCodePageSecret(soPin);
    const SecretBytes userPinBytes = ToCodePageSecret(userPin);
    FillFixedField(params.SoPin, View(soPinBytes));
    FillFixedField(params.UserPin, View(userPinBytes));
    params.UserPinRetries = static_cast<uint8_t>(profile.UserPinRetryTimes);
    params.SoPinRetries = static_cast<uint8_t>(profile.SoPinRetryTimes);
    params.MinUserPinLen = static_cast<uint8_t>(profile.MinUserPinLen);
    params.MaxUserPinLen = static_cast<uint8_t>(profile.MaxUserPinLen);
    params.MinSoPinLen = static_cast<uint8_t>(profile.MinSoPinLen);
    params.MaxSoPinLen = static_cast<uint8_t>(profile.MaxSoPinLen);
    return FormatKey(key, params);
}

} // namespace

std::optional<KeyGenSpec> KeyGenSpec::Parse(const QString& text, QString& problem) {
    const qsizetype first = text.indexOf(u':');
    const qsizetype second = first < 0 ? -1 : text.indexOf(u':', first + 1);
    if (second < 0) {
        problem = QStringLiteral("--keygen takes TYPE:KIND:SUBJECT, not ") + text;
        return std::nullopt;
    }
    KeyGenSpec spec;
    const QString type = text.left(first).toLower();
    const auto known = std::find_if(std::begin(kTypes), std::end(kTypes),
                                    [&](const TypeName& each) { return type == QLatin1String(each.name); });
    if (known == std::end(kTypes)) {
        problem = QStringLiteral("a key type is rsa2048, rsa3072, p256 or p384, not ") + type;
        return std::nullopt;
    }
    spec.keyType = known->type;
    const QString kind = text.mid(first + 1, second - first - 1);
    if (kind == QLatin1String("exchange")) {
        spec.kind = kCertKindExchange;
    } else if (kind == QLatin1String("signature")) {
        spec.kind = kCertKindSignature;
    } else {
        problem = QStringLiteral("a kind is exchange or signature, not ") + kind;
        return std::nullopt;
    }
    spec.subjectTemplate = text.mid(second + 1);
    if (!ReadSubject(spec.subjectTemplate, problem)) {
        return std::nullopt;
    }
    return spec;
}

TCertSubject KeyGenSpec::SubjectFor(const QByteArray& serial, const QByteArray& label) const {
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

std::optional<Res::Key> CheckPlan(const TZ8ProBaseInfo& profile, const QString& soPin,
                                  const QString& userPin) {
    if (profile.LabelName.isEmpty() || profile.LabelName.toUtf8().size() > kMaxKeyLabelBytes ||
        profile.Manufacture.size() >= static_cast<qsizetype>(TFormatParams::kTextFieldSize) ||
        profile.Issuer.size() >= static_cast<qsizetype>(TFormatParams::kTextFieldSize)) {
        return Res::K_Len_Error;
    }
    if (!PinFits(soPin, profile.MinSoPinLen, profile.MaxSoPinLen)) {
        return Res::SOPIN_E2;
    }
    if (!PinFits(userPin, profile.MinUserPinLen, profile.MaxUserPinLen)) {
        return Res::UPIN_E2;
    }
    return std::nullopt;
}

PrepareResult PrepareKey(int32_t key, const PreparePlan& plan, const QString& soPin, const QString& userPin) {
    PrepareResult result;
    const auto fail = [&](PrepareStep step, int32_t status) {
        result.failedStep = step;
        result.status = status;
        KeyLogout(key);
        return std::move(result);
    };
    if (const int32_t status = Initialise(key, *plan.profile, soPin, userPin); status != 0) {
        return fail(PrepareStep::Initialise, status);
    }
    TZ8Info info;
    if (const int32_t status = GetKeyInfo(key, info); status != 0) {
        return fail(PrepareStep::Read, status);
    }
    const QByteArray serial = FixedFieldBytes(info.SerialNumber).toByteArray().trimmed();
    const QByteArray label = FixedFieldBytes(info.Label).toByteArray().trimmed();
    if (!plan.keyGens.empty() || plan.registerCerts) {
        int32_t tries = 0;
        if (const int32_t status = KeyLogin(key, userPin, tries); status != 0) {
            return fail(PrepareStep::Login, status);
        }
    }
    std::set<QString> containers;
    for (const KeyGenSpec& spec : plan.keyGens) {
        MadePair pair;
        const TCertSubject subject = spec.SubjectFor(serial, label);
        pair.container = subject.CommonName;
        pair.kind = spec.kind;
        pair.keyType = spec.keyType;
        pair.subject = Substitute(spec.subjectTemplate, serial, label);
        if (containers.insert(pair.container).second) {
            if (const int32_t status = CreateContainer(key, pair.container); status != 0) {
                return fail(PrepareStep::KeyGen, status);
            }
        }
        if (const int32_t status = GenerateKeyPair(key, pair.container, spec.kind, spec.keyType, false);
            status != 0) {
            return fail(PrepareStep::KeyGen, status);
        }
        if (const int32_t status =
                CreateCertRequest(key, pair.container, spec.kind, subject, pair.requestPem);
            status != 0) {
            return fail(PrepareStep::Request, status);
        }
        if (const int32_t status =
                ReadKeyIdentity(key, pair.container, spec.kind, pair.id, pair.publicKeyHash);
            status != 0) {
            return fail(PrepareStep::Read, status);
        }
        result.pairs.push_back(std::move(pair));
    }
    if (plan.install) {
        for (const MadePair& pair : result.pairs) {
            if (const int32_t status = plan.install(key, pair); status != 0) {
                return fail(PrepareStep::Install, status);
            }
        }
    }
    if (plan.readBack) {
        plan.readBack(key);
    }
    KeyLogout(key);
    result.ok = true;
    return result;
}

bool IsBlankKey(int32_t key) {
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
