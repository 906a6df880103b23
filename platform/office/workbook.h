#pragma once
// The state behind the automation objects: logical application instances, their open
// workbooks and the worksheets in them, over documents loaded in the office process.
//
// Per-cell calls are the interface, not the cost: reads are served from windows of a sheet's
// used area, each fetched in one call (readcache.h), and cell writes are kept and sent in one
// call per block before anything else touches the workbook (writebatch.h). Each call still
// behaves as if made alone.
//
// A written workbook looks like its file: rows keep their heights and written cells their
// number formats. A workbook written in and closed is kept for the next open of its unchanged
// file (keptbooks.h).
#include "platform/automation/automation.h"
#include "platform/office/keptbooks.h"
#include "platform/office/session.h"

#include <QDate>
#include <QHash>
#include <QString>

#include <com/sun/star/container/XIndexAccess.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/sheet/XSpreadsheet.hpp>
#include <com/sun/star/util/XNumberFormats.hpp>
#include <com/sun/star/util/XNumberFormatter.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace office::detail {

using automation::Variant;
using SessionPtr = std::shared_ptr<Session>;

class Book;

class ReadCache;
class WriteBatch;

class Sheet {
public:
    Sheet(Book& book, css::uno::Reference<css::sheet::XSpreadsheet> sheet, WrittenBlocks& written);
    ~Sheet();
    Sheet(const Sheet&) = delete;
    Sheet& operator=(const Sheet&) = delete;

    // Row and column count from 1.
    Variant Read(int row, int col);
    void Write(int row, int col, const Variant& value);

    bool HasPendingWrites() const;
    // Sends the kept writes; the book's read caches are dropped by the caller.
    void SendWrites();
    void DropWrites();
    // Forgets what was read, once fetches still running are done.
    void DropCache();

private:
    void checkPosition(int row, int col) const;

    Book& book_;
    int maxRows_ = 0;
    int maxCols_ = 0;
    std::unique_ptr<ReadCache> cache_;
    std::unique_ptr<WriteBatch> writes_;
};

class Book {
public:
    Book(SessionPtr session, css::uno::Reference<css::uno::XInterface> model, QString fullName,
         std::optional<FileStamp> stamp = std::nullopt);
    Book(SessionPtr session, KeptBook&& kept);
    ~Book();

    bool IsOpen() const { return open_; }
    static int OpenCount();
    // How many of them are open in `session`'s office.
    static int OpenIn(const Session& session);
    // EOleError when the book was closed or its office is gone.
    void CheckUsable();
    Session& session() { return *session_; }

    QString FullName() const { return fullName_; }
    QString Name() const;
    bool checkCompatibility = true;

    int SheetCount();
    // By name (case-insensitive): its position from 0, or -1 when there is none.
    int SheetIndex(const QString& name);
    // By position from 0; EOleError when there is no such sheet.
    Sheet& SheetAt(int index);

    void SaveAs(const QString& path);
    // Closes it, unsaved changes discarded; quietly when its office is already gone.
    void Close();

    // Before anything but a write touches the workbook, kept writes go out.
    void SendWrites();
    bool HasPendingWrites() const;

    // The text a date or time shows in the cell's format, and whether a format is one.
    enum class FormatKind { Plain, DateTime, Logical };
    FormatKind KindOf(std::int32_t key);
    QString ShownDate(std::int32_t key, double value);

    // A write went over cells that the file did not leave empty: the workbook is not kept.
    void NotKeepable() { keepable_ = false; }

private:
    void loadSheets();

    SessionPtr session_;
    css::uno::Reference<css::uno::XInterface> model_;
    QString fullName_;
    bool open_ = true;
    css::uno::Reference<css::container::XIndexAccess> sheets_;
    std::map<int, std::unique_ptr<Sheet>> sheetStates_;  // the sheets used so far, by position
    std::map<int, css::uno::Reference<css::sheet::XSpreadsheet>> sheetRefs_;
    std::map<int, WrittenBlocks> written_;
    std::optional<FileStamp> stamp_;  // of the file it was loaded from
    bool keepable_ = true;

    struct FormatInfo {
        FormatKind kind;
        QString code;
    };
    QHash<std::int32_t, FormatInfo> formats_;
    css::uno::Reference<css::util::XNumberFormats> numberFormats_;
    css::uno::Reference<css::util::XNumberFormatter> formatter_;
    QDate nullDate_;
    QHash<QPair<std::int32_t, double>, QString> shown_;
};

// One logical "Excel.Application": sees only the workbooks it opened, in the order opened.
class Instance {
public:
    explicit Instance(SessionPtr session);
    ~Instance();

    void CheckUsable();
    std::shared_ptr<Book> Open(const QString& path);
    int Count() const { return static_cast<int>(books_.size()); }
    std::shared_ptr<Book> At(int index);  // from 1; EOleError outside
    std::shared_ptr<Book> Active() const;  // opened last and still open; null when none
    void CloseAll();
    void Quit();
    bool Ended() const { return ended_; }
    void Forget(const Book* book);

    bool visible = false;

private:
    SessionPtr session_;
    std::vector<std::shared_ptr<Book>> books_;
    bool ended_ = false;
};

} // namespace office::detail
