/*
 * Builds small .xlsx packages in memory. Each cell call renders its <c> element's attributes and
 * contents at once and files them under the cell's row and column in the current sheet. parts()
 * later wraps those fragments into worksheet XML, next to the content-types, relationship,
 * workbook and styles parts. styleFor interns custom number formats into a list whose positions
 * become cell style indexes and numFmt ids. zip() then stores the parts uncompressed: a local
 * header plus data for each part, followed by a central directory and an end record.
 */
#include "xlsxfixture.h"

#include <QFile>
#include <QtEndian>

#include <cmath>
#include <charconv>

namespace xlsxfixture {

namespace {

// Converts a 1-based column number to letters in bijective base 26. For 28, (27 % 26) gives 'B',
// then (27 / 26) = 1 gives 'A', so the result is "AB". 26 gives "Z", and 0 or less gives an empty
// string.
QString columnName(int col)
{
    QString name;
    for (int c = col; c > 0; c = (c - 1) / 26) name.prepend(QChar('A' + (c - 1) % 26));
    return name;
}

QString escaped(const QString& s)
{
    return s.toHtmlEscaped();
}

// std::to_chars writes the shortest text that reads back as the same double, whatever the locale,
// and adds no terminator, so the length comes from the returned pointer. For example, 0.1 becomes
// "0.1".
QString numberText(double d)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return QString::fromLatin1(buf, int(r.ptr - buf));
}

// Standard reflected CRC-32, as zip uses it. The lookup table is filled on the first call and
// reused after that; the register starts at all ones and the result is inverted.
quint32 crc32(const QByteArray& data)
{
    static quint32 table[256];
    static bool ready = false;
    if (!ready) {
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    quint32 crc = 0xFFFFFFFFu;
    for (char ch : data) crc = table[(crc ^ quint8(ch)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void le16(QByteArray& out, quint16 v) { char b[2]; qToLittleEndian(v, b); out.append(b, 2); }
void le32(QByteArray& out, quint32 v) { char b[4]; qToLittleEndian(v, b); out.append(b, 4); }

} // namespace

// Every entry gets method 0 (stored), so both size fields equal the data length. Its
// central-directory record is built alongside in a separate buffer, holding the local header's
// offset. The directory is appended only after all entries, then closed by the end record, which
// points back to where the directory starts.
QByteArray zip(const QList<std::pair<QString, QByteArray>>& entries)
{
    QByteArray out, central;
    for (const auto& [name, data] : entries) {
        const QByteArray n = name.toUtf8();
        const quint32 crc = crc32(data);
        // The offset is taken before the local header is written, so the directory record points
        // at that header's signature.
        const quint32 offset = quint32(out.size());
        le32(out, 0x04034b50); le16(out, 20); le16(out, 0); le16(out, 0); le16(out, 0); le16(out, 0x21);
        le32(out, crc); le32(out, quint32(data.size())); le32(out, quint32(data.size()));
        le16(out, quint16(n.size())); le16(out, 0);
        out += n;
        out += data;
        le32(central, 0x02014b50); le16(central, 20); le16(central, 20); le16(central, 0); le16(central, 0);
        le16(central, 0); le16(central, 0x21); le32(central, crc); le32(central, quint32(data.size()));
        le32(central, quint32(data.size())); le16(central, quint16(n.size())); le16(central, 0); le16(central, 0);
        le16(central, 0); le16(central, 0); le32(central, 0); le32(central, offset);
        central += n;
    }
    // The directory begins right after the last entry's data; the end record needs this offset.
    const quint32 cdOffset = quint32(out.size());
    out += central;
    // End record: both disk numbers 0, the entry count twice (this disk and total), the
    // directory's size and offset, and an empty comment.
    le32(out, 0x06054b50); le16(out, 0); le16(out, 0); le16(out, quint16(entries.size()));
    le16(out, quint16(entries.size())); le32(out, quint32(central.size())); le32(out, cdOffset); le16(out, 0);
    return out;
}

void Workbook::addSheet(const QString& name)
{
    sheets_.append(Sheet{name, {}});
}

// Returns a cellXfs index: 0 when there is no format, otherwise one past the format's position in
// formats_. An identical code reuses its earlier position. The first distinct code gets style 1
// and, in parts(), numFmtId 164.
int Workbook::styleFor(const QString& formatCode)
{
    if (formatCode.isEmpty()) return 0;
    int i = int(formats_.indexOf(formatCode));
    if (i < 0) {
        formats_.append(formatCode);
        i = int(formats_.size()) - 1;
    }
    return i + 1;  // style 0 is the default
}

// Cells are keyed by (row, col), so writing a cell twice keeps only the last write. The map also
// orders cells by row, then by column, and parts() depends on that order to group them into <row>
// elements.
void Workbook::put(int row, int col, const QString& attrs, const QString& inner, const QString& formatCode)
{
    const int style = styleFor(formatCode);
    QString a = attrs;
    if (style) a += QStringLiteral(" s=\"%1\"").arg(style);
    sheets_.last().cells[{row, col}] = Cell{inner, a};
}

void Workbook::number(int row, int col, double value, const QString& formatCode)
{
    put(row, col, QString(), QStringLiteral("<v>%1</v>").arg(numberText(value)), formatCode);
}

void Workbook::text(int row, int col, const QString& value)
{
    // xml:space="preserve" keeps leading and trailing blanks, and escaping keeps '<' and '&' as
    // plain characters.
    put(row, col, QStringLiteral(" t=\"inlineStr\""), QStringLiteral("<is><t xml:space=\"preserve\">%1</t></is>").arg(escaped(value)));
}

void Workbook::boolean(int row, int col, bool value)
{
    put(row, col, QStringLiteral(" t=\"b\""), QStringLiteral("<v>%1</v>").arg(value ? 1 : 0));
}

void Workbook::formula(int row, int col, const QString& formula, double result, const QString& formatCode)
{
    // The cached result goes in <v>, so a reader that does not recalculate still sees a value.
    put(row, col, QString(), QStringLiteral("<f>%1</f><v>%2</v>").arg(escaped(formula), numberText(result)), formatCode);
}

void Workbook::textFormula(int row, int col, const QString& formula, const QString& result)
{
    put(row, col, QStringLiteral(" t=\"str\""), QStringLiteral("<f>%1</f><v>%2</v>").arg(escaped(formula), escaped(result)));
}

void Workbook::errorFormula(int row, int col, const QString& formula, const QString& error)
{
    // Type e marks the cached result as an error value.
    put(row, col, QStringLiteral(" t=\"e\""), QStringLiteral("<f>%1</f><v>%2</v>").arg(escaped(formula), escaped(error)));
}

QByteArray Workbook::bytes() const
{
    return zip(parts());
}

// For each sheet n this adds a content-type override, a <sheet> whose sheetId and r:id use n, and
// a matching relationship to worksheets/sheet<n>.xml.
QList<std::pair<QString, QByteArray>> Workbook::parts() const
{
    const QString ns = QStringLiteral("http://schemas.openxmlformats.org/spreadsheetml/2006/main");
    const QString rel = QStringLiteral("http://schemas.openxmlformats.org/officeDocument/2006/relationships");
    QString types = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
        "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>");
    QString sheetsXml, workbookRels;
    QList<std::pair<QString, QByteArray>> parts;
    for (int i = 0; i < sheets_.size(); ++i) {
        const int n = i + 1;
        types += QStringLiteral("<Override PartName=\"/xl/worksheets/sheet%1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>").arg(n);
        sheetsXml += QStringLiteral("<sheet name=\"%1\" sheetId=\"%2\" r:id=\"rId%2\"/>").arg(escaped(sheets_[i].name), QString::number(n));
        workbookRels += QStringLiteral("<Relationship Id=\"rId%1\" Type=\"%2/worksheet\" Target=\"worksheets/sheet%1.xml\"/>").arg(n).arg(rel);
        QString data;
        // 0 means no <row> is open; real rows start at 1.
        int currentRow = 0;
        for (const auto& [pos, cell] : sheets_[i].cells) {
            // A new row number closes the previous <row> and opens the next. Because cells come in
            // row-major order, each row appears only once.
            if (pos.first != currentRow) {
                if (currentRow) data += QStringLiteral("</row>");
                currentRow = pos.first;
                data += QStringLiteral("<row r=\"%1\">").arg(currentRow);
            }
            data += QStringLiteral("<c r=\"%1%2\"%3>%4</c>").arg(columnName(pos.second), QString::number(pos.first), cell.attrs, cell.xml);
        }
        // Closes the last row; a sheet with no cells gets an empty sheetData.
        if (currentRow) data += QStringLiteral("</row>");
        parts.append({QStringLiteral("xl/worksheets/sheet%1.xml").arg(n),
                      QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet xmlns=\"%1\" xmlns:r=\"%2\"><sheetData>%3</sheetData></worksheet>")
                          .arg(ns, rel, data).toUtf8()});
    }
    types += QStringLiteral("</Types>");
    // The styles relationship takes the id after the last sheet's, so with two sheets it is rId3
    // and no id repeats.
    workbookRels += QStringLiteral("<Relationship Id=\"rId%1\" Type=\"%2/styles\" Target=\"styles.xml\"/>").arg(sheets_.size() + 1).arg(rel);

    // The default xf sits at index 0. Each custom format adds an xf at index i + 1 that points at
    // numFmtId 164 + i, which matches what styleFor returned.
    QString numFmts, xfs = QStringLiteral("<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>");
    for (int i = 0; i < formats_.size(); ++i) {
        numFmts += QStringLiteral("<numFmt numFmtId=\"%1\" formatCode=\"%2\"/>").arg(164 + i).arg(escaped(formats_[i]));
        xfs += QStringLiteral("<xf numFmtId=\"%1\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>").arg(164 + i);
    }
    const QString styles = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><styleSheet xmlns=\"%1\">"
        "<numFmts count=\"%2\">%3</numFmts>"
        "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
        "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>"
        "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
        "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
        "<cellXfs count=\"%4\">%5</cellXfs>"
        "</styleSheet>").arg(ns).arg(formats_.size()).arg(numFmts).arg(formats_.size() + 1).arg(xfs);

    // The fixed parts come first, then the sheets in the order they were added.
    QList<std::pair<QString, QByteArray>> all = {
        {QStringLiteral("[Content_Types].xml"), types.toUtf8()},
        {QStringLiteral("_rels/.rels"),
         QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                        "<Relationship Id=\"rId1\" Type=\"%1/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>").arg(rel).toUtf8()},
        {QStringLiteral("xl/workbook.xml"),
         QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><workbook xmlns=\"%1\" xmlns:r=\"%2\"><sheets>%3</sheets></workbook>")
             .arg(ns, rel, sheetsXml).toUtf8()},
        {QStringLiteral("xl/_rels/workbook.xml.rels"),
         QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">%1</Relationships>")
             .arg(workbookRels).toUtf8()},
        {QStringLiteral("xl/styles.xml"), styles.toUtf8()},
    };
    all += parts;
    return all;
}

void Workbook::save(const QString& path) const
{
    QFile f(path);
    // If the file cannot be opened, nothing is written and nothing is reported.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes());
}

} // namespace xlsxfixture
