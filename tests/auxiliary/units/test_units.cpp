// The conversion formats, the database unit's objects, and the order in which the program's
// units start and end, seen from what each leaves behind (each run in a process of its own).
#include "app/tramiteLuma.h"
#include "auxiliary/DBobj.h"
#include "auxiliary/ListViewEx.h"
#include "auxiliary/Obj_MapiMail.h"
#include "platform/registry/registry.h"
#include "platform/rtl/errors.h"
#include "platform/ui/waitcursor.h"
#include "support/Funciones.h"
#include "tests/common/testenv.h"

#include <QApplication>
#include <QBuffer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>

using namespace ListViewEx;

// The build fails unless DBobj::TDBAccess occupies exactly one byte.
static_assert(sizeof(DBobj::TDBAccess) == 1);

namespace {

// Adds nothing to TConversion, but as a class of its own it lets TConversionClass::Of produce a
// value that compares unequal to plain TConversion's and whose Create yields this type.
class TUpperConversion : public TConversion {};

// What every unit holds, on one line.
QString unitState()
{
    // Builds one line of space-separated key=value fields, one field per unit's globals; "none"
    // marks a null pointer, so a unit that never started can be told from one that started with
    // empty contents.
    QStringList s;
    using Obj_MapiMail::MapiMail;
    // Client names are joined by commas, then '@' and the client index, e.g.
    // "mail=Evolution,Mozilla Thunderbird@0".
    s << (MapiMail ? QStringLiteral("mail=%1@%2").arg(MapiMail->FMailClients.join(QLatin1Char(','))).arg(MapiMail->fClientIndex)
                   : QStringLiteral("mail=none"));
    QStringList formats;
    if (ConversionFormatList)
        for (const TConversionFormat* f : *ConversionFormatList) formats << f->Extension;
    s << QStringLiteral("formats=") + (ConversionFormatList ? formats.join(QLatin1Char(',')) : QStringLiteral("none"));
    // "kept" means the cursor object exists but is not shown, as opposed to "none" for no object
    // at all.
    s << QStringLiteral("waitcursor=") +
             (DBobj::FDBWaitCursor ? (DBobj::FDBWaitCursor->Shown() ? QStringLiteral("shown") : QStringLiteral("kept"))
                                   : QStringLiteral("none"));
    // The number of logged queries, so an empty but existing log prints "logs=0".
    s << QStringLiteral("logs=") + (DBobj::LogsQuerys ? QString::number(DBobj::LogsQuerys->size()) : QStringLiteral("none"));
    const DBobj::TDBParameters& p = DBobj::DBParameters;
    // Seven fields joined by '|', with Tipo as a number and the flag as true/false; with every
    // text empty and Tipo 0 this gives exactly emptyParams.
    s << QStringLiteral("params=") + QStringList{p.Alias, p.Username, p.Password, QString::number(p.Tipo), p.Server, p.Path,
                                                 p.UniDirectional ? QStringLiteral("true") : QStringLiteral("false")}
                                         .join(QLatin1Char('|'));
    s << QStringLiteral("funciones=") + (Funciones::log_de_la_aplicacion ? QStringLiteral("started") : QStringLiteral("none"));
    return s.join(QLatin1Char(' '));
}

void print(const QString& line)
{
    // Each line is flushed at once, so it is already in the pipe the parent reads before the probe
    // goes on to its next step.
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Probe: the units' start (and, when it succeeds, their end), with the state after each.
int probeUnits()
{
    // On a failed start the message and the state left behind are printed and endUnits is not
    // called; the exit code is 0 either way, so the parent judges only by the printed lines.
    try {
        tramiteLuma::startUnits();
    } catch (const rtl::Exception& e) {
        print(QStringLiteral("error=") + e.Message());
        print(QStringLiteral("started ") + unitState());
        return 0;
    }
    print(QStringLiteral("started ") + unitState());
    tramiteLuma::endUnits();
    print(QStringLiteral("ended ") + unitState());
    return 0;
}

// Probe: a whole run of the tool, its main window closed as soon as it shows.
void duringRun()
{
    print(QStringLiteral("started ") + unitState());
    // Runs when run() builds its application object, so the "started" line shows what the units
    // hold at that point; the zero-delay timer fires once the event loop runs and closes the
    // windows, which lets run() return.
    QTimer::singleShot(0, [] { QApplication::closeAllWindows(); });
}

int probeRun(int argc, char** argv)
{
    // Must be registered before run() constructs the application, or duringRun would never be
    // called.
    qAddPreRoutine(duringRun);
    const int code = tramiteLuma::run(argc, argv);
    print(QStringLiteral("ended ") + unitState());
    return code;
}

// exitCode stays -1 and lines stays empty when the child does not finish.
struct Probe {
    QStringList lines;
    int exitCode = -1;
};

// Starts this same test binary again with a probe flag in its own working folder, waiting with no
// time limit. The child takes this process's environment, including the TARVELO_REGISTRY_DIR that
// a live FreshRegistry has set. The output is split on newlines with empty parts dropped, so the
// final newline adds no empty entry.
Probe runProbe(const QString& mode, const QString& workDir)
{
    QProcess p;
    p.setWorkingDirectory(workDir);
    p.start(QCoreApplication::applicationFilePath(), {mode});
    Probe r;
    if (!p.waitForFinished(-1)) return r;
    r.exitCode = p.exitCode();
    r.lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return r;
}

// Creates an empty key under SOFTWARE\Clients\Mail on the local-machine root; a failing QVERIFY
// returns only from this helper, so the calling test goes on running.
void installMailProgram(const QString& name)
{
    registry::TRegistry reg;
    reg.RootKey = registry::HKEY_LOCAL_MACHINE;
    QVERIFY(reg.OpenKey(QStringLiteral("SOFTWARE\\Clients\\Mail\\") + name, true));
    reg.CloseKey();
}

// Opens without creating (second argument false), using the registry object's default root.
bool keyExists(const QString& path)
{
    registry::TRegistry reg;
    return reg.OpenKey(path, false);
}

// The params field that unitState prints when every text parameter is empty, Tipo is 0 and the
// flag is false.
const QString emptyParams = QStringLiteral("params=|||0|||false");

} // namespace

class TestUnits : public QObject {
    Q_OBJECT

private slots:
    void formatList();
    void formatListOwnsOthersOnly();
    void converterClass();
    void convertRead_data();
    void convertRead();
    void convertWrite_data();
    void convertWrite();
    void databaseObjects();

    void wholeRun();
    void startStopsAtFailingUnit_data();
    void startStopsAtFailingUnit();
};

// "txt" then "rtf" from the start; after the end no list, the formats themselves unchanged.
void TestUnits::formatList()
{
    // The test functions share one process and run in order, so this check needs the list to be
    // null here, and formatListOwnsOthersOnly needs this function to leave it freed.
    QVERIFY(!ConversionFormatList);
    ListViewEx::initialization();
    QVERIFY(ConversionFormatList);
    QCOMPARE(ConversionFormatList->size(), 2);
    QCOMPARE(ConversionFormatList->at(0), &TextConversionFormat);
    QCOMPARE(ConversionFormatList->at(1), &RTFConversionFormat);
    // Every listed format uses plain TConversion, and Create gives exactly that type, not a
    // subclass.
    for (const TConversionFormat* f : *ConversionFormatList) {
        QVERIFY(f->ConversionClass == TConversionClass::Of<TConversion>());
        QVERIFY(typeid(*f->ConversionClass.Create()) == typeid(TConversion));
    }

    ListViewEx::finalization();
    QVERIFY(!ConversionFormatList);
    QCOMPARE(TextConversionFormat.Extension, QStringLiteral("txt"));
    QCOMPARE(RTFConversionFormat.Extension, QStringLiteral("rtf"));
    QVERIFY(TextConversionFormat.ConversionClass == TConversionClass::Of<TConversion>());
    // With the list already null, freeing again must neither fail nor create a list.
    FreeConversionFormatList();  // a second time: nothing
    QVERIFY(!ConversionFormatList);
}

// A record registered by others is the list's to free; the unit's own formats never are, even
// when listed twice.
void TestUnits::formatListOwnsOthersOnly()
{
    ListViewEx::initialization();
    // A heap record next to a second pointer to the static TextConversionFormat: freeing must
    // delete the first and skip the second, so the static record's Extension still reads "txt"
    // afterwards.
    ConversionFormatList->append(new TConversionFormat{TConversionClass::Of<TUpperConversion>(), QStringLiteral("up")});
    ConversionFormatList->append(&TextConversionFormat);
    FreeConversionFormatList();
    QVERIFY(!ConversionFormatList);
    QCOMPARE(TextConversionFormat.Extension, QStringLiteral("txt"));
}

void TestUnits::converterClass()
{
    const TConversionClass upper = TConversionClass::Of<TUpperConversion>();
    QVERIFY(!(upper == TConversionClass::Of<TConversion>()));
    const std::unique_ptr<TConversion> c = upper.Create();
    QVERIFY(dynamic_cast<TUpperConversion*>(c.get()));
}

void TestUnits::convertRead_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("buffer");
    // On the ten bytes "abcdefghij" at position 5 a request for 8 gets only the 5 left, "fghij",
    // and the last three '*' stay untouched; at the end, with size 0 or with a negative size,
    // nothing is read and the position does not move.
    QTest::newRow("5 left, buffer of 8") << 5 << 8 << 5 << QByteArray("fghij***");
    QTest::newRow("at the end") << 10 << 8 << 0 << QByteArray("********");
    QTest::newRow("size 0") << 0 << 0 << 0 << QByteArray("********");
    QTest::newRow("negative size") << 0 << -1 << 0 << QByteArray("********");
}

void TestUnits::convertRead()
{
    QFETCH(int, position);
    QFETCH(int, size);
    QFETCH(int, count);
    QFETCH(QByteArray, buffer);
    QByteArray data("abcdefghij");
    QBuffer stream(&data);
    QVERIFY(stream.open(QIODevice::ReadOnly));
    QVERIFY(stream.seek(position));
    // Pre-filled with '*' so any byte the read does not write stays visible in the comparison.
    QByteArray shared(8, '*');
    TConversion c;
    QCOMPARE(c.ConvertReadStream(stream, shared.data(), size), count);
    QCOMPARE(shared, buffer);
    QCOMPARE(stream.pos(), qint64(position + count));
}

void TestUnits::convertWrite_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("content");
    // Writing 3 of the 5 bytes of "ABCDE" at position 2 overwrites "234", giving "01ABC56789" and
    // moving the position to 5; size 0 writes nothing.
    QTest::newRow("3 of 5 bytes") << 3 << 3 << QByteArray("01ABC56789");
    QTest::newRow("size 0") << 0 << 0 << QByteArray("0123456789");
}

void TestUnits::convertWrite()
{
    QFETCH(int, size);
    QFETCH(int, count);
    QFETCH(QByteArray, content);
    QByteArray data("0123456789");
    QBuffer stream(&data);
    QVERIFY(stream.open(QIODevice::ReadWrite));
    QVERIFY(stream.seek(2));
    QByteArray source("ABCDE");
    TConversion c;
    QCOMPARE(c.ConvertWriteStream(stream, source.data(), size), count);
    QCOMPARE(data, content);
    QCOMPARE(stream.pos(), qint64(2 + count));
}

// The wait cursor (not shown, no busy cursor) and the empty log outlive the unit's end.
void TestUnits::databaseObjects()
{
    // Right after initialization the cursor and log exist, the cursor is hidden with no override
    // cursor set, the log is empty, Tipo is BDAdo and the flag is false.
    DBobj::initialization();
    ui::WaitCursor* cursor = DBobj::FDBWaitCursor;
    QStringList* logs = DBobj::LogsQuerys;
    QVERIFY(cursor && logs);
    QVERIFY(!cursor->Shown());
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(logs->isEmpty());
    QCOMPARE(DBobj::DBParameters.Tipo, DBobj::BDAdo);
    QCOMPARE(DBobj::DBParameters.UniDirectional, false);

    DBobj::finalization();
    // Finalization leaves the same two pointers in place, and the log still empty.
    QCOMPARE(DBobj::FDBWaitCursor, cursor);
    QCOMPARE(DBobj::LogsQuerys, logs);
    QVERIFY(logs->isEmpty());
    QCOMPARE(DBobj::DBParameters.Alias, QString());
}

// A whole run: every unit holds its objects while the window lives; at the end only the
// format list is gone.
void TestUnits::wholeRun()
{
    // The registry folder goes to the child through the environment; the two mail programs are
    // expected back in the order they were installed, with index 0.
    testenv::FreshRegistry reg;
    QTemporaryDir work;
    installMailProgram(QStringLiteral("Evolution"));
    installMailProgram(QStringLiteral("Mozilla Thunderbird"));

    const Probe p = runProbe(QStringLiteral("--probe-run"), work.path());
    QCOMPARE(p.exitCode, 0);
    QCOMPARE(p.lines,
             (QStringList{
                 "started mail=Evolution,Mozilla Thunderbird@0 formats=txt,rtf waitcursor=kept logs=0 " + emptyParams +
                     " funciones=started",
                 "ended mail=Evolution,Mozilla Thunderbird@0 formats=none waitcursor=kept logs=0 " + emptyParams +
                     " funciones=started",
             }));
    // The run has created this key, where the data rows below say the support unit's web client
    // writes.
    QVERIFY(keyExists(QStringLiteral("Software\\Tarvelo\\Proxy")));
}

void TestUnits::startStopsAtFailingUnit_data()
{
    // Each row stores an integer under a value that a unit reads as text, so that unit's start
    // throws "Invalid data type". With the mail unit failing every field is "none", so the mail
    // unit starts first. With the support unit failing all others have started, so it starts last.
    // In that row the Proxy key exists because this test created it.
    QTest::addColumn<QString>("key");    // of the current user, holding an integer where text belongs
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("proxyKey");  // the support unit's web client writes it
    // The mail unit's start fails: no other unit has done anything.
    QTest::newRow("mail unit first") << "Software\\Tarvelo\\test_units" << "MailClient"
                                     << QStringList{"error=Invalid data type for 'MailClient'",
                                                    "started mail=none formats=none waitcursor=none logs=none " +
                                                        emptyParams + " funciones=none"}
                                     << false;
    // The support unit's start fails at its web client: every unit before it has started.
    QTest::newRow("support unit last") << "Software\\Tarvelo\\Proxy" << "HOST"
                                       << QStringList{"error=Invalid data type for 'HOST'",
                                                      "started mail=Evolution@0 formats=txt,rtf waitcursor=kept logs=0 " +
                                                          emptyParams + " funciones=started"}
                                       << true;
}

// A unit whose start fails ends the start there: what the other units left shows their order.
void TestUnits::startStopsAtFailingUnit()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QStringList, lines);
    QFETCH(bool, proxyKey);
    testenv::FreshRegistry reg;
    QTemporaryDir work;
    installMailProgram(QStringLiteral("Evolution"));
    {
        // The key is created if missing, and the registry object is closed at the end of this
        // block, before the child starts.
        registry::TRegistry r;
        QVERIFY(r.OpenKey(key, true));
        r.WriteInteger(value, 1);
    }

    // Only the units' start and end run here, without the tool's window.
    const Probe p = runProbe(QStringLiteral("--probe-units"), work.path());
    QCOMPARE(p.exitCode, 0);
    QCOMPARE(p.lines, lines);
    QCOMPARE(keyExists(QStringLiteral("Software\\Tarvelo\\Proxy")), proxyKey);
}

int main(int argc, char** argv)
{
    // Both probe modes are checked before any QApplication exists: probeUnits runs with no
    // application object, and probeRun lets run() build its own; any other arguments go to QtTest.
    if (argc == 2 && qstrcmp(argv[1], "--probe-units") == 0) return probeUnits();
    if (argc == 2 && qstrcmp(argv[1], "--probe-run") == 0) return probeRun(argc, argv);
    QApplication app(argc, argv);
    TestUnits test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_units.moc"
