#pragma once
// What kind of workbook a file is, told from its bytes before the office sees it: with its
// own detection the office would read random bytes or a text named .xls as CSV.
#include <QByteArray>
#include <QString>

#include <atomic>

namespace office::detail {

// The office import filter for the workbook at `path`; EOleError saying what is wrong when
// it is missing, a folder, unreadable, empty, damaged or not a spreadsheet. Without
// `readParts` the parts of a package are not inflated and checked, only its directory: the
// rest of the judgement, costly on a large package, can then run beside the office's load.
QString ImportFilterFor(const QString& path, bool readParts = true, const std::atomic<bool>* cancel = nullptr);

// The same judgement on bytes already read: the filter, or an empty text and `why` (a
// phrase to follow the file's name).
QString ImportFilterForBytes(const QByteArray& bytes, QString* why, bool readParts = true);

// The office export filter for a target file name, from its extension (.xls, .xlsx, .ods);
// an empty text for any other.
QString ExportFilterFor(const QString& path);

} // namespace office::detail
