/*
 * Late-bound automation: a table of servers keyed by lowercased ProgID, Variant conversions
 * between empty, boolean, integer, double, string and object values, and calls forwarded to an
 * object's Invoke. CreateOleObject looks a ProgID up and calls its create hook. GetActiveOleObject
 * maps the ProgID to a class id and asks each server registered with that id for a running object.
 * ReleaseServices runs the release hooks in reverse order of addition. The table and the hook list
 * are created on the heap at first use.
 */
#include "platform/automation/automation.h"

#include "platform/rtl/errors.h"

#include <QHash>

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

namespace automation {

namespace {

// These names appear in the conversion error message.
const char* typeName(Variant::Type t)
{
    switch (t) {
    case Variant::Type::Empty: return "Empty";
    case Variant::Type::Bool: return "Boolean";
    case Variant::Type::Int: return "Integer";
    case Variant::Type::Double: return "Double";
    case Variant::Type::String: return "String";
    case Variant::Type::Object: return "Dispatch";
    }
    return "Unknown";
}

// For example: "Could not convert variant of type (Dispatch) into type (String)".
[[noreturn]] void cannotConvert(Variant::Type from, const char* to)
{
    throw rtl::EOleError(QStringLiteral("Could not convert variant of type (%1) into type (%2)")
                             .arg(QLatin1String(typeName(from)), QLatin1String(to)));
}

QString shortestDecimal(double d, std::chars_format format)
{
    // Room for the longest fixed form of a double, about 310 characters for the largest value.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, d, format);
    return QString::fromLatin1(buf, static_cast<int>(res.ptr - buf));
}

// A text read as a number the way the automation conversions read it: a whole number, or
// a decimal with '.' as separator, blanks around it allowed.
bool parseNumber(const QString& s, double& out)
{
    const QByteArray t = s.trimmed().toLatin1();
    if (t.isEmpty()) return false;
    const char* first = t.constData();
    const char* last = first + t.size();
    // from_chars takes no leading '+', so one is skipped here. The whole trimmed text must be
    // read: "12abc" fails.
    if (*first == '+') ++first;
    auto res = std::from_chars(first, last, out);
    return res.ec == std::errc() && res.ptr == last;
}

// Round half to even, as the automation conversions to integer do.
bool toInt32(double d, std::int32_t& out)
{
    if (!std::isfinite(d)) return false;
    // 2.5 gives 2, 3.5 gives 4, -2.5 gives -2.
    const double r = std::nearbyint(d);  // default rounding mode: to nearest, ties to even
    // Range is checked before the cast: 3e9 fails instead of being cast.
    if (r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(r);
    return true;
}

// Keeps the ProgID as registered; the table key is its lowercase form.
struct Registered {
    QString progId;
    ServerRegistration server;
};

// The table and the release hooks live on the heap from their first use: nothing is built
// before main.
QHash<QString, Registered>* servers = nullptr;
std::vector<std::function<void()>>* releaseHooks = nullptr;

QHash<QString, Registered>& table()
{
    if (!servers) servers = new QHash<QString, Registered>;
    return *servers;
}

const Registered& lookup(const QString& progId)
{
    // Keys are lowercased, so "Excel.Application" and "excel.application" find the same entry.
    auto it = table().constFind(progId.toLower());
    if (it == table().constEnd()) throw rtl::EOleError(QStringLiteral("Invalid class string"));
    return *it;
}

} // namespace

bool Variant::toBool() const
{
    switch (type()) {
    case Type::Empty: return false;
    case Type::Bool: return std::get<bool>(v_);
    case Type::Int: return std::get<std::int32_t>(v_) != 0;
    case Type::Double: return std::get<double>(v_) != 0.0;
    // "true" or "false" in any case, or number text that is nonzero; any other text throws.
    case Type::String: {
        const QString s = std::get<QString>(v_).trimmed();
        if (s.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
        if (s.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
        double d = 0;
        if (parseNumber(s, d)) return d != 0.0;
        break;
    }
    case Type::Object: break;
    }
    cannotConvert(type(), "Boolean");
}

std::int32_t Variant::toInt() const
{
    std::int32_t out = 0;
    switch (type()) {
    case Type::Empty: return 0;
    case Type::Bool: return std::get<bool>(v_) ? -1 : 0;  // automation's true is -1
    case Type::Int: return std::get<std::int32_t>(v_);
    case Type::Double:
        // Rounded half to even: 2.5 gives 2, while 1e10 is out of range and throws.
        if (toInt32(std::get<double>(v_), out)) return out;
        break;
    case Type::String: {
        double d = 0;
        if (parseNumber(std::get<QString>(v_), d) && toInt32(d, out)) return out;
        break;
    }
    case Type::Object: break;
    }
    cannotConvert(type(), "Integer");
}

double Variant::toDouble() const
{
    switch (type()) {
    case Type::Empty: return 0.0;
    case Type::Bool: return std::get<bool>(v_) ? -1.0 : 0.0;
    case Type::Int: return std::get<std::int32_t>(v_);
    case Type::Double: return std::get<double>(v_);
    case Type::String: {
        double d = 0;
        if (parseNumber(std::get<QString>(v_), d)) return d;
        break;
    }
    case Type::Object: break;
    }
    cannotConvert(type(), "Double");
}

QString Variant::toString() const
{
    switch (type()) {
    // Empty becomes a null QString.
    case Type::Empty: return QString();
    case Type::Bool: return std::get<bool>(v_) ? QStringLiteral("True") : QStringLiteral("False");
    case Type::Int: return QString::number(std::get<std::int32_t>(v_));
    case Type::Double: {
        const double d = std::get<double>(v_);
        if (std::isnan(d)) return QStringLiteral("NAN");
        if (std::isinf(d)) return d > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
        if (d == 0.0) return QStringLiteral("0");  // -0 too
        // A whole number shows all its digits, never an exponent.
        if (std::trunc(d) == d) return shortestDecimal(d, std::chars_format::fixed);
        return shortestDecimal(d, std::chars_format::general).replace(QLatin1Char('e'), QLatin1Char('E'));
    }
    case Type::String: return std::get<QString>(v_);
    case Type::Object: break;
    }
    cannotConvert(type(), "String");
}

DispatchPtr Variant::toObject() const
{
    // A null object pointer throws as well.
    if (type() == Type::Object && std::get<DispatchPtr>(v_)) return std::get<DispatchPtr>(v_);
    throw rtl::EOleError(QStringLiteral("Variant does not reference an automation object"));
}

Variant Variant::Method(const QString& name, const QList<Variant>& args) const
{
    return toObject()->Invoke(name, CallKind::Method, args);
}

Variant Variant::Get(const QString& name, const QList<Variant>& args) const
{
    return toObject()->Invoke(name, CallKind::PropertyGet, args);
}

void Variant::Put(const QString& name, const QList<Variant>& argsAndValue) const
{
    // The last element is the value and any before it are indices, as in {r, 4, value} for Cells.
    if (argsAndValue.isEmpty()) throw rtl::EOleError(QStringLiteral("Property put without a value"));
    toObject()->Invoke(name, CallKind::PropertyPut, argsAndValue);
}

void RegisterServer(const QString& progId, ServerRegistration server)
{
    // Replaces any registration whose ProgID differs only in case.
    table().insert(progId.toLower(), Registered{progId, std::move(server)});
}

void UnregisterServer(const QString& progId)
{
    table().remove(progId.toLower());
}

QUuid ProgIDToClassID(const QString& progId)
{
    return lookup(progId).server.classId;
}

Variant CreateOleObject(const QString& progId)
{
    const Registered& r = lookup(progId);
    // A registration without a create hook, or one whose create returns null, ends in "Server
    // execution failed".
    DispatchPtr obj = r.server.create ? r.server.create() : nullptr;
    if (!obj) throw rtl::EOleError(QStringLiteral("Server execution failed"));
    return Variant(std::move(obj));
}

Variant GetActiveOleObject(const QString& progId)
{
    DispatchPtr obj;
    // ProgIDToClassID throws for an unknown ProgID before any search runs.
    if (GetActiveObject(ProgIDToClassID(progId), &obj) != S_OK)
        throw rtl::EOleError(QStringLiteral("Operation unavailable"));
    return Variant(std::move(obj));
}

HRESULT GetActiveObject(const QUuid& classId, DispatchPtr* result)
{
    // Cleared first, so a miss leaves it null.
    if (result) result->reset();
    // The first server in hash order with this class id and an active hook returning non-null
    // wins.
    for (const Registered& r : std::as_const(table())) {
        if (r.server.classId != classId || !r.server.active) continue;
        DispatchPtr obj = r.server.active();
        if (!obj) continue;
        if (result) *result = std::move(obj);
        return S_OK;
    }
    return MK_E_UNAVAILABLE;
}

void ReleaseServices()
{
    if (!releaseHooks) return;
    // A copy: a hook may register further hooks.
    const std::vector<std::function<void()>> hooks = *releaseHooks;
    // The last hook added runs first.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        try {
            (*it)();
        } catch (...) {
            // Ending goes on for the other servers whatever one of them reports.
        }
    }
}

void AddReleaseHook(std::function<void()> hook)
{
    // Hooks stay in the list after ReleaseServices, so a second call runs them again.
    if (!releaseHooks) releaseHooks = new std::vector<std::function<void()>>;
    releaseHooks->push_back(std::move(hook));
}

} // namespace automation
