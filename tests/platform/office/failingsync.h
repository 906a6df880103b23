#pragma once
// A file system over a folder of ours whose syncs can be made to fail, as a failing disk's do:
// a FUSE file system served by a thread of the test process. Only root may mount it.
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

    std::atomic<bool> failFileSync{false};    // fsync of a file fails with EIO
    std::atomic<bool> failFolderSync{false};  // fsync of a folder fails with EIO

    QString backing() const { return backing_; }

private:
    QString backing_;
    QByteArray mountPoint_;
    struct fuse* fuse_ = nullptr;
    std::thread loop_;
};

} // namespace failingsync
