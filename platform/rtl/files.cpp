/*
 * File and folder helpers built on Qt and on raw POSIX calls. ReadWholeFile and WriteAll return an
 * errno instead of throwing, so the caller can word the failure with CauseOfErrno. CreateDir
 * throws EInOutError with that wording already built. ResolveCaseInsensitive walks a relative path
 * one name at a time, listing each folder or, when a folder cannot be listed, testing spellings
 * through existingSpelling.
 */
#include "files.h"
#include "errors.h"
#include "filecause.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rtl {

bool FileExists(const QString& path)
{
    if (path.isEmpty()) return false;
    const QFileInfo fi(path);
    return fi.exists() && !fi.isDir();
}

bool DirectoryExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isDir();
}

void CreateDir(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0777) != 0) {
        // errno is saved at once, because building the message may make other calls that change
        // it.
        const int err = errno;
        throw EInOutError(QStringLiteral("No se pudo crear la carpeta \"%1\": %2").arg(path, CauseOfErrno(err, FileUse::Write)));
    }
}

bool DeleteFile(const QString& path)
{
    return QFile::remove(path);
}

QString GetCurrentDir()
{
    return QDir::currentPath();
}

int ReadWholeFile(const QString& path, QByteArray* bytes, bool* atOpen)
{
    // Cleared first, so a failed open leaves it empty, while a read that fails later leaves the
    // bytes read before it.
    bytes->clear();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (atOpen) *atOpen = fd < 0;
    if (fd < 0) return errno;
    int err = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried; a read of 0 means end of file and ends the loop with err
        // still 0.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        bytes->append(buf, n);
    }
    ::close(fd);
    return err;
}

int WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A short write moves past what was written and tries the rest; on failure, the bytes
        // already written stay written.
        data += n;
        size -= size_t(n);
    }
    return 0;
}

namespace {

// Beyond this many letters a name is not tried in every spelling (2^n of them).
constexpr int kMostLettersTried = 12;

// The spelling of `name` that exists in `dir`, found by trying every mix of capitals and small
// letters: for a folder one may write to but not list. Of several, the first in the order a
// listing would give; empty when none exists or the name has too many letters to try.
QString existingSpelling(const QDir& dir, const QString& name)
{
    QList<qsizetype> letters;
    for (qsizetype i = 0; i < name.size(); ++i)
        if (name.at(i).toLower() != name.at(i).toUpper()) letters.append(i);
    // At most 12 letters keeps the test to at most 4096 spellings.
    if (letters.size() > kMostLettersTried) return QString();
    QString found;
    for (quint32 mix = 0; mix < (1u << letters.size()); ++mix) {
        QString spelling = name;
        for (qsizetype b = 0; b < letters.size(); ++b) {
            QChar& c = spelling[letters.at(b)];
            // Bit b of mix picks the case of letter b: for "ab", mixes 0 to 3 give "ab", "Ab",
            // "aB" and "AB".
            c = (mix >> b) & 1 ? c.toUpper() : c.toLower();
        }
        // When several spellings exist, the one that compares least as a QString is kept.
        if ((found.isEmpty() || spelling < found) && QFileInfo::exists(dir.filePath(spelling))) found = spelling;
    }
    return found;
}

} // namespace

QString ResolveCaseInsensitive(const QString& base, const QString& relative)
{
    QString current = base;
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        QString chosen = part;
        const QDir dir(current);
        if (!QFileInfo::exists(dir.filePath(part))) {
            if (!dir.isReadable()) {
                const QString found = existingSpelling(dir, part);
                if (!found.isEmpty()) chosen = found;
            } else {
                // The list is sorted by name, so the first case-insensitive match in that order
                // wins.
                const QStringList entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
                for (const QString& e : entries) {
                    if (e.compare(part, Qt::CaseInsensitive) == 0) {
                        chosen = e;
                        break;
                    }
                }
            }
        }
        // With base "/data" and relative "Tarvelo//x", where "/data/tarvelo" exists, the result is
        // "/data/tarvelo/x"; empty names are skipped.
        current = current.endsWith(QLatin1Char('/')) ? current + chosen : current + QLatin1Char('/') + chosen;
    }
    return current;
}

QString ExtractFileName(const QString& path)
{
    qsizetype cut = -1;
    for (const QChar sep : {QLatin1Char('\\'), QLatin1Char('/'), QLatin1Char(':')})
        cut = std::max(cut, path.lastIndexOf(sep));
    return path.mid(cut + 1);
}

QString WithoutExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // "a.tar.gz" gives "a.tar"; ".profile" gives an empty name.
    return dot < 0 ? name : name.left(dot);
}

QString ExecutablePath()
{
    if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace rtl
