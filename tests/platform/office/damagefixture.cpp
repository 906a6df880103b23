/*
 * Overwrites bytes in place inside one member of a container and leaves the container's own
 * structures untouched. The member is either a zip entry, found through the central directory, or
 * the Workbook stream of a compound file, found through its FAT and directory. The write starts at
 * `fraction` of the member's stored size, so 0.5 on a 1000-byte entry starts at its byte 500. When
 * the member is not found, std::runtime_error is thrown.
 */
#include "damagefixture.h"

#include <QtEndian>

#include <stdexcept>
#include <vector>

namespace damagefixture {

namespace {

quint16 u16(const QByteArray& b, qint64 at) { return qFromLittleEndian<quint16>(b.constData() + at); }
quint32 u32(const QByteArray& b, qint64 at) { return qFromLittleEndian<quint32>(b.constData() + at); }

} // namespace

void overwriteEntry(QByteArray& zip, const QString& name, double fraction, const QByteArray& bytes)
{
    const qint64 eocd = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (eocd < 0) throw std::runtime_error("no zip directory");
    // The end record holds the central directory's offset at byte 16 and its entry count at byte
    // 10.
    qint64 p = u32(zip, eocd + 16);
    for (int i = 0; i < u16(zip, eocd + 10); ++i) {
        const int nameLen = u16(zip, p + 28);
        if (zip.mid(p + 46, nameLen) == name.toUtf8()) {
            const qint64 local = u32(zip, p + 42);
            // Data begins after the 30-byte fixed local header and the local name and extra field,
            // whose lengths are read here and may differ from the central entry's.
            const qint64 data = local + 30 + u16(zip, local + 26) + u16(zip, local + 28);
            const qint64 at = data + qint64(u32(zip, p + 20) * fraction);
            // Exactly as many bytes are replaced as are written, so the package keeps its length
            // and every offset after the write stays valid.
            zip.replace(at, bytes.size(), bytes);
            return;
        }
        // The next central entry follows 46 fixed bytes plus this entry's name, extra and comment
        // lengths.
        p += 46 + nameLen + u16(zip, p + 30) + u16(zip, p + 32);
    }
    throw std::runtime_error("no such zip entry");
}

void overwriteWorkbook(QByteArray& xls, double fraction, const QByteArray& bytes)
{
    // The sector size comes from the header's shift, so a shift of 9 gives 512. Sector n lies at
    // (n+1) times that size, past the header.
    const qint64 sector = qint64(1) << u16(xls, 0x1E);
    std::vector<quint32> fat;
    for (int i = 0; i < 109 && i < int(u32(xls, 0x2C)); ++i) {
        const qint64 at = (qint64(u32(xls, 0x4C + 4 * i)) + 1) * sector;
        for (qint64 j = 0; j < sector / 4; ++j) fat.push_back(u32(xls, at + 4 * j));
    }
    auto chain = [&](quint32 start) {
        std::vector<qint64> out;
        for (quint32 n = start; n < 0xFFFFFFFA; n = fat[n]) out.push_back((qint64(n) + 1) * sector);
        return out;
    };
    for (qint64 dir : chain(u32(xls, 0x30))) {
        for (qint64 e = dir; e < dir + sector; e += 128) {
            if (QString::fromUtf16(reinterpret_cast<const char16_t*>(xls.constData() + e), 8) != QLatin1String("Workbook")) continue;
            const std::vector<qint64> sectors = chain(u32(xls, e + 116));
            const qint64 from = qint64(u32(xls, e + 120) * fraction);
            for (qint64 i = 0; i < bytes.size(); ++i) {
                const qint64 pos = from + i;
                // The write goes byte by byte through the chain, since the stream's sectors need
                // not be adjacent in the file.
                xls[sectors[size_t(pos / sector)] + pos % sector] = bytes[i];
            }
            return;
        }
    }
    throw std::runtime_error("no Workbook stream");
}

} // namespace damagefixture
