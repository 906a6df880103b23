/*
 * Answers automation clients with a tree of dispatch objects: the application leads to the
 * workbooks collection, which opens or indexes workbooks, and each workbook leads to worksheets
 * whose Cells member reads or writes one cell. Each object holds the shared Instance, and workbook
 * and sheet objects also hold the Book, so they outlive the object that made them. Member names
 * match in any case, and argument count and type are checked before any office call. Created
 * instances are tracked weakly, so the running-object lookup can return the newest one still
 * usable.
 */
#include "platform/office/office.h"

#include "platform/automation/automation.h"
#include "platform/office/keptbooks.h"
#include "platform/office/workbook.h"

#include <QUuid>

namespace office {

namespace {

using automation::CallKind;
using automation::DispatchPtr;
using automation::IDispatch;
using automation::Variant;
using detail::Book;
using detail::Instance;

const QUuid kExcelClassId(QStringLiteral("{00024500-0000-0000-C000-000000000046}"));

// Guards the release hook, so repeated registrations add it only once.
bool registered = false;
// Instances created so far, for the running-object lookup.
std::vector<std::weak_ptr<Instance>>* instances = nullptr;

// Any case matches: open, Open and OPEN name the same member.
bool is(const QString& name, const char* member)
{
    return name.compare(QLatin1String(member), Qt::CaseInsensitive) == 0;
}

[[noreturn]] void unknownName()
{
    throw rtl::EOleError(QStringLiteral("Unknown name"));
}

void expectCount(const QString& member, const QList<Variant>& args, int count)
{
    // For example, SaveAs with no argument reports that it expects 1 and received 0.
    if (args.size() != count)
        throw rtl::EOleError(QStringLiteral("'%1' espera %2 argumento(s) y recibio %3").arg(member).arg(count).arg(args.size()));
}

void expectGet(const QString& member, CallKind kind)
{
    // Only a property put is refused; a method call and a property get both pass.
    if (kind == CallKind::PropertyPut) throw rtl::EOleError(QStringLiteral("'%1' no se puede asignar").arg(member));
}

// An index or position: an integer, or a number with no fraction.
int wholeArg(const QString& member, const Variant& v)
{
    // Only Int and Double are accepted, so a text such as "2" is refused even when it reads as a
    // number.
    if (v.type() == Variant::Type::Int) return v.toInt();
    if (v.type() == Variant::Type::Double) {
        const double d = v.toDouble();
        // 2.0 gives 2; 2.5 falls through and is refused, with its value shown in the message.
        if (d == static_cast<double>(static_cast<int>(d))) return static_cast<int>(d);
    }
    throw rtl::EOleError(QStringLiteral("'%1' espera un numero entero y recibio '%2'")
                             .arg(member, v.type() == Variant::Type::Object ? QStringLiteral("un objeto") : v.toString()));
}

QString textArg(const QString& member, const Variant& v)
{
    // There is no conversion: a number given as a path is refused.
    if (v.type() != Variant::Type::String) throw rtl::EOleError(QStringLiteral("'%1' espera un texto").arg(member));
    return v.toString();
}

class WorksheetObject : public IDispatch {
public:
    WorksheetObject(std::shared_ptr<Instance> app, std::shared_ptr<Book> book, int index)
        : app_(std::move(app)), book_(std::move(book)), index_(index) {}

    Variant Invoke(const QString& name, CallKind kind, const QList<Variant>& args) override
    {
        // Cells is the only member: a put takes row, column and value, a get takes row and column,
        // and both are passed to the sheet unchanged.
        if (!is(name, "Cells")) unknownName();
        app_->CheckUsable();
        if (kind == CallKind::PropertyPut) {
            expectCount(name, args, 3);
            book_->SheetAt(index_).Write(wholeArg(name, args[0]), wholeArg(name, args[1]), args[2]);
            return Variant();
        }
        expectCount(name, args, 2);
        return book_->SheetAt(index_).Read(wholeArg(name, args[0]), wholeArg(name, args[1]));
    }

private:
    std::shared_ptr<Instance> app_;
    std::shared_ptr<Book> book_;
    // Zero-based position fixed when the object was made; the sheet is looked up again through
    // SheetAt on every call.
    int index_;
};

class WorkbookObject : public IDispatch {
public:
    WorkbookObject(std::shared_ptr<Instance> app, std::shared_ptr<Book> book)
        : app_(std::move(app)), book_(std::move(book)) {}

    Variant Invoke(const QString& name, CallKind kind, const QList<Variant>& args) override
    {
        if (is(name, "Worksheets")) {
            expectGet(name, kind);
            expectCount(name, args, 1);
            usable();
            int index;
            if (args[0].type() == Variant::Type::String) {
                index = book_->SheetIndex(args[0].toString());
                // A negative index from SheetIndex means there is no sheet of that name.
                if (index < 0) throw rtl::EOleError(QStringLiteral("El libro no tiene una hoja llamada '%1'").arg(args[0].toString()));
            } else {
                // Numbers count from one, so Worksheets(1) is position 0.
                index = wholeArg(name, args[0]) - 1;
                // Called only for its check, so a bad number fails here instead of at the first
                // Cells call.
                book_->SheetAt(index);  // there is such a sheet
            }
            return Variant(DispatchPtr(std::make_shared<WorksheetObject>(app_, book_, index)));
        }
        if (is(name, "CheckCompatibility")) {
            usable();
            if (kind == CallKind::PropertyPut) {
                expectCount(name, args, 1);
                book_->checkCompatibility = args[0].toBool();  // nothing to check here: every save is in full format
                return Variant();
            }
            expectCount(name, args, 0);
            return Variant(book_->checkCompatibility);
        }
        if (is(name, "SaveAs")) {
            expectGet(name, kind);
            expectCount(name, args, 1);
            usable();
            book_->SaveAs(textArg(name, args[0]));
            return Variant();
        }
        if (is(name, "close")) {
            expectGet(name, kind);
            expectCount(name, args, 0);
            usable();
            // Forget runs before Close, so the instance no longer lists the book even when Close
            // throws.
            app_->Forget(book_.get());
            book_->Close();
            return Variant();
        }
        if (is(name, "Name") || is(name, "FullName")) {
            expectGet(name, kind);
            expectCount(name, args, 0);
            usable();
            // Both names share this branch, and the name is tested again to choose what the book
            // returns.
            return Variant(is(name, "Name") ? book_->Name() : book_->FullName());
        }
        unknownName();
    }

private:
    void usable()
    {
        app_->CheckUsable();
        book_->CheckUsable();
    }

    std::shared_ptr<Instance> app_;
    std::shared_ptr<Book> book_;
};

Variant workbook(const std::shared_ptr<Instance>& app, std::shared_ptr<Book> book)
{
    // A null book gives an empty value instead of an object.
    if (!book) return Variant();
    return Variant(DispatchPtr(std::make_shared<WorkbookObject>(app, std::move(book))));
}

class WorkbooksObject : public IDispatch {
public:
    explicit WorkbooksObject(std::shared_ptr<Instance> app) : app_(std::move(app)) {}

    Variant Invoke(const QString& name, CallKind kind, const QList<Variant>& args) override
    {
        if (is(name, "open")) {
            expectGet(name, kind);
            expectCount(name, args, 1);
            return workbook(app_, app_->Open(textArg(name, args[0])));
        }
        if (is(name, "close")) {
            expectGet(name, kind);
            expectCount(name, args, 0);
            app_->CheckUsable();
            app_->CloseAll();
            return Variant();
        }
        if (is(name, "Count")) {
            expectGet(name, kind);
            expectCount(name, args, 0);
            app_->CheckUsable();
            return Variant(app_->Count());
        }
        if (is(name, "Item")) {
            expectGet(name, kind);
            expectCount(name, args, 1);
            return workbook(app_, app_->At(wholeArg(name, args[0])));
        }
        unknownName();
    }

private:
    std::shared_ptr<Instance> app_;
};

class ApplicationObject : public IDispatch {
public:
    explicit ApplicationObject(std::shared_ptr<Instance> app) : app_(std::move(app)) {}

    Variant Invoke(const QString& name, CallKind kind, const QList<Variant>& args) override
    {
        if (is(name, "visible")) {
            app_->CheckUsable();
            if (kind == CallKind::PropertyPut) {
                expectCount(name, args, 1);
                app_->visible = args[0].toBool();  // kept for reading back: there is never a window
                return Variant();
            }
            expectCount(name, args, 0);
            return Variant(app_->visible);
        }
        if (is(name, "Workbooks")) {
            expectGet(name, kind);
            app_->CheckUsable();
            // With no argument the collection is returned; with one it acts as Workbooks(i), the
            // same lookup as Item.
            if (args.isEmpty()) return Variant(DispatchPtr(std::make_shared<WorkbooksObject>(app_)));
            expectCount(name, args, 1);
            return workbook(app_, app_->At(wholeArg(name, args[0])));
        }
        if (is(name, "ActiveWorkbook")) {
            expectGet(name, kind);
            expectCount(name, args, 0);
            app_->CheckUsable();
            return workbook(app_, app_->Active());
        }
        if (is(name, "quit")) {
            expectGet(name, kind);
            expectCount(name, args, 0);
            // There is no usability check first, so quit can still be called on an instance that
            // is already unusable.
            app_->Quit();
            return Variant();
        }
        unknownName();
    }

private:
    std::shared_ptr<Instance> app_;
};

DispatchPtr createApplication()
{
    auto app = std::make_shared<Instance>(detail::Session::Ensure());
    if (!instances) instances = new std::vector<std::weak_ptr<Instance>>;
    // Expired entries are pruned on each creation, so the list keeps only live instances plus the
    // new one.
    std::erase_if(*instances, [](const std::weak_ptr<Instance>& w) { return w.expired(); });
    instances->push_back(app);
    return std::make_shared<ApplicationObject>(app);
}

DispatchPtr runningApplication()
{
    if (!instances) return nullptr;
    // Newest first: the last created instance that has not ended and passes CheckUsable is wrapped
    // in a fresh application object; when none qualifies, the result is null.
    for (auto it = instances->rbegin(); it != instances->rend(); ++it) {
        auto app = it->lock();
        if (!app || app->Ended()) continue;
        try {
            app->CheckUsable();
        } catch (const rtl::EOleError&) {
            continue;
        }
        return std::make_shared<ApplicationObject>(app);
    }
    return nullptr;
}

} // namespace

void RegisterExcelServer()
{
    // The server is registered on every call; only the release hook is guarded.
    automation::RegisterServer(QStringLiteral("Excel.Application"),
                               automation::ServerRegistration{kExcelClassId, createApplication, runningApplication});
    if (registered) return;
    registered = true;
    // Kept workbooks are closed while the session still exists, because closing them needs the
    // current session and its office.
    automation::AddReleaseHook([] {
        detail::KeptBooks::CloseAll();
        detail::Session::Shutdown();
    });
}

int OpenWorkbookCount()
{
    return detail::Book::OpenCount();
}

qint64 OfficeProcessId()
{
    const auto s = detail::Session::Current();
    // Zero when there is no session or its office is not running.
    return s && s->running() ? s->pid() : 0;
}

} // namespace office
