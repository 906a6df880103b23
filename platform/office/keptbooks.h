#pragma once
// Workbooks kept after their close to serve the next open of the same, unchanged file.
//
// Loading a template for every licence costs more than filling it: a workbook that was written
// in and closed (its changes discarded, as every close does) is kept, and the next open of its
// file, unchanged on disk (same path, device, inode, size, modification and change times), gets
// it back with every cell written since cleared again. Only workbooks whose written cells were
// empty in the file are kept, and writes put the cells' formats back as they were, so such a
// workbook is what a fresh load would give.
#include "platform/office/session.h"

#include <QString>

#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/beans/XPropertyState.hpp>
#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XSheetOperation.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace office::detail {

// What identifies a file's content on disk without reading it.
struct FileStamp {
    QString path;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = -1;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    // The stamp of the file now; nullopt when it cannot be read.
    static std::optional<FileStamp> Of(const QString& path);
    bool operator==(const FileStamp&) const = default;
};

// A block of cells written in one call, from 0, ends included.
struct CellBlock {
    int r0, r1, c0, c1;
    bool operator<(const CellBlock& o) const { return std::tie(r0, r1, c0, c1) < std::tie(o.r0, o.r1, o.c0, o.c1); }
};

// What the server learned of a block it wrote into: whether the file held anything there,
// and the number format of each equally formatted part, put back after a text is written
// (the office gives a text that looks like a number the text format).
struct WrittenBlock {
    bool wasEmpty = false;
    css::uno::Reference<css::sheet::XCellRangeData> cells;
    css::uno::Reference<css::sheet::XSheetOperation> range;
    struct Format {
        css::uno::Reference<css::beans::XPropertySet> props;
        css::uno::Reference<css::beans::XPropertyState> state;
        bool direct = false;  // set on the cells, else taken from their style
        css::uno::Any key;
    };
    std::optional<std::vector<Format>> formats;
    bool writtenSinceOpen = false;
};
using WrittenBlocks = std::map<CellBlock, WrittenBlock>;

// A kept workbook: the document and what its last book knew of it.
struct KeptBook {
    FileStamp stamp;
    QString fullName;
    css::uno::Reference<css::uno::XInterface> model;
    css::uno::Reference<css::container::XIndexAccess> sheets;
    std::map<int, css::uno::Reference<css::sheet::XSpreadsheet>> sheetRefs;
    std::map<int, WrittenBlocks> written;  // by sheet position
};

namespace KeptBooks {

// Keeps the workbook of `session`; false when it cannot be kept (the caller closes it).
bool Keep(Session& session, KeptBook&& book);
// The kept workbook of the file with this stamp, its written cells cleared; nullopt when there
// is none. A kept workbook of the same path whose stamp differs is closed.
std::optional<KeptBook> Take(Session& session, const FileStamp& stamp);
// Closes every kept workbook (before the office ends).
void CloseAll();
// How many workbooks are kept.
size_t Count();

} // namespace KeptBooks

} // namespace office::detail
