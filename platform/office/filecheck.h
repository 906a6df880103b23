#pragma once
// What kind of workbook a file is, told from its bytes before the office sees it: with its
// own detection the office would read random bytes or a text named .xls as CSV. A damaged file
// is refused whole; the office would read it up to the damage and say nothing.
#include <QByteArray>
#include <QString>

#include <atomic>

namespace office::detail {

// The office import filter for the workbook at `path`; EOleError "No se puede abrir '<path>':
// <cause>" when it is missing, a folder, unreadable, empty, damaged or not a spreadsheet.
// Without `deep` only what is cheap is judged: a package's directory and local headers, a
// compound file's header and directory; the rest (every part inflated and parsed, the .xls
// workbook stream walked) can then run beside the office's load. When `*cancel` turns true the
// check stops at its next read and throws.
QString ImportFilterFor(const QString& path, bool deep = true, const std::atomic<bool>* cancel = nullptr);

// The same judgement on bytes already read: the filter, or an empty text and `why` (a phrase
// to follow "el archivo ").
QString ImportFilterForBytes(const QByteArray& bytes, QString* why, bool deep = true);

// The office export filter for a target file name, from its extension (.xls, .xlsx, .ods);
// an empty text for any other.
QString ExportFilterFor(const QString& path);

} // namespace office::detail
