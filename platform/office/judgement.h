#pragma once
// What the checks of a workbook's bytes share: the bytes, read at offsets; why a file is
// refused; the office's import filters.
#include <QByteArray>
#include <QString>

#include <atomic>

namespace office::detail {

inline constexpr char kExcel97[] = "MS Excel 97";
inline constexpr char kExcel95[] = "MS Excel 95";
inline constexpr char kExcel2007[] = "Calc MS Excel 2007 XML";
inline constexpr char kExcel2007Binary[] = "Calc MS Excel 2007 Binary";
inline constexpr char kOpenDocument[] = "calc8";

// Why a file is refused. A judgement of its bytes is a phrase about the file, said after
// "el archivo " ("esta dañado o incompleto"); a read that failed says its own cause ("el disco
// fallo al leer el archivo").
struct Refusal {
    QString phrase;
    bool aboutTheFile = true;

    QString cause() const { return aboutTheFile ? QStringLiteral("el archivo ") + phrase : phrase; }
    static Refusal damaged();
    static Refusal notSpreadsheet();
    static Refusal protectedByPassword();
};

// The bytes of a workbook under check: a file read with pread, never mapped, or bytes already
// in memory. No read goes beyond the size the file had when it was opened.
class InputBytes {
public:
    InputBytes(int fd, qint64 size, const std::atomic<bool>* cancel);
    explicit InputBytes(const QByteArray& bytes);

    qint64 size() const { return size_; }
    // Exactly `n` bytes at `at`; else throws Refusal: the range lies beyond the file, the disk
    // failed, the file got shorter than it was, or the check was cancelled.
    void read(qint64 at, void* into, qint64 n) const;
    // Throws Refusal when the check was cancelled: for work between reads, such as inflating.
    void throwIfCancelled() const;

private:
    int fd_ = -1;
    const char* memory_ = nullptr;
    qint64 size_ = 0;
    const std::atomic<bool>* cancel_ = nullptr;
};

// The filter of an OLE2 compound file (.xls) whose directory names a workbook stream. With
// `deep`, that stream must also be in the file, whole, its records tiling it. Throws Refusal.
QString JudgeCompoundFile(const InputBytes& in, bool deep);

// The filter of a zip package (.xlsx, .xlsb, .ods): local headers agreeing with the directory,
// entries within the file, no two sharing bytes. With `deep`, every part is also read whole and
// every XML part parsed, within bounds on nesting and attributes. Throws Refusal.
QString JudgePackage(const InputBytes& in, bool deep);

} // namespace office::detail
