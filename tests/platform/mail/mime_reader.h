#pragma once
// Reads back a MIME draft the way a mail program would: headers unfolded, multipart split at
// its boundary, base64 bodies and encoded words decoded. Kept apart from the writer on purpose.
#include "platform/rtl/text.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace mimetest {

struct Part {
    QList<QPair<QByteArray, QByteArray>> headers;  // names lower-cased, values unfolded
    QByteArray body;                               // raw, as written

    QByteArray header(const QByteArray& name) const
    {
        for (const auto& h : headers)
            if (h.first == name.toLower()) return h.second;
        return {};
    }
    int headerCount(const QByteArray& name) const
    {
        int n = 0;
        for (const auto& h : headers) n += h.first == name.toLower();
        return n;
    }
};

inline Part parse(const QByteArray& raw)
{
    Part p;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    const QByteArray head = end < 0 ? raw : raw.left(end);
    p.body = end < 0 ? QByteArray() : raw.mid(end + 4);
    for (const QByteArray& line : head.split('\n')) {
        QByteArray l = line;
        if (l.endsWith('\r')) l.chop(1);
        if ((l.startsWith(' ') || l.startsWith('\t')) && !p.headers.isEmpty()) {
            p.headers.last().second += l;  // unfolding keeps the whitespace
            continue;
        }
        const qsizetype colon = l.indexOf(':');
        if (colon <= 0) continue;
        p.headers.append({l.left(colon).trimmed().toLower(), l.mid(colon + 1).trimmed()});
    }
    return p;
}

// A parameter of a structured header (boundary, name, filename); RFC 2231 "name*" is decoded.
inline QString param(const QByteArray& value, const QByteArray& name)
{
    for (QByteArray item : value.split(';')) {
        item = item.trimmed();
        if (item.startsWith(name + "*=")) {
            const QList<QByteArray> bits = item.mid(name.size() + 2).split('\'');
            if (bits.size() == 3 && bits.at(0).toLower() == "windows-1252")
                return rtl::FromAnsi(QByteArray::fromPercentEncoding(bits.at(2)));
            return QStringLiteral("<charset %1>").arg(QString::fromLatin1(bits.at(0)));
        }
        if (item.startsWith(name + "=")) {
            QByteArray v = item.mid(name.size() + 1);
            if (v.startsWith('"') && v.endsWith('"')) v = v.mid(1, v.size() - 2);
            return QString::fromLatin1(v);
        }
    }
    return {};
}

inline QList<Part> children(const Part& p)
{
    const QByteArray boundary = "--" + param(p.header("content-type"), "boundary").toLatin1();
    QList<Part> out;
    const QList<QByteArray> lines = ("\r\n" + p.body).split('\n');
    QByteArray current;
    bool inPart = false;
    for (QByteArray line : lines) {
        if (line.endsWith('\r')) line.chop(1);
        if (line == boundary || line == boundary + "--") {
            if (inPart) out.append(parse(current));
            current.clear();
            inPart = line == boundary;
            continue;
        }
        if (inPart) current += line + "\r\n";
    }
    return out;
}

inline QByteArray decodedBody(const Part& p)
{
    if (p.header("content-transfer-encoding").toLower() == "base64")
        return QByteArray::fromBase64(QByteArray(p.body).replace("\r\n", ""));
    return p.body;
}

// Unstructured header text: windows-1252 "B" encoded words decoded, whitespace between two
// encoded words dropped.
inline QString decodeWords(const QByteArray& value)
{
    static const QRegularExpression word(QStringLiteral("=\\?([^?]+)\\?([bB])\\?([^?]*)\\?="));
    const QString text = QString::fromLatin1(value);
    QString out;
    qsizetype at = 0;
    bool lastWasWord = false;
    auto it = word.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        const QString between = text.mid(at, m.capturedStart() - at);
        if (!(lastWasWord && between.trimmed().isEmpty())) out += between;
        if (m.captured(1).toLower() != QLatin1String("windows-1252")) out += QStringLiteral("<charset>");
        out += rtl::FromAnsi(QByteArray::fromBase64(m.captured(3).toLatin1()));
        at = m.capturedEnd();
        lastWasWord = true;
    }
    return out + text.mid(at);
}

// An address list: (shown name, address) pairs; a bare address has an empty name.
inline QList<QPair<QString, QString>> addresses(const QByteArray& value)
{
    QList<QByteArray> items;
    QByteArray current;
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value.at(i);
        if (c == '\\' && quoted && i + 1 < value.size()) {
            current += c;
            current += value.at(++i);
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            items.append(current.trimmed());
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.trimmed().isEmpty()) items.append(current.trimmed());

    QList<QPair<QString, QString>> out;
    for (const QByteArray& item : items) {
        const qsizetype lt = item.lastIndexOf('<');
        if (lt < 0) {
            out.append({QString(), QString::fromLatin1(item)});
            continue;
        }
        QByteArray name = item.left(lt).trimmed();
        const QString address = QString::fromLatin1(item.mid(lt + 1, item.lastIndexOf('>') - lt - 1));
        if (name.startsWith('"') && name.endsWith('"')) {
            QByteArray plain;
            for (qsizetype i = 1; i + 1 < name.size(); ++i) {
                if (name.at(i) == '\\') ++i;
                plain += name.at(i);
            }
            out.append({rtl::FromAnsi(plain), address});
        } else {
            out.append({decodeWords(name), address});
        }
    }
    return out;
}

} // namespace mimetest
