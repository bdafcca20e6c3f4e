// A logged-in SoftHSM2 key for container tests, with the helpers they share: the key sits
// behind the fault module (which counts the calls that reach SoftHSM2), and a CA makes
// certificates for it.
#pragma once

#include "DemoCerts.h"
#include "SoftHsm.h"
#include "TokenProbe.h"
#include "tarnwick.h"

#include <QByteArray>
#include <QList>
#include <QTemporaryDir>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <vector>

namespace usbkey::test {

inline QByteArray Bytes(const std::vector<unsigned char>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

inline QByteArray Modulus(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    QByteArray bytes(BN_num_bytes(n), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(n);
    return bytes;
}

// The names container_load_all lists; with `status`, what it answered.
inline QList<QByteArray> ContainerNames(int32_t key, int32_t* status = nullptr) {
    char buffer[8192] = {};
    int32_t length = sizeof buffer;
    const int32_t result = container_load_all(key, buffer, &length);
    if (status != nullptr) {
        *status = result;
    }
    QList<QByteArray> names;
    if (result != 0) {
        return names;
    }
    QByteArray all(buffer, length);
    if (!all.isEmpty()) {
        if (!all.endsWith('\0')) {
            return {"<names not zero-terminated>"};
        }
        all.chop(1);
        names = all.split('\0');
    }
    return names;
}

inline QByteArray ReadCert(int32_t key, const char* container, int32_t kind, int32_t* status) {
    QByteArray cert(8192, '\0');
    int32_t length = static_cast<int32_t>(cert.size());
    *status = container_get_cert(key, container, kind, reinterpret_cast<uint8_t*>(cert.data()), &length);
    cert.resize(*status == 0 ? length : 0);
    return cert;
}

struct LoggedInKey {
    SoftHsm hsm;
    FaultModule fault;
    QTemporaryDir files;
    int32_t key = -1;
    CK_SLOT_ID slot = 0;
    democerts::Identity ca = democerts::MakeCa("Test CA", 1024);

    // Makes a key of that label and logs in to it.
    bool make(const QByteArray& label) {
        if (!hsm.isValid() || !fault.isValid() || !files.isValid() ||
            init_pkcs11(FaultModule::path().constData()) != 0 || hsm.addKeys({label}) != 0) {
            return false;
        }
        const SoftHsm::Discovery found = SoftHsm::discover();
        key = found.handleOf(label);
        slot = static_cast<CK_SLOT_ID>(static_cast<uint32_t>(found.slotIds[key]));
        int32_t tries = 0;
        return key >= 0 && token_login(key, kUserPin, &tries) == 0;
    }

    // An end-entity certificate with a 1024-bit RSA key, or an EC key on `curve`.
    democerts::Identity identity(const char* commonName, democerts::Usage usage, int bits = 1024,
                                 const std::string& curve = {}) const {
        democerts::CertOptions options;
        options.commonName = commonName;
        options.usage = usage;
        options.keyBits = bits;
        options.ecCurve = curve;
        return democerts::MakeEndEntity(ca, options);
    }
};

} // namespace usbkey::test
