#pragma once
// Text rules shared by every unit.
#include <QString>
#include <QByteArray>
#include <cstdint>

namespace rtl {

// Removes every character whose code is at most that of the space from both ends.
QString Trim(const QString& s);

// Upper-cases the letters a to z only; accented letters and everything else stay.
QString UpperAZ(const QString& s);

// The whole-number text form: leading spaces (not tabs), one optional sign, decimal digits
// or hexadecimal digits after "$", "x", "X", "0x" or "0X"; nothing may follow the digits.
// Strict reading: the value, or EConvertError "'<text>' is not a valid integer value".
std::int32_t StrToInt(const QString& s);
// Same form without an error: true and the value when the text is a whole number.
bool TryStrToInt(const QString& s, std::int32_t& value);
// Lenient reading: the value when the text is a whole number; otherwise the value of the
// digits read before the first character that breaks the form, without sign, 0 when none.
std::int32_t LenientStrToInt(const QString& s);

// The system's ANSI code page (windows-1252 here).
QByteArray ToAnsi(const QString& s);
QString FromAnsi(const QByteArray& bytes);

} // namespace rtl
