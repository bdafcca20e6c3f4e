#pragma once

// The enrolment profile: the file an organisation's administrator hands out to point the
// tool at its certification authority. Without one, nothing about enrolment is offered.
//
//   [Enrolment]
//   Protocol=cmp                      ; scep or cmp
//   CaUrl=http://ca.example.org:8080/pkix/
//   CaFingerprint=5A:0F:...           ; SHA-256 of the CA certificate (DER), 64 hex digits
//   CommonName=%USER%                 ; subject template; empty: the user types the name
//   Organisation=Example Ltd
//   Unit=Finance
//   Email=%USER%@example.org
//   KeyType=RSA-2048                  ; RSA-2048, RSA-3072, EC-P256, EC-P384
//   Kind=exchange                     ; exchange (1) or signature (2)
//   Reference=4711                    ; CMP: the reference the CA's administrator gave
//   Timeout=60                        ; seconds for each answer of the CA, 5 to 3600
//
// Section and key names are read as every other profile of the program is (ProfileFile).
// The secret that goes with the reference is never in the file: the user types it, or a
// script hands it over on a descriptor.

#include "TokenRecords.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <cstdint>

namespace usbkey {

enum class EnrolProtocol { Scep, Cmp };

struct EnrolmentProfile {
    EnrolProtocol protocol = EnrolProtocol::Cmp;
    QUrl caUrl;
    QByteArray caFingerprint; // 32 bytes
    // Subject templates; "%USER%" stands for the user's login name.
    QString commonName;
    QString organisation;
    QString unit;
    QString email;
    int32_t keyType = kKeyGenRsa2048; // kKeyGen*
    int32_t kind = 1;                 // 1 key exchange, 2 signature
    QString reference;                // CMP only
    int timeoutSeconds = 60;

    // The request's subject: the templates filled in with `userName`; a profile without a
    // common name takes `typedCommonName`.
    TCertSubject subjectFor(const QString& userName, const QString& typedCommonName = {}) const;
    // True when the user must type the common name (the profile gives none).
    bool asksForCommonName() const { return commonName.isEmpty(); }
};

// What is wrong with one key of a profile.
struct ProfileProblem {
    enum Kind { Missing, Invalid, Unreadable };
    QString key; // as the file spells it ("CaFingerprint"); empty for the whole file
    Kind kind = Missing;
    bool operator==(const ProfileProblem&) const = default;
};

enum class ProfileState { Absent, Valid, Invalid };

struct ProfileReading {
    ProfileState state = ProfileState::Absent;
    QString path; // the file read; empty when there is none
    EnrolmentProfile profile;
    QList<ProfileProblem> problems; // every problem found, in the order of the keys above
};

// The profile of this user: "Enrolment.ini" in "$XDG_CONFIG_HOME/usbkey-admin/", else beside
// the program. Absent when neither exists.
ProfileReading FindEnrolmentProfile();
// The profile in one file; Absent when it does not exist.
ProfileReading ReadEnrolmentProfile(const QString& path);

// Where FindEnrolmentProfile looks, in its order.
QList<QString> EnrolmentProfilePaths();

// A SHA-256 fingerprint in the forms people copy: 64 hex digits, in either case, optionally
// in pairs separated by ':' or blanks. Empty when the text is no such fingerprint.
QByteArray ParseFingerprint(const QString& text);

} // namespace usbkey
