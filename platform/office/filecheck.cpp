#include "platform/office/filecheck.h"

#include "platform/rtl/errors.h"
#include "platform/rtl/filecause.h"

#include <QFile>
#include <QFileInfo>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace office::detail {

namespace {

const char kExcel97[] = "MS Excel 97";
const char kExcel95[] = "MS Excel 95";
const char kExcel2007[] = "Calc MS Excel 2007 XML";
const char kExcel2007Binary[] = "Calc MS Excel 2007 Binary";
const char kOpenDocument[] = "calc8";

const char kNotSpreadsheet[] = "no es una hoja de calculo (se esperaba un libro de Excel .xls o .xlsx)";
const char kDamaged[] = "esta dañado o incompleto";
const char kProtected[] = "esta protegido con contraseña";

std::uint16_t le16(const uchar* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const uchar* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24); }
std::uint64_t le64(const uchar* p) { return le32(p) | (std::uint64_t(le32(p + 4)) << 32); }

// The records of an Excel workbook stream (BIFF5 or BIFF8) must tile it: substreams from BOF
// to EOF, none cut, each sheet starting where the globals say. A damaged stream is read by the
// office up to the first broken record, silently.
bool biffIntact(const QByteArray& stream)
{
    constexpr std::uint16_t kBof = 0x0809, kEof = 0x000A, kBoundSheet = 0x0085;
    constexpr int kMaxRecord = 8224;
    const auto* d = reinterpret_cast<const uchar*>(stream.constData());
    const qint64 n = stream.size();
    std::vector<qint64> bofs, sheets;
    int depth = 0, substreams = 0;
    qint64 pos = 0;
    while (pos + 4 <= n) {
        const std::uint16_t type = le16(d + pos);
        const std::uint16_t len = le16(d + pos + 2);
        if (depth == 0 && type != kBof) break;  // padding, or what a writer left after the last substream
        // No record has the number 0: zeros inside a substream are a hole where data was.
        if (type == 0 || len > kMaxRecord || pos + 4 + len > n) return false;
        if (type == kBof) {
            if (depth == 0) {
                bofs.push_back(pos);
                ++substreams;
            }
            ++depth;
        } else if (type == kEof) {
            --depth;
        } else if (type == kBoundSheet && depth == 1 && substreams == 1) {
            if (len < 4) return false;
            sheets.push_back(le32(d + pos + 4));
        }
        pos += 4 + len;
    }
    if (depth != 0 || bofs.empty() || sheets.empty()) return false;
    for (qint64 start : sheets)  // bofs is in stream order
        if (start == 0 || !std::binary_search(bofs.begin(), bofs.end(), start)) return false;
    return true;
}

// An OLE2 compound file (the .xls container): true with `filter` set when its directory
// holds a workbook stream that the file really contains, whole. Every count and position
// read from the file is checked against the file's size before it is used: a crafted header
// costs nothing.
bool judgeCompoundFile(const uchar* d, qint64 size, QString& filter, QString& why)
{
    constexpr std::uint32_t endOfChain = 0xFFFFFFFE;
    constexpr std::uint32_t maxRegular = 0xFFFFFFFA;
    auto damaged = [&] {
        why = QString::fromUtf8(kDamaged);
        return false;
    };
    if (size < 512) return damaged();
    const unsigned shift = le16(d + 0x1E);
    if (shift != 9 && shift != 12) return damaged();
    const qint64 sectorSize = qint64(1) << shift;
    if (size < 2 * sectorSize) return damaged();
    const qint64 sectors = (size - sectorSize + sectorSize - 1) / sectorSize;
    auto sectorAt = [&](std::uint32_t n) -> const uchar* {
        const qint64 off = (qint64(n) + 1) * sectorSize;
        return (n <= maxRegular && off + sectorSize <= size) ? d + off : nullptr;
    };

    // The sector allocation table, gathered from the header and the DIFAT chain. Each of its
    // sectors is a sector of the file, so there cannot be more of them than the file holds.
    const std::uint32_t fatCount = le32(d + 0x2C);
    if (fatCount == 0 || fatCount > sectors) return damaged();
    std::vector<std::uint32_t> fatSectors;
    for (int i = 0; i < 109 && fatSectors.size() < fatCount; ++i) fatSectors.push_back(le32(d + 0x4C + 4 * i));
    std::uint32_t difat = le32(d + 0x44);
    for (qint64 guard = 0; fatSectors.size() < fatCount && difat != endOfChain; ++guard) {
        const uchar* s = sectorAt(difat);
        if (!s || guard > sectors) return damaged();
        const qint64 per = sectorSize / 4 - 1;
        for (qint64 i = 0; i < per && fatSectors.size() < fatCount; ++i) fatSectors.push_back(le32(s + 4 * i));
        difat = le32(s + 4 * per);
    }
    if (fatSectors.size() < fatCount) return damaged();
    std::vector<std::uint32_t> fat;
    fat.reserve(fatCount * (sectorSize / 4));
    for (std::uint32_t fs : fatSectors) {
        const uchar* s = sectorAt(fs);
        if (!s) return damaged();
        for (qint64 i = 0; i < sectorSize / 4; ++i) fat.push_back(le32(s + 4 * i));
    }
    // A chain's sectors, all inside the file; empty when it is broken.
    auto chain = [&](std::uint32_t start) {
        std::vector<std::uint32_t> out;
        std::unordered_set<std::uint32_t> seen;
        for (std::uint32_t n = start; n != endOfChain;) {
            if (!sectorAt(n) || n >= fat.size() || !seen.insert(n).second) return std::vector<std::uint32_t>{};
            out.push_back(n);
            n = fat[n];
        }
        return out;
    };
    // A stream's first `length` bytes along its chain; empty when the chain is broken or short.
    // The chain lies in the file, so the copy is never larger than the file.
    auto readStream = [&](std::uint32_t start, qint64 length) {
        const std::vector<std::uint32_t> secs = chain(start);
        if (length <= 0 || qint64(secs.size()) * sectorSize < length) return QByteArray();
        QByteArray out;
        out.reserve(length);
        for (std::uint32_t n : secs) {
            const qint64 take = std::min(sectorSize, length - out.size());
            if (take <= 0) break;
            out.append(reinterpret_cast<const char*>(sectorAt(n)), take);
        }
        return out;
    };

    const std::vector<std::uint32_t> dir = chain(le32(d + 0x30));
    if (dir.empty()) return damaged();
    const std::uint32_t miniCutoff = le32(d + 0x38);
    std::uint32_t rootStart = endOfChain;
    qint64 rootSize = 0;
    bool encryptedPackage = false;
    struct Found { std::uint32_t start; qint64 size; QString filter; };
    std::vector<Found> found;
    for (std::uint32_t ds : dir) {
        const uchar* s = sectorAt(ds);
        for (qint64 off = 0; off + 128 <= sectorSize; off += 128) {
            const uchar* e = s + off;
            const int type = e[66];
            const int nameBytes = le16(e + 64);
            if (type == 0 || nameBytes < 2 || nameBytes > 64) continue;
            const QString name = QString::fromUtf16(reinterpret_cast<const char16_t*>(e), nameBytes / 2 - 1);
            const std::uint32_t start = le32(e + 116);
            const qint64 streamSize = le32(e + 120);
            if (type == 5) {
                rootStart = start;
                rootSize = streamSize;
            } else if (type == 2 && name.compare(QLatin1String("Workbook"), Qt::CaseInsensitive) == 0) {
                found.push_back({start, streamSize, QLatin1String(kExcel97)});
            } else if (type == 2 && name.compare(QLatin1String("Book"), Qt::CaseInsensitive) == 0) {
                found.push_back({start, streamSize, QLatin1String(kExcel95)});
            } else if (type == 2 && name == QLatin1String("EncryptedPackage")) {
                encryptedPackage = true;  // an .xlsx locked with a password, in its encrypted wrapper
            }
        }
    }
    if (found.empty()) {
        if (encryptedPackage) {
            why = QString::fromUtf8(kProtected);
            return false;
        }
        why = QLatin1String(kNotSpreadsheet);
        return false;
    }
    const Found& wb = found.front();
    // The stream's bytes must be in the file, and its records whole: a cut-off or overwritten
    // copy fails here, not half-read.
    QByteArray stream;
    if (wb.size >= miniCutoff) {
        stream = readStream(wb.start, wb.size);
    } else if (wb.size > 0) {
        // Small streams live in 64-byte pieces inside the root entry's stream.
        const unsigned miniShift = le16(d + 0x20);
        const QByteArray container = readStream(rootStart, rootSize);
        const std::vector<std::uint32_t> miniFatSecs = chain(le32(d + 0x3C));
        if (miniShift != 6 || container.isEmpty() || miniFatSecs.empty()) return damaged();
        const qint64 miniSize = qint64(1) << miniShift;
        std::unordered_set<std::uint32_t> seen;
        for (std::uint32_t n = wb.start; stream.size() < wb.size;) {
            const qint64 fatIndex = qint64(n) / (sectorSize / 4);
            if (n == endOfChain || fatIndex >= qint64(miniFatSecs.size()) || (qint64(n) + 1) * miniSize > container.size() ||
                !seen.insert(n).second)
                return damaged();
            stream.append(container.constData() + qint64(n) * miniSize, std::min(miniSize, wb.size - stream.size()));
            n = le32(sectorAt(miniFatSecs[fatIndex]) + 4 * (qint64(n) % (sectorSize / 4)));
        }
    }
    if (stream.isEmpty() || !biffIntact(stream)) return damaged();
    filter = wb.filter;
    return true;
}

// The shape of an XML part, fed in pieces: one root element, tags well formed and balanced,
// references complete, nothing but white space, comments and processing instructions around
// the root. A cut or overwritten part fails here where the office's parser would stop and keep
// what it had. Quicker than a full parser by far, which matters on a sheet of many megabytes.
class XmlShape {
public:
    bool feed(const uchar* p, qint64 n)
    {
        for (qint64 i = 0; i < n; ++i)
            if (!step(p[i])) return false;
        return true;
    }
    bool complete() const { return state_ == Text && rootClosed_; }

private:
    enum State { Text, Open, StartName, InTag, AttrName, AfterAttrName, BeforeValue, Value, AfterValue, EmptyClose,
                 EndName, AfterEndName, Bang, Comment, CData, Instruction, Reference };

    static bool space(uchar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool nameStart(uchar c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == ':' || c >= 0x80; }
    static bool nameChar(uchar c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

    // No spreadsheet nests deeper or names longer: a crafted part cannot make the list grow.
    static constexpr size_t kMaxDepth = 1000;
    static constexpr size_t kMaxName = 1000;

    bool push()
    {
        if (rootClosed_ || starts_.size() >= kMaxDepth) return false;  // a second root, or a bomb
        starts_.push_back(names_.size());
        names_.append(name_);
        return true;
    }
    bool pop()
    {
        if (starts_.empty()) return false;
        names_.resize(starts_.back());
        starts_.pop_back();
        rootClosed_ = starts_.empty();
        return true;
    }
    // An end tag closes the element open last, by its name.
    bool close() { return !starts_.empty() && std::string_view(names_).substr(starts_.back()) == name_ && pop(); }

    bool step(uchar c)
    {
        switch (state_) {
        case Text:
            if (c == '<') state_ = Open;
            else if (c == '&' && !starts_.empty()) { back_ = Text; state_ = Reference; refLength_ = 0; }
            else if (starts_.empty() && !space(c)) {
                // Outside the root only white space, after an optional byte-order mark.
                if (seen_ < 3 && c == uchar("\xEF\xBB\xBF"[seen_])) break;
                return false;
            }
            break;
        case Open:
            name_.clear();
            if (c == '/') state_ = EndName;
            else if (c == '?') { state_ = Instruction; tail_ = 0; }
            else if (c == '!') { state_ = Bang; name_.clear(); }
            else if (nameStart(c)) { name_.push_back(char(c)); state_ = StartName; }
            else return false;
            break;
        case StartName:
            if (nameChar(c) && name_.size() < kMaxName) name_.push_back(char(c));
            else if (!push()) return false;
            else if (space(c)) state_ = InTag;
            else if (c == '>') state_ = Text;
            else if (c == '/') state_ = EmptyClose;
            else return false;
            break;
        case InTag:
            if (c == '>') state_ = Text;
            else if (c == '/') state_ = EmptyClose;
            else if (nameStart(c)) state_ = AttrName;
            else if (!space(c)) return false;
            break;
        case AttrName:
            if (c == '=') state_ = BeforeValue;
            else if (space(c)) state_ = AfterAttrName;
            else if (!nameChar(c)) return false;
            break;
        case AfterAttrName:
            if (c == '=') state_ = BeforeValue;
            else if (!space(c)) return false;
            break;
        case BeforeValue:
            if (c == '"' || c == '\'') { quote_ = c; state_ = Value; }
            else if (!space(c)) return false;
            break;
        case Value:
            if (c == quote_) state_ = AfterValue;
            else if (c == '<') return false;
            else if (c == '&') { back_ = Value; state_ = Reference; refLength_ = 0; }
            break;
        case AfterValue:
            if (space(c)) state_ = InTag;
            else if (c == '>') state_ = Text;
            else if (c == '/') state_ = EmptyClose;
            else return false;
            break;
        case EmptyClose:
            if (c != '>' || !pop()) return false;
            state_ = Text;
            break;
        case EndName:
            if (nameChar(c) && (!name_.empty() || nameStart(c)) && name_.size() < kMaxName) name_.push_back(char(c));
            else if (name_.empty()) return false;
            else if (space(c)) state_ = AfterEndName;
            else if (c == '>' && close()) state_ = Text;
            else return false;
            break;
        case AfterEndName:
            if (c == '>' && close()) state_ = Text;
            else if (!space(c)) return false;
            break;
        case Bang:  // a comment, or character data inside the root; no document type
            name_.push_back(char(c));
            if (name_ == "--") { state_ = Comment; tail_ = 0; }
            else if (name_ == "[CDATA[" && !starts_.empty()) { state_ = CData; tail_ = 0; }
            else if (!std::string_view("[CDATA[").starts_with(name_) && name_ != "-") return false;
            break;
        case Comment:  // "--" only as its end
            if (tail_ >= 2) {
                if (c != '>') return false;
                state_ = Text;
            }
            tail_ = c == '-' ? tail_ + 1 : 0;
            break;
        case CData:
            if (c == '>' && tail_ >= 2) state_ = Text;
            tail_ = c == ']' ? tail_ + 1 : 0;
            break;
        case Instruction:
            if (c == '>' && tail_ == 1) state_ = Text;
            tail_ = c == '?' ? 1 : 0;
            break;
        case Reference:  // &name; or &#digits; or &#xhex;
            if (c == ';' && refLength_ > 0) state_ = back_;
            else if ((nameChar(c) || (c == '#' && refLength_ == 0)) && ++refLength_ < 32) break;
            else return false;
            break;
        }
        ++seen_;
        return true;
    }

    State state_ = Text;
    State back_ = Text;
    uchar quote_ = 0;
    int tail_ = 0;
    int refLength_ = 0;
    qint64 seen_ = 0;
    bool rootClosed_ = false;
    std::string name_;
    std::string names_;            // the open elements' names, one after the other
    std::vector<size_t> starts_;   // where each begins in names_
};

// One entry of a zip package, read whole: its data must inflate to the size and checksum that
// the directory gives, and an XML part must be well formed. The office reads a damaged part
// up to the damage and says nothing. Nothing here is sized by the entry: the data is streamed.
bool entryIntact(const uchar* data, qint64 compressed, int method, std::uint32_t crc, qint64 uncompressed, bool xml)
{
    XmlShape shape;
    auto feed = [&](const uchar* p, qint64 n) { return !xml || shape.feed(p, n); };
    uLong sum = crc32(0L, Z_NULL, 0);
    qint64 total = 0;
    if (method == 0) {
        if (compressed != uncompressed) return false;
        for (qint64 off = 0; off < compressed; off += 1 << 20) {
            const qint64 n = std::min<qint64>(1 << 20, compressed - off);
            sum = crc32(sum, data + off, uInt(n));
            if (!feed(data + off, n)) return false;
        }
        total = compressed;
    } else if (method == 8) {
        z_stream z = {};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
        std::vector<char> out(1 << 16);
        qint64 consumed = 0;
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            if (z.avail_in == 0) {
                const qint64 n = std::min<qint64>(1 << 20, compressed - consumed);
                if (n <= 0) break;  // the data ends before the deflate stream does
                z.next_in = const_cast<Bytef*>(data + consumed);
                z.avail_in = uInt(n);
                consumed += n;
            }
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = uInt(out.size());
            rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) break;
            const qint64 got = qint64(out.size()) - z.avail_out;
            total += got;
            if (total > uncompressed) break;
            sum = crc32(sum, reinterpret_cast<const Bytef*>(out.data()), uInt(got));
            if (!feed(reinterpret_cast<const uchar*>(out.data()), got)) {
                rc = Z_DATA_ERROR;
                break;
            }
        }
        inflateEnd(&z);
        if (rc != Z_STREAM_END) return false;
    } else {
        return false;  // no spreadsheet program writes other methods
    }
    if (total != uncompressed || sum != crc) return false;
    return !xml || shape.complete();  // a cut part never closes its root
}

// A zip package (.xlsx, .ods): true with `filter` set when it is a spreadsheet package whose
// directory and parts are complete.
bool judgePackage(const uchar* d, qint64 size, QString& filter, QString& why, bool readParts)
{
    auto damaged = [&] {
        why = QString::fromUtf8(kDamaged);
        return false;
    };
    // The end-of-directory record sits in the last 64 KiB; a cut-off file has none.
    qint64 eocd = -1;
    for (qint64 i = size - 22; i >= 0 && i >= size - 22 - 65535; --i) {
        if (le32(d + i) == 0x06054b50) { eocd = i; break; }
    }
    if (eocd < 0) return damaged();
    const std::uint16_t entries = le16(d + eocd + 10);
    const qint64 cdSize = le32(d + eocd + 12);
    const qint64 cdOffset = le32(d + eocd + 16);
    if (cdOffset + cdSize > eocd) return damaged();
    bool workbookXml = false, workbookBin = false, spreadsheetMime = false;
    qint64 p = cdOffset;
    for (int i = 0; i < entries; ++i) {
        if (p + 46 > eocd || le32(d + p) != 0x02014b50) return damaged();
        const int method = le16(d + p + 10);
        const std::uint32_t crc = le32(d + p + 16);
        qint64 compressed = le32(d + p + 20);
        qint64 uncompressed = le32(d + p + 24);
        const int nameLen = le16(d + p + 28);
        const int extraLen = le16(d + p + 30);
        const int commentLen = le16(d + p + 32);
        qint64 local = le32(d + p + 42);
        if (p + 46 + nameLen + extraLen > eocd) return damaged();
        // Sizes too large for their fields are in the zip64 extra field, in this order.
        for (qint64 x = p + 46 + nameLen; x + 4 <= p + 46 + nameLen + extraLen;) {
            const int id = le16(d + x), len = le16(d + x + 2);
            qint64 f = x + 4;
            const qint64 fieldEnd = std::min<qint64>(f + len, p + 46 + nameLen + extraLen);
            if (id == 0x0001) {
                for (qint64* v : {&uncompressed, &compressed, &local}) {
                    if (*v != 0xFFFFFFFF) continue;
                    if (f + 8 > fieldEnd) return damaged();
                    *v = qint64(std::min<std::uint64_t>(le64(d + f), std::uint64_t(size)));
                    f += 8;
                }
            }
            x += 4 + len;
        }
        if (local < 0 || local + 30 > cdOffset || le32(d + local) != 0x04034b50) return damaged();
        const qint64 data = local + 30 + le16(d + local + 26) + le16(d + local + 28);
        if (compressed < 0 || data + compressed > cdOffset) return damaged();
        const QByteArray name(reinterpret_cast<const char*>(d + p + 46), nameLen);
        const QByteArray lower = name.toLower();
        const bool isXml = lower.endsWith(".xml") || lower.endsWith(".rels");
        if (readParts && !name.endsWith('/') && !entryIntact(d + data, compressed, method, crc, uncompressed, isXml))
            return damaged();
        if (name == "xl/workbook.xml") workbookXml = true;
        if (name == "xl/workbook.bin") workbookBin = true;
        if (name == "mimetype" && method == 0) {
            const QByteArray mime(reinterpret_cast<const char*>(d + data), int(std::min<qint64>(compressed, 64)));
            spreadsheetMime = mime == "application/vnd.oasis.opendocument.spreadsheet";
        }
        p += 46 + nameLen + extraLen + commentLen;
    }
    if (workbookXml) filter = QLatin1String(kExcel2007);
    else if (workbookBin) filter = QLatin1String(kExcel2007Binary);
    else if (spreadsheetMime) filter = QLatin1String(kOpenDocument);
    else { why = QLatin1String(kNotSpreadsheet); return false; }
    return true;
}

} // namespace

QString ImportFilterForBytes(const QByteArray& bytes, QString* why, bool readParts)
{
    const auto* d = reinterpret_cast<const uchar*>(bytes.constData());
    const qint64 size = bytes.size();
    QString filter, reason;
    static const uchar ole2[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (size == 0) reason = QStringLiteral("esta vacio");
    else if (size >= 8 && std::memcmp(d, ole2, 8) == 0) judgeCompoundFile(d, size, filter, reason);
    else if (size >= 4 && le32(d) == 0x04034b50) judgePackage(d, size, filter, reason, readParts);
    else reason = QLatin1String(kNotSpreadsheet);
    if (why) *why = reason;
    return filter;
}

QString ImportFilterFor(const QString& path, bool readParts, const std::atomic<bool>*)
{
    const QFileInfo fi(path);
    auto fail = [&](const QString& why) {
        throw rtl::EOleError(QStringLiteral("No se puede abrir '%1': %2").arg(path, why));
    };
    if (!fi.exists()) fail(QStringLiteral("el archivo no existe"));
    if (fi.isDir()) fail(QStringLiteral("es una carpeta, no un archivo"));
    QFile f(path);
    errno = 0;
    if (!f.open(QIODevice::ReadOnly)) {
        const int err = errno;
        fail(rtl::CauseOfErrno(err, rtl::FileUse::Read));
    }
    QByteArray bytes;
    if (f.size() > 0) {
        // Mapped, not read: only the headers and directories are touched.
        uchar* m = f.map(0, f.size());
        bytes = m ? QByteArray::fromRawData(reinterpret_cast<const char*>(m), f.size()) : f.readAll();
    }
    QString why;
    const QString filter = ImportFilterForBytes(bytes, &why, readParts);
    if (filter.isEmpty()) fail(QStringLiteral("el archivo ") + why);
    return filter;
}

QString ExportFilterFor(const QString& path)
{
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("xls")) return QLatin1String(kExcel97);
    if (ext == QLatin1String("xlsx")) return QLatin1String(kExcel2007);
    if (ext == QLatin1String("ods")) return QLatin1String(kOpenDocument);
    return QString();
}

} // namespace office::detail
