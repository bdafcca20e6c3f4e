#include "KeyName.h"

#include <cctype>

namespace usbkey {

namespace {

constexpr char kScheme[] = "pkcs11:";

// Everything but RFC 3986's unreserved characters is escaped, so the value survives any
// path separator (';'), query ('?') or reserved character in a label.
QByteArray Encode(const QByteArray& value) {
    return value.toPercentEncoding();
}

} // namespace

std::optional<QByteArray> Pkcs11UriDecode(const QByteArray& value) {
    // Qt's decoding passes a malformed escape through; a name with one names nothing.
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && (i + 2 >= value.size() || !hex(value[i + 1]) || !hex(value[i + 2]))) {
            return std::nullopt;
        }
    }
    return QByteArray::fromPercentEncoding(value);
}

std::optional<KeyName> KeyName::Parse(const QString& text) {
    KeyName name;
    const QByteArray bytes = text.toUtf8();
    if (!bytes.startsWith(kScheme)) {
        name.m_plain = bytes;
        return name;
    }
    name.m_uri = true;
    // The path ends at a query, whose attributes (a PIN source, a module) do not name a key.
    QByteArray path = bytes.mid(static_cast<qsizetype>(sizeof(kScheme) - 1));
    const qsizetype query = path.indexOf('?');
    if (query >= 0) {
        path.truncate(query);
    }
    for (const QByteArray& attribute : path.split(';')) {
        if (attribute.isEmpty()) {
            continue;
        }
        const qsizetype equals = attribute.indexOf('=');
        if (equals <= 0) {
            return std::nullopt;
        }
        const QByteArray key = attribute.left(equals);
        const std::optional<QByteArray> value = Pkcs11UriDecode(attribute.mid(equals + 1));
        if (!value) {
            return std::nullopt;
        }
        if (key == "serial") {
            name.m_serial = value;
        } else if (key == "token") {
            name.m_token = value;
        } else if (key == "manufacturer" || key == "model" || key == "object" || key == "type" ||
                   key == "id" || key == "library-description" || key == "library-manufacturer" ||
                   key == "library-version" || key == "slot-description" || key == "slot-manufacturer" ||
                   key == "slot-id") {
            // The key's maker and model as the library reports them may be the initialising
            // profile's rather than the module's, so they narrow nothing; a name that fits two
            // keys without them is refused, never guessed. Attributes of an object or of the
            // module narrow no key either.
        } else {
            return std::nullopt;
        }
    }
    return name;
}

bool KeyName::Matches(const KeyIdentity& key) const {
    if (!m_uri) {
        return !m_plain.isEmpty() && (key.serial == m_plain || key.label == m_plain);
    }
    const auto fits = [](const std::optional<QByteArray>& wanted, const QByteArray& actual) {
        return !wanted || *wanted == actual;
    };
    return fits(m_serial, key.serial) && fits(m_token, key.label);
}

QString KeyUri(const KeyIdentity& key) {
    // The serial is the module's own, which every PKCS#11 tool reads the same; the label
    // and the maker the library shows are the key's record, which renaming or initialising
    // changes without the module's token label following.
    return QString::fromUtf8(QByteArray(kScheme) + "serial=" + Encode(key.serial));
}

QString CertUri(const KeyIdentity& key, const QString& container, bool exchange) {
    // Labelled as the library labels the certificates of its containers.
    const QString label =
        container + (exchange ? QStringLiteral(" (key exchange)") : QStringLiteral(" (signature)"));
    return KeyUri(key) + QStringLiteral(";type=cert;object=") + QString::fromUtf8(Encode(label.toUtf8()));
}

QString KeyPairUri(const KeyIdentity& key, const QString& container, const QByteArray& id) {
    // Every byte of the id is escaped, as RFC 7512 spells binary attributes.
    QByteArray escapedId;
    for (const char byte : id) {
        escapedId += '%' + QByteArray(1, byte).toHex().toUpper();
    }
    return KeyUri(key) + QStringLiteral(";type=private;object=") +
           QString::fromUtf8(Encode(container.toUtf8())) + QStringLiteral(";id=") +
           QString::fromLatin1(escapedId);
}

} // namespace usbkey
