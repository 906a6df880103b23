#include "mail.h"

#include "platform/registry/registry.h"
#include "platform/rtl/errors.h"
#include "platform/rtl/files.h"
#include "platform/rtl/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

namespace mail {

namespace {

using rtl::EMailError;

const QString clientsKey = QStringLiteral("SOFTWARE\\Clients\\Mail");
const QByteArray charset = QByteArrayLiteral("windows-1252");
const QByteArray crlf = QByteArrayLiteral("\r\n");

// Printable ASCII only: such text may stand in a header as it is.
bool printableAscii(const QByteArray& bytes)
{
    for (const char c : bytes)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// RFC 2047 encoded words, each short enough for a header line, folded onto new lines.
QByteArray encodedWords(const QByteArray& ansi)
{
    constexpr int chunk = 30;  // 40 base64 characters: a word and its header name fit a line
    QByteArray out;
    for (qsizetype at = 0; at < ansi.size(); at += chunk) {
        if (!out.isEmpty()) out += "\r\n ";
        out += "=?" + charset + "?B?" + ansi.mid(at, chunk).toBase64() + "?=";
    }
    return out;
}

// An unstructured header text (the subject): as it is when plain, otherwise encoded.
QByteArray headerText(const QString& text)
{
    const QByteArray ansi = rtl::ToAnsi(text);
    if (printableAscii(ansi) && ansi.size() <= 900) return ansi;
    return encodedWords(ansi);
}

// A name beside an address: a quoted string when plain, otherwise encoded words.
QByteArray phrase(const QByteArray& ansi)
{
    if (!printableAscii(ansi) || ansi.size() > 900) return encodedWords(ansi);
    QByteArray quoted = "\"";
    for (const char c : ansi) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// An address goes into the header as it is, so it may hold nothing that ends or splits it.
QByteArray checkedAddress(const QString& address)
{
    bool ok = !address.isEmpty();
    for (const QChar c : address)
        if (c.unicode() < 0x21 || c.unicode() > 0x7E || c == QLatin1Char('<') || c == QLatin1Char('>'))
            ok = false;
    if (!ok) throw EMailError(QStringLiteral("La direccion de correo \"%1\" no es valida").arg(address));
    return address.toLatin1();
}

QByteArray mailbox(const TJclEmailRecip& r)
{
    const QByteArray address = checkedAddress(r.Address);
    const QByteArray name = rtl::ToAnsi(r.Name);
    if (name.isEmpty()) return address;
    const QByteArray shown = phrase(name);
    // Encoded words fill their lines; the address starts a line of its own.
    return shown + (shown.startsWith("=?") ? "\r\n <" : " <") + address + ">";
}

QByteArray addressHeader(const char* field, const TJclEmailRecips& recips, TJclEmailRecipKind kind)
{
    QByteArray list;
    for (int i = 0; i < recips.Count(); ++i) {
        if (recips.Items(i).Kind != kind) continue;
        if (!list.isEmpty()) list += ",\r\n ";
        list += mailbox(recips.Items(i));
    }
    if (list.isEmpty()) return {};
    return QByteArray(field) + ": " + list + crlf;
}

QByteArray base64Lines(const QByteArray& bytes)
{
    const QByteArray b64 = bytes.toBase64();
    QByteArray out;
    for (qsizetype at = 0; at < b64.size(); at += 76) out += b64.mid(at, 76) + crlf;
    return out;
}

// The shown name of an attachment as Content-Type and Content-Disposition parameters: quoted
// when plain; otherwise in RFC 2231 form, with encoded words for readers that lack it.
QByteArray nameParameters(const QString& shown, QByteArray* typeParam)
{
    const QByteArray ansi = rtl::ToAnsi(shown);
    if (printableAscii(ansi) && !ansi.contains('"') && !ansi.contains('\\') && ansi.size() <= 900) {
        *typeParam = "name=\"" + ansi + "\"";
        return "filename=\"" + ansi + "\"";
    }
    *typeParam = "name=\"" + encodedWords(ansi).replace("\r\n ", "") + "\"";
    return "filename*=" + charset + "''" + ansi.toPercentEncoding();
}

QByteArray attachmentPart(const QString& file, const QString& shown)
{
    if (!rtl::FileExists(file))
        throw EMailError(QStringLiteral("No se encuentra el archivo adjunto \"%1\"").arg(file));
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw EMailError(QStringLiteral("No se puede leer el archivo adjunto \"%1\": %2").arg(file, f.errorString()));
    const QByteArray content = f.readAll();
    if (f.error() != QFileDevice::NoError)
        throw EMailError(QStringLiteral("No se puede leer el archivo adjunto \"%1\": %2").arg(file, f.errorString()));

    QByteArray typeParam;
    const QByteArray disposition = nameParameters(shown, &typeParam);
    const QByteArray type = QMimeDatabase().mimeTypeForFileNameAndData(file, content).name().toLatin1();
    return "Content-Type: " + type + "; " + typeParam + crlf + "Content-Disposition: attachment; " + disposition +
           crlf + "Content-Transfer-Encoding: base64" + crlf + crlf + base64Lines(content);
}

} // namespace

QStringList InstalledClients()
{
    registry::TRegistry reg;
    reg.RootKey = registry::HKEY_LOCAL_MACHINE;
    QStringList names;
    if (reg.OpenKeyReadOnly(clientsKey)) {
        reg.GetKeyNames(names);
        reg.CloseKey();
    }
    return names;
}

QString ClientCommand(const QString& clientName)
{
    registry::TRegistry reg;
    reg.RootKey = registry::HKEY_LOCAL_MACHINE;
    if (clientName.isEmpty() || !reg.OpenKeyReadOnly(clientsKey + QLatin1Char('\\') + clientName + QStringLiteral("\\shell\\open\\command")))
        return QString();
    const QString command = reg.ReadString(QString());
    reg.CloseKey();
    return command;
}

int TJclEmailRecips::Add(const QString& Address, const QString& Name, TJclEmailRecipKind Kind, const QString& AddressType)
{
    items_.push_back(TJclEmailRecip{Address, Name, Kind, AddressType});
    return Count() - 1;
}

const TJclEmailRecip& TJclEmailRecips::Items(int i) const
{
    if (i < 0 || i >= Count()) throw rtl::EListError(QStringLiteral("List index out of bounds (%1)").arg(i));
    return items_[static_cast<size_t>(i)];
}

void TJclEmail::Clear()
{
    Recipients.Clear();
    Attachments.clear();
    AttachmentFiles.clear();
    Subject.clear();
    Body.clear();
}

QByteArray ComposeDraft(const TJclEmail& message)
{
    QByteArray head = "X-Unsent: 1" + crlf + "MIME-Version: 1.0" + crlf;
    head += addressHeader("From", message.Recipients, rkOriginator);
    head += addressHeader("To", message.Recipients, rkTO);
    head += addressHeader("Cc", message.Recipients, rkCC);
    head += addressHeader("Bcc", message.Recipients, rkBCC);
    head += "Subject: " + headerText(message.Subject) + crlf;

    const QByteArray textPart = "Content-Type: text/" + QByteArray(message.HtmlBody ? "html" : "plain") +
                                "; charset=\"" + charset + "\"" + crlf + "Content-Transfer-Encoding: base64" + crlf +
                                crlf + base64Lines(rtl::ToAnsi(message.Body));
    if (message.AttachmentFiles.isEmpty()) return head + textPart;

    const QByteArray boundary = "=_tarvelo_" + QUuid::createUuid().toByteArray(QUuid::Id128);
    QByteArray out = head + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"" + crlf + crlf;
    out += "--" + boundary + crlf + textPart;
    for (qsizetype i = 0; i < message.AttachmentFiles.size(); ++i) {
        const QString& file = message.AttachmentFiles.at(i);
        const QString shown = i < message.Attachments.size() ? message.Attachments.at(i) : QFileInfo(file).fileName();
        out += "--" + boundary + crlf + attachmentPart(file, shown);
    }
    return out + "--" + boundary + "--" + crlf;
}

bool TJclEmail::Send()
{
    const QStringList clients = InstalledClients();
    if (clients.isEmpty()) throw EMailError(QStringLiteral("No hay ningun programa de correo instalado"));
    if (SelectedClientIndex < 0 || SelectedClientIndex >= clients.size())
        throw EMailError(QStringLiteral("No existe el programa de correo numero %1").arg(SelectedClientIndex));
    const QString client = clients.at(SelectedClientIndex);
    QStringList args = QProcess::splitCommand(ClientCommand(client));
    if (args.isEmpty())
        throw EMailError(QStringLiteral("El programa de correo \"%1\" no tiene un comando para abrirlo").arg(client));

    const QByteArray draft = ComposeDraft(*this);

    // A folder of its own per draft (created for its owner only), removed again unless the
    // program took the draft over.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/tarvelo-correo-XXXXXX"));
    if (!folder.isValid())
        throw EMailError(QStringLiteral("No se pudo crear la carpeta temporal del borrador: %1").arg(folder.errorString()));
    const QString path = folder.filePath(QStringLiteral("mensaje.eml"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(draft) != draft.size() || !f.flush()) {
        throw EMailError(QStringLiteral("No se pudo escribir el borrador \"%1\": %2").arg(path, f.errorString()));
    }
    f.close();

    const QString program = args.takeFirst();
    args << path;
    if (!QProcess::startDetached(program, args))
        throw EMailError(QStringLiteral("No se pudo iniciar el programa de correo \"%1\" (%2)").arg(client, program));
    folder.setAutoRemove(false);
    return true;
}

} // namespace mail
