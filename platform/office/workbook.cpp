#include "platform/office/workbook.h"

#include "platform/office/dateformat.h"
#include "platform/office/filecause.h"
#include "platform/office/filecheck.h"
#include "platform/office/loadcheck.h"
#include "platform/office/placement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/container/XNamed.hpp>
#include <com/sun/star/document/MacroExecMode.hpp>
#include <com/sun/star/document/UpdateDocMode.hpp>
#include <com/sun/star/frame/XLoadable.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/io/IOException.hpp>
#include <com/sun/star/lang/IndexOutOfBoundsException.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/XCellRangeData.hpp>
#include <com/sun/star/sheet/XSheetCellCursor.hpp>
#include <com/sun/star/sheet/XSheetCellRanges.hpp>
#include <com/sun/star/sheet/XSpreadsheetDocument.hpp>
#include <com/sun/star/sheet/XUniqueCellFormatRangesSupplier.hpp>
#include <com/sun/star/sheet/XUsedAreaCursor.hpp>
#include <com/sun/star/table/XCell.hpp>
#include <com/sun/star/text/XTextRange.hpp>
#include <com/sun/star/util/Date.hpp>
#include <com/sun/star/util/NumberFormat.hpp>
#include <com/sun/star/util/NumberFormatter.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <com/sun/star/util/XNumberFormatsSupplier.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace office::detail {

using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

namespace {

int openBooks = 0;

// Cells fetched in one call at most: a 10,000-row, 23-column input fits in one.
constexpr int kBlockCells = 1 << 18;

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

// ---------------------------------------------------------------------------------------------
// Sheet

Sheet::Sheet(Book& book, Reference<css::sheet::XSpreadsheet> sheet)
    : book_(book)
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

void Sheet::DropCache()
{
    used_.reset();
    block_.reset();
    specials_.reset();
}

Variant Sheet::Read(int row, int col)
{
    book_.CheckUsable();
    checkPosition(row, col);
    if (book_.HasPendingWrites()) book_.SendWrites();
    if (!used_) fetchUsedArea();
    const int r = row - 1, c = col - 1;
    if (r >= used_->first || c >= used_->second) return Variant();
    if (!block_ || r < block_->firstRow || r >= block_->firstRow + block_->rows) fetchBlock(r);
    return block_->cells[static_cast<size_t>(r - block_->firstRow) * used_->second + c];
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

void Sheet::fetchBlock(int r)
{
    const int cols = used_->second;
    const int blockRows = std::max(1, kBlockCells / cols);
    Block b;
    b.firstRow = r / blockRows * blockRows;
    b.rows = std::min(used_->first, b.firstRow + blockRows) - b.firstRow;
    const Sequence<Sequence<Any>> data = Call(book_.session(), QString(), [&] {
        Reference<css::sheet::XCellRangeData> range(
            sheet_->getCellRangeByPosition(0, b.firstRow, cols - 1, b.firstRow + b.rows - 1), UNO_QUERY_THROW);
        return range->getDataArray();
    });
    b.cells.resize(static_cast<size_t>(b.rows) * cols);
    std::vector<std::pair<int, int>> errors;
    bool anyNumber = false;
    for (int i = 0; i < b.rows && i < data.getLength(); ++i) {
        const Sequence<Any>& line = data[i];
        for (int j = 0; j < cols && j < line.getLength(); ++j) {
            const Any& a = line[j];
            Variant& cell = b.cells[static_cast<size_t>(i) * cols + j];
            double d;
            rtl::OUString s;
            if (a >>= d) {
                cell = Variant(d);
                anyNumber = true;
            } else if (a >>= s) {
                if (!s.isEmpty()) cell = Variant(fromOU(s));  // an empty cell stays Empty
            } else {
                errors.emplace_back(i, j);  // a formula whose result is an error
            }
        }
    }
    // An error result reads as the text the cell shows ("#DIV/0!", say).
    for (const auto& [i, j] : errors) {
        b.cells[static_cast<size_t>(i) * cols + j] = Variant(Call(book_.session(), QString(), [&] {
            Reference<css::text::XTextRange> t(sheet_->getCellByPosition(j, b.firstRow + i), UNO_QUERY_THROW);
            return fromOU(t->getString());
        }));
    }
    // Dates and times read as the text the cell shows, truth values as booleans.
    if (anyNumber) {
        if (!specials_) fetchSpecialFormats();
        for (const Special& sp : *specials_) {
            const int r0 = std::max<int>(sp.area.StartRow, b.firstRow);
            const int r1 = std::min<int>(sp.area.EndRow, b.firstRow + b.rows - 1);
            const int c0 = sp.area.StartColumn;
            const int c1 = std::min<int>(sp.area.EndColumn, cols - 1);
            for (int rr = r0; rr <= r1; ++rr) {
                for (int cc = c0; cc <= c1; ++cc) {
                    Variant& cell = b.cells[static_cast<size_t>(rr - b.firstRow) * cols + cc];
                    if (cell.type() != Variant::Type::Double) continue;
                    const double v = cell.toDouble();
                    cell = sp.logical ? Variant(v != 0.0) : Variant(book_.ShownDate(sp.key, v));
                }
            }
        }
    }
    block_ = std::move(b);
}

void Sheet::fetchSpecialFormats()
{
    std::vector<Special> out;
    Call(book_.session(), QString(), [&] {
        Reference<css::container::XIndexAccess> sets =
            Reference<css::sheet::XUniqueCellFormatRangesSupplier>(sheet_, UNO_QUERY_THROW)->getUniqueCellFormatRanges();
        const sal_Int32 n = sets->getCount();
        for (sal_Int32 i = 0; i < n; ++i) {
            Reference<css::beans::XPropertySet> set(sets->getByIndex(i), UNO_QUERY_THROW);
            sal_Int32 key = 0;
            set->getPropertyValue("NumberFormat") >>= key;
            const Book::FormatKind kind = book_.KindOf(key);
            if (kind == Book::FormatKind::Plain) continue;
            const auto areas = Reference<css::sheet::XSheetCellRanges>(set, UNO_QUERY_THROW)->getRangeAddresses();
            for (const auto& area : areas) out.push_back({area, key, kind == Book::FormatKind::Logical});
        }
    });
    specials_ = std::move(out);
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
            Sequence<Sequence<Any>> data(rc.r1 - rc.r0 + 1);
            auto* rows = data.getArray();
            for (int r = rc.r0; r <= rc.r1; ++r) {
                Sequence<Any> line(rc.c1 - rc.c0 + 1);
                auto* cells = line.getArray();
                for (int c = rc.c0; c <= rc.c1; ++c) cells[c - rc.c0] = toAny(writes.at({r, c}));
                rows[r - rc.r0] = std::move(line);
            }
            Reference<css::sheet::XCellRangeData> range(sheet_->getCellRangeByPosition(rc.c0, rc.r0, rc.c1, rc.r1), UNO_QUERY_THROW);
            range->setDataArray(data);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Book

Book::Book(SessionPtr session, Reference<css::uno::XInterface> model, QString fullName)
    : session_(std::move(session))
    , model_(std::move(model))
    , fullName_(std::move(fullName))
{
    ++openBooks;
}

int Book::OpenCount()
{
    return openBooks;
}

Book::~Book()
{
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
    const int n = SheetCount();
    return Call(*session_, QString(), [&] {
        for (int i = 0; i < n; ++i) {
            Reference<css::container::XNamed> named(sheets_->getByIndex(i), UNO_QUERY_THROW);
            if (fromOU(named->getName()).compare(name, Qt::CaseInsensitive) == 0) return i;
        }
        return -1;
    });
}

Sheet& Book::SheetAt(int index)
{
    CheckUsable();
    auto& slot = sheetStates_[index];
    if (!slot) {
        loadSheets();
        Reference<css::sheet::XSpreadsheet> s = Call(*session_, QString(), [&] {
            Reference<css::sheet::XSpreadsheet> sheet;
            try {
                if (index >= 0) sheet.set(sheets_->getByIndex(index), UNO_QUERY_THROW);
            } catch (const css::lang::IndexOutOfBoundsException&) {
            }
            return sheet;
        });
        if (!s.is()) {
            sheetStates_.erase(index);
            throw rtl::EOleError(QStringLiteral("El libro no tiene una hoja con el numero %1 (tiene %2)").arg(index + 1).arg(SheetCount()));
        }
        slot = std::make_unique<Sheet>(*this, s);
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
    try {
        for (auto& [index, s] : sheetStates_) s->SendWrites();
    } catch (...) {
        for (auto& [index, s] : sheetStates_) {
            s->DropWrites();
            s->DropCache();
        }
        throw;
    }
    // A write can change any formula of the workbook.
    for (auto& [index, s] : sheetStates_) s->DropCache();
}

void Book::SaveAs(const QString& path)
{
    CheckUsable();
    const QString target = QFileInfo(path).absoluteFilePath();
    auto fail = [&](const QString& why) {
        throw rtl::EOleError(QStringLiteral("No se pudo guardar el libro en '%1': %2").arg(target, why));
    };
    const QString filter = ExportFilterFor(target);
    if (filter.isEmpty()) fail(QStringLiteral("el nombre debe terminar en .xls, .xlsx u .ods"));
    const QFileInfo fi(target);
    if (fi.isDir()) fail(QStringLiteral("es una carpeta"));
    if (const int err = CheckTarget(target)) fail(CauseOfErrno(err, FileUse::Write));
    SendWrites();

    // The office writes into its own folder; the finished file is then moved into place, so a
    // failure never leaves a half-written file, nor anything of the office, in the user's folder.
    QString problem;
    const QString staged = StagingFile(session_->privateFolder(), session_->folder(), fi.suffix(), &problem);
    if (staged.isEmpty()) fail(problem);
    QString officeError;
    try {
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
    if (const int err = PlaceFile(staged, target)) fail(CauseOfErrno(err, FileUse::Write));
    fullName_ = target;
}

void Book::Close()
{
    if (!open_) return;
    open_ = false;
    --openBooks;
    sheetStates_.clear();
    sheets_.clear();
    formatter_.clear();
    numberFormats_.clear();
    Reference<css::uno::XInterface> model = std::move(model_);
    model_.clear();
    if (!session_->alive()) return;  // gone with its office
    Call(*session_, QString(), [&] { Reference<css::util::XCloseable>(model, UNO_QUERY_THROW)->close(true); });
}

Book::FormatKind Book::KindOf(std::int32_t key)
{
    auto it = formats_.constFind(key);
    if (it != formats_.constEnd()) return it->kind;
    FormatInfo info{FormatKind::Plain, QString()};
    Call(*session_, QString(), [&] {
        if (!numberFormats_.is())
            numberFormats_ = Reference<css::util::XNumberFormatsSupplier>(model_, UNO_QUERY_THROW)->getNumberFormats();
        Reference<css::beans::XPropertySet> f = numberFormats_->getByKey(key);
        if (!f.is()) return;
        sal_Int16 type = 0;
        f->getPropertyValue("Type") >>= type;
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
    const FormatInfo& info = formats_[key];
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
    if (FormatPlainDate(info.code, value, nullDate_, &text)) return text;
    const QPair<std::int32_t, double> k(key, value);
    auto it = shown_.constFind(k);
    if (it != shown_.constEnd()) return *it;
    text = Call(*session_, QString(), [&] {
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
    if (!session_->alive()) session_->throwLost();
}

std::shared_ptr<Book> Instance::Open(const QString& path)
{
    CheckUsable();
    const QString full = QFileInfo(path).absoluteFilePath();
    const QString filter = ImportFilterFor(full);
    const QString context = QStringLiteral("No se puede abrir '%1'").arg(path);
    Reference<css::uno::XInterface> model = Call(*session_, context, [&] {
        Reference<css::frame::XLoadable> doc(
            session_->serviceManager()->createInstanceWithContext("com.sun.star.sheet.SpreadsheetDocument",
                                                                  session_->context()),
            UNO_QUERY_THROW);
        // As a template: no lock file beside the user's file and nothing written to it. No
        // macro runs and no link is followed.
        const auto args = props({
            {"URL", Any(fileUrl(full))},
            {"FilterName", Any(toOU(filter))},
            {"AsTemplate", Any(true)},
            {"Hidden", Any(true)},
            {"MacroExecutionMode", Any(css::document::MacroExecMode::NEVER_EXECUTE)},
            {"UpdateDocMode", Any(css::document::UpdateDocMode::NO_UPDATE)},
        });
        LoadChecked(*session_, doc, args, path);
        return Reference<css::uno::XInterface>(doc);
    });
    auto book = std::make_shared<Book>(session_, model, full);
    books_.push_back(book);
    return book;
}

std::shared_ptr<Book> Instance::At(int index)
{
    CheckUsable();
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
    std::erase_if(books_, [&](const std::shared_ptr<Book>& b) { return b.get() == book; });
}

void Instance::CloseAll()
{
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
    ended_ = true;
    CloseAll();
}

} // namespace office::detail
