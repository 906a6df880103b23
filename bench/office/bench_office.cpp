// The two costs that matter to the generator, measured through the automation interface:
// reading a 10,000-row input cell by cell as "Procesar" does (and 50,000 rows with and without
// a stray cell far to the right), and the per-licence cycle of "Generar" on the real licence
// template (open, 28 cell writes, save as .xls, close) against a fresh open + save + close of
// it, with the office's memory over the run.
#include "platform/automation/automation.h"
#include "platform/office/office.h"
#include "platform/rtl/errors.h"
#include "benchinput.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using automation::Variant;

namespace {

// Nanoseconds divided by 1e6 give milliseconds with the fraction kept: 2,500,000 ns give 2.5 ms.
double ms(const QElapsedTimer& t)
{
    return t.nsecsElapsed() / 1e6;
}

// Resident memory of the office process in kB, read from its /proc status file; -1 when the file
// cannot be opened or has no VmRSS line. The line looks like "VmRSS:   123456 kB": the 6-character
// tag is cut, the rest trimmed and split on spaces, and the first field is the number.
long officeRssKb()
{
    QFile f(QStringLiteral("/proc/%1/status").arg(office::OfficeProcessId()));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Sorts its own copy and takes index p × size, capped at the last element, so p = 1.0 gives the
// maximum; with 10 values p 0.5 picks index 5 and p 0.9 index 9. Callers pass non-empty vectors:
// count is at least 1, so both fresh and times hold a value.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Reads an input as "Procesar" does; the total time from the open on.
double benchRead(const QString& dir, int rows, bool strayCell)
{
    // The name carries the row count and the stray mark, e.g. "entrada-50000-suelta.xlsx", so each
    // read in main gets its own file.
    const QString input = dir + QStringLiteral("/entrada-%1%2.xlsx").arg(rows).arg(strayCell ? "-suelta" : "");
    benchinput::write(input, rows, strayCell);
    Variant app = automation::CreateOleObject(QStringLiteral("Excel.Application"));
    app.Put(QStringLiteral("visible"), {false});
    QElapsedTimer total;
    total.start();
    app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("open"), {input});
    // Taken right after the open, so openMs is the load alone; total keeps running, and totalMs is
    // open plus reads.
    const double openMs = ms(total);
    QElapsedTimer reading;
    reading.start();
    // Workbook 1 is this input, because the previous read closed its workbooks before returning.
    Variant sheet = app.Get(QStringLiteral("Workbooks"), {1}).Get(QStringLiteral("Worksheets"), {1});
    // Data starts at row 2, below the heading; cells starts at 1 for the key read just below.
    int row = 2, cells = 1, chars = 0;
    QString key = sheet.Get(QStringLiteral("Cells"), {row, 7}).toString().trimmed();
    // Stops at the first row whose column 7 is blank after trimming. Each row costs 23 reads plus
    // the next row's key, hence 24 per row: 10,000 rows give 1 + 240,000 reads.
    while (!key.isEmpty()) {
        // The trimmed lengths are summed so every read's result is used.
        for (int c = 1; c <= 23; ++c) chars += sheet.Get(QStringLiteral("Cells"), {row, c}).toString().trimmed().size();
        ++row;
        key = sheet.Get(QStringLiteral("Cells"), {row, 7}).toString().trimmed();
        cells += 24;
    }
    const double readMs = ms(reading);
    const double totalMs = ms(total);
    std::printf("read%s: %d rows, %d cell reads (%d chars): open %.0f ms, reads %.0f ms, total %.0f ms\n",
                strayCell ? " with a stray cell in column 1024" : "", row - 2, cells, chars, openMs, readMs, totalMs);
    // Closes the workbooks but leaves the application running; it is never quit here.
    app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("close"));
    return totalMs;
}

void benchLicences(const QString& dir, int count)
{
    // The real licence template, copied so its time stamp is ours to change.
    const QString tplXls = dir + QStringLiteral("/plantillaAutomotriz.xls");
    // Copied into the fresh temporary folder, so its time stamp can be changed without touching
    // the source file.
    QFile::copy(QStringLiteral(TARVELO_SOURCE_DIR "/plantillas/plantillaAutomotriz.xls"), tplXls);
    Variant app = automation::CreateOleObject(QStringLiteral("Excel.Application"));
    app.Put(QStringLiteral("visible"), {false});

    // The floor: open, save and close with nothing written, the file loaded afresh each time.
    std::vector<double> fresh;
    // Stamps start a day back and move one second per run, so each open sees a new modification
    // time.
    QDateTime stamp = QDateTime::currentDateTime().addDays(-1);
    // The floor runs at most 200 times, however many licences follow.
    for (int n = 0; n < std::min(count, 200); ++n) {
        QFile f(tplXls);
        f.open(QIODevice::ReadWrite);
        f.setFileTime(stamp = stamp.addSecs(1), QFileDevice::FileModificationTime);
        f.close();
        QElapsedTimer t;
        t.start();
        app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("open"), {tplXls});
        Variant active = app.Method(QStringLiteral("ActiveWorkbook"));
        // n % 50 reuses at most 50 output names in turn.
        active.Method(QStringLiteral("SaveAs"), {dir + QStringLiteral("/fresca%1.xls").arg(n % 50)});
        active.Method(QStringLiteral("close"));
        fresh.push_back(ms(t));
    }
    std::printf("fresh open + save + close of the template, no writes: median %.1f ms over %zu\n", percentile(fresh, 0.5),
                fresh.size());

    // opens, sheets and saves are times from the start of each licence, not the length of each
    // step.
    std::vector<double> times, opens, sheets, saves, closes;
    const long rssStart = officeRssKb();
    std::printf("licences: office memory at start %ld MB\n", rssStart / 1024);
    for (int n = 0; n < count; ++n) {
        QElapsedTimer t;
        t.start();
        app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("open"), {tplXls});
        opens.push_back(ms(t));
        Variant sheet = app.Get(QStringLiteral("Workbooks"), {1}).Get(QStringLiteral("Worksheets"), {1});
        sheets.push_back(ms(t));
        // Rows 10 to 37 of column 4, 28 writes: whole numbers r × n (r = 14, n = 3 writes 42),
        // decimals 1234.5 + n, texts of digits, and plain texts.
        for (int r = 10; r <= 37; ++r) {
            Variant value;
            if (r == 14 || r == 16 || (r >= 19 && r <= 20) || (r >= 23 && r <= 25) || (r >= 30 && r <= 33) || r == 35) value = Variant(r * n);
            else if (r == 21 || r == 22) value = Variant(1234.5 + n);
            else if (r == 10 || r == 28 || r == 36) value = Variant(QString::number(2110000000 + n));  // texts of digits
            else value = Variant(QStringLiteral("texto %1 de la licencia %2").arg(r).arg(n));
            sheet.Put(QStringLiteral("Cells"), {r, 4, value});
        }
        Variant active = app.Method(QStringLiteral("ActiveWorkbook"));
        // Set before SaveAs to .xls, so the compatibility check does not stop the save.
        active.Put(QStringLiteral("CheckCompatibility"), {false});
        active.Method(QStringLiteral("SaveAs"), {dir + QStringLiteral("/licencia%1.xls").arg(n % 50)});
        saves.push_back(ms(t));
        active.Method(QStringLiteral("close"));
        times.push_back(ms(t));
        // Memory is printed once per 500 licences.
        if ((n + 1) % 500 == 0) std::printf("  after %d licences: office memory %ld MB\n", n + 1, officeRssKb() / 1024);
    }
    // The max comes from p = 1.0; the ratio divides the licence median by the fresh median.
    std::printf("licences: %d, median %.1f ms, p90 %.1f ms, max %.1f ms; median / fresh = %.2f\n", count,
                percentile(times, 0.5), percentile(times, 0.9), percentile(times, 1.0),
                percentile(times, 0.5) / percentile(fresh, 0.5));
    std::printf("licences, median time from the start of a licence: opened %.1f ms, sheet %.1f ms, saved %.1f ms\n",
                percentile(opens, 0.5), percentile(sheets, 0.5), percentile(saves, 0.5));
    std::printf("licences: office memory at end %ld MB (start %ld MB)\n", officeRssKb() / 1024, rssStart / 1024);
    app.Method(QStringLiteral("quit"));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication qapp(argc, argv);
    // Default 1000 licences; any argument below 1, or one that is not a number, becomes 1.
    const int licences = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    QTemporaryDir dir;
    // Must come before any CreateOleObject: without a registration the lookup throws "Invalid
    // class string".
    office::RegisterExcelServer();
    try {
        QElapsedTimer start;
        start.start();
        // The first creation pays the office start; warm stays in scope until main returns.
        Variant warm = automation::CreateOleObject(QStringLiteral("Excel.Application"));
        std::printf("office start: %.0f ms\n", ms(start));
        // The 10,000-row time is printed only; its return is not kept.
        benchRead(dir.path(), 10000, false);
        const double plain = benchRead(dir.path(), 50000, false);
        const double stray = benchRead(dir.path(), 50000, true);
        std::printf("read of 50,000 rows: with the stray cell / without = %.2f\n", stray / plain);
        benchLicences(dir.path(), licences);
    } catch (const rtl::Exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        // Services are released on failure too, before returning 1.
        automation::ReleaseServices();
        return 1;
    }
    automation::ReleaseServices();
    return 0;
}
