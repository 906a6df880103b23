/*
 * Parses raw draft bytes with GMime into a Draft value, flattening what the tests check: the
 * top-level headers, the decoded subject, the four address lists, the message part's type and the
 * leaf parts. read() initialises GMime once, builds strict parser options and a memory stream over
 * the input, then walks the body with detail::collect. collect appends each leaf to the Draft's
 * parts through its untyped data pointer. detail::mailboxes and detail::str turn GMime's C strings
 * and address lists into Qt values, mapping a null string to an empty one. Every GMime object
 * read() creates is released before it returns.
 */
#pragma once
// Reads a MIME draft back with GMime, the parser of Linux mail programs, held to the RFCs'
// strict rules for encoded words, addresses and parameters: what it reads is what a mail
// program shows.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Qt's "signals" keyword would rename a member of GLib's headers.
#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

namespace mimetest {

using Mailbox = QPair<QString, QString>;  // shown name (empty for a bare address), address

// One leaf of the message as GMime decoded it; fields the part lacks stay empty, e.g. charset and
// text for a binary attachment.
struct Part {
    QString type;         // "text/plain"
    QString charset;      // of a text part
    QString disposition;  // "attachment", or empty
    QString filename;     // the attachment's name, decoded
    QByteArray content;   // the bytes, transfer encoding undone
    QString text;         // a text part's content in Unicode
};

// The parse result; when parsed is false, every other field keeps its default.
struct Draft {
    bool parsed = false;
    QList<QPair<QByteArray, QByteArray>> headers;  // top-level headers: name, raw value unfolded and trimmed
    QString subject;
    QList<Mailbox> from, to, cc, bcc;
    QString type;       // of the message's own part
    QList<Part> parts;  // the leaf parts in order

    // Returns the first header whose name matches ignoring case, or an empty array when none does,
    // so a missing header and an empty one read alike.
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
        return {};
    }
    int headerCount(const QByteArray& name) const
    {
        int n = 0;
        // The comparison's bool adds 0 or 1, so a result of 0 proves no header of that name
        // appeared at all.
        for (const auto& h : headers) n += h.first.compare(name, Qt::CaseInsensitive) == 0;
        return n;
    }
};

namespace detail {

// Null pointers from GMime become an empty string instead of being passed to fromUtf8.
inline QString str(const char* s) { return QString::fromUtf8(s ? s : ""); }

// Reads one address list of the message; a null list gives an empty result, and a group entry gets
// "<group>" in place of an address, so it is counted yet told apart from any mailbox.
inline QList<Mailbox> mailboxes(GMimeMessage* m, GMimeAddressType type)
{
    QList<Mailbox> out;
    InternetAddressList* list = g_mime_message_get_addresses(m, type);
    for (int i = 0; list && i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        out.append({str(internet_address_get_name(a)),
                    INTERNET_ADDRESS_IS_MAILBOX(a) ? str(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)))
                                                   : QStringLiteral("<group>")});
    }
    return out;
}

// Callback for g_mime_multipart_foreach, also called directly for a single-part body; data must
// point to a QList<Part>. Objects that are not leaf parts return at once.
inline void collect(GMimeObject* parent, GMimeObject* part, gpointer data)
{
    (void)parent;
    if (!GMIME_IS_PART(part)) return;
    Part p;
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    // The mime-type string is newly allocated, hence the g_free once it has been copied.
    char* mime = g_mime_content_type_get_mime_type(ct);
    p.type = str(mime);
    g_free(mime);
    p.charset = str(g_mime_content_type_get_parameter(ct, "charset"));
    p.disposition = str(g_mime_object_get_disposition(part));
    p.filename = str(g_mime_part_get_filename(GMIME_PART(part)));
    // Writing the data wrapper to a memory stream undoes the transfer encoding (base64,
    // quoted-printable), so content holds the original bytes.
    if (GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part))) {
        GMimeStream* mem = g_mime_stream_mem_new();
        g_mime_data_wrapper_write_to_stream(w, mem);
        // The byte array belongs to the memory stream, so it is copied into content before the
        // stream is unreferenced.
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
        p.content = QByteArray(reinterpret_cast<const char*>(bytes->data), static_cast<qsizetype>(bytes->len));
        g_object_unref(mem);
    }
    // Only text parts get text, converted by GMime from their charset to UTF-8.
    if (GMIME_IS_TEXT_PART(part)) {
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
        p.text = str(text);
        g_free(text);
    }
    static_cast<QList<Part>*>(data)->append(p);
}

} // namespace detail

inline Draft read(const QByteArray& raw)
{
    // The static's initialiser runs g_mime_init once per process, and C++11 makes that first run
    // thread-safe; g_mime_shutdown is not called.
    static const bool ready = [] {
        g_mime_init();
        return true;
    }();
    (void)ready;
    GMimeParserOptions* options = g_mime_parser_options_new();
    // Strict modes make GMime take malformed encoded words, addresses and parameters literally
    // instead of working around them, so a draft reads back correctly only if it was written
    // correctly.
    g_mime_parser_options_set_rfc2047_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    g_mime_parser_options_set_address_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    g_mime_parser_options_set_parameter_compliance_mode(options, GMIME_RFC_COMPLIANCE_STRICT);
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.constData(), static_cast<size_t>(raw.size()));
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    // A null message means the bytes did not parse; parsed then stays false.
    GMimeMessage* m = g_mime_parser_construct_message(parser, options);

    Draft d;
    if (m) {
        d.parsed = true;
        GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(m));
        // Headers are taken in order with their raw value unfolded and trimmed, so a long header
        // folded over several lines reads as one value.
        for (int i = 0; i < g_mime_header_list_get_count(list); ++i) {
            GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
            char* unfolded = g_mime_utils_header_unfold(g_mime_header_get_raw_value(h));
            d.headers.append({QByteArray(g_mime_header_get_name(h)), QByteArray(unfolded).trimmed()});
            g_free(unfolded);
        }
        d.subject = detail::str(g_mime_message_get_subject(m));
        d.from = detail::mailboxes(m, GMIME_ADDRESS_TYPE_FROM);
        d.to = detail::mailboxes(m, GMIME_ADDRESS_TYPE_TO);
        d.cc = detail::mailboxes(m, GMIME_ADDRESS_TYPE_CC);
        d.bcc = detail::mailboxes(m, GMIME_ADDRESS_TYPE_BCC);
        // A multipart body is walked for its leaves; any other body is itself the one leaf, passed
        // with no parent.
        if (GMimeObject* body = g_mime_message_get_mime_part(m)) {
            char* mime = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(body));
            d.type = detail::str(mime);
            g_free(mime);
            if (GMIME_IS_MULTIPART(body)) g_mime_multipart_foreach(GMIME_MULTIPART(body), detail::collect, &d.parts);
            else detail::collect(nullptr, body, &d.parts);
        }
        // Unreferencing the message also frees its parts and address lists, which were only
        // borrowed above.
        g_object_unref(m);
    }
    // Parser, stream and options are released whether or not a message came out.
    g_object_unref(parser);
    g_object_unref(stream);
    g_mime_parser_options_free(options);
    return d;
}

} // namespace mimetest
