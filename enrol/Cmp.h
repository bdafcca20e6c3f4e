#pragma once

// Enrolment with a CMP certification authority (RFC 4210, lightweight profile RFC 9483),
// through libcrypto's CMP client.
//
// A first enrolment sends the PKCS#10 request the key signed (p10cr), protected by a MAC
// with the reference and secret the CA's administrator handed out. A renewal sends a key
// update request (kur) for a new pair, signed by the old pair's key on the key, under its
// certificate. Either way the answer is taken only when the issued certificate carries
// exactly the public key on the key and verifies against the CA whose certificate has the
// profile's SHA-256 fingerprint; the CA is told when it is not (a negative certConf). Only
// then is the certificate stored on the key, beside the pair it belongs to. Every failure
// leaves the key as it was: the pair stays, waiting for its certificate, and can be sent
// again.
//
// The calls block until the CA has answered or the profile's timeout ran out: front ends
// run them on a worker.

#include "EnrolmentProfile.h"
#include "IssuedCertificate.h"
#include "SecretBytes.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>

namespace usbkey {

// Sends the kind's request, signed on the key with the profile's subject, and installs the
// certificate. The secret is used for this one exchange and kept nowhere.
EnrolOutcome CmpEnrol(const EnrolmentProfile& profile, const SecretBytes& secret, int32_t key,
                      const QString& container, int32_t kind, const TCertSubject& subject);

// Renews the certificate of (oldContainer, oldKind) for the pair already made in
// (newContainer, newKind): a key update request signed with the old key, for the new one,
// which proves its possession by a signature of its own; both signatures are made on the key.
// `caCertificates` holds the CA's certificate (and what chains to it) as an earlier enrolment
// or the certificate store gave it; only one with the profile's fingerprint is trusted.
EnrolOutcome CmpRenew(const EnrolmentProfile& profile, const QList<QByteArray>& caCertificates, int32_t key,
                      const QString& oldContainer, int32_t oldKind, const QString& newContainer,
                      int32_t newKind);

} // namespace usbkey
