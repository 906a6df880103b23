#pragma once
// The cell writes of one sheet, kept until anything else touches the workbook and then sent
// as rectangles of neighbouring cells, one call each.
//
// A written cell keeps its number format (the office gives a text that looks like a number the
// text format), and what each rectangle held in the file is learnt once per workbook for
// keeping it after its close (keptbooks.h).
#include "platform/automation/automation.h"
#include "platform/office/keptbooks.h"

#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/table/XCellRange.hpp>

#include <map>
#include <utility>
#include <vector>

namespace office::detail {

class Book;

class WriteBatch {
public:
    WriteBatch(Book& book, css::uno::Reference<css::sheet::XSpreadsheet> sheet, WrittenBlocks& written);

    // Keeps a write, row and column from 0; EOleError now for what no cell can hold.
    void Put(int r, int c, const automation::Variant& value);
    bool Empty() const { return pending_.empty(); }
    // Sends the kept writes; the workbook's read caches are the caller's to drop.
    void Send();
    void Drop() { pending_.clear(); }

private:
    using Pending = std::map<std::pair<int, int>, automation::Variant>;  // by (row, col) from 0

    static std::vector<CellBlock> rectangles(const Pending& pending);
    void sendBlock(const CellBlock& where, const Pending& writes);
    WrittenBlock& learn(const CellBlock& where, const css::uno::Reference<css::table::XCellRange>& range, bool text);

    Book& book_;
    WrittenBlocks& written_;
    css::uno::Reference<css::sheet::XSpreadsheet> sheet_;
    Pending pending_;
};

} // namespace office::detail
