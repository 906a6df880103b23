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
#include <com/sun/star/beans/XPropertyState.hpp>
#include <com/sun/star/sheet/CellFlags.hpp>
#include <com/sun/star/sheet/XCellFormatRangesSupplier.hpp>
#include <com/sun/star/sheet/XCellRangeAddressable.hpp>
#include <com/sun/star/sheet/XCellRangesQuery.hpp>
#include <com/sun/star/sheet/XSheetOperation.hpp>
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

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>

namespace office::detail {

using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

namespace {

int openBooks = 0;

// Reads are served from windows of the sheet fetched in one call: columns in groups of
// kColumnWindow, so a stray far cell costs nothing until it is asked for, and rows in blocks
// that start small and double while the reader goes down the sheet, up to kBlockCells.
constexpr int kColumnWindow = 32;
constexpr int kFirstBlockRows = 1024;
constexpr int kBlockCells = 1 << 18;

// Files above this size have their package parts checked beside the office's load.
constexpr qint64 kCheckBesideLoad = 1 << 20;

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

void Sheet::DropCache()
{
    used_.reset();
    blocks_.clear();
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
    const int window = c / kColumnWindow;
    auto it = blocks_.find(window);
    Block& b = it != blocks_.end() && it->second.holds(r) ? it->second : fetchBlock(r, window);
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
    Block b;
    b.firstCol = window * kColumnWindow;
    b.cols = std::min(kColumnWindow, used_->second - b.firstCol);
    const int cols = b.cols;
    // Going on down from the last block of these columns doubles the size; else start small.
    int rows = kFirstBlockRows;
    b.firstRow = r - r % kFirstBlockRows;
    if (auto last = blocks_.find(window); last != blocks_.end() && last->second.firstRow + last->second.rows == r) {
        rows = std::min(last->second.rows * 2, std::max(kFirstBlockRows, kBlockCells / cols));
        b.firstRow = r;
    }
    b.rows = std::min(used_->first, b.firstRow + rows) - b.firstRow;
    const Sequence<Sequence<Any>> data = Call(book_.session(), QString(), [&] {
        Reference<css::sheet::XCellRangeData> range(
            sheet_->getCellRangeByPosition(b.firstCol, b.firstRow, b.firstCol + cols - 1, b.firstRow + b.rows - 1),
            UNO_QUERY_THROW);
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
            Reference<css::text::XTextRange> t(sheet_->getCellByPosition(b.firstCol + j, b.firstRow + i), UNO_QUERY_THROW);
            return fromOU(t->getString());
        }));
    }
    // Dates and times read as the text the cell shows, truth values as booleans.
    if (anyNumber) {
        if (!specials_) fetchSpecialFormats();
        for (const Special& sp : *specials_) {
            const int r0 = std::max<int>(sp.area.StartRow, b.firstRow);
            const int r1 = std::min<int>(sp.area.EndRow, b.firstRow + b.rows - 1);
            const int c0 = std::max<int>(sp.area.StartColumn, b.firstCol);
            const int c1 = std::min<int>(sp.area.EndColumn, b.firstCol + cols - 1);
            for (int rr = r0; rr <= r1; ++rr) {
                for (int cc = c0; cc <= c1; ++cc) {
                    Variant& cell = b.cells[static_cast<size_t>(rr - b.firstRow) * cols + (cc - b.firstCol)];
                    if (cell.type() != Variant::Type::Double) continue;
                    const double v = cell.toDouble();
                    cell = sp.logical ? Variant(v != 0.0) : Variant(book_.ShownDate(sp.key, v));
                }
            }
        }
    }
    return blocks_[window] = std::move(b);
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

// ---------------------------------------------------------------------------------------------
// Book

Book::Book(SessionPtr session, Reference<css::uno::XInterface> model, QString fullName, std::optional<FileStamp> stamp)
    : session_(std::move(session))
    , model_(std::move(model))
    , fullName_(std::move(fullName))
    , stamp_(std::move(stamp))
{
    ++openBooks;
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
        if (auto known = sheetRefs_.find(index); known != sheetRefs_.end()) {
            slot = std::make_unique<Sheet>(*this, known->second, written_[index]);
            return *slot;
        }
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
    try {
        for (auto& [index, s] : sheetStates_) s->SendWrites();
    } catch (...) {
        keepable_ = false;  // written in part, formats perhaps not put back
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
    sheetStates_.clear();  // writes not sent yet are dropped with them
    formatter_.clear();
    numberFormats_.clear();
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
    if (keepable_ && stamp_ && written) {
        KeptBooks::Keep(*session_, KeptBook{*stamp_, stamp_->path, model, sheets, std::move(sheetRefs_), std::move(written_)});
        return;
    }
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
    // Taken before the load: a file changed while it loads is never taken as unchanged.
    std::optional<FileStamp> stamp = FileStamp::Of(full);
    if (stamp) {
        if (std::optional<KeptBook> kept = KeptBooks::Take(*session_, *stamp)) {
            auto book = std::make_shared<Book>(session_, std::move(*kept));
            books_.push_back(book);
            return book;
        }
    }
    // A large package's parts are inflated and checked while the office loads it; the open
    // fails as before when they are not whole, whatever the office made of them.
    const bool large = stamp && stamp->size > kCheckBesideLoad;
    const QString filter = ImportFilterFor(full, !large);
    std::future<QString> damage;
    if (large) {
        damage = std::async(std::launch::async, [full] {
            try {
                ImportFilterFor(full);
            } catch (const rtl::EOleError& e) {
                return e.Message();
            }
            return QString();
        });
    }
    auto refuseIfDamaged = [&] {
        if (!damage.valid()) return;
        const QString why = damage.get();
        if (!why.isEmpty()) throw rtl::EOleError(why);
    };
    const QString context = QStringLiteral("No se puede abrir '%1'").arg(path);
    Reference<css::uno::XInterface> model;
    try {
        model = Call(*session_, context, [&] {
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
            // Written cells keep their rows' heights, as in the file; and nothing is undone.
            try {
                Reference<css::beans::XPropertySet> settings(doc, UNO_QUERY_THROW);
                settings->setPropertyValue("IsAdjustHeightEnabled", Any(false));
                settings->setPropertyValue("IsUndoEnabled", Any(false));
            } catch (...) {
                try {
                    Reference<css::util::XCloseable>(doc, UNO_QUERY_THROW)->close(true);
                } catch (...) {
                }
                throw;
            }
            return Reference<css::uno::XInterface>(doc);
        });
    } catch (const rtl::EOleError&) {
        refuseIfDamaged();
        throw;
    }
    try {
        refuseIfDamaged();
    } catch (const rtl::EOleError&) {
        try {
            Call(*session_, QString(), [&] { Reference<css::util::XCloseable>(model, UNO_QUERY_THROW)->close(true); });
        } catch (const rtl::EOleError&) {
        }
        throw;
    }
    auto book = std::make_shared<Book>(session_, model, full, std::move(stamp));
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
