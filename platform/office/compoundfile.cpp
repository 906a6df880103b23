// The OLE2 compound file, the container of an .xls: its sectors read one at a time, every
// count and position read from it checked against the file's size before it is used, so a
// crafted header costs nothing.
#include "platform/office/judgement.h"

#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace office::detail {

namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kMaxRegular = 0xFFFFFFFA;
constexpr qint64 kChunk = 1 << 20;

std::uint16_t le16(const uchar* p) { return qFromLittleEndian<quint16>(p); }
std::uint32_t le32(const uchar* p) { return qFromLittleEndian<quint32>(p); }

// A run of bytes of the file.
struct Piece {
    qint64 at;
    qint64 size;
};

// A stream laid out in pieces of the file, read in order a chunk at a time: neighbouring
// pieces are read together.
class StreamReader {
public:
    StreamReader(const InputBytes& in, std::vector<Piece> pieces) : in_(in), pieces_(std::move(pieces)) {}

    // The next `n` bytes into `to` (skipped when null); false when the stream ends first.
    bool next(uchar* to, qint64 n)
    {
        while (n > 0) {
            if (at_ == buffer_.size() && !refill()) return false;
            const qint64 take = std::min<qint64>(n, buffer_.size() - at_);
            if (to) {
                std::copy_n(buffer_.constData() + at_, take, to);
                to += take;
            }
            at_ += take;
            n -= take;
        }
        return true;
    }

private:
    bool refill()
    {
        if (piece_ == pieces_.size()) return false;
        const qint64 from = pieces_[piece_].at;
        qint64 size = 0;
        do {
            size += pieces_[piece_++].size;
        } while (piece_ < pieces_.size() && pieces_[piece_].at == from + size && size + pieces_[piece_].size <= kChunk);
        buffer_.resize(size);
        in_.read(from, buffer_.data(), size);
        at_ = 0;
        return true;
    }

    const InputBytes& in_;
    std::vector<Piece> pieces_;
    size_t piece_ = 0;
    QByteArray buffer_;
    qint64 at_ = 0;
};

// The records of an Excel workbook stream (BIFF5 or BIFF8) must tile it: substreams from BOF
// to EOF, none cut, each sheet starting where the globals say. A damaged stream is read by the
// office up to the first broken record, silently.
bool biffIntact(StreamReader& stream, qint64 n)
{
    constexpr std::uint16_t kBof = 0x0809, kEof = 0x000A, kBoundSheet = 0x0085;
    constexpr int kMaxRecord = 8224;
    std::vector<qint64> bofs, sheets;
    int depth = 0, substreams = 0;
    qint64 pos = 0;
    uchar head[4];
    while (pos + 4 <= n && stream.next(head, 4)) {
        const std::uint16_t type = le16(head);
        const std::uint16_t len = le16(head + 2);
        if (depth == 0 && type != kBof) break;  // padding, or what a writer left after the last substream
        // No record has the number 0: zeros inside a substream are a hole where data was.
        if (type == 0 || len > kMaxRecord || pos + 4 + len > n) return false;
        qint64 skip = len;
        if (type == kBof) {
            if (depth == 0) {
                bofs.push_back(pos);
                ++substreams;
            }
            ++depth;
        } else if (type == kEof) {
            --depth;
        } else if (type == kBoundSheet && depth == 1 && substreams == 1) {
            if (len < 4 || !stream.next(head, 4)) return false;
            sheets.push_back(le32(head));
            skip -= 4;
        }
        if (!stream.next(nullptr, skip)) return false;
        pos += 4 + len;
    }
    if (depth != 0 || bofs.empty() || sheets.empty()) return false;
    for (qint64 start : sheets)  // bofs is in stream order
        if (start == 0 || !std::binary_search(bofs.begin(), bofs.end(), start)) return false;
    return true;
}

class CompoundFile {
public:
    explicit CompoundFile(const InputBytes& in) : in_(in)
    {
        if (in.size() < 512) throw Refusal::damaged();
        in.read(0, header_, 512);
        const unsigned shift = le16(header_ + 0x1E);
        if (shift != 9 && shift != 12) throw Refusal::damaged();
        sectorSize_ = qint64(1) << shift;
        if (in.size() < 2 * sectorSize_) throw Refusal::damaged();
        sectors_ = (in.size() - sectorSize_ + sectorSize_ - 1) / sectorSize_;
        gatherFatSectors();
    }

    std::uint32_t field(int at) const { return le32(header_ + at); }
    std::uint16_t field16(int at) const { return le16(header_ + at); }
    qint64 sectorSize() const { return sectorSize_; }

    // Where sector `n` lies in the file; a refusal when it does not lie there whole.
    qint64 offsetOf(std::uint32_t n) const
    {
        const qint64 at = (qint64(n) + 1) * sectorSize_;
        if (n > kMaxRegular || at + sectorSize_ > in_.size()) throw Refusal::damaged();
        return at;
    }

    // A chain's sectors, all inside the file. A chain longer than the file has sectors loops.
    std::vector<std::uint32_t> chain(std::uint32_t start)
    {
        std::vector<std::uint32_t> out;
        for (std::uint32_t n = start; n != kEndOfChain; n = next(n)) {
            offsetOf(n);
            if (qint64(out.size()) >= sectors_) throw Refusal::damaged();
            out.push_back(n);
        }
        return out;
    }

    std::vector<uchar> sector(std::uint32_t n) const
    {
        std::vector<uchar> s(static_cast<size_t>(sectorSize_));
        in_.read(offsetOf(n), s.data(), sectorSize_);
        return s;
    }

private:
    // The sectors of the allocation table, from the header and the DIFAT chain. Each is a
    // sector of the file, so there cannot be more of them than the file holds.
    void gatherFatSectors()
    {
        const std::uint32_t count = field(0x2C);
        if (count == 0 || count > sectors_) throw Refusal::damaged();
        for (int i = 0; i < 109 && fatSectors_.size() < count; ++i) fatSectors_.push_back(field(0x4C + 4 * i));
        const qint64 per = sectorSize_ / 4 - 1;
        std::uint32_t difat = field(0x44);
        for (qint64 guard = 0; fatSectors_.size() < count && difat != kEndOfChain; ++guard) {
            if (guard > sectors_) throw Refusal::damaged();
            const std::vector<uchar> s = sector(difat);
            for (qint64 i = 0; i < per && fatSectors_.size() < count; ++i) fatSectors_.push_back(le32(s.data() + 4 * i));
            difat = le32(s.data() + 4 * per);
        }
        if (fatSectors_.size() < count) throw Refusal::damaged();
        for (std::uint32_t s : fatSectors_) offsetOf(s);
        fat_.resize(fatSectors_.size());
    }

    // The allocation table's entry for sector `n`; its sectors are read when first needed.
    std::uint32_t next(std::uint32_t n)
    {
        const qint64 per = sectorSize_ / 4;
        const size_t which = size_t(n / per);
        if (which >= fat_.size()) throw Refusal::damaged();
        if (fat_[which].empty()) {
            const std::vector<uchar> s = sector(fatSectors_[which]);
            fat_[which].resize(size_t(per));
            for (qint64 i = 0; i < per; ++i) fat_[which][size_t(i)] = le32(s.data() + 4 * i);
        }
        return fat_[which][size_t(n % per)];
    }

    const InputBytes& in_;
    uchar header_[512] = {};
    qint64 sectorSize_ = 0;
    qint64 sectors_ = 0;
    std::vector<std::uint32_t> fatSectors_;
    std::vector<std::vector<std::uint32_t>> fat_;
};

struct Stream {
    std::uint32_t start = kEndOfChain;
    qint64 size = 0;
    QString filter;
};

// Where a stream's bytes lie when it has sectors of its own.
std::vector<Piece> regularPieces(CompoundFile& cf, const Stream& s)
{
    const std::vector<std::uint32_t> secs = cf.chain(s.start);
    if (qint64(secs.size()) * cf.sectorSize() < s.size) throw Refusal::damaged();
    std::vector<Piece> out;
    for (qint64 i = 0, left = s.size; left > 0; ++i, left -= cf.sectorSize())
        out.push_back({cf.offsetOf(secs[size_t(i)]), std::min(left, cf.sectorSize())});
    return out;
}

// Where a small stream's bytes lie: in 64-byte pieces inside the root entry's stream.
std::vector<Piece> miniPieces(CompoundFile& cf, const Stream& s, const Stream& root)
{
    const std::vector<std::uint32_t> container = cf.chain(root.start);
    const std::vector<std::uint32_t> miniFatSecs = cf.chain(cf.field(0x3C));
    const qint64 sectorSize = cf.sectorSize(), per = sectorSize / 4;
    constexpr qint64 miniSize = 64;
    if (cf.field16(0x20) != 6 || qint64(container.size()) * sectorSize < root.size || miniFatSecs.empty())
        throw Refusal::damaged();
    std::vector<Piece> out;
    std::vector<bool> seen;
    std::vector<uchar> fat;  // the sector of the mini allocation table read last
    qint64 fatIndex = -1;
    for (std::uint32_t n = s.start; qint64(out.size()) * miniSize < s.size;) {
        const qint64 at = qint64(n) * miniSize;
        if (n == kEndOfChain || n / per >= qint64(miniFatSecs.size()) || at + miniSize > root.size) throw Refusal::damaged();
        if (seen.size() <= n) seen.resize(n + 1);
        if (seen[n]) throw Refusal::damaged();
        seen[n] = true;
        out.push_back({cf.offsetOf(container[size_t(at / sectorSize)]) + at % sectorSize,
                       std::min(miniSize, s.size - qint64(out.size()) * miniSize)});
        if (n / per != fatIndex) {
            fatIndex = n / per;
            fat = cf.sector(miniFatSecs[size_t(fatIndex)]);
        }
        n = le32(fat.data() + 4 * (n % per));
    }
    return out;
}

} // namespace

QString JudgeCompoundFile(const InputBytes& in, bool deep)
{
    CompoundFile cf(in);
    const std::vector<std::uint32_t> dir = cf.chain(cf.field(0x30));
    if (dir.empty()) throw Refusal::damaged();
    Stream root;
    bool encryptedPackage = false;
    std::vector<Stream> found;
    for (std::uint32_t ds : dir) {
        const std::vector<uchar> s = cf.sector(ds);
        for (qint64 off = 0; off + 128 <= cf.sectorSize(); off += 128) {
            const uchar* e = s.data() + off;
            const int type = e[66];
            const int nameBytes = le16(e + 64);
            if (type == 0 || nameBytes < 2 || nameBytes > 64) continue;
            const QString name = QString::fromUtf16(reinterpret_cast<const char16_t*>(e), nameBytes / 2 - 1);
            const Stream entry{le32(e + 116), le32(e + 120), QString()};
            if (type == 5) {
                root = entry;
            } else if (type == 2 && name.compare(QLatin1String("Workbook"), Qt::CaseInsensitive) == 0) {
                found.push_back({entry.start, entry.size, QLatin1String(kExcel97)});
            } else if (type == 2 && name.compare(QLatin1String("Book"), Qt::CaseInsensitive) == 0) {
                found.push_back({entry.start, entry.size, QLatin1String(kExcel95)});
            } else if (type == 2 && name == QLatin1String("EncryptedPackage")) {
                encryptedPackage = true;  // an .xlsx locked with a password, in its encrypted wrapper
            }
        }
    }
    if (found.empty()) throw encryptedPackage ? Refusal::protectedByPassword() : Refusal::notSpreadsheet();
    const Stream& wb = found.front();
    if (!deep) return wb.filter;
    // The stream's bytes must be in the file, and its records whole: a cut-off or overwritten
    // copy fails here, not half-read.
    if (wb.size <= 0) throw Refusal::damaged();
    StreamReader stream(in, wb.size >= cf.field(0x38) ? regularPieces(cf, wb) : miniPieces(cf, wb, root));
    if (!biffIntact(stream, wb.size)) throw Refusal::damaged();
    return wb.filter;
}

} // namespace office::detail
