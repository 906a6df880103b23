/*
 * Keeps the state of the logical application instances and of the workbooks they opened. A Book
 * wraps one loaded document. It loads its sheet list on first need and builds Sheet objects by
 * position when asked. It sends their kept writes before anything else reads, and saves through a
 * staging file. On Close it either closes the document or hands it to KeptBooks, when the document
 * was written and can be reused. An Instance holds its books in the order opened and reuses a kept
 * document when the file's stamp matches. Two file-level counters track open books overall and per
 * office generation.
 */
#include "platform/office/workbook.h"

#include "platform/office/dateformat.h"
#include "platform/office/officemessages.h"
#include "platform/office/filecheck.h"
#include "platform/office/loadcheck.h"
#include "platform/office/placement.h"

#include <QFile>
#include <QFileInfo>

#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XNamed.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/io/IOException.hpp>
#include <com/sun/star/lang/IndexOutOfBoundsException.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/util/Date.hpp>
#include <com/sun/star/util/NumberFormat.hpp>
#include <com/sun/star/util/NumberFormatter.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>

#include <exception>

namespace office::detail {

using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

namespace {

// Books open across all instances: each Book constructor adds one, and the first Close subtracts
// it.
int openBooks = 0;
std::map<std::uint64_t, int>* openByOffice = nullptr;  // by the office's generation

void countOpen(const Session& session, int by)
{
    if (!openByOffice) openByOffice = new std::map<std::uint64_t, int>;
    openBooks += by;
    // A generation whose count falls back to 0 is erased, so OpenIn reports 0 for it and the map
    // does not grow with every restarted office.
    if (((*openByOffice)[session.generation()] += by) == 0) openByOffice->erase(session.generation());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Book

Book::Book(SessionPtr session, Reference<css::uno::XInterface> model, QString fullName, std::optional<FileStamp> stamp)
    : session_(std::move(session))
    , model_(std::move(model))
    , fullName_(std::move(fullName))
    , stamp_(std::move(stamp))
{
    countOpen(*session_, 1);
}

Book::Book(SessionPtr session, KeptBook&& kept)
    : session_(std::move(session))
    , model_(std::move(kept.model))
    , fullName_(std::move(kept.fullName))
    , sheets_(std::move(kept.sheets))
    , sheetRefs_(std::move(kept.sheetRefs))
    , written_(std::move(kept.written))
    , stamp_(std::move(kept.stamp))
{
    countOpen(*session_, 1);
}

int Book::OpenCount()
{
    return openBooks;
}

int Book::OpenIn(const Session& session)
{
    // No book has been counted yet, so none is open anywhere.
    if (!openByOffice) return 0;
    const auto it = openByOffice->find(session.generation());
    return it == openByOffice->end() ? 0 : it->second;
}

Book::~Book()
{
    // Close can call into the office and throw; a destructor must not let that escape.
    try {
        Close();
    } catch (...) {
    }
}

QString Book::Name() const
{
    return QFileInfo(fullName_).fileName();
}

void Book::CheckUsable()
{
    if (!open_) throw rtl::EOleError(QStringLiteral("El libro '%1' ya esta cerrado").arg(Name()));
    if (!session_->alive()) session_->throwLost();
}

void Book::loadSheets()
{
    // Fetched once per book; later calls reuse the same index access until Close clears it.
    if (sheets_.is()) return;
    sheets_ = Call(*session_, QString(), [&] {
        Reference<css::container::XIndexAccess> sheets(
            Reference<css::sheet::XSpreadsheetDocument>(model_, UNO_QUERY_THROW)->getSheets(), UNO_QUERY_THROW);
        return sheets;
    });
}

int Book::SheetCount()
{
    CheckUsable();
    loadSheets();
    return Call(*session_, QString(), [&] { return sheets_->getCount(); });
}

int Book::SheetIndex(const QString& name)
{
    // SheetCount also checks that the book is usable and loads sheets_, which the loop below
    // relies on.
    const int n = SheetCount();
    return Call(*session_, QString(), [&] {
        for (int i = 0; i < n; ++i) {
            Reference<css::container::XNamed> named(sheets_->getByIndex(i), UNO_QUERY_THROW);
            // Names compare case-insensitively, so "Hoja1" finds "HOJA1"; the first match in sheet
            // order wins.
            if (fromOU(named->getName()).compare(name, Qt::CaseInsensitive) == 0) return i;
        }
        return -1;
    });
}

Sheet& Book::SheetAt(int index)
{
    CheckUsable();
    // operator[] inserts an empty slot on first use. The missing-sheet path below erases it again,
    // because the loops over sheetStates_ dereference every entry.
    auto& slot = sheetStates_[index];
    if (!slot) {
        // A sheet reference carried over from a kept workbook is used without asking the office
        // again. written_[index] hands the Sheet the blocks already learnt for that position.
        if (auto known = sheetRefs_.find(index); known != sheetRefs_.end()) {
            slot = std::make_unique<Sheet>(*this, known->second, written_[index]);
            return *slot;
        }
        loadSheets();
        Reference<css::sheet::XSpreadsheet> s = Call(*session_, QString(), [&] {
            Reference<css::sheet::XSpreadsheet> sheet;
            try {
                // A negative index never reaches getByIndex, and one past the end is caught.
                // Either way the reference stays null, so the error below can also state the
                // count.
                if (index >= 0) sheet.set(sheets_->getByIndex(index), UNO_QUERY_THROW);
            } catch (const css::lang::IndexOutOfBoundsException&) {
            }
            return sheet;
        });
        if (!s.is()) {
            sheetStates_.erase(index);
            // The message counts from 1: index 2 in a book of 2 sheets reads "numero 3 (tiene 2)".
            throw rtl::EOleError(QStringLiteral("El libro no tiene una hoja con el numero %1 (tiene %2)").arg(index + 1).arg(SheetCount()));
        }
        sheetRefs_[index] = s;
        slot = std::make_unique<Sheet>(*this, s, written_[index]);
    }
    return *slot;
}

bool Book::HasPendingWrites() const
{
    for (const auto& [index, s] : sheetStates_)
        if (s->HasPendingWrites()) return true;
    return false;
}

void Book::SendWrites()
{
    if (!HasPendingWrites()) return;
    std::exception_ptr failed;
    try {
        // Sheets send in position order, so a failure leaves the earlier sheets written and the
        // rest unsent.
        for (auto& [index, s] : sheetStates_) s->SendWrites();
    } catch (...) {
        failed = std::current_exception();
        keepable_ = false;  // written in part, formats perhaps not put back
        // What was not sent is dropped rather than retried, and the book is no longer kept on
        // close.
        for (auto& [index, s] : sheetStates_) s->DropWrites();
    }
    // A write can change any formula of the workbook.
    for (auto& [index, s] : sheetStates_) s->DropCache();
    // The first failure is rethrown only after the caches are dropped, so later reads fetch what
    // actually reached the office.
    if (failed) std::rethrow_exception(failed);
}

void Book::SaveAs(const QString& path)
{
    CheckUsable();
    // Relative paths resolve against the current directory; the messages and fullName_ use this
    // absolute form.
    const QString target = QFileInfo(path).absoluteFilePath();
    auto fail = [&](const QString& why) {
        throw rtl::EOleError(QStringLiteral("No se pudo guardar el libro en '%1': %2").arg(target, why));
    };
    const QString filter = ExportFilterFor(target);
    // An empty filter means the target's extension is not one the book can be exported to.
    if (filter.isEmpty()) fail(QStringLiteral("el nombre debe terminar en .xls, .xlsx u .ods"));
    const QFileInfo fi(target);
    if (fi.isDir()) fail(QStringLiteral("es una carpeta"));
    if (const int err = CheckTarget(target)) fail(CauseOfErrno(err, FileUse::Write));
    // Pending writes go out before the store, so the saved file holds them.
    SendWrites();

    // The office writes into its own folder; the finished file is then moved into place, so a
    // failure never leaves a half-written file, nor anything of the office, in the user's folder.
    QString problem;
    const QString staged = StagingFile(session_->privateFolder(), session_->folder(), fi.suffix(), &problem);
    if (staged.isEmpty()) fail(problem);
    QString officeError;
    try {
        // The office's IOException is caught inside the call and kept as text, to be explained
        // below by the folder's cause. Any other failure passes through Call with its own message,
        // and the staged file is removed before it propagates.
        Call(*session_, QStringLiteral("No se pudo guardar el libro en '%1'").arg(target), [&] {
            const auto args = props({{"FilterName", Any(toOU(filter))}, {"Overwrite", Any(true)}});
            try {
                Reference<css::frame::XStorable>(model_, UNO_QUERY_THROW)->storeToURL(fileUrl(staged), args);
            } catch (const css::io::IOException& e) {
                officeError = fromOU(e.Message);
            }
        });
    } catch (...) {
        QFile::remove(staged);
        throw;
    }
    if (!officeError.isNull()) {
        // The office's own code names the wrong cause more often than not: ask the folder.
        QString cause = StagingFailureCause(session_->folder());
        QFile::remove(staged);
        if (cause.isEmpty()) cause = QStringLiteral("la aplicacion de hojas de calculo no pudo escribir el archivo");
        fail(cause);
    }
    // The book takes the new name only once the file is in place, so on any failure above
    // fullName_ is unchanged.
    if (const int err = PlaceFile(staged, target)) fail(CauseOfErrno(err, FileUse::Write));
    fullName_ = target;
}

void Book::Close()
{
    // A second Close, including the one from the destructor, does nothing.
    if (!open_) return;
    open_ = false;
    countOpen(*session_, -1);
    sheetStates_.clear();  // writes not sent yet are dropped with them
    formatter_.clear();
    numberFormats_.clear();
    // The model and the sheet list move into locals: the book holds neither from here on, while
    // they can still be kept or closed below.
    Reference<css::uno::XInterface> model = std::move(model_);
    model_.clear();
    Reference<css::container::XIndexAccess> sheets = std::move(sheets_);
    sheets_.clear();
    if (!session_->alive()) return;  // gone with its office
    // Kept only when written: a workbook that was only read (an input, often large) is not
    // opened again for each line.
    const bool written = std::any_of(written_.begin(), written_.end(), [](const auto& sheet) {
        return std::any_of(sheet.second.begin(), sheet.second.end(), [](const auto& b) { return b.second.writtenSinceOpen; });
    });
    // Keeping needs all three: no failed or overlapping write cleared keepable_, a stamp of the
    // loaded file exists to match a later open, and some block was written since the open.
    if (keepable_ && stamp_ && written) {
        KeptBooks::Keep(*session_, KeptBook{*stamp_, stamp_->path, model, sheets, std::move(sheetRefs_), std::move(written_)});
        return;
    }
    // A workbook that is neither kept nor gone with its office is closed in the office; its unsent
    // writes already went with sheetStates_.
    Call(*session_, QString(), [&] { Reference<css::util::XCloseable>(model, UNO_QUERY_THROW)->close(true); });
}

Book::FormatKind Book::KindOf(std::int32_t key)
{
    // The office is asked about each key once per book, and its answer is cached, including Plain
    // for a key it does not know.
    auto it = formats_.constFind(key);
    if (it != formats_.constEnd()) return it->kind;
    FormatInfo info{FormatKind::Plain, QString()};
    Call(*session_, QString(), [&] {
        if (!numberFormats_.is())
            numberFormats_ = Reference<css::util::XNumberFormatsSupplier>(model_, UNO_QUERY_THROW)->getNumberFormats();
        Reference<css::beans::XPropertySet> f = numberFormats_->getByKey(key);
        // A key the office does not know stays Plain.
        if (!f.is()) return;
        sal_Int16 type = 0;
        f->getPropertyValue("Type") >>= type;
        // When the type has both bits, the logical bit wins over date and time. Only date and time
        // formats keep their format code, which ShownDate needs.
        if (type & css::util::NumberFormat::LOGICAL) info.kind = FormatKind::Logical;
        else if (type & (css::util::NumberFormat::DATE | css::util::NumberFormat::TIME)) info.kind = FormatKind::DateTime;
        if (info.kind == FormatKind::DateTime) {
            rtl::OUString code;
            f->getPropertyValue("FormatString") >>= code;
            info.code = fromOU(code);
        }
    });
    formats_.insert(key, info);
    return info.kind;
}

QString Book::ShownDate(std::int32_t key, double value)
{
    // This relies on KindOf having cached the key; otherwise operator[] inserts a default entry
    // with an empty code.
    const FormatInfo& info = formats_[key];
    // The document's null date, the day that serial 0 stands for, is read once per book.
    if (!nullDate_.isValid()) {
        Call(*session_, QString(), [&] {
            css::util::Date d;
            Reference<css::util::XNumberFormatsSupplier>(model_, UNO_QUERY_THROW)
                    ->getNumberFormatSettings()
                    ->getPropertyValue("NullDate") >>= d;
            nullDate_ = QDate(d.Year, d.Month, d.Day);
        });
    }
    QString text;
    // Codes that FormatPlainDate can render are handled without the office. Only the rest go to
    // the formatter, and their texts are cached by key and value.
    if (FormatPlainDate(info.code, value, nullDate_, &text)) return text;
    const QPair<std::int32_t, double> k(key, value);
    auto it = shown_.constFind(k);
    if (it != shown_.constEnd()) return *it;
    text = Call(*session_, QString(), [&] {
        // The formatter is created and attached to this document's formats on first need; Close
        // clears it.
        if (!formatter_.is()) {
            formatter_.set(css::util::NumberFormatter::create(session_->context()), UNO_QUERY_THROW);
            formatter_->attachNumberFormatsSupplier(Reference<css::util::XNumberFormatsSupplier>(model_, UNO_QUERY_THROW));
        }
        return fromOU(formatter_->convertNumberToString(key, value));
    });
    shown_.insert(k, text);
    return text;
}

// ---------------------------------------------------------------------------------------------
// Instance

Instance::Instance(SessionPtr session)
    : session_(std::move(session))
{
}

Instance::~Instance()
{
    // Its last reference gone, an instance ends with nothing saved.
    try {
        CloseAll();
    } catch (...) {
    }
}

void Instance::CheckUsable()
{
    if (ended_) throw rtl::EOleError(QStringLiteral("La aplicacion de hojas de calculo ya termino (quit)"));
    // An office we stopped held none of our workbooks: this instance has nothing there to lose.
    if (!session_->alive() && !session_->abandoned()) session_->throwLost();
}

std::shared_ptr<Book> Instance::Open(const QString& path)
{
    CheckUsable();
    if (!session_->alive()) session_ = Session::Ensure();  // stopped by us: on in a fresh one
    const QString full = QFileInfo(path).absoluteFilePath();
    // Taken before the load: a file changed while it loads is never taken as unchanged.
    std::optional<FileStamp> stamp = FileStamp::Of(full);
    if (stamp) {
        // A kept document whose stamp matches is reused as it is, with its sheet references and
        // learnt blocks, instead of loading the file again.
        if (std::optional<KeptBook> kept = KeptBooks::Take(*session_, *stamp)) {
            auto book = std::make_shared<Book>(session_, std::move(*kept));
            books_.push_back(book);
            return book;
        }
    }
    const Reference<css::uno::XInterface> model =
        OpenVerified(*session_, path, full, stamp ? stamp->size : -1, Book::OpenIn(*session_) == 0);
    auto book = std::make_shared<Book>(session_, model, full, std::move(stamp));
    books_.push_back(book);
    return book;
}

std::shared_ptr<Book> Instance::At(int index)
{
    CheckUsable();
    // Books count from 1: with 2 books, At(2) is the second opened and At(3) fails.
    if (index < 1 || index > Count()) {
        if (books_.empty()) throw rtl::EOleError(QStringLiteral("No hay ningun libro abierto"));
        throw rtl::EOleError(QStringLiteral("No hay un libro abierto con el numero %1 (hay %2)").arg(index).arg(Count()));
    }
    return books_[static_cast<size_t>(index - 1)];
}

std::shared_ptr<Book> Instance::Active() const
{
    return books_.empty() ? nullptr : books_.back();
}

void Instance::Forget(const Book* book)
{
    // Books compare by address, so only the entry for this exact Book is removed.
    std::erase_if(books_, [&](const std::shared_ptr<Book>& b) { return b.get() == book; });
}

void Instance::CloseAll()
{
    // The list is emptied first, so the instance holds no books even when a close throws. Every
    // book is still tried, and the first error is rethrown at the end.
    auto books = std::move(books_);
    books_.clear();
    std::exception_ptr first;
    for (auto& b : books) {
        try {
            b->Close();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void Instance::Quit()
{
    CheckUsable();
    // The instance is marked ended before the closes, so later calls fail with the quit message
    // even when a close throws.
    ended_ = true;
    CloseAll();
}

} // namespace office::detail
