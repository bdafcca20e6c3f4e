#pragma once

#include "EnrolmentProfile.h"
#include "KeyList.h"
#include "TokenRecords.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace usbkey {

class CertPage;
class KeyList;
class TMainForm;
struct JobResult;

// One command of the certificate page: what it does, and the rule that enables it.
class CertCommand {
public:
    explicit CertCommand(CertPage& page);
    virtual ~CertCommand() = default;
    CertCommand(const CertCommand&) = delete;
    CertCommand& operator=(const CertCommand&) = delete;

    virtual void Execute() = 0;
    // Enabled whenever the page's buttons are, unless the command says otherwise.
    virtual bool Enabled() const { return true; }

protected:
    // Runs the page's import job on a worker, with the progress bar and the hold-offs.
    int32_t RunHeldOff(const std::vector<QString>& names, const std::shared_ptr<JobResult>& result);
    // Offers a request just made for saving, under the name of its container and kind, and
    // shows it.
    void ShowRequest(const QString& pem, const QString& container, int32_t kind);
    // The enrolment profile when a valid one is there; one that is wrong is said once.
    std::optional<EnrolmentProfile> OfferedProfile();
    // Sends the request of the pair of `kind` in `container` to the profile's CA, asking the
    // secret first, and installs and registers the issued certificate. Every failure is said
    // and leaves the pair waiting. `stillShown` reads the pair again after the secret is
    // asked; false stops before anything is sent. 0 when the certificate was installed.
    int32_t SendToCa(const EnrolmentProfile& profile, int32_t key, const QString& container, int32_t kind,
                     const TCertSubject& subject, const std::function<bool()>& stillShown);

    CertPage& m_page;
    TMainForm& m_main;
    KeyList& m_keys;
};

// A PKCS#12 file or a certificate file into a new or an existing container.
class ImportCommand : public CertCommand {
public:
    using CertCommand::CertCommand;
    void Execute() override;
};

// A key pair made on the key, and the request for its certificate.
class KeyPairCommand : public CertCommand {
public:
    using CertCommand::CertCommand;
    void Execute() override;
};

// The request made again for a key pair that waits for its certificate, to show and save.
class RequestCommand : public CertCommand {
public:
    using CertCommand::CertCommand;
    void Execute() override;
    // On a kind that holds a key pair without a certificate, or on one of its keys.
    bool Enabled() const override;
};

// An issued certificate stored beside the key pair it belongs to.
class InstallCommand : public CertCommand {
public:
    using CertCommand::CertCommand;
    void Execute() override;
};

// Certificates issued under the enrolment profile that the reminder lists, renewed with new
// key pairs made on the key when the holder answers "Renew".
class RenewCommand : public CertCommand {
public:
    using CertCommand::CertCommand;
    void Execute() override {}
    // Asks the reminder `notice` with the question to renew what of the key `key` is due
    // within `days` days, and renews it when the answer is Yes. False (nothing asked) when
    // nothing there can be renewed: no profile, no known CA, nothing of the CA's due.
    bool Offer(int32_t key, const QString& notice, int32_t days);
};

// The CA certificates of the enrolments made here (DER), which tell the certificates the
// profile's CA issued; kept in the user's configuration folder.
QList<QByteArray> KnownCaCertificates();
// Adds `certs` to those, keeping what is there; an empty text or why it could not be written.
QString KeepCaCertificates(const QList<QByteArray>& certs);

// The key's certificates made known in the certificate store, by hand or a second after an
// import; and their removal.
class RegistrationCommand : public CertCommand {
public:
    using CertCommand::CertCommand;
    void Execute() override;
    // Both registration buttons: while the key has containers.
    bool Enabled() const override;
    void Unregister();
    // Registers every certificate of the key in the certificate store; 0 when all were.
    int32_t RegisterKeyCerts(int32_t key);
    // Starts TRegCert for that key, and its tick.
    void Schedule(int32_t key);
    void Tick();

private:
    // The key the registration was scheduled for.
    std::optional<KeyList::KeyRef> m_scheduled;
};

} // namespace usbkey
