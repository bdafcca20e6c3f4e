#pragma once

#include "SecretBytes.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace usbkey {

// The values an administrator initialises keys with, as the initialisation profile holds
// them. Texts marked "code page" are bytes in the locale's code set, as the token library
// takes them. The record owns its texts; it carries two PINs, so it can be moved but not
// copied.
struct TZ8ProBaseInfo {
    static constexpr int32_t kDefaultRetryTimes = 10;
    static constexpr int32_t kDefaultMinPinLen = 4;
    static constexpr int32_t kDefaultMaxPinLen = 32;

    QString LabelName;          // UTF-16
    QByteArray Manufacture;     // code page
    QByteArray Issuer;          // code page
    SecretBytes DefaultSoPin;   // code page; never written back
    SecretBytes DefaultUserPin; // code page; never written back
    int32_t UserPinRetryTimes = 0;
    int32_t SoPinRetryTimes = 0;
    int32_t MinUserPinLen = 0;
    int32_t MaxUserPinLen = 0;
    int32_t MinSoPinLen = 0;
    int32_t MaxSoPinLen = 0;
    QByteArray IsoFile; // code page; carried, shown nowhere
};

// "Initconfig.ini" in the folder of the executable (for an installed copy, the user's copy
// when there is one).
QString InitProfilePath();
// Where the profile is written back (for an installed copy, the user's copy).
QString InitProfileWritePath();

// Reads the profile at `path` into `record`: 0 when it was read, 1 when the file is missing
// or cannot be read (then `record` is untouched). Missing keys and numbers that cannot be
// read take their defaults.
int32_t ReadInitProfile(const QString& path, TZ8ProBaseInfo& record);

// Writes every value but the two PINs, which keep what the file holds (the profile's
// author sets them). Creates the file when it is absent; throws PlatformError when the
// file cannot be written, leaving it as it was. The file is replaced once, with every value.
// Returns 0.
int32_t WriteInitProfile(const QString& path, const TZ8ProBaseInfo& record);

} // namespace usbkey
