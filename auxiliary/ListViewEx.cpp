/*
 * Defines the two built-in conversion formats, text and rich text, both using the base converter,
 * and the list of registered formats. The list is created at unit start holding those two and is
 * freed at unit end.
 */
#include "ListViewEx.h"

#include <QIODevice>

namespace ListViewEx {

// Static objects: the list only refers to these two and never deletes them.
TConversionFormat TextConversionFormat{TConversionClass::Of<TConversion>(), QStringLiteral("txt")};
TConversionFormat RTFConversionFormat{TConversionClass::Of<TConversion>(), QStringLiteral("rtf")};
QList<TConversionFormat*>* ConversionFormatList = nullptr;

int TConversion::ConvertReadStream(QIODevice& Stream, char* Buffer, int BufSize)
{
    // A non-positive size reads nothing and returns 0; otherwise the stream's count is returned,
    // which is -1 when the stream reports an error.
    if (BufSize <= 0) return 0;
    return static_cast<int>(Stream.read(Buffer, BufSize));
}

int TConversion::ConvertWriteStream(QIODevice& Stream, char* Buffer, int BufSize)
{
    if (BufSize <= 0) return 0;
    return static_cast<int>(Stream.write(Buffer, BufSize));
}

void FreeConversionFormatList()
{
    if (!ConversionFormatList) return;
    // The pointer is taken first so that the global can be set to null before the list is freed.
    QList<TConversionFormat*>* list = ConversionFormatList;
    // The unit's own formats live on, however often they are listed; only records registered
    // by others belong to the list.
    list->removeAll(&RTFConversionFormat);
    list->removeAll(&TextConversionFormat);
    // Whatever is left was registered by others and is owned by the list.
    for (TConversionFormat* format : *list) delete format;
    ConversionFormatList = nullptr;
    delete list;
}

void initialization()
{
    // Text comes first, then rich text.
    ConversionFormatList = new QList<TConversionFormat*>;
    ConversionFormatList->append(&TextConversionFormat);
    ConversionFormatList->append(&RTFConversionFormat);
}

void finalization()
{
    FreeConversionFormatList();
}

} // namespace ListViewEx
