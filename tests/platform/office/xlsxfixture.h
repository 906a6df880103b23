#pragma once
// Small .xlsx workbooks written byte by byte, the way another program would write them, so
// tests and benchmarks have dates, formulas and booleans that the automation server itself
// cannot put into a cell.
#include <QByteArray>
#include <QList>
#include <QString>

#include <map>
#include <utility>

namespace xlsxfixture {

class Workbook {
public:
    // Sheets are added in order; cells go to the last one added (a first sheet "Hoja1" is
    // there from the start). Rows and columns count from 1.
    void addSheet(const QString& name);
    void number(int row, int col, double value, const QString& formatCode = QString());
    void text(int row, int col, const QString& value);
    void boolean(int row, int col, bool value);
    // A formula with the result a spreadsheet program would have stored with it.
    void formula(int row, int col, const QString& formula, double result, const QString& formatCode = QString());
    void textFormula(int row, int col, const QString& formula, const QString& result);
    void errorFormula(int row, int col, const QString& formula, const QString& error);

    // The package's parts, in order, as zip() takes them; bytes() is their archive.
    QList<std::pair<QString, QByteArray>> parts() const;
    QByteArray bytes() const;
    void save(const QString& path) const;

private:
    struct Cell {
        QString xml;  // the <c> element's inside and attributes, without its reference
        QString attrs;
    };
    struct Sheet {
        QString name;
        std::map<std::pair<int, int>, Cell> cells;
    };
    int styleFor(const QString& formatCode);
    void put(int row, int col, const QString& attrs, const QString& inner, const QString& formatCode = QString());

    QList<Sheet> sheets_{Sheet{QStringLiteral("Hoja1"), {}}};
    QList<QString> formats_;  // custom number formats, ids from 164
};

// A zip archive of the given entries, stored without compression.
QByteArray zip(const QList<std::pair<QString, QByteArray>>& entries);

} // namespace xlsxfixture
