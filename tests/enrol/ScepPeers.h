// The CAs the enrolment tests talk to, on the loopback address of a network namespace of
// the test's own, so nothing they serve is reachable from outside the test: Debian's
// `scepserver`, and a scripted CA of the same CA folder that can keep a request pending,
// sit behind an RA, take requests only by GET, or answer wrongly.
#pragma once

#include "Daemons.h"
#include "ScepMessage.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <openssl/evp.h>
#include <thread>

namespace usbkey::test {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Moves this thread (and what it starts later) into a network namespace of its own with
// only the loopback interface, up. An empty text on success, else why not.
QString EnterLoopbackOnlyNetwork();

// A SCEP CA folder made by `scepserver ca -init` (ca.pem, ca.key).
struct ScepCaFolder {
    QString folder;
    QByteArray caDer;
    QByteArray fingerprint; // SHA-256 of caDer
    bool make(const QString& where);
};

// Debian's scepserver on 127.0.0.1:port. It gets no challenge of its own: a request
// verifier it runs for each request compares the request's challenge password with a
// file only the test can read, so the challenge is in no argument or environment.
class ScepServer {
public:
    bool start(const ScepCaFolder& ca, const QString& workFolder, const QByteArray& challenge, int port);
    void stop() { m_daemons.stopAll(); }
    qint64 pid() const { return m_daemons.lastProcessId(); }
    QString url() const { return m_url; }
    QString logFile() const { return m_log; }
    QString challengeFile() const { return m_challengeFile; }

private:
    Daemons m_daemons;
    QString m_url;
    QString m_log;
    QString m_challengeFile;
};

// How the scripted CA answers.
struct ResponderScript {
    // PENDING answers after the request's own: -1 issues at once, 0 on the first poll.
    int pendingPolls = -1;
    // Behind an RA: GetCACert sends the CA's and the RA's certificates, and the RA opens
    // requests and signs answers.
    bool withRa = false;
    // Offers no POST: PKIOperation comes by GET, the message in the query.
    bool getOnly = false;
    // Offers renewal: a RenewalReq signed under a certificate this CA issued is taken.
    bool renewal = false;
    enum class Twist {
        None,
        StrangerSigns,    // the answer is signed by a key that is not the CA's
        WrongNonce,       // the answer's recipientNonce is not the request's senderNonce
        WrongTransaction, // the answer names another transaction
        OtherKey,         // the certificate carries another public key
        OtherCa,          // the certificate is signed by another CA of the same name
        Silent,           // the request is taken, and no answer comes for seconds
    };
    Twist twist = Twist::None;
};

// A scripted SCEP CA with the CA folder's certificate and key: answers PENDING as
// scripted, then issues a certificate for the request's key.
class ScriptedCa {
public:
    ScriptedCa() = default;
    ~ScriptedCa() { stop(); }
    ScriptedCa(const ScriptedCa&) = delete;
    ScriptedCa& operator=(const ScriptedCa&) = delete;

    bool start(const ScepCaFolder& ca, int port, const ResponderScript& script);
    void stop();
    QString url() const { return m_url; }
    int requests() const { return m_requests.load(); }     // HTTP requests of any kind
    int operations() const { return m_operations.load(); } // PKIOperation messages
    int polls() const { return m_polls.load(); }
    QByteArray raDer() const { return m_ra ? CertificateDer(m_ra.get()) : QByteArray(); }
    // The messageType of each request (PKCSReq, RenewalReq) that came; read after stop().
    std::vector<std::string> messageTypes() const { return m_messageTypes; }

private:
    void serve();
    QByteArray answer(const QByteArray& target, const QByteArray& body, QByteArray& contentType);
    QByteArray pkiOperation(const QByteArray& body);
    QByteArray issue(X509* requester);

    int m_listener = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_operations{0};
    std::atomic<int> m_polls{0};
    ResponderScript m_script;
    QString m_url;
    scep::CertPtr m_ca;
    KeyPtr m_caKey;
    scep::CertPtr m_ra; // the RA's, or the CA's own without one
    KeyPtr m_raKey;
    KeyPtr m_stranger;
    // Only the serving thread touches the request once started.
    scep::WipedBytes m_request;
    std::vector<std::string> m_messageTypes;
};

} // namespace usbkey::test
