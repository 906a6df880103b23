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
#include <chrono>
#include <exception>
#include <deque>
#include <future>
#include <system_error>

namespace office::detail {

using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

namespace {

// Reads are served from windows of the sheet fetched in one call: columns in groups of
// kColumnWindow, so a stray far cell costs nothing until it is asked for, and rows in blocks
// that start small and double while the reader goes down the sheet, up to kMostBlockRows.
constexpr int kColumnWindow = 32;
constexpr int kFirstBlockRows = 256;
constexpr int kMostBlockRows = 2048;
// A reader this far into a block is going down the sheet: the blocks below are fetched while
// it works through this one, kBlocksAhead at a time, so the office fills one while the bridge
// still carries another.
constexpr int kGoingDown = 64;
constexpr size_t kBlocksAhead = 3;
// A block is fetched in parts of about this many rows, asked for side by side.
constexpr int kPartRows = 256;
constexpr int kMostParts = 4;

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

// Rows of the block that follows one of `rows` down the sheet.
int Sheet::nextBlockRows(int rows)
{
    return std::min(rows * 2, kMostBlockRows);
}

// The cells of `b`'s rows and columns. Calls the office and nothing of the book, so it may run
// on any thread; office failures come out as they are.
Sheet::Fetched Sheet::fetchCells(const Reference<css::sheet::XSpreadsheet>& sheet, Block&& b)
{
    Fetched out;
    out.block = std::move(b);
    Block& block = out.block;
    const int cols = block.cols;
    block.cells.assign(static_cast<size_t>(block.rows) * cols, Variant());
    struct Part {
        std::vector<std::pair<int, int>> errors;
        bool anyNumber = false;
    };
    auto fetchPart = [&](int r0, int r1) {
        Part part;
        Reference<css::sheet::XCellRangeData> range(
            sheet->getCellRangeByPosition(block.firstCol, block.firstRow + r0, block.firstCol + cols - 1, block.firstRow + r1 - 1),
            UNO_QUERY_THROW);
        const Sequence<Sequence<Any>> data = range->getDataArray();
        for (int i = 0; i < r1 - r0 && i < data.getLength(); ++i) {
            const Sequence<Any>& line = data[i];
            for (int j = 0; j < cols && j < line.getLength(); ++j) {
                const Any& a = line[j];
                Variant& cell = block.cells[static_cast<size_t>(r0 + i) * cols + j];
                double d;
                rtl::OUString s;
                if (a >>= d) {
                    cell = Variant(d);
                    part.anyNumber = true;
                } else if (a >>= s) {
                    if (!s.isEmpty()) cell = Variant(fromOU(s));  // an empty cell stays Empty
                } else {
                    part.errors.emplace_back(r0 + i, j);  // a formula whose result is an error
                }
            }
        }
        return part;
    };
    const int parts = std::clamp(block.rows / kPartRows, 1, kMostParts);
    const int per = (block.rows + parts - 1) / parts;
    std::vector<std::future<Part>> others;
    std::vector<std::pair<int, int>> here{{0, std::min(block.rows, per)}};
    for (int r0 = per; r0 < block.rows; r0 += per) {
        const int r1 = std::min(block.rows, r0 + per);
        try {
            others.push_back(std::async(std::launch::async, fetchPart, r0, r1));
        } catch (const std::system_error&) {
            here.emplace_back(r0, r1);  // no thread to be had: fetched in this one
        }
    }
    std::exception_ptr failed;
    std::vector<Part> done;
    try {
        for (const auto& [r0, r1] : here) done.push_back(fetchPart(r0, r1));
    } catch (...) {
        failed = std::current_exception();
    }
    // Every part is waited for before anything leaves: they fill this block.
    for (auto& f : others) {
        try {
            done.push_back(f.get());
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
    bool anyNumber = false;
    for (Part& p : done) {
        anyNumber = anyNumber || p.anyNumber;
        out.errors.insert(out.errors.end(), p.errors.begin(), p.errors.end());
    }
    // The number formats of the block, asked after its cells were fetched: a formula gets the
    // format of its result (a truth value, a date) only when it is calculated.
    if (anyNumber) {
        const Reference<css::container::XIndexAccess> sets =
            Reference<css::sheet::XUniqueCellFormatRangesSupplier>(
                sheet->getCellRangeByPosition(block.firstCol, block.firstRow, block.firstCol + cols - 1, block.firstRow + block.rows - 1),
                UNO_QUERY_THROW)
                ->getUniqueCellFormatRanges();
        const sal_Int32 n = sets->getCount();
        for (sal_Int32 i = 0; i < n; ++i) {
            Reference<css::beans::XPropertySet> set(sets->getByIndex(i), UNO_QUERY_THROW);
            sal_Int32 key = 0;
            set->getPropertyValue("NumberFormat") >>= key;
            for (const auto& area : Reference<css::sheet::XSheetCellRanges>(set, UNO_QUERY_THROW)->getRangeAddresses())
                out.formats.emplace_back(area, key);
        }
    }
    return out;
}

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

Sheet::~Sheet()
{
    dropAhead();
}

void Sheet::DropCache()
{
    dropAhead();
    used_.reset();
    blocks_.clear();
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
    if (!b.aheadStarted && r - b.firstRow >= kGoingDown) startAhead(window, b);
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
    if (std::optional<Fetched> ahead = takeAhead(window, r)) {
        Block& b = finish(window, std::move(*ahead));
        startAhead(window, b);  // the reader is going down: keep the queue full
        return b;
    }
    Block b;
    b.firstCol = window * kColumnWindow;
    b.cols = std::min(kColumnWindow, used_->second - b.firstCol);
    // Going on down from the last block of these columns doubles the size; else start small.
    int rows = kFirstBlockRows;
    b.firstRow = r - r % kFirstBlockRows;
    if (auto last = blocks_.find(window); last != blocks_.end() && last->second.firstRow + last->second.rows == r) {
        rows = nextBlockRows(last->second.rows);
        b.firstRow = r;
    }
    b.rows = std::min(used_->first, b.firstRow + rows) - b.firstRow;
    return finish(window, Call(book_.session(), QString(), [&] { return fetchCells(sheet_, std::move(b)); }));
}

// The blocks below `above`, fetched in the background while the reader works through it. A
// failure there is not reported: the read that needs those rows fetches them itself and fails
// as it would have alone.
void Sheet::startAhead(int window, Block& above)
{
    above.aheadStarted = true;
    std::deque<Ahead>& queue = ahead_[window];
    int firstRow = queue.empty() ? above.firstRow + above.rows : queue.back().firstRow + queue.back().rows;
    int rows = nextBlockRows(queue.empty() ? above.rows : queue.back().rows);
    while (queue.size() < kBlocksAhead && firstRow < used_->first) {
        Block b;
        b.firstCol = above.firstCol;
        b.cols = above.cols;
        b.firstRow = firstRow;
        // Smaller towards the end: blocks fetched side by side come in together, and the last
        // ones are what the reader works through after the office is done.
        rows = std::min(rows, std::max(kFirstBlockRows, (used_->first - firstRow) / 4));
        b.rows = std::min(used_->first, firstRow + rows) - firstRow;
        Ahead ahead;
        ahead.firstRow = b.firstRow;
        ahead.rows = b.rows;
        try {
            ahead.data = std::async(std::launch::async, [sheet = sheet_, b = std::move(b)]() mutable -> std::optional<Fetched> {
                try {
                    return fetchCells(sheet, std::move(b));
                } catch (...) {
                    return std::nullopt;
                }
            });
        } catch (const std::system_error&) {
            return;  // no thread to be had: the rows are fetched when read
        }
        queue.push_back(std::move(ahead));
        firstRow += queue.back().rows;
        rows = nextBlockRows(queue.back().rows);
    }
}

std::optional<Sheet::Fetched> Sheet::takeAhead(int window, int r)
{
    auto it = ahead_.find(window);
    if (it == ahead_.end() || it->second.empty()) return std::nullopt;
    Ahead& first = it->second.front();
    if (r < first.firstRow || r >= first.firstRow + first.rows) {
        // The reader went elsewhere: not waited for now, only before the sheet changes.
        std::erase_if(abandoned_, [](const auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        for (Ahead& a : it->second) abandoned_.push_back(std::move(a.data));
        ahead_.erase(it);
        return std::nullopt;
    }
    std::optional<Fetched> got;
    {
        // Waited for under the watchdog: an office that hangs is ended and the fetch fails.
        Session::Watch watch(book_.session());
        got = first.data.get();
    }
    it->second.pop_front();
    return got;
}

// Waits for every fetch still running (under the watchdog), then forgets them.
void Sheet::dropAhead()
{
    if (ahead_.empty() && abandoned_.empty()) return;
    {
        Session::Watch watch(book_.session());
        for (auto& [window, queue] : ahead_)
            for (Ahead& a : queue) a.data.wait();
        for (auto& f : abandoned_) f.wait();
    }
    ahead_.clear();
    abandoned_.clear();
}

Sheet::Block& Sheet::finish(int window, Fetched&& fetched)
{
    Block& b = fetched.block;
    const int cols = b.cols;
    // An error result reads as the text the cell shows ("#DIV/0!", say).
    for (const auto& [i, j] : fetched.errors) {
        b.cells[static_cast<size_t>(i) * cols + j] = Variant(Call(book_.session(), QString(), [&] {
            Reference<css::text::XTextRange> t(sheet_->getCellByPosition(b.firstCol + j, b.firstRow + i), UNO_QUERY_THROW);
            return fromOU(t->getString());
        }));
    }
    // Dates and times read as the text the cell shows, truth values as booleans.
    for (const auto& [area, key] : fetched.formats) {
        const Book::FormatKind kind = book_.KindOf(key);
        if (kind == Book::FormatKind::Plain) continue;
        const int r1 = std::min<int>(area.EndRow, b.firstRow + b.rows - 1);
        const int c1 = std::min<int>(area.EndColumn, b.firstCol + cols - 1);
        for (int rr = std::max<int>(area.StartRow, b.firstRow); rr <= r1; ++rr) {
            for (int cc = std::max<int>(area.StartColumn, b.firstCol); cc <= c1; ++cc) {
                Variant& cell = b.cells[static_cast<size_t>(rr - b.firstRow) * cols + (cc - b.firstCol)];
                if (cell.type() != Variant::Type::Double) continue;
                const double v = cell.toDouble();
                cell = kind == Book::FormatKind::Logical ? Variant(v != 0.0) : Variant(book_.ShownDate(key, v));
            }
        }
    }
    return blocks_[window] = std::move(b);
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
