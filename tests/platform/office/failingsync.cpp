/*
 * Mirrors the folder `backing` at a mount point by passing each FUSE request to the matching
 * system call on the same path below `backing`. A failed call's -1 becomes the negated errno that
 * FUSE expects. An opened file's real descriptor is kept in the request's file handle for read,
 * write, fsync and release. Only the two sync callbacks depart from plain forwarding. They read
 * the object's atomics on every call, so a test can switch failures on while the file system is
 * mounted. The requests are served one at a time by a loop on its own thread.
 */
#include "failingsync.h"

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace failingsync {

namespace {

FileSystem* self()
{
    return static_cast<FileSystem*>(fuse_get_context()->private_data);
}

// FUSE paths start with "/", so "/a/b" under backing "/tmp/x" becomes "/tmp/x/a/b".
std::string real(const char* path)
{
    return QFile::encodeName(self()->backing()).toStdString() + path;
}

// Non-negative results, such as a byte count from pread, pass through unchanged.
int result(int r)
{
    return r < 0 ? -errno : r;
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info*)
{
    return result(::lstat(real(path).c_str(), st));
}

// The offset is ignored and every entry is filled with offset 0, so the whole folder goes out in
// this one call.
int fsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    DIR* d = ::opendir(real(path).c_str());
    if (!d) return -errno;
    while (const dirent* e = ::readdir(d)) fill(buf, e->d_name, nullptr, 0, fuse_fill_dir_flags(0));
    ::closedir(d);
    return 0;
}

int fsMkdir(const char* path, mode_t mode) { return result(::mkdir(real(path).c_str(), mode)); }
int fsRmdir(const char* path) { return result(::rmdir(real(path).c_str())); }
int fsUnlink(const char* path) { return result(::unlink(real(path).c_str())); }
int fsChmod(const char* path, mode_t mode, fuse_file_info*) { return result(::chmod(real(path).c_str(), mode)); }
int fsChown(const char* path, uid_t u, gid_t g, fuse_file_info*) { return result(::lchown(real(path).c_str(), u, g)); }
int fsTruncate(const char* path, off_t size, fuse_file_info*) { return result(::truncate(real(path).c_str(), size)); }
int fsAccess(const char* path, int mode) { return result(::access(real(path).c_str(), mode)); }
int fsStatfs(const char* path, struct statvfs* vs) { return result(::statvfs(real(path).c_str(), vs)); }

int fsRename(const char* from, const char* to, unsigned int flags)
{
    return result(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int fsUtimens(const char* path, const timespec tv[2], fuse_file_info*)
{
    // Links are not followed, matching lstat and lchown above.
    return result(::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int fsOpen(const char* path, fuse_file_info* fi)
{
    const int fd = ::open(real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    // The descriptor stays open until release closes it.
    fi->fh = uint64_t(fd);
    return 0;
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi)
{
    const int fd = ::open(real(path).c_str(), fi->flags | O_CREAT, mode);
    if (fd < 0) return -errno;
    fi->fh = uint64_t(fd);
    return 0;
}

int fsRead(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi)
{
    return result(int(::pread(int(fi->fh), buf, size, off)));
}

int fsWrite(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi)
{
    return result(int(::pwrite(int(fi->fh), buf, size, off)));
}

int fsRelease(const char*, fuse_file_info* fi) { return result(::close(int(fi->fh))); }

// With the flag set, the real fsync is skipped and the caller is told EIO.
int fsFsync(const char*, int, fuse_file_info* fi)
{
    return self()->failFileSync ? -EIO : result(::fsync(int(fi->fh)));
}

int fsFsyncdir(const char*, int, fuse_file_info*)
{
    // 0 answers success, and any set errno is returned negated.
    return -self()->folderSyncError;
}

fuse_operations operations()
{
    fuse_operations ops = {};
    ops.getattr = fsGetattr;
    ops.readdir = fsReaddir;
    ops.mkdir = fsMkdir;
    ops.rmdir = fsRmdir;
    ops.unlink = fsUnlink;
    ops.rename = fsRename;
    ops.chmod = fsChmod;
    ops.chown = fsChown;
    ops.truncate = fsTruncate;
    ops.utimens = fsUtimens;
    ops.access = fsAccess;
    ops.statfs = fsStatfs;
    ops.open = fsOpen;
    ops.create = fsCreate;
    ops.read = fsRead;
    ops.write = fsWrite;
    ops.release = fsRelease;
    ops.fsync = fsFsync;
    ops.fsyncdir = fsFsyncdir;
    return ops;
}

} // namespace

FileSystem::FileSystem(const QString& backing, const QString& mountPoint)
    : backing_(backing), mountPoint_(QFile::encodeName(mountPoint))
{
    // The table is built on the first construction and then shared by every FileSystem.
    static const fuse_operations ops = operations();
    char name[] = "failingsync";
    char* argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    // The object itself is the private data that self() returns inside each callback.
    fuse_ = fuse_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    // The pointer stays null, so valid() reports the failure. No reason is kept.
    if (!fuse_) return;
    if (fuse_mount(fuse_, mountPoint_.constData()) != 0) {
        fuse_destroy(fuse_);
        fuse_ = nullptr;
        return;
    }
    loop_ = std::thread([f = fuse_] { fuse_loop(f); });
}

FileSystem::~FileSystem()
{
    if (!fuse_) return;
    // Gone from the kernel, the file system's device tells the loop it ended.
    ::umount2(mountPoint_.constData(), MNT_DETACH);
    // The join waits until the loop has ended, so no request is still running when the fuse object
    // is unmounted and destroyed below.
    loop_.join();
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
}

} // namespace failingsync
