/*
 * Text helpers with fixed rules that do not depend on the locale: trimming, ASCII upper-casing,
 * integer reading and windows-1252 conversion. The three integer readers share scan, which records
 * whether the whole text is a valid number and the value read before the form broke. StrToInt and
 * TryStrToInt use only the first, and LenientStrToInt falls back to the second. ToAnsi and
 * FromAnsi share one table for the bytes 0x80 to 0x9F.
 */
#include "text.h"
#include "errors.h"


namespace rtl {

QString Trim(const QString& s)
{
    // Every code up to 32 counts, so tabs, line breaks and other controls are trimmed too; an
    // all-blank text gives "".
    qsizetype b = 0, e = s.size();
    while (b < e && s.at(b).unicode() <= 32) ++b;
    while (e > b && s.at(e - 1).unicode() <= 32) --e;
    return s.mid(b, e - b);
}

QString UpperAZ(const QString& s)
{
    // Only ASCII a to z change, so "ñandú" gives "ñANDú".
    QString r = s;
    for (QChar& c : r)
        if (c.unicode() >= 'a' && c.unicode() <= 'z') c = QChar(c.unicode() - 'a' + 'A');
    return r;
}

namespace {

struct Scan {
    bool whole = false;        // the whole text is a whole number that fits
    std::int32_t value = 0;    // its value when whole
    std::int32_t partial = 0;  // value of the digits read before the form broke, unsigned
};

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

Scan scan(const QString& s)
{
    Scan r;
    qsizetype i = 0;
    const qsizetype n = s.size();
    while (i < n && s.at(i) == QLatin1Char(' ')) ++i;
    bool negative = false;
    // Only spaces may come before the sign, so "\t5" and "- 5" both fail the form.
    if (i < n && (s.at(i) == QLatin1Char('-') || s.at(i) == QLatin1Char('+'))) {
        negative = s.at(i) == QLatin1Char('-');
        ++i;
    }
    bool hex = false;
    if (i < n && (s.at(i) == QLatin1Char('$') || s.at(i) == QLatin1Char('x') || s.at(i) == QLatin1Char('X'))) {
        hex = true;
        ++i;
    } else if (i + 1 < n && s.at(i) == QLatin1Char('0') && (s.at(i + 1) == QLatin1Char('x') || s.at(i + 1) == QLatin1Char('X'))) {
        hex = true;
        i += 2;
    }
    // Decimal values are checked against the signed range with the sign applied;
    // hexadecimal ones may use every 32-bit pattern.
    const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 2147483648ull : 2147483647ull);
    std::uint64_t acc = 0;
    int digits = 0;
    bool overflow = false;
    for (; i < n; ++i) {
        const int d = hex ? hexDigit(s.at(i)) : (s.at(i).isDigit() && s.at(i).unicode() < 128 ? s.at(i).unicode() - '0' : -1);
        if (d < 0) break;
        const std::uint64_t next = acc * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
        // "2147483648" overflows at its last digit and leaves partial 214748364; with "-" in
        // front, the same digits fit and give the lowest int32.
        if (next > limit) {
            overflow = true;
            break;
        }
        acc = next;
        ++digits;
    }
    // partial carries no sign: LenientStrToInt("-12a") gives 12.
    r.partial = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc));
    if (digits > 0 && !overflow && i == n) {
        r.whole = true;
        if (hex) {
            const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc));
            // Hexadecimal is negated modulo 2^32, so "$FFFFFFFF" and "-$1" both give -1.
            r.value = negative ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v)) : v;
        } else {
            const auto v = static_cast<std::int64_t>(acc);
            r.value = static_cast<std::int32_t>(negative ? -v : v);
        }
    }
    return r;
}

} // namespace

bool TryStrToInt(const QString& s, std::int32_t& value)
{
    const Scan r = scan(s);
    if (r.whole) value = r.value;
    return r.whole;
}

std::int32_t StrToInt(const QString& s)
{
    std::int32_t v = 0;
    if (!TryStrToInt(s, v))
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(s));
    return v;
}

std::int32_t LenientStrToInt(const QString& s)
{
    const Scan r = scan(s);
    return r.whole ? r.value : r.partial;
}

namespace {
// Code points of the bytes 0x80 to 0x9F in windows-1252; the five unassigned bytes map to
// the C1 control of the same number, as the ANSI code page's converters do.
constexpr char16_t kHigh[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
} // namespace

QByteArray ToAnsi(const QString& s)
{
    QByteArray out;
    out.reserve(s.size());
    for (const QChar c : s) {
        const char16_t u = c.unicode();
        // ASCII and 0xA0 to 0xFF are the same byte in windows-1252.
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            out.append(static_cast<char>(u));
            continue;
        }
        char b = '?';
        // Any character missing from the table, including anything above 0xFF and each half of a
        // surrogate pair, becomes '?'.
        for (int i = 0; i < 32; ++i)
            if (kHigh[i] == u) b = static_cast<char>(0x80 + i);
        out.append(b);
    }
    return out;
}

QString FromAnsi(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        // Bytes outside 0x80 to 0x9F map to the code point of the same value.
        out.append(QChar(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char16_t(b)));
    }
    return out;
}

} // namespace rtl
