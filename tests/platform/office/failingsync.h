#pragma once
// A file system over a folder of ours whose syncs can be made to fail, as a failing disk's do or
// as one that cannot sync a folder does: a FUSE file system served by a thread of the test
// process. Only root may mount it.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

struct fuse;

namespace failingsync {

class FileSystem {
public:
    // Mounts the folder `backing` at `mountPoint`; valid() tells whether that worked.
    FileSystem(const QString& backing, const QString& mountPoint);
    ~FileSystem();
    bool valid() const { return fuse_ != nullptr; }

    std::atomic<bool> failFileSync{false};  // fsync of a file fails with EIO
    // The errno that fsync of a folder answers, 0 when it works: EIO as a failing disk, EINVAL
    // or ENOTSUP as a file system that cannot sync folders (shared folders of virtual machines).
    std::atomic<int> folderSyncError{0};

    QString backing() const { return backing_; }

private:
    QString backing_;
    QByteArray mountPoint_;
    struct fuse* fuse_ = nullptr;
    std::thread loop_;
};

} // namespace failingsync
