#pragma once
// How a workbook looks, read back through the office from a fresh load of the file: sheet
// names, column widths, row heights and, cell by cell, content and format. Tests compare a
// template with what was written from it. Also builds templates with the formats to keep.
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <utility>

namespace lookfixture {

// The office saves every .xls (written or not) with its columns up to one twip (2/100 mm)
// narrower than it read them: its width conversion rounds down both ways. A width is the same
// when it is within that.
constexpr int kWidthSlack = 2;

struct Look {
    QStringList sheets;
    QMap<int, int> widths;  // by column from 1, in 1/100 mm
    // "col C visible", "row R height", "cell R,C format" and "cell R,C content" (rows and
    // columns from 1), for the first sheet.
    QMap<QString, QString> items;
};

// The look of the first `rows` x `cols` cells (and their rows and columns) of the file's first
// sheet. Loads the file in the running office (the spreadsheet server must be registered).
Look Read(const QString& path, int rows, int cols);

// The differences between two looks, one line each, leaving out the content of the cells
// in `written` ({row, col} from 1).
QStringList Differences(const Look& before, const Look& after, const QList<std::pair<int, int>>& written);

// A template with content and formats of its own, saved at `path` (.xls or .xlsx). `cells`
// gives contents: a QString is a text, a double a number, "=..." a formula.
struct Cell {
    int row, col;
    QVariant value = QVariant();
    QString numberFormat = QString();  // empty: the style's
    bool bold = false;
    bool italic = false;
    double fontHeight = 0;  // points; 0: the style's
};
struct Template {
    QString sheetName = QStringLiteral("Formulario");
    QList<Cell> cells;
    QList<std::pair<int, int>> columnWidths;  // column from 1, width in 1/100 mm
    QList<std::pair<int, int>> rowHeights;    // row from 1, height in 1/100 mm
    QString secondSheet;                      // a second sheet when not empty
};
void Build(const QString& path, const Template& t);

} // namespace lookfixture
