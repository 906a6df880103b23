// The input check alone, as "Procesar" runs it on a workbook before or beside the office's load
// (`ImportFilterFor(path, true)`): a 50,000-row input of 23 columns, its parts stored and the
// same deflated, checked in turns; and what a crafted part costs it.
//   bench_filecheck [runs]     min and median of each input over `runs` checks
//   bench_filecheck crafted    each crafted file checked once in a process of its own: its time,
//                              its answer and how far the process's peak memory rose
//   bench_filecheck file PATH  one check of PATH, as `crafted` runs it
#include "benchinput.h"
#include "platform/office/filecheck.h"
#include "platform/rtl/errors.h"
#include "tests/platform/office/xlsxfixture.h"
#include "tests/platform/office/zipfixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using zipfixture::ZipLayout;

namespace {

double ms(const QElapsedTimer& t)
{
    return t.nsecsElapsed() / 1e6;
}

// The process's peak resident memory so far, in kB.
long peakKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

// A package of the parts, each deflated.
QByteArray deflatedCopy(const QList<std::pair<QString, QByteArray>>& parts)
{
    ZipLayout zip;
    for (const auto& [name, data] : parts) zip.list(name.toUtf8(), zip.add(name.toUtf8(), zipfixture::deflated(data)));
    return zip.bytes();
}

int checkOne(const QString& path)
{
    const long before = peakKb();
    QElapsedTimer t;
    t.start();
    QString answer;
    try {
        answer = office::detail::ImportFilterFor(path, true);
    } catch (const rtl::Exception& e) {
        answer = e.Message();
    }
    std::printf("%s: %.0f ms, peak memory +%ld MB (%ld MB before): %s\n", qPrintable(QFileInfo(path).fileName()), ms(t),
                (peakKb() - before) / 1024, before / 1024, qPrintable(answer));
    return 0;
}

void crafted(const QString& dir)
{
    xlsxfixture::Workbook wb;
    wb.text(1, 7, QStringLiteral("Chasis"));
    using zipfixture::withDeflatedPart;
    const std::vector<std::pair<QString, QByteArray>> files = {
        {QStringLiteral("anidado.xlsx"), withDeflatedPart(wb.parts(), "xl/media/relleno.xml", zipfixture::nestedElements(70000000))},
        {QStringLiteral("atributos.xlsx"),
         withDeflatedPart(wb.parts(), "xl/media/atributos.xml", zipfixture::deflated(zipfixture::elementWithAttributes(300000)))},
    };
    for (const auto& [name, bytes] : files) {
        const QString path = dir + QLatin1Char('/') + name;
        writeFile(path, bytes);
        std::printf("%s: %lld KB\n", qPrintable(name), qlonglong(bytes.size() / 1024));
        std::fflush(stdout);
        QProcess::execute(QCoreApplication::applicationFilePath(), {QStringLiteral("file"), path});
    }
}

void speed(const QString& dir, int runs)
{
    const QString stored = dir + QStringLiteral("/entrada-50000.xlsx");
    const xlsxfixture::Workbook wb = benchinput::input(50000);
    wb.save(stored);
    const QString packed = dir + QStringLiteral("/entrada-50000-comprimida.xlsx");
    writeFile(packed, deflatedCopy(wb.parts()));
    const QString inputs[] = {stored, packed};
    std::vector<double> times[2];
    for (int run = 0; run < runs; ++run) {
        for (int i = 0; i < 2; ++i) {
            QElapsedTimer t;
            t.start();
            office::detail::ImportFilterFor(inputs[i], true);
            times[i].push_back(ms(t));
        }
    }
    for (int i = 0; i < 2; ++i) {
        std::sort(times[i].begin(), times[i].end());
        std::printf("%s (%lld KB): min %.1f ms, median %.1f ms over %d\n", qPrintable(QFileInfo(inputs[i]).fileName()),
                    qlonglong(QFileInfo(inputs[i]).size() / 1024), times[i].front(), times[i][times[i].size() / 2], runs);
    }
    std::printf("peak memory %ld MB\n", peakKb() / 1024);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == QLatin1String("file")) return checkOne(args[1]);
    QTemporaryDir dir;
    try {
        if (!args.isEmpty() && args[0] == QLatin1String("crafted")) crafted(dir.path());
        else speed(dir.path(), args.isEmpty() ? 9 : std::max(1, args[0].toInt()));
    } catch (const rtl::Exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
