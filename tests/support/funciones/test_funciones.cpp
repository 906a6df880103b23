/*
 * Tests Funciones' settings lookup, field splitting, dialogs and Windows-folder helper against a
 * fresh registry and temporary folders. get_ini reads a value from Software\Tarvelo\<ini
 * name>\Ini\<section>. When that value is missing or empty, it searches the ini file in the
 * current folder, then in WINDIR, stores what it finds and returns it. init gives each test
 * function its own registry, current folder and WINDIR and turns on dialog test mode, and cleanup
 * undoes it all so that no state leaks between rows. Errors are checked by exception type and by
 * their Spanish message.
 */
#include "platform/registry/registry.h"
#include "platform/rtl/errors.h"
#include "platform/ui/dialogs.h"
#include "support/Funciones.h"
#include "tests/common/testenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using Funciones::get_ini;

namespace {

// The key where get_ini keeps section EMPRESA of the default test_funciones.ini.
const QString kEmpresaKey = QStringLiteral("Software\\Tarvelo\\test_funciones\\Ini\\EMPRESA");

// The registry value as stored, or "<missing>".
QString stored(const QString& key, const QString& name)
{
    // Opened without creating it, so an absent key reads as "<missing>" and the check itself never
    // adds the key.
    registry::TRegistry r;
    if (!r.OpenKey(key, false) || !r.ValueExists(name)) return QStringLiteral("<missing>");
    return r.ReadString(name);
}

} // namespace

class TestFunciones : public QObject {
    Q_OBJECT

    std::unique_ptr<testenv::FreshRegistry> reg;
    // Recreated in init and released when replaced, giving every row an empty current folder and
    // Windows folder.
    std::unique_ptr<QTemporaryDir> cwd;
    std::unique_ptr<QTemporaryDir> win;
    // The folder that was current before any test, restored in cleanup so that the process does
    // not stay inside a deleted folder.
    QString startDir;

    QString here(const QString& name) const { return cwd->path() + QLatin1Char('/') + name; }
    QString inWindir(const QString& name) const { return win->path() + QLatin1Char('/') + name; }

private slots:
    void initTestCase() { startDir = QDir::currentPath(); }
    void init()
    {
        reg = std::make_unique<testenv::FreshRegistry>();
        cwd = std::make_unique<QTemporaryDir>();
        win = std::make_unique<QTemporaryDir>();
        QDir::setCurrent(cwd->path());
        // WINDIR points at a temporary folder, so get_ini's fallback search and windir() both look
        // there.
        qputenv("WINDIR", QFile::encodeName(win->path()));
        // In dialog test mode, message boxes are recorded rather than shown, answered through
        // answer and read back through takeShown.
        ui::testing::enable();
    }
    void cleanup()
    {
        QDir::setCurrent(startDir);
        qunsetenv("WINDIR");
        ui::testing::disable();
        // The registry is released after the folder and environment are restored.
        reg.reset();
    }

    void firstReadCreatesEmptyValue()
    {
        // With no value and no file, the first read returns empty and still leaves an empty value
        // stored, which differs from "<missing>".
        QCOMPARE(get_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA")), QString());
        QCOMPARE(stored(kEmpresaKey, QStringLiteral("RUTA")), QString());
    }

    void iniImport_data()
    {
        QTest::addColumn<QString>("where");   // "here", "windir", "both", or "folder here" (the file in windir)
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("storedAfter");
        // CRLF endings and lower-case section and key names still match EMPRESA and RUTA.
        const QByteArray basic("[empresa]\r\nruta=C:\\Salida\r\n");
        QTest::newRow("current folder") << "here" << basic << "C:\\Salida" << "C:\\Salida";
        QTest::newRow("windows folder") << "windir" << basic << "C:\\Salida" << "C:\\Salida";
        QTest::newRow("both: current folder wins") << "both" << basic << "C:\\Salida" << "C:\\Salida";
        // A folder that has the ini's name in the current folder is skipped, so the copy in WINDIR
        // is read.
        QTest::newRow("a folder of that name here is no file") << "folder here" << basic << "C:\\Salida" << "C:\\Salida";
        // A header with a trailing blank does not match EMPRESA, so nothing is found and an empty
        // value is stored.
        QTest::newRow("header with trailing blank") << "here" << QByteArray("[EMPRESA] \nRUTA=x\n") << "" << "";
        QTest::newRow("empty value stored empty") << "here" << QByteArray("[EMPRESA]\nRUTA=\n") << "" << "";
        // The value is taken verbatim after '=', so blanks and quotes survive, while blanks around
        // the key are ignored.
        QTest::newRow("value not trimmed, quotes kept") << "here" << QByteArray("[EMPRESA]\nRuta= \"a b\" \n")
                                                        << " \"a b\" " << " \"a b\" ";
        QTest::newRow("blanks around the key") << "here" << QByteArray("[EMPRESA]\n  RUTA =/datos\n") << "/datos"
                                               << "/datos";
        // The scan stops at the next header, so RUTA under [OTRO] is not read.
        QTest::newRow("only its own section") << "here" << QByteArray("[EMPRESA]\nOTRA=1\n[OTRO]\nRUTA=/mal\n") << ""
                                              << "";
        // '[RUTA=/br' has no closing bracket, so it neither ends the section nor matches RUTA, and
        // the later line is found.
        QTest::newRow("a bracket line that does not close is no header")
            << "here" << QByteArray("[EMPRESA]\n[RUTA=/br\nRUTA=/after\n") << "/after" << "/after";
        // A bracketed name ends the section even with blanks around it, a comment after it or text
        // right after its bracket.
        QTest::newRow("blanks around a header") << "here" << QByteArray("[EMPRESA]\nOTRA=1\n  [OTRO] \nRUTA=/mal\n") << ""
                                               << "";
        QTest::newRow("a header with a comment after it")
            << "here" << QByteArray("[EMPRESA]\nOTRA=1\n[OTRO] ; comentario\nRUTA=/mal\n") << "" << "";
        QTest::newRow("a header with text after its bracket")
            << "here" << QByteArray("[EMPRESA]\n\t[OTRO]RUTA=/x\nRUTA=/mal\n") << "" << "";
        // A bare RUTA line counts as the key with an empty value and stops the search, so RUTA=/x
        // is never reached.
        QTest::newRow("the key alone matches, empty, and ends the scan")
            << "here" << QByteArray("[EMPRESA]\nRUTA\nRUTA=/x\n") << "" << "";
        // A quoted key matches without its quotes, and only the first '=' splits the line, so the
        // value keeps its own '='.
        QTest::newRow("key with a quoted \"=\"") << "here" << QByteArray("[EMPRESA]\n\"RUTA\"=/q=1\n") << "/q=1" << "/q=1";
        // A lone CR also ends a line. RUTA in [X] is ignored, and the first RUTA in [EMPRESA] wins
        // over a later one.
        QTest::newRow("first match wins, CR endings") << "here" << QByteArray("[X]\rRUTA=no\r[EMPRESA]\rRUTA=si\rRUTA=no\r")
                                                      << "si" << "si";
        // Without a byte-order mark the file is read as ANSI. With a UTF-8 or UTF-16 mark it is
        // read in that encoding.
        QTest::newRow("ANSI text") << "here" << QByteArray("[EMPRESA]\nRUTA=/a\xf1o\n") << QString::fromUtf8("/año")
                                   << QString::fromUtf8("/año");
        QTest::newRow("UTF-8 with mark") << "here" << QByteArray("\xEF\xBB\xBF[EMPRESA]\nRUTA=/a\xc3\xb1o\n")
                                         << QString::fromUtf8("/año") << QString::fromUtf8("/año");
        QByteArray utf16("\xFF\xFE");
        const QString text = QString::fromUtf8("[EMPRESA]\r\nRUTA=/añoΩ\r\n");
        // Raw UTF-16 code units follow the FF FE mark, two bytes for each unit.
        utf16.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
        QTest::newRow("UTF-16 with mark") << "here" << utf16 << QString::fromUtf8("/añoΩ") << QString::fromUtf8("/añoΩ");
    }
    void iniImport()
    {
        QFETCH(QString, where);
        QFETCH(QByteArray, ini);
        QFETCH(QString, expected);
        QFETCH(QString, storedAfter);
        // 'windir' and 'folder here' put the file only in WINDIR, and every other case writes it
        // in the current folder. 'both' also adds a conflicting copy in WINDIR.
        const bool inWindirOnly = where == QLatin1String("windir") || where == QLatin1String("folder here");
        if (!inWindirOnly) testenv::writeFile(here(QStringLiteral("test_funciones.ini")), ini);
        if (inWindirOnly) testenv::writeFile(inWindir(QStringLiteral("test_funciones.ini")), ini);
        if (where == QLatin1String("folder here")) QVERIFY(QDir(cwd->path()).mkdir(QStringLiteral("test_funciones.ini")));
        if (where == QLatin1String("both"))
            testenv::writeFile(inWindir(QStringLiteral("test_funciones.ini")), "[EMPRESA]\nRUTA=windir\n");
        QCOMPARE(get_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA")), expected);
        QCOMPARE(stored(kEmpresaKey, QStringLiteral("RUTA")), storedAfter);
        // Empty results are skipped, because an empty stored value sends the next read back to the
        // files.
        if (!expected.isEmpty()) {
            // Once stored, the registry answers without the file.
            QFile::remove(here(QStringLiteral("test_funciones.ini")));
            QFile::remove(inWindir(QStringLiteral("test_funciones.ini")));
            QCOMPARE(get_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA")), expected);
        }
    }

    void registryValueOfBlanksIsReturnedAsItIs()
    {
        // Set_ini writes under the same key that get_ini reads.
        Funciones::Set_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA"), QStringLiteral("  "));
        testenv::writeFile(here(QStringLiteral("test_funciones.ini")), "[EMPRESA]\nRUTA=/ini\n");
        // A stored value of blanks does not count as empty, so the ini file is never consulted.
        QCOMPARE(get_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA")), QStringLiteral("  "));
    }

    void emptyValueSendsTheNextReadToTheIni()
    {
        Funciones::Set_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA"), QStringLiteral("/vieja"));
        // Setting an empty value stores it as empty rather than deleting it, as stored() confirms.
        Funciones::Set_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA"), QString());
        QCOMPARE(stored(kEmpresaKey, QStringLiteral("RUTA")), QString());
        testenv::writeFile(here(QStringLiteral("test_funciones.ini")), "[EMPRESA]\nRUTA=/ini\n");
        // An empty stored value counts as unset, so this read goes to the ini file.
        QCOMPARE(get_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA")), QStringLiteral("/ini"));
    }

    void namedFileFallsBackToWindowsFolder()
    {
        testenv::writeFile(inWindir(QStringLiteral("KORVEL.INI")), "[CONFIG]\nUSER=ana\n");
        // A named file is searched in WINDIR when it is absent here, and its values go under a key
        // named after the file without its extension.
        QCOMPARE(get_ini(QStringLiteral("KORVEL.INI"), QStringLiteral("CONFIG"), QStringLiteral("USER")), QStringLiteral("ana"));
        QCOMPARE(stored(QStringLiteral("Software\\Tarvelo\\KORVEL\\Ini\\CONFIG"), QStringLiteral("USER")), QStringLiteral("ana"));
    }

    void unreadableIniRaisesFileError()
    {
        // A file that exists but cannot be read, even by root.
        const QString unreadable = QStringLiteral("/proc/self/clear_refs");
        QVERIFY(QFileInfo::exists(unreadable));
        try {
            // A read failure raises EInOutError rather than being treated as a missing file.
            get_ini(unreadable, QStringLiteral("S"), QStringLiteral("K"));
            QFAIL("no file error");
        } catch (const rtl::EInOutError& e) {
            // The cause in plain Spanish, never the system's English text.
            QCOMPARE(e.Message(),
                     QStringLiteral("No se puede leer el archivo \"%1\": el sistema rechazo la lectura").arg(unreadable));
        }
    }

    void integerSettingRaisesRegistryError()
    {
        registry::TRegistry r;
        QVERIFY(r.OpenKey(kEmpresaKey, true));
        // An integer stored where a string is expected makes get_ini throw ERegistryException
        // instead of converting it.
        r.WriteInteger(QStringLiteral("RUTA"), 3);
        r.CloseKey();
        QVERIFY_THROWS_EXCEPTION(rtl::ERegistryException, get_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA")));
    }

    void sacoCampo_data()
    {
        QTest::addColumn<QString>("s");
        QTest::addColumn<int>("i");
        QTest::addColumn<bool>("cortar");
        QTest::addColumn<QString>("out");
        // saco_campo returns field i, counting from 1, split on '='. A '|' splits the text as
        // well.
        QTest::newRow("key") << "RUTA=C:\\Salida" << 1 << true << "RUTA";
        QTest::newRow("value") << "RUTA=C:\\Salida" << 2 << true << "C:\\Salida";
        QTest::newRow("bar splits") << "a|b=c" << 2 << true << "b";
        // An index past the last field, and any index on empty text, gives an empty string.
        QTest::newRow("beyond last") << "a=b" << 3 << true << "";
        QTest::newRow("empty") << "" << 1 << true << "";
        QTest::newRow("empty, index 0") << "" << 0 << true << "";
        QTest::newRow("empty, negative index") << "" << -3 << false << "";
        // Quotes shield '=' and are dropped, but they do not shield '|', so "a|b"=c still splits
        // at the bar.
        QTest::newRow("quoted separator") << "\"a=b\"=c" << 1 << true << "a=b";
        QTest::newRow("bar inside quotes splits") << "\"a|b\"=c" << 1 << true << "a";
        QTest::newRow("trailing separator") << "a=" << 2 << true << "";
        // With cortar false, the blanks around the field are kept.
        QTest::newRow("untrimmed") << " a =b" << 1 << false << " a ";
    }
    void sacoCampo()
    {
        QFETCH(QString, s);
        QFETCH(int, i);
        QFETCH(bool, cortar);
        QFETCH(QString, out);
        QCOMPARE(Funciones::saco_campo(s, i, QLatin1Char('='), QLatin1Char('\\'), cortar), out);
    }

    void dialogs()
    {
        // AvisoError records an error box with OK only, and the '|' in its text is kept as
        // written.
        Funciones::AvisoError(QStringLiteral("Falta | algo"));
        ui::testing::answer(ui::mrNo);
        QVERIFY(!Funciones::Advertencia_confirmacion(QStringLiteral("¿Seguro?")));
        ui::testing::answer(ui::mrCancel);  // closed without an answer
        QVERIFY(!Funciones::Advertencia_confirmacion(QStringLiteral("¿Seguro?")));
        ui::testing::answer(ui::mrOk);
        QVERIFY(Funciones::Advertencia_confirmacion(QStringLiteral("¿Seguro?")));
        // takeShown returns every recorded box in order: one error box plus three confirmations
        // makes four.
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 4);
        QCOMPARE(shown[0].text, QStringLiteral("Falta | algo"));
        QCOMPARE(shown[0].type, ui::TMsgDlgType::mtError);
        QCOMPARE(shown[0].buttons, int(ui::mbOK));
        QCOMPARE(shown[1].type, ui::TMsgDlgType::mtWarning);
        QCOMPARE(shown[1].buttons, ui::mbNo | ui::mbOK);
        // Confirmations use OK as their default button.
        QCOMPARE(shown[1].defaultButton, int(ui::mbOK));
    }

    void windirFollowsEnvironment()
    {
        // windir() returns WINDIR when it is set and /etc otherwise.
        QCOMPARE(Funciones::windir(), win->path());
        qunsetenv("WINDIR");
        QCOMPARE(Funciones::windir(), QStringLiteral("/etc"));
    }
};

QTEST_MAIN(TestFunciones)
#include "test_funciones.moc"
