/*
 * Chooses the import filter for a workbook from its first bytes and, when deep, from a check of
 * its structure. A problem with the file becomes a Refusal carrying a Spanish phrase:
 * ImportFilterFor wraps it into rtl::EOleError with the path, and ImportFilterForBytes returns it
 * through `why`. InputBytes reads from memory or from a descriptor, checking each range against
 * the size fixed when it was made. ExportFilterFor decides by extension alone.
 */
#include "platform/office/filecheck.h"

#include "platform/office/judgement.h"
#include "platform/rtl/errors.h"
#include "platform/rtl/filecause.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace office::detail {

Refusal Refusal::damaged() { return {QStringLiteral("esta dañado o incompleto")}; }
Refusal Refusal::notSpreadsheet() { return {QStringLiteral("no es una hoja de calculo (se esperaba un libro de Excel .xls o .xlsx)")}; }
Refusal Refusal::protectedByPassword() { return {QStringLiteral("esta protegido con contraseña")}; }

InputBytes::InputBytes(int fd, qint64 size, const std::atomic<bool>* cancel) : fd_(fd), size_(size), cancel_(cancel) {}

InputBytes::InputBytes(const QByteArray& bytes) : memory_(bytes.constData()), size_(bytes.size()) {}

void InputBytes::throwIfCancelled() const
{
    // Checked on every read, so a long deep check stops at its next read once the flag is set.
    if (cancel_ && cancel_->load(std::memory_order_relaxed))
        throw Refusal{QStringLiteral("se dejo de comprobar el archivo"), false};
}

void InputBytes::read(qint64 at, void* into, qint64 n) const
{
    // Written as n > size_ - at so that at + n cannot overflow.
    if (at < 0 || n < 0 || at > size_ || n > size_ - at) throw Refusal::damaged();
    throwIfCancelled();
    if (memory_) {
        std::memcpy(into, memory_ + at, size_t(n));
        return;
    }
    auto* to = static_cast<char*>(into);
    while (n > 0) {
        // pread may return fewer bytes than asked; the loop goes on from the advanced offset, and
        // EINTR is retried.
        const ssize_t got = ::pread(fd_, to, size_t(n), at);
        if (got < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            throw Refusal{rtl::CauseOfErrno(err, rtl::FileUse::Read), false};
        }
        if (got == 0) throw Refusal::damaged();  // shorter than when it was opened
        to += got;
        at += got;
        n -= got;
    }
}

namespace {

QString judge(const InputBytes& in, bool deep)
{
    if (in.size() == 0) throw Refusal{QStringLiteral("esta vacio")};
    static const uchar ole2[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    static const uchar zip[4] = {'P', 'K', 3, 4};
    uchar head[8] = {};
    // Only the bytes present are read, so a three-byte file is not called damaged but falls
    // through as not a spreadsheet.
    in.read(0, head, std::min<qint64>(in.size(), 8));
    if (in.size() >= 8 && std::memcmp(head, ole2, 8) == 0) return JudgeCompoundFile(in, deep);
    if (in.size() >= 4 && std::memcmp(head, zip, 4) == 0) return JudgePackage(in, deep);
    throw Refusal::notSpreadsheet();
}

// A descriptor closed when its scope ends.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

QString ImportFilterForBytes(const QByteArray& bytes, QString* why, bool deep)
{
    try {
        const QString filter = judge(InputBytes(bytes), deep);
        if (why) why->clear();
        return filter;
    } catch (const Refusal& r) {
        if (why) *why = r.phrase;
    }
    return QString();
}

QString ImportFilterFor(const QString& path, bool deep, const std::atomic<bool>* cancel)
{
    auto fail = [&](const QString& cause) {
        throw rtl::EOleError(QStringLiteral("No se puede abrir '%1': %2").arg(path, cause));
    };
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    // The stat before opening gives a folder its own message; the fstat after it describes the
    // file actually opened.
    if (::stat(name.constData(), &st) != 0) {
        const int err = errno;
        fail(rtl::CauseOfErrno(err, rtl::FileUse::Read));
    }
    if (S_ISDIR(st.st_mode)) fail(QStringLiteral("es una carpeta, no un archivo"));
    // Not blocking: a pipe named like a workbook is refused, not waited on.
    FileDescriptor file{::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) {
        const int err = errno;
        fail(rtl::CauseOfErrno(err, rtl::FileUse::Read));
    }
    if (::fstat(file.fd, &st) != 0) {
        const int err = errno;
        fail(rtl::CauseOfErrno(err, rtl::FileUse::Read));
    }
    try {
        // A pipe or device gets size 0, so judge refuses it as empty without reading it.
        return judge(InputBytes(file.fd, S_ISREG(st.st_mode) ? qint64(st.st_size) : 0, cancel), deep);
    } catch (const Refusal& r) {
        fail(r.cause());
    }
    return QString();
}

QString ExportFilterFor(const QString& path)
{
    // Compared lowercased, so "Libro.XLSX" takes the 2007 filter; any other suffix gives an empty
    // string.
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("xls")) return QLatin1String(kExcel97);
    if (ext == QLatin1String("xlsx")) return QLatin1String(kExcel2007);
    if (ext == QLatin1String("ods")) return QLatin1String(kOpenDocument);
    return QString();
}

} // namespace office::detail
