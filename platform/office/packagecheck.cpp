// The zip package of an .xlsx or .ods, read by libzip through a source of ours over the input
// (so nothing is mapped, and a read that fails is told apart from damage), its XML parts
// parsed by libxml2. The office reads a damaged part up to the damage and says nothing.
//
// libzip's own consistency check is not used: it refuses what real writers produce (a data
// descriptor after sizes kept in the local header, padding after the end record, local headers
// whose version or time differ from the directory). What makes the office misread a package is
// checked here instead: parts sharing bytes, a local header naming another part or method, or
// sizes and checksums that do not hold.
#include "platform/office/judgement.h"

#include <libxml/parser.h>
#include <zip.h>

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace office::detail {

namespace {

// The bytes a source served between two moments, and where the first read began.
struct Span {
    qint64 first = -1;
    qint64 from = -1;
    qint64 to = -1;
};

// libzip's view of the input. A refusal met while reading is kept here and rethrown once
// libzip has given up, in place of its own error.
struct Source {
    explicit Source(const InputBytes& bytes) : in(bytes) { zip_error_init(&error); }
    ~Source() { zip_error_fini(&error); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const InputBytes& in;
    qint64 pos = 0;
    zip_error_t error;
    std::optional<Refusal> refusal;
    std::optional<Span> served;  // what was read since it was last set, when set

    zip_int64_t readInto(void* data, zip_uint64_t len)
    {
        const qint64 n = qint64(std::min(len, zip_uint64_t(in.size() - pos)));
        try {
            in.read(pos, data, n);
        } catch (const Refusal& r) {
            refusal = r;
            zip_error_set(&error, ZIP_ER_READ, 0);
            return -1;
        }
        if (served && n > 0) {
            if (served->first < 0) served->first = pos;
            served->from = served->from < 0 ? pos : std::min(served->from, pos);
            served->to = std::max(served->to, pos + n);
        }
        pos += n;
        return n;
    }

    static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
    {
        auto* s = static_cast<Source*>(self);
        switch (cmd) {
        case ZIP_SOURCE_OPEN: s->pos = 0; return 0;
        case ZIP_SOURCE_READ: return s->readInto(data, len);
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->error);
            if (!st) return -1;
            zip_stat_init(st);
            st->size = zip_uint64_t(s->in.size());
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_FREE: return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t to = zip_source_seek_compute_offset(zip_uint64_t(s->pos), zip_uint64_t(s->in.size()), data, len, &s->error);
            if (to < 0) return -1;
            s->pos = to;
            return 0;
        }
        case ZIP_SOURCE_TELL: return s->pos;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }

    // What to throw when libzip failed: the read's own refusal, else damage.
    [[noreturn]] void fail() const { throw refusal ? *refusal : Refusal::damaged(); }
};

struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

Archive openArchive(Source& source)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_function_create(&Source::callback, &source, &error);
    if (!src) throw Refusal::damaged();
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (!za) {
        zip_source_free(src);
        source.fail();
    }
    return Archive(za);
}

// An entry as the directory lists it, and where its local header lies once known (never for an
// empty entry, whose bytes libzip does not read).
struct Part {
    zip_stat_t stat;
    QByteArray name;  // as the directory spells it
    qint64 header = -1;
};

// A name listed twice is refused: which of the two is the part depends on the reader.
std::vector<Part> partsOf(zip_t* za)
{
    std::vector<Part> out(size_t(std::max<zip_int64_t>(zip_get_num_entries(za, 0), 0)));
    std::set<QByteArray> names;
    for (size_t i = 0; i < out.size(); ++i) {
        zip_stat_init(&out[i].stat);
        if (zip_stat_index(za, i, 0, &out[i].stat) != 0) throw Refusal::damaged();
        const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        if (!raw) throw Refusal::damaged();
        out[i].name = QByteArray(raw);
        if (!names.insert(out[i].name).second) throw Refusal::damaged();
    }
    return out;
}

// What the entries claim must fit in the file, before anything is inflated: each one's local
// header, name and data, its directory entry, and the end record. Data listed many times is
// claimed as many times, so what a check reads stays within the file's size, and what it
// inflates within what deflate can make of that.
void checkClaims(const std::vector<Part>& parts, qint64 fileSize)
{
    const auto size = zip_uint64_t(fileSize);
    zip_uint64_t claimed = 22;
    for (const Part& part : parts) {
        const zip_stat_t& e = part.stat;
        if ((e.valid & (ZIP_STAT_COMP_SIZE | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD)) !=
            (ZIP_STAT_COMP_SIZE | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD))
            throw Refusal::damaged();
        // No spreadsheet program writes other methods; stored data is its own size.
        if (e.comp_method != ZIP_CM_STORE && e.comp_method != ZIP_CM_DEFLATE) throw Refusal::damaged();
        if (e.comp_method == ZIP_CM_STORE && e.comp_size != e.size) throw Refusal::damaged();
        const auto name = zip_uint64_t(part.name.size());
        if (e.comp_size > size) throw Refusal::damaged();
        claimed += 30 + 46 + 2 * name + e.comp_size;
        if (claimed > size) throw Refusal::damaged();
    }
}

quint16 u16(const uchar* p) { return qFromLittleEndian<quint16>(p); }
quint32 u32(const uchar* p) { return qFromLittleEndian<quint32>(p); }

// Where each part's local header lies. libzip exposes no such offset, but opening an entry reads
// the two lengths at the end of its local header (26 bytes in) before anything else; an empty
// entry is not read at all.
void locateHeaders(zip_t* za, Source& source, std::vector<Part>& parts)
{
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].stat.comp_size == 0) continue;
        source.served = Span{};
        const Entry file(zip_fopen_index(za, i, 0));
        const qint64 first = source.served->first;
        source.served.reset();
        if (!file) source.fail();
        if (first < 26) throw Refusal::damaged();
        parts[i].header = first - 26;
    }
}

// The sizes a local header gives: where it says 0xFFFFFFFF, from its zip64 extra field, which
// holds them in that order.
bool localSizes(const QByteArray& extra, quint64* compressed, quint64* size)
{
    const bool wideSize = *size == 0xFFFFFFFF, wideCompressed = *compressed == 0xFFFFFFFF;
    if (!wideSize && !wideCompressed) return true;
    const auto* p = reinterpret_cast<const uchar*>(extra.constData());
    for (qint64 at = 0; at + 4 <= extra.size();) {
        const quint16 id = u16(p + at), length = u16(p + at + 2);
        if (at + 4 + length > extra.size()) return false;
        if (id == 0x0001) {
            qint64 field = at + 4;
            for (quint64* value : {wideSize ? size : nullptr, wideCompressed ? compressed : nullptr}) {
                if (!value) continue;
                if (field + 8 > at + 4 + length) return false;
                *value = qFromLittleEndian<quint64>(p + field);
                field += 8;
            }
            return true;
        }
        at += 4 + length;
    }
    return false;
}

// Each part's local header, read by us, agrees with its directory entry on what the office
// reads from it: the signature, the name, the method, and (where no data descriptor follows the
// data to hold them) the checksum and sizes. Its version, time, flags and other extra fields may
// differ, as real writers make them. No two parts, local header to end of data, may share bytes
// or reach beyond the file: names and extra fields are read only once that holds.
void checkHeaders(const InputBytes& in, const std::vector<Part>& parts)
{
    struct Range {
        qint64 from, to;
    };
    std::vector<Range> ranges;
    std::vector<std::array<uchar, 30>> headers(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        if (part.header < 0) continue;
        uchar* h = headers[i].data();
        in.read(part.header, h, 30);
        if (u32(h) != 0x04034b50 || u16(h + 8) != part.stat.comp_method || u16(h + 26) != part.name.size())
            throw Refusal::damaged();
        const qint64 end = part.header + 30 + u16(h + 26) + u16(h + 28) + qint64(part.stat.comp_size);
        if (end > in.size()) throw Refusal::damaged();
        ranges.push_back({part.header, end});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.from < b.from; });
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].from < ranges[i - 1].to) throw Refusal::damaged();

    for (size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        if (part.header < 0) continue;
        const uchar* h = headers[i].data();
        QByteArray name(part.name.size(), Qt::Uninitialized);
        in.read(part.header + 30, name.data(), name.size());
        if (name != part.name) throw Refusal::damaged();
        if (u16(h + 6) & 0x0008) continue;  // a data descriptor holds the checksum and sizes
        if (!(part.stat.valid & ZIP_STAT_CRC) || u32(h + 14) != part.stat.crc) throw Refusal::damaged();
        quint64 compressed = u32(h + 18), size = u32(h + 22);
        QByteArray extra;
        if (compressed == 0xFFFFFFFF || size == 0xFFFFFFFF) {
            extra.resize(u16(h + 28));
            in.read(part.header + 30 + name.size(), extra.data(), extra.size());
        }
        if (!localSizes(extra, &compressed, &size) || compressed != part.stat.comp_size || size != part.stat.size)
            throw Refusal::damaged();
    }
}

// An element's attributes bounded before libxml2 is given the bytes: it compares them with each
// other in quadratic time while it reads the start tag, before any handler could stop it. It
// takes no attribute past a "<" (one inside a value ends the tag for it), and each takes at
// least five bytes, so only a tag that runs on for kLongTag bytes without a "<" can hold too
// many: only those are counted, one attribute to each quoted value. A "<" that opens no start
// tag (an end tag, a comment, a section, an instruction) has none; one inside a comment or a
// section is counted as a tag's, and no spreadsheet part holds a thousand quoted values after one.
class AttributeBound {
public:
    static constexpr int kMaxAttributes = 1000;

    // False once a start tag so far holds more attributes than the bound.
    bool scan(const char* p, qint64 n);
    bool scan(const QByteArray& bytes) { return scan(bytes.constData(), bytes.size()); }

private:
    static constexpr qint64 kLongTag = 4096;

    // The quoted values from a "<" on, until its tag ends.
    class Counter {
    public:
        bool feed(const char* p, qint64 n);

    private:
        enum class State { Open, Name, Tag, Value, Done };
        State state_ = State::Open;
        char quote_ = 0;
        int values_ = 0;
    };

    bool seen_ = false;    // a "<" was read: the bytes from the last one on are followed
    bool long_ = false;    // those run on for kLongTag bytes, and are counted
    QByteArray held_;      // those from earlier pieces, while fewer
    Counter counter_;
};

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
            if (!at) return true;
            p = at + 1;
            state_ = State::Tag;
            break;
        }
        case State::Done:
            return true;
        }
    }
    return true;
}

bool AttributeBound::scan(const char* p, qint64 n)
{
    const char* const end = p + n;
    const char* from = p;  // where the followed bytes begin in this piece
    while (p < end) {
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
            break;
        }
    }
    if (seen_ && !long_) held_.append(from, end - from);
    return true;
}

// Well-formedness of an XML part, fed in pieces to libxml2's push parser: no tree is built, no
// network is touched and a document type is refused (no spreadsheet part has one; it could
// declare entities). Its push parser keeps no limit on nesting when no tree is built, so the
// elements open are counted here, and the parse stops at one too many.
class XmlCheck {
public:
    static constexpr int kMaxDepth = 256;

    XmlCheck()
    {
        static std::once_flag init;
        std::call_once(init, [] { xmlInitParser(); });
        xmlSAXHandler sax;
        std::memset(&sax, 0, sizeof sax);
        sax.initialized = XML_SAX2_MAGIC;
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
        ctxt_->userData = ctxt_;
        ctxt_->_private = &depth_;
        xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET);
    }
    ~XmlCheck() { xmlFreeParserCtxt(ctxt_); }
    XmlCheck(const XmlCheck&) = delete;
    XmlCheck& operator=(const XmlCheck&) = delete;

    // Only well-formedness counts: a namespace warning is no damage.
    bool feed(const char* p, int n)
    {
        if (!read_ && !readEncoding(p, n)) return false;
        read_ = true;
        if (!(utf16_ ? attributes_.scan(project(p, n)) : attributes_.scan(p, n))) return false;
        xmlParseChunk(ctxt_, p, n, 0);
        return ctxt_->wellFormed != 0;
    }
    bool complete()
    {
        xmlParseChunk(ctxt_, nullptr, 0, 1);
        return ctxt_->wellFormed != 0;
    }

private:
    // The part's encoding, from its first bytes as libxml2 tells it: UTF-16, whose code units are
    // counted in place of bytes, or else one in which "<", ">" and quotes are those bytes and
    // nothing else. The package formats allow only UTF-8 and UTF-16; other encodings that keep
    // ASCII as it is are taken, any other (UCS-4, EBCDIC, ISO-2022, UTF-7) is refused.
    bool readEncoding(const char* p, int n)
    {
        const QByteArray head = QByteArray::fromRawData(p, n);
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
        const QByteArray name = value.mid(1, value.indexOf(value[0], 1) - 1).toUpper();
        for (const char* keeps : {"UTF-8", "UTF8", "US-ASCII", "ASCII", "ISO-8859-", "ISO8859-", "ISO_8859-", "LATIN", "WINDOWS-125", "CP125"})
            if (name.startsWith(keeps)) return true;
        return false;
    }

    // UTF-16 bytes as one byte to each code unit: itself when ASCII, else a letter.
    QByteArray project(const char* p, int n)
    {
        QByteArray out;
        out.reserve(n / 2 + 1);
        for (int i = 0; i < n; ++i) {
            if (pending_ < 0) {
                pending_ = uchar(p[i]);
                continue;
            }
            const int unit = bigEndian_ ? pending_ << 8 | uchar(p[i]) : uchar(p[i]) << 8 | pending_;
            out.append(unit < 0x80 ? char(unit) : 'x');
            pending_ = -1;
        }
        return out;
    }

    static int& depthOf(void* ctx) { return *static_cast<int*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }
    static void refuse(void* ctx)
    {
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        ctxt->wellFormed = 0;
        xmlStopParser(ctxt);
    }

    int depth_ = 0;
    bool read_ = false;  // the encoding, from the first piece
    bool utf16_ = false;
    bool bigEndian_ = false;
    int pending_ = -1;  // a byte of a code unit cut between pieces
    AttributeBound attributes_;
    xmlParserCtxtPtr ctxt_ = nullptr;
};

bool isXml(const Part& part)
{
    const QByteArray name = part.name.toLower();
    return name.endsWith(".xml") || name.endsWith(".rels");
}

// One entry read whole, a piece at a time: never more than its declared size, and libzip
// checks the size and checksum at its end. An XML part must be well formed. A stop is heeded
// between pieces too: one read of a tightly deflated part inflates to many of them.
void readEntry(zip_t* za, Source& source, zip_uint64_t index, const Part& part)
{
    Entry file(zip_fopen_index(za, index, 0));
    if (!file) source.fail();
    std::optional<XmlCheck> xml;
    if (isXml(part)) xml.emplace();
    std::vector<char> chunk(1 << 16);
    zip_uint64_t total = 0;
    for (;;) {
        source.in.throwIfCancelled();
        const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
        if (n < 0) source.fail();
        if (n == 0) break;
        total += zip_uint64_t(n);
        if (total > part.stat.size) throw Refusal::damaged();
        if (xml && !xml->feed(chunk.data(), int(n))) throw Refusal::damaged();
    }
    if (total != part.stat.size || (xml && !xml->complete())) throw Refusal::damaged();
}

// Every entry read whole, noting the bytes of the file each one was served, from its local
// header to the end of its data. No two may meet.
void readEntries(zip_t* za, Source& source, const std::vector<Part>& parts)
{
    std::vector<Span> spans;
    for (size_t i = 0; i < parts.size(); ++i) {
        source.served = Span{};
        readEntry(za, source, i, parts[i]);
        Span span = *source.served;
        source.served.reset();
        if (span.from < 0) continue;
        if (parts[i].header < 0 || parts[i].header > span.from) throw Refusal::damaged();
        span.from = parts[i].header;
        spans.push_back(span);
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].from < spans[i - 1].to) throw Refusal::damaged();
}

// The package's kind, from the parts it lists.
QString kindOf(zip_t* za, Source& source)
{
    if (zip_name_locate(za, "xl/workbook.xml", 0) >= 0) return QLatin1String(kExcel2007);
    if (zip_name_locate(za, "xl/workbook.bin", 0) >= 0) return QLatin1String(kExcel2007Binary);
    const zip_int64_t mime = zip_name_locate(za, "mimetype", 0);
    zip_stat_t st;
    if (mime >= 0 && zip_stat_index(za, zip_uint64_t(mime), 0, &st) == 0 && st.comp_method == ZIP_CM_STORE) {
        Entry file(zip_fopen_index(za, zip_uint64_t(mime), 0));
        if (!file) source.fail();
        char text[64];
        const zip_int64_t n = zip_fread(file.get(), text, sizeof text);
        if (n < 0) source.fail();
        if (QByteArray(text, int(n)) == "application/vnd.oasis.opendocument.spreadsheet") return QLatin1String(kOpenDocument);
    }
    throw Refusal::notSpreadsheet();
}

} // namespace

QString JudgePackage(const InputBytes& in, bool deep)
{
    Source source(in);
    const Archive za = openArchive(source);
    std::vector<Part> parts = partsOf(za.get());
    checkClaims(parts, in.size());
    locateHeaders(za.get(), source, parts);
    checkHeaders(in, parts);
    const QString filter = kindOf(za.get(), source);
    if (deep) readEntries(za.get(), source, parts);
    return filter;
}

} // namespace office::detail
