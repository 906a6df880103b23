#include "platform/office/placement.h"

#include "platform/office/officemessages.h"
#include "platform/office/privatefolder.h"
#include "platform/rtl/files.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace office::detail {

namespace {

// Less free space than this after a failed write means the write filled the disk.
constexpr unsigned long long kFullBelowBytes = 64 * 1024;

// The mode a new file of this process gets, read without changing the umask.
mode_t newFileMode()
{
    mode_t mask = 022;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (!line.startsWith("Umask:")) continue;
            bool ok = false;
            const uint m = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok) mask = mode_t(m);
        }
    }
    return 0666 & ~mask;
}

// Copies `from` into `out`, complete.
int copyInto(const QByteArray& from, int out)
{
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    char buf[64 * 1024];
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        if ((err = rtl::WriteAll(out, buf, size_t(n))) != 0) break;
    }
    ::close(in);
    return err;
}

int syncFile(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// Syncs the folder that a move changed. Best effort, as databases do it: a folder one may
// write to but not read cannot be opened, and some file systems (shared folders of virtual
// machines, some network and FUSE ones) cannot sync a folder at all; the file itself was synced
// before the move. Only a disk that failed, or could not write out, fails the save.
int syncFolder(const QByteArray& folder)
{
    int err = 0;
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
    } else {
        if (::fsync(fd) != 0) err = errno;
        ::close(fd);
    }
    return err == EIO || err == ENOSPC || err == EDQUOT ? err : 0;
}

QByteArray folderOf(const QByteArray& path)
{
    return QFile::encodeName(QFileInfo(QFile::decodeName(path)).absolutePath());
}

// Puts the finished `from` at `to` on the same file system and syncs the folder, so that the
// move outlasts a power loss. On failure `to` is as it was: a file it held is swapped in and
// back out again. `*swapped`: `from` now holds the file that was at `to`.
int moveInto(const QByteArray& from, const QByteArray& to, bool* swapped)
{
    *swapped = false;
    struct stat st;
    const bool existed = ::lstat(to.constData(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) return EISDIR;
    if (existed && ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0) {
        *swapped = true;
    } else if (existed && errno != EINVAL) {
        return errno;  // EXDEV among them
    } else if (::rename(from.constData(), to.constData()) != 0) {
        return errno;  // nor can the file system swap: a plain replace
    }
    const int err = syncFolder(folderOf(to));
    if (err == 0) return 0;
    if (*swapped) {
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0) *swapped = false;
    } else if (!existed) {
        ::rename(to.constData(), from.constData());
    }
    return err;
}

int copyBeside(const QByteArray& staged, const QByteArray& target, mode_t mode)
{
    // A short name of fixed length: any name that fits as the target fits beside it.
    QByteArray temp = folderOf(target) + "/.tarvelo-XXXXXX";
    const int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) return errno;
    int err = copyInto(staged, out);
    if (err == 0 && ::fchmod(out, mode) != 0) err = errno;
    if (err == 0 && ::fsync(out) != 0) err = errno;
    if (::close(out) != 0 && err == 0) err = errno;
    bool swapped = false;
    if (err == 0) err = moveInto(temp, target, &swapped);
    if (err != 0 || swapped) ::unlink(temp.constData());
    return err;
}

} // namespace

int CheckTarget(const QString& target)
{
    const QFileInfo fi(target);
    const QByteArray folder = QFile::encodeName(fi.absolutePath());
    struct stat st;
    if (::stat(folder.constData(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (::access(folder.constData(), W_OK | X_OK) != 0) return errno;
    const long nameMax = ::pathconf(folder.constData(), _PC_NAME_MAX);
    if (nameMax > 0 && QFile::encodeName(fi.fileName()).size() > nameMax) return ENAMETOOLONG;
    if (QFile::encodeName(target).size() >= PATH_MAX) return ENAMETOOLONG;
    return 0;
}

QString StagingFile(const QString& privateFolder, const QString& folder, const QString& suffix, QString* problem)
{
    // Checked again before each use: nothing but us may have put anything in its place.
    *problem = PreparePrivateFolder(privateFolder);
    if (problem->isEmpty()) {
        struct stat st;
        if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            *problem = QStringLiteral("la carpeta privada '%1' ya no esta").arg(folder);
    }
    if (!problem->isEmpty()) return QString();
    static std::atomic<unsigned> counter{0};
    return folder + QStringLiteral("/libro-%1.%2").arg(++counter).arg(suffix);
}

QString StagingFailureCause(const QString& folder)
{
    const QByteArray f = QFile::encodeName(folder);
    struct statvfs vs;
    if (::statvfs(f.constData(), &vs) == 0 && (unsigned long long)vs.f_bavail * vs.f_frsize < kFullBelowBytes)
        return CauseOfErrno(ENOSPC, FileUse::Write);
    if (::access(f.constData(), W_OK | X_OK) != 0) return CauseOfErrno(errno, FileUse::Write);
    return QString();
}

int PlaceFile(const QString& staged, const QString& target)
{
    const QByteArray from = QFile::encodeName(staged);
    const QByteArray to = QFile::encodeName(target);
    // The office's files are private; the user's file gets the mode any new file of ours gets.
    const mode_t mode = newFileMode();
    int err = ::chmod(from.constData(), mode) == 0 ? 0 : errno;
    struct stat here, there;
    const bool sameFs = ::stat(from.constData(), &here) == 0 && ::stat(folderOf(to).constData(), &there) == 0 &&
                        here.st_dev == there.st_dev;
    if (err == 0 && sameFs) err = syncFile(from);
    if (err == 0) {
        bool swapped = false;
        err = sameFs ? moveInto(from, to, &swapped) : EXDEV;
        // Two mounts of one file system refuse a rename too.
        if (err == EXDEV) err = copyBeside(from, to, mode);
    }
    ::unlink(from.constData());
    return err;
}

} // namespace office::detail
