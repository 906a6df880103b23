// The check of an input's bytes where files and disks misbehave: a package whose directory
// lists the same bytes many times, a disk that fails, a file that shrinks while it is read, a
// check called off half-way. Opened through the office as "Procesar" opens them.
#include "platform/automation/automation.h"
#include "platform/office/filecheck.h"
#include "platform/office/office.h"
#include "platform/rtl/errors.h"
#include "tests/common/testenv.h"
#include "damagefixture.h"
#include "failingdisk.h"
#include "officedocs.h"
#include "officecalls.h"
#include "xlsxfixture.h"
#include "zipfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using automation::Variant;
using namespace officecalls;
using zipfixture::ZipLayout;
using zipfixture::crcOf;

namespace {

const QString kSheet = QStringLiteral("xl/worksheets/sheet1.xml");

// The parts of a small workbook that the office loads, each written and listed once; all but
// the sheet, which is returned for the caller to place.
QByteArray writeAllButTheSheet(ZipLayout& zip)
{
    xlsxfixture::Workbook wb;
    wb.text(1, 7, QStringLiteral("Chasis"));
    wb.text(2, 7, QStringLiteral("CH0001"));
    QByteArray sheet;
    for (const auto& [name, data] : wb.parts()) {
        if (name == kSheet) sheet = data;
        else zip.list(name.toUtf8(), zip.add(name.toUtf8(), data));
    }
    return sheet;
}

// Where in `changed` the first byte differs from `whole`.
qint64 firstChange(const QByteArray& whole, const QByteArray& changed)
{
    for (qint64 i = 0; i < whole.size(); ++i)
        if (whole[i] != changed[i]) return i;
    return -1;
}

// A workbook our check refuses at once, on its first part (a small one the workbook does not
// use, its checksum wrong), while the office spends long on its sheet: one element there has
// `attributes` attributes, and the office's parser takes time that grows with their square
// (about a minute for 300,000).
QByteArray refusedAtOnceSlowToLoad(int attributes)
{
    xlsxfixture::Workbook wb;
    wb.text(1, 7, QStringLiteral("Chasis"));
    wb.text(2, 7, QStringLiteral("CH0001"));
    QByteArray many;
    for (int i = 0; i < attributes; ++i) many += " a" + QByteArray::number(i) + "=\"1\"";
    auto parts = wb.parts();
    for (auto& [name, data] : parts)
        if (name == kSheet) data.replace("<row r=\"1\">", "<row r=\"1\"" + many + ">");
    const QString note = QStringLiteral("xl/media/nota.bin");
    parts.prepend({note, QByteArray(64, 'x')});
    QByteArray bytes = xlsxfixture::zip(parts);
    damagefixture::overwriteEntry(bytes, note, 0.5, "#");
    return bytes;
}

} // namespace

class TestFileCheck : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QByteArray xlsx_;  // 3,000 rows, parts stored: larger than what libzip reads of its end
    QByteArray xls_;   // the same saved by the office as Excel 97-2003
    std::unique_ptr<QTemporaryDir> mountDir_;
    std::unique_ptr<failingdisk::Disk> disk_;

    void makeFixtures()
    {
        if (!xls_.isEmpty()) return;
        xlsxfixture::Workbook wb;
        wb.text(1, 7, QStringLiteral("Chasis"));
        for (int r = 2; r <= 3001; ++r)
            for (int c = 1; c <= 8; ++c) wb.text(r, c, QStringLiteral("fila %1 columna %2").arg(r).arg(c));
        xlsx_ = wb.bytes();
        const QString plain = dir_.filePath(QStringLiteral("filas.xlsx"));
        const QString xls = dir_.filePath(QStringLiteral("filas.xls"));
        testenv::writeFile(plain, xlsx_);
        Variant app = newApp();
        openBook(app, plain).Method(QStringLiteral("SaveAs"), {xls});
        app.Method(QStringLiteral("quit"));
        xls_ = testenv::readFile(xls);
    }

    // The failing disk, mounted once; skips the test when FUSE cannot be mounted here.
    failingdisk::Disk* disk()
    {
        if (!disk_) {
            mountDir_ = std::make_unique<QTemporaryDir>();
            disk_ = std::make_unique<failingdisk::Disk>(mountDir_->path());
        }
        return disk_->error().isEmpty() ? disk_.get() : nullptr;
    }

    // The offset of the middle of the sheet's data: where overwriting it changes the file first.
    static qint64 middleOfSheet(const QByteArray& whole, bool xlsx)
    {
        QByteArray marked = whole;
        if (xlsx) damagefixture::overwriteEntry(marked, QStringLiteral("xl/worksheets/sheet1.xml"), 0.5, "#");
        else damagefixture::overwriteWorkbook(marked, 0.5, "#");
        return firstChange(whole, marked);
    }

    // Opening `p` in `app` fails with exactly `cause`, no document of it stays in the office,
    // and the same application opens a good workbook afterwards: in the office it had, which
    // held `documents`, or, when that office was stopped for the refused load, in a fresh one.
    void refusedAndServing(Variant& app, const QString& p, const QString& cause, int documents, bool officeStopped)
    {
        const qint64 office = office::OfficeProcessId();
        Variant books = app.Method(QStringLiteral("Workbooks"));
        QCOMPARE(oleError([&] { books.Method(QStringLiteral("open"), {p}); }), QStringLiteral("No se puede abrir '%1': %2").arg(p, cause));
        QCOMPARE(books.Get(QStringLiteral("Count")).toInt(), 0);
        QCOMPARE(office::OfficeProcessId() != office, officeStopped);
        if (!officeStopped) QCOMPARE(officedocs::OpenInOffice(), documents);
        // Failed, not thrown: an exception would end the whole program, rows after this one too.
        QString read;
        QCOMPARE(oleError([&] {
                     openBook(app, dir_.filePath(QStringLiteral("filas.xlsx")));
                     read = firstSheet(app).Get(QStringLiteral("Cells"), {1, 7}).toString();
                 }),
                 QStringLiteral("<no error>"));
        QCOMPARE(read, QStringLiteral("Chasis"));
        QCOMPARE(officedocs::OpenInOffice(), officeStopped ? 1 : documents + 1);
        app.Method(QStringLiteral("quit"));
    }

    // Opening `p` fails with exactly `cause`, and no workbook is left open.
    void openFailsWith(const QString& p, const QString& cause)
    {
        Variant app = newApp();
        Variant books = app.Method(QStringLiteral("Workbooks"));
        const QString msg = oleError([&] { books.Method(QStringLiteral("open"), {p}); });
        QCOMPARE(msg, QStringLiteral("No se puede abrir '%1': %2").arg(p, cause));
        QCOMPARE(books.Get(QStringLiteral("Count")).toInt(), 0);
        QVERIFY(oleError([&] { firstSheet(app); }).contains(QLatin1String("No hay ningun libro abierto")));
        app.Method(QStringLiteral("quit"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        office::RegisterExcelServer();
    }

    void cleanupTestCase()
    {
        disk_.reset();  // unmounted before its folder goes
        automation::ReleaseServices();
    }

    // Entries that share bytes are refused at once, before anything is inflated: one part of
    // 64 MB of zeros, a few kilobytes on disk, listed 3,000 times would be 192 GB to unpack.
    void partsSharingBytesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const zipfixture::Deflated zeros = zipfixture::deflatedRepeat({}, QByteArray(1, '\0'), 64 << 20, {});
        for (bool sameName : {true, false}) {
            ZipLayout zip;
            const QByteArray sheet = writeAllButTheSheet(zip);
            zip.list(kSheet.toUtf8(), zip.add(kSheet.toUtf8(), sheet));
            const ZipLayout::Entry part = zip.add("xl/media/relleno.bin", zeros);
            for (int i = 0; i < 3000; ++i)
                zip.list(sameName ? QByteArray("xl/media/relleno.bin") : "xl/media/relleno" + QByteArray::number(i) + ".bin", part);
            QTest::newRow(sameName ? "one part listed 3,000 times under its name" : "one part listed 3,000 times under other names")
                << zip.bytes();
        }
        // The sheet, header and all, inside the stored data of another entry: listed both
        // ways, its bytes would be read twice. Without room, the entries claim more than the
        // file holds; with room to spare after them, the bytes each is served must not meet.
        for (bool room : {false, true}) {
            ZipLayout zip;
            const QByteArray sheet = writeAllButTheSheet(zip);
            const QByteArray outerName = "xl/media/envoltorio.bin";
            ZipLayout::Entry nested{0, 0, crcOf(sheet), quint32(sheet.size()), quint32(sheet.size())};
            const QByteArray inner = ZipLayout::local(kSheet.toUtf8(), sheet, nested);
            const ZipLayout::Entry outer = zip.add(outerName, inner);
            if (room) zip.pad(inner.size());
            zip.list(outerName, outer);
            nested.at = quint32(outer.at + 30 + outerName.size());
            zip.list(kSheet.toUtf8(), nested);
            QTest::newRow(room ? "the sheet inside another entry, room to spare" : "the sheet inside another entry") << zip.bytes();
        }
    }

    void partsSharingBytesAreRefused()
    {
        QFETCH(QByteArray, bytes);
        QTemporaryDir tmp;
        const QString p = tmp.filePath(QStringLiteral("solapado.xlsx"));
        testenv::writeFile(p, bytes);
        openFailsWith(p, QStringLiteral("el archivo esta dañado o incompleto"));
    }

    // What real writers put in local headers is taken; what would make the office read a part
    // otherwise than its directory entry says is refused, by the cheap check before the load
    // as by the whole one.
    void localHeadersAgreeWithTheDirectory_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("taken");
        using Header = ZipLayout::Header;
        auto withSheet = [](const ZipLayout::Change& change, const QByteArray& after = {}, bool deflate = false) {
            ZipLayout zip;
            const QByteArray sheet = writeAllButTheSheet(zip);
            const zipfixture::Deflated part = deflate ? zipfixture::deflated(sheet) : zipfixture::Deflated{sheet, crcOf(sheet), quint64(sheet.size())};
            zip.list(kSheet.toUtf8(), zip.add(kSheet.toUtf8(), part.data, deflate ? 8 : 0, part.crc, quint32(part.size), change, after));
            return zip.bytes();
        };
        auto descriptor = [](const QByteArray& sheet) {
            QByteArray d("PK\x07\x08", 4);
            for (quint32 v : {crcOf(sheet), quint32(sheet.size()), quint32(sheet.size())})
                d += QByteArray(reinterpret_cast<const char*>(&v), 4);
            return d;
        };
        ZipLayout probe;
        const QByteArray sheet = writeAllButTheSheet(probe);
        auto zip64 = [](quint64 size, quint64 compressed) {
            QByteArray e("\x01\x00\x10\x00", 4);
            e += QByteArray(reinterpret_cast<const char*>(&size), 8) + QByteArray(reinterpret_cast<const char*>(&compressed), 8);
            return e;
        };
        const auto fullSize = quint64(sheet.size());

        QTest::newRow("as the directory says") << withSheet({}) << true;
        QTest::newRow("data descriptor, sizes left 0") << withSheet([](Header& h) { h.flags = 8; h.crc = h.compressed = h.size = 0; }, descriptor(sheet)) << true;
        QTest::newRow("data descriptor, uncompressed size kept")
            << withSheet([](Header& h) { h.flags = 8; h.crc = h.compressed = 0; }, descriptor(sheet)) << true;
        QTest::newRow("data descriptor, fields of another part") << withSheet([](Header& h) { h.flags = 8; h.crc = 1; h.size = 2; }) << true;
        QTest::newRow("version and time of their own") << withSheet([](Header& h) { h.version = 45; h.time = 0x5a215c00; }) << true;
        QTest::newRow("an extra field the directory lacks") << withSheet([](Header& h) { h.extra = QByteArray("UT\x05\x00\x01\x00\x00\x00\x00", 9); }) << true;
        QTest::newRow("sizes in a zip64 extra field")
            << withSheet([&](Header& h) { h.size = h.compressed = 0xFFFFFFFF; h.extra = zip64(fullSize, fullSize); }) << true;
        QTest::newRow("deflated, sizes in a zip64 extra field")
            << withSheet([&](Header& h) { const quint64 c = h.compressed; h.size = h.compressed = 0xFFFFFFFF; h.extra = zip64(fullSize, c); }, {}, true) << true;
        QByteArray padded = withSheet({});
        QTest::newRow("zero bytes after the end record") << padded + QByteArray(300, '\0') << true;
        QByteArray commented = withSheet({});
        commented[commented.size() - 2] = 9;
        QTest::newRow("an archive comment") << commented + "comentario" << true;

        QTest::newRow("another signature") << withSheet([](Header& h) { h.signature = 0x08074b50; }) << false;
        QTest::newRow("another part's name") << withSheet([](Header& h) { h.name.back() = 'x'; }) << false;
        QTest::newRow("a longer name") << withSheet([](Header& h) { h.name += 'x'; }) << false;
        QTest::newRow("another method") << withSheet([](Header& h) { h.method = 8; }) << false;
        QTest::newRow("another checksum") << withSheet([](Header& h) { h.crc ^= 1; }) << false;
        QTest::newRow("another size") << withSheet([](Header& h) { h.size += 1; }) << false;
        QTest::newRow("another compressed size") << withSheet([](Header& h) { h.compressed -= 1; }) << false;
        QTest::newRow("zip64 extra field with another size")
            << withSheet([&](Header& h) { h.size = h.compressed = 0xFFFFFFFF; h.extra = zip64(fullSize + 1, fullSize); }) << false;
        QTest::newRow("sizes 0xFFFFFFFF, no zip64 extra field") << withSheet([](Header& h) { h.size = h.compressed = 0xFFFFFFFF; }) << false;
        // Listed twice, each name its own bytes: which is the part depends on the reader.
        ZipLayout twice;
        const QByteArray s1 = writeAllButTheSheet(twice);
        twice.list(kSheet.toUtf8(), twice.add(kSheet.toUtf8(), s1));
        twice.list(kSheet.toUtf8(), twice.add(kSheet.toUtf8(), QByteArray(s1).replace("CH0001", "CH0002")));
        QTest::newRow("a name listed twice") << twice.bytes() << false;
    }

    void localHeadersAgreeWithTheDirectory()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, taken);
        for (bool deep : {false, true}) {
            QString why;
            const QString filter = office::detail::ImportFilterForBytes(bytes, &why, deep);
            QVERIFY2(filter.isEmpty() != taken, qPrintable(why));
            if (!taken) QCOMPARE(why, QStringLiteral("esta dañado o incompleto"));
        }
    }

    // A check told to stop inside one large part ends at once, though a read of the file
    // inflates to many pieces of it.
    void stopInsideAPartEndsTheCheck()
    {
        QTemporaryDir tmp;
        const QString p = tmp.filePath(QStringLiteral("grande.xlsx"));
        xlsxfixture::Workbook wb;
        wb.text(1, 7, QStringLiteral("Chasis"));
        const auto body = zipfixture::deflatedRepeat("<r>", "<c/>", qint64(1) << 27, "</r>");  // 512 MB
        testenv::writeFile(p, zipfixture::withDeflatedPart(wb.parts(), "xl/media/grande.xml", body));
        std::atomic<bool> cancel{false};
        using Clock = std::chrono::steady_clock;
        Clock::time_point stoppedAt;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stoppedAt = Clock::now();
            cancel = true;
        });
        const QString msg = oleError([&] { office::detail::ImportFilterFor(p, true, &cancel); });
        const Clock::time_point endedAt = Clock::now();
        stopper.join();
        QCOMPARE(msg, QStringLiteral("No se puede abrir '%1': se dejo de comprobar el archivo").arg(p));
        const auto afterStop = std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - stoppedAt).count();
        QVERIFY2(afterStop < 1000, qPrintable(QString::number(afterStop)));
    }

    // A disk that fails, or a file that got shorter than its size says, ends the open with
    // the cause: nothing is read in part, and nothing is mapped to fail later as a signal.
    void failingDisksAreSaidPlainly_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("cause");
        const QString eio = QStringLiteral("el disco fallo al leer el archivo");
        const QString cut = QStringLiteral("el archivo esta dañado o incompleto");
        QTest::newRow("xlsx: the disk fails in the directory") << "directorio.xlsx" << "fail directory" << eio;
        QTest::newRow("xlsx: the disk fails inside a part") << "parte.xlsx" << "fail data" << eio;
        QTest::newRow("xlsx: shorter than its size, inside a part") << "corto.xlsx" << "shrunk data" << cut;
        QTest::newRow("xls: the disk fails in the directory") << "directorio.xls" << "fail directory" << eio;
        QTest::newRow("xls: the disk fails inside the workbook stream") << "flujo.xls" << "fail data" << eio;
        QTest::newRow("xls: shorter than its size, inside the workbook stream") << "corto.xls" << "shrunk data" << cut;
    }

    void failingDisksAreSaidPlainly()
    {
        QFETCH(QString, name);
        QFETCH(QString, fault);
        QFETCH(QString, cause);
        makeFixtures();
        failingdisk::Disk* d = disk();
        if (!d) QSKIP(qPrintable(QStringLiteral("no FUSE file system can be mounted here: ") + disk_->error()));
        const bool xlsx = name.endsWith(QLatin1String(".xlsx"));
        const QByteArray whole = xlsx ? xlsx_ : xls_;
        const qint64 middle = middleOfSheet(whole, xlsx);
        QVERIFY(middle > 0);
        qint64 directory = whole.lastIndexOf(QByteArray("PK\x01\x02", 4));
        if (!xlsx) directory = (qFromLittleEndian<quint32>(whole.constData() + 0x30) + 1) * (qint64(1) << whole[0x1E]);
        failingdisk::File f;
        f.bytes = whole;
        if (fault == QLatin1String("fail directory")) {
            f.failFrom = directory;
        } else if (fault == QLatin1String("fail data")) {
            f.failFrom = middle;
        } else {
            f.bytes = whole.left(middle);
            f.size = whole.size();
        }
        openFailsWith(d->serve(name, f), cause);
    }

    // A disk that stops answering the check made beside the office's load (a network share
    // that went away), or answers it too slowly: the open is refused with the check's own
    // cause once the office's call limit has passed since the check began, instead of waiting
    // for good, the check is told to stop, and the document the office loaded meanwhile is
    // closed. Our wait is never taken for a hung office, also when its load took most of that
    // time; an office still inside the load (the share hangs its reads too) is stopped, and
    // the next open starts a fresh one.
    void hungCheckIsGivenUpInTime_data()
    {
        QTest::addColumn<int>("checkReadMs");  // each read of the check waits so long; -1: one hangs
        QTest::addColumn<int>("officeWaitMs");
        QTest::addColumn<bool>("officeStopped");
        QTest::newRow("the check hangs") << -1 << 0 << false;
        QTest::newRow("the check is slow") << 1500 << 0 << false;
        QTest::newRow("the load takes most of the limit") << -1 << 2000 << false;
        QTest::newRow("the load and the check hang") << -1 << -1 << true;
    }

    void hungCheckIsGivenUpInTime()
    {
        QFETCH(int, checkReadMs);
        QFETCH(int, officeWaitMs);
        QFETCH(bool, officeStopped);
        makeFixtures();
        failingdisk::Disk* d = disk();
        if (!d) QSKIP(qPrintable(QStringLiteral("no FUSE file system can be mounted here: ") + disk_->error()));
        QVERIFY(xlsx_.size() > 64 * 1024);  // large enough to be checked beside the load
        failingdisk::File f;
        f.bytes = xlsx_;
        f.hangAt = checkReadMs < 0 ? middleOfSheet(xlsx_, true) : -1;
        f.othersWaitMs = officeWaitMs;
        f.besideReadMs = checkReadMs;
        const QString name = QStringLiteral("colgado%1.xlsx").arg(QTest::currentDataTag()).remove(QLatin1Char(' '));
        const QString p = d->serve(name, f);
        automation::ReleaseServices();
        qputenv("TARVELO_OFFICE_TIMEOUT_MS", "3000");
        const auto restore = qScopeGuard([] {
            automation::ReleaseServices();
            qunsetenv("TARVELO_OFFICE_TIMEOUT_MS");
        });
        Variant app = newApp();
        const int documents = officedocs::OpenInOffice();
        QVERIFY(documents >= 0);
        refusedAndServing(app, p, QStringLiteral("la revision del archivo no termino en 3 segundos"), documents, officeStopped);
        if (checkReadMs > 0) {
            // Told to stop, the check begins no read after the one under way.
            const int reads = d->besideReads(name);
            QTest::qWait(2 * checkReadMs);
            QCOMPARE(d->besideReads(name), reads);
        }
    }

    // A file our check refuses while the office is still inside its long load of it: the
    // user is not kept waiting for the load. The office is stopped when it holds nothing of
    // anyone's; while another application's workbook is open in it, the load is waited for
    // instead (within the office's limit), so that workbook is kept.
    void refusedCheckEndsTheLoad_data()
    {
        QTest::addColumn<int>("attributes");
        QTest::addColumn<bool>("otherBook");
        QTest::newRow("the office holds nothing else") << 300000 << false;
        QTest::newRow("another application holds a workbook") << 60000 << true;
    }

    void refusedCheckEndsTheLoad()
    {
        QFETCH(int, attributes);
        QFETCH(bool, otherBook);
        makeFixtures();
        const QString p = dir_.filePath(QStringLiteral("lento%1.xlsx").arg(attributes));
        testenv::writeFile(p, refusedAtOnceSlowToLoad(attributes));
        automation::ReleaseServices();
        // Far below the office's minute on the file: waiting for it fails here, not hangs.
        qputenv("TARVELO_OFFICE_TIMEOUT_MS", "20000");
        const auto restore = qScopeGuard([] {
            automation::ReleaseServices();
            qunsetenv("TARVELO_OFFICE_TIMEOUT_MS");
        });
        const QString good = dir_.filePath(QStringLiteral("filas.xlsx"));
        Variant other = newApp();
        if (otherBook) openBook(other, good);
        Variant app = newApp();
        const int documents = officedocs::OpenInOffice();
        QElapsedTimer took;
        took.start();
        refusedAndServing(app, p, QStringLiteral("el archivo esta dañado o incompleto"), documents, !otherBook);
        QVERIFY2(took.elapsed() < 10000, qPrintable(QString::number(took.elapsed())));
        if (otherBook) QCOMPARE(firstSheet(other).Get(QStringLiteral("Cells"), {1, 7}).toString(), QStringLiteral("Chasis"));
    }

    // A check called off stops at its next read, well before the end of the file.
    void cancelledCheckStops()
    {
        failingdisk::Disk* d = disk();
        if (!d) QSKIP(qPrintable(QStringLiteral("no FUSE file system can be mounted here: ") + disk_->error()));
        xlsxfixture::Workbook big;
        for (int r = 1; r <= 12000; ++r)
            for (int c = 1; c <= 3; ++c) big.text(r, c, QStringLiteral("fila %1, columna %2").arg(r).arg(c));
        std::atomic<bool> cancel{false};
        failingdisk::File f;
        f.bytes = big.bytes();
        f.cancel = &cancel;  // called off by the read of a byte in the middle of the sheet
        f.cancelAt = f.bytes.size() / 2;
        QVERIFY(f.bytes.size() > 2 * 1024 * 1024);
        const QString p = d->serve(QStringLiteral("grande.xlsx"), f);
        const QString msg = oleError([&] { office::detail::ImportFilterFor(p, true, &cancel); });
        QVERIFY2(msg.startsWith(QStringLiteral("No se puede abrir '%1': ").arg(p)), qPrintable(msg));
        QVERIFY(cancel.load());
        QCOMPARE(d->readAfterCancel(QStringLiteral("grande.xlsx")), 0);
    }
};

QTEST_GUILESS_MAIN(TestFileCheck)
#include "test_filecheck.moc"
