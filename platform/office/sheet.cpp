#include "platform/office/workbook.h"

#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/sheet/CellFlags.hpp>
#include <com/sun/star/sheet/XCellFormatRangesSupplier.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XCellRangesQuery.hpp>
#include <com/sun/star/sheet/XSheetCellCursor.hpp>
#include <com/sun/star/sheet/XSheetCellRanges.hpp>
#include <com/sun/star/sheet/XUniqueCellFormatRangesSupplier.hpp>
#include <com/sun/star/sheet/XUsedAreaCursor.hpp>
#include <com/sun/star/text/XTextRange.hpp>
#include <com/sun/star/util/NumberFormat.hpp>

#include <algorithm>

namespace office::detail {

using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

namespace {

// Reads are served from windows of the sheet fetched in one call: columns in groups of
// kColumnWindow, so a stray far cell costs nothing until it is asked for, and rows in blocks
// that start small and double while the reader goes down the sheet, up to kBlockCells.
constexpr int kColumnWindow = 32;
constexpr int kFirstBlockRows = 1024;
constexpr int kBlockCells = 1 << 18;
QString where(int row, int col)
{
    return QStringLiteral("(%1, %2)").arg(row).arg(col);
}

Any toAny(const Variant& v)
{
    switch (v.type()) {
    case Variant::Type::Empty: return Any(rtl::OUString());  // an empty text clears the cell
    case Variant::Type::Bool: return Any(v.toBool() ? 1.0 : 0.0);
    case Variant::Type::Int: return Any(static_cast<double>(v.toInt()));
    case Variant::Type::Double: return Any(v.toDouble());
    case Variant::Type::String: return Any(toOU(v.toString()));
    case Variant::Type::Object: break;
    }
    throw rtl::EOleError(QStringLiteral("Valor no valido para una celda: un objeto"));
}

} // namespace

Sheet::Sheet(Book& book, Reference<css::sheet::XSpreadsheet> sheet, WrittenBlocks& written)
    : book_(book)
    , written_(written)
    , sheet_(std::move(sheet))
{
    // The sheet's size, so bad positions fail at the call that names them.
    Session& session = book_.session();
    if (!session.sheetLimits) {
        const auto whole = Call(session, QString(), [&] {
            return Reference<css::sheet::XCellRangeAddressable>(sheet_, UNO_QUERY_THROW)->getRangeAddress();
        });
        session.sheetLimits = std::make_pair(whole.EndRow + 1, whole.EndColumn + 1);
    }
    maxRows_ = session.sheetLimits->first;
    maxCols_ = session.sheetLimits->second;
}

void Sheet::checkPosition(int row, int col) const
{
    if (row < 1 || col < 1 || row > maxRows_ || col > maxCols_)
        throw rtl::EOleError(QStringLiteral("La celda %1 esta fuera de la hoja (filas 1 a %2, columnas 1 a %3)")
                                 .arg(where(row, col))
                                 .arg(maxRows_)
                                 .arg(maxCols_));
}

void Sheet::DropCache()
{
    used_.reset();
    blocks_.clear();
    specials_.reset();
}

Variant Sheet::Read(int row, int col)
{
    book_.CheckUsable();
    checkPosition(row, col);
    if (book_.HasPendingWrites()) book_.SendWrites();
    if (!used_) fetchUsedArea();
    const int r = row - 1, c = col - 1;
    if (r >= used_->first || c >= used_->second) return Variant();
    const int window = c / kColumnWindow;
    auto it = blocks_.find(window);
    Block& b = it != blocks_.end() && it->second.holds(r) ? it->second : fetchBlock(r, window);
    return b.cells[static_cast<size_t>(r - b.firstRow) * b.cols + (c - b.firstCol)];
}

void Sheet::Write(int row, int col, const Variant& value)
{
    book_.CheckUsable();
    checkPosition(row, col);
    toAny(value);  // refuses what no cell can hold, now rather than when sent
    pending_[{row - 1, col - 1}] = value;
}

void Sheet::fetchUsedArea()
{
    used_ = Call(book_.session(), QString(), [&] {
        Reference<css::sheet::XSheetCellCursor> cursor = sheet_->createCursor();
        Reference<css::sheet::XUsedAreaCursor>(cursor, UNO_QUERY_THROW)->gotoEndOfUsedArea(false);
        const auto end = Reference<css::sheet::XCellRangeAddressable>(cursor, UNO_QUERY_THROW)->getRangeAddress();
        return std::make_pair(end.EndRow + 1, end.EndColumn + 1);
    });
}

Sheet::Block& Sheet::fetchBlock(int r, int window)
{
    Block b;
    b.firstCol = window * kColumnWindow;
    b.cols = std::min(kColumnWindow, used_->second - b.firstCol);
    const int cols = b.cols;
    // Going on down from the last block of these columns doubles the size; else start small.
    int rows = kFirstBlockRows;
    b.firstRow = r - r % kFirstBlockRows;
    if (auto last = blocks_.find(window); last != blocks_.end() && last->second.firstRow + last->second.rows == r) {
        rows = std::min(last->second.rows * 2, std::max(kFirstBlockRows, kBlockCells / cols));
        b.firstRow = r;
    }
    b.rows = std::min(used_->first, b.firstRow + rows) - b.firstRow;
    const Sequence<Sequence<Any>> data = Call(book_.session(), QString(), [&] {
        Reference<css::sheet::XCellRangeData> range(
            sheet_->getCellRangeByPosition(b.firstCol, b.firstRow, b.firstCol + cols - 1, b.firstRow + b.rows - 1),
            UNO_QUERY_THROW);
        return range->getDataArray();
    });
    b.cells.resize(static_cast<size_t>(b.rows) * cols);
    std::vector<std::pair<int, int>> errors;
    bool anyNumber = false;
    for (int i = 0; i < b.rows && i < data.getLength(); ++i) {
        const Sequence<Any>& line = data[i];
        for (int j = 0; j < cols && j < line.getLength(); ++j) {
            const Any& a = line[j];
            Variant& cell = b.cells[static_cast<size_t>(i) * cols + j];
            double d;
            rtl::OUString s;
            if (a >>= d) {
                cell = Variant(d);
                anyNumber = true;
            } else if (a >>= s) {
                if (!s.isEmpty()) cell = Variant(fromOU(s));  // an empty cell stays Empty
            } else {
                errors.emplace_back(i, j);  // a formula whose result is an error
            }
        }
    }
    // An error result reads as the text the cell shows ("#DIV/0!", say).
    for (const auto& [i, j] : errors) {
        b.cells[static_cast<size_t>(i) * cols + j] = Variant(Call(book_.session(), QString(), [&] {
            Reference<css::text::XTextRange> t(sheet_->getCellByPosition(b.firstCol + j, b.firstRow + i), UNO_QUERY_THROW);
            return fromOU(t->getString());
        }));
    }
    // Dates and times read as the text the cell shows, truth values as booleans.
    if (anyNumber) {
        if (!specials_) fetchSpecialFormats();
        for (const Special& sp : *specials_) {
            const int r0 = std::max<int>(sp.area.StartRow, b.firstRow);
            const int r1 = std::min<int>(sp.area.EndRow, b.firstRow + b.rows - 1);
            const int c0 = std::max<int>(sp.area.StartColumn, b.firstCol);
            const int c1 = std::min<int>(sp.area.EndColumn, b.firstCol + cols - 1);
            for (int rr = r0; rr <= r1; ++rr) {
                for (int cc = c0; cc <= c1; ++cc) {
                    Variant& cell = b.cells[static_cast<size_t>(rr - b.firstRow) * cols + (cc - b.firstCol)];
                    if (cell.type() != Variant::Type::Double) continue;
                    const double v = cell.toDouble();
                    cell = sp.logical ? Variant(v != 0.0) : Variant(book_.ShownDate(sp.key, v));
                }
            }
        }
    }
    return blocks_[window] = std::move(b);
}

void Sheet::fetchSpecialFormats()
{
    std::vector<Special> out;
    Call(book_.session(), QString(), [&] {
        Reference<css::container::XIndexAccess> sets =
            Reference<css::sheet::XUniqueCellFormatRangesSupplier>(sheet_, UNO_QUERY_THROW)->getUniqueCellFormatRanges();
        const sal_Int32 n = sets->getCount();
        for (sal_Int32 i = 0; i < n; ++i) {
            Reference<css::beans::XPropertySet> set(sets->getByIndex(i), UNO_QUERY_THROW);
            sal_Int32 key = 0;
            set->getPropertyValue("NumberFormat") >>= key;
            const Book::FormatKind kind = book_.KindOf(key);
            if (kind == Book::FormatKind::Plain) continue;
            const auto areas = Reference<css::sheet::XSheetCellRanges>(set, UNO_QUERY_THROW)->getRangeAddresses();
            for (const auto& area : areas) out.push_back({area, key, kind == Book::FormatKind::Logical});
        }
    });
    specials_ = std::move(out);
}

void Sheet::SendWrites()
{
    if (pending_.empty()) return;
    // Runs of neighbouring cells in a row; equal runs in consecutive rows join into one block.
    struct Rect {
        int r0, r1, c0, c1;
    };
    std::vector<Rect> rects;
    std::map<std::pair<int, int>, size_t> open;  // (c0, c1) -> rect ending on the previous row
    std::map<std::pair<int, int>, size_t> next;
    int currentRow = -1;
    for (auto it = pending_.begin(); it != pending_.end();) {
        const int row = it->first.first;
        const int c0 = it->first.second;
        int c1 = c0;
        auto jt = std::next(it);
        while (jt != pending_.end() && jt->first.first == row && jt->first.second == c1 + 1) {
            ++c1;
            ++jt;
        }
        if (row != currentRow) {
            open = (currentRow == row - 1) ? std::move(next) : std::map<std::pair<int, int>, size_t>{};
            next.clear();
            currentRow = row;
        }
        auto o = open.find({c0, c1});
        if (o != open.end()) {
            rects[o->second].r1 = row;
            next[{c0, c1}] = o->second;
            open.erase(o);
        } else {
            rects.push_back({row, row, c0, c1});
            next[{c0, c1}] = rects.size() - 1;
        }
        it = jt;
    }

    auto writes = std::move(pending_);
    pending_.clear();
    Call(book_.session(), QStringLiteral("No se pudieron escribir las celdas"), [&] {
        for (const Rect& rc : rects) {
            bool text = false;
            Sequence<Sequence<Any>> data(rc.r1 - rc.r0 + 1);
            auto* rows = data.getArray();
            for (int r = rc.r0; r <= rc.r1; ++r) {
                Sequence<Any> line(rc.c1 - rc.c0 + 1);
                auto* cells = line.getArray();
                for (int c = rc.c0; c <= rc.c1; ++c) {
                    const Variant& v = writes.at({r, c});
                    text = text || (v.type() == Variant::Type::String && !v.toString().isEmpty());
                    cells[c - rc.c0] = toAny(v);
                }
                rows[r - rc.r0] = std::move(line);
            }
            const CellBlock where{rc.r0, rc.r1, rc.c0, rc.c1};
            auto known = written_.find(where);
            Reference<css::table::XCellRange> range;
            if (known == written_.end() || (text && !known->second.formats))
                range = sheet_->getCellRangeByPosition(rc.c0, rc.r0, rc.c1, rc.r1);
            WrittenBlock& block = learn(where, range, text);
            block.cells->setDataArray(data);
            block.writtenSinceOpen = true;
            // The office gives a text that looks like a number (or starts with "=") the text
            // format; the cells keep the format they had.
            if (text) {
                for (const auto& f : *block.formats) {
                    if (f.direct) f.props->setPropertyValue("NumberFormat", f.key);
                    else f.state->setPropertyToDefault("NumberFormat");
                }
            }
        }
    });
}

// What a write needs to know of its block, asked once per workbook: whether the file left
// it empty (else the workbook is not kept after its close) and, for texts, its formats.
WrittenBlock& Sheet::learn(const CellBlock& where, const Reference<css::table::XCellRange>& range, bool text)
{
    auto [it, fresh] = written_.try_emplace(where);
    WrittenBlock& block = it->second;
    if (fresh) {
        using namespace css::sheet::CellFlags;
        block.cells.set(range, UNO_QUERY_THROW);
        block.range.set(range, UNO_QUERY_THROW);
        const Reference<css::container::XIndexAccess> filled(
            Reference<css::sheet::XCellRangesQuery>(range, UNO_QUERY_THROW)
                ->queryContentCells(VALUE | DATETIME | STRING | ANNOTATION | FORMULA),
            UNO_QUERY_THROW);
        block.wasEmpty = filled->getCount() == 0;
    }
    if (!block.wasEmpty) book_.NotKeepable();
    if (text && !block.formats) {
        std::vector<WrittenBlock::Format> formats;
        const Reference<css::container::XIndexAccess> parts =
            Reference<css::sheet::XCellFormatRangesSupplier>(range, UNO_QUERY_THROW)->getCellFormatRanges();
        const sal_Int32 n = parts->getCount();
        for (sal_Int32 i = 0; i < n; ++i) {
            WrittenBlock::Format f;
            f.props.set(parts->getByIndex(i), UNO_QUERY_THROW);
            f.state.set(f.props, UNO_QUERY_THROW);
            f.direct = f.state->getPropertyState("NumberFormat") == css::beans::PropertyState_DIRECT_VALUE;
            if (f.direct) f.key = f.props->getPropertyValue("NumberFormat");
            formats.push_back(std::move(f));
        }
        block.formats = std::move(formats);
    }
    return block;
}

} // namespace office::detail
