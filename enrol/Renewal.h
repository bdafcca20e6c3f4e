#pragma once

// Renewal of a kind's certificate with a new key pair made on the key, with no gap.
//
// The steps, each leaving a kind that shows a valid certificate:
//   1. the kind's current generation is read: what it shows (certificate, public and private
//      key), by class, CKA_ID and public-key hash;
//   2. a new pair is made on the key as the kind's next generation, beside the current one,
//      which the kind still shows (the new pair is its pending pair);
//   3. the CA certifies the new pair: CMP by a key update request signed with the old key
//      under the old certificate; SCEP by a renewal signed with the old certificate where the
//      CA offers "Renewal", else by a new enrolment with the challenge;
//   4. the new certificate is stored beside the new pair: the kind now shows it;
//   5. only then are the objects read in step 1 destroyed, read again first.
// A failure before step 4 leaves the current generation shown and the pending pair beside
// it: a renewal run again certifies that pair rather than make another (a pair made by the
// library's container_generate_pending replaces it). A failure in step 5
// leaves both generations, the new one shown; deleting the container removes both.
//
// The calls block until the CA has answered or the profile's timeout ran out: front ends
// run them on a worker. They need the holder's login on the key.

#include "EnrolmentProfile.h"
#include "IssuedCertificate.h"
#include "SecretBytes.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <cstdint>
#include <vector>

namespace usbkey {

// A certificate of a key that is due: issued under the profile's CA, and expiring within the
// days asked for, or expired.
struct DueCertificate {
    QString container;
    int32_t kind = 0;
    QString subject;
    QDateTime notAfter; // UTC
    bool operator==(const DueCertificate&) const = default;
};

// The certificates of the key's containers that were
// issued by the CA whose certificate has the profile's fingerprint, directly or through an
// intermediate among `caCertificates` (DER, as an enrolment's outcome or the certificate
// store gives them; the profile's CA must be among them), and whose validity ends before
// `now` + `days` days. In the key's order. A certificate whose issuer cannot be told is not
// due.
std::vector<DueCertificate> DueForRenewal(int32_t key, const EnrolmentProfile& profile,
                                          const QList<QByteArray>& caCertificates, int32_t days,
                                          const QDateTime& now = QDateTime::currentDateTimeUtc());

// Where a renewal stopped.
enum class RenewalStep {
    Reading,    // the kind's current generation could not be read: nothing changed
    Generating, // the new pair could not be made: nothing changed
    Enrolling,  // the CA did not certify the new pair: the pending pair waits beside the old
    Installing, // the certificate could not be stored: the pending pair waits beside the old
    Retiring,   // the new certificate is shown, the old generation could not all be removed
    Done,       // renewed; the old generation is gone
};

struct RenewalOutcome {
    // 0 when renewed and the old generation removed; else the status of the step that
    // failed: an enrolment status (Status::CaRefused ...), Status::RenewalNotOffered (the
    // protocol offers no renewal this program can make yet), or the token library's.
    int32_t status = 0;
    RenewalStep step = RenewalStep::Reading;
    QString detail;                   // what the CA or the connection said; never a secret
    QByteArray certificate;           // DER: the new certificate, once on the key
    QList<QByteArray> caCertificates; // DER: the CA's certificate first, as the CA sent them
    // Once the new certificate is on the key: both generations are there until `step` is Done.
    bool installed() const { return step == RenewalStep::Retiring || step == RenewalStep::Done; }
};

// Renews the certificate that `kind` of `container` shows with a new key pair of the
// profile's key type, as above. `secret`: SCEP's challenge for a CA that offers no renewal;
// CMP's key update and SCEP's renewal are signed with the old key and need none (it may be
// empty then). `caCertificates` as for DueForRenewal. The secret is used for this one
// exchange and kept nowhere.
RenewalOutcome RenewKind(const EnrolmentProfile& profile, const SecretBytes& secret, int32_t key,
                         const QString& container, int32_t kind, const QList<QByteArray>& caCertificates);

} // namespace usbkey
