// The zip package of an .xlsx or .ods, read by libzip through a source of ours over the input
// (so nothing is mapped, and a read that fails is told apart from damage), its XML parts
// parsed by libxml2. The office reads a damaged part up to the damage and says nothing.
#include "platform/office/judgement.h"

#include <libxml/parser.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace office::detail {

namespace {

// The bytes a source served between two moments.
struct Span {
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

// Opened with libzip's consistency check: every local header agrees with its directory entry,
// no name is listed twice, the directory is where the end record says and nothing follows it.
Archive openArchive(Source& source)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_function_create(&Source::callback, &source, &error);
    if (!src) throw Refusal::damaged();
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (!za) {
        zip_source_free(src);
        source.fail();
    }
    return Archive(za);
}

std::vector<zip_stat_t> entriesOf(zip_t* za)
{
    std::vector<zip_stat_t> out(size_t(std::max<zip_int64_t>(zip_get_num_entries(za, 0), 0)));
    for (size_t i = 0; i < out.size(); ++i) {
        zip_stat_init(&out[i]);
        if (zip_stat_index(za, i, 0, &out[i]) != 0) throw Refusal::damaged();
    }
    return out;
}

// What the entries claim must fit in the file, before anything is inflated: each one's local
// header, name and data, its directory entry, and the end record. Data listed many times is
// claimed as many times, so what a check reads stays within the file's size, and what it
// inflates within what deflate can make of that.
void checkClaims(zip_t* za, const std::vector<zip_stat_t>& entries, qint64 fileSize)
{
    const auto size = zip_uint64_t(fileSize);
    zip_uint64_t claimed = 22;
    for (size_t i = 0; i < entries.size(); ++i) {
        const zip_stat_t& e = entries[i];
        if ((e.valid & (ZIP_STAT_COMP_SIZE | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD)) !=
            (ZIP_STAT_COMP_SIZE | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD))
            throw Refusal::damaged();
        // No spreadsheet program writes other methods; stored data is its own size.
        if (e.comp_method != ZIP_CM_STORE && e.comp_method != ZIP_CM_DEFLATE) throw Refusal::damaged();
        if (e.comp_method == ZIP_CM_STORE && e.comp_size != e.size) throw Refusal::damaged();
        const char* raw = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        const zip_uint64_t name = raw ? std::strlen(raw) : 0;
        if (e.comp_size > size) throw Refusal::damaged();
        claimed += 30 + 46 + 2 * name + e.comp_size;
        if (claimed > size) throw Refusal::damaged();
    }
}

// Well-formedness of an XML part, fed in pieces to libxml2's push parser with no handlers: no
// tree is built, no network is touched and a document type is refused (no spreadsheet part
// has one; it could declare entities).
class XmlCheck {
public:
    XmlCheck()
    {
        static std::once_flag init;
        std::call_once(init, [] { xmlInitParser(); });
        xmlSAXHandler sax;
        std::memset(&sax, 0, sizeof sax);
        sax.initialized = XML_SAX2_MAGIC;
        sax.internalSubset = [](void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { refuse(ctx); };
        sax.externalSubset = [](void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { refuse(ctx); };
        sax.serror = [](void*, xmlErrorPtr) {};  // said by the result; nothing is printed
        ctxt_ = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
        if (!ctxt_) throw Refusal::damaged();
        ctxt_->userData = ctxt_;
        xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET);
    }
    ~XmlCheck() { xmlFreeParserCtxt(ctxt_); }
    XmlCheck(const XmlCheck&) = delete;
    XmlCheck& operator=(const XmlCheck&) = delete;

    // Only well-formedness counts: a namespace warning is no damage.
    bool feed(const char* p, int n)
    {
        xmlParseChunk(ctxt_, p, n, 0);
        return ctxt_->wellFormed != 0;
    }
    bool complete()
    {
        xmlParseChunk(ctxt_, nullptr, 0, 1);
        return ctxt_->wellFormed != 0;
    }

private:
    static void refuse(void* ctx)
    {
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        ctxt->wellFormed = 0;
        xmlStopParser(ctxt);
    }

    xmlParserCtxtPtr ctxt_ = nullptr;
};

bool isXml(const zip_stat_t& e)
{
    const QByteArray name = QByteArray(e.name).toLower();
    return name.endsWith(".xml") || name.endsWith(".rels");
}

// One entry read whole, a chunk at a time: never more than its declared size, and libzip
// checks the size and checksum at its end. An XML part must be well formed.
void readEntry(zip_t* za, Source& source, zip_uint64_t index, const zip_stat_t& e)
{
    Entry file(zip_fopen_index(za, index, 0));
    if (!file) source.fail();
    std::optional<XmlCheck> xml;
    if (isXml(e)) xml.emplace();
    std::vector<char> chunk(1 << 16);
    zip_uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
        if (n < 0) source.fail();
        if (n == 0) break;
        total += zip_uint64_t(n);
        if (total > e.size) throw Refusal::damaged();
        if (xml && !xml->feed(chunk.data(), int(n))) throw Refusal::damaged();
    }
    if (total != e.size || (xml && !xml->complete())) throw Refusal::damaged();
}

// Every entry read whole, noting the bytes of the file each one was served: from the lengths
// at the end of its local header to the end of its data. No two may meet.
void readEntries(zip_t* za, Source& source, const std::vector<zip_stat_t>& entries)
{
    std::vector<Span> spans;
    for (size_t i = 0; i < entries.size(); ++i) {
        source.served = Span{};
        readEntry(za, source, i, entries[i]);
        if (source.served->from >= 0) spans.push_back(*source.served);
        source.served.reset();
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
    const std::vector<zip_stat_t> entries = entriesOf(za.get());
    checkClaims(za.get(), entries, in.size());
    const QString filter = kindOf(za.get(), source);
    if (deep) readEntries(za.get(), source, entries);
    return filter;
}

} // namespace office::detail
