/*
 * Drives pkcs11-tool as a separate program that writes, lists, reads, generates and deletes token
 * objects. Its runs go through RunPkcs11Tool, which answers the PIN prompt and hands back the exit
 * code; callers that report success turn a nonzero code into false or an empty result. Keys and
 * certificates pass between OpenSSL and the tool as files in a folder the caller names.
 * GenerateToolPairWithCertificate chains the steps: generate on the token, read the public key
 * back, have the test's CA sign it, write the certificate.
 */
#include "Pkcs11Tool.h"

#include "SoftHsm.h"
#include "TerminalRun.h"

#include <QElapsedTimer>
#include <QFile>
#include <csignal>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace usbkey::test {

int RunPkcs11Tool(const QStringList& arguments, const QByteArray& pin, QByteArray* written) {
    QList<TerminalStep> steps;
    if (!pin.isEmpty()) {
        steps.append({"PIN:", pin, true});
    }
    const TerminalRun run = RunOnTerminal("pkcs11-tool", arguments, steps);
    if (run.exit != 0) {
        qWarning("pkcs11-tool: %s", run.output.constData());
    }
    // Filled whatever the exit code is, so a caller can see what the tool printed before it
    // failed.
    if (written != nullptr) {
        *written = run.output;
    }
    return run.exit;
}

bool WriteWithPkcs11Tool(const ToolObjects& objects) {
    // Objects without an id are told apart by their label in the files' names.
    const QString stem =
        objects.folder + u"/object-"_s +
        (objects.idHex.isEmpty() ? QString::fromLatin1(objects.label.toHex()) : objects.idHex);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
    // Zero or less means nothing was encoded.
    const int derLength = i2d_X509(objects.cert, &der);
    if (derLength <= 0) {
        return false;
    }
    // An idHex of 01 gives object-01.cer, object-01.key and object-01.pub; with no id and the
    // label AB the stem is object-4142.
    QFile certFile(stem + u".cer"_s);
    const bool certWritten = certFile.open(QIODevice::WriteOnly) &&
                             certFile.write(reinterpret_cast<const char*>(der), derLength) == derLength;
    OPENSSL_free(der);
    certFile.close();
    BIO* privateFile = BIO_new_file(QString(stem + u".key"_s).toLocal8Bit().constData(), "w");
    BIO* publicFile = BIO_new_file(QString(stem + u".pub"_s).toLocal8Bit().constData(), "w");
    // The null checks come first, so that no PEM call gets a BIO that failed to open.
    const bool keysWritten =
        privateFile != nullptr && publicFile != nullptr &&
        PEM_write_bio_PrivateKey(privateFile, objects.key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
        PEM_write_bio_PUBKEY(publicFile, objects.key) == 1;
    // Freeing a file BIO flushes and closes its file, which must happen before the tool reads it.
    // BIO_free accepts null, so a failed open needs no branch.
    BIO_free(privateFile);
    BIO_free(publicFile);
    if (!certWritten || !keysWritten) {
        return false;
    }
    // One run of the tool for one object. Empty ids and labels are left out rather than passed as
    // empty options, and the PIN goes along only with --login.
    const auto write = [&](const QString& file, const char* type, bool login) {
        QStringList arguments{u"--module"_s,       QString::fromLocal8Bit(SoftHsm::modulePath()),
                              u"--token-label"_s,  QString::fromUtf8(objects.tokenLabel),
                              u"--write-object"_s, file,
                              u"--type"_s,         QString::fromLatin1(type)};
        if (!objects.idHex.isEmpty()) {
            arguments << u"--id"_s << objects.idHex;
        }
        if (!objects.label.isEmpty()) {
            arguments << u"--label"_s << QString::fromUtf8(objects.label);
        }
        if (login) {
            arguments << u"--login"_s;
        }
        return RunPkcs11Tool(arguments, login ? objects.userPin : QByteArray()) == 0;
    };
    // The certificate goes first, without a login, and the keys after one. The chain stops at the
    // first failure, and what was written before it stays on the token.
    return write(stem + u".cer"_s, "cert", false) &&
           (objects.certificateOnly || (write(stem + u".key"_s, "privkey", true) &&
                                        (!objects.withPublicKey || write(stem + u".pub"_s, "pubkey", true))));
}

QByteArray ListObjectsWithPkcs11Tool(const QByteArray& tokenLabel, const QByteArray& userPin) {
    QByteArray output;
    // The exit code is not looked at: a failed run yields the tool's messages, so search the
    // result for an expected object rather than test it for emptiness.
    RunPkcs11Tool({u"--module"_s, QString::fromLocal8Bit(SoftHsm::modulePath()), u"--token-label"_s,
                   QString::fromUtf8(tokenLabel), u"--login"_s, u"--list-objects"_s},
                  userPin, &output);
    return output;
}

bool GenerateSecretKeyWithPkcs11Tool(const QByteArray& tokenLabel, const QByteArray& userPin,
                                     const QByteArray& label) {
    // AES:16 counts bytes: 16 × 8 = 128 bits.
    return RunPkcs11Tool({u"--module"_s, QString::fromLocal8Bit(SoftHsm::modulePath()), u"--token-label"_s,
                          QString::fromUtf8(tokenLabel), u"--keygen"_s, u"--key-type"_s, u"AES:16"_s,
                          u"--label"_s, QString::fromUtf8(label), u"--login"_s},
                         userPin) == 0;
}

QByteArray ReadWithPkcs11Tool(const QByteArray& modulePath, const QByteArray& tokenLabel,
                              const QByteArray& userPin, const char* type, const QString& idHex,
                              const QString& file) {
    if (RunPkcs11Tool({u"--module"_s, QString::fromLocal8Bit(modulePath), u"--token-label"_s,
                       QString::fromUtf8(tokenLabel), u"--login"_s, u"--read-object"_s, u"--type"_s,
                       QString::fromLatin1(type), u"--id"_s, idHex, u"--output-file"_s, file},
                      userPin) != 0) {
        return {};
    }
    QFile read(file);
    return read.open(QIODevice::ReadOnly) ? read.readAll() : QByteArray();
}

namespace {

// A certificate for `publicKey` from the CA, for a year, with the key usage of a
// key-exchange certificate. Its DER bytes; empty when OpenSSL failed.
QByteArray CertificateFor(EVP_PKEY* publicKey, const ToolPair& pair) {
    // The chain below tests these three for null first, and their free functions accept null, so
    // success and failure share one way out. In it, version 2 encodes X.509 v3, which extensions
    // need, and the signing comes last because the signature covers what was set before.
    X509* cert = X509_new();
    X509_NAME* subject = X509_NAME_new();
    // ASN.1 numbers bits from the most significant one: setting 0 and 2 gives 0x80 + 0x20 = 0xA0
    // as the first byte.
    ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
    // Bits 0 and 2 of keyUsage: digitalSignature and keyEncipherment.
    bool made =
        cert != nullptr && subject != nullptr && usage != nullptr && X509_set_version(cert, 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 77) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365) != nullptr &&
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(pair.commonName.constData()),
                                   static_cast<int>(pair.commonName.size()), -1, 0) == 1 &&
        X509_set_subject_name(cert, subject) == 1 &&
        X509_set_issuer_name(cert, X509_get_subject_name(pair.caCert)) == 1 &&
        X509_set_pubkey(cert, publicKey) == 1 && ASN1_BIT_STRING_set_bit(usage, 0, 1) == 1 &&
        ASN1_BIT_STRING_set_bit(usage, 2, 1) == 1 &&
        X509_add1_ext_i2d(cert, NID_key_usage, usage, 1, X509V3_ADD_DEFAULT) == 1 &&
        X509_sign(cert, pair.caKey, EVP_sha256()) > 0;
    QByteArray der;
    unsigned char* bytes = nullptr;
    if (const int length = made ? i2d_X509(cert, &bytes) : 0; length > 0) {
        der = QByteArray(reinterpret_cast<const char*>(bytes), length);
    }
    OPENSSL_free(bytes);
    // The certificate took a copy of the name and an encoding of the bits, so both are released on
    // success too.
    ASN1_BIT_STRING_free(usage);
    X509_NAME_free(subject);
    X509_free(cert);
    return der;
}

} // namespace

bool GenerateKeyPairWithPkcs11Tool(const ToolPair& pair) {
    return RunPkcs11Tool({u"--module"_s, QString::fromLocal8Bit(pair.modulePath), u"--token-label"_s,
                          QString::fromUtf8(pair.tokenLabel), u"--login"_s, u"--keypairgen"_s,
                          u"--key-type"_s, pair.keyType, u"--id"_s, pair.idHex, u"--label"_s,
                          QString::fromUtf8(pair.label)},
                         pair.userPin) == 0;
}

bool DeleteKeyPairWithPkcs11Tool(const ToolPair& pair) {
    // One object per run, as --type names a single class. If the private key cannot be deleted,
    // the public key is left alone.
    for (const QString& type : {u"privkey"_s, u"pubkey"_s}) {
        if (RunPkcs11Tool({u"--module"_s, QString::fromLocal8Bit(pair.modulePath), u"--token-label"_s,
                           QString::fromUtf8(pair.tokenLabel), u"--login"_s, u"--delete-object"_s,
                           u"--type"_s, type, u"--id"_s, pair.idHex},
                          pair.userPin) != 0) {
            return false;
        }
    }
    return true;
}

QByteArray GenerateToolPairWithCertificate(const ToolPair& pair) {
    const QString module = QString::fromLocal8Bit(pair.modulePath);
    const QString token = QString::fromUtf8(pair.tokenLabel);
    const QString label = QString::fromUtf8(pair.label);
    if (!GenerateKeyPairWithPkcs11Tool(pair)) {
        return {};
    }
    const QByteArray publicDer = ReadWithPkcs11Tool(pair.modulePath, pair.tokenLabel, pair.userPin, "pubkey",
                                                    pair.idHex, pair.folder + u"/public.der"_s);
    // d2i_PUBKEY moves the pointer it is given, so it gets a local one. For an empty read it
    // returns null, which covers a failed tool run too.
    const auto* bytes = reinterpret_cast<const unsigned char*>(publicDer.constData());
    EVP_PKEY* generated = d2i_PUBKEY(nullptr, &bytes, publicDer.size());
    if (generated == nullptr) {
        return {};
    }
    const QByteArray certDer = CertificateFor(generated, pair);
    EVP_PKEY_free(generated);
    const QString certFile = pair.folder + u"/tool.cer"_s;
    QFile file(certFile);
    if (certDer.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(certDer) != certDer.size()) {
        return {};
    }
    file.close();
    // Written after a login: tpm2-pkcs11 takes token objects only from its user.
    if (RunPkcs11Tool({u"--module"_s, module, u"--token-label"_s, token, u"--login"_s, u"--write-object"_s,
                       certFile, u"--type"_s, u"cert"_s, u"--id"_s, pair.idHex, u"--label"_s, label},
                      pair.userPin) != 0) {
        return {};
    }
    // These are the bytes signed here, not read back from the token, so a test can compare the
    // two.
    return certDer;
}

} // namespace usbkey::test
