// A logged-in key for tests of what the library may destroy: everything on it read behind
// the library's back, to tell exactly which objects a call removed, and objects written by
// pkcs11-tool as another program would write them.
#pragma once

#include "ContainerKey.h"
#include "Pkcs11Tool.h"
#include "TokenProbe.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QMap>
#include <algorithm>
#include <map>

namespace usbkey::test {

using Snapshot = QMap<CK_OBJECT_HANDLE, std::map<CK_ATTRIBUTE_TYPE, QByteArray>>;

// Every object on the key the probe sees, by handle. Without `withProfile`, the key profile
// is left out: every PIN check writes it anew.
inline Snapshot TakeSnapshot(CK_SLOT_ID slot, bool withProfile = true) {
    Snapshot all;
    for (const ProbedObject& object : Probe().objects(slot)) {
        if (withProfile || object.value(CKA_APPLICATION) != "usbkey-admin key profile") {
            all.insert(object.handle, object.attributes);
        }
    }
    return all;
}

// `after` is `before` less the `removed` objects, every other one byte for byte.
inline bool OnlyRemoved(const Snapshot& before, const Snapshot& after,
                        const QList<CK_OBJECT_HANDLE>& removed) {
    Snapshot expected = before;
    for (const CK_OBJECT_HANDLE object : removed) {
        if (expected.remove(object) != 1) {
            qWarning("object %lu was not on the key", static_cast<unsigned long>(object));
            return false;
        }
    }
    if (after != expected) {
        qWarning("the key holds %lld objects, %lld expected", static_cast<long long>(after.size()),
                 static_cast<long long>(expected.size()));
        return false;
    }
    return true;
}

// The objects of a snapshot without their handles, in a fixed order: SoftHSM2 gives private
// objects new handles at each login.
inline QList<std::map<CK_ATTRIBUTE_TYPE, QByteArray>> Contents(Snapshot snapshot,
                                                               const QList<CK_OBJECT_HANDLE>& removed = {}) {
    for (const CK_OBJECT_HANDLE object : removed) {
        snapshot.remove(object);
    }
    QList<std::map<CK_ATTRIBUTE_TYPE, QByteArray>> objects = snapshot.values();
    std::sort(objects.begin(), objects.end());
    return objects;
}

// The objects of a class whose CKA_LABEL is `label`.
inline QList<ProbedObject> Labelled(CK_SLOT_ID slot, CK_OBJECT_CLASS objectClass, const QByteArray& label) {
    QList<ProbedObject> found;
    for (const ProbedObject& object : Probe().objects(slot)) {
        if (object.number(CKA_CLASS) == objectClass && object.value(CKA_LABEL) == label) {
            found.append(object);
        }
    }
    return found;
}

// Destroys an object with plain PKCS#11, as another program would.
inline CK_RV DestroyBehindTheLibrary(CK_SLOT_ID slot, CK_OBJECT_HANDLE object) {
    CK_FUNCTION_LIST* p11 = Probe().functions();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv == CKR_OK) {
        rv = p11->C_DestroyObject(session, object);
        p11->C_CloseSession(session);
    }
    return rv;
}

inline CK_OBJECT_HANDLE Only(const QList<ProbedObject>& objects) {
    return objects.size() == 1 ? objects.front().handle : CK_INVALID_HANDLE;
}

struct OwnershipKey : LoggedInKey {
    QByteArray tokenLabel;

    bool make(const QByteArray& label) {
        tokenLabel = label;
        return LoggedInKey::make(label);
    }

    bool writeWithTool(const democerts::Identity& identity, const QString& idHex, const QByteArray& label,
                       bool certificateOnly = false, bool withPublicKey = true) const {
        ToolObjects objects{files.path(),        tokenLabel, kUserPin, identity.key.get(),
                            identity.cert.get(), idHex,      label,    certificateOnly};
        objects.withPublicKey = withPublicKey;
        return WriteWithPkcs11Tool(objects);
    }

    QByteArray writeFile(const QString& name, const std::vector<unsigned char>& bytes) const {
        const QByteArray path = QFile::encodeName(files.filePath(name));
        return democerts::WriteFile(path.toStdString(), bytes) ? path : QByteArray();
    }

    // Parses the identity as a PKCS#12 file; 0 when the library kept its key and certificate.
    int32_t parse(const democerts::Identity& identity, const char* password) const {
        const QByteArray path =
            writeFile(QStringLiteral("import.p12"),
                      democerts::MakePkcs12(identity, password, democerts::Pkcs12Encryption::Modern));
        int32_t parsed = 0;
        const int32_t status = pkcs12_file_parse(path.constData(), password, &parsed);
        return status != 0 ? status : (parsed == 1 ? 0 : -1);
    }

    Snapshot snapshot(bool withProfile = true) const { return TakeSnapshot(slot, withProfile); }
    QList<ProbedObject> labelled(CK_OBJECT_CLASS objectClass, const QByteArray& label) const {
        return Labelled(slot, objectClass, label);
    }
    CK_RV destroy(CK_OBJECT_HANDLE object) const { return DestroyBehindTheLibrary(slot, object); }
};

inline int32_t PrivateKeyOf(int32_t key, const char* container, int32_t kind) {
    int32_t algorithm = 0;
    int32_t bits = 0;
    return container_get_prikey(key, container, kind, &algorithm, &bits);
}

inline QByteArray CertOf(int32_t key, const char* container, int32_t kind) {
    int32_t status = 0;
    return ReadCert(key, container, kind, &status);
}

} // namespace usbkey::test
