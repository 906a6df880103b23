#include "support/Funciones.h"

#include "platform/rtl/errors.h"
#include "platform/rtl/filecause.h"
#include "platform/rtl/files.h"
#include "support/HttpsClient.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Funciones {

namespace {

// The file a name stands for: symbolic links followed, so the link stays and its file changes.
QString finalTarget(const QString& target)
{
    QFileInfo fi(target);
    for (int depth = 0; depth < 40 && fi.isSymLink(); ++depth) fi.setFile(fi.symLinkTarget());
    return fi.isSymLink() ? target : fi.filePath();
}

// Writes bytes as the file `target` through a temporary file of a short name beside it, synced
// and renamed into place; an existing file keeps its permissions. 0, or the errno of the system
// call that failed, with no temporary file left.
int replaceFile(const QString& target, const QByteArray& bytes)
{
    const QByteArray path = QFile::encodeName(finalTarget(target));
    struct stat st {};
    const bool existing = ::stat(path.constData(), &st) == 0;
    if (!existing && errno != ENOENT) return errno;
    if (existing && S_ISDIR(st.st_mode)) return EISDIR;
    if (existing && ::access(path.constData(), W_OK) != 0) return errno;

    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : path.left(slash);
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = folder + "/.tl" + QByteArray::number(QRandomGenerator::global()->generate(), 16);
        // Readable by others only once it has the existing file's permissions.
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int err = rtl::WriteAll(fd, bytes);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (err == 0 && existing && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.constData(), path.constData()) != 0) err = errno;
    if (err != 0) ::unlink(temp.constData());
    return err;
}

} // namespace

TLimitesDescarga LimitesDescarga;

void actualizar_archivo(const QString& remotefile, const QString& localfile)
{
    HttpsClient::THttpsClient client;
    // The download runs on the window's thread: a server that stops answering must not
    // freeze the tool for good.
    client.ConnectTimeout = LimitesDescarga.conexion;
    client.SocketTimeout = LimitesDescarga.sinDatos;
    HttpsClient::TStringStream* body = nullptr;
    try {
        body = client.GetStream(remotefile);
    } catch (const rtl::EHttpError& e) {
        throw rtl::EHttpError(QStringLiteral("No se pudo descargar \"%1\": %2").arg(remotefile, e.Message()));
    }
    // An error page or a cut transfer is no template: keep what is there instead.
    if (client.httpRes < 200 || client.httpRes > 299)
        throw rtl::EHttpError(QStringLiteral("No se pudo descargar \"%1\": el servidor respondio %2")
                                  .arg(remotefile)
                                  .arg(client.httpRes));

    // Written beside the target and renamed into place, so a failure leaves no half file.
    if (const int err = replaceFile(localfile, body->data()))
        throw rtl::EInOutError(QStringLiteral("No se pudo escribir el archivo \"%1\": %2")
                                   .arg(localfile, rtl::CauseOfErrno(err, rtl::FileUse::Write)));
}

} // namespace Funciones
