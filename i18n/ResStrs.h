#pragma once

#include <QString>
#include <QStringView>
#include <optional>

namespace usbkey {

// The process-wide language table: every user-visible text, the module names and the
// window font, addressed by key. Callers read a text at the moment they show it, so a
// message shown after a language switch is already in the new language.
namespace Res {
enum Key : int {
#define RES_TEXT(key, text, emptyDefault) key,
#include "ResStrsTable.inc"
#undef RES_TEXT
    KeyCount
};
} // namespace Res

inline constexpr int kLanguageEnglish = 1033;
inline constexpr int kLanguageChinese = 2052;

// The current text of a key.
QString ResStr(Res::Key key);
// The key's name as the language files spell it ("K_PIN_Error").
QString ResKeyName(Res::Key key);
std::optional<Res::Key> ResKeyByName(QStringView name);
// The built-in text of a key, before any language file.
QString ResBuiltIn(Res::Key key);

// Loads a language file into the table. A path where no file can be read changes nothing;
// otherwise every key is overwritten, a key the file lacks with its read default.
void LoadLanguageFile(const QString& path);
// The path of the language file the table was last loaded from; empty while it holds the
// built-in texts.
QString LoadedLanguageFile();
// The full path of the language file for a language ID: English for any ID but 2052.
QString LanguageFilePath(int languageId);

// Back to the built-in texts; for tests.
void ResetLanguageTable();

} // namespace usbkey
