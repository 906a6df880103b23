/*
 * Formats a date serial for codes built only of day, month and year numbers and separators,
 * reading the code in runs of one repeated letter; any other code is left to the office.
 */
#include "platform/office/dateformat.h"

#include <cmath>

namespace office::detail {

bool FormatPlainDate(const QString& code, double serial, const QDate& nullDate, QString* out)
{
    if (!nullDate.isValid() || !std::isfinite(serial) || std::trunc(serial) != serial) return false;
    if (serial < 1 || serial > 2958465) return false;  // up to 31/12/9999
    const QDate date = nullDate.addDays(static_cast<qint64>(serial));
    if (!date.isValid()) return false;

    QString text;
    bool anyField = false;
    for (int i = 0; i < code.size();) {
        const QChar c = code.at(i).toUpper();
        // Letters are compared uppercased, so "dd/mm/yyyy" on 5 March 2024 gives runs DD, /, MM,
        // /, YYYY and "05/03/2024".
        int run = 1;
        while (i + run < code.size() && code.at(i + run).toUpper() == c) ++run;
        if (c == QLatin1Char('D') && run <= 2) {
            text += run == 1 ? QString::number(date.day()) : QStringLiteral("%1").arg(date.day(), 2, 10, QLatin1Char('0'));
        } else if (c == QLatin1Char('M') && run <= 2) {
            text += run == 1 ? QString::number(date.month()) : QStringLiteral("%1").arg(date.month(), 2, 10, QLatin1Char('0'));
        } else if (c == QLatin1Char('Y') && (run == 2 || run == 4)) {
            // YY keeps the last two digits, so 2024 gives "24"; runs of three or five Y are
            // refused.
            text += run == 4 ? QStringLiteral("%1").arg(date.year(), 4, 10, QLatin1Char('0'))
                             : QStringLiteral("%1").arg(date.year() % 100, 2, 10, QLatin1Char('0'));
        } else if (c == QLatin1Char('/') || c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char(' ')) {
            text += QString(run, c);
            i += run;
            continue;
        } else {
            return false;  // names, times, colours, conditions, quoted text: the office's work
        }
        anyField = true;
        i += run;
    }
    // A code of separators alone, or an empty one, is refused.
    if (!anyField) return false;
    *out = text;
    return true;
}

} // namespace office::detail
