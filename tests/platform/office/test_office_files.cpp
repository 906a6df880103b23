// Where the office keeps its files and how saved workbooks reach the user's folder: nothing of
// anyone else is touched, nothing of the office lands beside the user's files, and a failed
// save names its cause. The process runs in a mount namespace of its own when the machine
// allows it, so small or read-only file systems can be mounted for the failure cases.
#include "platform/automation/automation.h"
#include "platform/office/officemessages.h"
#include "platform/office/office.h"
#include "platform/office/officeprocess.h"
#include "platform/office/privatefolder.h"
#include "platform/rtl/errors.h"
#include "tests/common/testenv.h"
#include "failingsync.h"
#include "officecalls.h"
#include "xlsxfixture.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include <cstddef>
#include <cstdio>

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using automation::Variant;
using namespace officecalls;

namespace {

bool canMount = false;  // set in main, before any thread starts

QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// A process id that no process has any more.
pid_t deadPid()
{
    const pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
}

dev_t deviceOf(const QString& path)
{
    struct stat st = {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_dev;
}

bool mountTmpfs(const QString& dir, const QByteArray& options)
{
    return ::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, options.constData()) == 0;
}

// A folder that even root cannot write into: immutable for root, mode 0555 for others.
bool makeUnwritable(const QString& dir, bool on)
{
    if (::geteuid() != 0) return ::chmod(QFile::encodeName(dir).constData(), on ? 0555 : 0755) == 0;
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

// The licence files a save may leave in the folder: each complete, nothing else beside them.
void checkOnlyCompleteLicences(const QString& dir, const QString& marker)
{
    static const QRegularExpression licence(QStringLiteral("^licencia-\\d+\\.xls$"));
    const QStringList all = entries(dir);
    for (const QString& name : all) QVERIFY2(licence.match(name).hasMatch(), qPrintable(all.join(QLatin1Char(' '))));
    Variant app = newApp();
    for (const QString& name : all) {
        openBook(app, QDir(dir).filePath(name));
        QCOMPARE(firstSheet(app).Get(QStringLiteral("Cells"), {1, 1}).toString(), marker);
        app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("close"));
    }
    app.Method(QStringLiteral("quit"));
}

const char kMarker[] = "licencia completa";

// Fills a workbook with enough cells that its save takes a while.
void fill(const Variant& sheet)
{
    sheet.Put(QStringLiteral("Cells"), {1, 1, QString::fromLatin1(kMarker)});
    for (int r = 2; r <= 400; ++r)
        for (int c = 1; c <= 20; ++c) sheet.Put(QStringLiteral("Cells"), {r, c, QStringLiteral("celda %1 %2").arg(r).arg(c)});
}

// The child of killedToolLeavesNoDebris: saves licences until it is killed.
int saveUntilKilled(const QString& input, const QString& dir)
{
    office::RegisterExcelServer();
    Variant app = newApp();
    for (int n = 1;; ++n) {
        openBook(app, input);
        fill(firstSheet(app));
        Variant book = app.Method(QStringLiteral("ActiveWorkbook"));
        book.Method(QStringLiteral("SaveAs"), {QDir(dir).filePath(QStringLiteral("licencia-%1.xls").arg(n))});
        book.Method(QStringLiteral("close"));
    }
}

// The child of saveIntoAFolderOneMayNotList: saves the input, marked, at `target` and prints
// what the save answered.
int saveAs(const QString& input, const QString& target)
{
    office::RegisterExcelServer();
    const QString msg = oleError([&] {
        Variant app = newApp();
        openBook(app, input);
        firstSheet(app).Put(QStringLiteral("Cells"), {1, 1, QString::fromLatin1(kMarker)});
        app.Method(QStringLiteral("ActiveWorkbook")).Method(QStringLiteral("SaveAs"), {target});
        app.Method(QStringLiteral("quit"));
    });
    std::printf("%s\n", qPrintable(msg));
    return 0;
}

// The child of officePipesStayPrivate: starts the office `times` times and prints where its
// pipes are each time.
int startOffice(const QString& input, int times)
{
    office::RegisterExcelServer();
    for (int i = 0; i < times; ++i) {
        const QString msg = oleError([&] {
            Variant app = newApp();
            openBook(app, input);
            const QStringList pipes = office::detail::PipeSocketPaths(pid_t(office::OfficeProcessId()));
            std::printf("pipes %s\n", qPrintable(pipes.join(QLatin1Char(' '))));
            app.Method(QStringLiteral("quit"));
        });
        if (msg != QLatin1String("<no error>")) {
            std::printf("error %s\n", qPrintable(msg));
            return 1;
        }
        automation::ReleaseServices();
    }
    return 0;
}

// The child of officePipesStayPrivate that plays another local user: it watches the process
// list for the office whose profile lies in `privateDir`, binds that office's pipe name in /tmp
// before the office is up, and once its input ends tells whether anyone connected or wrote to
// it and whether its socket is still in place.
int squatPipe(const QByteArray& privateDir, const QByteArray& uid)
{
    std::printf("watching\n");
    std::fflush(stdout);
    const QByteArray profile = "-env:UserInstallation=file://" + privateDir + '/';
    const QByteArray accept = "--accept=pipe,name=";
    QByteArray path;
    while (path.isEmpty()) {
        pollfd in = {0, POLLIN, 0};
        if (::poll(&in, 1, 2) > 0) return 1;  // ended before any office came
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            const QList<QByteArray> args = testenv::readFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0');
            if (!std::any_of(args.begin(), args.end(), [&](const QByteArray& a) { return a.startsWith(profile); })) continue;
            for (const QByteArray& a : args)
                if (a.startsWith(accept)) path = "/tmp/OSL_PIPE_" + uid + '_' + a.mid(accept.size(), a.indexOf(';') - accept.size());
        }
    }
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct stat bound = {};
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0 ||
        ::lstat(path.constData(), &bound) != 0) {
        std::printf("taken %s\n", path.constData());
        return 1;
    }
    std::printf("bound %s\n", path.constData());
    std::fflush(stdout);
    std::vector<pollfd> fds = {{0, POLLIN, 0}, {listener, POLLIN, 0}};
    int connections = 0;
    long long bytes = 0;
    for (;;) {
        ::poll(fds.data(), fds.size(), -1);
        char buf[4096];
        if (fds[0].revents && ::read(0, buf, sizeof buf) <= 0) break;
        if (fds[1].revents) {
            ++connections;
            fds.push_back({::accept(listener, nullptr, nullptr), POLLIN, 0});
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                bytes += n;
                continue;
            }
            ::close(fds[i].fd);
            fds.erase(fds.begin() + std::ptrdiff_t(i--));
        }
    }
    struct stat now = {};
    const bool kept = ::lstat(path.constData(), &now) == 0 && now.st_ino == bound.st_ino;
    std::printf("connections %d bytes %lld kept %d\n", connections, bytes, int(kept));
    ::unlink(path.constData());
    return 0;
}

// As a container's default rules do: no namespace of any kind, for this process and its children.
void forbidNamespaces()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) ::_exit(99);
}

using testenv::becomeOtherUser;
using testenv::kOtherUser;

// Whether another user than root may make a user namespace here.
bool othersMayMakeUserNamespaces()
{
    const pid_t p = ::fork();
    if (p == 0) {
        becomeOtherUser();
        ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(p, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The longest path of the runtime folder whose private folder still holds the office's pipes,
// for `uid`: "<runtime>/tarvelo/XXXXXX/OSL_PIPE_<uid>_SingleOfficeIPC_<up to 32 hex digits>"
// within a socket's limit (one byte of it for the final zero).
int longestRuntimePath(uid_t uid)
{
    const int pipe = 9 + int(QByteArray::number(uint(uid)).size()) + 17 + 32;
    return int(sizeof(sockaddr_un::sun_path)) - 1 - pipe - 1 - 7 - 8;
}

const QString kSharedNotice = QStringLiteral(
    "Aviso: la aplicacion de hojas de calculo (LibreOffice Calc) crea sus canales de comunicacion en la carpeta "
    "compartida /tmp: ");

} // namespace

class TestOfficeFiles : public QObject {
    Q_OBJECT

    QTemporaryDir runtime_{QStringLiteral("/tmp/tv-XXXXXX")};  // $XDG_RUNTIME_DIR, short as the real one
    QTemporaryDir work_;
    QString input_;
    std::vector<std::unique_ptr<QTemporaryDir>> shm_;

    QString privateFolder() const { return runtime_.filePath(QStringLiteral("tarvelo")); }

    // A folder on another file system than the private folder, or an empty text.
    QString otherFileSystem(QTemporaryDir& holder)
    {
        const QString dir = holder.filePath(QStringLiteral("otro"));
        QDir().mkpath(dir);
        if (canMount && mountTmpfs(dir, "size=16m")) return dir;
        shm_.push_back(std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/tarvelo-prueba-XXXXXX")));
        const QTemporaryDir& shm = *shm_.back();
        if (shm.isValid() && deviceOf(shm.path()) != deviceOf(privateFolder())) return shm.path();
        return QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(runtime_.isValid() && work_.isValid());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
        office::RegisterExcelServer();
        xlsxfixture::Workbook wb;
        wb.text(1, 1, QStringLiteral("entrada"));
        input_ = work_.filePath(QStringLiteral("entrada.xlsx"));
        wb.save(input_);
    }

    void cleanupTestCase()
    {
        automation::ReleaseServices();
        shm_.clear();
        // The office's folder goes with it, and the next start took the killed ones'.
        QCOMPARE(entries(privateFolder()), QStringList());
    }

    // Messages as the office words them on this machine: the user reads a cause, never a code
    // or a source position.
    void officeMessagesBecomePlain_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("write");
        QTest::addColumn<QString>("plain");
        const QString store = QStringLiteral("SfxBaseModel::impl_store <file:///tmp/x/.~x.xls.f5.tmp> failed: ");
        const QString at = QStringLiteral(" at ./sfx2/source/doc/sfxbasemodel.cxx:3207");
        QTest::newRow("access on a save") << store + QStringLiteral("0x507(Error Area:Io Class:Access Code:7)") + at << true
                                          << QStringLiteral("no tiene permiso de escritura");
        QTest::newRow("out of space") << store + QStringLiteral("0x909(Error Area:Io Class:Space Code:9)") + at << true
                                      << QStringLiteral("no queda espacio en el disco");
        QTest::newRow("general on a save") << store + QStringLiteral("0x20d(Error Area:Io Class:General Code:13)") + at << true
                                           << QStringLiteral("la aplicacion de hojas de calculo no pudo escribir el archivo");
        QTest::newRow("calc's own code, two positions")
            << store + QStringLiteral("0x40b02(Error Area:Sc Class:Read Code:2)") + at + QStringLiteral(" at ./sfx2/source/doc/sfxbasemodel.cxx:1783")
            << false << QStringLiteral("la aplicacion de hojas de calculo no pudo leer el archivo");
        QTest::newRow("bare code on a load") << QStringLiteral("SfxBaseModel::handleLoadError: 0x0x11b") << false
                                             << QStringLiteral("la aplicacion de hojas de calculo no pudo leer el archivo");
        QTest::newRow("no code, two positions") << QStringLiteral("no se puede") + at + at << false << QStringLiteral("no se puede");
    }

    void officeMessagesBecomePlain()
    {
        QFETCH(QString, message);
        QFETCH(bool, write);
        QFETCH(QString, plain);
        using namespace office::detail;
        QCOMPARE(PlainOfficeMessage(message, write ? FileUse::Write : FileUse::Read), plain);
    }

    void privateFolderIsMadeForTheUserAlone()
    {
        automation::ReleaseServices();
        QDir(privateFolder()).removeRecursively();
        Variant app = newApp();
        openBook(app, input_);
        struct stat st = {};
        QCOMPARE(::lstat(QFile::encodeName(privateFolder()).constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
        QCOMPARE(st.st_uid, ::geteuid());
        // Its pipes too, where the office can be given a namespace of its own.
        const QStringList folders = QDir(privateFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(folders.size(), 1);
        const QString session = QDir(privateFolder()).filePath(folders.first());
        const QStringList pipes = office::detail::PipeSocketPaths(pid_t(office::OfficeProcessId()));
        QCOMPARE(pipes.size(), 2);
        for (const QString& pipe : pipes)
            QVERIFY2(pipe.startsWith((canMount ? session : QStringLiteral("/tmp")) + QLatin1Char('/')), qPrintable(pipe));
        app.Method(QStringLiteral("quit"));
    }

    // Every pipe of the office lies in the private folder on any ordinary machine: the longest
    // runtime folder a ten-digit user id leaves still holds them, and so does a /tmp mounted
    // in any way. Where they cannot (a longer path, no namespace allowed) they lie in /tmp, the
    // user is told once, and they go when the office ends. Another user who binds the pipe's
    // name in /tmp first gets no byte: the tool never looks there when the office has its
    // namespace, and without it the start fails with the cause.
    void officePipesStayPrivate_data()
    {
        QTest::addColumn<QString>("runtime");  // "none", "short", "longest" or "longer"
        QTest::addColumn<qulonglong>("tmpFlags");  // a tmpfs mounted on /tmp with these, when not 0
        QTest::addColumn<bool>("otherUser");
        QTest::addColumn<bool>("noNamespaces");
        QTest::addColumn<QString>("notice");  // what the user is told, or nothing: the pipes are private
        QTest::addColumn<bool>("squatted");  // another user binds the pipe's name in /tmp before the office
        const QString tooLong = QStringLiteral("la ruta de la carpeta privada '%1' es demasiado larga");
        const QString none = QStringLiteral("este sistema no permite aislarla");
        QTest::newRow("the longest runtime folder that holds them") << "longest" << 0ULL << false << false << QString() << false;
        QTest::newRow("one character longer") << "longer" << 0ULL << false << false << tooLong << false;
        QTest::newRow("no namespace allowed, as in a container") << "short" << 0ULL << false << true << none << false;
        QTest::newRow("another user holds the pipe's name in /tmp") << "short" << 0ULL << false << false << QString() << true;
        QTest::newRow("another user holds the pipe's name in /tmp, no namespace allowed")
            << "short" << 0ULL << false << true << none << true;
        QTest::newRow("/tmp strictatime and nothing else, no runtime folder")
            << "none" << qulonglong(MS_STRICTATIME) << false << false << QString() << false;
        QTest::newRow("/tmp strictatime and nodiratime, another user")
            << "none" << qulonglong(MS_STRICTATIME | MS_NODIRATIME) << true << false << QString() << false;
        QTest::newRow("/tmp nosuid nodev noexec noatime, another user")
            << "none" << qulonglong(MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME) << true << false << QString() << false;
    }

    void officePipesStayPrivate()
    {
        QFETCH(QString, runtime);
        QFETCH(qulonglong, tmpFlags);
        QFETCH(bool, otherUser);
        QFETCH(bool, noNamespaces);
        QFETCH(QString, notice);
        QFETCH(bool, squatted);
        if (squatted && ::geteuid() != 0) QSKIP("only root can bind a socket as another user here");
        if (tmpFlags && !canMount) QSKIP("no mount namespace here: cannot mount a /tmp of its own");
        if (otherUser && !othersMayMakeUserNamespaces()) QSKIP("this machine allows other users no user namespace");
        automation::ReleaseServices();  // /tmp may change below it
        const QByteArray input = testenv::readFile(input_);
        // A /tmp of its own hides this program when it lies below /tmp (a clone there, say): the
        // child then runs from a copy in /var/tmp, which stays in sight (and may be executed).
        std::unique_ptr<QTemporaryDir> programHolder;
        const QString program = tmpFlags ? testenv::programOutsideTmp(programHolder) : QCoreApplication::applicationFilePath();
        QVERIFY(!program.isEmpty());
        QTemporaryDir runtimeHolder(QStringLiteral("/tmp/tv-XXXXXX"));
        auto unmount = qScopeGuard([&] {
            if (tmpFlags) ::umount2("/tmp", MNT_DETACH);
        });
        if (tmpFlags) QVERIFY(::mount("tmpfs", "/tmp", "tmpfs", tmpFlags, "mode=1777") == 0);
        const QString copy = QStringLiteral("/tmp/entrada-%1.xlsx").arg(QRandomGenerator::global()->generate(), 0, 16);
        testenv::writeFile(copy, input);
        QVERIFY(::chmod(QFile::encodeName(copy).constData(), 0644) == 0);
        auto removeCopy = qScopeGuard([&] { QFile::remove(copy); });

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("TMPDIR"));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
        const uid_t uid = otherUser ? kOtherUser : ::geteuid();
        QString privateDir = QStringLiteral("/tmp/tarvelo-%1").arg(uid);
        if (runtime != QLatin1String("none")) {
            QString dir = runtimeHolder.path();
            const int longest = longestRuntimePath(uid);
            const int length = runtime == QLatin1String("longest") ? longest : longest + 1;
            if (runtime != QLatin1String("short")) {
                if (length < dir.size() + 2) QSKIP("no runtime folder this short can be made below /tmp");
                dir += QLatin1Char('/') + QString(length - dir.size() - 1, QLatin1Char('r'));
                QVERIFY(QDir().mkpath(dir));
                QCOMPARE(dir.size(), length);
            }
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
            privateDir = dir + QStringLiteral("/tarvelo");
        }
        if (notice.contains(QLatin1String("%1"))) notice = notice.arg(privateDir);
        if (!notice.isEmpty()) notice = kSharedNotice + notice;
        const bool refused = squatted && !notice.isEmpty();  // the office's pipe would lie in /tmp

        QProcess squatter;
        if (squatted) {
            squatter.setChildProcessModifier([] { becomeOtherUser(); });
            squatter.start(program, {QStringLiteral("--squat-pipe"), privateDir, QString::number(uid)});
            QVERIFY(squatter.waitForReadyRead(30000));  // watching before the office starts
        }
        // Ended by its input, it removes its socket whatever happens here.
        auto endSquat = qScopeGuard([&] {
            squatter.closeWriteChannel();
            squatter.waitForFinished(30000);
        });

        QProcess child;
        child.setProcessEnvironment(env);
        child.setChildProcessModifier([otherUser, noNamespaces] {
            if (noNamespaces) forbidNamespaces();
            if (otherUser) becomeOtherUser();
        });
        child.start(program, {QStringLiteral("--start-office"), copy, QStringLiteral("2")});
        QVERIFY(child.waitForFinished(120000));
        const QStringList out = QString::fromLocal8Bit(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QStringList err = QString::fromLocal8Bit(child.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == (refused ? 1 : 0),
                 qPrintable(out.join(QLatin1Char('\n')) + QLatin1Char('\n') + err.join(QLatin1Char('\n'))));
        QCOMPARE(err.filter(QStringLiteral("Aviso")), notice.isEmpty() ? QStringList() : QStringList{notice});
        QCOMPARE(entries(privateDir), QStringList());
        if (squatted) {
            endSquat.dismiss();
            squatter.closeWriteChannel();
            QVERIFY(squatter.waitForFinished(30000));
            const QStringList said = QString::fromLocal8Bit(squatter.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            QVERIFY2(said.size() == 3 && said[1].startsWith(QLatin1String("bound /tmp/")), qPrintable(said.join(QLatin1Char('\n'))));
            // Without its namespace the office itself knocks there (to find whether it already
            // runs), and says nothing.
            QVERIFY2(said[2].endsWith(QLatin1String(" bytes 0 kept 1")), qPrintable(said[2]));
            if (!refused) QCOMPARE(said[2], QStringLiteral("connections 0 bytes 0 kept 1"));
            if (refused) {
                QCOMPARE(out, QStringList{QStringLiteral("error No se puede iniciar la aplicacion de hojas de calculo "
                                                         "(LibreOffice Calc): otro usuario ocupa su canal de comunicacion '%1'")
                                              .arg(said[1].mid(6))});
                return;
            }
        }
        QCOMPARE(out.size(), 2);  // two starts
        const QString where = notice.isEmpty() ? privateDir + QLatin1Char('/') : QStringLiteral("/tmp/OSL_PIPE_");
        int longestPipe = 0;
        for (const QString& line : out) {
            const QStringList pipes = line.mid(6).split(QLatin1Char(' '));
            QCOMPARE(pipes.size(), 2);  // ours, and the office's own
            for (const QString& pipe : pipes) {
                QVERIFY2(pipe.startsWith(where), qPrintable(pipe));
                QVERIFY2(!QFileInfo::exists(pipe), qPrintable(pipe));  // gone with the office
                longestPipe = std::max(longestPipe, int(QFile::encodeName(pipe).size()));
            }
        }
        qInfo("longest pipe path %d bytes, in a private folder of %d", longestPipe, int(privateDir.size()));
    }

    // A socket of the same user at the pipe's path that another process holds gets closed with
    // no byte sent, and stays where it is.
    void pipePeerIsChecked_data()
    {
        QTest::addColumn<bool>("office");  // the listener is the process the tool started
        QTest::newRow("the office's process") << true;
        QTest::newRow("another process of the same user") << false;
    }

    void pipePeerIsChecked()
    {
        QFETCH(bool, office);
        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("OSL_PIPE_prueba")));
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::copy(path.begin(), path.end(), addr.sun_path);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto closeListener = qScopeGuard([&] { ::close(listener); });
        QVERIFY(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener, 1) == 0);
        bool otherUser = true;
        const auto conn = office::detail::ConnectOfficePipe(QFile::decodeName(path), office ? ::getpid() : deadPid(), &otherUser);
        QVERIFY(!otherUser);
        QCOMPARE(conn.is(), office);
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        QVERIFY(peer >= 0);
        char byte = 0;
        // Still open from the office's side; closed and silent from the other's.
        QCOMPARE(::recv(peer, &byte, 1, MSG_DONTWAIT), office ? ssize_t(-1) : ssize_t(0));
        ::close(peer);
        struct stat st = {};
        QVERIFY(::lstat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode));
    }

    void unsafePrivateFolderIsRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("phrase");
        QTest::newRow("a link to a folder of ours") << QStringLiteral("link") << QStringLiteral("es un enlace simbolico");
        QTest::newRow("open to others") << QStringLiteral("0755") << QStringLiteral("tiene permisos 0755 (deben ser 0700)");
        QTest::newRow("a file") << QStringLiteral("file") << QStringLiteral("no es una carpeta");
        QTest::newRow("another user's") << QStringLiteral("owner") << QStringLiteral("pertenece a otro usuario");
    }

    void unsafePrivateFolderIsRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QString, phrase);
        automation::ReleaseServices();
        QTemporaryDir runtime;
        const QString folder = runtime.filePath(QStringLiteral("tarvelo"));
        const QString victim = runtime.filePath(QStringLiteral("ajena"));
        testenv::writeFile(victim + QStringLiteral("/datos.txt"), "datos");
        const QByteArray f = QFile::encodeName(folder);
        if (kind == QLatin1String("link")) {
            QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0700) == 0);
            QVERIFY(::symlink(QFile::encodeName(victim).constData(), f.constData()) == 0);
        } else if (kind == QLatin1String("file")) {
            testenv::writeFile(folder, "x");
        } else {
            QVERIFY(::mkdir(f.constData(), 0700) == 0);
            if (kind == QLatin1String("0755")) QVERIFY(::chmod(f.constData(), 0755) == 0);
            if (kind == QLatin1String("owner") && ::chown(f.constData(), 65534, 65534) != 0)
                QSKIP("only root can give a folder to another user");
        }
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        const QString msg = oleError([] { automation::CreateOleObject(QStringLiteral("Excel.Application")); });
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
        QCOMPARE(msg, QStringLiteral("No se puede iniciar la aplicacion de hojas de calculo (LibreOffice Calc): "
                                     "la carpeta privada '%1' no es segura: %2")
                          .arg(folder, phrase));
        QCOMPARE(office::OfficeProcessId(), 0);
        QCOMPARE(entries(victim), QStringList{QStringLiteral("datos.txt")});
    }

    // Another local user plants links and lists where the tool used to clean up, or a link in
    // the private folder: what they point at survives an office start.
    void plantedLeftoversSurviveAStart()
    {
        automation::ReleaseServices();
        QTemporaryDir victims;
        auto victim = [&](const QString& name) {
            testenv::writeFile(victims.filePath(name + QStringLiteral("/datos.txt")), "datos");
            return victims.filePath(name);
        };
        const pid_t dead = deadPid();
        const QDir tmp(QDir::tempPath());
        const QDir priv(privateFolder());
        ::mkdir(QFile::encodeName(privateFolder()).constData(), 0700);
        const QString sharedLink = tmp.filePath(QStringLiteral("tarvelo-office-%1-enlace").arg(dead));
        const QString sharedList = tmp.filePath(QStringLiteral("tarvelo-office-%1-lista").arg(dead));
        const QString privateLink = priv.filePath(QStringLiteral("enlace"));
        const QString stale = priv.filePath(QStringLiteral("viejo"));
        const QString alive = priv.filePath(QStringLiteral("vivo"));
        int held = -1;
        const auto unplant = qScopeGuard([&] {
            QFile::remove(sharedLink);
            QDir(sharedList).removeRecursively();
            QFile::remove(privateLink);
            QDir(alive).removeRecursively();
            if (held >= 0) ::close(held);
        });
        QVERIFY(QFile::link(victim(QStringLiteral("a")), sharedLink));
        const QString listed = victims.filePath(QStringLiteral("b/OSL_PIPE_0_listado"));
        testenv::writeFile(listed, "datos");
        testenv::writeFile(sharedList + QStringLiteral("/sockets"), QFile::encodeName(listed));
        QVERIFY(QFile::link(victim(QStringLiteral("c")), privateLink));
        testenv::writeFile(stale + QStringLiteral("/profile/user/registrymodifications.xcu"), "x");
        QVERIFY(QFile::link(victim(QStringLiteral("d")), stale + QStringLiteral("/profile/enlace")));
        QVERIFY(QFile::link(victims.filePath(QStringLiteral("d/datos.txt")), stale + QStringLiteral("/tmp-enlace")));
        QVERIFY(QDir().mkpath(alive));
        // Held as a running program holds its office's folder.
        held = ::open(QFile::encodeName(alive).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0);

        Variant app = newApp();
        openBook(app, input_);
        app.Method(QStringLiteral("quit"));

        for (const char* name : {"a", "c", "d"})
            QCOMPARE(entries(victims.filePath(QString::fromLatin1(name))), QStringList{QStringLiteral("datos.txt")});
        QCOMPARE(testenv::readFile(listed), QByteArray("datos"));
        QVERIFY(!QFileInfo::exists(stale));  // our own leftover, without what its links point at
        QVERIFY(QFileInfo(privateLink).isSymLink());  // a link is no folder of ours: left alone
        QVERIFY(QFileInfo::exists(alive));  // its program still runs
    }

    void saveMovesTheFileIntoPlace_data()
    {
        QTest::addColumn<bool>("otherFs");
        QTest::addColumn<int>("length");
        QTest::newRow("same file system") << false << 10;
        QTest::newRow("same file system, a 240-character name") << false << 240;
        QTest::newRow("another file system") << true << 10;
        QTest::newRow("another file system, a 240-character name") << true << 240;
    }

    void saveMovesTheFileIntoPlace()
    {
        QFETCH(bool, otherFs);
        QFETCH(int, length);
        QTemporaryDir holder(work_.filePath(QStringLiteral("destino-XXXXXX")));
        const QString dir = otherFs ? otherFileSystem(holder) : holder.path();
        if (dir.isEmpty()) QSKIP("no folder on another file system than the private folder: no mount, no /dev/shm");
        const QString name = QString(length, QLatin1Char('p')) + QStringLiteral(".xls");
        const QString target = QDir(dir).filePath(name);
        Variant app = newApp();
        openBook(app, input_);
        firstSheet(app).Put(QStringLiteral("Cells"), {1, 1, QString::fromLatin1(kMarker)});
        app.Method(QStringLiteral("ActiveWorkbook")).Method(QStringLiteral("SaveAs"), {target});
        QCOMPARE(entries(dir), QStringList{name});
        struct stat st = {};
        QCOMPARE(::stat(QFile::encodeName(target).constData(), &st), 0);
        const mode_t mask = ::umask(022);
        ::umask(mask);
        QCOMPARE(st.st_mode & 0777, 0666 & ~mask);
        // Nothing of the save stays in the office's folder either.
        QDirIterator it(privateFolder(), {QStringLiteral("libro-*")}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY2(!it.hasNext(), qPrintable(it.hasNext() ? it.next() : QString()));
        app.Method(QStringLiteral("quit"));
        Variant check = newApp();
        openBook(check, target);
        QCOMPARE(firstSheet(check).Get(QStringLiteral("Cells"), {1, 1}).toString(), QString::fromLatin1(kMarker));
        check.Method(QStringLiteral("quit"));
        if (otherFs && canMount) ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
    }

    void saveFailureNamesTheCause_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("cause");
        QTest::newRow("folder removed") << QStringLiteral("removed") << QStringLiteral("la carpeta no existe");
        QTest::newRow("name too long") << QStringLiteral("long") << QStringLiteral("el nombre es demasiado largo");
        QTest::newRow("no write permission") << QStringLiteral("unwritable") << QStringLiteral("no tiene permiso de escritura");
        QTest::newRow("read-only file system") << QStringLiteral("readonly") << QStringLiteral("el sistema de archivos es de solo lectura");
        QTest::newRow("disk full") << QStringLiteral("full") << QStringLiteral("no queda espacio en el disco");
        QTest::newRow("file size limit") << QStringLiteral("limit") << QStringLiteral("el archivo supera el tamaño maximo permitido");
    }

    void saveFailureNamesTheCause()
    {
        QFETCH(QString, kind);
        QFETCH(QString, cause);
        QTemporaryDir holder(work_.filePath(QStringLiteral("destino-XXXXXX")));
        QString dir = holder.filePath(QStringLiteral("miem"));
        QVERIFY(QDir().mkpath(dir));
        QString name = QStringLiteral("licencia.xls");
        bool mounted = false;
        if (kind == QLatin1String("removed")) {
            QVERIFY(QDir(dir).removeRecursively());
        } else if (kind == QLatin1String("long")) {
            name = QString(300, QLatin1Char('p')) + QStringLiteral(".xls");
        } else if (kind == QLatin1String("unwritable")) {
            if (!makeUnwritable(dir, true)) QSKIP("this file system cannot make a folder unwritable for root");
        } else if (kind == QLatin1String("readonly") || kind == QLatin1String("full")) {
            if (!canMount) QSKIP("no mount namespace here: cannot mount a small or read-only file system");
            QVERIFY(mountTmpfs(dir, kind == QLatin1String("full") ? "size=64k" : "size=1m,ro"));
            mounted = true;
            if (kind == QLatin1String("full")) {
                QFile filler(QDir(dir).filePath(QStringLiteral("relleno")));
                QVERIFY(filler.open(QIODevice::WriteOnly));
                const QByteArray block(4096, 'x');
                while (filler.write(block) == block.size() && filler.flush()) {
                }
            }
        } else if (kind == QLatin1String("limit")) {
            dir = otherFileSystem(holder);
            if (dir.isEmpty()) QSKIP("no folder on another file system: the save is a rename that a size limit does not stop");
            mounted = canMount;
        }
        const QStringList before = QFileInfo::exists(dir) ? entries(dir) : QStringList();
        const QString target = QDir(dir).filePath(name);

        Variant app = newApp();
        Variant book = openBook(app, input_);
        QString msg;
        if (kind == QLatin1String("limit")) {
            struct rlimit old = {};
            ::getrlimit(RLIMIT_FSIZE, &old);
            struct rlimit small = old;
            small.rlim_cur = 1024;
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
            msg = oleError([&] { book.Method(QStringLiteral("SaveAs"), {target}); });
            ::setrlimit(RLIMIT_FSIZE, &old);
        } else {
            msg = oleError([&] { book.Method(QStringLiteral("SaveAs"), {target}); });
        }
        if (kind == QLatin1String("unwritable")) makeUnwritable(dir, false);
        QCOMPARE(msg, QStringLiteral("No se pudo guardar el libro en '%1': %2").arg(target, cause));
        if (QFileInfo::exists(dir)) QCOMPARE(entries(dir), before);
        // The workbook is still there to be saved elsewhere.
        book.Method(QStringLiteral("SaveAs"), {holder.filePath(QStringLiteral("otra.xls"))});
        app.Method(QStringLiteral("quit"));
        if (mounted) ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
    }

    // The disk's answer to the sync of the placed workbook or of its folder. A disk that fails
    // fails the save with its cause, and what was at the target stays as it was; a folder that
    // cannot be synced (as shared folders of virtual machines answer) counts as synced.
    void saveOnADiskWhoseSyncsFail_data()
    {
        QTest::addColumn<bool>("folder");  // the folder's sync answers `error`, else the file's fails
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("cause");  // empty: the save goes through
        const QString failed = QStringLiteral("el disco fallo al escribir el archivo");
        QTest::newRow("the file's sync, a new name") << false << EIO << false << failed;
        QTest::newRow("the file's sync, replacing a file") << false << EIO << true << failed;
        QTest::newRow("the folder's sync, a new name") << true << EIO << false << failed;
        QTest::newRow("the folder's sync, replacing a file") << true << EIO << true << failed;
        QTest::newRow("the folder's sync finds the disk full") << true << ENOSPC << true
                                                                 << QStringLiteral("no queda espacio en el disco");
        QTest::newRow("a folder that cannot be synced (EINVAL), a new name") << true << EINVAL << false << QString();
        QTest::newRow("a folder that cannot be synced (EINVAL), replacing a file") << true << EINVAL << true << QString();
        QTest::newRow("a folder that cannot be synced (ENOTSUP), replacing a file") << true << ENOTSUP << true << QString();
        QTest::newRow("a folder that cannot be synced (EBADF), a new name") << true << EBADF << false << QString();
    }

    void saveOnADiskWhoseSyncsFail()
    {
        QFETCH(bool, folder);
        QFETCH(int, error);
        QFETCH(bool, existing);
        QFETCH(QString, cause);
        if (!canMount || ::geteuid() != 0) QSKIP("only root in a mount namespace of its own mounts a file system here");
        if (::access("/dev/fuse", R_OK | W_OK) != 0) QSKIP("no FUSE on this machine");
        QTemporaryDir holder(work_.filePath(QStringLiteral("destino-XXXXXX")));
        const QString backing = holder.filePath(QStringLiteral("disco"));
        const QString dir = holder.filePath(QStringLiteral("miem"));
        QVERIFY(QDir().mkpath(backing) && QDir().mkpath(dir));
        QVERIFY(mountTmpfs(backing, "size=16m"));  // one that can swap two files
        auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(backing).constData(), MNT_DETACH); });
        failingsync::FileSystem disk(backing, dir);
        QVERIFY(disk.valid());
        const QString target = QDir(dir).filePath(QStringLiteral("licencia.xls"));
        if (existing) testenv::writeFile(target, "la licencia de antes");
        const QStringList before = entries(dir);

        Variant app = newApp();
        Variant book = openBook(app, input_);
        firstSheet(app).Put(QStringLiteral("Cells"), {1, 1, QString::fromLatin1(kMarker)});
        if (folder) disk.folderSyncError = error;
        else disk.failFileSync = true;
        const QString msg = oleError([&] { book.Method(QStringLiteral("SaveAs"), {target}); });
        if (cause.isEmpty()) {
            // In place and whole, the file that was there replaced.
            QCOMPARE(msg, QStringLiteral("<no error>"));
            app.Method(QStringLiteral("quit"));
            QCOMPARE(entries(dir), QStringList{QStringLiteral("licencia.xls")});
            Variant check = newApp();
            openBook(check, target);
            QCOMPARE(firstSheet(check).Get(QStringLiteral("Cells"), {1, 1}).toString(), QString::fromLatin1(kMarker));
            check.Method(QStringLiteral("quit"));
            return;
        }
        QCOMPARE(msg, QStringLiteral("No se pudo guardar el libro en '%1': %2").arg(target, cause));
        QCOMPARE(entries(dir), before);
        if (existing) QCOMPARE(testenv::readFile(target), QByteArray("la licencia de antes"));
        // Once the disk works again the same save goes through.
        disk.folderSyncError = 0;
        disk.failFileSync = false;
        book.Method(QStringLiteral("SaveAs"), {target});
        app.Method(QStringLiteral("quit"));
        QCOMPARE(entries(dir), QStringList{QStringLiteral("licencia.xls")});
        QVERIFY(testenv::readFile(target).startsWith(QByteArray::fromHex("D0CF11E0A1B11AE1")));
    }

    // A folder the user may write to but not list, an ordinary setup: the save goes through as
    // anywhere else. Made by another user than root, whom no mode stops.
    void saveIntoAFolderOneMayNotList_data()
    {
        QTest::addColumn<bool>("otherFs");
        QTest::addColumn<bool>("existing");
        QTest::newRow("same file system, a new name") << false << false;
        QTest::newRow("same file system, replacing a file") << false << true;
        QTest::newRow("another file system, replacing a file") << true << true;
    }

    void saveIntoAFolderOneMayNotList()
    {
        QFETCH(bool, otherFs);
        QFETCH(bool, existing);
        const bool root = ::geteuid() == 0;
        const uid_t uid = root ? kOtherUser : ::geteuid();
        auto own = [&](const QString& path, mode_t mode) {
            const QByteArray p = QFile::encodeName(path);
            return (!root || ::chown(p.constData(), uid, uid) == 0) && ::chmod(p.constData(), mode) == 0;
        };
        // Below /tmp, short: the child's runtime folder must hold the office's pipes.
        QTemporaryDir holder(QStringLiteral("/tmp/tv-XXXXXX"));
        QVERIFY(::chmod(QFile::encodeName(holder.path()).constData(), 0711) == 0);
        const QString runtime = holder.filePath(QStringLiteral("r"));
        QVERIFY(QDir().mkpath(runtime) && own(runtime, 0700));
        const QString input = holder.filePath(QStringLiteral("entrada.xlsx"));
        QVERIFY(QFile::copy(input_, input) && own(input, 0644));
        QString dir = holder.filePath(QStringLiteral("miem"));
        QVERIFY(QDir().mkpath(dir));
        if (otherFs) dir = otherFileSystem(holder);
        if (dir.isEmpty()) QSKIP("no folder on another file system than the private folder: no mount, no /dev/shm");
        auto unmount = qScopeGuard([&] {
            if (otherFs && canMount) ::umount2(QFile::encodeName(dir).constData(), MNT_DETACH);
        });
        const QString target = QDir(dir).filePath(QStringLiteral("licencia.xls"));
        if (existing) {
            testenv::writeFile(target, "la licencia de antes");
            QVERIFY(own(target, 0644));
        }
        QVERIFY(own(dir, 0300));

        std::unique_ptr<QTemporaryDir> programHolder;
        const QString program = testenv::programOutsideTmp(programHolder);
        QVERIFY(!program.isEmpty());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("TMPDIR"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("HOME"), runtime);
        QProcess child;
        child.setProcessEnvironment(env);
        child.setChildProcessModifier([root] {
            if (root) becomeOtherUser();
        });
        child.start(program, {QStringLiteral("--save-as"), input, target});
        QVERIFY(child.waitForFinished(120000));
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(err));
        QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed(), QStringLiteral("<no error>"));

        // In place and whole, the file that was there replaced, nothing else beside it; the
        // folder made listable again to see that (its owner may not list it either).
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0700) == 0);
        QCOMPARE(entries(dir), QStringList{QStringLiteral("licencia.xls")});
        Variant check = newApp();
        openBook(check, target);
        QCOMPARE(firstSheet(check).Get(QStringLiteral("Cells"), {1, 1}).toString(), QString::fromLatin1(kMarker));
        check.Method(QStringLiteral("quit"));
    }

    // The office's own folder full: its own error code would say "Read" or "Access"; the user
    // reads the cause.
    void officeFolderFullNamesTheCause()
    {
        if (!canMount) QSKIP("no mount namespace here: cannot mount a small file system");
        automation::ReleaseServices();
        QTemporaryDir runtime(QStringLiteral("/tmp/tv-XXXXXX"));
        QVERIFY(::chmod(QFile::encodeName(runtime.path()).constData(), 0700) == 0);
        QVERIFY(mountTmpfs(runtime.path(), "size=8m,mode=0700"));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        Variant app = newApp();
        Variant book = openBook(app, input_);
        fill(firstSheet(app));
        QFile filler(runtime.filePath(QStringLiteral("relleno")));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        const QString target = work_.filePath(QStringLiteral("lleno.xls"));
        const QString msg = oleError([&] { book.Method(QStringLiteral("SaveAs"), {target}); });
        filler.remove();
        app.Method(QStringLiteral("quit"));
        automation::ReleaseServices();
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_.path()));
        ::umount2(QFile::encodeName(runtime.path()).constData(), MNT_DETACH);
        QCOMPARE(msg, QStringLiteral("No se pudo guardar el libro en '%1': no queda espacio en el disco").arg(target));
        QVERIFY(!QFileInfo::exists(target));
    }

    // The office killed at any moment of a save: the folder holds complete licences only, no
    // lock file and no temporary file of the office.
    void killedOfficeLeavesNoDebris()
    {
        QTemporaryDir out(work_.filePath(QStringLiteral("miem-XXXXXX")));
        QRandomGenerator gen(12);
        // How long one save takes here, to kill within it.
        Variant app = newApp();
        openBook(app, input_);
        fill(firstSheet(app));
        QElapsedTimer timer;
        timer.start();
        app.Method(QStringLiteral("ActiveWorkbook")).Method(QStringLiteral("SaveAs"), {out.filePath(QStringLiteral("licencia-0.xls"))});
        const int saveMs = std::max<int>(5, int(timer.elapsed()));
        app.Method(QStringLiteral("quit"));
        int killed = 0;
        for (int n = 1; n <= 8; ++n) {
            Variant a = newApp();
            openBook(a, input_);
            fill(firstSheet(a));
            Variant book = a.Method(QStringLiteral("ActiveWorkbook"));
            const pid_t pid = pid_t(office::OfficeProcessId());
            const int delay = int(gen.bounded(saveMs));
            std::thread killer([pid, delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                ::kill(pid, SIGKILL);
            });
            const QString msg = oleError([&] { book.Method(QStringLiteral("SaveAs"), {out.filePath(QStringLiteral("licencia-%1.xls").arg(n))}); });
            killer.join();
            if (msg != QLatin1String("<no error>")) ++killed;
        }
        qInfo("%d of 8 saves were cut by the kill", killed);
        checkOnlyCompleteLicences(out.path(), QString::fromLatin1(kMarker));
    }

    // The same with this program killed: its office ends with it.
    void killedToolLeavesNoDebris()
    {
        QTemporaryDir out(work_.filePath(QStringLiteral("miem-XXXXXX")));
        QRandomGenerator gen(34);
        for (int n = 0; n < 4; ++n) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--save-until-killed"), input_, out.path()});
            QVERIFY(child.waitForStarted());
            QThread::msleep(1500 + gen.bounded(1500));
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished());
        }
        automation::ReleaseServices();  // the next start clears what the killed ones left
        qInfo("%d licences saved before the kills", int(entries(out.path()).size()));
        checkOnlyCompleteLicences(out.path(), QString::fromLatin1(kMarker));
        const QStringList left = QDir(privateFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(left.size(), 1);  // the checking office's own
    }
};

int main(int argc, char** argv)
{
    if (argc == 4 && qstrcmp(argv[1], "--save-until-killed") == 0) {
        QCoreApplication app(argc, argv);
        return saveUntilKilled(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    if (argc == 4 && qstrcmp(argv[1], "--save-as") == 0) {
        QCoreApplication app(argc, argv);
        return saveAs(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    }
    if (argc == 4 && qstrcmp(argv[1], "--squat-pipe") == 0) return squatPipe(argv[2], argv[3]);
    if (argc == 4 && qstrcmp(argv[1], "--start-office") == 0) {
        QCoreApplication app(argc, argv);
        return startOffice(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    }
    // Still one thread here, as a new mount namespace requires; mounts made in it vanish with
    // the process and are seen by no other.
    // Shared again inside, so that the office's namespace sees what the tests mount later.
    canMount = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) == 0;
    QCoreApplication app(argc, argv);
    TestOfficeFiles t;
    return QTest::qExec(&t, argc, argv);
}

#include "test_office_files.moc"
