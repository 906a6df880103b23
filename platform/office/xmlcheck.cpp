/*
 * Checks an XML part chunk by chunk as it streams in. The first chunk decides the encoding, and
 * encodings in which "<", ">" and quotes are not plain bytes are refused. Each chunk then goes
 * through AttributeBound, which limits the quoted values of any tag longer than kLongTag. It then
 * goes into a libxml2 push parser whose SAX callbacks refuse any DTD and any nesting deeper than
 * kMaxDepth. feed must get every chunk in order and complete must come last; a false result from
 * either means the part is refused.
 */
#include "platform/office/xmlcheck.h"

#include "platform/office/judgement.h"

#include <cstring>
#include <mutex>

namespace office::detail {

// Counts the quoted values of one tag, resuming across calls from state_. A tag starting with "/",
// "!" or "?" is not counted, and a ">" outside quotes ends the tag. false comes once the count
// passes kMaxAttributes.
bool AttributeBound::Counter::feed(const char* p, qint64 n)
{
    const char* const end = p + n;
    while (p < end) {
        switch (state_) {
        case State::Open:
            ++p;  // the "<"
            state_ = State::Name;
            break;
        case State::Name:
            state_ = *p == '/' || *p == '!' || *p == '?' ? State::Done : State::Tag;
            break;
        case State::Tag:
            if (*p == '>') {
                state_ = State::Done;
            } else if (*p == '"' || *p == '\'') {
                if (++values_ > kMaxAttributes) return false;
                quote_ = *p;
                state_ = State::Value;
            }
            ++p;
            break;
        case State::Value: {
            const auto* at = static_cast<const char*>(std::memchr(p, quote_, size_t(end - p)));
            // The closing quote lies in a later piece; state_ stays Value, so the next call goes
            // on searching for it.
            if (!at) return true;
            p = at + 1;
            state_ = State::Tag;
            break;
        }
        case State::Done:
            // Once the tag has ended, the rest of its bytes are not looked at.
            return true;
        }
    }
    return true;
}

// Follows the last "<" whose tag is still open. held_ keeps that tag's bytes across pieces while
// it is shorter than kLongTag. Once the tag reaches kLongTag, all its bytes so far go to counter_,
// and later bytes go there until the next "<".
bool AttributeBound::scan(const char* p, qint64 n)
{
    const char* const end = p + n;
    const char* from = p;  // where the followed bytes begin in this piece
    while (p < end) {
        // Before any "<", or inside a long tag, only the next "<" matters; the bytes before it are
        // the rest of the long tag.
        if (!seen_ || long_) {
            const auto* lt = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
            if (long_ && !counter_.feed(p, (lt ? lt : end) - p)) return false;
            if (!lt) return true;
            seen_ = true;
            long_ = false;
            held_.clear();
            from = lt;
            p = lt + 1;
            continue;
        }
        // Only the last "<" within reach matters: every run before it is shorter than kLongTag.
        const qint64 room = kLongTag - (held_.size() + (p - from));
        const qint64 reach = std::min<qint64>(room, end - p);
        if (const auto* lt = static_cast<const char*>(memrchr(p, '<', size_t(reach)))) {
            held_.clear();
            from = lt;
            p = lt + 1;
        } else if (reach == room) {
            long_ = true;
            counter_ = Counter();
            if (!counter_.feed(held_.constData(), held_.size()) || !counter_.feed(from, p + reach - from)) return false;
            held_.clear();
            p += reach;
        } else {
            // The piece ends before the room does; its tail is held below for the next piece.
            break;
        }
    }
    if (seen_ && !long_) held_.append(from, end - from);
    return true;
}

XmlCheck::XmlCheck()
{
    // xmlInitParser runs once per process, before the first parser is created, even when checks
    // start on several threads.
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    // Any DTD, internal or external, stops the parse.
    sax.internalSubset = [](void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { refuse(ctx); };
    sax.externalSubset = [](void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { refuse(ctx); };
    sax.startElementNs = [](void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
                            const xmlChar**) {
        if (++depthOf(ctx) > kMaxDepth) refuse(ctx);
    };
    sax.endElementNs = [](void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { --depthOf(ctx); };
    sax.serror = [](void*, xmlErrorPtr) {};  // said by the result; nothing is printed
    ctxt_ = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    if (!ctxt_) throw Refusal::damaged();
    // The SAX callbacks get userData as ctx; pointing it at the context lets refuse and depthOf
    // reach wellFormed and _private.
    ctxt_->userData = ctxt_;
    ctxt_->_private = &depth_;
    // XML_PARSE_NONET keeps libxml2 from fetching anything over the network.
    xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET);
}

XmlCheck::~XmlCheck() { xmlFreeParserCtxt(ctxt_); }

bool XmlCheck::feed(const char* p, int n)
{
    // The encoding is read from the first chunk only, so that chunk must hold the whole
    // declaration.
    if (!read_ && !readEncoding(p, n)) return false;
    read_ = true;
    // UTF-16 is projected to one byte per code unit, so the tag scan counts code units rather than
    // bytes.
    if (!(utf16_ ? attributes_.scan(project(p, n)) : attributes_.scan(p, n))) return false;
    xmlParseChunk(ctxt_, p, n, 0);
    // wellFormed is cleared both by libxml2's own errors and by refuse.
    return ctxt_->wellFormed != 0;
}

bool XmlCheck::complete()
{
    xmlParseChunk(ctxt_, nullptr, 0, 1);
    return ctxt_->wellFormed != 0;
}

// The part's encoding, from its first bytes as libxml2 tells it: UTF-16, whose code units are
// counted in place of bytes, or else one in which "<", ">" and quotes are those bytes and
// nothing else. The package formats allow only UTF-8 and UTF-16; other encodings that keep
// ASCII as it is are taken, any other (UCS-4, EBCDIC, ISO-2022, UTF-7) is refused.
bool XmlCheck::readEncoding(const char* p, int n)
{
    const QByteArray head = QByteArray::fromRawData(p, n);
    // A little-endian byte-order mark, or "<?" as little-endian UTF-16.
    if (head.startsWith("\xFF\xFE") || head.startsWith(QByteArray("<\0?\0", 4))) {
        utf16_ = true;
        bigEndian_ = false;
        return true;
    }
    if (head.startsWith("\xFE\xFF") || head.startsWith(QByteArray("\0<\0?", 4))) {
        utf16_ = bigEndian_ = true;
        return true;
    }
    if (head.startsWith('\0') || head.startsWith(QByteArray("<\0\0\0", 4)) || head.startsWith("\x4C\x6F\xA7\x94"))
        return false;
    const QByteArray body = head.startsWith("\xEF\xBB\xBF") ? head.mid(3) : head;
    // With no declaration, there is no encoding to check and the part is taken.
    if (!body.startsWith("<?xml") || body.size() < 6 || !std::strchr(" \t\r\n", body[5])) return true;
    const qsizetype end = body.indexOf("?>");
    if (end < 0) return false;  // no declaration runs on this long
    const QByteArray decl = body.left(end);
    const qsizetype at = decl.indexOf("encoding");
    if (at < 0) return true;
    const QByteArray rest = decl.mid(at + 8).trimmed();
    if (!rest.startsWith('=')) return false;
    const QByteArray value = rest.mid(1).trimmed();
    if (value.isEmpty() || (value[0] != '"' && value[0] != '\'')) return false;
    // The name runs to the matching quote and is compared in upper case, so 'utf-8' matches
    // "UTF-8".
    const QByteArray name = value.mid(1, value.indexOf(value[0], 1) - 1).toUpper();
    // The names are prefixes, so ISO-8859-1 and WINDOWS-1252 match; any other name is refused.
    for (const char* keeps : {"UTF-8", "UTF8", "US-ASCII", "ASCII", "ISO-8859-", "ISO8859-", "ISO_8859-", "LATIN", "WINDOWS-125", "CP125"})
        if (name.startsWith(keeps)) return true;
    return false;
}

// UTF-16 bytes as one byte to each code unit: itself when ASCII, else a letter.
QByteArray XmlCheck::project(const char* p, int n)
{
    QByteArray out;
    out.reserve(n / 2 + 1);
    for (int i = 0; i < n; ++i) {
        // pending_ is -1 when no byte waits; a byte left from the last chunk pairs with the first
        // byte of this one.
        if (pending_ < 0) {
            pending_ = uchar(p[i]);
            continue;
        }
        const int unit = bigEndian_ ? pending_ << 8 | uchar(p[i]) : uchar(p[i]) << 8 | pending_;
        // Any code unit from 0x80 up becomes "x", so it can never be taken for "<", ">" or a
        // quote.
        out.append(unit < 0x80 ? char(unit) : 'x');
        pending_ = -1;
    }
    return out;
}

int& XmlCheck::depthOf(void* ctx)
{
    return *static_cast<int*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void XmlCheck::refuse(void* ctx)
{
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    // The document is marked not well-formed before the parse stops, so feed and complete both
    // report false.
    ctxt->wellFormed = 0;
    xmlStopParser(ctxt);
}

} // namespace office::detail
