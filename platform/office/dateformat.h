#pragma once
// The text of a date cell, made here for the plain numeric date formats so that reading a date
// column does not cost one office call per row.
#include <QDate>
#include <QString>

namespace office::detail {

// True with `out` set when `code` is made only of day, month and year numbers (D, DD, M, MM,
// YY, YYYY) and separators, and `serial` is a whole day after `nullDate`; false when the
// office must format it.
bool FormatPlainDate(const QString& code, double serial, const QDate& nullDate, QString* out);

} // namespace office::detail
