#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace usbkey {

class SecretBytes;

// The code set of the user's locale (nl_langinfo(CODESET) after setlocale), such as
// "UTF-8" or "GB18030". Texts for the token library and byte lengths of PINs and names
// are measured in it.
QByteArray LocaleCodeSet();

// Converts to a code set; a character the code set cannot hold becomes '?'.
QByteArray ToCodePage(QStringView text);
QByteArray ToCodePage(QStringView text, const char* codeSet);

// The same for a PIN or password: every intermediate buffer is wiped.
SecretBytes ToCodePageSecret(QStringView text);
SecretBytes ToCodePageSecret(QStringView text, const char* codeSet);

// Converts from a code set; a byte sequence that is not valid there becomes '?'.
QString FromCodePage(QByteArrayView bytes);
QString FromCodePage(QByteArrayView bytes, const char* codeSet);

// FromCodePage for many pieces in one code set, such as the lines of a file: opening a
// converter costs far more than converting a line.
class CodePageDecoder {
public:
    explicit CodePageDecoder(const char* codeSet);
    CodePageDecoder(); // the locale's code set
    ~CodePageDecoder();
    CodePageDecoder(const CodePageDecoder&) = delete;
    CodePageDecoder& operator=(const CodePageDecoder&) = delete;

    QString decode(QByteArrayView bytes);

private:
    void* m_cd; // iconv_t
};

} // namespace usbkey
