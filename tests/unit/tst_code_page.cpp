/*
 * Checks the conversion between Qt strings and the bytes of a named code set, and the buffer type
 * that holds secrets. Each encoding row goes through both the plain and the secret encoder, which
 * must give the same bytes. Each decoding row goes through the one-shot function and through a
 * decoder that was just left in the middle of a character. Input that cannot be converted becomes
 * question marks instead of an error. Two cases need the tests to run in a UTF-8 locale.
 */
#include "CodePage.h"
#include "SecretBytes.h"

#include <QTest>

using namespace usbkey;

class TestCodePage : public QObject {
    Q_OBJECT
private slots:
    void encodes_data();
    void encodes();
    void decodes_data();
    void decodes();
    void decoderCarriesNoStateBetweenPieces();
    void localeCodeSetIsUtf8InTests();
    void secretBytesMoveAndWipe();
};

void TestCodePage::encodes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("codeSet");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("ascii") << QStringLiteral("1234") << QByteArray("UTF-8") << QByteArray("1234");
    QTest::newRow("chinese in UTF-8 takes 3 bytes each")
        << QStringLiteral("口令") << QByteArray("UTF-8") << QByteArray("\xE5\x8F\xA3\xE4\xBB\xA4");
    QTest::newRow("chinese in GB18030 takes 2 bytes each")
        << QStringLiteral("口令") << QByteArray("GB18030") << QByteArray("\xBF\xDA\xC1\xEE");
    QTest::newRow("unrepresentable becomes ?")
        << QStringLiteral("a口b") << QByteArray("ISO-8859-1") << QByteArray("a?b");
    QTest::newRow("astral character is one ?")
        << QStringLiteral("x\U0001F511y") << QByteArray("ISO-8859-1") << QByteArray("x?y");
    QTest::newRow("astral character in UTF-8")
        << QStringLiteral("\U0001F511") << QByteArray("UTF-8") << QByteArray("\xF0\x9F\x94\x91");
    // Half of a surrogate pair is not a character, so even UTF-8, which can represent every
    // character, has to replace it.
    QTest::newRow("lone surrogate is ?") << QString(QChar(0xD800)) << QByteArray("UTF-8") << QByteArray("?");
    QTest::newRow("unknown code set keeps ascii")
        << QStringLiteral("a口") << QByteArray("NO-SUCH-SET") << QByteArray("a?");
    QTest::newRow("empty") << QString() << QByteArray("UTF-8") << QByteArray();
}

void TestCodePage::encodes() {
    QFETCH(QString, text);
    QFETCH(QByteArray, codeSet);
    QFETCH(QByteArray, bytes);
    QCOMPARE(ToCodePage(text, codeSet.constData()), bytes);
    const SecretBytes secret = ToCodePageSecret(text, codeSet.constData());
    QCOMPARE(QByteArray(secret.c_str(), static_cast<qsizetype>(secret.size())), bytes);
    // The terminator lies just past size() and is not counted in it, so c_str() can go to C
    // functions that expect a closing zero.
    QCOMPARE(secret.c_str()[secret.size()], '\0');
}

void TestCodePage::decodes_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("codeSet");
    QTest::addColumn<QString>("text");
    QTest::newRow("UTF-8") << QByteArray("\xE5\x8F\xA3") << QByteArray("UTF-8") << QStringLiteral("口");
    QTest::newRow("GB18030") << QByteArray("\xBF\xDA\xC1\xEE") << QByteArray("GB18030")
                             << QStringLiteral("口令");
    // The literal is split because a hexadecimal escape takes in all hex digits that follow:
    // written in one piece, the b would become part of the number.
    QTest::newRow("invalid byte is ?") << QByteArray("a\xFF"
                                                     "b")
                                       << QByteArray("UTF-8") << QStringLiteral("a?b");
    // E5 8F are the first two bytes of a three-byte character. Each stranded byte gives its own
    // question mark, hence two.
    QTest::newRow("truncated sequence at end is ?")
        << QByteArray("a\xE5\x8F") << QByteArray("UTF-8") << QStringLiteral("a??");
    QTest::newRow("long input") << QByteArray(100000, 'z') << QByteArray("UTF-8") << QString(100000, u'z');
}

void TestCodePage::decodes() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, codeSet);
    QFETCH(QString, text);
    QCOMPARE(FromCodePage(bytes, codeSet.constData()), text);
    // A reused decoder reads every piece on its own, even after one that ended half way.
    CodePageDecoder decoder(codeSet.constData());
    (void)decoder.decode(QByteArray("\xE5\x8F"));
    // The two bytes left over from the piece before must neither join these bytes nor add question
    // marks in front of them.
    QCOMPARE(decoder.decode(bytes), text);
}

void TestCodePage::decoderCarriesNoStateBetweenPieces() {
    // ISO-2022-JP shifts into two-byte characters until told otherwise; one line's shift
    // must not turn the next line's ASCII into other characters.
    CodePageDecoder decoder("ISO-2022-JP");
    // The escape sequence switches to two-byte characters, and 0x30 0x21 is then one character.
    // The piece ends without switching back.
    QCOMPARE(decoder.decode(QByteArray("\x1B$B\x30\x21")), QStringLiteral("亜"));
    // These are the same two bytes, 0x30 and 0x21, now without the escape. Had the shift survived,
    // they would decode to the kanji again.
    QCOMPARE(decoder.decode(QByteArray("0!")), QStringLiteral("0!"));
}

void TestCodePage::localeCodeSetIsUtf8InTests() {
    QCOMPARE(LocaleCodeSet(), QByteArray("UTF-8"));
    // Without a code set argument the conversion uses the locale's.
    QCOMPARE(ToCodePage(u"口"), QByteArray("\xE5\x8F\xA3"));
}

void TestCodePage::secretBytesMoveAndWipe() {
    SecretBytes a(std::string_view("1234"));
    QCOMPARE(a.view(), std::string_view("1234"));
    SecretBytes b(std::move(a));
    // Moving must leave the source empty, with no second copy of the secret to be reached through
    // it. Its c_str() still has to be a valid empty string, not null.
    QVERIFY(a.empty());
    QCOMPARE(a.c_str(), "");
    QCOMPARE(b.view(), std::string_view("1234"));
    b.clear();
    QVERIFY(b.empty());
}

QTEST_GUILESS_MAIN(TestCodePage)
#include "tst_code_page.moc"
