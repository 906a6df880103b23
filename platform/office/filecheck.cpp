#include "platform/office/filecheck.h"

#include "platform/rtl/errors.h"

#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstring>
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
const char kDamaged[] = "esta corrupto o incompleto";

std::uint16_t le16(const uchar* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t le32(const uchar* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24); }

// An OLE2 compound file (the .xls container): true with `filter` set when its directory
// holds a workbook stream that the file really contains.
bool judgeCompoundFile(const uchar* d, qint64 size, QString& filter, QString& why)
{
    constexpr std::uint32_t endOfChain = 0xFFFFFFFE;
    constexpr std::uint32_t maxRegular = 0xFFFFFFFA;
    if (size < 512) { why = QLatin1String(kDamaged); return false; }
    const unsigned shift = le16(d + 0x1E);
    if (shift != 9 && shift != 12) { why = QLatin1String(kDamaged); return false; }
    const qint64 sectorSize = qint64(1) << shift;
    const qint64 sectors = (size - sectorSize) / sectorSize + ((size - sectorSize) % sectorSize ? 1 : 0);
    auto sectorAt = [&](std::uint32_t n) -> const uchar* {
        const qint64 off = (qint64(n) + 1) * sectorSize;
        return (n <= maxRegular && off + sectorSize <= size) ? d + off : nullptr;
    };

    // The sector allocation table, gathered from the header and the DIFAT chain.
    std::vector<std::uint32_t> fatSectors;
    const std::uint32_t fatCount = le32(d + 0x2C);
    for (int i = 0; i < 109 && fatSectors.size() < fatCount; ++i) fatSectors.push_back(le32(d + 0x4C + 4 * i));
    std::uint32_t difat = le32(d + 0x44);
    for (qint64 guard = 0; fatSectors.size() < fatCount && difat != endOfChain; ++guard) {
        const uchar* s = sectorAt(difat);
        if (!s || guard > sectors) { why = QLatin1String(kDamaged); return false; }
        const qint64 per = sectorSize / 4 - 1;
        for (qint64 i = 0; i < per && fatSectors.size() < fatCount; ++i) fatSectors.push_back(le32(s + 4 * i));
        difat = le32(s + 4 * per);
    }
    if (fatSectors.size() < fatCount) { why = QLatin1String(kDamaged); return false; }
    std::vector<std::uint32_t> fat;
    fat.reserve(fatCount * (sectorSize / 4));
    for (std::uint32_t fs : fatSectors) {
        const uchar* s = sectorAt(fs);
        if (!s) { why = QLatin1String(kDamaged); return false; }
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

    const std::vector<std::uint32_t> dir = chain(le32(d + 0x30));
    if (dir.empty()) { why = QLatin1String(kDamaged); return false; }
    const std::uint32_t miniCutoff = le32(d + 0x38);
    std::uint32_t miniStreamStart = endOfChain;
    qint64 miniStreamSize = 0;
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
                miniStreamStart = start;
                miniStreamSize = streamSize;
            } else if (type == 2 && name.compare(QLatin1String("Workbook"), Qt::CaseInsensitive) == 0) {
                found.push_back({start, streamSize, QLatin1String(kExcel97)});
            } else if (type == 2 && name.compare(QLatin1String("Book"), Qt::CaseInsensitive) == 0) {
                found.push_back({start, streamSize, QLatin1String(kExcel95)});
            }
        }
    }
    if (found.empty()) { why = QLatin1String(kNotSpreadsheet); return false; }
    const Found& wb = found.front();
    // The stream's bytes must be in the file: a cut-off copy fails here, not half-read.
    const bool inMini = wb.size < miniCutoff;
    const std::vector<std::uint32_t> sectorsOfStream = chain(inMini ? miniStreamStart : wb.start);
    const qint64 needed = inMini ? miniStreamSize : wb.size;
    if (wb.size <= 0 || sectorsOfStream.empty() || qint64(sectorsOfStream.size()) * sectorSize < needed) {
        why = QLatin1String(kDamaged);
        return false;
    }
    filter = wb.filter;
    return true;
}

// A zip package (.xlsx, .ods): true with `filter` set when it is a spreadsheet package
// whose directory is complete.
bool judgePackage(const uchar* d, qint64 size, QString& filter, QString& why)
{
    // The end-of-directory record sits in the last 64 KiB; a cut-off file has none.
    qint64 eocd = -1;
    for (qint64 i = size - 22; i >= 0 && i >= size - 22 - 65535; --i) {
        if (le32(d + i) == 0x06054b50) { eocd = i; break; }
    }
    if (eocd < 0) { why = QLatin1String(kDamaged); return false; }
    const std::uint16_t entries = le16(d + eocd + 10);
    const qint64 cdSize = le32(d + eocd + 12);
    const qint64 cdOffset = le32(d + eocd + 16);
    if (cdOffset + cdSize > eocd) { why = QLatin1String(kDamaged); return false; }
    bool workbookXml = false, workbookBin = false, spreadsheetMime = false;
    qint64 p = cdOffset;
    for (int i = 0; i < entries; ++i) {
        if (p + 46 > eocd || le32(d + p) != 0x02014b50) { why = QLatin1String(kDamaged); return false; }
        const int nameLen = le16(d + p + 28);
        const int extraLen = le16(d + p + 30);
        const int commentLen = le16(d + p + 32);
        const qint64 local = le32(d + p + 42);
        if (p + 46 + nameLen > eocd || local + 30 > cdOffset) { why = QLatin1String(kDamaged); return false; }
        const QByteArray name(reinterpret_cast<const char*>(d + p + 46), nameLen);
        if (name == "xl/workbook.xml") workbookXml = true;
        if (name == "xl/workbook.bin") workbookBin = true;
        if (name == "mimetype" && le16(d + local + 8) == 0) {
            const qint64 data = local + 30 + le16(d + local + 26) + le16(d + local + 28);
            const qint64 len = le32(d + local + 18);
            if (data + len <= cdOffset) {
                const QByteArray mime(reinterpret_cast<const char*>(d + data), int(len));
                spreadsheetMime = mime == "application/vnd.oasis.opendocument.spreadsheet";
            }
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

QString ImportFilterForBytes(const QByteArray& bytes, QString* why)
{
    const auto* d = reinterpret_cast<const uchar*>(bytes.constData());
    const qint64 size = bytes.size();
    QString filter, reason;
    static const uchar ole2[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (size == 0) reason = QStringLiteral("esta vacio");
    else if (size >= 8 && std::memcmp(d, ole2, 8) == 0) judgeCompoundFile(d, size, filter, reason);
    else if (size >= 4 && le32(d) == 0x04034b50) judgePackage(d, size, filter, reason);
    else reason = QLatin1String(kNotSpreadsheet);
    if (why) *why = reason;
    return filter;
}

QString ImportFilterFor(const QString& path)
{
    const QFileInfo fi(path);
    auto fail = [&](const QString& why) {
        throw rtl::EOleError(QStringLiteral("No se puede abrir '%1': %2").arg(path, why));
    };
    if (!fi.exists()) fail(QStringLiteral("el archivo no existe"));
    if (fi.isDir()) fail(QStringLiteral("es una carpeta, no un archivo"));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) fail(QStringLiteral("no se puede leer el archivo (%1)").arg(f.errorString()));
    QByteArray bytes;
    if (f.size() > 0) {
        // Mapped, not read: only the headers and directories are touched.
        uchar* m = f.map(0, f.size());
        bytes = m ? QByteArray::fromRawData(reinterpret_cast<const char*>(m), f.size()) : f.readAll();
    }
    QString why;
    const QString filter = ImportFilterForBytes(bytes, &why);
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
