/*
 * Plays the CA side of SCEP in two ways: as the external scepserver program run as a daemon, and
 * as a responder thread in this process that can answer wrongly on demand. Both work from a folder
 * that ScepCaFolder::make has to fill first. In the responder, serve handles the HTTP, answer
 * picks the SCEP operation, and pkiOperation and issue build the signed reply; an empty result
 * from these steps goes out as HTTP 400. The last request opened stays in m_request, so a later
 * poll can be answered from it.
 */
#include "ScepPeers.h"

#include "TestFiles.h"
#include "ToolRun.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace usbkey::test {

// Returns an empty string on success and the reason otherwise. unshare moves only the calling
// thread, and threads or child processes started later inherit its namespace, so this has to run
// before the servers and their clients start.
QString EnterLoopbackOnlyNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return QStringLiteral("no network namespace of the test's own (needs root): %1")
            .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroed, so that the name copied below, at most IFNAMSIZ - 1 characters, stays terminated.
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // A new network namespace starts with its loopback interface down. The flags are read first
    // and IFF_UP is added to them, so the other flags keep their values; the socket only serves as
    // a handle for the two ioctl calls.
    const bool up = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(probe, SIOCSIFFLAGS, &request) == 0);
    if (probe >= 0) {
        ::close(probe);
    }
    return up ? QString() : QStringLiteral("the loopback interface of the namespace does not come up");
}

// Lets scepserver create the CA in the folder, then reads the certificate back, so that caDer and
// fingerprint describe the very CA that both servers use. False when scepserver is not installed,
// fails, or leaves no readable ca.pem.
bool ScepCaFolder::make(const QString& where) {
    folder = where;
    const QString scepserver = QStandardPaths::findExecutable(QStringLiteral("scepserver"));
    if (scepserver.isEmpty() ||
        RunTool(scepserver, {QStringLiteral("ca"), QStringLiteral("-init"), QStringLiteral("-depot"), folder,
                             QStringLiteral("-keySize"), QStringLiteral("2048")})
                .exitCode != 0) {
        return false;
    }
    const QByteArray pem = ReadFile(QDir(folder).filePath(QStringLiteral("ca.pem")));
    // The BIO reads straight from the bytes of pem without copying them, so pem has to outlive it.
    BIO* in = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    const scep::CertPtr ca(in == nullptr ? nullptr : PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
    BIO_free(in);
    if (!ca) {
        return false;
    }
    caDer = CertificateDer(ca.get());
    // The raw SHA-256 digest, not hex text. EVP_Digest writes into this buffer, so it needs its
    // full 32 bytes beforehand.
    fingerprint = QByteArray(32, '\0');
    unsigned int length = 0;
    return EVP_Digest(caDer.constData(), static_cast<std::size_t>(caDer.size()),
                      reinterpret_cast<unsigned char*>(fingerprint.data()), &length, EVP_sha256(),
                      nullptr) == 1;
}

namespace {

// True once a TCP connection to the loopback port succeeds within 200 ms. The connection is
// dropped again without a request.
bool Listening(int port) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    return socket.waitForConnected(200);
}

} // namespace

// Writes the challenge and the verifier script into workFolder, starts scepserver on the CA's
// folder and returns only when its port accepts connections, so a client may connect straight
// after a true result.
bool ScepServer::start(const ScepCaFolder& ca, const QString& workFolder, const QByteArray& challenge,
                       int port) {
    const QDir work(workFolder);
    m_challengeFile = work.filePath(QStringLiteral("challenge"));
    {
        QFile file(m_challengeFile);
        // The permissions are narrowed before the challenge is written, so the secret is never in
        // a file that others may read.
        if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
            file.write(challenge) != challenge.size()) {
            return false;
        }
    }
    // The verifier is handed each request (DER) on its input and accepts it by its exit code.
    const QString verifier = work.filePath(QStringLiteral("verify-challenge"));
    // The exit code of the last line is the verdict. An empty stored challenge fails the first
    // test, so it refuses every request instead of matching one that carries no challenge. The
    // path stands in single quotes, so it must not contain one itself.
    const QByteArray script = "#!/bin/sh\n"
                              "want=$(cat '" +
                              m_challengeFile.toUtf8() +
                              "')\n"
                              "got=$(openssl req -inform DER -noout -text | "
                              "sed -n 's/^ *challengePassword *: *//p')\n"
                              "[ -n \"$want\" ] && [ \"$got\" = \"$want\" ]\n";
    {
        // The inner block closes the file before scepserver can run it: buffered bytes reach the
        // disk, and Linux refuses to execute a file that is still open for writing.
        QFile file(verifier);
        if (!file.open(QIODevice::WriteOnly) || file.write(script) != script.size() ||
            !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            return false;
        }
    }
    m_url = QStringLiteral("http://127.0.0.1:%1/scep").arg(port);
    m_log = work.filePath(QStringLiteral("scepserver.log"));
    const QString scepserver = QStandardPaths::findExecutable(QStringLiteral("scepserver"));
    if (scepserver.isEmpty() ||
        !m_daemons.start(scepserver,
                         {QStringLiteral("-depot"), ca.folder, QStringLiteral("-port"), QString::number(port),
                          QStringLiteral("-csrverifierexec"), verifier,
                          // A request sent again for the same name is issued again.
                          QStringLiteral("-allowrenew"), QStringLiteral("0")},
                         m_log)) {
        return false;
    }
    return m_daemons.waitFor([port] { return Listening(port); });
}

namespace {

// A certificate for `subject`'s key signed by `issuerKey` under `issuerName`, with the
// key usage given (none when empty).
scep::CertPtr Certify(X509_NAME* subject, EVP_PKEY* subjectKey, X509_NAME* issuerName, EVP_PKEY* issuerKey,
                      const char* usage) {
    scep::CertPtr cert(X509_new());
    BIGNUM* serial = BN_new();
    // The serial has 63 random bits with the top one set, so it is positive, not zero and fits in
    // 8 bytes.
    bool made = cert && serial != nullptr && BN_rand(serial, 63, 0, 0) == 1 &&
                BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr &&
                X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                X509_set_subject_name(cert.get(), subject) == 1 &&
                X509_set_issuer_name(cert.get(), issuerName) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr &&
                X509_set_pubkey(cert.get(), subjectKey) == 1;
    BN_free(serial);
    if (made && usage != nullptr) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, usage);
        made = extension != nullptr && X509_add_ext(cert.get(), extension, -1) == 1;
        // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
        X509_EXTENSION_free(extension);
    }
    return made && X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0 ? std::move(cert) : scep::CertPtr();
}

// Returns the decoded value of the first parameter with exactly this name, or nothing. For
// "/scep?operation=PKIOperation&message=MIIB%2B" and "message" the result is "MIIB+".
QByteArray QueryValue(const QByteArray& target, const QByteArray& name) {
    const qsizetype query = target.indexOf('?');
    for (const QByteArray& pair : target.mid(query + 1).split('&')) {
        if (pair.startsWith(QByteArray(name + '='))) {
            return QByteArray::fromPercentEncoding(pair.mid(name.size() + 1));
        }
    }
    return {};
}

} // namespace

// Loads the CA's certificate and key, prepares the identity that signs replies, opens the
// listening socket and starts the thread last, when the fields it reads are set. After a failure
// stop still closes a socket that was opened.
bool ScriptedCa::start(const ScepCaFolder& ca, int port, const ResponderScript& script) {
    m_script = script;
    m_ca = CertificateFromDer(ca.caDer);
    const QByteArray keyPem = ReadFile(QDir(ca.folder).filePath(QStringLiteral("ca.key")));
    BIO* in = BIO_new_mem_buf(keyPem.constData(), static_cast<int>(keyPem.size()));
    // scepserver keeps the CA's key under an empty pass phrase unless told one.
    m_caKey.reset(in == nullptr ? nullptr
                                : PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>("")));
    BIO_free(in);
    // A key unrelated to the CA, which the twists use for a wrong signer, a wrong issuer or a
    // wrong subject key.
    m_stranger.reset(EVP_RSA_gen(2048));
    if (!m_ca || !m_caKey || !m_stranger) {
        return false;
    }
    if (script.withRa) {
        m_raKey.reset(EVP_RSA_gen(2048));
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("Test RA"), -1, -1, 0);
        m_ra = m_raKey ? Certify(name, m_raKey.get(), X509_get_subject_name(m_ca.get()), m_caKey.get(),
                                 "critical,digitalSignature,keyEncipherment")
                       : scep::CertPtr();
        X509_NAME_free(name);
    } else if (X509_up_ref(m_ca.get()) == 1 && EVP_PKEY_up_ref(m_caKey.get()) == 1) {
        // Without an RA the CA answers for itself. Both pairs of smart pointers free what they
        // hold, so the extra references have to be taken before the pointers are shared.
        m_ra.reset(m_ca.get());
        m_raKey.reset(m_caKey.get());
    }
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int yes = 1;
    // SO_REUSEADDR lets a test bind the port again while closed connections of an earlier server
    // linger in TIME_WAIT.
    if (!m_ra || !m_raKey || m_listener < 0 ||
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 8) != 0) {
        return false;
    }
    m_url = QStringLiteral("http://127.0.0.1:%1/scep").arg(port);
    m_thread = std::thread([this] { serve(); });
    return true;
}

// The thread is joined before the socket is closed, because serve still polls and accepts on it. A
// second call does nothing more: the thread is no longer joinable and the listener is -1.
void ScriptedCa::stop() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listener >= 0) {
        ::close(m_listener);
        m_listener = -1;
    }
}

// Handles one connection at a time and one request per connection, so the steps below never run in
// parallel with each other.
void ScriptedCa::serve() {
    while (!m_stop) {
        pollfd waiting{m_listener, POLLIN, 0};
        // The short timeout makes the loop look at m_stop about every 50 ms even when no client
        // comes.
        if (::poll(&waiting, 1, 50) <= 0) {
            continue;
        }
        const int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        QByteArray received;
        qsizetype headerEnd = -1;
        qsizetype bodyLength = 0;
        char chunk[4096];
        for (;;) {
            pollfd readable{client, POLLIN, 0};
            // A client that sends nothing for 5 seconds is given up, so it cannot block the thread
            // for good.
            if (::poll(&readable, 1, 5000) <= 0) {
                break;
            }
            const ssize_t got = ::read(client, chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            received.append(chunk, got);
            // The end of the header is searched in everything received so far, since the blank
            // line may be split over two reads; once found it is not searched again.
            if (headerEnd < 0 && (headerEnd = received.indexOf("\r\n\r\n")) >= 0) {
                for (const QByteArray& line : received.left(headerEnd).split('\n')) {
                    if (line.toLower().startsWith("content-length:")) {
                        // 15 is the length of "content-length:". trimmed also removes the carriage
                        // return that splitting at the line feed leaves behind.
                        bodyLength = line.mid(15).trimmed().toLongLong();
                    }
                }
            }
            // The 4 is the blank line's "\r\n\r\n". With the header ending at 120 and a body of
            // 300 bytes, the request is complete at 424 bytes; without a Content-Length, as in a
            // GET, it is complete with the header.
            if (headerEnd >= 0 && received.size() >= headerEnd + 4 + bodyLength) {
                break;
            }
        }
        // Counts accepted connections, including those that sent no complete request.
        ++m_requests;
        const QList<QByteArray> requestLine = received.left(received.indexOf("\r\n")).split(' ');
        QByteArray contentType = "text/plain";
        const QByteArray body =
            requestLine.size() >= 2 && headerEnd >= 0
                ? answer(requestLine.at(1), received.mid(headerEnd + 4, bodyLength), contentType)
                : QByteArray();
        const QByteArray response = (body.isEmpty() ? QByteArray("HTTP/1.1 400 Bad Request\r\n")
                                                    : QByteArray("HTTP/1.1 200 OK\r\n")) +
                                    "Content-Type: " + contentType +
                                    "\r\nContent-Length: " + QByteArray::number(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body;
        // write may take only part of the response, so the loop goes on from where it stopped.
        for (qsizetype written = 0; written < response.size();) {
            const ssize_t put = ::write(client, response.constData() + written,
                                        static_cast<std::size_t>(response.size() - written));
            if (put <= 0) {
                break;
            }
            written += put;
        }
        ::close(client);
    }
}

// Returns the body for one SCEP operation and sets contentType to match. An unknown operation
// gives an empty body.
QByteArray ScriptedCa::answer(const QByteArray& target, const QByteArray& body, QByteArray& contentType) {
    const QByteArray operation = QueryValue(target, "operation");
    if (operation == "GetCACaps") {
        return QByteArray(m_script.getOnly ? "SHA-256\nAES\n"
                                           : "POSTPKIOperation\nSHA-256\nAES\nSCEPStandard\n") +
               (m_script.renewal ? "Renewal\n" : "");
    }
    // With an RA the client gets both certificates in one certs-only message; without one it gets
    // the bare DER certificate, under a different content type.
    if (operation == "GetCACert" && m_script.withRa) {
        contentType = "application/x-x509-ca-ra-cert";
        return scep::CertsOnly({m_ca.get(), m_ra.get()});
    }
    if (operation == "GetCACert") {
        contentType = "application/x-x509-ca-cert";
        return CertificateDer(m_ca.get());
    }
    // A script limited to GET leaves POSTPKIOperation out of its capabilities and also refuses a
    // request that is posted all the same.
    if (operation != "PKIOperation" || (m_script.getOnly && !body.isEmpty())) {
        return {};
    }
    ++m_operations;
    contentType = "application/x-pki-message";
    // Silent holds the answer back for up to 3 seconds, in 150 steps of 20 ms, and then answers
    // normally. The small steps let stop end the wait early.
    for (int waited = 0; m_script.twist == ResponderScript::Twist::Silent && !m_stop && waited < 3000;
         waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // In a GET the message travels as Base64 in the query, in a POST as the raw body.
    return pkiOperation(m_script.getOnly ? QByteArray::fromBase64(QueryValue(target, "message")) : body);
}

// Reads the signed request, opens its envelope if it brings a certificate request, and replies
// with pending, failure or the certificate. The signer's certificate taken from the message is the
// one the issued certificate is later encrypted for.
QByteArray ScriptedCa::pkiOperation(const QByteArray& body) {
    QByteArray envelope;
    scep::Attributes asked;
    scep::CertPtr requester;
    if (scep::Read(body, {}, envelope, asked, &requester) != scep::ReadResult::Ok || !requester) {
        return {};
    }
    using Twist = ResponderScript::Twist;
    scep::Attributes reply;
    reply.messageType = std::string(scep::kCertRep);
    // A correct reply repeats the transaction id and returns the client's sender nonce as
    // recipient nonce; these two twists each break one of the links.
    reply.transactionId = m_script.twist == Twist::WrongTransaction ? "ANOTHER" : asked.transactionId;
    reply.recipientNonce = m_script.twist == Twist::WrongNonce ? scep::Nonce() : asked.senderNonce;
    reply.senderNonce = scep::Nonce();
    QByteArray content;
    const bool renewal = asked.messageType == scep::kRenewalReq;
    if ((renewal && !m_script.renewal) ||
        (asked.messageType != scep::kPkcsReq && !renewal && asked.messageType != scep::kCertPoll)) {
        return {};
    }
    // Only these types carry a certificate request. A poll leaves m_request alone and is answered
    // from the request opened before it. The type is recorded before opening, so a request whose
    // envelope fails to open is recorded too.
    if (asked.messageType == scep::kPkcsReq || renewal) {
        m_messageTypes.push_back(asked.messageType);
        if (!scep::OpenEnvelope(envelope, m_raKey.get(), m_ra.get(), m_request)) {
            return {};
        }
    }
    // A renewal is signed under a certificate this CA issued, or it is refused.
    if (renewal && X509_verify(requester.get(), X509_get0_pubkey(m_ca.get())) != 1) {
        reply.pkiStatus = std::string(scep::kFailure);
        reply.failInfo =
            std::string(1, '2'); // badRequest (a literal here trips a false -Wrestrict of GCC 12 at -O2)
        return scep::Sign({}, m_ra.get(), m_raKey.get(), EVP_sha256(), reply);
    }
    if (asked.messageType == scep::kCertPoll) {
        ++m_polls;
    }
    // The current poll is already counted here. With pendingPolls at 2, the request and polls 1
    // and 2 are pending and poll 3 gets the certificate; with 0 the first poll gets it; with a
    // negative value the request is granted at once.
    const bool pending = (asked.messageType != scep::kCertPoll && m_script.pendingPolls >= 0) ||
                         (asked.messageType == scep::kCertPoll && m_polls.load() <= m_script.pendingPolls);
    if (pending) {
        reply.pkiStatus = std::string(scep::kPending);
    } else {
        content = issue(requester.get());
        if (content.isEmpty()) {
            return {};
        }
        reply.pkiStatus = std::string(scep::kSuccess);
    }
    const bool stranger = m_script.twist == Twist::StrangerSigns;
    scep::CertPtr strangerCert;
    if (stranger) {
        // A self-signed certificate under the RA's own name but with another key, so a client that
        // compares only names would take the reply as genuine.
        strangerCert = Certify(X509_get_subject_name(m_ra.get()), m_stranger.get(),
                               X509_get_subject_name(m_ra.get()), m_stranger.get(), nullptr);
    }
    return scep::Sign(content, stranger ? strangerCert.get() : m_ra.get(),
                      stranger ? m_stranger.get() : m_raKey.get(), EVP_sha256(), reply);
}

// The issued certificate, in a degenerate SignedData enveloped to the requester.
QByteArray ScriptedCa::issue(X509* requester) {
    using Twist = ResponderScript::Twist;
    // d2i_X509_REQ moves the pointer it is given, so it gets a separate cursor.
    const auto* cursor = m_request.bytes.data();
    X509_REQ* request = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(m_request.bytes.size()));
    if (request == nullptr) {
        return {};
    }
    EVP_PKEY* subjectKey =
        m_script.twist == Twist::OtherKey ? m_stranger.get() : X509_REQ_get0_pubkey(request);
    // With OtherCa the certificate still names the real CA as issuer, but its signature does not
    // verify under the CA's key.
    EVP_PKEY* issuerKey = m_script.twist == Twist::OtherCa ? m_stranger.get() : m_caKey.get();
    const scep::CertPtr issued = Certify(X509_REQ_get_subject_name(request), subjectKey,
                                         X509_get_subject_name(m_ca.get()), issuerKey, nullptr);
    // X509_REQ_get0_pubkey and X509_REQ_get_subject_name only lend parts of the request, so it is
    // freed after Certify has used them.
    X509_REQ_free(request);
    const QByteArray certs = issued ? scep::CertsOnly({issued.get()}) : QByteArray();
    return certs.isEmpty()
               ? QByteArray()
               : scep::Envelope(std::string_view(certs.constData(), static_cast<std::size_t>(certs.size())),
                                requester, EVP_aes_128_cbc());
}

} // namespace usbkey::test
