/*
 * Turns an enrolment file into a profile together with a list of what is wrong with it.
 * FindEnrolmentProfile hands the first candidate path that exists to ReadEnrolmentProfile, which
 * takes the keys one after another, checks their values and collects problems instead of stopping
 * at the first. The state follows from that list at the end, so look at it before using the
 * profile. After that, subjectFor fills the user's name into the subject templates.
 */
#include "EnrolmentProfile.h"

#include "AppPaths.h"
#include "ProfileFile.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <iterator>

namespace usbkey {

namespace {

constexpr char16_t kSection[] = u"Enrolment";
constexpr char16_t kUserPlaceholder[] = u"%USER%";
constexpr int kMinTimeout = 5;
constexpr int kMaxTimeout = 3600;

struct KeyTypeName {
    const char16_t* name;
    int32_t type;
};
constexpr KeyTypeName kKeyTypes[] = {
    {u"RSA-2048", kKeyGenRsa2048},
    {u"RSA-3072", kKeyGenRsa3072},
    {u"EC-P256", kKeyGenEcP256},
    {u"EC-P384", kKeyGenEcP384},
};

QString Filled(const QString& text, const QString& userName) {
    QString filled = text;
    return filled.replace(QString::fromUtf16(kUserPlaceholder), userName, Qt::CaseInsensitive);
}

} // namespace

TCertSubject EnrolmentProfile::subjectFor(const QString& userName, const QString& typedCommonName) const {
    TCertSubject subject;
    // A typed name is used as it is; a placeholder in it is not filled in.
    subject.CommonName = commonName.isEmpty() ? typedCommonName : Filled(commonName, userName);
    subject.Organisation = Filled(organisation, userName);
    subject.Unit = Filled(unit, userName);
    subject.Email = Filled(email, userName);
    return subject;
}

QByteArray ParseFingerprint(const QString& text) {
    QString hex = text.trimmed();
    // One pair, then 31 more with a separator before each: 95 characters. Separators are removed
    // only from text of this shape, so a colon in an odd place still fails the bare check below.
    static const QRegularExpression pairs(QStringLiteral("^[0-9A-Fa-f]{2}([: ][0-9A-Fa-f]{2}){31}$"));
    if (pairs.match(hex).hasMatch()) {
        hex.remove(QLatin1Char(':')).remove(QLatin1Char(' '));
    }
    static const QRegularExpression bare(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (!bare.match(hex).hasMatch()) {
        return {};
    }
    // The 64 digits checked above give exactly 32 bytes.
    return QByteArray::fromHex(hex.toLatin1());
}

QList<QString> EnrolmentProfilePaths() {
    return {AppPaths::UserConfigDir() + QStringLiteral("usbkey-admin/Enrolment.ini"),
            AppPaths::ExeDir() + QStringLiteral("Enrolment.ini")};
}

ProfileReading FindEnrolmentProfile() {
    for (const QString& path : EnrolmentProfilePaths()) {
        // The first file that exists decides, even when it turns out invalid: a broken user file
        // is not passed over for the one beside the program.
        if (QFileInfo::exists(path)) {
            return ReadEnrolmentProfile(path);
        }
    }
    return {};
}

ProfileReading ReadEnrolmentProfile(const QString& path) {
    ProfileReading reading;
    if (!QFileInfo::exists(path)) {
        return reading;
    }
    reading.path = path;
    const ProfileFile file(path);
    EnrolmentProfile& profile = reading.profile;
    auto problem = [&](const char16_t* key, ProfileProblem::Kind kind) {
        reading.problems.append({QString::fromUtf16(key), kind});
    };
    // A key that is there with a value, or nothing (and the problem noted when required).
    auto read = [&](const char16_t* key, bool required) -> std::optional<QString> {
        const std::optional<QString> value = file.value(kSection, key);
        // A blank value counts as absent: a required key is reported Missing, an optional one
        // keeps its default.
        if (!value || value->trimmed().isEmpty()) {
            if (required) {
                problem(key, ProfileProblem::Missing);
            }
            return std::nullopt;
        }
        return value->trimmed();
    };
    if (!file.loaded()) {
        // There, but not readable: the administrator meant a profile, so it is wrong.
        reading.problems.append({QString(), ProfileProblem::Unreadable});
        // Returning here keeps the required keys from being reported Missing as well.
        reading.state = ProfileState::Invalid;
        return reading;
    }

    // A missing or unknown protocol leaves the default Cmp in place, so a missing Reference is
    // then reported too.
    if (const auto protocol = read(u"Protocol", true)) {
        if (protocol->compare(u"scep", Qt::CaseInsensitive) == 0) {
            profile.protocol = EnrolProtocol::Scep;
        } else if (protocol->compare(u"cmp", Qt::CaseInsensitive) == 0) {
            profile.protocol = EnrolProtocol::Cmp;
        } else {
            problem(u"Protocol", ProfileProblem::Invalid);
        }
    }
    if (const auto url = read(u"CaUrl", true)) {
        profile.caUrl = QUrl(*url, QUrl::StrictMode);
        const QString scheme = profile.caUrl.scheme().toLower();
        // The URL needs a host and http or https; one that carries a user name or password is
        // refused.
        if (!profile.caUrl.isValid() || profile.caUrl.host().isEmpty() ||
            (scheme != u"http" && scheme != u"https") || !profile.caUrl.userInfo().isEmpty()) {
            problem(u"CaUrl", ProfileProblem::Invalid);
        }
    }
    if (const auto fingerprint = read(u"CaFingerprint", true)) {
        profile.caFingerprint = ParseFingerprint(*fingerprint);
        if (profile.caFingerprint.isEmpty()) {
            problem(u"CaFingerprint", ProfileProblem::Invalid);
        }
    }
    profile.commonName = read(u"CommonName", false).value_or(QString());
    profile.organisation = read(u"Organisation", false).value_or(QString());
    profile.unit = read(u"Unit", false).value_or(QString());
    profile.email = read(u"Email", false).value_or(QString());
    if (const auto keyType = read(u"KeyType", false)) {
        const auto* found =
            std::find_if(std::begin(kKeyTypes), std::end(kKeyTypes), [&](const KeyTypeName& t) {
                return keyType->compare(QStringView(t.name), Qt::CaseInsensitive) == 0;
            });
        if (found == std::end(kKeyTypes)) {
            problem(u"KeyType", ProfileProblem::Invalid);
        } else {
            profile.keyType = found->type;
        }
    }
    if (const auto kind = read(u"Kind", false)) {
        if (kind->compare(u"exchange", Qt::CaseInsensitive) == 0 || *kind == u"1") {
            profile.kind = 1;
        } else if (kind->compare(u"signature", Qt::CaseInsensitive) == 0 || *kind == u"2") {
            profile.kind = 2;
        } else {
            problem(u"Kind", ProfileProblem::Invalid);
        }
    }
    // The reference names the secret at the CA; without it a CMP CA cannot tell whose
    // secret protects the request.
    if (const auto reference = read(u"Reference", profile.protocol == EnrolProtocol::Cmp)) {
        profile.reference = *reference;
    }
    if (const auto timeout = read(u"Timeout", false)) {
        const std::optional<int> seconds = ParseProfileInteger(*timeout);
        // Both bounds are allowed: 5 and 3600 pass, 4 and 3601 do not. The empty optional is
        // tested first because the comparisons dereference it.
        if (!seconds || *seconds < kMinTimeout || *seconds > kMaxTimeout) {
            problem(u"Timeout", ProfileProblem::Invalid);
        } else {
            profile.timeoutSeconds = *seconds;
        }
    }
    // An Invalid reading still carries the values read so far, so filled fields alone do not mean
    // a usable profile.
    reading.state = reading.problems.isEmpty() ? ProfileState::Valid : ProfileState::Invalid;
    return reading;
}

} // namespace usbkey
