/*
 * Starts the office and finds the sockets it listens on. LaunchProcess forks. With `iso`, the
 * child first tries to enter a namespace and reports the outcome as one byte over a close-on-exec
 * pipe. It then resets its signals and descriptors before exec. PipeSocketPaths matches the socket
 * inodes in a process's descriptor table against the kernel's list of Unix sockets.
 */
#include "platform/office/officeprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace office::detail {

Launched LaunchProcess(const std::vector<QByteArray>& args, const std::vector<QByteArray>& env, const PipeIsolation* iso)
{
    // The copies give the writable buffers that argv and envp need. Both arrays are built before
    // fork, so the child does not allocate.
    std::vector<QByteArray> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);

    // The child's word on its namespace: one byte, or nothing when it did not try.
    int told[2] = {-1, -1};
    if (iso && ::pipe2(told, O_CLOEXEC) != 0) return {-1, errno, std::nullopt};
    // Taken before fork, so the child can tell whether its parent had already died before the
    // death signal was set, in which case that signal would never fire.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        if (iso) {
            ::close(told[0]);
            ::close(told[1]);
        }
        return {-1, err, std::nullopt};
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::setpgid(0, 0);
        if (iso) {
            const Isolation result = IsolatePipe(*iso);
            const char byte = char(result);
            [[maybe_unused]] const ssize_t n = ::write(told[1], &byte, 1);
            if (result == Isolation::Broken) ::_exit(kNoNamespaceExitCode);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // after the namespace, which would reset it
        if (::getppid() != parent) ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::sigaction(SIGINT, &dfl, nullptr);
        ::sigaction(SIGTERM, &dfl, nullptr);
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
    // Also here, so that no signal to our group can reach it before the child's own call.
    ::setpgid(pid, pid);
    Launched out{pid, 0, std::nullopt};
    if (iso) {
        ::close(told[1]);
        char byte = 0;
        ssize_t n;
        // Retried on EINTR. A read of zero bytes, when the child closed its end without writing,
        // leaves isolation unset.
        while ((n = ::read(told[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        ::close(told[0]);
        if (n == 1) out.isolation = Isolation(byte);
    }
    return out;
}

QList<QString> PipeSocketPaths(pid_t pid)
{
    QSet<QByteArray> inodes;
    const QDir fdDir(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fdDir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        QByteArray link(256, '\0');
        const ssize_t n = ::readlink(QFile::encodeName(fdDir.filePath(fd)).constData(), link.data(), link.size());
        if (n <= 0) continue;
        link.truncate(n);
        // A link reads like "socket:[4711]". Dropping the eight-character prefix and the closing
        // bracket keeps "4711", the inode.
        if (link.startsWith("socket:[")) inodes.insert(link.mid(8, link.size() - 9));
    }
    QList<QString> paths;
    QFile unix(QStringLiteral("/proc/net/unix"));
    if (!unix.open(QIODevice::ReadOnly)) return paths;
    for (const QByteArray& line : unix.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // In /proc/net/unix the seventh field is the inode and the eighth the path. Lines whose
        // inode is not one of the process's, or that have no path, are skipped.
        if (f.size() < 8 || !inodes.contains(f[6])) continue;
        const QString path = QFile::decodeName(f[7]);
        if (QFileInfo(path).fileName().startsWith(QLatin1String("OSL_PIPE_")) && !paths.contains(path)) paths.append(path);
    }
    return paths;
}

} // namespace office::detail
