/*
 * Builds the benchmark input in memory: headings "Columna 1" to "Columna 23" in row 1, data in
 * rows 2 to rows + 1, and write saves it to a path.
 */
#include "benchinput.h"

namespace benchinput {

xlsxfixture::Workbook input(int rows, bool strayCell)
{
    xlsxfixture::Workbook wb;
    // At row 3, outside the 23 columns the read walks.
    if (strayCell) wb.text(3, 1024, QStringLiteral("suelta"));
    for (int c = 1; c <= 23; ++c) wb.text(1, c, QStringLiteral("Columna %1").arg(c));
    for (int r = 2; r <= rows + 1; ++r) {
        for (int c = 1; c <= 23; ++c) {
            switch (c) {
            // Odd rows get "SI", even rows "NO".
            case 3: case 4: case 10: case 13: wb.text(r, c, r % 2 ? QStringLiteral("SI") : QStringLiteral("NO")); break;
            case 5: wb.number(r, c, r % 7); break;
            case 11: case 6: wb.number(r, c, 2015 + r % 10); break;
            // 40000 + r with a date format: a different day on each row.
            case 12: wb.number(r, c, 40000 + r, QStringLiteral("dd/mm/yyyy")); break;
            case 18: case 23: wb.number(r, c, 276); break;
            // Zero-padded to 8 digits: row 2 gives "CHS00000002X". The read stops at the first
            // blank cell in this column.
            case 7: wb.text(r, c, QStringLiteral("CHS%1X").arg(r, 8, 10, QLatin1Char('0'))); break;
            default: wb.text(r, c, QStringLiteral("valor %1-%2").arg(r).arg(c));
            }
        }
    }
    return wb;
}

void write(const QString& path, int rows, bool strayCell)
{
    input(rows, strayCell).save(path);
}

} // namespace benchinput
