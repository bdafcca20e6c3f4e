#pragma once

// What usbkey enrol, usbkey renew and provision share to have a key pair certified by the
// organisation's certification authority: the enrolment profile, the enrolment secret, and
// one pair sent and its certificate installed.

#include "Cli.h"
#include "EnrolmentProfile.h"
#include "IssuedCertificate.h"
#include "SecretBytes.h"

#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <optional>

namespace usbkey::cli {

// The profile in `path`, or with no path the one of this user (FindEnrolmentProfile). A
// report when there is none, or it cannot be read or is not valid.
std::optional<Report> LoadEnrolProfile(const QString& path, EnrolmentProfile& profile);

// The challenge password or CMP secret, from its descriptor, the next line of standard
// input, or the terminal without echo; wiped when `secret` goes.
std::optional<Report> ReadEnrolSecret(int fd, bool stdinLine, SecretBytes& secret);

// Sends the request of the pair of `kind` in `container` (made on the key with `subject`) to
// the profile's CA and installs the certificate beside the pair. While a SCEP CA keeps the
// request pending, the progress line shows how long it has waited (`json`: none) and Ctrl-C
// cancels the polling; the pair stays waiting either way.
EnrolOutcome EnrolPair(const EnrolmentProfile& profile, const SecretBytes& secret, int32_t key,
                       const QString& container, int32_t kind, const TCertSubject& subject, bool json);

// An enrolment's failure told as a report with the exit code its status calls for.
Report EnrolFailure(const EnrolOutcome& outcome);

} // namespace usbkey::cli
