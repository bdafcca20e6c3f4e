/*
 * Builds X.509 certificates, their keys and PKCS#12 files through OpenSSL's C API and hands them
 * back as owning smart pointers or byte vectors. Certificates all pass through BuildCertificate,
 * which self-signs when it gets no issuer, and PKCS#12 files all pass through BuildPkcs12. An
 * issuer Identity has to exist before anything it signs, as both its name and its key are read
 * while the new certificate is built. OpenSSL failures go through Check to Fail, which turns the
 * library's error queue into an exception. The one piece of shared state is the separate library
 * context used for encrypting PKCS#12 contents.
 */
#include "DemoCerts.h"

#include <ctime>
#include <fstream>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace usbkey::democerts {

namespace {

// PKCS#12 iteration count OpenSSL 3 uses by default.
constexpr int kPkcs12Iterations = 2048;

// Reports the oldest queued OpenSSL error, usually the one nearest the cause, then empties the
// queue so that a later failure cannot show a stale entry.
[[noreturn]] void Fail(const char* what) {
    char detail[256] = "";
    ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
    ERR_clear_error();
    throw std::runtime_error(std::string("democerts: ") + what + ": " + detail);
}

void Check(bool ok, const char* what) {
    if (!ok) {
        Fail(what);
    }
}

// RC2 lives in OpenSSL's legacy provider. The files are made in a library context of their
// own so that the process's default context stays as it was: a program under test must
// still show that it loads what it needs for reading such files by itself.
OSSL_LIB_CTX* Pkcs12Context() {
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        Check(ctx != nullptr, "library context");
        // Loading any provider explicitly switches off OpenSSL's automatic fallback to the default
        // one, so both are loaded here: with the legacy provider alone, AES and SHA-2 would be
        // missing.
        Check(OSSL_PROVIDER_load(ctx, "default") != nullptr, "default provider");
        Check(OSSL_PROVIDER_load(ctx, "legacy") != nullptr, "legacy provider");
        return ctx;
    }();
    return context;
}

// Converts to struct tm's conventions, where years count from 1900 and months from 0: {2034, 1, 1}
// becomes tm_year 134, tm_mon 0, tm_mday 1. timegm reads the parts as UTC, where mktime would
// shift them by the machine's time zone. ASN1_TIME_set then picks UTCTime or GeneralizedTime from
// the year.
void SetTime(ASN1_TIME* field, const UtcTime& when) {
    struct tm parts {};
    parts.tm_year = when.year - 1900;
    parts.tm_mon = when.month - 1;
    parts.tm_mday = when.day;
    parts.tm_hour = when.hour;
    parts.tm_min = when.minute;
    parts.tm_sec = when.second;
    Check(ASN1_TIME_set(field, timegm(&parts)) != nullptr, "validity");
}

// Position -1 with set 0 appends the value as a new RDN of its own, so the call order is the
// encoding order. An attribute name OpenSSL doesn't know makes this throw.
void AddNameEntry(X509_NAME* name, const std::string& field, const std::string& value) {
    Check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0) == 1,
          "name attribute");
}

void SetSerial(X509* cert, const std::string& serialHex) {
    BIGNUM* number = nullptr;
    if (serialHex.empty()) {
        number = BN_new();
        // At most 127 bits keeps the top bit of the 16th byte clear, so the DER integer is
        // positive without a leading zero byte and stays within 16 bytes.
        Check(number != nullptr && BN_rand(number, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
    } else {
        // BN_hex2bn allocates the number because the pointer is null, and returns how many digits
        // it read. "0A1B2C" gives 662316, encoded as the bytes 0A 1B 2C.
        Check(BN_hex2bn(&number, serialHex.c_str()) > 0, "serial");
    }
    // Writes into the serial the certificate already owns. The outcome is kept in a flag so that
    // the number is freed before Check may throw.
    const bool ok = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
    BN_free(number);
    Check(ok, "serial");
}

void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    Check(extension != nullptr, "extension");
    // X509_add_ext stores a copy at the end of the list, so this function still owns its extension
    // and frees it whatever the result.
    const bool ok = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    Check(ok, "extension");
}

// Fills and signs a certificate. `issuer` null means self-signed with `subjectKey`.
CertPtr BuildCertificate(const Identity* issuer, EVP_PKEY* subjectKey, const CertOptions& options, bool ca) {
    CertPtr cert(X509_new());
    Check(cert != nullptr, "certificate");
    Check(X509_set_version(cert.get(), options.version == 1 ? X509_VERSION_1 : X509_VERSION_3) == 1,
          "version");
    SetSerial(cert.get(), options.serialHex);
    SetTime(X509_getm_notBefore(cert.get()), options.notBefore);
    SetTime(X509_getm_notAfter(cert.get()), options.notAfter);
    // This points at the name inside the certificate, so entries added through it need no setter
    // afterwards.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : options.nameAttributes) {
        AddNameEntry(subject, field, value);
    }
    if (!options.commonName.empty()) {
        AddNameEntry(subject, "CN", options.commonName);
    }
    // The name is copied here, so for a self-signed certificate the subject must be complete by
    // now; attributes added later would make issuer and subject differ.
    Check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer->cert.get()) : subject) == 1,
          "issuer");
    // Must come before the extensions, as the "hash" subject key identifier is computed from this
    // key.
    Check(X509_set_pubkey(cert.get(), subjectKey) == 1, "public key");

    if (options.version != 1) {
        X509V3_CTX ctx;
        // The context tells the extension code which certificates to read: the issuer's for the
        // authority key identifier, the new one's for the subject key identifier.
        X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
        if (ca) {
            AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
            AddExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
            AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
        } else {
            AddExtension(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
            // An EC key cannot encipher: it exchanges keys by agreeing on them.
            const char* exchange = options.ecCurve.empty() ? "critical,keyEncipherment,dataEncipherment"
                                                           : "critical,keyAgreement";
            AddExtension(cert.get(), &ctx, NID_key_usage,
                         options.usage == Usage::Signature ? "critical,digitalSignature,nonRepudiation"
                                                           : exchange);
            AddExtension(cert.get(), &ctx, NID_ext_key_usage, "clientAuth,emailProtection");
            AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
            // Copies the issuer's subject key identifier; "always" turns a missing one into an
            // error, so an issuer made with version 1 cannot sign a version 3 certificate here.
            AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
        }
    }
    EVP_PKEY* signer = issuer ? issuer->key.get() : subjectKey;
    // Signing comes last because the signature covers all fields set above. X509_sign returns the
    // signature's size, hence the test for more than 0.
    Check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "signature");
    return cert;
}

// Frees the list but not the certificates in it. The second constructor delegates to the first, so
// the object already counts as constructed when a push fails, and the destructor still runs.
struct CertStack {
    STACK_OF(X509) * stack = sk_X509_new_null();
    CertStack() { Check(stack != nullptr, "certificate list"); }
    explicit CertStack(const std::vector<const X509*>& certs) : CertStack() {
        for (const X509* cert : certs) {
            // The stack only borrows the certificates; PKCS12_create copies what it needs.
            Check(sk_X509_push(stack, const_cast<X509*>(cert)) > 0, "certificate list");
        }
    }
    ~CertStack() { sk_X509_free(stack); }
    CertStack(const CertStack&) = delete;
    CertStack& operator=(const CertStack&) = delete;
};

std::vector<unsigned char> BuildPkcs12(EVP_PKEY* key, X509* cert, const std::vector<const X509*>& others,
                                       const std::string& password, Pkcs12Encryption encryption,
                                       const std::string& friendlyName) {
    // A plain cipher NID selects PBES2 with that cipher, whereas the pbe NIDs below name complete
    // older schemes that derive their keys with SHA-1.
    int keyNid = NID_aes_256_cbc;
    int certNid = NID_aes_256_cbc;
    const EVP_MD* macDigest = EVP_sha256();
    if (encryption == Pkcs12Encryption::Legacy) {
        keyNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        certNid = NID_pbe_WithSHA1And40BitRC2_CBC;
        macDigest = EVP_sha1();
    } else if (encryption == Pkcs12Encryption::TripleDes) {
        keyNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        certNid = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
        macDigest = EVP_sha1();
    }
    CertStack chain(others);
    // The MAC is added separately so that its digest is chosen here, not by the defaults
    // of the OpenSSL version at hand.
    PKCS12* p12 =
        PKCS12_create_ex(password.c_str(), friendlyName.empty() ? nullptr : friendlyName.c_str(), key, cert,
                         chain.stack, keyNid, certNid, kPkcs12Iterations, -1, 0, Pkcs12Context(), nullptr);
    Check(p12 != nullptr, "PKCS#12");
    const bool macOk =
        PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, kPkcs12Iterations, macDigest) == 1;
    std::vector<unsigned char> bytes;
    // Encoding runs twice: a null output only measures, then the second call fills the buffer. A
    // failed MAC gives -1, which leaves `bytes` empty, so one check after freeing covers both
    // failures.
    const int length = macOk ? i2d_PKCS12(p12, nullptr) : -1;
    if (length > 0) {
        bytes.resize(static_cast<std::size_t>(length));
        unsigned char* cursor = bytes.data();
        i2d_PKCS12(p12, &cursor);
    }
    PKCS12_free(p12);
    Check(!bytes.empty(), "PKCS#12 encoding");
    return bytes;
}

} // namespace

KeyPtr MakeRsaKey(int bits) {
    KeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
    Check(key != nullptr, "RSA key");
    return key;
}

// Only the name and validity matter in these options: the key is made separately from `keyBits`,
// and a CA gets fixed key usages. The serial is random, so two CAs of the same name still differ.
Identity MakeCa(const std::string& commonName, int keyBits) {
    Identity ca;
    ca.key = MakeRsaKey(keyBits);
    CertOptions options;
    options.commonName = commonName;
    options.notBefore = {2020, 1, 1};
    options.notAfter = {2040, 1, 1};
    ca.cert = BuildCertificate(nullptr, ca.key.get(), options, true);
    return ca;
}

// The key's own type is not inspected: `options.ecCurve` decides the key usage bits, so set it
// when passing an EC key for Usage::KeyExchange.
CertPtr MakeCertificate(const Identity& issuer, EVP_PKEY* subjectKey, const CertOptions& options) {
    return BuildCertificate(&issuer, subjectKey, options, false);
}

// A curve name OpenSSL doesn't know gives a null key and so an exception.
KeyPtr MakeEcKey(const std::string& curve) {
    KeyPtr key(EVP_EC_gen(curve.c_str()));
    Check(key != nullptr, "EC key");
    return key;
}

// When a curve is named, `keyBits` is ignored. The key is made first because the certificate
// embeds its public half.
Identity MakeEndEntity(const Identity& issuer, const CertOptions& options) {
    Identity identity;
    identity.key = options.ecCurve.empty() ? MakeRsaKey(options.keyBits) : MakeEcKey(options.ecCurve);
    identity.cert = MakeCertificate(issuer, identity.key.get(), options);
    return identity;
}

std::vector<unsigned char> CertDer(const X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    Check(length > 0, "certificate encoding");
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a separate cursor.
    unsigned char* cursor = der.data();
    i2d_X509(cert, &cursor);
    return der;
}

std::string CertPem(const X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    Check(bio != nullptr && PEM_write_bio_X509(bio, const_cast<X509*>(cert)) == 1, "PEM encoding");
    char* data = nullptr;
    // This yields a pointer into the BIO's own buffer and a length without a terminator, so the
    // text is copied before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

std::vector<unsigned char> MakePkcs12(const Identity& identity, const std::string& password,
                                      Pkcs12Encryption encryption, const std::vector<const X509*>& chain,
                                      const std::string& friendlyName) {
    return BuildPkcs12(identity.key.get(), identity.cert.get(), chain, password, encryption, friendlyName);
}

// With no main certificate, all of `certs` travel as additional ones, and no friendly name is set.
std::vector<unsigned char> MakePkcs12WithoutKey(const std::vector<const X509*>& certs,
                                                const std::string& password, Pkcs12Encryption encryption) {
    return BuildPkcs12(nullptr, nullptr, certs, password, encryption, {});
}

// A failed open leaves the stream in an error state in which write and flush do nothing, so the
// last line reports it too. Flushing here brings out errors that would otherwise surface only in
// the destructor, unseen.
bool WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

bool WriteFile(const std::string& path, const std::string& text) {
    return WriteFile(path, std::vector<unsigned char>(text.begin(), text.end()));
}

// One options object serves all four identities, so a setting holds until it is changed: the usage
// set for the legacy user also applies to both plain certificates. Each identity gets its own RSA
// key, and those of the last two are dropped on return, as only their certificates are written.
SampleFiles WriteSampleFiles(const std::string& folder, const Identity& ca, const std::string& password) {
    SampleFiles files{folder + "/demo.p12", folder + "/demo-legacy.p12", folder + "/demo.cer",
                      folder + "/demo-pem.cer"};
    CertOptions options;
    options.nameAttributes = {{"C", "CN"}, {"O", "Demo Organisation"}};

    options.commonName = "Demo Import User";
    options.usage = Usage::KeyExchange;
    const Identity modern = MakeEndEntity(ca, options);
    options.commonName = "Demo Legacy User";
    options.usage = Usage::Signature;
    const Identity legacy = MakeEndEntity(ca, options);
    options.commonName = "Demo Certificate";
    const Identity plain = MakeEndEntity(ca, options);
    options.commonName = "Demo PEM Certificate";
    const Identity pem = MakeEndEntity(ca, options);

    // Writing stops at the first failure, and files already written stay in the folder.
    const bool ok = WriteFile(files.pkcs12, MakePkcs12(modern, password, Pkcs12Encryption::Modern)) &&
                    WriteFile(files.legacyPkcs12, MakePkcs12(legacy, password, Pkcs12Encryption::Legacy)) &&
                    WriteFile(files.derCer, CertDer(plain.cert.get())) &&
                    WriteFile(files.pemCer, CertPem(pem.cert.get()));
    if (!ok) {
        throw std::runtime_error("democerts: cannot write the sample files in " + folder);
    }
    return files;
}

} // namespace usbkey::democerts
