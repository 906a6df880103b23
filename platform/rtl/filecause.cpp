/*
 * Turns an errno from a failed file call into a short Spanish cause, to be appended after a
 * message that already names the file. Codes that mean the same to a user share one phrase. Only
 * the permission, missing-path and disk-failure codes, and unknown codes, are worded differently
 * for reading and for writing.
 */
#include "platform/rtl/filecause.h"

#include <cerrno>

namespace rtl {

QString CauseOfErrno(int err, FileUse use)
{
    const bool write = use == FileUse::Write;
    switch (err) {
    case ENOSPC:
    case EDQUOT: return QStringLiteral("no queda espacio en el disco");
    case EFBIG: return QStringLiteral("el archivo supera el tamaño maximo permitido");
    case EACCES:
    case EPERM: return write ? QStringLiteral("no tiene permiso de escritura") : QStringLiteral("no tiene permiso de lectura");
    case EROFS: return QStringLiteral("el sistema de archivos es de solo lectura");
    case ENAMETOOLONG: return QStringLiteral("el nombre es demasiado largo");
    case ENOENT:
    // For writing, ENOENT or ENOTDIR is reported as a missing folder, and for reading as a missing
    // file; CauseOfErrno(ENOENT, FileUse::Read) gives "el archivo no existe".
    case ENOTDIR: return write ? QStringLiteral("la carpeta no existe") : QStringLiteral("el archivo no existe");
    case EISDIR: return QStringLiteral("es una carpeta");
    case ELOOP: return QStringLiteral("la ruta tiene demasiados enlaces");
    case EIO: return write ? QStringLiteral("el disco fallo al escribir el archivo") : QStringLiteral("el disco fallo al leer el archivo");
    case EMFILE:
    case ENFILE: return QStringLiteral("hay demasiados archivos abiertos");
    case ENOMEM: return QStringLiteral("no queda memoria");
    case EBUSY:
    case ETXTBSY: return QStringLiteral("el archivo esta en uso");
    case EEXIST: return QStringLiteral("ya existe un archivo con ese nombre");
    default: break;
    }
    // Anything rarer is said plainly; the system's own text is English.
    return write ? QStringLiteral("el sistema rechazo la escritura") : QStringLiteral("el sistema rechazo la lectura");
}

} // namespace rtl
