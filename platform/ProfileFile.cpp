#include "ProfileFile.h"

#include "CodePage.h"
#include "PlatformError.h"
#include "RegularFile.h"

namespace usbkey {

namespace {

bool IsBlank(QChar c) {
    return c == u' ' || c == u'\t';
}

QStringView TrimBlanks(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.mid(begin, end - begin);
}

// "[name]" with optional blanks; the name is what stands between the brackets.
std::optional<QStringView> SectionName(QStringView line) {
    const QStringView trimmed = TrimBlanks(line);
    if (!trimmed.startsWith(u'[')) {
        return std::nullopt;
    }
    const qsizetype close = trimmed.indexOf(u']');
    if (close < 0) {
        return std::nullopt;
    }
    return TrimBlanks(trimmed.mid(1, close - 1));
}

struct ParsedKey {
    QStringView name;
    QStringView value;
};

std::optional<ParsedKey> KeyOf(QStringView line) {
    const QStringView trimmed = TrimBlanks(line);
    if (trimmed.isEmpty() || trimmed.startsWith(u';')) {
        return std::nullopt;
    }
    const qsizetype eq = trimmed.indexOf(u'=');
    if (eq < 0) {
        return std::nullopt;
    }
    return ParsedKey{TrimBlanks(trimmed.left(eq)), TrimBlanks(trimmed.mid(eq + 1))};
}

QString CleanValue(QStringView raw) {
    if (raw.size() >= 2 && raw.front() == u'"' && raw.back() == u'"') {
        raw = raw.mid(1, raw.size() - 2);
    }
    return raw.left(ProfileFile::kMaxValueLength).toString();
}

bool SameName(QStringView a, QStringView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

std::optional<int> ParseProfileInteger(QStringView text) {
    text = TrimBlanks(text);
    bool ok = false;
    int value = 0;
    if (text.startsWith(u"0x", Qt::CaseInsensitive)) {
        const QStringView digits = text.mid(2);
        // toUInt would accept a sign or blanks; the profile form is bare hex digits.
        for (QChar c : digits) {
            if (!c.isDigit() && !(c >= u'a' && c <= u'f') && !(c >= u'A' && c <= u'F')) {
                return std::nullopt;
            }
        }
        const uint u = digits.toUInt(&ok, 16);
        value = static_cast<int>(u);
    } else {
        for (qsizetype i = 0; i < text.size(); ++i) {
            if (!text[i].isDigit() && !(i == 0 && (text[i] == u'-' || text[i] == u'+'))) {
                return std::nullopt;
            }
        }
        value = text.toInt(&ok, 10);
    }
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

ProfileFile::ProfileFile(QString path) : m_path(std::move(path)) {
    RegularFileRead read = ReadRegularFile(m_path);
    if (read.result != RegularFileRead::Read) {
        m_unreadable = read.result == RegularFileRead::Failed;
        return;
    }
    const QByteArray bytes = std::move(read.bytes);
    m_loaded = true;

    if (bytes.startsWith("\xFF\xFE")) {
        m_encoding = Encoding::Utf16Le;
        const QByteArray body = bytes.mid(2);
        // Taken unit for unit: QString::fromUtf16 would drop a second byte-order mark and,
        // on a swapped one (FF FE FE FF), read the whole file as big-endian.
        QString text(reinterpret_cast<const QChar*>(body.constData()), body.size() / 2);
        if (text.contains(u"\r\n")) {
            m_lineEnd = QStringLiteral("\r\n");
        }
        m_endsWithLineEnd = text.isEmpty() || text.endsWith(u'\n');
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        m_lines = text.split(u'\n');
        if (m_endsWithLineEnd && !m_lines.isEmpty()) {
            m_lines.removeLast(); // the empty piece after the final line end
        }
        m_rawLines.resize(m_lines.size());
        return;
    }

    // Byte encodings keep every line's bytes, so a save rewrites only the line it changes:
    // a line in another code set than the locale's is never turned into question marks.
    QByteArray body = bytes;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        m_encoding = Encoding::Utf8WithBom;
        body = bytes.mid(3);
    }
    if (body.contains("\r\n")) {
        m_lineEnd = QStringLiteral("\r\n");
    }
    m_endsWithLineEnd = body.isEmpty() || body.endsWith('\n');
    QList<QByteArray> raw = body.split('\n');
    if (m_endsWithLineEnd && !raw.isEmpty()) {
        raw.removeLast();
    }
    CodePageDecoder codePage;
    for (const QByteArray& line : raw) {
        const QByteArray content = line.endsWith('\r') ? line.chopped(1) : line;
        m_lines.append(m_encoding == Encoding::Utf8WithBom ? QString::fromUtf8(content)
                                                           : codePage.decode(content));
        m_rawLines.append(line);
    }
}

std::optional<ProfileFile::KeyLine> ProfileFile::find(QStringView section, QStringView key) const {
    bool inSection = false;
    bool sectionSeen = false;
    for (int i = 0; i < m_lines.size(); ++i) {
        const QString& line = m_lines[i];
        if (const auto name = SectionName(line)) {
            if (inSection) {
                return std::nullopt; // only the first section of that name is read
            }
            inSection = !sectionSeen && SameName(*name, section);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (const auto parsed = KeyOf(line); parsed && SameName(parsed->name, key)) {
            return KeyLine{i, CleanValue(parsed->value)};
        }
    }
    return std::nullopt;
}

QList<ProfileFile::Entry> ProfileFile::entries(QStringView section) const {
    QList<Entry> out;
    bool inSection = false;
    for (const QString& line : m_lines) {
        if (const auto name = SectionName(line)) {
            if (inSection) {
                break; // only the first section of that name is read
            }
            inSection = SameName(*name, section);
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (const auto parsed = KeyOf(line)) {
            out.append(Entry{parsed->name.toString(), CleanValue(parsed->value)});
        }
    }
    return out;
}

std::optional<QString> ProfileFile::value(QStringView section, QStringView key) const {
    if (auto found = find(section, key)) {
        return std::move(found->value);
    }
    return std::nullopt;
}

QString ProfileFile::readString(QStringView section, QStringView key, const QString& defaultValue) const {
    return value(section, key).value_or(defaultValue);
}

int ProfileFile::readInteger(QStringView section, QStringView key, int defaultValue) const {
    const auto text = value(section, key);
    if (!text) {
        return defaultValue;
    }
    return ParseProfileInteger(*text).value_or(defaultValue);
}

void ProfileFile::writeString(QStringView section, QStringView key, QStringView value) {
    setString(section, key, value);
    save();
}

void ProfileFile::setString(QStringView section, QStringView key, QStringView value) {
    if (const auto found = find(section, key)) {
        // Keep the key's spelling as the file has it.
        const QStringView oldName = KeyOf(m_lines[found->line])->name;
        m_lines[found->line] = oldName.toString() + u'=' + value;
        m_rawLines[found->line].reset();
        return;
    }

    // Find the (first) section; a new key goes after its last non-blank line.
    int sectionLine = -1;
    int lastContent = -1;
    for (int i = 0; i < m_lines.size(); ++i) {
        if (const auto name = SectionName(m_lines[i])) {
            if (sectionLine >= 0) {
                break;
            }
            if (SameName(*name, section)) {
                sectionLine = i;
                lastContent = i;
            }
            continue;
        }
        if (sectionLine >= 0 && !TrimBlanks(m_lines[i]).isEmpty()) {
            lastContent = i;
        }
    }
    const QString keyLine = key.toString() + u'=' + value;
    if (sectionLine >= 0) {
        m_lines.insert(lastContent + 1, keyLine);
        m_rawLines.insert(lastContent + 1, std::nullopt);
    } else {
        m_lines.append(u'[' + section.toString() + u']');
        m_lines.append(keyLine);
        m_rawLines.append(std::nullopt);
        m_rawLines.append(std::nullopt);
    }
    m_endsWithLineEnd = true;
}

QString ProfileFile::text() const {
    QString out = m_lines.join(m_lineEnd);
    if (m_endsWithLineEnd && !m_lines.isEmpty()) {
        out += m_lineEnd;
    }
    return out;
}

void ProfileFile::save() const {
    if (m_unreadable) {
        // Saving would replace a file whose content we never saw.
        throw PlatformError(QStringLiteral("Cannot read \"%1\"").arg(m_path));
    }
    const auto encode = [this](const QString& text) {
        switch (m_encoding) {
        case Encoding::Utf16Le:
            return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
        case Encoding::Utf8WithBom:
            return text.toUtf8();
        case Encoding::CodePage:
            break;
        }
        return ToCodePage(text);
    };
    QByteArray bytes;
    if (m_encoding == Encoding::Utf16Le) {
        bytes = QByteArrayLiteral("\xFF\xFE");
    } else if (m_encoding == Encoding::Utf8WithBom) {
        bytes = QByteArrayLiteral("\xEF\xBB\xBF");
    }
    const bool crlf = m_lineEnd == QStringLiteral("\r\n");
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        const bool lineEndFollows = i + 1 < m_lines.size() || m_endsWithLineEnd;
        if (m_rawLines[i]) {
            bytes += *m_rawLines[i]; // carries its own carriage return, if it had one
        } else {
            bytes += encode(m_lines[i]);
            // A carriage return without its line feed would end up in the value read back.
            if (crlf && lineEndFollows) {
                bytes += encode(QStringLiteral("\r"));
            }
        }
        if (lineEndFollows) {
            bytes += encode(QStringLiteral("\n"));
        }
    }

    // Never written in place, not even where the folder forbids new files: a write that
    // failed halfway would leave a profile that is neither the old one nor the new one.
    if (const QString error = ReplaceFileContent(m_path, bytes); !error.isEmpty()) {
        throw PlatformError(QStringLiteral("Cannot write \"%1\": %2").arg(m_path, error));
    }
}

} // namespace usbkey
