/*
 * Lays out zip archives by hand, with parts deflated by zlib in raw form. deflateAll pulls data
 * piece by piece from a generator and tracks the CRC-32 and inflated size as it goes. This lets
 * deflatedRepeat describe gigabytes while holding about a megabyte at a time. ZipLayout keeps
 * entries and directory records in separate buffers: add appends a local header and data and
 * returns an Entry, list records any Entry under any name, and bytes joins the entries, the
 * directory and the end record.
 */
#include "zipfixture.h"

#include <zlib.h>

#include <algorithm>

namespace zipfixture {

namespace {

// Writes the low `bytes` bytes of v, least significant first; any higher bits are dropped.
void putLe(QByteArray& b, quint64 v, int bytes)
{
    for (int i = 0; i < bytes; ++i) b.append(char(v >> (8 * i)));
}

// Deflates what `next` gives until it gives nothing.
Deflated deflateAll(const std::function<QByteArray()>& next)
{
    z_stream z{};
    // Negative window bits give raw deflate with no zlib header or checksum, which is the form zip
    // method 8 stores.
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    Deflated out;
    uLong sum = crc32(0, nullptr, 0);
    char buf[1 << 16];
    QByteArray piece = next();
    for (;;) {
        // Reads one piece ahead, so the last non-empty piece is deflated with Z_FINISH. Once
        // next() returns an empty array, it is not called again.
        const QByteArray following = piece.isEmpty() ? QByteArray() : next();
        sum = crc32(sum, reinterpret_cast<const Bytef*>(piece.constData()), uInt(piece.size()));
        out.size += quint64(piece.size());
        z.next_in = reinterpret_cast<Bytef*>(piece.data());
        z.avail_in = uInt(piece.size());
        const int flush = following.isEmpty() ? Z_FINISH : Z_NO_FLUSH;
        // Keeps draining while deflate fills the whole buffer; a partly empty buffer means all
        // pending output for this input has been written.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, flush);
            out.data.append(buf, int(sizeof buf - z.avail_out));
        } while (z.avail_out == 0);
        if (flush == Z_FINISH) break;
        piece = following;
    }
    deflateEnd(&z);
    out.crc = quint32(sum);
    return out;
}

} // namespace

quint32 crcOf(const QByteArray& d)
{
    return quint32(crc32(0, reinterpret_cast<const Bytef*>(d.constData()), uInt(d.size())));
}

Deflated deflated(const QByteArray& data)
{
    bool given = false;
    return deflateAll([&] {
        if (given) return QByteArray();
        given = true;
        return data;
    });
}

Deflated deflatedRepeat(const QByteArray& head, const QByteArray& body, qint64 times, const QByteArray& tail)
{
    // Each piece holds about 1 MiB of body. For "<a>" (3 bytes), perPiece is 349525, so times =
    // 1000000 gives two full pieces and then one of 300950 repetitions.
    const qint64 perPiece = std::max<qint64>(1, (1 << 20) / std::max<qint64>(1, body.size()));
    const QByteArray full = body.repeated(perPiece);
    qint64 left = times;
    int stage = 0;
    return deflateAll([&]() -> QByteArray {
        if (stage == 0) {
            stage = 1;
            // An empty head falls through to the body in the same call, because returning empty
            // here would end the stream.
            if (!head.isEmpty()) return head;
        }
        if (stage == 1) {
            if (left > 0) {
                const qint64 n = std::min(left, perPiece);
                left -= n;
                return n == perPiece ? full : body.repeated(n);
            }
            stage = 2;
            if (!tail.isEmpty()) return tail;
        }
        return QByteArray();
    });
}

namespace {
const QByteArray kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
}

Deflated nestedElements(qint64 levels)
{
    return deflatedRepeat(kDeclaration, "<a>", levels, {});
}

QByteArray elementWithAttributes(int count)
{
    QByteArray xml = kDeclaration + "<x";
    for (int i = 0; i < count; ++i) xml += " a" + QByteArray::number(i) + "=\"\"";
    return xml + "/>";
}

QByteArray withDeflatedPart(const QList<std::pair<QString, QByteArray>>& stored, const QByteArray& name, const Deflated& part)
{
    ZipLayout zip;
    for (const auto& [n, data] : stored) zip.list(n.toUtf8(), zip.add(n.toUtf8(), data));
    zip.list(name, zip.add(name, part));
    return zip.bytes();
}

QByteArray ZipLayout::local(const QByteArray& name, const QByteArray& data, const Entry& e, const Change& change)
{
    Header h;
    h.flags = e.flags;
    h.method = e.method;
    h.crc = e.crc;
    h.compressed = e.compressed;
    h.size = e.size;
    h.name = name;
    if (change) change(h);
    QByteArray b;
    putLe(b, h.signature, 4);
    putLe(b, h.version, 2);
    putLe(b, h.flags, 2);
    putLe(b, h.method, 2);
    putLe(b, h.time, 4);
    putLe(b, h.crc, 4);
    putLe(b, h.compressed, 4);
    putLe(b, h.size, 4);
    putLe(b, quint64(h.name.size()), 2);
    putLe(b, quint64(h.extra.size()), 2);
    return b + h.name + h.extra + data;
}

ZipLayout::Entry ZipLayout::add(const QByteArray& name, const QByteArray& stored)
{
    return add(name, stored, 0, crcOf(stored), quint32(stored.size()));
}

ZipLayout::Entry ZipLayout::add(const QByteArray& name, const Deflated& part)
{
    return add(name, part.data, 8, part.crc, quint32(part.size));
}

ZipLayout::Entry ZipLayout::add(const QByteArray& name, const QByteArray& data, quint16 method, quint32 crc, quint32 size,
                                const Change& change, const QByteArray& after)
{
    Entry e{quint32(bytes_.size()), method, crc, quint32(data.size()), size};
    QByteArray written = local(name, data, e, change);
    // Flags are read back from bytes 6 and 7 of the written header, so a change to the local flags
    // also reaches any directory record listed from this Entry. Every other change stays in the
    // local header only.
    e.flags = quint16(quint8(written[6]) | quint8(written[7]) << 8);
    // `after` sits between this entry's data and the next header and is not counted in the
    // compressed size.
    bytes_ += written + after;
    return e;
}

void ZipLayout::list(const QByteArray& name, const Entry& e)
{
    putLe(dir_, 0x02014b50, 4);
    putLe(dir_, 20, 2);
    putLe(dir_, 20, 2);
    putLe(dir_, e.flags, 2);
    putLe(dir_, e.method, 2);
    putLe(dir_, 0, 4);
    putLe(dir_, e.crc, 4);
    putLe(dir_, e.compressed, 4);
    putLe(dir_, e.size, 4);
    putLe(dir_, quint64(name.size()), 2);
    putLe(dir_, 0, 8);  // extra and comment lengths, disk, internal attributes
    putLe(dir_, 0, 4);  // external attributes
    putLe(dir_, e.at, 4);
    dir_ += name;
    // Counts records rather than distinct entries, so listing one entry twice counts two.
    ++listed_;
}

QByteArray ZipLayout::bytes() const
{
    QByteArray end;
    putLe(end, 0x06054b50, 4);
    putLe(end, 0, 4);
    putLe(end, listed_, 2);
    putLe(end, listed_, 2);
    putLe(end, quint64(dir_.size()), 4);
    // The directory follows bytes_ directly, so its offset is the size of bytes_, padding
    // included.
    putLe(end, quint64(bytes_.size()), 4);
    putLe(end, 0, 2);
    return bytes_ + dir_ + end;
}

} // namespace zipfixture
