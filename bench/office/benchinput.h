#pragma once
// An input like the ones the tool reads: 23 columns, numbers where the read takes whole numbers,
// a date in column 12 (a different day on every row, the costly case) and text elsewhere.
#include "tests/platform/office/xlsxfixture.h"

#include <QString>

namespace benchinput {

// `rows` data rows below a heading; `strayCell` adds a text in column 1024.
xlsxfixture::Workbook input(int rows, bool strayCell = false);
// The same written with its parts stored.
void write(const QString& path, int rows, bool strayCell = false);

} // namespace benchinput
