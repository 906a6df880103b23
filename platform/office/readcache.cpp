#include "platform/office/readcache.h"

#include "platform/office/workbook.h"

#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XSheetCellCursor.hpp>
#include <com/sun/star/sheet/XSheetCellRanges.hpp>
#include <com/sun/star/sheet/XUniqueCellFormatRangesSupplier.hpp>
#include <com/sun/star/sheet/XUsedAreaCursor.hpp>
#include <com/sun/star/text/XTextRange.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

namespace office::detail {

using automation::Variant;
using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY_THROW;

namespace {

// Columns are fetched in groups of kColumnWindow; rows in blocks that start at kFirstBlockRows
// and double while the reader goes down the sheet, up to kMostBlockRows.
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

} // namespace

ReadCache::ReadCache(Book& book, Reference<css::sheet::XSpreadsheet> sheet)
    : book_(book)
    , sheet_(std::move(sheet))
{
}

ReadCache::~ReadCache()
{
    Drop();
}

Variant ReadCache::Read(int r, int c)
{
    if (!used_) fetchUsedArea();
    if (r >= used_->first || c >= used_->second) return Variant();
    const int window = c / kColumnWindow;
    auto it = blocks_.find(window);
    Block& b = it != blocks_.end() && it->second.holds(r) ? it->second : fetchBlock(r, window);
    if (!b.aheadStarted && r - b.firstRow >= kGoingDown) startAhead(window, b);
    return b.cells[static_cast<size_t>(r - b.firstRow) * b.cols + (c - b.firstCol)];
}

void ReadCache::Drop()
{
    if (!ahead_.empty() || !abandoned_.empty()) {
        Session::Watch watch(book_.session());
        for (auto& [window, queue] : ahead_)
            for (Ahead& a : queue) a.data.wait();
        for (auto& f : abandoned_) f.wait();
    }
    ahead_.clear();
    abandoned_.clear();
    used_.reset();
    blocks_.clear();
}

void ReadCache::fetchUsedArea()
{
    used_ = Call(book_.session(), QString(), [&] {
        Reference<css::sheet::XSheetCellCursor> cursor = sheet_->createCursor();
        Reference<css::sheet::XUsedAreaCursor>(cursor, UNO_QUERY_THROW)->gotoEndOfUsedArea(false);
        const auto end = Reference<css::sheet::XCellRangeAddressable>(cursor, UNO_QUERY_THROW)->getRangeAddress();
        return std::make_pair(end.EndRow + 1, end.EndColumn + 1);
    });
}

// Rows of the block that follows one of `rows` down the sheet.
int ReadCache::nextBlockRows(int rows)
{
    return std::min(rows * 2, kMostBlockRows);
}

ReadCache::Block& ReadCache::fetchBlock(int r, int window)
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
void ReadCache::startAhead(int window, Block& above)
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

std::optional<ReadCache::Fetched> ReadCache::takeAhead(int window, int r)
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

// The cells of `b`'s rows and columns. Calls the office and nothing of the book, so it may run
// on any thread; office failures come out as they are.
ReadCache::Fetched ReadCache::fetchCells(const SheetRef& sheet, Block&& b)
{
    Fetched out;
    out.block = std::move(b);
    out.block.cells.assign(static_cast<size_t>(out.block.rows) * out.block.cols, Variant());
    bool anyNumber = false;
    for (Part& p : fetchParts(sheet, out.block)) {
        anyNumber = anyNumber || p.anyNumber;
        out.errors.insert(out.errors.end(), p.errors.begin(), p.errors.end());
    }
    // The number formats of the block, asked after its cells were fetched: a formula gets the
    // format of its result (a truth value, a date) only when it is calculated.
    if (anyNumber) fetchFormats(sheet, out);
    return out;
}

// The block's rows in parts, asked for side by side; each part fills its own rows of the block.
std::vector<ReadCache::Part> ReadCache::fetchParts(const SheetRef& sheet, Block& block)
{
    const int parts = std::clamp(block.rows / kPartRows, 1, kMostParts);
    const int per = (block.rows + parts - 1) / parts;
    auto part = [&sheet, &block](int r0, int r1) { return fetchPart(sheet, block, r0, r1); };
    std::vector<std::future<Part>> others;
    std::vector<std::pair<int, int>> here{{0, std::min(block.rows, per)}};
    for (int r0 = per; r0 < block.rows; r0 += per) {
        const int r1 = std::min(block.rows, r0 + per);
        try {
            others.push_back(std::async(std::launch::async, part, r0, r1));
        } catch (const std::system_error&) {
            here.emplace_back(r0, r1);  // no thread to be had: fetched in this one
        }
    }
    std::exception_ptr failed;
    std::vector<Part> done;
    try {
        for (const auto& [r0, r1] : here) done.push_back(part(r0, r1));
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
    return done;
}

// Rows r0 to r1 (excluded) of the block, in one call.
ReadCache::Part ReadCache::fetchPart(const SheetRef& sheet, Block& block, int r0, int r1)
{
    Part part;
    const int cols = block.cols;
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
}

void ReadCache::fetchFormats(const SheetRef& sheet, Fetched& out)
{
    const Block& block = out.block;
    const Reference<css::container::XIndexAccess> sets =
        Reference<css::sheet::XUniqueCellFormatRangesSupplier>(
            sheet->getCellRangeByPosition(block.firstCol, block.firstRow, block.firstCol + block.cols - 1, block.firstRow + block.rows - 1),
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

ReadCache::Block& ReadCache::finish(int window, Fetched&& fetched)
{
    Block& b = fetched.block;
    showErrors(b, fetched.errors);
    applyFormats(b, fetched.formats);
    return blocks_[window] = std::move(b);
}

// An error result reads as the text the cell shows ("#DIV/0!", say).
void ReadCache::showErrors(Block& b, const std::vector<std::pair<int, int>>& errors)
{
    for (const auto& [i, j] : errors) {
        b.cells[static_cast<size_t>(i) * b.cols + j] = Variant(Call(book_.session(), QString(), [&] {
            Reference<css::text::XTextRange> t(sheet_->getCellByPosition(b.firstCol + j, b.firstRow + i), UNO_QUERY_THROW);
            return fromOU(t->getString());
        }));
    }
}

// Dates and times read as the text the cell shows, truth values as booleans.
void ReadCache::applyFormats(Block& b, const std::vector<std::pair<css::table::CellRangeAddress, std::int32_t>>& formats)
{
    const int cols = b.cols;
    for (const auto& [area, key] : formats) {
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
}

} // namespace office::detail
