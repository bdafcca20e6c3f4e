/*
 * Moves the initialisation values between an ini file and a TZ8ProBaseInfo record. Reading turns
 * the file's text into code-page bytes for all texts but the label, and writing turns them back.
 * The two directions differ on purpose: the PINs are read but not written. Both use the same
 * section and key names, so a renamed key has to change in both functions.
 */
#include "InitProfile.h"

#include "AppPaths.h"
#include "CodePage.h"
#include "ProfileFile.h"

namespace usbkey {

namespace {
constexpr QStringView kSection = u"InitData";

// A default PIN as code-page bytes; the text read here is overwritten once converted.
SecretBytes ReadPin(const ProfileFile& profile, QStringView key) {
    // The converted copy is made before the text is overwritten; the other way round the PIN would
    // be lost.
    QString text = profile.readString(kSection, key, QString());
    SecretBytes pin = ToCodePageSecret(text);
    text.fill(u'\0');
    return pin;
}
} // namespace

QString InitProfilePath() {
    return AppPaths::ReadPath(QStringLiteral("Initconfig.ini"));
}

QString InitProfileWritePath() {
    return AppPaths::WritePath(QStringLiteral("Initconfig.ini"));
}

int32_t ReadInitProfile(const QString& path, TZ8ProBaseInfo& record) {
    const ProfileFile profile(path);
    // Tested before the first assignment, so a failed read leaves the caller's record as it was.
    if (!profile.loaded()) {
        return 1;
    }
    const auto text = [&profile](QStringView key) { return profile.readString(kSection, key, QString()); };
    // Values are passed on as read, without a range check; InitCountsOf clamps them before they
    // reach a key. A profile without minUPINLen and maxUPINLen gives 4 and 32.
    const auto number = [&profile](QStringView key, int32_t defaultValue) {
        return profile.readInteger(kSection, key, defaultValue);
    };
    record.LabelName = text(u"LabelName");
    record.Manufacture = ToCodePage(text(u"manufacture"));
    record.Issuer = ToCodePage(text(u"Issuer"));
    record.DefaultSoPin = ReadPin(profile, u"default_sopin");
    record.DefaultUserPin = ReadPin(profile, u"default_upin");
    record.UserPinRetryTimes = number(u"uPinRetryTimes", TZ8ProBaseInfo::kDefaultRetryTimes);
    record.SoPinRetryTimes = number(u"soPinRetryTimes", TZ8ProBaseInfo::kDefaultRetryTimes);
    record.MinUserPinLen = number(u"minUPINLen", TZ8ProBaseInfo::kDefaultMinPinLen);
    record.MaxUserPinLen = number(u"maxUPINLen", TZ8ProBaseInfo::kDefaultMaxPinLen);
    record.MinSoPinLen = number(u"minSOPINLen", TZ8ProBaseInfo::kDefaultMinPinLen);
    record.MaxSoPinLen = number(u"maxSOPINLen", TZ8ProBaseInfo::kDefaultMaxPinLen);
    record.IsoFile = ToCodePage(text(u"ISOFile"));
    return 0;
}

int32_t WriteInitProfile(const QString& path, const TZ8ProBaseInfo& record) {
    // The file's present content is loaded first, so keys not set below, the two default PINs
    // among them, are still there when it is saved.
    ProfileFile profile(path);
    const auto write = [&profile](QStringView key, const QString& value) {
        profile.setString(kSection, key, value);
    };
    write(u"LabelName", record.LabelName);
    write(u"manufacture", FromCodePage(record.Manufacture));
    write(u"Issuer", FromCodePage(record.Issuer));
    write(u"uPinRetryTimes", QString::number(record.UserPinRetryTimes));
    write(u"soPinRetryTimes", QString::number(record.SoPinRetryTimes));
    write(u"minUPINLen", QString::number(record.MinUserPinLen));
    write(u"maxUPINLen", QString::number(record.MaxUserPinLen));
    write(u"minSOPINLen", QString::number(record.MinSoPinLen));
    write(u"maxSOPINLen", QString::number(record.MaxSoPinLen));
    write(u"ISOFile", FromCodePage(record.IsoFile));
    // One save for all ten: a failure leaves the profile as it was, never half old, half new.
    profile.save();
    return 0;
}

} // namespace usbkey
