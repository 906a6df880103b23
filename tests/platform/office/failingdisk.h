#pragma once
// A disk that fails as real ones do: a FUSE file system served by this process, whose files
// return EIO from some offset on, say in their size more than their reads return (a file that
// shrank while it was read), or hang like a network share that stopped answering.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

struct fuse;

namespace failingdisk {

struct File {
    QByteArray bytes;          // what reads return
    qint64 size = -1;          // what stat says; the length of `bytes` when negative
    qint64 failFrom = -1;      // a read that reaches this offset fails with EIO
    std::atomic<bool>* cancel = nullptr;  // set true by a read of the byte at `cancelAt`
    qint64 cancelAt = -1;
    // A read by this process (any of its threads) of the byte at this offset waits until the
    // disk goes; other processes, the office among them, are served.
    qint64 hangAt = -1;
    // Other processes' first read of that byte waits this long before it is served; when
    // negative, every such read waits until its reader is interrupted (as a killed one is) or
    // the disk goes.
    int othersWaitMs = 0;
    // Every read by a thread of this process other than its main one (the check made beside
    // the office's load) waits this long before it is served.
    int besideReadMs = 0;
};

class Disk {
public:
    // Mounted at `folder` (an empty folder) for as long as it lives.
    explicit Disk(const QString& folder);
    ~Disk();
    Disk(const Disk&) = delete;
    Disk& operator=(const Disk&) = delete;

    // Why it could not be mounted; empty when it is.
    QString error() const { return error_; }
    // Serves `file` as <folder>/<name>; the path.
    QString serve(const QString& name, const File& file);
    // How many bytes of `name` were asked for once its `cancel` was set.
    qint64 readAfterCancel(const QString& name);
    // How many reads of `name` threads of this process other than its main one have begun.
    int besideReads(const QString& name);

    // For the file system's callbacks.
    struct Served {
        File file;
        qint64 afterCancel = 0;
        bool othersWaited = false;
        int besideReads = 0;
    };
    std::mutex mutex;
    std::condition_variable going;
    bool ending = false;
    std::map<QByteArray, Served> files;  // by path below the mount, "/name"

private:
    QString folder_;
    QString error_;
    struct fuse* fuse_ = nullptr;
    std::thread loop_;
    int guard_ = -1;  // closed to let the guard go
};

} // namespace failingdisk
