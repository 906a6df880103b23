#include "platform/office/pipefolder.h"

#include <QFile>
#include <QRandomGenerator>

#include <cppuhelper/implbase1.hxx>

#include <com/sun/star/io/IOException.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

namespace office::detail {

namespace {

constexpr unsigned long kStNoSymFollow = 0x2000;  // the kernel's, not yet in the C library's headers

// The mount's own flags, to be given again when it is made read-only: a mount that a user
// namespace inherited refuses a remount that drops any of them, its atime rule included.
unsigned long mountFlags(const QByteArray& path, bool* ok)
{
    struct statvfs vs;
    *ok = ::statvfs(path.constData(), &vs) == 0;
    if (!*ok) return 0;
    unsigned long f = 0;
    if (vs.f_flag & ST_NOSUID) f |= MS_NOSUID;
    if (vs.f_flag & ST_NODEV) f |= MS_NODEV;
    if (vs.f_flag & ST_NOEXEC) f |= MS_NOEXEC;
    if (vs.f_flag & kStNoSymFollow) f |= MS_NOSYMFOLLOW;
    if (vs.f_flag & ST_NODIRATIME) f |= MS_NODIRATIME;
    if (vs.f_flag & ST_NOATIME) f |= MS_NOATIME;
    else if (vs.f_flag & ST_RELATIME) f |= MS_RELATIME;
    else f |= MS_STRICTATIME;  // statvfs has no flag for it: neither of the others means it
    return f;
}

QByteArray realPath(const QByteArray& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.constData(), resolved) ? QByteArray(resolved) : QByteArray();
}

bool writeText(const char* path, const QByteArray& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}

// The office's end of the pipe as the bridge reads and writes it.
class SocketConnection : public cppu::WeakImplHelper1<css::connection::XConnection> {
public:
    SocketConnection(int fd, QString description) : fd_(fd), description_(std::move(description)) {}
    ~SocketConnection() override { ::close(fd_); }

    sal_Int32 SAL_CALL read(css::uno::Sequence<sal_Int8>& bytes, sal_Int32 count) override
    {
        if (bytes.getLength() != count) bytes.realloc(count);
        sal_Int32 done = 0;
        while (done < count) {
            const ssize_t n = ::recv(fd_, bytes.getArray() + done, size_t(count - done), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw css::io::IOException("read from the office's pipe failed");
            if (n == 0) break;
            done += sal_Int32(n);
        }
        if (done < count) bytes.realloc(done);
        return done;
    }

    void SAL_CALL write(const css::uno::Sequence<sal_Int8>& bytes) override
    {
        const sal_Int8* p = bytes.getConstArray();
        size_t left = size_t(bytes.getLength());
        while (left > 0) {
            const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw css::io::IOException("write to the office's pipe failed");
            p += n;
            left -= size_t(n);
        }
    }

    void SAL_CALL flush() override {}

    // Wakes a reader blocked in recv; the descriptor itself goes with the object.
    void SAL_CALL close() override { ::shutdown(fd_, SHUT_RDWR); }

    rtl::OUString SAL_CALL getDescription() override
    {
        return rtl::OUString(reinterpret_cast<const sal_Unicode*>(description_.utf16()), description_.size());
    }

private:
    int fd_;
    QString description_;
};

} // namespace

QString NewPipeName()
{
    return QStringLiteral("tarvelo_%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

bool PipeFitsIn(const QString& folder)
{
    // "OSL_PIPE_<uid>_SingleOfficeIPC_<hash of the profile's URL>", the hash up to 32 hex
    // digits: the longest name it makes, longer than ours.
    const qsizetype name = 9 + QByteArray::number(::geteuid()).size() + 17 + 32;
    return QFile::encodeName(folder).size() + 1 + name < qsizetype(sizeof(sockaddr_un::sun_path));
}

PipeIsolation PreparePipeIsolation(const QString& folder)
{
    PipeIsolation iso;
    iso.folder = QFile::encodeName(folder);
    const QByteArray real = realPath(iso.folder);
    for (const char* p : {"/tmp", "/var/tmp"}) {
        bool ok = false;
        const unsigned long flags = mountFlags(p, &ok);
        if (!ok) continue;
        iso.shared.push_back({QByteArray(p), flags});
        // Below it by path: when a mount of its own lies between, one more changes nothing.
        const QByteArray shared = realPath(p);
        if (!shared.isEmpty() && real.startsWith(shared + '/')) iso.folderBelow = true;
    }
    iso.uidMap = QByteArray::number(::geteuid()) + ' ' + QByteArray::number(::geteuid()) + " 1\n";
    iso.gidMap = QByteArray::number(::getegid()) + ' ' + QByteArray::number(::getegid()) + " 1\n";
    return iso;
}

Isolation IsolatePipe(const PipeIsolation& iso)
{
    // Root may make a mount namespace at once; anyone else inside a user namespace of their own
    // that maps them to themselves.
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Isolation::Unchanged;
        if (!writeText("/proc/self/setgroups", "deny") || !writeText("/proc/self/uid_map", iso.uidMap) ||
            !writeText("/proc/self/gid_map", iso.gidMap))
            return Isolation::Broken;
    }
    // Folders mounted later (a memory stick, say) still show; nothing made here shows outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return Isolation::Unchanged;
    // The office's folder first gets a mount of its own, which the read-only one above it
    // then leaves writable.
    const char* made[3];
    int count = 0;
    bool ok = true;
    if (iso.folderBelow) {
        ok = ::mount(iso.folder.constData(), iso.folder.constData(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        if (ok) made[count++] = iso.folder.constData();
    }
    for (size_t i = 0; ok && i < iso.shared.size() && i < 2; ++i) {
        const char* path = iso.shared[i].path.constData();
        ok = ::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) == 0;
        if (!ok) break;
        made[count++] = path;
        ok = ::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | iso.shared[i].flags, nullptr) == 0;
    }
    if (ok) return Isolation::Isolated;
    while (count > 0) ::umount2(made[--count], MNT_DETACH);
    return Isolation::Unchanged;
}

QString OfficePipePath(const QString& folder, const QString& name, bool isolated)
{
    QString dir = folder;
    if (!isolated) {
        for (const char* shared : {"/tmp", "/var/tmp"}) {
            if (::access(shared, W_OK) == 0) {
                dir = QString::fromLatin1(shared);
                break;
            }
        }
    }
    return dir + QStringLiteral("/OSL_PIPE_%1_%2").arg(::geteuid()).arg(name);
}

css::uno::Reference<css::connection::XConnection> ConnectOfficePipe(const QString& path, pid_t office, bool* otherUser)
{
    *otherUser = false;
    const QByteArray p = QFile::encodeName(path);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (size_t(p.size()) >= sizeof addr.sun_path) return {};
    std::copy(p.begin(), p.end(), addr.sun_path);
    struct stat st;
    if (::lstat(p.constData(), &st) != 0) return {};
    if (st.st_uid != ::geteuid()) {
        *otherUser = true;
        return {};
    }
    if (!S_ISSOCK(st.st_mode)) return {};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // Who listens, as the kernel recorded it then: what lstat saw may have changed since.
    ucred peer = {};
    socklen_t size = sizeof peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid() || peer.pid != office) {
        ::close(fd);
        return {};
    }
    return new SocketConnection(fd, QStringLiteral("pipe,") + path);
}

} // namespace office::detail
