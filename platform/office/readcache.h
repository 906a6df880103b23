#pragma once
// What reads of one sheet are served from: windows of its used area, each fetched in one call.
//
// Columns come in groups of 32, so a stray far cell costs nothing until it is asked for; rows
// in blocks that start small and double while the reader goes down the sheet. A reader going
// down gets the blocks below fetched in the background while it works through the one above.
#include "platform/automation/automation.h"
#include "platform/office/session.h"

#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/table/CellRangeAddress.hpp>

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace office::detail {

class Book;

class ReadCache {
public:
    ReadCache(Book& book, css::uno::Reference<css::sheet::XSpreadsheet> sheet);
    ~ReadCache();
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;

    // The cell's value, row and column from 0; fetches what is not here yet.
    automation::Variant Read(int r, int c);
    // Forgets every cell fetched, once the fetches still running are done (waited for under
    // the watchdog): the sheet may change after.
    void Drop();

private:
    // A window of the sheet fetched in one call: some rows of some columns.
    struct Block {
        int firstRow = 0;
        int rows = 0;
        int firstCol = 0;
        int cols = 0;
        std::vector<automation::Variant> cells;  // rows x cols, row by row
        bool aheadStarted = false;   // the blocks below it are on their way
        bool holds(int r) const { return r >= firstRow && r < firstRow + rows; }
    };
    // What one fetch brought, before the reads of the book finish it (error results, dates).
    struct Fetched {
        Block block;
        std::vector<std::pair<int, int>> errors;  // (row, column) in the block
        // The number formats over the block, each with its areas.
        std::vector<std::pair<css::table::CellRangeAddress, std::int32_t>> formats;
    };
    // Some rows of a block, fetched on a thread of their own or not.
    struct Part {
        std::vector<std::pair<int, int>> errors;
        bool anyNumber = false;
    };
    using SheetRef = css::uno::Reference<css::sheet::XSpreadsheet>;

    void fetchUsedArea();
    Block& fetchBlock(int r, int window);
    Block& finish(int window, Fetched&& fetched);
    void showErrors(Block& b, const std::vector<std::pair<int, int>>& errors);
    void applyFormats(Block& b, const std::vector<std::pair<css::table::CellRangeAddress, std::int32_t>>& formats);
    std::optional<Fetched> takeAhead(int window, int r);
    void startAhead(int window, Block& above);
    static int nextBlockRows(int rows);
    static Fetched fetchCells(const SheetRef& sheet, Block&& b);
    static Part fetchPart(const SheetRef& sheet, Block& b, int r0, int r1);
    static std::vector<Part> fetchParts(const SheetRef& sheet, Block& b);
    static void fetchFormats(const SheetRef& sheet, Fetched& out);

    Book& book_;
    SheetRef sheet_;
    std::optional<std::pair<int, int>> used_;  // rows, columns from A1
    std::map<int, Block> blocks_;  // by column window
    struct Ahead {
        int firstRow = 0;
        int rows = 0;
        std::future<std::optional<Fetched>> data;
    };
    std::map<int, std::deque<Ahead>> ahead_;  // the next blocks down, by column window
    std::vector<std::future<std::optional<Fetched>>> abandoned_;  // fetched ahead for nothing
};

} // namespace office::detail
