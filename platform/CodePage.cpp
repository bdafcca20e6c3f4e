#include "CodePage.h"

#include "SecretBytes.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <vector>

namespace usbkey {

namespace {

class Iconv {
public:
    Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) {
            iconv_close(m_cd);
        }
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

// Worst case bytes per character in any code set we meet (UTF-8, GB18030).
constexpr std::size_t kMaxBytesPerChar = 4;

// Encodes UTF-32 code points one by one so that a character the code set lacks can be
// replaced by '?' without losing the rest. `out` has room reserved for the worst case
// and is never grown past it, so a secret is never copied by reallocation.
bool IsUtf8(const char* codeSet) {
    return std::strcmp(codeSet, "UTF-8") == 0 || std::strcmp(codeSet, "utf-8") == 0 ||
           std::strcmp(codeSet, "UTF8") == 0 || std::strcmp(codeSet, "utf8") == 0;
}

// UTF-8, the code set of nearly every Linux locale, without a converter: the binding
// converts every container name it hands the library, and an iconv converter opened and
// closed each time costs more than the rest of such a call.
void EncodeUtf8(const std::vector<char32_t>& points, std::vector<char>& out) {
    for (const char32_t c : points) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x110000) {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back('?');
        }
    }
}

void EncodeUcs4(const std::vector<char32_t>& points, const char* codeSet, std::vector<char>& out) {
    if (IsUtf8(codeSet)) {
        EncodeUtf8(points, out);
        return;
    }
    // The "C" locale's code set: ASCII, anything else unrepresentable.
    if (std::strcmp(codeSet, "ANSI_X3.4-1968") == 0) {
        for (const char32_t c : points) {
            out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        return;
    }
    Iconv cd(codeSet, "UTF-32LE");
    if (!cd.ok()) {
        for (char32_t c : points) {
            out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        return;
    }
    char buf[16];
    for (char32_t c : points) {
        unsigned char in[4] = {
            static_cast<unsigned char>(c & 0xFF), static_cast<unsigned char>((c >> 8) & 0xFF),
            static_cast<unsigned char>((c >> 16) & 0xFF), static_cast<unsigned char>((c >> 24) & 0xFF)};
        char* inPtr = reinterpret_cast<char*>(in);
        std::size_t inLeft = sizeof in;
        char* outPtr = buf;
        std::size_t outLeft = sizeof buf;
        const std::size_t rc = iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
        if (rc == static_cast<std::size_t>(-1) || inLeft != 0) {
            iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
            out.push_back('?');
        } else {
            // iconv counts irreversible conversions; treat them as unrepresentable too,
            // since the key would receive a different character than the user typed.
            if (rc > 0) {
                out.push_back('?');
            } else {
                out.insert(out.end(), buf, outPtr);
            }
        }
        WipeBytes(in, sizeof in);
    }
    WipeBytes(buf, sizeof buf);
}

void Encode(QStringView text, const char* codeSet, std::vector<char>& out) {
    std::vector<char32_t> points;
    points.reserve(static_cast<std::size_t>(text.size()));
    for (auto it = text.begin(); it != text.end(); ++it) {
        char32_t c = it->unicode();
        if (QChar::isHighSurrogate(c) && it + 1 != text.end() && (it + 1)->isLowSurrogate()) {
            c = QChar::surrogateToUcs4(*it, *(it + 1));
            ++it;
        } else if (QChar::isSurrogate(c)) {
            c = U'?';
        }
        points.push_back(c);
    }
    out.reserve(points.size() * kMaxBytesPerChar + 1);
    EncodeUcs4(points, codeSet, out);
    WipeBytes(points.data(), points.size() * sizeof(char32_t));
}

} // namespace

QByteArray LocaleCodeSet() {
    const char* codeSet = nl_langinfo(CODESET);
    if (codeSet == nullptr || *codeSet == '\0') {
        return QByteArrayLiteral("ANSI_X3.4-1968");
    }
    return QByteArray(codeSet);
}

QByteArray ToCodePage(QStringView text) {
    return ToCodePage(text, LocaleCodeSet().constData());
}

QByteArray ToCodePage(QStringView text, const char* codeSet) {
    std::vector<char> out;
    Encode(text, codeSet, out);
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

SecretBytes ToCodePageSecret(QStringView text) {
    return ToCodePageSecret(text, LocaleCodeSet().constData());
}

SecretBytes ToCodePageSecret(QStringView text, const char* codeSet) {
    SecretBytes secret;
    std::vector<char>& out =
        secret.storageForFill(static_cast<std::size_t>(text.size()) * kMaxBytesPerChar + 1);
    Encode(text, codeSet, out);
    out.push_back('\0');
    return secret;
}

QString FromCodePage(QByteArrayView bytes) {
    return FromCodePage(bytes, LocaleCodeSet().constData());
}

QString FromCodePage(QByteArrayView bytes, const char* codeSet) {
    return CodePageDecoder(codeSet).decode(bytes);
}

CodePageDecoder::CodePageDecoder(const char* codeSet) : m_cd(iconv_open("UTF-16LE", codeSet)) {}

CodePageDecoder::CodePageDecoder() : CodePageDecoder(LocaleCodeSet().constData()) {}

CodePageDecoder::~CodePageDecoder() {
    if (m_cd != reinterpret_cast<void*>(-1)) {
        iconv_close(static_cast<iconv_t>(m_cd));
    }
}

QString CodePageDecoder::decode(QByteArrayView bytes) {
    const auto cd = static_cast<iconv_t>(m_cd);
    QString result;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (char b : bytes) {
            result.append(static_cast<unsigned char>(b) < 0x80 ? QChar(static_cast<ushort>(b)) : QChar(u'?'));
        }
        return result;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // no state carried over from the last piece
    std::vector<char16_t> out(static_cast<std::size_t>(bytes.size()) + 4);
    char* inPtr = const_cast<char*>(bytes.data());
    std::size_t inLeft = static_cast<std::size_t>(bytes.size());
    while (inLeft > 0) {
        char* outPtr = reinterpret_cast<char*>(out.data());
        std::size_t outLeft = out.size() * sizeof(char16_t);
        const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        const int error = errno;
        const auto produced = static_cast<qsizetype>((reinterpret_cast<char16_t*>(outPtr) - out.data()));
        result.append(QStringView(out.data(), produced));
        if (rc != static_cast<std::size_t>(-1)) {
            break;
        }
        if (error == E2BIG) {
            continue;
        }
        // EILSEQ or EINVAL (a truncated sequence at the end): one '?' for the bad byte.
        result.append(QChar(u'?'));
        ++inPtr;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return result;
}

} // namespace usbkey
