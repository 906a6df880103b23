#pragma once
// Workbooks locked with a password, written by the office itself: the automation server can
// neither write nor read them, which is the point.
#include <QString>

namespace lockedfixture {

// Opens `source` in the running office and writes it to `target` (.xls or .xlsx) encrypted
// with `password`.
void saveWithPassword(const QString& source, const QString& target, const QString& password);

} // namespace lockedfixture
