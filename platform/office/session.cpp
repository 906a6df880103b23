#include "platform/office/session.h"

#include "platform/office/officemessages.h"
#include "platform/office/officeprocess.h"
#include "platform/office/pipefolder.h"
#include "platform/office/privatefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cppuhelper/bootstrap.hxx>
#include <rtl/bootstrap.hxx>
#include <cppuhelper/implbase1.hxx>

#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/connection/XConnection.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/lang/XEventListener.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace office::detail {

namespace {

using namespace std::chrono;
using css::uno::Reference;
using css::uno::UNO_QUERY;
using css::uno::UNO_QUERY_THROW;

constexpr int kRestartExitCode = 81;  // a new profile asks to be started once more
const char kDefaultProgram[] = "/usr/lib/libreoffice/program/soffice.bin";
const char kFundamentalRc[] = "vnd.sun.star.pathname:/usr/lib/libreoffice/program/fundamentalrc";

// Objects of an office that ended keep it (stopped) for their error messages.
std::shared_ptr<Session>* current = nullptr;
std::uint64_t lastGeneration = 0;

QString cannotStart(const QString& why)
{
    return QStringLiteral("No se puede iniciar la aplicacion de hojas de calculo (LibreOffice Calc): ") + why;
}

// Said once a run, on standard error: the office's pipes lie where other users can reach them.
void tellPipesShared(const QString& why)
{
    static bool told = false;
    if (told) return;
    told = true;
    std::fprintf(stderr, "%s\n",
                 qPrintable(QStringLiteral("Aviso: la aplicacion de hojas de calculo (LibreOffice Calc) crea sus canales "
                                           "de comunicacion en la carpeta compartida /tmp: ") +
                            why));
    std::fflush(stderr);
}

QString programPath()
{
    const QString p = qEnvironmentVariable("TARVELO_OFFICE_PROGRAM");
    return p.isEmpty() ? QString::fromLatin1(kDefaultProgram) : p;
}

milliseconds callLimit()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("TARVELO_OFFICE_TIMEOUT_MS", &ok);
    return milliseconds(ok && ms > 0 ? ms : 60000);
}

std::int64_t nowNs()
{
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Our side of the bridge: bootstrapped once per process and kept to its end, since tearing
// down the UNO runtime while proxies may still exist is unsafe.
const Reference<css::uno::XComponentContext>& localContext()
{
    static Reference<css::uno::XComponentContext>* ctx = nullptr;
    if (!ctx) {
        // Without it the client fails to find the office's type registry.
        if (!qEnvironmentVariableIsSet("URE_BOOTSTRAP")) qputenv("URE_BOOTSTRAP", kFundamentalRc);
        try {
            ctx = new Reference<css::uno::XComponentContext>(cppu::defaultBootstrap_InitialComponentContext());
        } catch (const css::uno::Exception& e) {
            throw rtl::EOleError(cannotStart(fromOU(e.Message)));
        } catch (const cppu::BootstrapException& e) {
            throw rtl::EOleError(cannotStart(fromOU(e.getMessage())));
        }
    }
    return *ctx;
}

// Told by the bridge when the office's end of the pipe closes, which can come before the
// process can be reaped.
class BridgeListener : public cppu::WeakImplHelper1<css::lang::XEventListener> {
public:
    explicit BridgeListener(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
    void SAL_CALL disposing(const css::lang::EventObject&) override { *gone_ = true; }

private:
    std::shared_ptr<std::atomic<bool>> gone_;
};

// The process's state letter from /proc ('Z' once its main thread has exited).
char processState(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray s = stat.readAll();
    const int paren = s.lastIndexOf(')');
    return paren > 0 && s.size() > paren + 2 ? s.at(paren + 2) : 0;
}

// Settings of the office's private profile, in place before its first start: no lock files,
// whatever it opens or writes.
void writeProfileSettings(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">\n");
    for (const char* name : {"UseLocking", "UseDocumentOOoLockFile", "UseDocumentSystemFileLocking"}) {
        f.write(QByteArray("<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"") + name +
                "\" oor:op=\"fuse\"><value>false</value></prop></item>\n");
    }
    f.write("</oor:items>\n");
}

} // namespace

QString officeMessage(const css::uno::Exception& e)
{
    // Messages carry codes and end with " at ./source/file.cxx:123"; users need none of that.
    return PlainOfficeMessage(fromOU(e.Message), FileUse::Read);
}

std::shared_ptr<Session> Session::Ensure()
{
    if (!current) current = new std::shared_ptr<Session>;
    // A killed office can still be exiting: then it is no longer the one to use.
    if (*current && (*current)->running() && !(*current)->abandoned()) {
        const char state = processState((*current)->pid());
        if (state != 'Z' && state != 'X') return *current;
    }
    if (*current) {
        (*current)->stop();  // clears away what is left of the dead one
        current->reset();
    }
    std::shared_ptr<Session> s(new Session);
    s->start();  // on failure its destructor cleans up
    *current = s;
    return s;
}

std::shared_ptr<Session> Session::Current()
{
    return current ? *current : nullptr;
}

void Session::Shutdown()
{
    if (!current || !*current) return;
    (*current)->shutDown_ = true;
    (*current)->stop();
    current->reset();
}

Session::Session()
    : generation_(++lastGeneration)
{
}

Session::~Session()
{
    stop();
}

QString Session::lostMessage() const
{
    if (shutDown_) return QStringLiteral("La aplicacion de hojas de calculo (LibreOffice Calc) ya fue cerrada");
    if (killedByWatchdog_)
        return QStringLiteral("La aplicacion de hojas de calculo (LibreOffice Calc) no respondio en %1 segundos y fue detenida")
            .arg(QString::number(limit_.count() / 1000.0));
    return QStringLiteral("La aplicacion de hojas de calculo (LibreOffice Calc) se cerro inesperadamente");
}

void Session::Abandon()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (reaped_ || pid_ <= 0) return;
    abandoned_ = true;
    ::kill(pid_, SIGKILL);
}

void Session::throwLost()
{
    lost_ = true;
    throw rtl::EOleError(lostMessage());
}

bool Session::alive()
{
    if (!lost_ && *bridgeGone_) lost_ = true;
    return !lost_;
}

bool Session::running()
{
    if (alive() && reapIfEnded()) lost_ = true;
    return !lost_;
}

// True when the process has ended (it is reaped here, once).
bool Session::reapIfEnded()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (reaped_ || pid_ <= 0) return true;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
}

void Session::start()
{
    const QString program = programPath();
    const QFileInfo fi(program);
    if (!fi.exists()) throw rtl::EOleError(cannotStart(QStringLiteral("no esta instalada (falta %1)").arg(program)));
    if (!fi.isFile() || !fi.isExecutable())
        throw rtl::EOleError(cannotStart(QStringLiteral("%1 no es un programa ejecutable").arg(program)));
    limit_ = callLimit();
    localContext();
    // The bridge writes to the office's pipe without guarding against a peer that just died,
    // which would end this program by SIGPIPE; the write's error is handled as a lost office.
    // Ignored even over a handler already set (a test harness sets one that ends the process).
    ::signal(SIGPIPE, SIG_IGN);
    // Likewise a file size limit fails our copy of a workbook with EFBIG instead of ending us.
    struct sigaction fsize = {};
    if (::sigaction(SIGXFSZ, nullptr, &fsize) == 0 && fsize.sa_handler == SIG_DFL) ::signal(SIGXFSZ, SIG_IGN);

    // The profile, the pipe and every file the office writes stay in a folder of our own.
    privateDir_ = PrivateFolderPath();
    if (const QString bad = PreparePrivateFolder(privateDir_); !bad.isEmpty()) throw rtl::EOleError(cannotStart(bad));
    RemoveStaleSessions(privateDir_);
    SessionFolder folder = NewSessionFolder(privateDir_);
    if (folder.path.isEmpty())
        throw rtl::EOleError(cannotStart(QStringLiteral("no se pudo crear su carpeta en '%1': %2")
                                             .arg(privateDir_, CauseOfErrno(errno, FileUse::Write))));
    rootDir_ = folder.path;
    folderLock_ = folder.lock;
    QDir(rootDir_).mkpath(QStringLiteral("profile/user"));
    QDir(rootDir_).mkpath(QStringLiteral("tmp"));
    writeProfileSettings(rootDir_ + QStringLiteral("/profile/user/registrymodifications.xcu"));
    // The office puts its pipes' sockets in /tmp (or /var/tmp) whenever it can write there, and
    // in the folder OSL_SOCKET_PATH names only when it cannot; the name is not to be guessed.
    pipeName_ = NewPipeName();
    rtl::Bootstrap::set("OSL_SOCKET_PATH", toOU(rootDir_));
    isolatePipe_ = PipeFitsIn(rootDir_);
    if (!isolatePipe_) tellPipesShared(QStringLiteral("la ruta de la carpeta privada '%1' es demasiado larga").arg(privateDir_));

    watchdog_ = std::thread([this] { watchdogLoop(); });
    launch();
    connect();
}

void Session::launch()
{
    const QByteArray profileUrl = QUrl::fromLocalFile(rootDir_ + QStringLiteral("/profile")).toEncoded();
    const std::vector<QByteArray> args = {
        QFile::encodeName(programPath()),
        "--headless",
        "--invisible",
        "--nologo",
        "--norestore",
        "--nodefault",
        "--nolockcheck",
        "-env:UserInstallation=" + profileUrl,
        "--accept=pipe,name=" + pipeName_.toLatin1() + ";urp;StarOffice.ComponentContext",
    };
    // Its temporary files go below our folder, so they go with it whatever way it ends.
    std::vector<QByteArray> env;
    for (char** e = environ; e && *e; ++e) {
        const QByteArray kv(*e);
        if (kv.startsWith("URE_BOOTSTRAP=") || kv.startsWith("TMPDIR=") || kv.startsWith("OSL_SOCKET_PATH=")) continue;
        env.push_back(kv);
    }
    env.push_back("TMPDIR=" + QFile::encodeName(rootDir_ + QStringLiteral("/tmp")));
    env.push_back("OSL_SOCKET_PATH=" + QFile::encodeName(rootDir_));

    for (;;) {
        const PipeIsolation iso = isolatePipe_ ? PreparePipeIsolation(rootDir_) : PipeIsolation();
        const Launched l = LaunchProcess(args, env, isolatePipe_ ? &iso : nullptr);
        if (l.pid < 0) throw rtl::EOleError(cannotStart(QString::fromLocal8Bit(strerror(l.error))));
        if (l.isolation == Isolation::Broken) {
            // It ends at once, unable to run anything: again without the namespace.
            ::waitpid(l.pid, nullptr, 0);
            isolatePipe_ = false;
            tellPipesShared(QStringLiteral("este sistema no permite aislarla"));
            continue;
        }
        if (l.isolation == Isolation::Unchanged) tellPipesShared(QStringLiteral("este sistema no permite aislarla"));
        isolated_ = l.isolation == Isolation::Isolated;
        std::lock_guard<std::mutex> lk(mutex_);
        pid_ = l.pid;
        reaped_ = false;
        return;
    }
}

void Session::connect()
{
    const auto deadline = steady_clock::now() + std::max(limit_, milliseconds(30000));
    int restarts = 0;
    Reference<css::connection::XConnection> conn;
    try {
        for (;;) {
            // Only where our office listens, and only to it.
            const QString path = OfficePipePath(rootDir_, pipeName_, isolated_);
            bool otherUser = false;
            if ((conn = ConnectOfficePipe(path, pid_, &otherUser)).is()) break;
            // Taken before the office came to it: the office cannot make its pipe.
            if (otherUser)
                throw rtl::EOleError(cannotStart(QStringLiteral("otro usuario ocupa su canal de comunicacion '%1'").arg(path)));
            int status = 0;
            pid_t r;
            {
                std::lock_guard<std::mutex> lk(mutex_);
                r = ::waitpid(pid_, &status, WNOHANG);
                if (r == pid_) reaped_ = true;
            }
            if (r == pid_) {
                const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                if (code == kRestartExitCode && ++restarts <= 3) {
                    launch();
                    continue;
                }
                if (code == 127) throw rtl::EOleError(cannotStart(QStringLiteral("no se pudo ejecutar %1").arg(programPath())));
                if (isolated_) {
                    // A mount layout the namespace did not foresee may be what it could not bear.
                    isolatePipe_ = false;
                    tellPipesShared(QStringLiteral("no pudo arrancar aislada"));
                    launch();
                    continue;
                }
                throw rtl::EOleError(cannotStart(QStringLiteral("termino al arrancar (codigo %1)").arg(code)));
            }
            if (steady_clock::now() > deadline) throw rtl::EOleError(cannotStart(QStringLiteral("no responde")));
            std::this_thread::sleep_for(milliseconds(20));
        }
        Watch w(*this);
        Reference<css::bridge::XBridge> bridge = css::bridge::BridgeFactory::create(localContext())
                                                      ->createBridge(rtl::OUString(), "urp", conn, nullptr);
        bridge_ = bridge;
        Reference<css::lang::XComponent>(bridge, UNO_QUERY_THROW)->addEventListener(new BridgeListener(bridgeGone_));
        context_.set(bridge->getInstance("StarOffice.ComponentContext"), UNO_QUERY_THROW);
        serviceManager_ = context_->getServiceManager();
    } catch (const css::uno::Exception& e) {
        throw rtl::EOleError(cannotStart(officeMessage(e)));
    }
    // A killed office leaves its listening sockets behind: noted (here, never on disk) to be
    // removed when it ends.
    socketPaths_ = PipeSocketPaths(pid_);
}

void Session::removeLeftovers()
{
    // Only what is still a socket of ours goes.
    for (const QString& p : std::as_const(socketPaths_)) {
        const QByteArray path = QFile::encodeName(p);
        struct stat st;
        if (::lstat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.constData());
    }
    socketPaths_.clear();
    if (!rootDir_.isEmpty()) RemoveTree(privateDir_, QFileInfo(rootDir_).fileName());
    rootDir_.clear();
    if (folderLock_ >= 0) ::close(folderLock_);  // removed first: no clean-up takes it meanwhile
    folderLock_ = -1;
}

void Session::stop()
{
    if (stopped_) return;
    stopped_ = true;
    bool ending = false;
    if (running() && context_.is()) {
        // Asked to end, the office shuts down in order; a refusal or a hang ends in a kill.
        try {
            Watch w(*this, std::min(limit_, milliseconds(10000)));
            ending = css::frame::Desktop::create(context_)->terminate();
        } catch (const css::lang::DisposedException&) {
            ending = true;  // it went while answering
        } catch (...) {
        }
    }
    context_.clear();
    serviceManager_.clear();
    if (Reference<css::lang::XComponent> c{bridge_, UNO_QUERY}; c.is()) {
        try {
            c->dispose();
        } catch (...) {
        }
    }
    bridge_.clear();
    for (int i = 0; ending && i < 300 && !reapIfEnded(); ++i) std::this_thread::sleep_for(milliseconds(10));
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!reaped_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
        }
        stopWatchdog_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    lost_ = true;
    removeLeftovers();
}

void Session::watchdogLoop()
{
    const auto poll = std::clamp(limit_ / 10, milliseconds(10), milliseconds(500));
    std::unique_lock<std::mutex> lk(mutex_);
    while (!stopWatchdog_) {
        wake_.wait_for(lk, poll);
        if (stopWatchdog_) break;
        if (depth_.load() > 0 && nowNs() > deadline_.load() && !reaped_ && pid_ > 0) {
            killedByWatchdog_ = true;
            ::kill(pid_, SIGKILL);
        }
    }
}

Session::Watch::Watch(Session& s, std::chrono::milliseconds limit)
    : s_(s)
{
    // Only the main thread marks its calls (rows fetched ahead in the background are waited
    // for under a mark): depth_ changes nowhere else.
    if (s_.depth_.load() == 0) {
        const auto l = limit.count() > 0 ? limit : s_.limit_;
        s_.deadline_.store(nowNs() + duration_cast<nanoseconds>(l).count());
    }
    s_.depth_.fetch_add(1);
}

Session::Watch::~Watch()
{
    s_.depth_.fetch_sub(1);
}

} // namespace office::detail
