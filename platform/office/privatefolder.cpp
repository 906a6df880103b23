#include "platform/office/privatefolder.h"

#include "platform/office/officemessages.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace office::detail {

namespace {

// Removes `name` in the open folder `dir` and what is below it; fstatat and openat with
// O_NOFOLLOW, so a link is removed as a link and never entered.
bool removeAt(int dir, const char* name, uid_t uid)
{
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (st.st_uid != uid) return false;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        return false;  // swapped between the look and the open
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    bool ok = true;
    for (const std::string& n : names) ok = removeAt(::dirfd(d), n.c_str(), uid) && ok;
    ::closedir(d);
    return ok && (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

int openFolder(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

QString PrivateFolderPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return QDir::cleanPath(runtime) + QStringLiteral("/tarvelo");
    return QDir::tempPath() + QStringLiteral("/tarvelo-%1").arg(::geteuid());
}

QString PreparePrivateFolder(const QString& path)
{
    const QByteArray p = QFile::encodeName(path);
    const QString unsafe = QStringLiteral("la carpeta privada '%1' no es segura: ").arg(path);
    bool made = false;
    if (::mkdir(p.constData(), 0700) == 0) made = true;
    else if (errno != EEXIST)
        return QStringLiteral("no se pudo crear la carpeta privada '%1': %2").arg(path, CauseOfErrno(errno, FileUse::Write));
    struct stat st;
    if (::lstat(p.constData(), &st) != 0)
        return QStringLiteral("no se pudo usar la carpeta privada '%1': %2").arg(path, CauseOfErrno(errno, FileUse::Read));
    if (S_ISLNK(st.st_mode)) return unsafe + QStringLiteral("es un enlace simbolico");
    if (!S_ISDIR(st.st_mode)) return unsafe + QStringLiteral("no es una carpeta");
    if (st.st_uid != ::geteuid()) return unsafe + QStringLiteral("pertenece a otro usuario");
    // A strict umask can leave a new folder narrower than 0700.
    if (made && (st.st_mode & 07777) != 0700 && ::chmod(p.constData(), 0700) == 0) st.st_mode = S_IFDIR | 0700;
    if ((st.st_mode & 07777) != 0700)
        return unsafe + QStringLiteral("tiene permisos %1 (deben ser 0700)").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

SessionFolder NewSessionFolder(const QString& privateFolder)
{
    // Another program's clean-up may take a folder between its making and its lock: then
    // the lock fails or the folder is gone, and a new one is made.
    for (int attempt = 0; attempt < 8; ++attempt) {
        QByteArray tmpl = QFile::encodeName(privateFolder + QStringLiteral("/XXXXXX"));
        if (!::mkdtemp(tmpl.data())) return {};
        const int fd = openFolder(QFile::decodeName(tmpl));
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return {};
        }
        // A file system without locks leaves the folder unheld; a clean-up, unable to lock it
        // either, leaves it alone.
        const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
        struct stat held, named;
        if (taken && ::fstat(fd, &held) == 0 && ::lstat(tmpl.constData(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return {QFile::decodeName(tmpl), fd};
        ::close(fd);
    }
    errno = EBUSY;
    return {};
}

void RemoveStaleSessions(const QString& privateFolder)
{
    const int fd = openFolder(privateFolder);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    const uid_t uid = ::geteuid();
    for (const std::string& n : names) {
        struct stat st, held;
        if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid)
            continue;
        const int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        // Held while removed, so that no program can take it meanwhile.
        if (::fstat(sub, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino &&
            ::flock(sub, LOCK_EX | LOCK_NB) == 0)
            removeAt(::dirfd(d), n.c_str(), uid);
        ::close(sub);
    }
    ::closedir(d);
}

bool RemoveTree(const QString& parent, const QString& name)
{
    const int fd = openFolder(parent);
    if (fd < 0) return errno == ENOENT;
    const bool ok = removeAt(fd, QFile::encodeName(name).constData(), ::geteuid());
    ::close(fd);
    return ok;
}

} // namespace office::detail
