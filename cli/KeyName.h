#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace usbkey {

// What tells one key apart from another, as its module reports it.
struct KeyIdentity {
    QByteArray serial;
    QByteArray label;
    QByteArray manufacturer;
    QByteArray model;
};

// A key named on the command line: by a PKCS#11 URI (RFC 7512), whose serial and token
// attributes must match (the token attribute against the label the key shows), or else by its serial or its
// label, matched exactly.
class KeyName {
public:
    // None when `text` is a PKCS#11 URI that cannot be read (a bad percent escape, an
    // attribute this program cannot match a key by).
    static std::optional<KeyName> Parse(const QString& text);

    bool Matches(const KeyIdentity& key) const;

private:
    std::optional<QByteArray> m_serial;
    std::optional<QByteArray> m_token;
    QByteArray m_plain; // serial or label; used when the name is no URI
    bool m_uri = false;
};

// RFC 7512 percent-decoding of one attribute value; none for a malformed escape.
std::optional<QByteArray> Pkcs11UriDecode(const QByteArray& value);
// The key's PKCS#11 URI, by its serial.
QString KeyUri(const KeyIdentity& key);
// The URI of a container's certificate of one kind on that key.
QString CertUri(const KeyIdentity& key, const QString& container, bool exchange);
// The URI of a key pair's private key: the container's name, as both halves are labelled,
// and the pair's CKA_ID, which tells the two kinds apart.
QString KeyPairUri(const KeyIdentity& key, const QString& container, const QByteArray& id);

} // namespace usbkey
