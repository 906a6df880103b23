#include "mail.h"

#include "platform/registry/registry.h"
#include "platform/rtl/errors.h"
#include "platform/rtl/filecause.h"
#include "platform/rtl/files.h"
#include "platform/rtl/text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QScopeGuard>
#include <QUrl>

// Qt's "signals" keyword would rename a member of GLib's headers.
#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace mail {

namespace {

using rtl::EMailError;

const QString clientsKey = QStringLiteral("SOFTWARE\\Clients\\Mail");

// GMime objects are reference counted GObjects: one reference held, dropped at scope end.
template <class T>
struct GRef {
    T* p;
    explicit GRef(T* object) : p(object) {}
    ~GRef()
    {
        if (p) g_object_unref(p);
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    operator T*() const { return p; }
};

void initGMime()
{
    static const bool ready = [] {
        g_mime_init();
        return true;
    }();
    (void)ready;
}

QString fromUtf8(const char* text)
{
    return QString::fromUtf8(text ? text : "");
}

// What a text becomes on its way through the system's ANSI code page.
QString throughAnsi(const QString& text)
{
    return rtl::FromAnsi(rtl::ToAnsi(text));
}

// A header text: through the code page, and every control character a blank, so that no
// text can break a header line or start another header.
QString headerText(const QString& text)
{
    QString out = throughAnsi(text);
    for (QChar& c : out)
        if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
    return out;
}

// The header's value as GMime reads it back with the RFCs' strict rules.
GMimeParserOptions* strictOptions()
{
    static GMimeParserOptions* options = [] {
        GMimeParserOptions* o = g_mime_parser_options_new();
        g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_STRICT);
        g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_STRICT);
        g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_STRICT);
        return o;
    }();
    return options;
}

// GMime writes a word that already has the form of an encoded word ("=?utf-8?B?...?=") as it
// is, so a reader would decode it. A text that does not read back as written goes out as
// encoded words from end to end: UTF-8, base64, each word short enough for a header line.
QByteArray wholeEncoded(const QString& text)
{
    constexpr qsizetype chunk = 39;  // bytes per word: 52 base64 characters
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    qsizetype at = 0;
    while (at < utf8.size()) {
        qsizetype len = std::min(chunk, utf8.size() - at);
        while (at + len < utf8.size() && (utf8.at(at + len) & 0xC0) == 0x80) --len;  // whole characters
        if (!out.isEmpty()) out += "\n ";
        out += "=?utf-8?B?" + utf8.mid(at, len).toBase64() + "?=";
        at += len;
    }
    return out;
}

GMimeHeader* header(GMimeObject* object, const char* name)
{
    return g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
}

// A header's value on one line, as a reader takes it before decoding.
QByteArray unfolded(GMimeHeader* h)
{
    char* text = g_mime_utils_header_unfold(g_mime_header_get_raw_value(h));
    const QByteArray out(text ? text : "");
    g_free(text);
    return out;
}

void setSubject(GMimeMessage* message, const QString& subject)
{
    const QByteArray text = headerText(subject).toUtf8();
    g_mime_message_set_subject(message, text.constData(), nullptr);
    GMimeHeader* h = header(GMIME_OBJECT(message), "Subject");
    char* back = g_mime_utils_header_decode_text(strictOptions(), unfolded(h).constData());
    const bool same = QByteArray(back ? back : "").trimmed() == text.trimmed() && !text.contains("=?");
    g_free(back);
    if (!same) g_mime_header_set_raw_value(h, " " + wholeEncoded(QString::fromUtf8(text)) + "\n");
}

struct Mailbox {
    QString name;
    QByteArray address;
};

// An address as the header carries it: the local part in UTF-8, as mail programs take it
// today, and a domain beyond ASCII in its ASCII form ("xn--..."), which every program and
// server reads; a domain that has no such form goes as it is, in UTF-8.
QByteArray headerAddress(const QString& address)
{
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    const QString domain = address.mid(at + 1);
    const bool beyondAscii = std::any_of(domain.begin(), domain.end(), [](QChar c) { return c.unicode() > 0x7F; });
    const QByteArray ace = beyondAscii ? QUrl::toAce(domain) : QByteArray();
    return address.left(at + 1).toUtf8() + (ace.isEmpty() ? domain.toUtf8() : ace);
}

// One address header from GMime; rewritten with the names as encoded words when a name would
// not read back as written.
void setAddresses(GMimeMessage* message, GMimeAddressType type, const char* field, const QList<Mailbox>& boxes)
{
    if (boxes.isEmpty()) return;
    for (const Mailbox& b : boxes)
        g_mime_message_add_mailbox(message, type, b.name.toUtf8().constData(), b.address.constData());
    GMimeHeader* h = header(GMIME_OBJECT(message), field);
    bool same = true;
    {
        GRef<InternetAddressList> back(internet_address_list_parse(strictOptions(), unfolded(h).constData()));
        same = back && internet_address_list_length(back) == boxes.size();
        for (int i = 0; same && i < boxes.size(); ++i) {
            InternetAddress* a = internet_address_list_get_address(back, i);
            same = INTERNET_ADDRESS_IS_MAILBOX(a) && fromUtf8(internet_address_get_name(a)) == boxes[i].name &&
                   QByteArray(internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(a))) == boxes[i].address &&
                   !boxes[i].name.contains(QLatin1String("=?"));
        }
    }
    if (same) return;
    QByteArray raw;
    for (const Mailbox& b : boxes) {
        if (!raw.isEmpty()) raw += ",\n";
        raw += ' ';
        if (!b.name.isEmpty()) raw += wholeEncoded(b.name) + "\n ";
        raw += '<' + b.address + '>';
    }
    g_mime_header_set_raw_value(h, raw + "\n");
}

GMimeObject* textPart(const TJclEmail& message)
{
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(message.HtmlBody ? "html" : "plain");
    g_mime_text_part_set_text(part, throughAnsi(message.Body).toUtf8().constData());
    return GMIME_OBJECT(part);
}

// The attached file's bytes; the failure's cause is that of the system call that failed (a
// folder opens but fails its first read: "es una carpeta").
QByteArray attachmentBytes(const QString& file)
{
    QByteArray content;
    const int err = rtl::ReadWholeFile(file, &content);
    if (err == ENOENT || err == ENOTDIR)
        throw EMailError(QStringLiteral("No se encuentra el archivo adjunto \"%1\"").arg(file));
    if (err != 0)
        throw EMailError(QStringLiteral("No se puede leer el archivo adjunto \"%1\": %2")
                             .arg(file, rtl::CauseOfErrno(err, rtl::FileUse::Read)));
    return content;
}

GMimeObject* attachmentPart(const QString& file, const QString& shown)
{
    const QByteArray content = attachmentBytes(file);

    const QStringList type =
        QMimeDatabase().mimeTypeForFileNameAndData(file, content).name().split(QLatin1Char('/'));
    GMimePart* part = g_mime_part_new_with_type(type.value(0).toLatin1().constData(), type.value(1).toLatin1().constData());
    {
        GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(content.constData(), static_cast<size_t>(content.size())));
        GRef<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT));
        g_mime_part_set_content(part, wrapper);
    }
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
    // No shown name given: the file's own name; its folders are nobody's business.
    const QString name = shown.isEmpty() || shown == file ? QFileInfo(file).fileName() : shown;
    g_mime_part_set_filename(part, headerText(name).toUtf8().constData());
    return GMIME_OBJECT(part);
}

// Where drafts go: $TMPDIR as given, else /tmp. (Qt's temporary path is empty for a TMPDIR
// that does not exist, which would put the draft at the root of the file system.)
QString temporaryFolder()
{
    const QString dir = qEnvironmentVariable("TMPDIR");
    return dir.isEmpty() ? QStringLiteral("/tmp") : QDir::cleanPath(QDir(dir).absolutePath());
}

// Writes the draft as a new file for its owner only; 0, or the errno of the call that failed.
int writeDraft(const QByteArray& path, const QByteArray& draft)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int err = rtl::WriteAll(fd, draft);
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// A character that shows nothing, or not as itself, so that the address the user reads is not
// the one used: controls, format characters (zero-width ones, joiners, direction controls),
// separators, half a surrogate pair, private use, unassigned code points, and the rest of the
// characters Unicode tells programs to draw as nothing (variation selectors, fillers).
bool hidden(char32_t c)
{
    switch (u_charType(UChar32(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
        return true;
    default:
        return u_hasBinaryProperty(UChar32(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
    }
}

} // namespace

void CheckAddress(const QString& address)
{
    static const QString refused = QStringLiteral(",;\"():\\[]<>");
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    bool ok = at > 0 && at == address.lastIndexOf(QLatin1Char('@')) && at < address.size() - 1;
    for (qsizetype i = 0; ok && i < address.size(); ++i) {
        const QChar c = address.at(i);
        char32_t code = c.unicode();
        if (c.isHighSurrogate() && i + 1 < address.size() && address.at(i + 1).isLowSurrogate())
            code = QChar::surrogateToUcs4(c, address.at(++i));
        ok = !hidden(code) && !refused.contains(c);
    }
    if (!ok) throw EMailError(QStringLiteral("La direccion de correo \"%1\" no es valida").arg(address));
}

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
    initGMime();
    QList<Mailbox> boxes[4];
    for (int i = 0; i < message.Recipients.Count(); ++i) {
        const TJclEmailRecip& r = message.Recipients.Items(i);
        CheckAddress(r.Address);
        boxes[r.Kind].append(Mailbox{headerText(r.Name), headerAddress(r.Address)});
    }

    GRef<GMimeMessage> draft(g_mime_message_new(TRUE));
    g_mime_object_append_header(GMIME_OBJECT(draft.p), "X-Unsent", "1", nullptr);
    setAddresses(draft, GMIME_ADDRESS_TYPE_FROM, "From", boxes[rkOriginator]);
    setAddresses(draft, GMIME_ADDRESS_TYPE_TO, "To", boxes[rkTO]);
    setAddresses(draft, GMIME_ADDRESS_TYPE_CC, "Cc", boxes[rkCC]);
    setAddresses(draft, GMIME_ADDRESS_TYPE_BCC, "Bcc", boxes[rkBCC]);
    setSubject(draft, message.Subject);

    if (message.AttachmentFiles.isEmpty()) {
        GRef<GMimeObject> body(textPart(message));
        g_mime_message_set_mime_part(draft, body);
    } else {
        GRef<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        {
            GRef<GMimeObject> body(textPart(message));
            g_mime_multipart_add(mixed, body);
        }
        for (qsizetype i = 0; i < message.AttachmentFiles.size(); ++i) {
            GRef<GMimeObject> part(attachmentPart(message.AttachmentFiles.at(i), message.Attachments.value(i)));
            g_mime_multipart_add(mixed, part);
        }
        g_mime_message_set_mime_part(draft, GMIME_OBJECT(mixed.p));
    }
    // 7-bit transfer encodings throughout; lines end in CR LF as in any message on disk.
    g_mime_object_encode(GMIME_OBJECT(draft.p), GMIME_ENCODING_CONSTRAINT_7BIT);
    GMimeFormatOptions* format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    char* text = g_mime_object_to_string(GMIME_OBJECT(draft.p), format);
    g_mime_format_options_free(format);
    const QByteArray out(text);
    g_free(text);
    return out;
}

TJclEmail::TJclEmail() : ClientNames(InstalledClients()) {}

bool TJclEmail::Send()
{
    const QStringList& clients = ClientNames;
    if (clients.isEmpty()) throw EMailError(QStringLiteral("No hay ningun programa de correo instalado"));
    if (SelectedClientIndex < 0 || SelectedClientIndex >= clients.size())
        throw EMailError(QStringLiteral("No existe el programa de correo numero %1").arg(SelectedClientIndex));
    const QString client = clients.at(SelectedClientIndex);
    QStringList args = QProcess::splitCommand(ClientCommand(client));
    if (args.isEmpty())
        throw EMailError(QStringLiteral("El programa de correo \"%1\" no tiene un comando para abrirlo").arg(client));

    const QByteArray draft = ComposeDraft(*this);

    // A folder of its own per draft (made for its owner only), removed again unless the program
    // took the draft over.
    const QByteArray base = QFile::encodeName(temporaryFolder());
    QByteArray folder = base + "/tarvelo-correo-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        const int err = errno;
        throw EMailError(QStringLiteral("No se pudo crear la carpeta temporal del borrador en \"%1\": %2")
                             .arg(QFile::decodeName(base), rtl::CauseOfErrno(err, rtl::FileUse::Write)));
    }
    const QByteArray path = folder + "/mensaje.eml";
    auto removeDraft = qScopeGuard([&] {
        ::unlink(path.constData());
        ::rmdir(folder.constData());
    });
    if (const int err = writeDraft(path, draft))
        throw EMailError(QStringLiteral("No se pudo escribir el borrador \"%1\": %2")
                             .arg(QFile::decodeName(path), rtl::CauseOfErrno(err, rtl::FileUse::Write)));

    const QString program = args.takeFirst();
    args << QFile::decodeName(path);
    if (!QProcess::startDetached(program, args))
        throw EMailError(QStringLiteral("No se pudo iniciar el programa de correo \"%1\" (%2)").arg(client, program));
    removeDraft.dismiss();
    return true;
}

} // namespace mail
