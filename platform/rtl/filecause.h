#pragma once
// Plain Spanish causes for failed file operations, for messages that name the file:
//   "No se pudo escribir el archivo \"<ruta>\": " + CauseOfErrno(ENOSPC, FileUse::Write)
// No code number and no English system text reach the user.
#include <QString>

namespace rtl {

enum class FileUse { Read, Write };

// The cause of a failed system call from its errno ("no queda espacio en el disco").
QString CauseOfErrno(int err, FileUse use);

} // namespace rtl
