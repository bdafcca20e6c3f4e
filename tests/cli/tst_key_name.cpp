// Naming a key on the command line: RFC 7512 URIs with their percent-encoding, and plain
// serials and labels, against the keys' identities.
#include "KeyName.h"

#include <QtTest>

using namespace usbkey;
using namespace Qt::StringLiterals;

// Both table-driven tests go the same way: first whether the text is accepted at all, then, if it
// is, what it means. The last test joins the writing side to the reading side.
class TestKeyName : public QObject {
    Q_OBJECT
private slots:
    void matches_data();
    void matches();
    void decodes_data();
    void decodes();
    void uriRoundTrips();
};

void TestKeyName::matches_data() {
    // Being readable and naming the key are separate answers: another key's label parses but
    // doesn't match. Where parsed is false, the matches column is never compared.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<bool>("matches");
    // The key: serial "0a5a;1", label "Key A/ü".
    QTest::newRow("label") << u"Key A/ü"_s << true << true;
    // As a plain name the serial is taken as it stands. In a URI the semicolon separates
    // attributes, so there it has to be written %3B.
    QTest::newRow("serial") << u"0a5a;1"_s << true << true;
    QTest::newRow("other label") << u"Key B"_s << true << false;
    // An empty name parses yet names no key, while the bare pkcs11: further down has no condition
    // to fail and matches.
    QTest::newRow("empty") << QString() << true << false;
    QTest::newRow("uri by serial") << u"pkcs11:serial=0a5a%3B1"_s << true << true;
    // %C3%BC are the two UTF-8 bytes of ü, so the bytes have to be decoded first and read as UTF-8
    // afterwards.
    QTest::newRow("uri by token, utf-8 escapes") << u"pkcs11:token=Key%20A%2F%C3%BC"_s << true << true;
    QTest::newRow("uri, both") << u"pkcs11:token=Key%20A%2F%C3%BC;serial=0a5a%3B1"_s << true << true;
    // The serial is right and the token wrong: the attributes must hold together, one match isn't
    // enough.
    QTest::newRow("uri, one of two wrong") << u"pkcs11:token=Key%20B;serial=0a5a%3B1"_s << true << false;
    // These are accepted and not compared with the key, unlike the unknown attribute below, which
    // makes the whole URI unreadable.
    QTest::newRow("uri, object and query narrow nothing")
        << u"pkcs11:serial=0a5a%3B1;object=Alice;type=cert?pin-source=file:/x"_s << true << true;
    QTest::newRow("uri, maker narrows nothing")
        << u"pkcs11:manufacturer=Other;serial=0a5a%3B1"_s << true << true;
    QTest::newRow("uri without attributes") << u"pkcs11:"_s << true << true;
    QTest::newRow("bad escape") << u"pkcs11:serial=%zz"_s << false << false;
    QTest::newRow("cut escape") << u"pkcs11:serial=0a%2"_s << false << false;
    QTest::newRow("unknown attribute") << u"pkcs11:colour=blue"_s << false << false;
    QTest::newRow("attribute without value") << u"pkcs11:serial"_s << false << false;
}

void TestKeyName::matches() {
    QFETCH(QString, name);
    QFETCH(bool, parsed);
    QFETCH(bool, matches);
    // The label is spelt as its UTF-8 bytes, the form in which the identity carries it.
    const KeyIdentity key{"0a5a;1", "Key A/\xc3\xbc", "Maker", "Model"};
    const std::optional<KeyName> keyName = KeyName::Parse(name);
    QCOMPARE(keyName.has_value(), parsed);
    if (keyName) {
        QCOMPARE(keyName->Matches(key), matches);
    }
}

void TestKeyName::decodes_data() {
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("decoded");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << QByteArray("abc") << QByteArray("abc") << true;
    QTest::newRow("upper and lower hex") << QByteArray("%2f%2F") << QByteArray("//") << true;
    // The length is given because a QByteArray made from a plain C string would end at the zero
    // byte.
    QTest::newRow("zero byte") << QByteArray("a%00b") << QByteArray("a\0b", 3) << true;
    QTest::newRow("percent itself") << QByteArray("100%25") << QByteArray("100%") << true;
    // A percent sign without two hex digits refuses the whole text; it isn't passed through as a
    // literal character.
    QTest::newRow("lone percent") << QByteArray("100%") << QByteArray() << false;
    QTest::newRow("one digit") << QByteArray("%4") << QByteArray() << false;
    QTest::newRow("not hex") << QByteArray("%4g") << QByteArray() << false;
}

void TestKeyName::decodes() {
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, decoded);
    QFETCH(bool, valid);
    const std::optional<QByteArray> result = Pkcs11UriDecode(encoded);
    QCOMPARE(result.has_value(), valid);
    if (result) {
        QCOMPARE(*result, decoded);
    }
}

void TestKeyName::uriRoundTrips() {
    // What the program writes names the same key when it is read back.
    const KeyIdentity key{"a b;c?d%", "Label", "Maker", "Model"};
    // The serial holds a space and the characters that have a meaning in a URI, so each must come
    // out escaped, the percent sign itself as %25.
    const QString uri = KeyUri(key);
    QCOMPARE(uri, u"pkcs11:serial=a%20b%3Bc%3Fd%25"_s);
    const std::optional<KeyName> name = KeyName::Parse(uri);
    QVERIFY(name);
    QVERIFY(name->Matches(key));
    // This serial is what would remain if the escapes were decoded before the URI is split at its
    // semicolons.
    QVERIFY(!name->Matches({"a b", "Label", "Maker", "Model"}));
    // The true adds (key exchange) to the object's name, and its brackets are escaped as %28 and
    // %29.
    QCOMPARE(CertUri(key, u"Alice Demo"_s, true),
             uri + u";type=cert;object=Alice%20Demo%20%28key%20exchange%29"_s);
}

QTEST_GUILESS_MAIN(TestKeyName)
#include "tst_key_name.moc"
