#pragma once
// Late-bound automation objects: a variant type, objects called by member name, and the table
// of programmatic identifiers through which servers are created.
#include <QList>
#include <QString>
#include <QUuid>

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

namespace automation {

class IDispatch;
using DispatchPtr = std::shared_ptr<IDispatch>;

// A value passed to or returned from an automation call.
class Variant {
public:
    enum class Type { Empty, Bool, Int, Double, String, Object };

    Variant() = default;
    Variant(bool b) : v_(b) {}
    Variant(int i) : v_(static_cast<std::int32_t>(i)) {}
    Variant(double d) : v_(d) {}
    Variant(const QString& s) : v_(s) {}
    Variant(const char* s) : v_(QString::fromUtf8(s)) {}
    Variant(DispatchPtr obj) : v_(std::move(obj)) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isEmpty() const { return type() == Type::Empty; }
    bool toBool() const;
    std::int32_t toInt() const;
    double toDouble() const;
    // The value as text: empty gives "", a whole number its decimal digits, another number its
    // shortest exact decimal form, a string itself. An object fails with EOleError.
    QString toString() const;
    DispatchPtr toObject() const;  // EOleError when not an object

    // Late-bound calls on an object value; member names are case-insensitive.
    Variant Method(const QString& name, const QList<Variant>& args = {}) const;
    Variant Get(const QString& name, const QList<Variant>& args = {}) const;
    void Put(const QString& name, const QList<Variant>& argsAndValue) const;  // last element is the value

    // Drops this reference (the server object ends when its last reference goes).
    void Clear() { v_ = std::monostate{}; }

private:
    std::variant<std::monostate, bool, std::int32_t, double, QString, DispatchPtr> v_;
};

enum class CallKind { Method, PropertyGet, PropertyPut };

// An automation object. Invoke fails with EOleError "Unknown name" for a member it lacks.
class IDispatch {
public:
    virtual ~IDispatch() = default;
    virtual Variant Invoke(const QString& name, CallKind kind, const QList<Variant>& args) = 0;
};

// A registered server: creates new objects, and may report a running one.
struct ServerRegistration {
    QUuid classId;
    std::function<DispatchPtr()> create;
    std::function<DispatchPtr()> active;  // null or returning null: none running
};

// The table of programmatic identifiers (case-insensitive). Tests may register their own.
void RegisterServer(const QString& progId, ServerRegistration server);
void UnregisterServer(const QString& progId);

// EOleError "Invalid class string" when progId is not registered.
QUuid ProgIDToClassID(const QString& progId);
// A new object of the server registered under progId.
Variant CreateOleObject(const QString& progId);
// The running object of the server registered under progId; EOleError when none runs.
Variant GetActiveOleObject(const QString& progId);
// Status code: 0 (S_OK) and the object when one runs for that class; a negative code
// (MK_E_UNAVAILABLE) otherwise.
using HRESULT = std::int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT MK_E_UNAVAILABLE = static_cast<HRESULT>(0x800401E3u);
HRESULT GetActiveObject(const QUuid& classId, DispatchPtr* result);

// Ends every server's shared resources (the office process, say); called at program end.
void ReleaseServices();
void AddReleaseHook(std::function<void()> hook);

} // namespace automation
