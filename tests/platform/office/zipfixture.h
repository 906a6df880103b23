#pragma once
// Zip archives laid out by hand, with parts deflated as tightly as zlib can: packages whose
// directory and local headers say what a test wants, and parts that inflate to far more than
// they take.
#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <utility>

namespace zipfixture {

quint32 crcOf(const QByteArray& data);

// Bytes deflated, with the checksum and size of what they inflate to.
struct Deflated {
    QByteArray data;
    quint32 crc = 0;
    quint64 size = 0;
};

Deflated deflated(const QByteArray& data);
// `head`, then `body` `times` times, then `tail`: gigabytes can be made this way in little memory.
Deflated deflatedRepeat(const QByteArray& head, const QByteArray& body, qint64 times, const QByteArray& tail);

// XML a spreadsheet never holds: `levels` elements, each opened inside the last and never
// closed; one element with `count` attributes.
Deflated nestedElements(qint64 levels);
QByteArray elementWithAttributes(int count);

// The stored parts, then `name` deflated, each listed once.
QByteArray withDeflatedPart(const QList<std::pair<QString, QByteArray>>& stored, const QByteArray& name, const Deflated& part);

// Entries one after the other, and a directory that lists any of them, as often as wanted,
// under any name.
class ZipLayout {
public:
    struct Entry {
        quint32 at;
        quint16 method;
        quint32 crc;
        quint32 compressed;
        quint32 size;
        quint16 flags = 0;
    };

    // An entry's local header as written: what its directory entry says, unless a test changes it.
    struct Header {
        quint32 signature = 0x04034b50;
        quint16 version = 20;
        quint16 flags = 0;
        quint16 method = 0;
        quint32 time = 0;
        quint32 crc = 0;
        quint32 compressed = 0;
        quint32 size = 0;
        QByteArray name;
        QByteArray extra;
    };
    using Change = std::function<void(Header&)>;

    // An entry's local header and data, as they lie in an archive.
    static QByteArray local(const QByteArray& name, const QByteArray& data, const Entry& e, const Change& change = {});

    Entry add(const QByteArray& name, const QByteArray& stored);
    Entry add(const QByteArray& name, const Deflated& part);
    // `change` alters the local header only; `after` follows the data (a data descriptor).
    Entry add(const QByteArray& name, const QByteArray& data, quint16 method, quint32 crc, quint32 size,
              const Change& change = {}, const QByteArray& after = {});
    void pad(qint64 n) { bytes_.append(QByteArray(n, '\0')); }

    void list(const QByteArray& name, const Entry& e);
    QByteArray bytes() const;

private:
    QByteArray bytes_;
    QByteArray dir_;
    quint64 listed_ = 0;
};

} // namespace zipfixture
