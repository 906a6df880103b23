/*
 * Checks and forwards one worksheet's cell calls. Positions count from 1, are checked against the
 * sheet's size, and then become 0-based positions for a read cache and a write batch built over
 * the same office sheet. The size is asked of the office once per session and shared by every
 * later Sheet. Before a read, the book sends the kept writes of all its sheets, so the cache never
 * serves a value older than a write.
 */
#include "platform/office/workbook.h"

#include "platform/office/readcache.h"
#include "platform/office/writebatch.h"

#include <com/sun/star/sheet/XCellRangeAddressable.hpp>

namespace office::detail {

using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;

Sheet::Sheet(Book& book, Reference<css::sheet::XSpreadsheet> sheet, WrittenBlocks& written)
    : book_(book)
{
    // The sheet's size, so bad positions fail at the call that names them.
    Session& session = book_.session();
    // Only the first Sheet built in a session asks the office for the size; later sheets take the
    // stored pair, so all of them get the same limits.
    if (!session.sheetLimits) {
        const auto whole = Call(session, QString(), [&] {
            return Reference<css::sheet::XCellRangeAddressable>(sheet, UNO_QUERY_THROW)->getRangeAddress();
        });
        // The whole sheet's address ends at 0-based indexes, so adding 1 gives counts: an EndRow
        // of 1048575 gives 1048576 rows.
        session.sheetLimits = std::make_pair(whole.EndRow + 1, whole.EndColumn + 1);
    }
    maxRows_ = session.sheetLimits->first;
    maxCols_ = session.sheetLimits->second;
    cache_ = std::make_unique<ReadCache>(book_, sheet);
    writes_ = std::make_unique<WriteBatch>(book_, std::move(sheet), written);
}

Sheet::~Sheet() = default;

void Sheet::checkPosition(int row, int col) const
{
    if (row < 1 || col < 1 || row > maxRows_ || col > maxCols_)
        throw rtl::EOleError(QStringLiteral("La celda (%1, %2) esta fuera de la hoja (filas 1 a %3, columnas 1 a %4)")
                                 .arg(row)
                                 .arg(col)
                                 .arg(maxRows_)
                                 .arg(maxCols_));
}

Variant Sheet::Read(int row, int col)
{
    book_.CheckUsable();
    checkPosition(row, col);
    if (book_.HasPendingWrites()) book_.SendWrites();
    // Rows and columns become 0-based only here, after the check above has bounded them to the
    // sheet.
    return cache_->Read(row - 1, col - 1);
}

void Sheet::Write(int row, int col, const Variant& value)
{
    book_.CheckUsable();
    checkPosition(row, col);
    // Writes are only kept here; nothing reaches the office until the book sends them.
    writes_->Put(row - 1, col - 1, value);
}

bool Sheet::HasPendingWrites() const
{
    return !writes_->Empty();
}

void Sheet::SendWrites()
{
    writes_->Send();
}

void Sheet::DropWrites()
{
    writes_->Drop();
}

void Sheet::DropCache()
{
    cache_->Drop();
}

} // namespace office::detail
