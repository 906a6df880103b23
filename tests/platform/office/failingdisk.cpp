#define FUSE_USE_VERSION 31
#include "failingdisk.h"

#include <QFile>

#include <fuse.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace failingdisk {

namespace {

Disk& disk() { return *static_cast<Disk*>(fuse_get_context()->private_data); }

void* init(fuse_conn_info*, fuse_config* cfg)
{
    // Every stat and read reaches us: nothing is cached or read ahead by the kernel.
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    // Requests can be interrupted, as on a share mounted so: a reader killed while it waits
    // is let go.
    cfg->intr = 1;
    return fuse_get_context()->private_data;
}

int getattr(const char* path, struct stat* st, fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return 0;
    }
    Disk& d = disk();
    std::lock_guard lock(d.mutex);
    const auto it = d.files.find(QByteArray(path));
    if (it == d.files.end()) return -ENOENT;
    const File& f = it->second.file;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = f.size < 0 ? f.bytes.size() : f.size;
    return 0;
}

int readFolder(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    Disk& d = disk();
    std::lock_guard lock(d.mutex);
    for (const auto& [name, served] : d.files) fill(buf, name.constData() + 1, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int openFile(const char* path, fuse_file_info* fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    Disk& d = disk();
    std::lock_guard lock(d.mutex);
    return d.files.count(QByteArray(path)) ? 0 : -ENOENT;
}

// Whether the thread `tid` belongs to this process.
bool ours(pid_t tid)
{
    return ::access(QByteArray("/proc/self/task/" + QByteArray::number(tid)).constData(), F_OK) == 0;
}

int readFile(const char* path, char* buf, size_t size, off_t at, fuse_file_info*)
{
    Disk& d = disk();
    const pid_t reader = fuse_get_context()->pid;
    std::unique_lock lock(d.mutex);
    const auto it = d.files.find(QByteArray(path));
    if (it == d.files.end()) return -ENOENT;
    Disk::Served& s = it->second;
    const qint64 end = qint64(at) + qint64(size);
    if (s.file.cancel && s.file.cancel->load()) s.afterCancel += qint64(size);
    if (s.file.cancel && at <= s.file.cancelAt && s.file.cancelAt < end) s.file.cancel->store(true);
    if (s.file.failFrom >= 0 && end > s.file.failFrom) return -EIO;
    if (reader != ::getpid() && ours(reader)) {
        ++s.besideReads;
        if (s.file.besideReadMs > 0)
            d.going.wait_for(lock, std::chrono::milliseconds(s.file.besideReadMs), [&] { return d.ending; });
    }
    if (at <= s.file.hangAt && s.file.hangAt < end) {
        if (ours(reader)) {
            d.going.wait(lock, [&] { return d.ending; });
            return -EIO;
        }
        if (s.file.othersWaitMs < 0) {
            // An interrupted request is told by a signal, which no wait on `going` sees.
            while (!d.ending && !fuse_interrupted()) d.going.wait_for(lock, std::chrono::milliseconds(20));
            return -EINTR;
        }
        if (!s.othersWaited) {
            s.othersWaited = true;
            d.going.wait_for(lock, std::chrono::milliseconds(s.file.othersWaitMs), [&] { return d.ending; });
        }
    }
    const qint64 n = std::clamp<qint64>(s.file.bytes.size() - qint64(at), 0, qint64(size));
    std::memcpy(buf, s.file.bytes.constData() + at, size_t(n));
    return int(n);
}

// The kernel's number of the FUSE connection mounted at `folder`, from the mount table; -1
// when it is not found. Asks the disk nothing, so it cannot hang.
int connectionAt(const QByteArray& folder)
{
    QFile table(QStringLiteral("/proc/self/mountinfo"));
    if (!table.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() > 4 && f[4] == folder && f[2].startsWith("0:")) return f[2].mid(2).toInt();
    }
    return -1;
}

// Whether the process `statPath` describes is gone or going: ended, its main thread ended
// (a process that dies with reads of its own disk hanging stays so, as only it could answer
// them), or stopped, as when the test library has it traced to print its stack on a crash.
bool going(const char* statPath)
{
    const int fd = ::open(statPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return true;
    const char* paren = static_cast<const char*>(::memrchr(buf, ')', size_t(n)));
    return !paren || paren + 2 >= buf + n || std::strchr("ZXtT", paren[2]);
}

// A process of its own, out of this one's group, that cuts the disk off should this process
// die while reads of the disk hang: those reads would hold it (and a harness waiting for it)
// for ever. It goes when `quit`'s other end is closed. Only calls safe after a fork are made.
void startGuard(const QByteArray& folder, int connection, int quit)
{
    const QByteArray statPath = "/proc/" + QByteArray::number(::getpid()) + "/stat";
    const QByteArray abortPath = "/sys/fs/fuse/connections/" + QByteArray::number(connection) + "/abort";
    const pid_t middle = ::fork();
    if (middle != 0) {
        if (middle > 0) ::waitpid(middle, nullptr, 0);
        return;
    }
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    for (int fd = 0; fd < 1024; ++fd)
        if (fd != quit) ::close(fd);
    for (;;) {
        pollfd p = {quit, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) ::_exit(0);  // the disk went its normal way
        if (going(statPath.constData())) break;
    }
    ::umount2(folder.constData(), MNT_FORCE);  // aborts a FUSE connection, as root
    const int fd = ::open(abortPath.constData(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t w = ::write(fd, "1", 1);
        ::close(fd);
    }
    ::umount2(folder.constData(), MNT_DETACH);
    ::_exit(0);
}

} // namespace

Disk::Disk(const QString& folder) : folder_(folder)
{
    // The library tells a request's thread of an interruption by SIGUSR1, which would end this
    // process unless handled.
    struct sigaction was = {};
    if (::sigaction(SIGUSR1, nullptr, &was) == 0 && was.sa_handler == SIG_DFL) {
        struct sigaction told = {};
        told.sa_handler = [](int) {};
        sigemptyset(&told.sa_mask);
        ::sigaction(SIGUSR1, &told, nullptr);
    }
    static fuse_operations ops = [] {
        fuse_operations o{};
        o.init = init;
        o.getattr = getattr;
        o.readdir = readFolder;
        o.open = openFile;
        o.read = readFile;
        return o;
    }();
    char name[] = "failingdisk";
    char* argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_ = fuse_new(&args, &ops, sizeof ops, this);
    if (!fuse_) {
        error_ = QStringLiteral("fuse_new failed");
        return;
    }
    if (fuse_mount(fuse_, QFile::encodeName(folder).constData()) != 0) {
        error_ = QStringLiteral("fuse_mount of %1 failed (no /dev/fuse, or no right to mount)").arg(folder);
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return;
    }
    // Several requests at a time: a read left hanging holds up no other.
    loop_ = std::thread([f = fuse_] { fuse_loop_mt(f, 0); });
    int ends[2];
    const QByteArray mounted = QFile::encodeName(folder);
    const int connection = connectionAt(mounted);
    if (connection >= 0 && ::pipe2(ends, O_CLOEXEC) == 0) {
        startGuard(mounted, connection, ends[0]);
        ::close(ends[0]);
        guard_ = ends[1];
    }
}

Disk::~Disk()
{
    if (!fuse_) return;
    {
        std::lock_guard lock(mutex);
        ending = true;
    }
    going.notify_all();
    fuse_exit(fuse_);
    fuse_unmount(fuse_);  // ends the loop
    loop_.join();
    fuse_destroy(fuse_);
    if (guard_ >= 0) ::close(guard_);
}

QString Disk::serve(const QString& name, const File& file)
{
    std::lock_guard lock(mutex);
    files[QByteArray("/") + name.toUtf8()] = Served{file, 0};
    return folder_ + QLatin1Char('/') + name;
}

qint64 Disk::readAfterCancel(const QString& name)
{
    std::lock_guard lock(mutex);
    return files[QByteArray("/") + name.toUtf8()].afterCancel;
}

int Disk::besideReads(const QString& name)
{
    std::lock_guard lock(mutex);
    return files[QByteArray("/") + name.toUtf8()].besideReads;
}

} // namespace failingdisk
