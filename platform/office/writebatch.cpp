#include "platform/office/writebatch.h"

#include "platform/office/workbook.h"

#include <com/sun/star/sheet/CellFlags.hpp>
#include <com/sun/star/sheet/XCellFormatRangesSupplier.hpp>
#include <com/sun/star/sheet/XCellRangesQuery.hpp>

namespace office::detail {

using automation::Variant;
using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY_THROW;

namespace {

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

// The values of the rectangle's cells, row by row; `text` tells whether any is a text.
Sequence<Sequence<Any>> valuesOf(const CellBlock& rc, const std::map<std::pair<int, int>, Variant>& writes, bool& text)
{
    text = false;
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
    return data;
}

// The number format of each equally formatted part of `range`, as set on it or by its style.
std::vector<WrittenBlock::Format> formatsOf(const Reference<css::table::XCellRange>& range)
{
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
    return formats;
}

} // namespace

WriteBatch::WriteBatch(Book& book, Reference<css::sheet::XSpreadsheet> sheet, WrittenBlocks& written)
    : book_(book)
    , written_(written)
    , sheet_(std::move(sheet))
{
}

void WriteBatch::Put(int r, int c, const Variant& value)
{
    toAny(value);  // refuses what no cell can hold, now rather than when sent
    pending_[{r, c}] = value;
}

void WriteBatch::Send()
{
    if (pending_.empty()) return;
    const std::vector<CellBlock> blocks = rectangles(pending_);
    auto writes = std::move(pending_);
    pending_.clear();
    Call(book_.session(), QStringLiteral("No se pudieron escribir las celdas"), [&] {
        for (const CellBlock& where : blocks) sendBlock(where, writes);
    });
}

// Runs of neighbouring cells in a row; equal runs in consecutive rows join into one rectangle.
std::vector<CellBlock> WriteBatch::rectangles(const Pending& pending)
{
    std::vector<CellBlock> rects;
    std::map<std::pair<int, int>, size_t> open;  // (c0, c1) -> rectangle ending on the previous row
    std::map<std::pair<int, int>, size_t> next;
    int currentRow = -1;
    for (auto it = pending.begin(); it != pending.end();) {
        const int row = it->first.first;
        const int c0 = it->first.second;
        int c1 = c0;
        auto jt = std::next(it);
        while (jt != pending.end() && jt->first.first == row && jt->first.second == c1 + 1) {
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
    return rects;
}

void WriteBatch::sendBlock(const CellBlock& where, const Pending& writes)
{
    bool text = false;
    const Sequence<Sequence<Any>> data = valuesOf(where, writes, text);
    auto known = written_.find(where);
    Reference<css::table::XCellRange> range;
    if (known == written_.end() || (text && !known->second.formats))
        range = sheet_->getCellRangeByPosition(where.c0, where.r0, where.c1, where.r1);
    WrittenBlock& block = learn(where, range, text);
    block.cells->setDataArray(data);
    block.writtenSinceOpen = true;
    // The office gives a text that looks like a number (or starts with "=") the text format;
    // the cells keep the format they had.
    if (text) {
        for (const auto& f : *block.formats) {
            if (f.direct) f.props->setPropertyValue("NumberFormat", f.key);
            else f.state->setPropertyToDefault("NumberFormat");
        }
    }
}

// What a write needs to know of its rectangle, asked once per workbook: whether the file left
// it empty (else the workbook is not kept after its close) and, for texts, its formats.
WrittenBlock& WriteBatch::learn(const CellBlock& where, const Reference<css::table::XCellRange>& range, bool text)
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
    if (text && !block.formats) block.formats = formatsOf(range);
    return block;
}

} // namespace office::detail
