#include "platform/office/loadcheck.h"

#include "platform/office/filecheck.h"
#include "platform/office/officemessages.h"

#include <cppuhelper/implbase1.hxx>
#include <rtl/ref.hxx>

#include <com/sun/star/beans/XPropertySet.hpp>
#include <com/sun/star/document/MacroExecMode.hpp>
#include <com/sun/star/document/UpdateDocMode.hpp>
#include <com/sun/star/frame/XLoadable.hpp>
#include <com/sun/star/task/ErrorCodeIOException.hpp>
#include <com/sun/star/task/ErrorCodeRequest.hpp>
#include <com/sun/star/task/PasswordRequest.hpp>
#include <com/sun/star/task/XInteractionAbort.hpp>
#include <com/sun/star/task/XInteractionDisapprove.hpp>
#include <com/sun/star/task/XInteractionHandler.hpp>
#include <com/sun/star/task/XInteractionRequest.hpp>
#include <com/sun/star/util/XCloseable.hpp>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace office::detail {

namespace {

using css::uno::Any;
using css::uno::Reference;
using css::uno::Sequence;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

// Files above this size have the costly part of their check made beside the office's load.
constexpr qint64 kCheckBesideLoad = 64 << 10;
// How long a load goes on once the check refused its file, before its office is stopped: a
// load about to end keeps the office.
constexpr std::chrono::milliseconds kStopGrace{250};
// A load's limit beyond the check's own: the office is stopped for our verdict first.
constexpr std::chrono::milliseconds kLoadPastCheck{2000};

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

// Loads `doc` from the media descriptor `args`, with our handler added. When the office refuses
// the file, or reports it damaged, repaired, partly read, protected by a password or read with a
// warning, the document is closed and EOleError says so, naming `path`.
void loadChecked(Session& session, const Reference<css::frame::XLoadable>& doc,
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


// The costly part of the byte check of a large file, on a thread of its own while the office
// loads it. Its answer is due within the office's call limit from its start: a later one is
// not waited for, and the thread, told to stop, is left to end by itself (it holds nothing but
// its own state).
class BesideCheck {
public:
    explicit BesideCheck(Session& session) : session_(session) {}
    ~BesideCheck()
    {
        endLoad();
        if (state_) state_->cancel = true;
    }
    BesideCheck(const BesideCheck&) = delete;
    BesideCheck& operator=(const BesideCheck&) = delete;

    // False when no thread can be had.
    bool start(const QString& full)
    {
        auto state = std::make_shared<State>();
        state->deadline = std::chrono::steady_clock::now() + session_.limit();
        try {
            std::thread([state, full] {
                QString why;
                try {
                    ImportFilterFor(full, true, &state->cancel);
                } catch (const rtl::EOleError& e) {
                    why = e.Message();
                } catch (const std::bad_alloc&) {
                    why = QStringLiteral("No se puede abrir '%1': %2").arg(full, CauseOfErrno(ENOMEM, FileUse::Read));
                } catch (...) {
                    why = QStringLiteral("No se puede abrir '%1': el archivo no se pudo revisar").arg(full);
                }
                std::lock_guard<std::mutex> lk(state->mutex);
                state->why = why;
                state->done = true;
                state->changed.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        state_ = std::move(state);
        return true;
    }

    bool running() const { return state_ != nullptr; }

    // Watches the check while the office loads the file. Once the check refused it, or ran out
    // of time, the user is not kept waiting for the load: a load still running after a short
    // grace has its office stopped, when `alone` (the office holds no workbook, of this
    // instance or another, to lose); otherwise it is waited for, within the office's limit.
    void watchLoad(bool alone)
    {
        if (!state_) return;
        try {
            watcher_ = std::thread([state = state_, &session = session_, alone] {
                std::unique_lock<std::mutex> lk(state->mutex);
                state->changed.wait_until(lk, state->deadline, [&] { return state->loadEnded || state->done; });
                if (state->loadEnded || (state->done && state->why.isEmpty())) return;
                if (!state->done) {
                    state->givenUp = true;
                    state->cancel = true;
                }
                // Stopped under the lock, which endLoad() waits for: a load that returned
                // meanwhile is refused with the rest, never served from a stopped office.
                if (!state->changed.wait_for(lk, kStopGrace, [&] { return state->loadEnded; }) && alone)
                    session.Abandon();
            });
            watching_ = state_;
        } catch (const std::system_error&) {
        }
    }

    // The load is over, by any path: from here on no office is stopped for it.
    void endLoad()
    {
        if (!watching_) return;
        {
            std::lock_guard<std::mutex> lk(watching_->mutex);
            watching_->loadEnded = true;
        }
        watching_->changed.notify_all();
        watcher_.join();
        watching_.reset();
    }

    // Refuses the file when the check found it damaged, or did not end by its deadline.
    void refuseIfDamaged(const QString& path)
    {
        if (!state_) return;
        const std::shared_ptr<State> state = std::move(state_);
        std::unique_lock<std::mutex> lk(state->mutex);
        if (!state->givenUp && !state->changed.wait_until(lk, state->deadline, [&] { return state->done; }))
            state->givenUp = true;
        if (state->givenUp) {
            state->cancel = true;
            throw rtl::EOleError(QStringLiteral("No se puede abrir '%1': la revision del archivo no termino en %2 segundos")
                                     .arg(path, QString::number(session_.limit().count() / 1000.0)));
        }
        if (!state->why.isEmpty()) throw rtl::EOleError(state->why);
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::chrono::steady_clock::time_point deadline;
        bool done = false;
        QString why;  // the refusal; empty when the bytes are whole
        bool givenUp = false;
        bool loadEnded = false;
        std::atomic<bool> cancel{false};
    };
    Session& session_;
    std::shared_ptr<State> state_;
    std::shared_ptr<State> watching_;
    std::thread watcher_;
};

// A new hidden document of the office with the file loaded, checked by the office's answers;
// the office's call limit is `limit` when given.
Reference<css::uno::XInterface> load(Session& session, const QString& path, const QString& full, const QString& filter,
                                     std::chrono::milliseconds limit)
{
    return Call(session, QStringLiteral("No se puede abrir '%1'").arg(path), [&] {
        Reference<css::frame::XLoadable> doc(
            session.serviceManager()->createInstanceWithContext("com.sun.star.sheet.SpreadsheetDocument", session.context()),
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
        loadChecked(session, doc, args, path);
        return Reference<css::uno::XInterface>(doc);
    }, limit);
}

void closeIfRunning(Session& session, const Reference<css::uno::XInterface>& doc)
{
    if (!doc.is() || !session.running()) return;
    try {
        Call(session, QString(), [&] { closeQuietly(Reference<css::frame::XLoadable>(doc, UNO_QUERY)); });
    } catch (...) {
    }
}

} // namespace

Reference<css::uno::XInterface> OpenVerified(Session& session, const QString& path, const QString& full, qint64 size,
                                             bool alone)
{
    BesideCheck beside(session);
    const bool large = size > kCheckBesideLoad;
    QString filter = ImportFilterFor(full, !large);
    if (large && !beside.start(full)) filter = ImportFilterFor(full, true);  // no thread: all of it now

    Reference<css::uno::XInterface> doc;
    try {
        beside.watchLoad(alone);
        // While the check runs, an office stopped for its verdict is not taken for a hung one.
        const auto limit = beside.running() ? session.limit() + kLoadPastCheck : std::chrono::milliseconds::zero();
        doc = load(session, path, full, filter, limit);
        beside.endLoad();
        // Written cells keep their rows' heights, as in the file; and nothing is undone.
        Call(session, QString(), [&] {
            Reference<css::beans::XPropertySet> settings(doc, UNO_QUERY_THROW);
            settings->setPropertyValue("IsAdjustHeightEnabled", Any(false));
            settings->setPropertyValue("IsUndoEnabled", Any(false));
        });
        beside.refuseIfDamaged(path);
        return doc;
    } catch (const rtl::EOleError&) {
        beside.endLoad();
        closeIfRunning(session, doc);
        beside.refuseIfDamaged(path);  // the check's verdict says more than the office's answer
        throw;
    } catch (...) {
        beside.endLoad();
        closeIfRunning(session, doc);
        throw;
    }
}

} // namespace office::detail
