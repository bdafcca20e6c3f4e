#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

namespace usbkey {

// A profile (INI) file read and written the way Windows reads and writes private profiles,
// because the language files, the language choice file and the initialisation profile are
// shared with installations that made them there:
// - section and key names match without regard to letter case; the first match wins;
// - blanks around key and value are dropped, then one pair of enclosing double quotes;
// - a key present with nothing after "=" reads as "", not as the default;
// - a value is cut to its first 2047 characters;
// - a file starting with FF FE is UTF-16LE, one starting with EF BB BF is UTF-8, any other
//   is in the locale's code set;
// - lines starting with ';' are comments.
// Writing replaces the key's line in place, adds a new key at the end of its section and a
// new section at the end of the file, keeps every other line, the line ends and the file's
// encoding, and creates the file when it is absent (its folder must exist). A save replaces
// the whole file in one step, so a failed save leaves it as it was: set every value of a
// save with setString, then save once.
class ProfileFile {
public:
    static constexpr int kMaxValueLength = 2047;

    enum class Encoding { CodePage, Utf8WithBom, Utf16Le };

    // Reads the file at `path`. A missing or unreadable file gives an empty profile.
    explicit ProfileFile(QString path);

    const QString& path() const { return m_path; }
    // True when the file existed and could be read.
    bool loaded() const { return m_loaded; }
    Encoding encoding() const { return m_encoding; }

    std::optional<QString> value(QStringView section, QStringView key) const;
    QString readString(QStringView section, QStringView key, const QString& defaultValue) const;
    // A decimal integer, or hexadecimal after "0x"/"0X"; `defaultValue` when the key is
    // missing or its text is not such an integer.
    int readInteger(QStringView section, QStringView key, int defaultValue) const;

    struct Entry {
        QString key;
        QString value;
    };
    // Every key line of the first section named `section`, in file order, values read as
    // value() reads them. For callers that look up many keys: one pass instead of one each.
    QList<Entry> entries(QStringView section) const;

    // Sets the value in memory; the file is not touched until save().
    void setString(QStringView section, QStringView key, QStringView value);
    // Replaces the file with text() in one step. Throws PlatformError when it cannot, and
    // when the file exists but could not be read (saving would replace content never seen);
    // the file is then left as it was.
    void save() const;
    // setString and save, for a save of one value.
    void writeString(QStringView section, QStringView key, QStringView value);

    // The text as it would be saved (for tests and for callers writing several keys).
    QString text() const;

private:
    struct KeyLine {
        int line = -1;
        QString value;
    };
    std::optional<KeyLine> find(QStringView section, QStringView key) const;

    QString m_path;
    bool m_loaded = false;
    bool m_unreadable = false; // exists but could not be read
    Encoding m_encoding = Encoding::CodePage;
    QStringList m_lines;
    // The bytes each line had in the file, without its "\n"; empty for lines written since.
    QList<std::optional<QByteArray>> m_rawLines;
    QString m_lineEnd = QStringLiteral("\n");
    bool m_endsWithLineEnd = true;
};

// Parses the integer forms a profile holds; nullopt when `text` is not one.
std::optional<int> ParseProfileInteger(QStringView text);

} // namespace usbkey
