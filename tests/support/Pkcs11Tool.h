// pkcs11-tool (OpenSC) run from a test, as another program that writes to a key.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace usbkey::test {

// Runs pkcs11-tool on a pseudo-terminal, the only way it takes a PIN other than on its
// command line, and types the PIN at its prompt. Returns its exit code, -1 when it did
// not end normally. With `output`, what the tool wrote goes there.
int RunPkcs11Tool(const QStringList& arguments, const QByteArray& pin = {}, QByteArray* output = nullptr);

// What WriteWithPkcs11Tool writes.
struct ToolObjects {
    QString folder;        // where the files handed to the tool are written
    QByteArray tokenLabel; // the key, by its label
    QByteArray userPin;    // test keys only
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    QString idHex;    // CKA_ID of every object written; none (the tool leaves it empty) when empty
    QByteArray label; // CKA_LABEL; none when empty
    bool certificateOnly = false;
    bool withPublicKey = true; // with the private key, also its public key
};

// Writes the certificate and, unless `certificateOnly`, its key pair with pkcs11-tool, all
// under one CKA_ID and label.
bool WriteWithPkcs11Tool(const ToolObjects& objects);

// Generates a secret key of another application on the key (AES, 128 bits), as
// `pkcs11-tool --keygen` does: a private token object with that label and no CKA_ID.
bool GenerateSecretKeyWithPkcs11Tool(const QByteArray& tokenLabel, const QByteArray& userPin,
                                     const QByteArray& label);

// Every object on the key, as pkcs11-tool lists them after the holder's login (what it
// wrote, also when it failed).
QByteArray ListObjectsWithPkcs11Tool(const QByteArray& tokenLabel, const QByteArray& userPin);

// An object read back by pkcs11-tool after a login (`type`: "cert", "pubkey"), by its
// CKA_ID; empty when the tool failed. The file it wrote goes to `file`.
QByteArray ReadWithPkcs11Tool(const QByteArray& modulePath, const QByteArray& tokenLabel,
                              const QByteArray& userPin, const char* type, const QString& idHex,
                              const QString& file);

// A key pair another program made: generated on the key by pkcs11-tool, and a certificate
// for its public key, signed by a CA of the test and written by the tool, all under one
// CKA_ID and label. Generated rather than imported, as tpm2-pkcs11 takes no imported
// private key.
struct ToolPair {
    QByteArray modulePath;
    QByteArray tokenLabel;
    QByteArray userPin; // test keys only
    QString folder;     // where the files handed to the tool are written
    QString keyType = QStringLiteral("rsa:2048");
    QString idHex;
    QByteArray label;
    QByteArray commonName; // the certificate's subject
    EVP_PKEY* caKey = nullptr;
    X509* caCert = nullptr;
};

// Generates the key pair alone (private and public key, no certificate), as
// `pkcs11-tool --keypairgen` does; false when the tool failed.
bool GenerateKeyPairWithPkcs11Tool(const ToolPair& pair);
// Destroys the private and the public key of the pair's CKA_ID; false when the tool failed.
bool DeleteKeyPairWithPkcs11Tool(const ToolPair& pair);

// The certificate's DER bytes, with the key usage of a key-exchange certificate (digital
// signature and key encipherment); empty when a step failed.
QByteArray GenerateToolPairWithCertificate(const ToolPair& pair);

} // namespace usbkey::test
