#include "Funciones.h"

#include "platform/registry/registry.h"
#include "platform/rtl/errors.h"
#include "platform/rtl/filecause.h"
#include "platform/rtl/files.h"
#include "platform/rtl/text.h"
#include "platform/ui/dialogs.h"
#include "support/HttpsClient.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>


namespace Funciones {

QStringList* log_de_la_aplicacion = nullptr;
bool tiene_log = false;
HttpsClient::THttpsClient* Pag = nullptr;

namespace {

QString executableName()
{
    return QFileInfo(rtl::ExecutablePath()).fileName();
}

QString settingsKey(const QString& Programa, const QString& grupo)
{
    const QString base = rtl::WithoutExtension(rtl::ExtractFileName(Programa.isEmpty() ? executableName() : Programa));
    return QStringLiteral("Software\\Tarvelo\\") + base + QStringLiteral("\\Ini\\") + grupo;
}

// The ini file that stands behind a setting; empty when there is none.
QString iniFileFor(const QString& Programa)
{
    if (!Programa.isEmpty()) {
        if (rtl::FileExists(Programa)) return Programa;
        return windir() + QLatin1Char('/') + rtl::ExtractFileName(Programa);
    }
    const QString name = rtl::WithoutExtension(executableName()) + QStringLiteral(".ini");
    const QString here = rtl::GetCurrentDir() + QLatin1Char('/') + name;
    if (rtl::FileExists(here)) return here;
    return windir() + QLatin1Char('/') + name;
}

// The file's bytes; the failure's cause is that of the system call that failed.
QByteArray readBytes(const QString& path)
{
    QByteArray bytes;
    bool atOpen = false;
    if (const int err = rtl::ReadWholeFile(path, &bytes, &atOpen))
        throw rtl::EInOutError(QStringLiteral("No se puede %1 el archivo \"%2\": %3")
                                   .arg(atOpen ? QStringLiteral("abrir") : QStringLiteral("leer"), path,
                                        rtl::CauseOfErrno(err, rtl::FileUse::Read)));
    return bytes;
}

// The file's lines: a byte-order mark selects UTF-8 or UTF-16, else the ANSI code page;
// a line ends at CR LF, LF or CR.
QStringList readLines(const QString& path)
{
    const QByteArray bytes = readBytes(path);
    QString text;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        text = QString::fromUtf8(bytes.mid(3));
    } else if (bytes.startsWith("\xFF\xFE")) {
        text = QStringDecoder(QStringDecoder::Utf16LE).decode(bytes.mid(2));
    } else if (bytes.startsWith("\xFE\xFF")) {
        text = QStringDecoder(QStringDecoder::Utf16BE).decode(bytes.mid(2));
    } else {
        text = rtl::FromAnsi(bytes);
    }
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.constLast().isEmpty()) lines.removeLast();
    return lines;
}

// Once trimmed, "[" and a "]" somewhere after it, whatever follows ("[OTRO] ; nota"), as the
// platform's ini reader takes a header; a "[" without its "]" is an ordinary line.
bool isSectionHeader(const QString& line)
{
    const QString t = rtl::Trim(line);
    return t.startsWith(QLatin1Char('[')) && t.indexOf(QLatin1Char(']'), 1) > 0;
}

// Looks the key up in the named section only; true and the text after the "=" that ends the
// key ("" for the key alone).
bool findInIni(const QStringList& lines, const QString& header, const QString& key, QString* value)
{
    bool inSection = false;
    for (const QString& line : lines) {
        if (!inSection) {
            inSection = rtl::UpperAZ(line) == header;
            continue;
        }
        if (isSectionHeader(line)) return false;
        if (rtl::UpperAZ(saco_campo(line, 1, QLatin1Char('='), QChar(), true)) != key) continue;
        // The key ends at its first "=" outside double quotes, as the splitter reads it.
        bool quoted = false;
        qsizetype eq = -1;
        for (qsizetype at = 0; at < line.size() && eq < 0; ++at) {
            if (line.at(at) == QLatin1Char('"')) quoted = !quoted;
            else if (line.at(at) == QLatin1Char('=') && !quoted) eq = at;
        }
        *value = eq < 0 ? QString() : line.mid(eq + 1);
        return true;
    }
    return false;
}

} // namespace

QString get_ini(const QString& Programa, const QString& grupo, const QString& clave)
{
    registry::TRegistry reg;
    reg.RootKey = registry::HKEY_CURRENT_USER;
    const bool open = reg.OpenKey(settingsKey(Programa, grupo), true);
    QString text;
    if (open) {
        if (reg.ValueExists(clave)) text = reg.ReadString(clave);
        else reg.WriteString(clave, QString());
    }
    if (!text.isEmpty()) {
        reg.CloseKey();
        return text;
    }

    const QString header = rtl::UpperAZ(QLatin1Char('[') + grupo + QLatin1Char(']'));
    const QString key = rtl::UpperAZ(clave);
    const QString file = iniFileFor(Programa);
    if (!rtl::FileExists(file)) return QString();

    QString value;
    if (findInIni(readLines(file), header, key, &value)) {
        if (!open) throw rtl::ERegistryException(QStringLiteral("Failed to set data for '%1'").arg(key));
        reg.WriteString(key, value);
    }
    reg.CloseKey();
    return value;
}

void Set_ini(const QString& Programa, const QString& grupo, const QString& clave, const QString& Valor)
{
    registry::TRegistry reg;
    reg.RootKey = registry::HKEY_CURRENT_USER;
    if (!reg.OpenKey(settingsKey(Programa, grupo), true)) return;
    reg.WriteString(clave, Valor);
    reg.CloseKey();
}

void AvisoError(const QString& s)
{
    ui::MessageDlg(s, ui::TMsgDlgType::mtError, ui::mbOK);
}

bool Advertencia_confirmacion(const QString& s)
{
    return ui::MessageDlg(s, ui::TMsgDlgType::mtWarning, ui::mbNo | ui::mbOK, ui::mbOK) == ui::mrOk;
}

QString windir()
{
    const QByteArray w = qgetenv("WINDIR");
    return w.isEmpty() ? QStringLiteral("/etc") : QFile::decodeName(w);
}

QString saco_campo(const QString& s, int i, QChar del, QChar /*escape*/, bool cortar)
{
    if (s.isEmpty()) return QString();
    if (i < 1) throw rtl::EListError(QStringLiteral("List index out of bounds (%1)").arg(i - 1));
    QString marked = s;
    bool quoted = false;
    for (QChar& c : marked) {
        if (c == QLatin1Char('"')) quoted = !quoted;
        else if (c == del && !quoted) c = QLatin1Char('|');
    }
    const QStringList fields = marked.split(QLatin1Char('|'));
    if (fields.size() < i) return QString();
    QString field = fields.at(i - 1);
    field.remove(QLatin1Char('"'));
    return cortar ? rtl::Trim(field) : field;
}

void initialization()
{
    log_de_la_aplicacion = new QStringList;
    tiene_log = false;
    Pag = new HttpsClient::THttpsClient();
}

void finalization()
{
    // The unit's state lives until the process ends.
}

} // namespace Funciones
