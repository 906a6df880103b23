/*
 * Reads back through the office how a workbook looks, and builds template workbooks. Read loads
 * the file hidden into a new spreadsheet document and fills a Look with string keys: sheet names,
 * column widths and visibility, row heights, then each cell's format from the unique format ranges
 * and each non-empty cell's content. Differences compares two Looks key by key. Build starts a
 * blank document, sets names, sizes, formats and contents, stores it in the session's folder and
 * moves it to its path. Office calls run inside office::detail::Call on the session from
 * Session::Ensure, and the document is closed at the end of that call.
 */
#include "lookfixture.h"

#include "platform/office/filecheck.h"
#include "platform/office/placement.h"
#include "platform/office/session.h"
#include "platform/rtl/errors.h"

#include <QFileInfo>
#include <QUrl>

#include <com/sun/star/awt/FontSlant.hpp>
#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/container/XNamed.hpp>
#include <com/sun/star/frame/XLoadable.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/XSheetCellRanges.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/sheet/XSpreadsheets.hpp>
#include <com/sun/star/sheet/XUniqueCellFormatRangesSupplier.hpp>
#include <com/sun/star/table/BorderLine2.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/table/XColumnRowRange.hpp>
#include <com/sun/star/table/XTableColumns.hpp>
#include <com/sun/star/table/XTableRows.hpp>
#include <com/sun/star/text/XTextRange.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/util/XNumberFormats.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>

namespace lookfixture {

namespace {

namespace css = com::sun::star;
using css::uno::Any;
using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;
using office::detail::fromOU;
using office::detail::toOU;

// Builds one named property from an ASCII name, as the load and store calls take them.
css::beans::PropertyValue prop(const char* name, const Any& value)
{
    css::beans::PropertyValue p;
    p.Name = rtl::OUString::createFromAscii(name);
    p.Value = value;
    return p;
}

// Copies the list into a Sequence of the same length, keeping its order.
css::uno::Sequence<css::beans::PropertyValue> props(std::initializer_list<css::beans::PropertyValue> list)
{
    css::uno::Sequence<css::beans::PropertyValue> out(static_cast<sal_Int32>(list.size()));
    std::copy(list.begin(), list.end(), out.getArray());
    return out;
}

// Makes the path absolute, then a file URL; toEncoded percent-encodes it to ASCII, so reading it
// back as Latin-1 loses nothing.
rtl::OUString url(const QString& path)
{
    return toOU(QString::fromLatin1(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded()));
}

// An empty spreadsheet document; callers must load it or call initNew before using it.
Reference<css::uno::XInterface> newDocument(office::detail::Session& s)
{
    return s.serviceManager()->createInstanceWithContext("com.sun.star.sheet.SpreadsheetDocument", s.context());
}

void close(const Reference<css::uno::XInterface>& doc)
{
    // Passing true hands ownership to whoever vetoes the close, so a veto does not leave the
    // document with the caller.
    Reference<css::util::XCloseable>(doc, UNO_QUERY_THROW)->close(true);
}

// The first extraction that succeeds decides the spelling. Doubles keep 17 significant digits, so
// 0.1 reads "0.10000000000000001" and two values differ in text whenever they differ at all. A
// border reads width/style/color, and any type not listed reads "?".
QString text(const Any& a)
{
    if (double d; a >>= d) return QString::number(d, 'g', 17);
    if (sal_Int32 i; a >>= i) return QString::number(i);
    if (sal_Int16 i; a >>= i) return QString::number(i);
    if (bool b; a >>= b) return b ? QStringLiteral("true") : QStringLiteral("false");
    if (float f; a >>= f) return QString::number(f);
    if (rtl::OUString s; a >>= s) return fromOU(s);
    if (css::table::BorderLine2 l; a >>= l) return QStringLiteral("%1/%2/%3").arg(l.OuterLineWidth).arg(l.LineStyle).arg(l.Color);
    return QStringLiteral("?");
}

// What a cell's format is made of, the number format by its code (keys differ from file to file).
QString formatOf(const Reference<css::beans::XPropertySet>& p, const Reference<css::util::XNumberFormats>& formats)
{
    QStringList out;
    sal_Int32 key = 0;
    // A set with no NumberFormat keeps key 0.
    p->getPropertyValue("NumberFormat") >>= key;
    rtl::OUString code;
    // A key the document does not know leaves the code empty, giving "format=".
    if (auto f = formats->getByKey(key); f.is()) f->getPropertyValue("FormatString") >>= code;
    out << QStringLiteral("format=") + fromOU(code);
    for (const char* name : {"CellStyle", "CharFontName", "CharHeight", "CharWeight", "CharPosture", "CharUnderline",
                             "CharColor", "CellBackColor", "HoriJustify", "VertJustify", "IsTextWrapped", "TopBorder",
                             "BottomBorder", "LeftBorder", "RightBorder"}) {
        QString value = text(p->getPropertyValue(rtl::OUString::createFromAscii(name)));
        // One look, two spellings: a cell of no style is in the default one, and the standard
        // vertical place of a cell is its bottom (an .xlsx says "bottom", an .xls says nothing).
        if (!qstrcmp(name, "CellStyle") && value.isEmpty()) value = QStringLiteral("Default");
        if (!qstrcmp(name, "VertJustify") && value == QLatin1String("0")) value = QStringLiteral("3");
        out << QString::fromLatin1(name) + QLatin1Char('=') + value;
    }
    // One string per format set, so a change in any listed property changes the whole string.
    return out.join(QLatin1Char(' '));
}

} // namespace

Look Read(const QString& path, int rows, int cols)
{
    // Read and Build both get their session through Session::Ensure.
    auto session = office::detail::Session::Ensure();
    Look look;
    office::detail::Call(*session, QString(), [&] {
        Reference<css::frame::XLoadable> doc(newDocument(*session), UNO_QUERY_THROW);
        // Hidden keeps the load out of sight. AsTemplate opens an untitled copy, so the loaded
        // document is not bound to the file on disk. The filter comes from ImportFilterFor on the
        // path.
        doc->load(props({prop("URL", Any(url(path))),
                   prop("FilterName", Any(toOU(office::detail::ImportFilterFor(path)))),
                   prop("Hidden", Any(true)), prop("AsTemplate", Any(true))}));
        Reference<css::container::XIndexAccess> sheets(
            Reference<css::sheet::XSpreadsheetDocument>(doc, UNO_QUERY_THROW)->getSheets(), UNO_QUERY_THROW);
        // Every sheet's name is listed in order, but only the first sheet is examined below.
        for (sal_Int32 i = 0; i < sheets->getCount(); ++i)
            look.sheets << fromOU(Reference<css::container::XNamed>(sheets->getByIndex(i), UNO_QUERY_THROW)->getName());
        Reference<css::sheet::XSpreadsheet> sheet(sheets->getByIndex(0), UNO_QUERY_THROW);
        Reference<css::table::XColumnRowRange> cr(sheet, UNO_QUERY_THROW);
        Reference<css::container::XIndexAccess> columns(cr->getColumns(), UNO_QUERY_THROW);
        Reference<css::container::XIndexAccess> rowsAccess(cr->getRows(), UNO_QUERY_THROW);
        // Column indexes are 0-based here and stored from 1: with cols = 3, widths gets keys 1, 2
        // and 3.
        for (int c = 0; c < cols; ++c) {
            Reference<css::beans::XPropertySet> p(columns->getByIndex(c), UNO_QUERY_THROW);
            sal_Int32 width = 0;
            p->getPropertyValue("Width") >>= width;
            look.widths[c + 1] = width;
            look.items[QStringLiteral("col %1 visible").arg(c + 1)] = text(p->getPropertyValue("IsVisible"));
        }
        for (int r = 0; r < rows; ++r) {
            Reference<css::beans::XPropertySet> p(rowsAccess->getByIndex(r), UNO_QUERY_THROW);
            // Height, optimal flag and visibility share one item, so a change in any of them gives
            // one line in Differences.
            look.items[QStringLiteral("row %1 height").arg(r + 1)] = text(p->getPropertyValue("Height")) +
                                                                     QStringLiteral(" optimal=") + text(p->getPropertyValue("OptimalHeight")) +
                                                                     QStringLiteral(" visible=") + text(p->getPropertyValue("IsVisible"));
        }
        const Reference<css::util::XNumberFormats> formats =
            Reference<css::util::XNumberFormatsSupplier>(doc, UNO_QUERY_THROW)->getNumberFormats();
        Reference<css::container::XIndexAccess> sets =
            Reference<css::sheet::XUniqueCellFormatRangesSupplier>(sheet, UNO_QUERY_THROW)->getUniqueCellFormatRanges();
        // Each set groups the cells that share one format. Its ranges are clipped to the block
        // asked for: a range over rows 0 to 999 with rows = 5 writes keys for rows 1 to 5 only.
        for (sal_Int32 i = 0; i < sets->getCount(); ++i) {
            Reference<css::beans::XPropertySet> set(sets->getByIndex(i), UNO_QUERY_THROW);
            const QString f = formatOf(set, formats);
            for (const auto& a : Reference<css::sheet::XSheetCellRanges>(set, UNO_QUERY_THROW)->getRangeAddresses())
                for (int r = a.StartRow; r <= std::min<int>(a.EndRow, rows - 1); ++r)
                    for (int c = a.StartColumn; c <= std::min<int>(a.EndColumn, cols - 1); ++c)
                        look.items[QStringLiteral("cell %1,%2 format").arg(r + 1).arg(c + 1)] = f;
        }
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                Reference<css::table::XCell> cell = sheet->getCellByPosition(c, r);
                QString content;
                switch (cell->getType()) {
                // Inside the switch, continue moves to the next cell, so an empty cell gets no
                // content key at all; Differences then sees it as an empty string.
                case css::table::CellContentType_EMPTY: continue;
                case css::table::CellContentType_VALUE: content = QStringLiteral("number:") + QString::number(cell->getValue(), 'g', 17); break;
                case css::table::CellContentType_TEXT:
                    content = QStringLiteral("text:") + fromOU(Reference<css::text::XTextRange>(cell, UNO_QUERY_THROW)->getString());
                    break;
                // Any type other than empty, value or text is read back as its formula.
                default: content = QStringLiteral("formula:") + fromOU(cell->getFormula()); break;
                }
                look.items[QStringLiteral("cell %1,%2 content").arg(r + 1).arg(c + 1)] = content;
            }
        }
        close(doc);
    });
    return look;
}

QStringList Differences(const Look& before, const Look& after, const QList<std::pair<int, int>>& written)
{
    QStringList out;
    // Sheet lists compare in order, so a renamed or reordered sheet shows here.
    if (before.sheets != after.sheets) out << QStringLiteral("sheets: %1 / %2").arg(before.sheets.join(','), after.sheets.join(','));
    // Only columns in `before` are checked. A column missing from `after` counts as -100 and so
    // always differs; it is printed as -1. With before 2258 and after 2257 the gap is 1, within
    // kWidthSlack, so no line.
    for (auto it = before.widths.begin(); it != before.widths.end(); ++it)
        if (std::abs(it.value() - after.widths.value(it.key(), -100)) > kWidthSlack)
            out << QStringLiteral("col %1 width: %2 / %3").arg(it.key()).arg(it.value()).arg(after.widths.value(it.key(), -1));
    // Every key from either side is compared once; a key missing on one side reads as an empty
    // string.
    QStringList keys = before.items.keys() + after.items.keys();
    keys.removeDuplicates();
    for (const QString& k : std::as_const(keys)) {
        bool skip = false;
        // Only the content of a written cell is skipped; its format is still compared. Rows and
        // columns are from 1, as in Read's keys.
        for (const auto& [r, c] : written)
            skip = skip || k == QStringLiteral("cell %1,%2 content").arg(r).arg(c);
        if (!skip && before.items.value(k) != after.items.value(k))
            out << QStringLiteral("%1: %2 / %3").arg(k, before.items.value(k), after.items.value(k));
    }
    return out;
}

void Build(const QString& path, const Template& t)
{
    auto session = office::detail::Session::Ensure();
    office::detail::Call(*session, QString(), [&] {
        Reference<css::frame::XLoadable> doc(newDocument(*session), UNO_QUERY_THROW);
        // initNew gives a blank document whose first sheet is renamed below.
        doc->initNew();
        Reference<css::sheet::XSpreadsheets> sheets = Reference<css::sheet::XSpreadsheetDocument>(doc, UNO_QUERY_THROW)->getSheets();
        Reference<css::container::XIndexAccess> byIndex(sheets, UNO_QUERY_THROW);
        Reference<css::container::XNamed>(byIndex->getByIndex(0), UNO_QUERY_THROW)->setName(toOU(t.sheetName));
        // The second sheet goes in at index 1, after the first, so index 0 below is still the
        // renamed sheet.
        if (!t.secondSheet.isEmpty()) sheets->insertNewByName(toOU(t.secondSheet), 1);
        Reference<css::sheet::XSpreadsheet> sheet(byIndex->getByIndex(0), UNO_QUERY_THROW);
        Reference<css::table::XColumnRowRange> cr(sheet, UNO_QUERY_THROW);
        // Columns and rows from 1 become 0-based indexes; sizes are in 1/100 mm.
        for (const auto& [c, w] : t.columnWidths)
            Reference<css::beans::XPropertySet>(cr->getColumns()->getByIndex(c - 1), UNO_QUERY_THROW)->setPropertyValue("Width", Any(sal_Int32(w)));
        for (const auto& [r, h] : t.rowHeights)
            Reference<css::beans::XPropertySet>(cr->getRows()->getByIndex(r - 1), UNO_QUERY_THROW)->setPropertyValue("Height", Any(sal_Int32(h)));
        const Reference<css::util::XNumberFormats> formats =
            Reference<css::util::XNumberFormatsSupplier>(doc, UNO_QUERY_THROW)->getNumberFormats();
        for (const Cell& c : t.cells) {
            Reference<css::table::XCell> cell = sheet->getCellByPosition(c.col - 1, c.row - 1);
            Reference<css::beans::XPropertySet> p(cell, UNO_QUERY_THROW);
            if (!c.numberFormat.isEmpty()) {
                css::lang::Locale locale;
                // An existing key for the same code is reused under the default locale; a negative
                // key means none, so the code is added.
                sal_Int32 key = formats->queryKey(toOU(c.numberFormat), locale, false);
                if (key < 0) key = formats->addNew(toOU(c.numberFormat), locale);
                p->setPropertyValue("NumberFormat", Any(key));
            }
            // 150 is the UNO FontWeight value for bold.
            if (c.bold) p->setPropertyValue("CharWeight", Any(float(150)));
            if (c.italic) p->setPropertyValue("CharPosture", Any(css::awt::FontSlant_ITALIC));
            if (c.fontHeight > 0) p->setPropertyValue("CharHeight", Any(float(c.fontHeight)));
            // A double is written as a number, a string starting with '=' as a formula, and any
            // other non-null value as its string, as text; a null value leaves the cell empty.
            if (c.value.typeId() == QMetaType::Double) cell->setValue(c.value.toDouble());
            else if (c.value.toString().startsWith(QLatin1Char('='))) cell->setFormula(toOU(c.value.toString()));
            else if (!c.value.isNull()) Reference<css::text::XTextRange>(cell, UNO_QUERY_THROW)->setString(toOU(c.value.toString()));
        }
        // The office may write only into its own folder; the file is moved into place from there.
        const QString staged = session->folder() + QStringLiteral("/plantilla.") + QFileInfo(path).suffix();
        // The document is stored to the staged name with the export filter that ExportFilterFor
        // picks for the target's suffix.
        Reference<css::frame::XStorable>(doc, UNO_QUERY_THROW)
            ->storeToURL(url(staged), props({prop("FilterName", Any(toOU(office::detail::ExportFilterFor(path))))}));
        close(doc);
        // PlaceFile returns a nonzero errno on failure, which is thrown as the error of the whole
        // Call.
        if (const int err = office::detail::PlaceFile(staged, path))
            throw rtl::EOleError(QStringLiteral("%1: errno %2").arg(path).arg(err));
    });
}

} // namespace lookfixture
