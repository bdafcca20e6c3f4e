// The CAs the enrolment tests talk to, on the loopback address of a network namespace of
// the test's own, so nothing they serve is reachable from outside the test: Debian's
// `scepserver`, and a scripted responder that keeps a request pending for a number of
// polls before it issues, from the same CA folder.
#pragma once

#include "Daemons.h"
#include "ScepMessage.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <atomic>
#include <mutex>
#include <openssl/evp.h>
#include <thread>

namespace usbkey::test {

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

// A scripted SCEP CA: answers PENDING to the request and to the first `pendingPolls`
// polls, then issues a certificate for the request's key, signed by the folder's CA.
class PendingResponder {
public:
    PendingResponder() = default;
    ~PendingResponder() { stop(); }
    PendingResponder(const PendingResponder&) = delete;
    PendingResponder& operator=(const PendingResponder&) = delete;

    bool start(const ScepCaFolder& ca, int port, int pendingPolls);
    void stop();
    QString url() const { return m_url; }
    int requests() const { return m_requests.load(); }     // HTTP requests of any kind
    int operations() const { return m_operations.load(); } // PKIOperation messages
    int polls() const { return m_polls.load(); }

private:
    void serve();
    QByteArray answer(const QByteArray& target, const QByteArray& body, QByteArray& contentType);
    QByteArray pkiOperation(const QByteArray& body);

    int m_listener = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_operations{0};
    std::atomic<int> m_polls{0};
    int m_pendingPolls = 0;
    QString m_url;
    scep::CertPtr m_ca;
    EVP_PKEY* m_caKey = nullptr;
    std::mutex m_mutex; // guards what follows, which the serving thread fills
    scep::WipedBytes m_request;
};

} // namespace usbkey::test
