#pragma once
// The check of one XML part of a package: well formed by libxml2's push parser, and bounded in
// nesting and in attributes per element before libxml2 spends memory or time on a crafted part.
#include <QByteArray>

#include <libxml/parser.h>

namespace office::detail {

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

// Well-formedness of an XML part, fed in pieces to libxml2's push parser: no tree is built, no
// network is touched and a document type is refused (no spreadsheet part has one; it could
// declare entities). Its push parser keeps no limit on nesting when no tree is built, so the
// elements open are counted here, and the parse stops at one too many.
class XmlCheck {
public:
    static constexpr int kMaxDepth = 256;

    XmlCheck();
    ~XmlCheck();
    XmlCheck(const XmlCheck&) = delete;
    XmlCheck& operator=(const XmlCheck&) = delete;

    // False once the bytes so far are not well formed, or go beyond a bound. Only
    // well-formedness counts: a namespace warning is no damage.
    bool feed(const char* p, int n);
    // False when the whole part is not well formed.
    bool complete();

private:
    bool readEncoding(const char* p, int n);
    QByteArray project(const char* p, int n);
    static int& depthOf(void* ctx);
    static void refuse(void* ctx);

    int depth_ = 0;
    bool read_ = false;  // the encoding, from the first piece
    bool utf16_ = false;
    bool bigEndian_ = false;
    int pending_ = -1;  // a byte of a code unit cut between pieces
    AttributeBound attributes_;
    xmlParserCtxtPtr ctxt_ = nullptr;
};

} // namespace office::detail
