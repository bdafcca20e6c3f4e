#pragma once

#include <QString>
#include <cstdint>

namespace usbkey {

// What the per-user settings file says. An all-zero record (empty URL) opens nothing.
struct TConfigInfo {
    int32_t OpenMode = 0;    // 1: open URL after the keys were found again after a USB change
    QString URL;             // the address to open
    int32_t BrowserMode = 0; // 0: the desktop's default handler; otherwise the system browser
    int32_t CertDayMode = 0; // carried, consulted by nothing
    int32_t CertDay = 0;     // carried, consulted by nothing
    int32_t LanguageID = 0;  // carried; the language choice lives in its own file
};

// The folder of the per-user settings, "<user configuration folder>/Corvane/Z8/", created
// (with any missing folder above it) when it does not exist. A failure to create is not
// reported.
QString GetSettingsFolder();

// The settings file's name in that folder.
inline constexpr char16_t kSettingsFileName[] = u"MgrConfig.ini";

// Reads the settings file at `path` (Base64 of an XML document) into `info`: 0 when all six
// values were read, 1 otherwise. The record is not cleared first: each value is stored as
// soon as it is read, so a file that breaks off keeps the values read before the break.
// Throws PlatformError when the file exists but cannot be opened or read.
int32_t ReadConfigInfo(const QString& path, TConfigInfo& info);

} // namespace usbkey
