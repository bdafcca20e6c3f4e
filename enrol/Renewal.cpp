#include "Renewal.h"

#include "Status.h"

namespace usbkey {

std::vector<DueCertificate> DueForRenewal(int32_t, const EnrolmentProfile&, const QList<QByteArray>&, int32_t,
                                          const QDateTime&) {
    return {};
}

RenewalOutcome RenewKind(const EnrolmentProfile&, const SecretBytes&, int32_t, const QString&, int32_t,
                         const QList<QByteArray>&) {
    RenewalOutcome outcome;
    outcome.status = Status::RenewalNotOffered;
    return outcome;
}

} // namespace usbkey
