/*
 * Keeps at most four loaded workbooks in one process-wide list, each tagged with the session
 * generation it was kept under, so the next open of the same unchanged file can reuse one. Keep
 * and Take first drop entries of another generation without closing them, and Keep then closes the
 * oldest until there is room. Take looks up by path and removes the entry. It returns the book
 * only when the whole stamp matches and its written blocks were cleared, and otherwise closes the
 * document.
 */
#include "platform/office/keptbooks.h"

#include <QFile>

#include <com/sun/star/sheet/CellFlags.hpp>
#include <com/sun/star/util/XCloseable.hpp>

#include <sys/stat.h>

#include <list>

namespace office::detail {

namespace {

using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;

// A run fills one or two templates; a few more cost memory and nothing else.
constexpr size_t kMaxKept = 4;

struct Entry {
    std::uint64_t generation;
    KeptBook book;
};

std::list<Entry>& kept()
{
    // Never deleted, so no destructor runs over its office references at exit; CloseAll is what
    // empties it.
    static auto* list = new std::list<Entry>;
    return *list;
}

void closeDocument(Session& session, Entry& e)
{
    if (e.generation != session.generation() || !session.alive()) return;  // gone with its office
    try {
        // Errors of the close are swallowed, so callers always go on to drop the entry.
        Call(session, QString(), [&] { Reference<css::util::XCloseable>(e.book.model, UNO_QUERY_THROW)->close(true); });
    } catch (const rtl::EOleError&) {
    }
}

} // namespace

std::optional<FileStamp> FileStamp::Of(const QString& path)
{
    struct stat st = {};
    // A path that cannot be examined, or that names a folder or any other non-regular file, has no
    // stamp.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    FileStamp s;
    s.path = path;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    // In nanoseconds: 5 s and 20 ns give 5000000020.
    s.modifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.changedNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return s;
}

namespace KeptBooks {

bool Keep(Session& session, KeptBook&& book)
{
    auto& list = kept();
    std::erase_if(list, [&](const Entry& e) { return e.generation != session.generation(); });
    // Oldest first: with four kept, the front one is closed and popped before the push, so at most
    // four remain.
    while (list.size() >= kMaxKept) {
        closeDocument(session, list.front());
        list.pop_front();
    }
    list.push_back({session.generation(), std::move(book)});
    return true;
}

std::optional<KeptBook> Take(Session& session, const FileStamp& stamp)
{
    auto& list = kept();
    std::erase_if(list, [&](const Entry& e) { return e.generation != session.generation(); });
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->book.stamp.path != stamp.path) continue;
        Entry e = std::move(*it);
        list.erase(it);
        if (!(e.book.stamp == stamp)) {  // the file changed since: load it afresh
            closeDocument(session, e);
            return std::nullopt;
        }
        try {
            Call(session, QString(), [&] {
                using namespace css::sheet::CellFlags;
                for (auto& [index, blocks] : e.book.written) {
                    for (auto& [where, block] : blocks) {
                        if (!block.writtenSinceOpen) continue;
                        // Formats are not cleared, and only blocks written since the book was last
                        // opened or taken are touched.
                        block.range->clearContents(VALUE | DATETIME | STRING | FORMULA | EDITATTR);
                        block.writtenSinceOpen = false;
                    }
                }
            });
        } catch (const rtl::EOleError&) {
            // A block that failed to clear would still hold old values, so the document is closed
            // and the caller loads the file afresh.
            closeDocument(session, e);
            return std::nullopt;
        }
        return std::move(e.book);
    }
    return std::nullopt;
}

size_t Count()
{
    return kept().size();
}

void CloseAll()
{
    auto& list = kept();
    const auto s = Session::Current();
    for (Entry& e : list)
        if (s) closeDocument(*s, e);
    list.clear();
}

} // namespace KeptBooks

} // namespace office::detail
