// The "Excel.Application" server against the real LibreOffice: the office starts once for
// this executable (the watchdog and crash cases start fresh ones at the end).
#include "platform/automation/automation.h"
#include "platform/office/filecheck.h"
#include "platform/office/keptbooks.h"
#include "platform/office/office.h"
#include "platform/office/session.h"
#include "platform/rtl/errors.h"
#include "tests/common/testenv.h"
#include "damagefixture.h"
#include "lockedfixture.h"
#include "lookfixture.h"
#include "officedocs.h"
#include "officecalls.h"
#include "xlsxfixture.h"
#include "zipfixture.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>
#include <functional>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using automation::Variant;
using namespace officecalls;

namespace {

Variant cell(const Variant& sheet, int row, int col)
{
    return sheet.Get(QStringLiteral("Cells"), {row, col});
}

// QDir::Hidden is needed because lock names start with a dot; without it the listing would never
// show them, and every lock check would pass.
QStringList lockFiles(const QString& dir)
{
    return QDir(dir).entryList({QStringLiteral(".~lock.*")}, QDir::Files | QDir::Hidden);
}

// Waits (bounded) until the server has seen a killed office go.
void waitUntilGone(qint64 pid)
{
    // Polls every 10 ms for at most 500 rounds, about 5 seconds, and stops as soon as the server
    // reports a process id other than pid. After the bound it returns anyway, and the test's next
    // checks decide.
    for (int i = 0; i < 500 && office::OfficeProcessId() == pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Used both to start the compound files built here and to check that a saved .xls begins with it.
const QByteArray kOle2Signature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

// Writes v as four little-endian bytes at offset at. The array is not grown, so the caller must
// have sized b so that at + 4 fits.
void putLe32(QByteArray& b, qint64 at, quint32 v)
{
    qToLittleEndian(v, b.data() + at);
}

// A BIFF8 workbook stream with one sheet: globals (BOF, the sheet's entry, EOF), then the
// sheet's own BOF and EOF.
QByteArray biffWorkbook()
{
    // Each record is a 4-byte header followed by its data: the type, then the data length, as
    // 16-bit little-endian values. Because the length is cast to 16 bits, data must stay below
    // 65,536 bytes.
    auto record = [](quint16 type, const QByteArray& data) {
        QByteArray r(4, '\0');
        qToLittleEndian(type, r.data());
        qToLittleEndian(quint16(data.size()), r.data() + 2);
        return r + data;
    };
    // The bof data is 16 bytes, so the record is 20. The eof has no data and is 4 bytes. The same
    // two records are used for the globals and for the sheet.
    const QByteArray bof = record(0x0809, QByteArray("\x00\x06\x05\x00", 4) + QByteArray(12, '\0'));
    const QByteArray eof = record(0x000A, {});
    // 14 bytes of data make an 18-byte record. The first four data bytes are left zero here and
    // receive the sheet's offset below; the rest ends with the name "Hoja1".
    QByteArray sheetEntry = record(0x0085, QByteArray(4, '\0') + QByteArray("\x00\x00\x05\x00Hoja1", 10));
    // The sheet's own records follow the globals, so its offset is 20 + 18 + 4 = 42. The whole
    // stream is 42 + 20 + 4 = 66 bytes.
    const quint32 sheetAt = quint32(bof.size() + sheetEntry.size() + eof.size());
    qToLittleEndian(sheetAt, sheetEntry.data() + 4);
    return bof + sheetEntry + eof + bof + eof;
}

// A compound file holding `workbook` as its "Workbook" stream, in 64-byte pieces of the root
// entry's stream as every writer keeps a stream this small.
QByteArray compoundFile(const QByteArray& workbook, quint32 declaredSize)
{
    // Mini sectors are 64 bytes. For the 66-byte stream from biffWorkbook this is (66 + 63) / 64 =
    // 2.
    const int mini = (workbook.size() + 63) / 64;
    // These are regular 512-byte sectors holding the mini sectors: (2 * 64 + 511) / 512 = 1 for
    // the example.
    const int containerSectors = (mini * 64 + 511) / 512;
    // The size covers the 512-byte header, sectors 0 to 2 (allocation table, directory, mini
    // allocation table) and the container sectors. For the example that is 512 * (4 + 1) = 2,560
    // bytes, and every byte not set below stays zero.
    QByteArray f(512 * (4 + containerSectors), '\0');
    f.replace(0, 8, kOle2Signature);
    f[0x18] = 0x3E;
    f[0x1A] = 3;
    f[0x1C] = '\xFE';
    f[0x1D] = '\xFF';
    f[0x1E] = 9;
    f[0x20] = 6;
    putLe32(f, 0x2C, 1);         // one allocation-table sector: sector 0
    putLe32(f, 0x30, 1);         // directory in sector 1
    putLe32(f, 0x38, 4096);      // smaller streams go to the mini stream
    putLe32(f, 0x3C, 2);         // mini allocation table in sector 2
    putLe32(f, 0x40, 1);
    putLe32(f, 0x44, 0xFFFFFFFE);
    // The header holds 109 slots for allocation-table sector numbers. The first names sector 0,
    // and the other 108 get 0xFFFFFFFF.
    for (int i = 0; i < 109; ++i) putLe32(f, 0x4C + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
    // Sector n lies at file offset 512 * (n + 1), because the header takes the first 512 bytes. So
    // these are sectors 0, 1, 2 and 3.
    const qint64 fat = 512, dir = 1024, miniFat = 1536, container = 2048;
    // All 128 entries start at 0xFFFFFFFF, and only the entries of used sectors are overwritten
    // next.
    for (int i = 0; i < 128; ++i) putLe32(f, fat + 4 * i, 0xFFFFFFFF);
    // Sector 0, the table itself, gets its own marker. The directory and the mini allocation table
    // are one sector each, so their chains end at once with 0xFFFFFFFE.
    putLe32(f, fat, 0xFFFFFFFD);
    putLe32(f, fat + 4, 0xFFFFFFFE);
    putLe32(f, fat + 8, 0xFFFFFFFE);
    // Container sectors start at sector 3, so entry 3 + i links to sector 4 + i and the last entry
    // ends the chain. With one container sector, entry 3 holds just the end value.
    for (int i = 0; i < containerSectors; ++i) putLe32(f, fat + 4 * (3 + i), i + 1 < containerSectors ? quint32(4 + i) : 0xFFFFFFFE);
    // Chains mini sectors 0 to mini - 1 in order and ends the last one. For two mini sectors the
    // entries are 1, then 0xFFFFFFFE, then 0xFFFFFFFF for the rest.
    for (int i = 0; i < 128; ++i) putLe32(f, miniFat + 4 * i, i < mini ? (i + 1 < mini ? quint32(i + 1) : 0xFFFFFFFE) : 0xFFFFFFFF);
    // Fills the 128-byte directory entry n in order: the UTF-16 name, its byte length, the type,
    // three link fields, then the start at offset 116 and the size at offset 120. Of the links,
    // only the root's third names entry 1; every other link is 0xFFFFFFFF.
    auto entry = [&](int n, const QString& name, int type, quint32 start, quint32 size) {
        const qint64 e = dir + 128 * n;
        f.replace(e, name.size() * 2, QByteArray(reinterpret_cast<const char*>(name.utf16()), name.size() * 2));
        // The length counts a terminating zero. For "Root Entry" that is (10 + 1) * 2 = 22, while
        // the name itself takes 20 bytes.
        f[e + 64] = char((name.size() + 1) * 2);
        f[e + 66] = char(type);
        putLe32(f, e + 68, 0xFFFFFFFF);
        putLe32(f, e + 72, 0xFFFFFFFF);
        putLe32(f, e + 76, type == 5 ? 1 : 0xFFFFFFFF);
        putLe32(f, e + 116, start);
        putLe32(f, e + 120, size);
    };
    // The root entry's stream is the container, starting at sector 3. Its size is whole mini
    // sectors, 128 bytes for the example.
    entry(0, QStringLiteral("Root Entry"), 5, 3, quint32(mini * 64));
    // The workbook starts at mini sector 0 and claims the caller's size. The data rows pass the
    // real size, 4 bytes less, or 4000, while the bytes actually present stay the same.
    entry(1, QStringLiteral("Workbook"), 2, 0, declaredSize);
    // Only the stream's real bytes are copied; the rest of its last mini sector stays zero.
    f.replace(container, workbook.size(), workbook);
    return f;
}

// The address space the process holds now, in bytes.
qint64 addressSpace()
{
    // Linux only. The function returns -1 when the file can't be opened or has no VmSize line.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmSize:")) return line.mid(7).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

// Rows of a key in column 7 until the first empty one, as the read counts them.
int keyedRows(const Variant& sheet)
{
    // Row 1 holds the heading, so counting starts at row 2. With keys in rows 2 to 301 the result
    // is 300. An empty key in between would stop the count there.
    int rows = 0;
    while (!cell(sheet, rows + 2, 7).toString().isEmpty()) ++rows;
    return rows;
}

// A form with content and formats of its own around the cells that get written (column 3,
// rows 2 to 8 but 5): labels beside them, a text between them, a footer below, a formula on
// one of them, set widths and heights, a second sheet.
lookfixture::Template form(const QString& label = QStringLiteral("Etiqueta"))
{
    using lookfixture::Cell;
    lookfixture::Template t;
    t.secondSheet = QStringLiteral("Notas");
    t.columnWidths = {{1, 1500}, {2, 4000}, {3, 5100}, {4, 2500}};
    t.rowHeights = {{1, 900}, {4, 700}};
    // The fields are row and column first; Build gives the rest their meaning. Cell 5,3 holds text
    // between the written cells 4,3 and 6,3. Cell 6,4 holds a formula on the written cell C6.
    t.cells = {
        Cell{1, 1, QStringLiteral("Título del formulario"), {}, true, false, 14},
        Cell{2, 3, {}, QStringLiteral("0.00")},
        Cell{3, 3, {}, QStringLiteral("@")},
        Cell{4, 3, {}, {}, true},
        Cell{5, 3, QStringLiteral("entre"), {}, false, true},
        Cell{6, 3, {}, QStringLiteral("0.00"), false, true},
        Cell{7, 3, {}, QStringLiteral("DD/MM/YYYY")},
        Cell{8, 3, {}, {}, false, false, 8},
        Cell{6, 4, QStringLiteral("=C6*2"), {}},
        Cell{10, 1, QStringLiteral("Pie del formulario"), {}, false, true, 8},
    };
    // Adds a label beside every row from 2 to 8, e.g. "Etiqueta 2" to "Etiqueta 8" with the
    // default. changedTemplateIsOpenedAfresh tells two templates apart by this label.
    for (int r = 2; r <= 8; ++r) t.cells << Cell{r, 2, QStringLiteral("%1 %2").arg(label).arg(r), {}};
    return t;
}

// What the form gets, as the generator writes: texts (some that look like numbers or a
// formula) and numbers.
const QList<std::pair<std::pair<int, int>, Variant>> kFormValues = {
    {{2, 3}, QStringLiteral("2023")}, {{3, 3}, QStringLiteral("0123")}, {{4, 3}, QStringLiteral("1E3")},
    {{6, 3}, 42.5},                   {{7, 3}, 45322},                  {{8, 3}, QStringLiteral("=1+1")},
};

// Returns the positions of kFormValues in the same order. They are passed to
// lookfixture::Differences as the cells allowed to differ.
QList<std::pair<int, int>> formCells()
{
    QList<std::pair<int, int>> out;
    for (const auto& [where, value] : kFormValues) out << where;
    return out;
}

// Opens the file in `app`, writes the form's values (`extra` one more text at 9,3), saves it
// as `target` and closes it.
void fillForm(const Variant& app, const QString& file, const QString& target, const QString& extra = QString())
{
    // The book is then taken as workbook 1, so app must have no other workbook open; indexes
    // follow opening order, as instancesAreIsolated checks.
    app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("open"), {file});
    Variant sheet = app.Get(QStringLiteral("Workbooks"), {1}).Get(QStringLiteral("Worksheets"), {1});
    for (const auto& [where, value] : kFormValues) sheet.Put(QStringLiteral("Cells"), {where.first, where.second, value});
    if (!extra.isEmpty()) sheet.Put(QStringLiteral("Cells"), {9, 3, extra});
    // ActiveWorkbook is the book just opened. CheckCompatibility is turned off before SaveAs, as
    // the licence cycle also does.
    Variant book = app.Method(QStringLiteral("ActiveWorkbook"));
    book.Put(QStringLiteral("CheckCompatibility"), {false});
    // The target is a separate file, so the template on disk is left as it was.
    book.Method(QStringLiteral("SaveAs"), {target});
    book.Method(QStringLiteral("close"));
}

// Changes the file's modification time, as an edit would, without changing its bytes.
void touch(const QString& path, int seconds)
{
    // The file is opened read-write only because setFileTime needs an open file. Nothing is
    // written, so the bytes stay the same and only the time moves.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    // The offset is from the current time, not from the file's old time. So touch(path, 1) sets
    // the time one second after now.
    QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(seconds), QFileDevice::FileModificationTime));
}

} // namespace

// Slots get their files through makeFixtures or makeRowFixtures, which build them once into dir_
// and keep the paths in the fields below. Other files go into per-test QTemporaryDir folders.
class TestOffice : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString xlsx_;      // the fixture as another program writes it
    QString xls_;       // the same saved by the server as Excel 97-2003
    QString template_;  // a small .xls template with labels in column A
    xlsxfixture::Workbook rows_;  // 300 keyed rows below a heading
    QString rowsXlsx_;            // the same saved by the server: compressed parts
    // This is the row fixture saved by the server as .xls. It also tells makeRowFixtures that the
    // work was done.
    QString rowsXls_;

    // dir_ lasts for the whole run, so fixture paths stay valid across slots.
    QString path(const QString& name) const { return dir_.filePath(name); }

    void makeFixtures()
    {
        // xlsx_ doubles as the done flag: once it is set, later calls return at once, and every
        // slot shares one set of fixtures.
        if (!xlsx_.isEmpty()) return;
        xlsxfixture::Workbook wb;
        wb.text(1, 1, QStringLiteral("Encabezado"));
        // A2 is 4501, the value several tests check. 45322 is the serial that the read tests
        // expect as 31/01/2024 under the date formats of columns 6, 7 and 16.
        wb.number(2, 1, 4501);
        wb.number(2, 2, 1234.5);
        wb.number(2, 3, 0.1);
        wb.text(2, 4, QStringLiteral("  Texto con blancos  "));
        wb.text(2, 5, QStringLiteral("0012"));
        wb.number(2, 6, 45322, QStringLiteral("dd/mm/yyyy"));
        wb.number(2, 7, 45322, QStringLiteral("yyyy-mm-dd"));
        // The fraction .65625 of a day is 15.75 hours, which reads as "15:45". In column 9, 0.5
        // reads as "12:00:00".
        wb.number(2, 8, 45322.65625, QStringLiteral("dd/mm/yyyy hh:mm"));
        wb.number(2, 9, 0.5, QStringLiteral("hh:mm:ss"));
        // Each formula is written with its result. J2 = A2*2 is 9002, A3 = A2+1 is 4502, and the
        // second sheet's A1 = Hoja1!A2*10 is 45010.
        wb.formula(2, 10, QStringLiteral("A2*2"), 9002);
        wb.textFormula(2, 11, QStringLiteral("\"ab\"&\"cd\""), QStringLiteral("abcd"));
        wb.errorFormula(2, 12, QStringLiteral("1/0"), QStringLiteral("#DIV/0!"));
        wb.boolean(2, 13, true);
        wb.number(2, 14, -7);
        wb.text(2, 15, QStringLiteral("Año ñandú €"));
        wb.number(2, 16, 45322, QStringLiteral("d/m/yy"));
        wb.formula(3, 1, QStringLiteral("A2+1"), 4502);
        wb.addSheet(QStringLiteral("Segunda"));
        wb.formula(1, 1, QStringLiteral("Hoja1!A2*10"), 45010);
        wb.text(1, 2, QStringLiteral("segunda hoja"));
        xlsx_ = path(QStringLiteral("entrada.xlsx"));
        wb.save(xlsx_);

        xls_ = path(QStringLiteral("entrada.xls"));
        // The .xls fixture is produced by the server itself, by opening the .xlsx and saving it
        // under the .xls name. The same instance then converts the template.
        Variant app = newApp();
        Variant book = openBook(app, xlsx_);
        book.Method(QStringLiteral("SaveAs"), {xls_});
        book.Method(QStringLiteral("close"));

        xlsxfixture::Workbook tpl;
        // Column A of rows 1 to 40 gets "Etiqueta n". D10 gets "valor previo", which licenceCycle
        // expects to survive and writesKeepTheirKind overwrites.
        for (int r = 1; r <= 40; ++r) tpl.text(r, 1, QStringLiteral("Etiqueta %1").arg(r));
        tpl.text(10, 4, QStringLiteral("valor previo"));
        const QString tplXlsx = path(QStringLiteral("plantilla.xlsx"));
        tpl.save(tplXlsx);
        template_ = path(QStringLiteral("plantilla.xls"));
        book = openBook(app, tplXlsx);
        book.Method(QStringLiteral("SaveAs"), {template_});
        // Quitting ends this instance, together with the template book still open after its
        // SaveAs.
        app.Method(QStringLiteral("quit"));
    }

    void makeRowFixtures()
    {
        // rows_ is filled only on the first call; rowsXls_ serves as the done flag.
        if (!rowsXls_.isEmpty()) return;
        rows_.text(1, 7, QStringLiteral("Chasis"));
        for (int r = 2; r <= 301; ++r) {
            rows_.text(r, 1, QStringLiteral("Importador %1").arg(r));
            // Keys are zero-padded to four digits: row 2 gives "CH0002" and row 301 gives
            // "CH0301".
            rows_.text(r, 7, QStringLiteral("CH%1").arg(r, 4, 10, QLatin1Char('0')));
        }
        // The plain file comes from the fixture writer. The other two come from the server,
        // opening the plain file and saving it twice.
        const QString plain = path(QStringLiteral("filas-plano.xlsx"));
        rows_.save(plain);
        rowsXlsx_ = path(QStringLiteral("filas.xlsx"));
        rowsXls_ = path(QStringLiteral("filas.xls"));
        Variant app = newApp();
        Variant book = openBook(app, plain);
        book.Method(QStringLiteral("SaveAs"), {rowsXlsx_});
        // The second SaveAs saves the same content again, in the other format.
        book.Method(QStringLiteral("SaveAs"), {rowsXls_});
        app.Method(QStringLiteral("quit"));
        // Whole, each is read to its last row.
        for (const QString& f : {plain, rowsXlsx_, rowsXls_}) {
            app = newApp();
            openBook(app, f);
            QCOMPARE(keyedRows(firstSheet(app)), 300);
            app.Method(QStringLiteral("quit"));
        }
    }

    // The next creation starts a new office that serves as before.
    void freshOfficeWorks(qint64 oldPid)
    {
        // Creating an instance is what starts an office when none is running. The pid comparison
        // shows a new process took the old one's place.
        Variant app = newApp();
        QVERIFY(office::OfficeProcessId() != oldPid);
        openBook(app, xlsx_);
        // A2 of the .xlsx fixture holds 4501, so the right text shows the new office loads and
        // serves files.
        QCOMPARE(cell(firstSheet(app), 2, 1).toString(), QStringLiteral("4501"));
        app.Method(QStringLiteral("quit"));
    }

private slots:
    void initTestCase()
    {
        // Every fixture is written into this folder, so nothing can run without it.
        QVERIFY(dir_.isValid());
        // Dates show by the office's locale, which it takes from ours: pin it.
        qputenv("LC_ALL", "C.UTF-8");
        // Registration must come before any creation of "Excel.Application", including the one in
        // missingOfficeFailsToCreate.
        office::RegisterExcelServer();
    }

    void cleanupTestCase()
    {
        // The pid is taken before ReleaseServices because the server reports 0 afterwards.
        const qint64 pid = office::OfficeProcessId();
        automation::ReleaseServices();
        QCOMPARE(office::OfficeProcessId(), 0);
        // If /proc still lists the old pid, the process was not ended by the release.
        if (pid) QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
        // No pipe of ours is left behind in the shared temporary folder.
        const QStringList pipes = QDir(QStringLiteral("/tmp")).entryList(
            {QStringLiteral("OSL_PIPE_*_tarvelo_%1_*").arg(::getpid())}, QDir::System | QDir::AllEntries);
        QVERIFY2(pipes.isEmpty(), qPrintable(pipes.join(' ')));
    }

    // Runs first, before any office is started.
    void missingOfficeFailsToCreate()
    {
        // The program path is taken from this variable when an office starts. It is unset right
        // after the attempt so that later slots start the real office.
        qputenv("TARVELO_OFFICE_PROGRAM", "/nonexistent/libreoffice/soffice.bin");
        const QString msg = oleError([] { automation::CreateOleObject(QStringLiteral("Excel.Application")); });
        qunsetenv("TARVELO_OFFICE_PROGRAM");
        QVERIFY2(msg.contains(QLatin1String("No se puede iniciar la aplicacion de hojas de calculo (LibreOffice Calc)")), qPrintable(msg));
        QVERIFY2(msg.contains(QLatin1String("/nonexistent/libreoffice/soffice.bin")), qPrintable(msg));
        // A failed start leaves no office recorded.
        QCOMPARE(office::OfficeProcessId(), 0);
    }

    void memberNamesIgnoreCase()
    {
        makeFixtures();
        // Case is ignored in the ProgID as well as in every member name below.
        Variant app = automation::CreateOleObject(QStringLiteral("excel.APPLICATION"));
        app.Put(QStringLiteral("VISIBLE"), {false});
        app.Method(QStringLiteral("WORKBOOKS")).Method(QStringLiteral("Open"), {xlsx_});
        Variant sheet = app.Get(QStringLiteral("workbooks"), {1}).Get(QStringLiteral("WORKSHEETS"), {1});
        QCOMPARE(sheet.Get(QStringLiteral("cElLs"), {2, 1}).toString(), QStringLiteral("4501"));
        // Name is the file name without its folder.
        QCOMPARE(app.Method(QStringLiteral("activeworkbook")).Get(QStringLiteral("name")).toString(), QStringLiteral("entrada.xlsx"));
        app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("CLOSE"));
        app.Method(QStringLiteral("QUIT"));
    }

    void unknownMembersAndBadArguments()
    {
        makeFixtures();
        Variant app = newApp();
        Variant books = app.Method(QStringLiteral("Workbooks"));
        Variant book = books.Method(QStringLiteral("open"), {xlsx_});
        Variant sheet = book.Get(QStringLiteral("Worksheets"), {1});
        const QString unknown = QStringLiteral("Unknown name");
        // Names the server does not serve give exactly "Unknown name", with nothing added.
        QCOMPARE(oleError([&] { app.Method(QStringLiteral("DisplayAlerts")); }), unknown);
        QCOMPARE(oleError([&] { books.Method(QStringLiteral("Add")); }), unknown);
        QCOMPARE(oleError([&] { book.Method(QStringLiteral("Save")); }), unknown);
        QCOMPARE(oleError([&] { sheet.Get(QStringLiteral("Range"), {QStringLiteral("A1")}); }), unknown);

        // Bad arguments give messages naming the problem: one index for Cells, a fractional row,
        // row 0 or column 100000 outside the sheet, an object as a value, a number as a path, a
        // sheet past the two the book has, an unknown sheet name, and a Put on Workbooks.
        QVERIFY(oleError([&] { sheet.Get(QStringLiteral("Cells"), {1}); }).contains(QLatin1String("Cells")));
        QVERIFY(oleError([&] { sheet.Get(QStringLiteral("Cells"), {1.5, 1}); }).contains(QLatin1String("1.5")));
        QVERIFY(oleError([&] { sheet.Get(QStringLiteral("Cells"), {0, 1}); }).contains(QLatin1String("fuera de la hoja")));
        QVERIFY(oleError([&] { sheet.Put(QStringLiteral("Cells"), {1, 100000, 1}); }).contains(QLatin1String("fuera de la hoja")));
        QVERIFY(oleError([&] { sheet.Put(QStringLiteral("Cells"), {1, 1, app}); }).contains(QLatin1String("objeto")));
        QVERIFY(oleError([&] { books.Method(QStringLiteral("open"), {1}); }).contains(QLatin1String("texto")));
        QVERIFY(oleError([&] { book.Get(QStringLiteral("Worksheets"), {3}); }).contains(QLatin1String("numero 3")));
        QVERIFY(oleError([&] { book.Get(QStringLiteral("Worksheets"), {QStringLiteral("Falta")}); }).contains(QLatin1String("Falta")));
        QVERIFY(oleError([&] { app.Put(QStringLiteral("Workbooks"), {1}); }).contains(QLatin1String("Workbooks")));
        // By name too, ignoring case.
        QCOMPARE(book.Get(QStringLiteral("Worksheets"), {QStringLiteral("SEGUNDA")}).Get(QStringLiteral("Cells"), {1, 2}).toString(),
                 QStringLiteral("segunda hoja"));
        app.Method(QStringLiteral("quit"));
    }

    void readsCellValues_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("col");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("text");
        // Each row names a fixture cell, the Variant type its read must have, and its text. The
        // type goes into the test table as an int and is compared as one.
        const struct {
            const char* name;
            int row, col;
            Variant::Type type;
            const char* text;
        } rows[] = {
            {"empty", 2, 17, Variant::Type::Empty, ""},
            {"empty beyond the used area", 5000, 200, Variant::Type::Empty, ""},
            {"whole number", 2, 1, Variant::Type::Double, "4501"},
            {"negative whole number", 2, 14, Variant::Type::Double, "-7"},
            {"decimal", 2, 2, Variant::Type::Double, "1234.5"},
            {"decimal below one", 2, 3, Variant::Type::Double, "0.1"},
            {"text keeps its blanks", 2, 4, Variant::Type::String, "  Texto con blancos  "},
            {"text of digits", 2, 5, Variant::Type::String, "0012"},
            {"accented text", 2, 15, Variant::Type::String, "Año ñandú €"},
            {"date dd/mm/yyyy", 2, 6, Variant::Type::String, "31/01/2024"},
            {"date yyyy-mm-dd", 2, 7, Variant::Type::String, "2024-01-31"},
            {"date d/m/yy", 2, 16, Variant::Type::String, "31/1/24"},
            {"date and time", 2, 8, Variant::Type::String, "31/01/2024 15:45"},
            {"time", 2, 9, Variant::Type::String, "12:00:00"},
            {"number formula", 2, 10, Variant::Type::Double, "9002"},
            {"formula on a formula", 3, 1, Variant::Type::Double, "4502"},
            {"text formula", 2, 11, Variant::Type::String, "abcd"},
            {"error formula", 2, 12, Variant::Type::String, "#DIV/0!"},
        };
        // Every row runs against the .xlsx and against the server's own .xls: 18 rows give 36
        // cases, plus the boolean below. Dates come back as String texts in the cell's format;
        // numbers and numeric formulas come back as Double.
        for (const char* file : {"entrada.xlsx", "entrada.xls"}) {
            for (const auto& r : rows) {
                QTest::addRow("%s: %s", file, r.name)
                    << QString::fromLatin1(file) << r.row << r.col << int(r.type) << QString::fromUtf8(r.text);
            }
        }
        // The office writes a truth value to .xls as a plain number, so only the .xlsx has one.
        QTest::addRow("entrada.xlsx: boolean") << QStringLiteral("entrada.xlsx") << 2 << 13 << int(Variant::Type::Bool) << QStringLiteral("True");
    }

    void readsCellValues()
    {
        QFETCH(QString, file);
        QFETCH(int, row);
        QFETCH(int, col);
        QFETCH(int, type);
        QFETCH(QString, text);
        makeFixtures();
        Variant app = newApp();
        openBook(app, path(file));
        // The text goes through toString, which gives "True" for the boolean and the formatted
        // date for date cells.
        const Variant v = cell(firstSheet(app), row, col);
        QCOMPARE(int(v.type()), type);
        QCOMPARE(v.toString(), text);
        // Only the workbooks are closed here; app is not quit.
        app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("close"));
    }

    // Reads come from a fetched copy of the sheet; a write must show in every later read,
    // formulas that depend on it included, on this sheet and on others.
    void readsFollowWrites()
    {
        makeFixtures();
        Variant app = newApp();
        Variant book = openBook(app, xlsx_);
        Variant sheet = book.Get(QStringLiteral("Worksheets"), {1});
        Variant second = book.Get(QStringLiteral("Worksheets"), {2});
        // These reads fill the fetched copy first, so the reads after the write show that the copy
        // is refreshed rather than served stale.
        QCOMPARE(cell(sheet, 2, 10).toString(), QStringLiteral("9002"));
        QCOMPARE(cell(second, 1, 1).toString(), QStringLiteral("45010"));
        // A2 becomes 21. J2 = A2*2 then reads 42, and on the other sheet Segunda!A1 = Hoja1!A2*10
        // reads 210.
        sheet.Put(QStringLiteral("Cells"), {2, 1, 21});
        QCOMPARE(cell(sheet, 2, 1).toString(), QStringLiteral("21"));
        QCOMPARE(cell(sheet, 2, 10).toString(), QStringLiteral("42"));
        QCOMPARE(cell(second, 1, 1).toString(), QStringLiteral("210"));
        // Beyond what was used before.
        sheet.Put(QStringLiteral("Cells"), {900, 40, QStringLiteral("lejos")});
        QCOMPARE(cell(sheet, 900, 40).toString(), QStringLiteral("lejos"));
        QCOMPARE(cell(sheet, 899, 40).type(), Variant::Type::Empty);
        // The last of several writes to one cell wins.
        sheet.Put(QStringLiteral("Cells"), {5, 5, 1});
        sheet.Put(QStringLiteral("Cells"), {5, 5, QStringLiteral("dos")});
        QCOMPARE(cell(sheet, 5, 5).toString(), QStringLiteral("dos"));
        app.Method(QStringLiteral("quit"));
    }

    // A sheet too wide to fetch at once is read in blocks of rows.
    void readsAcrossBlocks()
    {
        makeFixtures();
        xlsxfixture::Workbook wb;
        // Column A holds 3 * r for rows 1 to 700. Row 1 reaches column 1000 and row 700 reaches
        // column 999, so the used area is 700 rows by 1000 columns.
        for (int r = 1; r <= 700; ++r) wb.number(r, 1, r * 3);
        wb.text(1, 1000, QStringLiteral("ancho"));
        wb.text(700, 999, QStringLiteral("fin"));
        const QString wide = path(QStringLiteral("ancha.xlsx"));
        wb.save(wide);
        Variant app = newApp();
        openBook(app, wide);
        Variant sheet = firstSheet(app);
        for (int r = 1; r <= 700; ++r) QCOMPARE(cell(sheet, r, 1).toString(), QString::number(r * 3));
        QCOMPARE(cell(sheet, 700, 999).toString(), QStringLiteral("fin"));
        QCOMPARE(cell(sheet, 1, 1000).toString(), QStringLiteral("ancho"));
        // After the far reads, the test returns to row 2. This shows that an earlier block is
        // still read correctly, as 2 * 3 = 6.
        QCOMPARE(cell(sheet, 2, 1).toString(), QStringLiteral("6"));  // back to the first block
        app.Method(QStringLiteral("quit"));
    }

    // Going down a long sheet, the rows below are fetched while the reader works through the
    // rows above: every row reads as the file holds it (dates, truth values and error results
    // far down included), also when the reader jumps about.
    void readsDownALongSheet()
    {
        makeFixtures();
        const int rows = 9000;  // several blocks of rows
        xlsxfixture::Workbook wb;
        for (int r = 1; r <= rows; ++r) {
            wb.text(r, 1, QStringLiteral("fila %1").arg(r));
            wb.number(r, 2, r * 0.5);
            // The serials cycle through 400 values. Row 1 gets 45001, shown as 16/03/2023; row 400
            // gets 45000, shown as 15/03/2023.
            wb.number(r, 3, 45000 + r % 400, QStringLiteral("dd/mm/yyyy"));
        }
        wb.boolean(7000, 4, true);
        wb.errorFormula(7001, 4, QStringLiteral("1/0"), QStringLiteral("#DIV/0!"));
        const QString file = path(QStringLiteral("larga.xlsx"));
        wb.save(file);
        Variant app = newApp();
        openBook(app, file);
        Variant sheet = firstSheet(app);
        auto expectRow = [&](int r) {
            QCOMPARE(cell(sheet, r, 1).toString(), QStringLiteral("fila %1").arg(r));
            QCOMPARE(cell(sheet, r, 2).toDouble(), r * 0.5);
            // The date is computed independently of the reader. Day 0 of the serials is
            // 1899-12-30, so adding the serial gives the date that the dd/mm/yyyy format shows.
            QCOMPARE(cell(sheet, r, 3).toString(), QDate(1899, 12, 30).addDays(45000 + r % 400).toString(QStringLiteral("dd/MM/yyyy")));
        };
        // Reading every row in order is the case the read-ahead serves. The jumps below then land
        // on blocks fetched long before and on blocks not yet fetched.
        for (int r = 1; r <= rows; ++r) expectRow(r);
        QCOMPARE(cell(sheet, 7000, 4).type(), Variant::Type::Bool);
        QCOMPARE(cell(sheet, 7001, 4).toString(), QStringLiteral("#DIV/0!"));
        // Row 9001 is past the data.
        QCOMPARE(cell(sheet, rows + 1, 1).type(), Variant::Type::Empty);
        // Jumps: far down, back to the top, then down again from the middle.
        for (int r : {8500, 2, 3, 4000, 1100, 1101, 1200, 5000}) expectRow(r);
        app.Method(QStringLiteral("quit"));
    }

    // A write drops the rows fetched ahead of the reader: the rows below read as written,
    // formulas that depend on the written cell included.
    void writeReachesRowsFetchedAhead()
    {
        makeFixtures();
        xlsxfixture::Workbook wb;
        // A1 to A5000 hold r, and B1500 holds =A1*2, first giving 2.
        for (int r = 1; r <= 5000; ++r) wb.number(r, 1, r);
        wb.formula(1500, 2, QStringLiteral("A1*2"), 2);
        const QString file = path(QStringLiteral("adelante.xlsx"));
        wb.save(file);
        Variant app = newApp();
        openBook(app, file);
        Variant sheet = firstSheet(app);
        // Reading the first 200 rows lets rows further down be fetched ahead before the writes
        // come.
        for (int r = 1; r <= 200; ++r) QCOMPARE(cell(sheet, r, 1).toInt(), r);
        // One write lands inside the rows fetched ahead, at A1500. The other changes A1, which
        // B1500 depends on, so B1500 must read 50 * 2 = 100 rather than the 2 fetched earlier.
        sheet.Put(QStringLiteral("Cells"), {1500, 1, QStringLiteral("nuevo")});
        sheet.Put(QStringLiteral("Cells"), {1, 1, 50});
        // Row 201 continues the reading, and row 1501, right below the written row, keeps its
        // value.
        QCOMPARE(cell(sheet, 201, 1).toInt(), 201);
        QCOMPARE(cell(sheet, 1500, 1).toString(), QStringLiteral("nuevo"));
        QCOMPARE(cell(sheet, 1500, 2).toInt(), 100);
        QCOMPARE(cell(sheet, 1501, 1).toInt(), 1501);
        app.Method(QStringLiteral("quit"));
    }

    // Writes the office refuses (a protected sheet) fail the call that sends them, once: the
    // writes to other sheets that went show in later reads, and the refused ones are not sent
    // again.
    void refusedWriteFailsOnce()
    {
        makeFixtures();
        xlsxfixture::Workbook wb;
        // The first sheet gets 400 numbered rows and B1 = A1*2. The second sheet, "Cerrada", holds
        // "fija" in A1.
        for (int r = 1; r <= 400; ++r) wb.number(r, 1, r);
        wb.formula(1, 2, QStringLiteral("A1*2"), 2);
        wb.addSheet(QStringLiteral("Cerrada"));
        wb.text(1, 1, QStringLiteral("fija"));
        QList<std::pair<QString, QByteArray>> parts = wb.parts();
        // The fixture writer is not used to add protection; instead the sheet2 part is edited
        // after sheetData and the parts are zipped again by hand.
        for (auto& [name, data] : parts)
            if (name.endsWith(QLatin1String("sheet2.xml"))) data.replace("</sheetData>", "</sheetData><sheetProtection sheet=\"1\"/>");
        const QString file = path(QStringLiteral("protegida.xlsx"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(xlsxfixture::zip(parts));
        out.close();

        Variant app = newApp();
        Variant book = openBook(app, file);
        Variant sheet = book.Get(QStringLiteral("Worksheets"), {1});
        Variant locked = book.Get(QStringLiteral("Worksheets"), {2});
        // Reading 100 rows starts the fetch ahead, so the writes below land while rows are held.
        for (int r = 1; r <= 100; ++r) QCOMPARE(cell(sheet, r, 1).toInt(), r);  // rows fetched ahead too
        QCOMPARE(cell(locked, 1, 1).toString(), QStringLiteral("fija"));
        // A Put does not report the refusal. The refused write shows in the next call, here a
        // read, whose message starts with the fixed phrase.
        sheet.Put(QStringLiteral("Cells"), {1, 1, 21});
        sheet.Put(QStringLiteral("Cells"), {300, 1, 7});
        locked.Put(QStringLiteral("Cells"), {1, 1, QStringLiteral("otra")});
        const QString msg = oleError([&] { cell(sheet, 1, 2); });
        QVERIFY2(msg.startsWith(QLatin1String("No se pudieron escribir las celdas")), qPrintable(msg));
        // Called again, the same read succeeds: the refused write is not sent again, and the
        // accepted ones show, B1 = 21 * 2 = 42 and A300 = 7.
        QCOMPARE(cell(sheet, 1, 2).toInt(), 42);
        QCOMPARE(cell(sheet, 300, 1).toInt(), 7);
        // A301 keeps its value, and the locked cell keeps "fija".
        QCOMPARE(cell(sheet, 301, 1).toInt(), 301);
        QCOMPARE(cell(locked, 1, 1).toString(), QStringLiteral("fija"));
        app.Method(QStringLiteral("quit"));
    }

    // An office that dies or hangs while rows are fetched ahead of the reader: the read that
    // needs those rows fails as any call would, and nothing stays blocked.
    void officeLostWhileRowsComeAhead_data()
    {
        QTest::addColumn<bool>("hung");
        QTest::newRow("killed") << false;
        QTest::newRow("hung") << true;
    }

    void officeLostWhileRowsComeAhead()
    {
        QFETCH(bool, hung);
        makeFixtures();
        xlsxfixture::Workbook wb;
        for (int r = 1; r <= 5000; ++r) wb.text(r, 1, QStringLiteral("fila %1").arg(r));
        const QString file = path(QStringLiteral("perdida.xlsx"));
        wb.save(file);
        // Any office already running is killed first, so that the office created below starts with
        // this row's timeout.
        const qint64 old = office::OfficeProcessId();
        if (old) {
            ::kill(pid_t(old), SIGKILL);
            waitUntilGone(old);
        }
        // The limit is read when an office starts, so it is set only around newApp and removed at
        // once; later offices keep their default.
        if (hung) qputenv("TARVELO_OFFICE_TIMEOUT_MS", "1500");
        Variant app = newApp();
        qunsetenv("TARVELO_OFFICE_TIMEOUT_MS");
        openBook(app, file);
        Variant sheet = firstSheet(app);
        // This first read fetches the first block and starts fetching the rows below it.
        QCOMPARE(cell(sheet, 1, 1).toString(), QStringLiteral("fila 1"));
        const qint64 pid = office::OfficeProcessId();
        // Row 100 is served from the rows already fetched, and the rows below are asked for:
        // after the kill, or from the stopped office.
        if (!hung) QCOMPARE(cell(sheet, 100, 1).toString(), QStringLiteral("fila 100"));
        // SIGSTOP freezes the office without ending it. So in the hung case only the time limit
        // can end the read below.
        QVERIFY(::kill(pid_t(pid), hung ? SIGSTOP : SIGKILL) == 0);
        if (!hung) waitUntilGone(pid);
        if (hung) QCOMPARE(cell(sheet, 100, 1).toString(), QStringLiteral("fila 100"));
        // Row 1500 lies beyond the rows already fetched, so the read needs the office. The "1.5"
        // in the message comes from the limit of 1500 ms.
        const QString msg = oleError([&] { cell(sheet, 1500, 1); });
        QVERIFY2(msg.contains(hung ? QLatin1String("no respondio en 1.5 segundos") : QLatin1String("se cerro inesperadamente")),
                 qPrintable(msg));
        // Every reference to the lost instance is dropped before a new office is wanted.
        app.Clear();
        sheet.Clear();
        freshOfficeWorks(pid);
    }

    void writesKeepTheirKind_data()
    {
        QTest::addColumn<QString>("saveAs");
        // With an empty saveAs the cells are read back from the open book. Otherwise the book is
        // saved, closed, reopened in the same instance and read from the file.
        QTest::newRow("read back before saving") << QString();
        QTest::newRow("saved as .xls and reopened") << QStringLiteral("tipos.xls");
        QTest::newRow("saved as .xlsx and reopened") << QStringLiteral("tipos.xlsx");
        QTest::newRow("saved as .ods and reopened") << QStringLiteral("tipos.ods");
    }

    void writesKeepTheirKind()
    {
        QFETCH(QString, saveAs);
        makeFixtures();
        Variant app = newApp();
        Variant book = openBook(app, template_);
        Variant sheet = firstSheet(app);
        // Nine values of different kinds go to D10 to D18. Texts stay texts even when they look
        // like a number, a formula or a date. The empty Variant leaves an empty cell, and true
        // comes back as the number 1 in every row.
        const QList<Variant> values = {QStringLiteral("0012"), 4501, 2.5, QStringLiteral("=1+1"),
                                       QStringLiteral("31/01/2024"), QStringLiteral(" 12 "), Variant(), true, -3.25};
        // The first value overwrites D10, which holds "valor previo" in the template.
        for (int i = 0; i < values.size(); ++i) sheet.Put(QStringLiteral("Cells"), {10 + i, 4, values[i]});
        if (!saveAs.isEmpty()) {
            book.Method(QStringLiteral("SaveAs"), {path(saveAs)});
            book.Method(QStringLiteral("close"));
            openBook(app, path(saveAs));
            sheet = firstSheet(app);
        }
        const struct {
            Variant::Type type;
            const char* text;
        } expected[] = {
            {Variant::Type::String, "0012"},  {Variant::Type::Double, "4501"},  {Variant::Type::Double, "2.5"},
            {Variant::Type::String, "=1+1"},  {Variant::Type::String, "31/01/2024"}, {Variant::Type::String, " 12 "},
            {Variant::Type::Empty, ""},       {Variant::Type::Double, "1"},     {Variant::Type::Double, "-3.25"},
        };
        for (int i = 0; i < values.size(); ++i) {
            const Variant v = cell(sheet, 10 + i, 4);
            QCOMPARE(v.type(), expected[i].type);
            QCOMPARE(v.toString(), QString::fromLatin1(expected[i].text));
        }
        // What was not written keeps what the template holds.
        QCOMPARE(cell(sheet, 9, 1).toString(), QStringLiteral("Etiqueta 9"));
        QCOMPARE(cell(sheet, 40, 1).toString(), QStringLiteral("Etiqueta 40"));
        app.Method(QStringLiteral("quit"));
    }

    void saveAsWritesTheFormatOfTheExtension_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QByteArray>("inside");
        // The .xls rows look for "Workbook" in UTF-16 inside the file. The zip rows look for a
        // part name or the OpenDocument media type.
        QTest::newRow(".xls is Excel 97-2003") << QStringLiteral("salida.xls") << kOle2Signature
                                               << QByteArray("W\0o\0r\0k\0b\0o\0o\0k\0", 16);
        QTest::newRow(".XLS in capitals") << QStringLiteral("SALIDA2.XLS") << kOle2Signature
                                          << QByteArray("W\0o\0r\0k\0b\0o\0o\0k\0", 16);
        QTest::newRow(".xlsx is Office Open XML") << QStringLiteral("salida.xlsx") << QByteArray("PK\x03\x04")
                                                  << QByteArray("xl/workbook.xml");
        QTest::newRow("blanks, accents, # and % in the name") << QStringLiteral("año 2024 #1 %20.xls") << kOle2Signature
                                                              << QByteArray("W\0o\0r\0k\0b\0o\0o\0k\0", 16);
        QTest::newRow(".ods is OpenDocument") << QStringLiteral("salida.ods") << QByteArray("PK\x03\x04")
                                              << QByteArray("application/vnd.oasis.opendocument.spreadsheet");
    }

    void saveAsWritesTheFormatOfTheExtension()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, inside);
        makeFixtures();
        // Each row saves into its own empty folder, so the listing below shows the save left no
        // lock or temporary file beside the target.
        QTemporaryDir out;
        const QString target = out.filePath(name);
        Variant app = newApp();
        openBook(app, xlsx_);
        firstSheet(app).Put(QStringLiteral("Cells"), {2, 2, QStringLiteral("guardado")});
        Variant active = app.Method(QStringLiteral("ActiveWorkbook"));
        active.Put(QStringLiteral("CheckCompatibility"), {false});
        QCOMPARE(active.Get(QStringLiteral("CheckCompatibility")).toBool(), false);
        active.Method(QStringLiteral("SaveAs"), {target});
        // After SaveAs, FullName and Name follow the new file, keeping the name exactly: capitals,
        // blanks, accents, # and % included.
        QCOMPARE(active.Get(QStringLiteral("FullName")).toString(), target);
        QCOMPARE(active.Get(QStringLiteral("Name")).toString(), name);
        active.Method(QStringLiteral("close"));

        const QByteArray bytes = testenv::readFile(target);
        QVERIFY(bytes.startsWith(start));
        QVERIFY(bytes.contains(inside));
        QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
        openBook(app, target);
        QCOMPARE(cell(firstSheet(app), 2, 2).toString(), QStringLiteral("guardado"));
        // F2 is a dated cell of the fixture, so reading "31/01/2024" shows its format survived the
        // conversion.
        QCOMPARE(cell(firstSheet(app), 2, 6).toString(), QStringLiteral("31/01/2024"));
        app.Method(QStringLiteral("quit"));
    }

    void saveAsReplacesAnExistingFile()
    {
        makeFixtures();
        QTemporaryDir out;
        const QString target = out.filePath(QStringLiteral("existe.xls"));
        // The target exists and is no workbook, so the save must replace it rather than fail on
        // its contents.
        testenv::writeFile(target, QByteArray("contenido viejo que no es un libro"));
        Variant app = newApp();
        Variant book = openBook(app, template_);
        book.Method(QStringLiteral("SaveAs"), {target});
        QVERIFY(testenv::readFile(target).startsWith(kOle2Signature));
        // And again over its own earlier save, while the workbook stays open.
        firstSheet(app).Put(QStringLiteral("Cells"), {1, 2, QStringLiteral("segunda vez")});
        book.Method(QStringLiteral("SaveAs"), {target});
        book.Method(QStringLiteral("close"));
        // Only the one file remains, with no backup or temporary copy beside it, and it holds the
        // second save's write.
        QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("existe.xls")});
        openBook(app, target);
        QCOMPARE(cell(firstSheet(app), 1, 2).toString(), QStringLiteral("segunda vez"));
        app.Method(QStringLiteral("quit"));
    }

    void saveAsRefusals_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("phrase");
        // The last row's target is made a folder by saveAsRefusals before the save is tried.
        QTest::newRow("unknown extension") << QStringLiteral("salida.txt") << QStringLiteral(".xls, .xlsx u .ods");
        QTest::newRow("no extension") << QStringLiteral("salida") << QStringLiteral(".xls, .xlsx u .ods");
        QTest::newRow("missing folder") << QStringLiteral("no/existe/salida.xls") << QStringLiteral("no existe");
        QTest::newRow("a folder's name") << QStringLiteral("carpeta.xls") << QStringLiteral("es una carpeta");
    }

    void saveAsRefusals()
    {
        QFETCH(QString, target);
        QFETCH(QString, phrase);
        makeFixtures();
        QTemporaryDir out;
        // Every row creates carpeta.xls as a folder, so the listing below expects exactly it and
        // nothing the save might have made.
        QDir(out.path()).mkdir(QStringLiteral("carpeta.xls"));
        Variant app = newApp();
        Variant book = openBook(app, template_);
        const QString msg = oleError([&] { book.Method(QStringLiteral("SaveAs"), {out.filePath(target)}); });
        QVERIFY2(msg.contains(phrase), qPrintable(msg));
        // The message must carry the full path as it was given.
        QVERIFY2(msg.contains(out.filePath(target)), qPrintable(msg));
        QCOMPARE(QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("carpeta.xls")});
        app.Method(QStringLiteral("quit"));
    }

    // The user's file is opened as a template: no lock file beside it, nothing written to
    // it, and a close throws its changes away without a question.
    void openedFileIsLeftAlone_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow(".xls") << QStringLiteral("plantilla.xls");
        QTest::newRow(".xlsx") << QStringLiteral("entrada.xlsx");
    }

    void openedFileIsLeftAlone()
    {
        QFETCH(QString, file);
        makeFixtures();
        // Contents and modification time are taken before the open, to compare after the close.
        const QString p = path(file);
        const QByteArray before = testenv::readFile(p);
        const QDateTime modified = QFileInfo(p).lastModified();
        Variant app = newApp();
        Variant book = openBook(app, p);
        // No lock file may appear in the fixtures folder while the book is open.
        QVERIFY2(lockFiles(dir_.path()).isEmpty(), qPrintable(lockFiles(dir_.path()).join(' ')));
        Variant sheet = firstSheet(app);
        sheet.Put(QStringLiteral("Cells"), {1, 1, QStringLiteral("cambiado")});
        QCOMPARE(cell(sheet, 1, 1).toString(), QStringLiteral("cambiado"));
        // Closing without a save must drop the A1 just written.
        book.Method(QStringLiteral("close"));
        QCOMPARE(testenv::readFile(p), before);
        QCOMPARE(QFileInfo(p).lastModified(), modified);
        QVERIFY(lockFiles(dir_.path()).isEmpty());
        // Reopened, it holds what it held.
        openBook(app, p);
        // The test only asserts that A1 does not hold the written text.
        QVERIFY(cell(firstSheet(app), 1, 1).toString() != QStringLiteral("cambiado"));
        app.Method(QStringLiteral("quit"));
    }

    void openFailures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("phrase");
        // 4 KiB of pseudo-random bytes from the fixed seed 7, so every run builds the same file.
        QByteArray random(4096, '\0');
        QRandomGenerator gen(7);
        for (char& c : random) c = char(gen.bounded(256));
        const QByteArray text = "chasis;marca\nABC123;Toyota\nDEF456;Nissan\n";
        // A valid zip whose only part is no spreadsheet part.
        const QByteArray notSheet = xlsxfixture::zip({{QStringLiteral("word/document.xml"), QByteArray("<w/>")}});
        QTest::newRow("text named .xls") << QStringLiteral("texto.xls") << text << QStringLiteral("no es una hoja de calculo");
        QTest::newRow("random bytes named .xls") << QStringLiteral("azar.xls") << random << QStringLiteral("no es una hoja de calculo");
        QTest::newRow("empty .xlsx") << QStringLiteral("vacio.xlsx") << QByteArray() << QStringLiteral("esta vacio");
        QTest::newRow("zip that is no workbook") << QStringLiteral("otro.xlsx") << notSheet << QStringLiteral("no es una hoja de calculo");
        // "cut:xlsx", "cut:xls", "missing" and "folder" are markers that openFailures uses to
        // build the file; they are never written as contents.
        QTest::newRow("truncated .xlsx") << QStringLiteral("cortado.xlsx") << QByteArray("cut:xlsx") << QStringLiteral("dañado o incompleto");
        QTest::newRow("truncated .xls") << QStringLiteral("cortado.xls") << QByteArray("cut:xls") << QStringLiteral("dañado o incompleto");
        QTest::newRow("missing file") << QStringLiteral("no-existe.xls") << QByteArray("missing") << QStringLiteral("no existe");
        QTest::newRow("a folder") << QStringLiteral("carpeta.xls") << QByteArray("folder") << QStringLiteral("es una carpeta");
    }

    void openFailures()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, phrase);
        makeFixtures();
        QTemporaryDir tmp;
        const QString p = tmp.filePath(name);
        if (bytes == "cut:xlsx") {
            const QByteArray whole = testenv::readFile(xlsx_);
            // The file keeps the first half of the fixture's bytes, so it starts well and ends
            // early.
            testenv::writeFile(p, whole.left(whole.size() / 2));
        } else if (bytes == "cut:xls") {
            const QByteArray whole = testenv::readFile(xls_);
            testenv::writeFile(p, whole.left(whole.size() / 2));
        } else if (bytes == "folder") {
            QVERIFY(QDir(tmp.path()).mkdir(name));
        } else if (bytes != "missing") {
            testenv::writeFile(p, bytes);
        }
        Variant app = newApp();
        Variant books = app.Method(QStringLiteral("Workbooks"));
        const QString msg = oleError([&] { books.Method(QStringLiteral("open"), {p}); });
        QVERIFY2(msg.contains(phrase), qPrintable(msg));
        QVERIFY2(msg.contains(p), qPrintable(msg));
        // A failed open adds no workbook to the list.
        QCOMPARE(books.Get(QStringLiteral("Count")).toInt(), 0);
        // As the read does next: the first workbook is not there.
        QVERIFY(oleError([&] { firstSheet(app); }).contains(QLatin1String("No hay ningun libro abierto")));
        // With nothing open, ActiveWorkbook gives an Empty Variant rather than an error.
        QCOMPARE(app.Method(QStringLiteral("ActiveWorkbook")).type(), Variant::Type::Empty);
        app.Method(QStringLiteral("quit"));
    }

    // A workbook stream too small for sectors of its own lies in the root entry's mini
    // stream: it is followed there, and judged like any other.
    void smallWorkbookStreams_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("filter");
        // Only the file that declares the real 66 bytes is taken, as "MS Excel 97". Declared 4
        // bytes short, declared as 4000 bytes, or with its last 4 bytes zeroed, it gives an empty
        // filter.
        const QByteArray wb = biffWorkbook();
        QTest::newRow("whole") << compoundFile(wb, quint32(wb.size())) << QStringLiteral("MS Excel 97");
        QTest::newRow("cut before the sheet ends") << compoundFile(wb, quint32(wb.size() - 4)) << QString();
        QTest::newRow("longer than its pieces") << compoundFile(wb, 4000) << QString();
        QByteArray zeroed = wb;
        // The last 4 bytes of the stream are the sheet's closing record from biffWorkbook.
        zeroed.replace(wb.size() - 4, 4, QByteArray(4, '\0'));
        QTest::newRow("the sheet's end zeroed") << compoundFile(zeroed, quint32(wb.size())) << QString();
    }

    void smallWorkbookStreams()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, filter);
        QString why;
        // A refused file gives an empty filter and puts the reason in why.
        QCOMPARE(office::detail::ImportFilterForBytes(file, &why), filter);
        if (filter.isEmpty()) QCOMPARE(why, QStringLiteral("esta dañado o incompleto"));
    }

    // What a part of a package must look like to be taken: XML whole and well formed, whatever
    // its writer's style; anything cut or broken refuses the whole file.
    void packagePartsMustBeWholeXml_data()
    {
        QTest::addColumn<QByteArray>("sheet");
        QTest::addColumn<bool>("taken");
        const QByteArray head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";
        const QByteArray ns = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
        // The sheet is kept in three pieces, so the rows below can cut, repeat or rearrange them.
        const QByteArray data = "<sheetData><row r=\"2\"><c r=\"G2\" t=\"inlineStr\"><is><t>CH1</t></is></c></row></sheetData>";
        QTest::newRow("plain") << head + ns + data + "</worksheet>" << true;
        QTest::newRow("byte-order mark, comments, instructions") << "\xEF\xBB\xBF" + head + "<!-- a - b -->" + ns + "<?pi x?>" + data + "</worksheet>\n<!---->" << true;
        QTest::newRow("references, quotes, character data") << head + "<w a='x&amp;y' b = \"&#60;&#x3C;\"><t>&lt;&gt;<![CDATA[<&>]]></t><e/><f  /></w >" << true;
        // left(40) ends at "inlin", inside the t attribute of the c element.
        QTest::newRow("cut in a tag") << head + ns + data.left(40) << false;
        QTest::newRow("root never closed") << head + ns + data << false;
        QTest::newRow("end tag of another element") << head + ns + "<sheetData></row></worksheet>" << false;
        QTest::newRow("text after the root") << head + ns + data + "</worksheet>garbage" << false;
        QTest::newRow("a second root") << head + ns + data + "</worksheet><worksheet/>" << false;
        QTest::newRow("-- inside a comment") << head + "<w><!-- a -- b --></w>" << false;
        QTest::newRow("document type") << head + "<!DOCTYPE w [<!ENTITY e \"x\">]><w>&e;</w>" << false;
        QTest::newRow("< in a value") << head + "<w a=\"<\"/>" << false;
        QTest::newRow("bare ampersand") << head + "<w>a & b</w>" << false;
        QTest::newRow("binary garbage") << head + ns + QByteArray("\x00\x01\xFE<<>>", 7) + data + "</worksheet>" << false;
        // As deep and as wide as a part may go, and one more.
        QTest::newRow("256 levels of elements") << head + QByteArray("<a>").repeated(256) + QByteArray("</a>").repeated(256) << true;
        QTest::newRow("257 levels of elements") << head + QByteArray("<a>").repeated(257) + QByteArray("</a>").repeated(257) << false;
        QTest::newRow("1,000 attributes") << zipfixture::elementWithAttributes(1000) << true;
        QTest::newRow("1,001 attributes") << zipfixture::elementWithAttributes(1001) << false;
        QByteArray values = head + "<w";
        // The values sit in single quotes and hold double quotes and ">", so a value must end only
        // at its own quote.
        for (int i = 0; i < 1000; ++i) values += " a" + QByteArray::number(i) + "='\"x>y\"'";
        QTest::newRow("1,000 attributes, values holding > and the other quote") << values + "/>" << true;
        // Long runs without a "<": a value, a text, a comment, a section.
        const QByteArray run = QByteArray("> \"' ").repeated(30000);
        QTest::newRow("long runs of markup characters") << head + "<w v=\"" + QByteArray(run).replace('"', '\'') + "\"><t>" +
                                                                 QByteArray(run).replace("\"'", "&quot;") + "</t><!--" + run +
                                                                 "--><![CDATA[" + run + "]]><?p " + run + "?></w>" << true;
        // Every kind of markup, repeated so that each of its bytes comes at the end of a piece
        // of the part as it is read (an odd length against pieces of 64 KiB).
        QByteArray kinds = "<c a=\"x>y\" b='>'/><!-- > - --><![CDATA[ ]] > ]]><?p > ? ?><d e=\"1\"></d>t&amp;";
        // With an odd length L, the repeats start at multiples of L. Because L shares no factor
        // with 65,536, those starts hit every offset within a 65,536-byte piece, so every byte of
        // the pattern lands on a piece end somewhere.
        if (kinds.size() % 2 == 0) kinds += ' ';
        QTest::newRow("markup across every piece boundary") << head + "<w>" + kinds.repeated(65537) + "</w>" << true;
        // Encodings: UTF-16 is read by its code units; one in which "<" may stand inside
        // another character is refused.
        auto utf16 = [](const QString& xml) {
            // Writes the byte-order mark FF FE, then the string's UTF-16 code units as the QString
            // holds them in memory.
            return QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char*>(xml.utf16()), xml.size() * 2);
        };
        // U+3C22 is the bytes of a quote and "<", U+27E8 holds a quote, U+3C41 a "<".
        const QString odd = QStringLiteral("ñandú ") + QChar(0x3C22) + QChar(0x27E8);
        QTest::newRow("UTF-16") << utf16(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?><w a=\"%1\"><t>%1</t></w>").arg(odd)) << true;
        // Makes the UTF-16 form of the attribute fixture by changing the declared encoding and
        // then encoding the text.
        auto attributes16 = [&](int n) { return utf16(QString::fromLatin1(zipfixture::elementWithAttributes(n)).replace("UTF-8", "UTF-16")); };
        QTest::newRow("UTF-16, 1,000 attributes") << attributes16(1000) << true;
        QTest::newRow("UTF-16, 1,001 attributes") << attributes16(1001) << false;
        QString named = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?><x");
        // Every attribute name holds U+3C41, so a reader going byte by byte would see extra tags.
        // Counted by code units there are 1,001 attributes, one over the limit.
        for (int i = 0; i < 1001; ++i) named += QStringLiteral(" a%1%2=\"\"").arg(QChar(0x3C41)).arg(i);
        QTest::newRow("UTF-16, 1,001 attributes named with a \"<\" byte") << utf16(named + QStringLiteral("/>")) << false;
        // In ISO-8859-1 the byte \xF1 is ñ, and this single-byte encoding is accepted.
        QTest::newRow("ISO-8859-1") << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><w>A\xF1o</w>") << true;
        QTest::newRow("ISO-2022-JP") << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><w/>") << false;
    }

    void packagePartsMustBeWholeXml()
    {
        QFETCH(QByteArray, sheet);
        QFETCH(bool, taken);
        // An empty fixture workbook supplies the other parts; only the first sheet's part is
        // replaced with the row's bytes.
        auto parts = xlsxfixture::Workbook().parts();
        for (auto& [name, bytes] : parts)
            if (name == QLatin1String("xl/worksheets/sheet1.xml")) bytes = sheet;
        QString why;
        // The whole package is checked in memory. Every refusal gives the same reason text,
        // checked below.
        const QString filter = office::detail::ImportFilterForBytes(xlsxfixture::zip(parts), &why);
        QCOMPARE(filter.isEmpty(), !taken);
        if (!taken) QCOMPARE(why, QStringLiteral("esta dañado o incompleto"));
    }

    // Workbooks as real programs and zip tools write them (realworkbooks/README.md says how each
    // was made): the check takes each, and the office reads it.
    void realWorkbooksAreRead_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("col");
        QTest::addColumn<QString>("text");
        const QString clippy = QStringLiteral("Clippy");
        QTest::newRow("Excel, .xlsx") << QStringLiteral("clippy.xlsx") << 2 << 2 << clippy;
        QTest::newRow("Excel, another .xlsx") << QStringLiteral("geometry.xlsx") << 3 << 2 << QStringLiteral("B3");
        QTest::newRow("Excel, .xls") << QStringLiteral("clippy.xls") << 2 << 2 << clippy;
        QTest::newRow("Excel, another .xls") << QStringLiteral("geometry.xls") << 3 << 2 << QStringLiteral("B3");
        QTest::newRow("bsdtar: data descriptors after the uncompressed size") << QStringLiteral("clippy-bsdtar.xlsx") << 2 << 2 << clippy;
        QTest::newRow("zero bytes after the end record") << QStringLiteral("clippy-relleno.xlsx") << 2 << 2 << clippy;
        QTest::newRow("local headers' version and time differ") << QStringLiteral("clippy-python.xlsx") << 2 << 2 << clippy;
        QTest::newRow("zip64 records") << QStringLiteral("clippy-zip64.xlsx") << 2 << 2 << clippy;
        QTest::newRow("archive comment") << QStringLiteral("clippy-comentario.xlsx") << 2 << 2 << clippy;
    }

    void realWorkbooksAreRead()
    {
        QFETCH(QString, file);
        QFETCH(int, row);
        QFETCH(int, col);
        QFETCH(QString, text);
        // An empty result means the file was found neither beside the source nor beside the
        // executable.
        const QString source = QFINDTESTDATA(QStringLiteral("realworkbooks/") + file);
        QVERIFY2(!source.isEmpty(), qPrintable(file));
        QTemporaryDir tmp;
        const QString p = tmp.filePath(file);
        // The file is copied into a fresh folder, so the checked-in file is never opened in place.
        QVERIFY(QFile::copy(source, p));
        // The check is run on its own first, then through a full open; both must end with
        // oleError's "<no error>".
        QCOMPARE(oleError([&] { office::detail::ImportFilterFor(p, true); }), QStringLiteral("<no error>"));
        Variant app = newApp();
        QCOMPARE(oleError([&] { openBook(app, p); }), QStringLiteral("<no error>"));
        QCOMPARE(cell(firstSheet(app), row, col).toString(), text);
        app.Method(QStringLiteral("quit"));
    }

    // Left to itself the office reads a damaged workbook up to the damage and says nothing:
    // such a file is refused whole, with the cause, and no row of it is served.
    void damagedWorkbooksAreRefused_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("xlsx: sheet cut, package whole around it") << "xlsx cut";
        QTest::newRow("xlsx: garbage in the sheet, package whole around it") << "xlsx garbage";
        QTest::newRow("xlsx: stored sheet bytes overwritten") << "xlsx stored";
        QTest::newRow("xlsx: compressed sheet bytes overwritten") << "xlsx compressed";
        // A large package's parts are checked while the office loads it.
        QTest::newRow("large xlsx: stored sheet bytes overwritten") << "xlsx large";
        QTest::newRow("xls: workbook stream overwritten") << "xls overwritten";
        QTest::newRow("xls: workbook stream zeroed") << "xls zeroed";
    }

    void damagedWorkbooksAreRefused()
    {
        QFETCH(QString, damage);
        makeRowFixtures();
        const QString sheet = QStringLiteral("xl/worksheets/sheet1.xml");
        QByteArray bytes;
        // The sheet part is damaged before zipping, so the zip around it is sound and only the XML
        // is broken.
        if (damage.startsWith(QLatin1String("xlsx cut")) || damage == QLatin1String("xlsx garbage")) {
            auto parts = rows_.parts();
            for (auto& [name, data] : parts) {
                if (name != sheet) continue;
                // Halving cuts the sheet XML in the middle; the garbage goes in at the same point.
                if (damage == QLatin1String("xlsx cut")) data.truncate(data.size() / 2);
                else data.insert(data.size() / 2, "<<&garbage&>>");
            }
            bytes = xlsxfixture::zip(parts);
        } else if (damage == QLatin1String("xlsx stored")) {
            // The fixture writer's own package keeps the sheet stored. Half-way into that entry,
            // bytes are replaced by text that closes the sheet data early and opens an element
            // never closed.
            bytes = rows_.bytes();
            damagefixture::overwriteEntry(bytes, sheet, 0.5, "</row></sheetData><x>");
        } else if (damage == QLatin1String("xlsx large")) {
            xlsxfixture::Workbook big;
            // 12,000 rows of three texts each give a package over 2 MiB, as the next line checks.
            for (int r = 1; r <= 12000; ++r)
                for (int c = 1; c <= 3; ++c) big.text(r, c, QStringLiteral("fila %1, columna %2").arg(r).arg(c));
            bytes = big.bytes();
            QVERIFY(bytes.size() > 2 * 1024 * 1024);
            damagefixture::overwriteEntry(bytes, sheet, 0.5, "</row></sheetData><x>");
        } else if (damage == QLatin1String("xlsx compressed")) {
            // The server's saved .xlsx has compressed parts, so the 32 'Z' bytes land in deflated
            // data.
            bytes = testenv::readFile(rowsXlsx_);
            damagefixture::overwriteEntry(bytes, sheet, 0.5, QByteArray(32, 'Z'));
        } else {
            bytes = testenv::readFile(rowsXls_);
            // Overwrites 64 bytes at 70% into the workbook stream, with 0xFF or with zeros
            // depending on the row.
            damagefixture::overwriteWorkbook(bytes, 0.7, QByteArray(64, damage == QLatin1String("xls zeroed") ? '\0' : '\xFF'));
        }
        QTemporaryDir tmp;
        const QString p = tmp.filePath(damage.startsWith(QLatin1String("xlsx")) ? QStringLiteral("danado.xlsx") : QStringLiteral("danado.xls"));
        testenv::writeFile(p, bytes);
        Variant app = newApp();
        Variant books = app.Method(QStringLiteral("Workbooks"));
        // The count of documents open in the office is taken before the open, so the check below
        // can compare the same number after the refusal.
        const int documents = officedocs::OpenInOffice();
        QVERIFY(documents >= 0);
        const QString msg = oleError([&] { books.Method(QStringLiteral("open"), {p}); });
        // The whole message is compared, so any extra or missing text fails the test.
        QCOMPARE(msg, QStringLiteral("No se puede abrir '%1': el archivo esta dañado o incompleto").arg(p));
        QCOMPARE(books.Get(QStringLiteral("Count")).toInt(), 0);
        QVERIFY(oleError([&] { firstSheet(app); }).contains(QLatin1String("No hay ningun libro abierto")));
        // Nor is it left open in the office, loaded beside its check or not.
        QCOMPARE(officedocs::OpenInOffice(), documents);
        app.Method(QStringLiteral("quit"));
    }

    // A workbook the office reads only in part, and says so, is refused.
    void partialReadIsRefused()
    {
        xlsxfixture::Workbook wb;
        wb.text(2, 7, QStringLiteral("CH0001"));
        // The text at column 20,000 lies past the last column the office reads. The open is
        // refused with that cause instead of serving the part that was read.
        wb.text(2, 20000, QStringLiteral("mas alla de la ultima columna"));
        QTemporaryDir tmp;
        const QString p = tmp.filePath(QStringLiteral("ancho.xlsx"));
        wb.save(p);
        Variant app = newApp();
        Variant books = app.Method(QStringLiteral("Workbooks"));
        const QString msg = oleError([&] { books.Method(QStringLiteral("open"), {p}); });
        QCOMPARE(msg, QStringLiteral("No se puede abrir '%1': el archivo no se puede leer completo").arg(p));
        QCOMPARE(books.Get(QStringLiteral("Count")).toInt(), 0);
        app.Method(QStringLiteral("quit"));
    }

    // A workbook locked with a password is refused as such, and nobody is asked for one: the
    // office goes on serving.
    void lockedWorkbooksAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow(".xls") << QStringLiteral("con-clave.xls");
        QTest::newRow(".xlsx") << QStringLiteral("con-clave.xlsx");
    }

    void lockedWorkbooksAreRefused()
    {
        QFETCH(QString, name);
        makeRowFixtures();
        QTemporaryDir tmp;
        const QString p = tmp.filePath(name);
        // The file is saved in the format its name's extension gives.
        lockedfixture::saveWithPassword(rowsXlsx_, p, QStringLiteral("secreta"));
        Variant app = newApp();
        Variant books = app.Method(QStringLiteral("Workbooks"));
        const QString msg = oleError([&] { books.Method(QStringLiteral("open"), {p}); });
        QCOMPARE(msg, QStringLiteral("No se puede abrir '%1': el archivo esta protegido con contraseña").arg(p));
        QCOMPARE(books.Get(QStringLiteral("Count")).toInt(), 0);
        // The same instance then opens a normal workbook and reads all 300 keys, showing that no
        // prompt was left waiting in the office.
        openBook(app, rowsXls_);
        QCOMPARE(keyedRows(firstSheet(app)), 300);
        app.Method(QStringLiteral("quit"));
    }

    // Sizes in a file's header are checked against the file before anything is sized by them,
    // and XML parts against what a spreadsheet needs before they are parsed: a crafted file is
    // refused at once, within a memory limit far below what it claims.
    void craftedHeadersCostNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        makeRowFixtures();

        // 4 MB of 4 KiB sectors whose allocation table claims a million sectors (4 GB), all
        // listed: the header's 109 and 1,023 more in each sector of the DIFAT chain.
        const int sector = 4096, sectors = 1023;
        // 1,024 sectors of 4096 bytes make 4 MiB in all. The first of those sectors is the header,
        // so sectors 0 to 1,022 follow it.
        QByteArray table(sector * (sectors + 1), '\0');
        table.replace(0, 8, kOle2Signature);
        table[0x1A] = 0x3E;
        table[0x1C] = '\xFE';
        table[0x1D] = '\xFF';
        table[0x1E] = 12;
        table[0x20] = 6;
        // The count of allocation-table sectors is 109 + 1,022 * 1,023 = 1,045,615. The 1,023 per
        // chain sector is 4096 / 4 - 1, because each chain sector's last entry links to the next.
        putLe32(table, 0x2C, 109 + (sectors - 1) * (sector / 4 - 1));
        putLe32(table, 0x30, 0);
        // The chain starts at sector 1 and runs for 1,022 sectors.
        putLe32(table, 0x44, 1);
        putLe32(table, 0x48, sectors - 1);
        for (int s = 1; s < sectors; ++s)
            putLe32(table, qint64(s + 1) * sector + sector - 4, s + 1 < sectors ? quint32(s + 1) : 0xFFFFFFFE);
        QTest::newRow("allocation table of 4 GB") << QStringLiteral("tabla.xls") << table;

        // A workbook stream of 4 GB in a small file.
        QByteArray stream = testenv::readFile(rowsXls_);
        // The header names the first directory sector. With 512-byte sectors it lies at (n + 1) *
        // 512, and only that sector's four entries are searched.
        const qint64 dir = (qint64(qFromLittleEndian<quint32>(stream.constData() + 0x30)) + 1) * 512;
        for (qint64 e = dir; e < dir + 512; e += 128)
            if (stream.mid(e, 16) == QByteArray("W\0o\0r\0k\0b\0o\0o\0k\0", 16)) putLe32(stream, e + 120, 0xFFFFFFF0);
        QTest::newRow("workbook stream of 4 GB") << QStringLiteral("flujo.xls") << stream;

        // A zip part that claims to unpack to 4 GB.
        QByteArray bomb = rows_.bytes();
        // The end-of-central-directory record is the last "PK\5\6" in the file. Its offset 16
        // gives where the central directory starts.
        const qint64 eocd = bomb.lastIndexOf(QByteArray("PK\x05\x06", 4));
        const qint64 cd = qFromLittleEndian<quint32>(bomb.constData() + eocd + 16);
        // The first central-directory entry's compressed size (offset 20) and uncompressed size
        // (offset 24) both claim 0xFFFFFFF0, while its data is unchanged.
        putLe32(bomb, cd + 20, 0xFFFFFFF0);
        putLe32(bomb, cd + 24, 0xFFFFFFF0);
        QTest::newRow("zip part of 4 GB") << QStringLiteral("zip.xlsx") << bomb;

        // XML no spreadsheet holds, in parts a few hundred kilobytes deflated: nested 70 million
        // levels deep in a part nothing refers to (2.4 GB to parse), one element with 300,000
        // attributes (a minute to parse).
        using zipfixture::withDeflatedPart;
        QTest::newRow("XML nested 70 million levels deep")
            << QStringLiteral("anidado.xlsx") << withDeflatedPart(rows_.parts(), "xl/media/relleno.xml", zipfixture::nestedElements(70000000));
        QTest::newRow("XML element with 300,000 attributes")
            << QStringLiteral("atributos.xlsx")
            << withDeflatedPart(rows_.parts(), "xl/media/atributos.xml", zipfixture::deflated(zipfixture::elementWithAttributes(300000)));
    }

    void craftedHeadersCostNothing()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        makeRowFixtures();
        QTemporaryDir tmp;
        const QString p = tmp.filePath(name);
        testenv::writeFile(p, bytes);
        Variant app = newApp();
        Variant books = app.Method(QStringLiteral("Workbooks"));
        // The current limits are kept so they can be set back after the open.
        rlimit old{};
        QCOMPARE(::getrlimit(RLIMIT_AS, &old), 0);
        const qint64 now = addressSpace();
        QVERIFY(now > 0);
        // The soft limit becomes the present address space plus 256 << 20 = 268,435,456 bytes. The
        // hard limit is kept, so the old soft limit can still be restored.
        const rlimit tight{rlim_t(now + (256 << 20)), old.rlim_max};
        QCOMPARE(::setrlimit(RLIMIT_AS, &tight), 0);
        QString msg;
        // The exceptions are caught here rather than through oleError, so the limit is restored
        // before any check can end the test. An allocation failure would arrive as a
        // std::exception and fail the comparison below.
        try {
            books.Method(QStringLiteral("open"), {p});
        } catch (const rtl::Exception& e) {
            msg = e.Message();
        } catch (const std::exception& e) {
            msg = QString::fromLocal8Bit(e.what());
        }
        ::setrlimit(RLIMIT_AS, &old);
        QCOMPARE(msg, QStringLiteral("No se puede abrir '%1': el archivo esta dañado o incompleto").arg(p));
        app.Method(QStringLiteral("quit"));
    }

    void instancesAreIsolated()
    {
        makeFixtures();
        // The count covers every instance, so all checks are relative to what earlier slots left
        // open.
        const int openBefore = office::OpenWorkbookCount();
        Variant first = newApp();
        Variant second = newApp();
        openBook(first, xlsx_);
        openBook(second, template_);
        openBook(first, xls_);
        // Indexes follow opening order within one instance, and the second instance sees only its
        // own book.
        QCOMPARE(first.Get(QStringLiteral("Workbooks"), {1}).Get(QStringLiteral("FullName")).toString(), xlsx_);
        QCOMPARE(first.Get(QStringLiteral("Workbooks"), {2}).Get(QStringLiteral("FullName")).toString(), xls_);
        QCOMPARE(second.Get(QStringLiteral("Workbooks"), {1}).Get(QStringLiteral("FullName")).toString(), template_);
        QCOMPARE(second.Method(QStringLiteral("Workbooks")).Get(QStringLiteral("Count")).toInt(), 1);
        QVERIFY(oleError([&] { second.Get(QStringLiteral("Workbooks"), {2}); }).contains(QLatin1String("numero 2")));
        QCOMPARE(first.Method(QStringLiteral("ActiveWorkbook")).Get(QStringLiteral("FullName")).toString(), xls_);
        QCOMPARE(second.Method(QStringLiteral("ActiveWorkbook")).Get(QStringLiteral("FullName")).toString(), template_);
        QCOMPARE(office::OpenWorkbookCount(), openBefore + 3);

        // Closing the active one makes the one opened before it active; indexes close up.
        first.Method(QStringLiteral("ActiveWorkbook")).Method(QStringLiteral("close"));
        QCOMPARE(first.Method(QStringLiteral("ActiveWorkbook")).Get(QStringLiteral("FullName")).toString(), xlsx_);
        QCOMPARE(first.Method(QStringLiteral("Workbooks")).Get(QStringLiteral("Count")).toInt(), 1);
        QCOMPARE(office::OpenWorkbookCount(), openBefore + 2);

        // Quit ends one instance only.
        first.Method(QStringLiteral("quit"));
        QCOMPARE(office::OpenWorkbookCount(), openBefore + 1);
        // Calls on a quit instance fail with a message naming quit, while the other instance goes
        // on serving.
        QVERIFY(oleError([&] { first.Method(QStringLiteral("Workbooks")); }).contains(QLatin1String("quit")));
        QCOMPARE(cell(firstSheet(second), 10, 1).toString(), QStringLiteral("Etiqueta 10"));

        // Releasing the last reference to an instance closes its workbooks unsaved.
        Variant sheet = firstSheet(second);
        second.Clear();
        QCOMPARE(office::OpenWorkbookCount(), openBefore + 1);  // the sheet still holds it
        sheet.Clear();
        QCOMPARE(office::OpenWorkbookCount(), openBefore);
    }

    void workbooksCloseClosesAllOfTheInstance()
    {
        makeFixtures();
        const int openBefore = office::OpenWorkbookCount();
        Variant app = newApp();
        // kept refers to a workbook that the collection close ends, so using it afterwards must
        // fail with "cerrado".
        Variant kept = openBook(app, xlsx_);
        openBook(app, template_);
        app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("close"));
        QCOMPARE(office::OpenWorkbookCount(), openBefore);
        QCOMPARE(app.Method(QStringLiteral("Workbooks")).Get(QStringLiteral("Count")).toInt(), 0);
        QVERIFY(oleError([&] { kept.Get(QStringLiteral("Worksheets"), {1}); }).contains(QLatin1String("cerrado")));
        // The instance goes on: it opens again.
        openBook(app, xlsx_);
        QCOMPARE(cell(firstSheet(app), 2, 1).toString(), QStringLiteral("4501"));
        app.Method(QStringLiteral("quit"));
    }

    void runningInstanceIsFound()
    {
        makeFixtures();
        Variant app = newApp();
        openBook(app, xlsx_);
        // The running instance is found with the book just opened, so no new instance is created.
        Variant running = automation::GetActiveOleObject(QStringLiteral("Excel.Application"));
        QCOMPARE(running.Method(QStringLiteral("ActiveWorkbook")).Get(QStringLiteral("FullName")).toString(), xlsx_);
        app.Method(QStringLiteral("quit"));
    }

    // A written workbook looks like its template: only the written cells' contents differ,
    // texts as texts and numbers as numbers, in the formats the cells had.
    void writtenWorkbookLooksLikeItsTemplate_data()
    {
        QTest::addColumn<QString>("templateName");
        QTest::newRow(".xls template") << QStringLiteral("forma.xls");
        QTest::newRow(".xlsx template") << QStringLiteral("forma.xlsx");
    }

    void writtenWorkbookLooksLikeItsTemplate()
    {
        QFETCH(QString, templateName);
        makeFixtures();
        QTemporaryDir out;
        const QString tpl = out.filePath(templateName);
        // Build writes the template in the format of its extension.
        lookfixture::Build(tpl, form());
        Variant app = newApp();
        fillForm(app, tpl, out.filePath(QStringLiteral("llena.xls")));
        app.Method(QStringLiteral("quit"));

        // Both files are read with the same arguments, so the looks compare cell by cell.
        // Differences skips the written cells, whose contents are checked against expected below.
        const lookfixture::Look before = lookfixture::Read(tpl, 12, 6);
        const lookfixture::Look after = lookfixture::Read(out.filePath(QStringLiteral("llena.xls")), 12, 6);
        const QStringList differences = lookfixture::Differences(before, after, formCells());
        QVERIFY2(differences.isEmpty(), qPrintable(differences.join('\n')));
        // Each content is tagged with its kind: texts that look like numbers or a formula stay
        // text, while 42.5 and 45322 stay numbers.
        const QMap<QString, QString> expected = {
            {"cell 2,3 content", "text:2023"},   {"cell 3,3 content", "text:0123"},  {"cell 4,3 content", "text:1E3"},
            {"cell 6,3 content", "number:42.5"}, {"cell 7,3 content", "number:45322"}, {"cell 8,3 content", "text:=1+1"},
        };
        for (auto it = expected.begin(); it != expected.end(); ++it) QCOMPARE(after.items.value(it.key()), it.value());
    }

    // A template closed after its licence is kept and serves the next open: what comes out
    // is what a fresh open gives, cell by cell and format by format, with nothing of the
    // licence before.
    void reusedTemplateGivesWhatAFreshOpenGives()
    {
        makeFixtures();
        QTemporaryDir out;
        const QString tpl = out.filePath(QStringLiteral("forma.xls"));
        lookfixture::Build(tpl, form());
        Variant app = newApp();
        // Licences 1 and 3 write one cell more than licence 2.
        const QStringList extras = {QStringLiteral("solo en la 1"), QString(), QStringLiteral("solo en la 3")};
        // The kept list is emptied first, so the counts below start from zero whatever earlier
        // slots kept.
        office::detail::KeptBooks::CloseAll();
        const size_t keptBefore = 0;
        for (int n = 0; n < 3; ++n) {
            fillForm(app, tpl, out.filePath(QStringLiteral("reusada%1.xls").arg(n)), extras[n]);
            // After each licence exactly one book is kept: the open took the one kept before, and
            // the close keeps this one.
            QCOMPARE(office::detail::KeptBooks::Count(), keptBefore + 1);  // kept, then served to the next open
        }
        // A plain open takes the kept book, leaving none.
        Variant again = openBook(app, tpl);
        QCOMPARE(office::detail::KeptBooks::Count(), keptBefore);
        again.Method(QStringLiteral("close"));  // nothing written: not kept
        QCOMPARE(office::detail::KeptBooks::Count(), keptBefore);
        // This leaves a kept book of the unchanged template, which the loop below must not reuse.
        fillForm(app, tpl, out.filePath(QStringLiteral("otra.xls")));
        for (int n = 0; n < 3; ++n) {
            // touch moves the time 1, 2 and 3 seconds after now, so each open finds the file
            // changed since the kept book was loaded.
            touch(tpl, n + 1);  // loaded afresh
            fillForm(app, tpl, out.filePath(QStringLiteral("fresca%1.xls").arg(n)), extras[n]);
        }
        app.Method(QStringLiteral("quit"));
        for (int n = 0; n < 3; ++n) {
            const auto reused = lookfixture::Read(out.filePath(QStringLiteral("reusada%1.xls").arg(n)), 12, 6);
            const auto fresh = lookfixture::Read(out.filePath(QStringLiteral("fresca%1.xls").arg(n)), 12, 6);
            // Reused and fresh outputs must match everywhere, with no cell exempt.
            const QStringList differences = lookfixture::Differences(fresh, reused, {});
            QVERIFY2(differences.isEmpty(), qPrintable(QString::number(n) + ": " + differences.join('\n')));
            // Only licences 1 and 3 write C9. Licence 2 reused the book of licence 1, so its empty
            // C9 shows nothing of licence 1 stayed.
            QCOMPARE(reused.items.value(QStringLiteral("cell 9,3 content")),
                     extras[n].isEmpty() ? QString() : QStringLiteral("text:") + extras[n]);
        }
    }

    // A template that changes on disk between two opens is loaded again, however it changed.
    void changedTemplateIsOpenedAfresh_data()
    {
        QTest::addColumn<bool>("inPlace");
        QTest::newRow("rewritten in place") << true;
        QTest::newRow("replaced by another file of the same time") << false;
    }

    void changedTemplateIsOpenedAfresh()
    {
        QFETCH(bool, inPlace);
        makeFixtures();
        QTemporaryDir out;
        const QString tpl = out.filePath(QStringLiteral("forma.xls"));
        const QString other = out.filePath(QStringLiteral("otra.xls"));
        lookfixture::Build(tpl, form(QStringLiteral("Etiqueta")));
        lookfixture::Build(other, form(QStringLiteral("Rotulo")));
        Variant app = newApp();
        // Filling once leaves a kept book of the first template.
        fillForm(app, tpl, out.filePath(QStringLiteral("1.xls")));
        const QDateTime modified = QFileInfo(tpl).lastModified();
        if (inPlace) {
            // In place: the same file is truncated and rewritten with the other template's bytes,
            // which also changes its time.
            QFile f(tpl);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(testenv::readFile(other));
        } else {
            // Replaced: the other file is renamed over the template and its time set back to the
            // template's earlier time, so the time alone does not show the change.
            QVERIFY(::rename(QFile::encodeName(other).constData(), QFile::encodeName(tpl).constData()) == 0);
            QFile f(tpl);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(modified, QFileDevice::FileModificationTime));
        }
        openBook(app, tpl);
        Variant sheet = firstSheet(app);
        // B2 holds the other template's label and C2 is empty, so the book came from the new file
        // and not from the kept one.
        QCOMPARE(cell(sheet, 2, 2).toString(), QStringLiteral("Rotulo 2"));
        QCOMPARE(cell(sheet, 2, 3).type(), Variant::Type::Empty);
        app.Method(QStringLiteral("quit"));
    }

    // The licence cycle of the generator, over and over: nothing of one licence is left in the
    // next and the template never changes.
    void licenceCycle()
    {
        makeFixtures();
        QTemporaryDir out;
        // The template's bytes are kept to compare after the whole cycle.
        const QByteArray templateBytes = testenv::readFile(template_);
        Variant app = newApp();
        for (int n = 1; n <= 3; ++n) {
            openBook(app, template_);
            Variant sheet = firstSheet(app);
            // Only the first licence writes D11, so the later outputs show whether it leaks.
            if (n == 1) sheet.Put(QStringLiteral("Cells"), {11, 4, QStringLiteral("solo en la primera")});
            // D12 to D37 hold r * n; for example D37 is 37, 74 and 111 for licences 1 to 3.
            for (int r = 12; r <= 37; ++r) sheet.Put(QStringLiteral("Cells"), {r, 4, r * n});
            Variant active = app.Method(QStringLiteral("ActiveWorkbook"));
            active.Put(QStringLiteral("CheckCompatibility"), {false});
            active.Method(QStringLiteral("SaveAs"), {out.filePath(QStringLiteral("%1.xls").arg(n))});
            active.Method(QStringLiteral("close"));
        }
        app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("close"));
        QCOMPARE(testenv::readFile(template_), templateBytes);
        for (int n = 1; n <= 3; ++n) {
            openBook(app, out.filePath(QStringLiteral("%1.xls").arg(n)));
            Variant sheet = firstSheet(app);
            // D10 comes from the template and must be in every output.
            QCOMPARE(cell(sheet, 10, 4).toString(), QStringLiteral("valor previo"));
            QCOMPARE(cell(sheet, 11, 4).toString(), n == 1 ? QStringLiteral("solo en la primera") : QString());
            QCOMPARE(cell(sheet, 37, 4).toString(), QString::number(37 * n));
            app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("close"));
        }
        app.Method(QStringLiteral("quit"));
    }

    // A killed office fails the calls on what it held at once; the next creation starts a
    // fresh one.
    void killedOfficeFailsClearlyAndRestarts()
    {
        makeFixtures();
        Variant app = newApp();
        Variant book = openBook(app, xlsx_);
        Variant sheet = firstSheet(app);
        const qint64 pid = office::OfficeProcessId();
        QVERIFY(pid > 0);
        // The session folder is taken before the kill, to check that it stays until the next start
        // and is then removed.
        const QString killedFolder = office::detail::Session::Current()->folder();
        QVERIFY(::kill(pid_t(pid), SIGKILL) == 0);
        waitUntilGone(pid);
        const QString lost = QStringLiteral("se cerro inesperadamente");
        // Every kind of call on the killed office's objects fails with the same phrase: read,
        // write, save, open, close and quit.
        QVERIFY(oleError([&] { cell(sheet, 2, 1); }).contains(lost));
        QVERIFY(oleError([&] { sheet.Put(QStringLiteral("Cells"), {1, 1, 1}); }).contains(lost));
        QVERIFY(oleError([&] { book.Method(QStringLiteral("SaveAs"), {path(QStringLiteral("nunca.xls"))}); }).contains(lost));
        QVERIFY(oleError([&] { openBook(app, xlsx_); }).contains(lost));
        // The failed SaveAs made no file.
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("nunca.xls"))));
        QVERIFY(oleError([&] { book.Method(QStringLiteral("close")); }).contains(lost));
        QVERIFY(oleError([&] { app.Method(QStringLiteral("quit")); }).contains(lost));
        // Every reference is released before the next creation.
        app.Clear();
        book.Clear();
        sheet.Clear();

        // The killed office's folder goes at the next start.
        QVERIFY(QFileInfo(killedFolder).isDir());
        freshOfficeWorks(pid);
        QVERIFY(!QFileInfo::exists(killedFolder));
    }

    // A hung office is killed by the watchdog after the time limit, so the call fails instead
    // of blocking; the limit is read when an office starts.
    void hungOfficeIsStoppedByTheWatchdog()
    {
        makeFixtures();
        const qint64 old = office::OfficeProcessId();
        if (old) {
            ::kill(pid_t(old), SIGKILL);
            waitUntilGone(old);
        }
        qputenv("TARVELO_OFFICE_TIMEOUT_MS", "1500");
        Variant app = newApp();
        qunsetenv("TARVELO_OFFICE_TIMEOUT_MS");
        Variant book = openBook(app, template_);
        const qint64 pid = office::OfficeProcessId();
        // SIGSTOP freezes the office without ending it, so only the watchdog can end the SaveAs.
        QVERIFY(::kill(pid_t(pid), SIGSTOP) == 0);
        const QString msg = oleError([&] { book.Method(QStringLiteral("SaveAs"), {path(QStringLiteral("colgado.xls"))}); });
        QVERIFY2(msg.contains(QLatin1String("no respondio en 1.5 segundos")), qPrintable(msg));
        // After the timeout, neither the target nor a temporary named after it is left in the
        // folder.
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("colgado.xls"))));
        QCOMPARE(QDir(dir_.path()).entryList({QStringLiteral(".~colgado*")}, QDir::Files | QDir::Hidden), QStringList());
        app.Clear();
        book.Clear();

        freshOfficeWorks(pid);
    }

    // After the services are released, what is left fails clearly; a new creation starts the
    // office again.
    void releaseEndsTheOfficeAndCreationRestartsIt()
    {
        makeFixtures();
        Variant app = newApp();
        openBook(app, xlsx_);
        const qint64 pid = office::OfficeProcessId();
        // The release ends the office at once: the pid drops to 0 and the process is gone.
        automation::ReleaseServices();
        QCOMPARE(office::OfficeProcessId(), 0);
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
        // The instance taken before the release now fails with "ya fue cerrada".
        QVERIFY(oleError([&] { firstSheet(app); }).contains(QLatin1String("ya fue cerrada")));
        app.Clear();
        freshOfficeWorks(pid);
    }
};

// The test runs without a GUI application object. Slots run in declaration order, which
// missingOfficeFailsToCreate relies on to run before any office exists.
QTEST_GUILESS_MAIN(TestOffice)
#include "test_office.moc"
