#pragma once
// The file formats in which text is loaded and saved through a converter: plain text and rich
// text, both passed unchanged by the base converter.
#include <QList>
#include <QString>

#include <concepts>
#include <memory>
#include <typeinfo>

class QIODevice;

namespace ListViewEx {

// Passes bytes between a stream and a caller's buffer unchanged.
class TConversion {
public:
    TConversion() = default;
    virtual ~TConversion() = default;
    // Reads at most BufSize bytes from the stream's position into Buffer; the count that the
    // stream delivered. The caller's buffer holds at least BufSize bytes.
    virtual int ConvertReadStream(QIODevice& Stream, char* Buffer, int BufSize);
    // Writes the first BufSize bytes of Buffer at the stream's position; the count it took.
    virtual int ConvertWriteStream(QIODevice& Stream, char* Buffer, int BufSize);
};

// A converter class: TConversion or one derived from it, constructible through the reference.
class TConversionClass {
public:
    template <std::derived_from<TConversion> C>
    static TConversionClass Of()
    {
        return TConversionClass(typeid(C), []() -> std::unique_ptr<TConversion> { return std::make_unique<C>(); });
    }
    std::unique_ptr<TConversion> Create() const { return create_(); }
    const std::type_info& ClassType() const { return *type_; }
    bool operator==(const TConversionClass& other) const { return *type_ == *other.type_; }

private:
    using Factory = std::unique_ptr<TConversion> (*)();
    TConversionClass(const std::type_info& type, Factory create) : type_(&type), create_(create) {}
    const std::type_info* type_;
    Factory create_;
};

struct TConversionFormat {
    TConversionClass ConversionClass;
    QString Extension;  // without its dot
};

// The two formats of the unit; they exist for the whole process.
extern TConversionFormat TextConversionFormat;
extern TConversionFormat RTFConversionFormat;

// The registered formats, in order; null before the unit starts and after it ends. It refers
// to the two formats above and owns any other record it holds.
extern QList<TConversionFormat*>* ConversionFormatList;

// Empties and frees the list; nothing when there is none.
void FreeConversionFormatList();

void initialization();
void finalization();

} // namespace ListViewEx
