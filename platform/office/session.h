#pragma once
// The office process behind every "Excel.Application" object: one per program run, reached
// through a UNO bridge over a pipe, each call to it watched so a hung office cannot freeze us.
#include "platform/rtl/errors.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XMultiComponentFactory.hpp>
#include <com/sun/star/uno/Exception.hpp>
#include <com/sun/star/uno/RuntimeException.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace office::detail {

namespace css = com::sun::star;

inline rtl::OUString toOU(const QString& s)
{
    return rtl::OUString(reinterpret_cast<const sal_Unicode*>(s.utf16()), s.size());
}
inline QString fromOU(const rtl::OUString& s)
{
    return QString(reinterpret_cast<const QChar*>(s.getStr()), s.getLength());
}

// A media descriptor (or any property list) from name and value pairs.
inline css::uno::Sequence<css::beans::PropertyValue> props(std::initializer_list<std::pair<const char*, css::uno::Any>> list)
{
    css::uno::Sequence<css::beans::PropertyValue> out(static_cast<sal_Int32>(list.size()));
    auto* p = out.getArray();
    for (const auto& [name, value] : list) {
        p->Name = rtl::OUString::createFromAscii(name);
        p->Value = value;
        ++p;
    }
    return out;
}

inline rtl::OUString fileUrl(const QString& path)
{
    return toOU(QString::fromLatin1(QUrl::fromLocalFile(path).toEncoded()));
}

class Session {
public:
    // The running office, started when none runs (or the last one died); EOleError when the
    // spreadsheet application cannot be started.
    static std::shared_ptr<Session> Ensure();
    // The current office, running or not; null before the first start and after Shutdown.
    static std::shared_ptr<Session> Current();
    // Ends the office process and removes its private folders.
    static void Shutdown();

    ~Session();

    std::uint64_t generation() const { return generation_; }
    // How long one call may take before the watchdog ends the office.
    std::chrono::milliseconds limit() const { return limit_; }
    pid_t pid() const { return pid_; }
    // False once the office is known to be gone: its bridge broke or an earlier check found
    // the process ended. Asks the kernel nothing.
    bool alive();
    // alive(), and the process not ended: one waitpid. Made once per call that reaches the
    // office, and when a call fails.
    bool running();
    // The office's own component context and service manager.
    const css::uno::Reference<css::uno::XComponentContext>& context() const { return context_; }
    const css::uno::Reference<css::lang::XMultiComponentFactory>& serviceManager() const { return serviceManager_; }

    // The user's private folder and this office's own folder in it, where it writes files.
    const QString& privateFolder() const { return privateDir_; }
    const QString& folder() const { return rootDir_; }

    // A sheet's size in rows and columns, the same for every sheet of this office.
    std::optional<std::pair<int, int>> sheetLimits;

    // Ends the office at once, from any thread: a load it is inside is not to be waited for,
    // since the file was refused meanwhile. Called only while it holds no workbook of any
    // instance; the calls in progress fail as with a lost office, and the instances that were
    // using it go on in a fresh office at their next open.
    void Abandon();
    bool abandoned() const { return abandoned_; }

    // The message for calls that reach an office that is gone.
    QString lostMessage() const;
    [[noreturn]] void throwLost();

    // Marks one call into the office: past the time limit the watchdog kills the process,
    // so the call fails instead of blocking forever.
    class Watch {
    public:
        explicit Watch(Session& s, std::chrono::milliseconds limit = std::chrono::milliseconds::zero());
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        Session& s_;
    };

private:
    Session();
    void start();
    void launch();
    void connect();
    void stop();
    bool reapIfEnded();
    void watchdogLoop();
    void removeLeftovers();

    std::uint64_t generation_ = 0;
    QString privateDir_;  // the user's private folder
    QString rootDir_;     // this process's folder in it
    int folderLock_ = -1; // holds rootDir_ against other programs' clean-up
    QString pipeName_;
    pid_t pid_ = -1;
    bool isolatePipe_ = true;  // to be started in a namespace that keeps its pipes in rootDir_
    bool isolated_ = false;    // the running one was
    QList<QString> socketPaths_;
    css::uno::Reference<css::uno::XComponentContext> context_;
    css::uno::Reference<css::lang::XMultiComponentFactory> serviceManager_;
    css::uno::Reference<css::uno::XInterface> bridge_;
    bool lost_ = false;
    std::shared_ptr<std::atomic<bool>> bridgeGone_ = std::make_shared<std::atomic<bool>>(false);
    bool shutDown_ = false;
    bool stopped_ = false;

    // Watchdog state; pid_ is killed and reaped only under mutex_.
    std::chrono::milliseconds limit_{60000};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread watchdog_;
    bool stopWatchdog_ = false;
    bool reaped_ = false;
    std::atomic<int> depth_{0};
    std::atomic<std::int64_t> deadline_{0};
    std::atomic<bool> killedByWatchdog_{false};
    std::atomic<bool> abandoned_{false};
};

// Cleans an office message of the source position it carries.
QString officeMessage(const css::uno::Exception& e);

// Runs `f`, which calls into the office, under the watchdog (with `limit` in place of the
// office's own when given). A lost office becomes EOleError with lostMessage(); any other
// failure EOleError with `context` (when given) before the office's own message.
template <class F>
auto Call(Session& s, const QString& context, F&& f, std::chrono::milliseconds limit = std::chrono::milliseconds::zero())
    -> decltype(f())
{
    if (!s.running()) s.throwLost();
    try {
        Session::Watch w(s, limit);
        return f();
    } catch (const css::lang::DisposedException&) {
        s.throwLost();
    } catch (const css::uno::Exception& e) {
        if (!s.running()) s.throwLost();
        const QString msg = officeMessage(e);
        if (context.isEmpty()) throw rtl::EOleError(msg);
        throw rtl::EOleError(msg.isEmpty() ? context : context + QStringLiteral(": ") + msg);
    }
}

} // namespace office::detail
