#pragma once
// File and folder helpers with the platform's meaning.
#include <QByteArray>
#include <QString>

#include <cstddef>

namespace rtl {

bool FileExists(const QString& path);       // a file (not a folder) is there
bool DirectoryExists(const QString& path);  // a folder is there
// Creates one folder; EInOutError naming it when that fails (its parent missing, say).
void CreateDir(const QString& path);
// Deletes one file; false when it could not.
bool DeleteFile(const QString& path);
QString GetCurrentDir();

// The whole file's bytes, read with the system's own calls: 0, or the errno of the call that
// failed, right after it (a folder opens but fails its first read with EISDIR). `atOpen`, when
// given, tells whether the open was the call that failed.
int ReadWholeFile(const QString& path, QByteArray* bytes, bool* atOpen = nullptr);
// All of `size` bytes written to the open descriptor `fd`: 0, or the errno of the write that
// failed.
int WriteAll(int fd, const char* data, size_t size);
inline int WriteAll(int fd, const QByteArray& bytes)
{
    return WriteAll(fd, bytes.constData(), size_t(bytes.size()));
}

// The folder names below `base` resolved against what exists, ignoring letter case, so that
// "Tarvelo" and "tarvelo" name one folder as on the system these paths were written for.
// Each name of `relative` (joined by '/') that matches an existing entry case-insensitively
// takes that entry's spelling (an exact match wins); a name with no match stays as given. In a
// folder one may write to but not list, every spelling of a name of up to 12 letters is tried.
QString ResolveCaseInsensitive(const QString& base, const QString& relative);

// The file-name part of a path: everything after its last "\", "/" or ":".
QString ExtractFileName(const QString& path);
// A file name without its last extension (from its last "."); a name without "." stays whole.
QString WithoutExtension(const QString& name);

// The running program's own path: the application's file path, or /proc/self/exe before
// the application object exists.
QString ExecutablePath();

} // namespace rtl
