/*
 * Turns an office error message into text a user may read. CauseOfOfficeError finds the first
 * hexadecimal code in the message and maps its area, class and code to a Spanish cause, some of
 * them through CauseOfErrno. PlainOfficeMessage prefers that cause, and only when the message has
 * no code does it strip source positions and bracketed URLs instead.
 */
#include "platform/office/officemessages.h"

#include <QRegularExpression>

#include <cerrno>
#include <cstring>

namespace office::detail {

namespace {

// "0x20d(Error Area:Io Class:General Code:13)" or a bare "0x0x11b", as the office prints its
// error codes.
const QRegularExpression& officeCode()
{
    // The repeated prefix also accepts a doubled "0x". The bracketed part is optional, so a bare
    // code still matches, with all three captures empty.
    static const QRegularExpression re(
        QStringLiteral("\\b(?:0x)+[0-9a-fA-F]+(?:\\(Error Area:(\\w+) Class:(\\w+) Code:(\\d+)\\))?"));
    return re;
}

} // namespace

QString CauseOfOfficeError(const QString& message, FileUse use)
{
    const QRegularExpressionMatch m = officeCode().match(message);
    // An empty text means the message has no code, which PlainOfficeMessage takes as its cue to
    // clean the message instead.
    if (!m.hasMatch()) return QString();
    const bool write = use == FileUse::Write;
    const QString area = m.captured(1), cls = m.captured(2);  // empty for a bare code
    const int code = m.captured(3).toInt();
    // Example: "0x20d(Error Area:Io Class:General Code:13)" gives area Io and code 13, which no
    // case names, then class General, which no test below names, so the generic read or write text
    // is returned.
    if (area == QLatin1String("Io")) {
        switch (code) {  // the office's input/output codes that name a cause of their own
        case 9: return CauseOfErrno(ENOSPC, use);
        case 31: return CauseOfErrno(ENAMETOOLONG, use);
        case 37: return CauseOfErrno(EROFS, use);
        default: break;
        }
    }
    if (cls == QLatin1String("Space")) return CauseOfErrno(ENOSPC, use);
    if (cls == QLatin1String("Access")) return CauseOfErrno(EACCES, use);
    if (cls == QLatin1String("NotExists")) return CauseOfErrno(ENOENT, use);
    if (cls == QLatin1String("Locking")) return QStringLiteral("el archivo esta bloqueado por otro programa");
    if (cls == QLatin1String("Format") || cls == QLatin1String("Version")) return QStringLiteral("el archivo no tiene un formato valido");
    if (cls == QLatin1String("Abort")) return QStringLiteral("la operacion fue cancelada");
    return write ? QStringLiteral("la aplicacion de hojas de calculo no pudo escribir el archivo")
                 : QStringLiteral("la aplicacion de hojas de calculo no pudo leer el archivo");
}

QString PlainOfficeMessage(const QString& message, FileUse use)
{
    const QString cause = CauseOfOfficeError(message, use);
    if (!cause.isEmpty()) return cause;
    // " at ./sfx2/source/doc/sfxbasemodel.cxx:3207", once or more.
    static const QRegularExpression where(QStringLiteral("\\s+at\\s+\\S+\\.(?:cxx|hxx|cpp|hpp|c|h):\\d+"));
    static const QRegularExpression url(QStringLiteral("\\s*<[a-z.]+:[^>]*>"));
    QString m = message;
    m.remove(where);
    m.remove(url);
    return m.trimmed();
}

} // namespace office::detail
