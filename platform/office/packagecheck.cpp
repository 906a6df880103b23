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
#include "platform/office/xmlcheck.h"

#include <zip.h>

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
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
