#include "platform/office/session.h"

#include "platform/office/officemessages.h"
#include "platform/office/pipefolder.h"
#include "platform/office/privatefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QUrl>

#include <cppuhelper/bootstrap.hxx>
#include <rtl/bootstrap.hxx>
#include <cppuhelper/implbase1.hxx>

#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/connection/Connector.hpp>
#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/connection/XConnection.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/lang/XEventListener.hpp>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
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
constexpr int kNoNamespaceExitCode = 126;  // our child could not set up the office's namespace
const char kDefaultProgram[] = "/usr/lib/libreoffice/program/soffice.bin";
const char kFundamentalRc[] = "vnd.sun.star.pathname:/usr/lib/libreoffice/program/fundamentalrc";

// Objects of an office that ended keep it (stopped) for their error messages.
std::shared_ptr<Session>* current = nullptr;
std::uint64_t lastGeneration = 0;

QString cannotStart(const QString& why)
{
    return QStringLiteral("No se puede iniciar la aplicacion de hojas de calculo (LibreOffice Calc): ") + why;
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
    if (*current && (*current)->running()) {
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
    rootDir_ = NewSessionFolder(privateDir_);
    if (rootDir_.isEmpty())
        throw rtl::EOleError(cannotStart(QStringLiteral("no se pudo crear su carpeta en '%1': %2")
                                             .arg(privateDir_, CauseOfErrno(errno, FileUse::Write))));
    QDir(rootDir_).mkpath(QStringLiteral("profile/user"));
    QDir(rootDir_).mkpath(QStringLiteral("tmp"));
    writeProfileSettings(rootDir_ + QStringLiteral("/profile/user/registrymodifications.xcu"));
    // The office puts its pipe's socket in /tmp (or /var/tmp) whenever it can write there, and
    // in the folder OSL_SOCKET_PATH names only when it cannot; the name is not to be guessed.
    pipeName_ = QStringLiteral("tarvelo_%1_%2_%3")
                    .arg(::getpid())
                    .arg(generation_)
                    .arg(QRandomGenerator::global()->generate64(), 0, 16);
    rtl::Bootstrap::set("OSL_SOCKET_PATH", toOU(rootDir_));
    isolatePipe_ = PipeFitsIn(rootDir_);

    watchdog_ = std::thread([this] { watchdogLoop(); });
    launch();
    connect();
}

// Forks and execs the office. The child dies with us (PR_SET_PDEATHSIG), which is tied to
// the forking thread: callers are on the main thread.
void Session::launch()
{
    const QByteArray program = QFile::encodeName(programPath());
    const QByteArray profileUrl = QUrl::fromLocalFile(rootDir_ + QStringLiteral("/profile")).toEncoded();
    std::vector<QByteArray> args = {
        program,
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

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const PipeIsolation iso = PreparePipeIsolation(rootDir_);
    const bool isolate = isolatePipe_;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw rtl::EOleError(cannotStart(QString::fromLocal8Bit(strerror(errno))));
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (isolate && IsolatePipe(iso) == Isolation::Broken) ::_exit(kNoNamespaceExitCode);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // after the namespace, which would reset it
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    std::lock_guard<std::mutex> lk(mutex_);
    pid_ = pid;
    reaped_ = false;
}

void Session::connect()
{
    const auto deadline = steady_clock::now() + std::max(limit_, milliseconds(30000));
    int restarts = 0;
    Reference<css::connection::XConnection> conn;
    try {
        auto connector = css::connection::Connector::create(localContext());
        const rtl::OUString desc = toOU(QStringLiteral("pipe,name=") + pipeName_);
        for (;;) {
            // In our folder when the office got its namespace, else in /tmp.
            if ((conn = ConnectPipeInFolder(rootDir_, pipeName_)).is()) break;
            try {
                conn = connector->connect(desc);
                break;
            } catch (const css::connection::NoConnectException&) {
            }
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
                if (code == kNoNamespaceExitCode && isolatePipe_) {
                    isolatePipe_ = false;
                    launch();
                    continue;
                }
                if (code == 127) throw rtl::EOleError(cannotStart(QStringLiteral("no se pudo ejecutar %1").arg(programPath())));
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
    collectSocketPaths();
}

// A killed office leaves its listening sockets behind: the ones the kernel lists as its own
// are noted (here, never on disk) to be removed when it ends.
void Session::collectSocketPaths()
{
    QSet<QByteArray> inodes;
    const QDir fdDir(QStringLiteral("/proc/%1/fd").arg(pid_));
    for (const QString& fd : fdDir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        QByteArray link(256, '\0');
        const ssize_t n = ::readlink(QFile::encodeName(fdDir.filePath(fd)).constData(), link.data(), link.size());
        if (n <= 0) continue;
        link.truncate(n);
        if (link.startsWith("socket:[")) inodes.insert(link.mid(8, link.size() - 9));
    }
    QFile unix(QStringLiteral("/proc/net/unix"));
    if (!unix.open(QIODevice::ReadOnly)) return;
    for (const QByteArray& line : unix.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 8 || !inodes.contains(f[6])) continue;
        const QString path = QFile::decodeName(f[7]);
        if (QFileInfo(path).fileName().startsWith(QLatin1String("OSL_PIPE_"))) socketPaths_.append(path);
    }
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
