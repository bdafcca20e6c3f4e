// Certificates, keys and PKCS#12 files made on the spot with OpenSSL, for the tests and the
// demo keys: a small CA, RSA end-entity certificates for key exchange and for signing with
// chosen names, serials and validity, and the files a user would import (PKCS#12 files
// with modern or legacy encryption, with or without a key, and .cer files in DER or PEM).
//
// Everything lives in memory until one of the Write functions puts it in a file. Nothing
// here is meant for real use: keys are fresh and unprotected in memory, and passwords are
// ordinary strings. Functions throw std::runtime_error when OpenSSL fails.
//
// Typical use:
//
//     using namespace usbkey::democerts;
//     const Identity ca = MakeCa("Demo Root CA");
//     CertOptions options;
//     options.commonName = "Alice";
//     options.usage = Usage::Signature;
//     options.notBefore = {2021, 3, 5};
//     const Identity alice = MakeEndEntity(ca, options);
//     WriteFile(folder + "/alice.p12", MakePkcs12(alice, "secret", Pkcs12Encryption::Legacy));
//     WriteFile(folder + "/alice.cer", CertDer(alice.cert.get()));
#pragma once

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <utility>
#include <vector>

namespace usbkey::democerts {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// A private key and its certificate.
struct Identity {
    KeyPtr key;
    CertPtr cert;
};

// A moment in UTC. Years 1950 to 2049 are encoded as UTCTime, others as GeneralizedTime,
// as RFC 5280 requires.
struct UtcTime {
    int year = 2000;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

enum class Usage {
    KeyExchange, // keyEncipherment, dataEncipherment; client authentication, e-mail
    Signature,   // digitalSignature, nonRepudiation; client authentication, e-mail
};

struct CertOptions {
    // The subject's common name, UTF-8. Empty: the subject has no common name at all.
    std::string commonName;
    // Further subject attributes in encoding order (least specific first), for example
    // {{"C", "CN"}, {"O", "Example Ltd"}, {"OU", "Finance"}}; values are UTF-8.
    std::vector<std::pair<std::string, std::string>> nameAttributes;
    Usage usage = Usage::Signature;
    UtcTime notBefore{2024, 1, 1};
    UtcTime notAfter{2034, 1, 1};
    // Serial number in hexadecimal ("0A1B2C"); empty: 16 random bytes.
    std::string serialHex;
    // 3 (with extensions) or 1 (no extensions).
    int version = 3;
    int keyBits = 2048;
    // A named curve ("P-256", "P-384"): an EC key on it instead of an RSA key of keyBits.
    std::string ecCurve;
};

// A self-signed CA certificate (basicConstraints CA:TRUE, keyCertSign, cRLSign) with an
// RSA key of `keyBits` bits, valid from 2020-01-01 to 2040-01-01.
Identity MakeCa(const std::string& commonName, int keyBits = 2048);

// A fresh RSA key and a certificate for it signed by `issuer` (SHA-256 with RSA).
Identity MakeEndEntity(const Identity& issuer, const CertOptions& options);

// A certificate for an existing key, signed by `issuer`; for several certificates that
// share one key, or to avoid generating keys in a test that makes many certificates.
CertPtr MakeCertificate(const Identity& issuer, EVP_PKEY* subjectKey, const CertOptions& options);

// A fresh RSA key.
KeyPtr MakeRsaKey(int bits = 2048);
KeyPtr MakeEcKey(const std::string& curve);

std::vector<unsigned char> CertDer(const X509* cert);
std::string CertPem(const X509* cert);

enum class Pkcs12Encryption {
    // What OpenSSL 3 writes by default: AES-256-CBC with PBKDF2 (HMAC-SHA256) for the key
    // and the certificates, HMAC-SHA256 integrity MAC.
    Modern,
    // What older Windows exports write: the key under 3DES, the certificates under
    // RC2-40 (an algorithm of OpenSSL's legacy provider), SHA-1 MAC.
    Legacy,
    // The key and the certificates under 3DES, SHA-1 MAC: legacy, but readable without
    // the legacy provider.
    TripleDes,
};

// A PKCS#12 file holding the identity's key and certificate, plus `chain` certificates.
// `friendlyName` becomes the bags' friendly name when not empty.
std::vector<unsigned char> MakePkcs12(const Identity& identity, const std::string& password,
                                      Pkcs12Encryption encryption = Pkcs12Encryption::Modern,
                                      const std::vector<const X509*>& chain = {},
                                      const std::string& friendlyName = {});

// A PKCS#12 file holding only certificates, no private key.
std::vector<unsigned char> MakePkcs12WithoutKey(const std::vector<const X509*>& certs,
                                                const std::string& password,
                                                Pkcs12Encryption encryption = Pkcs12Encryption::Modern);

// Writes bytes to a file, replacing it. False when the file cannot be written.
bool WriteFile(const std::string& path, const std::vector<unsigned char>& bytes);
bool WriteFile(const std::string& path, const std::string& text);

// The sample files a demo folder offers for import, made by WriteSampleFiles.
struct SampleFiles {
    std::string pkcs12;       // modern PKCS#12 with key (signature or key exchange)
    std::string legacyPkcs12; // legacy-encrypted PKCS#12 with key
    std::string derCer;       // certificate alone, DER
    std::string pemCer;       // the same kind of certificate, PEM
};

// Writes "demo.p12", "demo-legacy.p12", "demo.cer" and "demo-pem.cer" into `folder`
// (which must exist), all issued by `ca`, the PKCS#12 files protected by `password`.
// Returns the paths, or throws when a file cannot be written.
SampleFiles WriteSampleFiles(const std::string& folder, const Identity& ca, const std::string& password);

} // namespace usbkey::democerts
