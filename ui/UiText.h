#pragma once

#include <QString>
#include <cstdint>

namespace usbkey {

// Removes leading and trailing blanks and control characters (everything up to U+0020).
QString TrimControl(const QString& text);

// Replaces the "%d" of a language-table text with a number; the tables hold exactly one.
QString FormatCount(const QString& format, int value);

// A library status as exactly eight upper-case hexadecimal digits (two's complement).
QString StatusHex(int32_t status);

// A failure text followed by `K_ErrorCODE_Str`, " = 0x" and the status in eight hexadecimal
// digits.
QString WithErrorCode(const QString& text, int32_t status);

// A label's text followed by one ASCII colon, as labels that name an input field show it.
QString WithColon(const QString& text);

} // namespace usbkey
