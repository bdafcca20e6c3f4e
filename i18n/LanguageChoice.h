#pragma once

#include <QString>

namespace usbkey {

// The language the user last picked, remembered in Languages/LanguageConfig.ini beside the
// executable: section "Language", key "LanguageID".

// Full path of the choice file to read.
QString LanguageConfigPath();
// Full path where a new choice is written (the same file, but for an installed copy, whose
// choice goes to the user's configuration folder).
QString LanguageConfigWritePath();

// 0 when the file exists and was read (then `languageId` holds the stored value, 0 when it
// is missing or not a number); 1 when the file is missing or unreadable (`languageId`
// untouched).
int ReadLanguageId(const QString& path, int& languageId);

// Writes the ID in decimal, creating the file when absent (its folder must exist).
// Throws PlatformError when the file cannot be written.
void WriteLanguageId(const QString& path, int languageId);

} // namespace usbkey
