#include "platform/office/loadcheck.h"

#include <cppuhelper/implbase1.hxx>
#include <rtl/ref.hxx>

#include <com/sun/star/task/ErrorCodeIOException.hpp>
#include <com/sun/star/task/ErrorCodeRequest.hpp>
#include <com/sun/star/task/PasswordRequest.hpp>
#include <com/sun/star/task/XInteractionAbort.hpp>
#include <com/sun/star/task/XInteractionDisapprove.hpp>
#include <com/sun/star/task/XInteractionHandler.hpp>
#include <com/sun/star/task/XInteractionRequest.hpp>
#include <com/sun/star/util/XCloseable.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace office::detail {

namespace {

using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY;

enum class Asked { Password, Unreadable, Damaged, Partial };

// The office's error codes: a warning flag in the top bit, the class in bits 8 to 12.
Asked fromErrorCode(sal_uInt32 code)
{
    if (code & 0x80000000u) return Asked::Partial;  // read, but not all of it
    switch ((code >> 8) & 0x1F) {
    case 3:   // the file is not there
    case 5:   // no access
    case 11:  // a read failed
        return Asked::Unreadable;
    default:
        return Asked::Damaged;
    }
}

// Keeps every question of one load and answers it with "no".
class Recorder : public cppu::WeakImplHelper1<css::task::XInteractionHandler> {
public:
    void SAL_CALL handle(const Reference<css::task::XInteractionRequest>& request) override
    {
        if (!request.is()) return;
        const Any what = request->getRequest();
        css::task::PasswordRequest password;
        css::task::ErrorCodeRequest code;
        Asked asked = Asked::Damaged;  // a repair offer, or anything else asked
        if (what >>= password) asked = Asked::Password;
        else if (what >>= code) asked = fromErrorCode(sal_uInt32(code.ErrCode));
        {
            std::lock_guard<std::mutex> lk(mutex_);
            asked_.push_back(asked);
        }
        const auto continuations = request->getContinuations();
        for (const auto& c : continuations) {
            if (Reference<css::task::XInteractionAbort> abort{c, UNO_QUERY}; abort.is()) return abort->select();
        }
        for (const auto& c : continuations) {
            if (Reference<css::task::XInteractionDisapprove> no{c, UNO_QUERY}; no.is()) return no->select();
        }
    }

    std::vector<Asked> asked() const
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Asked> asked_;
};

// The weightiest cause: without the password nothing can be read, and a file that cannot be
// read at all says more than one read in part.
QString cause(std::vector<Asked> asked, std::optional<Asked> failure)
{
    if (failure) asked.push_back(*failure);
    const Asked worst = asked.empty() ? Asked::Damaged : *std::min_element(asked.begin(), asked.end());
    switch (worst) {
    case Asked::Password: return QStringLiteral("el archivo esta protegido con contraseña");
    case Asked::Unreadable: return QStringLiteral("no se pudo leer el archivo");
    case Asked::Partial: return QStringLiteral("el archivo no se puede leer completo");
    case Asked::Damaged: break;
    }
    return QStringLiteral("el archivo esta dañado o incompleto");
}

void closeQuietly(const Reference<css::frame::XLoadable>& doc)
{
    try {
        if (Reference<css::util::XCloseable> c{doc, UNO_QUERY}; c.is()) c->close(true);
    } catch (...) {
    }
}

} // namespace

void LoadChecked(Session& session, const Reference<css::frame::XLoadable>& doc,
                 const Sequence<css::beans::PropertyValue>& args, const QString& path)
{
    const rtl::Reference<Recorder> recorder(new Recorder);
    Sequence<css::beans::PropertyValue> withHandler(args);
    const sal_Int32 n = withHandler.getLength();
    withHandler.realloc(n + 2);
    auto* p = withHandler.getArray();
    p[n].Name = "InteractionHandler";
    p[n].Value <<= Reference<css::task::XInteractionHandler>(recorder.get());
    p[n + 1].Name = "RepairPackage";  // a repair reads what it can and drops the rest
    p[n + 1].Value <<= false;

    auto refuse = [&](std::optional<Asked> failure) {
        throw rtl::EOleError(QStringLiteral("No se puede abrir '%1': %2").arg(path, cause(recorder->asked(), failure)));
    };
    try {
        doc->load(withHandler);
    } catch (const css::lang::DisposedException&) {
        throw;  // the office is gone: the caller says so
    } catch (const css::task::ErrorCodeIOException& e) {
        closeQuietly(doc);
        if (!session.running()) throw;
        refuse(fromErrorCode(sal_uInt32(e.ErrCode)));
    } catch (const css::uno::Exception&) {
        closeQuietly(doc);
        if (!session.running()) throw;
        refuse(std::nullopt);
    } catch (...) {
        closeQuietly(doc);
        throw;
    }
    if (!recorder->asked().empty()) {
        closeQuietly(doc);
        refuse(std::nullopt);
    }
}

} // namespace office::detail
