/*
 * Exercises the main window's generate step end to end. Each test builds an input workbook and
 * lets the window read it through a scripted file dialog. It then sets a destination, clicks
 * "Generar", and checks the licence workbooks under Miem, the dated summary under Tarvelo, the
 * list's line states and the messages captured by the ui testing hook. init gives every test a
 * fresh registry, a temporary destination and a working folder whose plantillas subfolder holds
 * the templates; cleanup restores the start folder and clears the global window pointer. One
 * data-driven test reruns this binary with --generar-en as another user, so main routes those
 * arguments to generarEn instead of the test runner.
 */
#include "app/formPrincipal.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/listview.h"
#include "tests/app/fixture/appfixture.h"
#include "tests/common/testenv.h"
#include "testserver.h"
#include "tests/platform/office/lookfixture.h"

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QMouseEvent>
#include <QProcess>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using appfixture::Variant;
using formPrincipal::TfrmPrincipal;

namespace {

// The download server, reached as the registry's proxy; the request targets it kept.
QStringList targets(const httptest::Server& server)
{
    QStringList out;
    // Each request becomes "METHOD target" in arrival order; requests sent through a proxy carry
    // the full URL as target, which is why the data rows list absolute URLs.
    for (const httptest::Request& r : server.requests())
        out << QString::fromLatin1(r.method + ' ' + r.target);
    return out;
}

void proxyEn(const httptest::Server& server)
{
    registry::TRegistry r;
    QVERIFY(r.OpenKey(QStringLiteral("Software\\Tarvelo\\Proxy"), true));
    r.WriteString(QStringLiteral("HOST"), QStringLiteral("127.0.0.1"));
    r.WriteInteger(QStringLiteral("PORT"), server.port());
}

// Path of a template in the source tree. These untouched copies seed each working folder and serve
// as the reference that outputs are compared against.
QString plantilla(const QString& name)
{
    return testenv::sourceDir() + QStringLiteral("/plantillas/") + name;
}

// A window that has read the input workbook and has the destination chosen.
std::unique_ptr<TfrmPrincipal> ventanaLeida(const QString& input, const QString& destino)
{
    // The global frmPrincipal is set because the application reaches the window through it;
    // cleanup and generarEn reset it to null.
    auto w = std::make_unique<TfrmPrincipal>();
    formPrincipal::frmPrincipal = w.get();
    // The dialog answer is queued before the click, so the open dialog returns `input` without
    // waiting for a user.
    ui::testing::answerFile(input);
    QTest::mouseClick(w->btnArchivo, Qt::LeftButton);
    // If "ACME SA" is not in the combo, findText gives -1 and the selection is cleared.
    w->cboEmpresa->setCurrentIndex(w->cboEmpresa->findText(QStringLiteral("ACME SA")));
    QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
    w->txtRutaDestino->setText(destino);
    // Discards the messages shown while reading, so a caller's later takeShown sees only what the
    // generate step showed.
    ui::testing::takeShown();
    return w;
}

// Text of column 1 of each list line, which holds its state such as "Cargado", "Procesando" or
// "Generado".
QStringList estados(const TfrmPrincipal& w)
{
    QStringList out;
    for (int i = 0; i < w.lista->Count(); ++i) out << w.lista->Item(i)->text(1);
    return out;
}

// The child of generarEnCarpetasSinLectura, run by another user from the working folder
// `trabajo`: reads `entrada`, generates into `destino` and prints what the run showed, then
// the lines' states.
int generarEn(const QString& trabajo, const QString& entrada, const QString& destino)
{
    // The child shares no state with the parent, so it builds its own registry, enables the ui
    // hook, registers the office and saves the company before reading.
    testenv::FreshRegistry reg;
    ui::testing::enable();
    appfixture::registerOffice();
    appfixture::guardoEmpresa({});
    // Switching to the parent's working folder lets the relative plantillas path resolve to the
    // templates the parent copied there.
    QDir::setCurrent(trabajo);
    auto w = ventanaLeida(entrada, destino);
    QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
    // The results go to stdout and the exit code stays 0, so the parent judges the run by
    // comparing these lines.
    for (const auto& shown : ui::testing::takeShown()) std::printf("%s\n", qPrintable(shown.text));
    std::printf("%s\n", qPrintable(estados(*w).join(QLatin1Char(' '))));
    formPrincipal::frmPrincipal = nullptr;
    return 0;
}

} // namespace

// Test fixture. init replaces the registry and temporary folder for every test, and dest is always
// tmp/destino.
class TestGenerar : public QObject {
    Q_OBJECT

    std::unique_ptr<testenv::FreshRegistry> reg;
    // Replaced on the next init, which removes the previous test's folder at that point.
    std::unique_ptr<QTemporaryDir> tmp;
    QString startDir;
    QString dest;

    // Runs the current folder with both templates in place (or those named in `faltan` missing).
    void carpetaDeTrabajo(const QStringList& faltan = {})
    {
        // The working folder becomes the current folder, since the run and these tests find
        // templates at the relative path plantillas/.
        const QString work = tmp->path() + QStringLiteral("/trabajo");
        QVERIFY(QDir().mkpath(work + QStringLiteral("/plantillas")));
        for (const QString& name : {QStringLiteral("plantillaAutomotriz.xls"), QStringLiteral("pegarAuto.xlsx")})
            if (!faltan.contains(name)) QVERIFY(QFile::copy(plantilla(name), work + QStringLiteral("/plantillas/") + name));
        QDir::setCurrent(work);
    }

    // A window that has read the given rows and has the destination chosen.
    std::unique_ptr<TfrmPrincipal> leido(const QList<QList<Variant>>& rows, const QString& destino)
    {
        // Every call rewrites the same entrada.xlsx.
        const QString input = tmp->path() + QStringLiteral("/entrada.xlsx");
        appfixture::makeWorkbook(input, rows);
        return ventanaLeida(input, destino);
    }

    // Names start with yyyyMMdd_HHmmss, so sorting by name also sorts by creation second.
    QStringList resumenes() const
    {
        return QDir(dest + QStringLiteral("/Tarvelo")).entryList({QStringLiteral("*licencias.xls")}, QDir::Files, QDir::Name);
    }

    // Checks the run ended with its closing message and nothing else.
    static void terminoBien(const TfrmPrincipal& w)
    {
        // takeShown empties the captured queue, so the single message must be the whole output of
        // the run, and the button must be enabled again.
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, ui::testing::Kind::Plain);
        QCOMPARE(shown[0].text, QStringLiteral("Proceso finalizado"));
        QVERIFY(w.btnGenerar->isEnabled());
    }

private slots:
    void initTestCase()
    {
        // Saved because tests change the current folder; cleanup and the template-fetch tests
        // return to it.
        startDir = QDir::currentPath();
        appfixture::registerOffice();
    }
    void init()
    {
        // The fresh registry comes first, so the company saved below and any proxy settings land
        // in this test's registry and are discarded by reset.
        reg = std::make_unique<testenv::FreshRegistry>();
        tmp = std::make_unique<QTemporaryDir>();
        dest = tmp->path() + QStringLiteral("/destino");
        QVERIFY(QDir().mkpath(dest));
        ui::testing::enable();
        appfixture::guardoEmpresa({});
        carpetaDeTrabajo();
    }
    void cleanup()
    {
        QDir::setCurrent(startDir);
        formPrincipal::frmPrincipal = nullptr;
        ui::testing::disable();
        reg.reset();
    }

    // Indexes into appfixture::fila below pick input columns; the trailing comments name the
    // fields they hold.
    void writesLicencesAndSummary()
    {
        QList<Variant> segunda = appfixture::fila(QStringLiteral("CH-2"), QStringLiteral("P2"));
        segunda[2] = QStringLiteral("NO");  // abs
        segunda[3] = QStringLiteral("SI");  // aire
        segunda[12] = QStringLiteral("SI");  // manual
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1")), segunda}, dest);
        // Shifted back one second because the stamp keeps whole seconds only. For example, a run
        // started at 10:00:05.700 is stamped 100005, which is earlier than the start time read
        // here.
        const QDateTime antes = QDateTime::currentDateTime().addSecs(-1);
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        terminoBien(*w);
        QCOMPARE(estados(*w), (QStringList{"Generado", "Generado"}));
        // After the run, the last generated line stays selected.
        QCOMPARE(w->lista->currentItem(), w->lista->Item(1));

        // Licence workbooks: real Excel 97-2003 files, column D by the map, the rest as the template.
        QCOMPARE(QDir(dest + QStringLiteral("/Miem")).entryList(QDir::Files, QDir::Name), (QStringList{"P1.xls", "P2.xls"}));
        const QString p2 = dest + QStringLiteral("/Miem/P2.xls");
        // Checks the leading signature that this test uses to recognise Excel 97-2003 files.
        QVERIFY(testenv::readFile(p2).startsWith(QByteArray::fromHex("D0CF11E0A1B11AE1")));
        {
            appfixture::Libro lic(p2);
            appfixture::Libro tpl(plantilla(QStringLiteral("plantillaAutomotriz.xls")));
            // Expected column D values for rows 10 to 37 of the second line's licence. A default
            // Variant means the cell must read empty.
            const QList<QPair<int, Variant>> esperado = {
                {10, QStringLiteral("211234560018")}, {11, QStringLiteral("TL1")}, {12, QStringLiteral("ACME SA")},
                {13, QStringLiteral("Importadora")}, {14, 858.0}, {15, QStringLiteral("Rambla 1234")},
                {16, 29001234.0}, {17, QStringLiteral("Montevideo")}, {18, QStringLiteral("8703.23.10")},
                {19, 76.0}, {20, 392.0}, {21, 0.0}, {22, 0.0}, {23, 0.0}, {24, 0.0}, {25, 0.0},
                {26, QStringLiteral("Toyota")}, {27, QStringLiteral("Corolla")}, {28, QStringLiteral("1598")},
                {29, QStringLiteral("MANUAL")}, {30, 1.0}, {31, 6.0}, {32, 1.0}, {33, 2022.0}, {34, Variant()},
                {35, 0.0}, {36, QStringLiteral("29004321")}, {37, QStringLiteral("CH-2")},
            };
            for (const auto& [row, value] : esperado) {
                const Variant got = lic.cell(row, 4);
                // Empty cells are compared by text only. Other values must also match in type, so
                // the text "1598" and the number 858 are checked as such.
                if (value.isEmpty()) {
                    QVERIFY2(got.toString().isEmpty(), qPrintable(QString::number(row)));
                    continue;
                }
                QCOMPARE(got.type(), value.type());
                QCOMPARE(got.toString(), value.toString());
            }
            // Columns A to C of rows 1 to 40, and D9, must match the template exactly.
            for (int row = 1; row <= 40; ++row)
                for (int col : {1, 2, 3})
                    QCOMPARE(lic.cell(row, col).toString(), tpl.cell(row, col).toString());
            QCOMPARE(lic.cell(9, 4).toString(), tpl.cell(9, 4).toString());
        }

        // One summary, named by the run's date and time, in Excel 97-2003 format.
        const QStringList nombres = resumenes();
        QCOMPARE(nombres.size(), 1);
        // For example, 20240131_093005licencias.xls; left(15) then gives "20240131_093005".
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{8}_\\d{6}licencias\\.xls$")).match(nombres[0]).hasMatch());
        const QDateTime stamp = QDateTime::fromString(nombres[0].left(15), QStringLiteral("yyyyMMdd_HHmmss"));
        QVERIFY(stamp >= antes && stamp <= QDateTime::currentDateTime());
        const QString resumen = dest + QStringLiteral("/Tarvelo/") + nombres[0];
        QVERIFY(testenv::readFile(resumen).startsWith(QByteArray::fromHex("D0CF11E0A1B11AE1")));
        appfixture::Libro sum(resumen);
        appfixture::Libro tpl(plantilla(QStringLiteral("pegarAuto.xlsx")));
        // The header row is carried over from the template unchanged.
        for (int col = 1; col <= 24; ++col) QCOMPARE(sum.cell(1, col).toString(), tpl.cell(1, col).toString());
        // Row 2 comes from the first input line; its empty entries must read empty.
        const QStringList fila2 = {"2023", "CH-1", "1598", "", "2022", "", "31/01/2024", "Toyota", "Corolla",
                                   "2ZR123456", "Nafta", "Usado", "", "Importadora Sur", "Maritimo", "23%", "Sedan",
                                   "CH-1", "", "SI", "NO", "SI", "AUTOMATICO", "m1a"};
        for (int col = 1; col <= 24; ++col) QCOMPARE(sum.cell(2, col).toString(), fila2[col - 1]);
        // Column 5 must hold a number, not text.
        QCOMPARE(sum.cell(2, 5).type(), Variant::Type::Double);
        // Row 3 reflects the second line's overrides: abs NO in column 20, aire SI in 21 and
        // MANUAL in 23.
        QCOMPARE(sum.cell(3, 2).toString(), QStringLiteral("CH-2"));
        QCOMPARE(sum.cell(3, 20).toString(), QStringLiteral("NO"));
        QCOMPARE(sum.cell(3, 21).toString(), QStringLiteral("SI"));
        QCOMPARE(sum.cell(3, 23).toString(), QStringLiteral("MANUAL"));
        // Two input lines give exactly two data rows.
        QVERIFY(sum.cell(4, 2).isEmpty());
    }

    // Licences and summary look like their templates: only the written cells change, texts
    // that look like numbers stay texts and keep the cells' formats. The licence template is
    // the real one (labels beside the values, a footer below); the summary template here has
    // content beside, below and between the written cells and formats of its own.
    void outputsLookLikeTheirTemplates()
    {
        using lookfixture::Cell;
        // Builds a custom summary template in the working folder's plantillas. It has header texts
        // over 25 columns, set widths and heights, and per-row cells in columns 1, 3, 5, 10, 13,
        // 19 and 25. It also has a footer in row 6.
        lookfixture::Template resumen;
        resumen.sheetName = QStringLiteral("Resumen");
        resumen.columnWidths = {{1, 2000}, {2, 4500}, {5, 1800}, {13, 3000}};
        resumen.rowHeights = {{1, 800}};
        for (int c = 1; c <= 25; ++c) resumen.cells << Cell{1, c, QStringLiteral("Columna %1").arg(c), {}, true};
        for (int r = 2; r <= 4; ++r) {
            resumen.cells << Cell{r, 1, {}, QStringLiteral("@")} << Cell{r, 3, {}, QStringLiteral("0.00")}
                          << Cell{r, 5, {}, QStringLiteral("0")} << Cell{r, 10, {}, {}, false, true}
                          << Cell{r, 13, QStringLiteral("nota %1").arg(r)} << Cell{r, 19, 19.5 + r}
                          << Cell{r, 25, QStringLiteral("al lado")};
        }
        resumen.cells << Cell{6, 2, QStringLiteral("Pie del resumen"), {}, false, true, 8};
        // The relative path lands in the current working folder, replacing the copied
        // pegarAuto.xlsx.
        lookfixture::Build(QStringLiteral("plantillas/pegarAuto.xlsx"), resumen);

        QList<Variant> primera = appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1"));
        // Each of these three values looks like a number but must stay text in the output: "2023",
        // "0123" with its leading zero, and "1E3", which must not become 1000.
        primera[5] = QStringLiteral("2023");  // año modelo: summary column 1
        primera[7] = QStringLiteral("0123");  // cilindrada: summary column 3, licence row 28
        primera[15] = QStringLiteral("1E3");  // motor: summary column 10
        auto w = leido({primera, appfixture::fila(QStringLiteral("CH-2"), QStringLiteral("P2"))}, dest);
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        terminoBien(*w);

        QList<std::pair<int, int>> licencia;
        // For licences, only column D of rows 10 to 37 may differ from the template. Everything
        // else within 42 rows and 6 columns, including the footer, must be identical.
        for (int r = 10; r <= 37; ++r) licencia << std::pair{r, 4};
        const auto plantillaLicencia = lookfixture::Read(QStringLiteral("plantillas/plantillaAutomotriz.xls"), 42, 6);
        for (const QString& pedido : {QStringLiteral("P1"), QStringLiteral("P2")}) {
            const auto salida = lookfixture::Read(dest + QStringLiteral("/Miem/") + pedido + QStringLiteral(".xls"), 42, 6);
            const QStringList diferencias = lookfixture::Differences(plantillaLicencia, salida, licencia);
            QVERIFY2(diferencias.isEmpty(), qPrintable(pedido + ": " + diferencias.join('\n')));
            // The tax number stays text while the amount in row 14 is a number.
            QCOMPARE(salida.items.value(QStringLiteral("cell 10,4 content")), QStringLiteral("text:211234560018"));
            QCOMPARE(salida.items.value(QStringLiteral("cell 14,4 content")), QStringLiteral("number:858"));
        }

        // For the summary, rows 2 and 3 in columns 1 to 24 may differ. Columns 13 and 19 between
        // them, column 25 beside them, row 4 and the row 6 footer must keep the template's content
        // and format.
        QList<std::pair<int, int>> filas;
        for (int r = 2; r <= 3; ++r)
            for (int c = 1; c <= 24; ++c)
                if (c != 13 && c != 19) filas << std::pair{r, c};
        const auto salida = lookfixture::Read(dest + QStringLiteral("/Tarvelo/") + resumenes().value(0), 8, 26);
        const QStringList diferencias = lookfixture::Differences(lookfixture::Read(QStringLiteral("plantillas/pegarAuto.xlsx"), 8, 26), salida, filas);
        QVERIFY2(diferencias.isEmpty(), qPrintable(diferencias.join('\n')));
        QCOMPARE(salida.items.value(QStringLiteral("cell 2,1 content")), QStringLiteral("text:2023"));
        QCOMPARE(salida.items.value(QStringLiteral("cell 2,3 content")), QStringLiteral("text:0123"));
        QCOMPARE(salida.items.value(QStringLiteral("cell 2,10 content")), QStringLiteral("text:1E3"));
        // Column 5 is written as a number even though the template formats that column as "0".
        QCOMPARE(salida.items.value(QStringLiteral("cell 2,5 content")), QStringLiteral("number:2022"));
        QCOMPARE(salida.items.value(QStringLiteral("cell 3,1 content")), QStringLiteral("text:2023"));
    }

    // Three lines: the first two share pedido P1, and the first and third share chassis CH-A.
    void duplicatesSaveOnlyTheFirst()
    {
        QList<Variant> otraConMismoPedido = appfixture::fila(QStringLiteral("CH-B"), QStringLiteral("P1"));
        otraConMismoPedido[13] = QStringLiteral("Fiat");
        QList<Variant> mismoChasis = appfixture::fila(QStringLiteral("CH-A"), QStringLiteral("P9"));
        mismoChasis[13] = QStringLiteral("Renault");
        auto w = leido({appfixture::fila(QStringLiteral("CH-A"), QStringLiteral("P1")), otraConMismoPedido, mismoChasis},
                       dest);
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        terminoBien(*w);
        QCOMPARE(estados(*w), (QStringList{"Generado", "Generado", "Generado"}));
        // The third line is served by the first licence of its chassis, whose file exists already.
        QCOMPARE(QDir(dest + QStringLiteral("/Miem")).entryList(QDir::Files), QStringList{"P1.xls"});
        {
            appfixture::Libro lic(dest + QStringLiteral("/Miem/P1.xls"));
            QCOMPARE(lic.cell(37, 4).toString(), QStringLiteral("CH-A"));
            QCOMPARE(lic.cell(26, 4).toString(), QStringLiteral("Toyota"));
        }
        appfixture::Libro sum(dest + QStringLiteral("/Tarvelo/") + resumenes().value(0));
        // In the summary, the second line keeps its own data, while the third line shows the first
        // line's brand Toyota instead of its own Renault.
        QCOMPARE(sum.cell(3, 2).toString(), QStringLiteral("CH-B"));
        QCOMPARE(sum.cell(3, 8).toString(), QStringLiteral("Fiat"));
        QCOMPARE(sum.cell(4, 2).toString(), QStringLiteral("CH-A"));
        QCOMPARE(sum.cell(4, 8).toString(), QStringLiteral("Toyota"));
    }

    void existingLicenceAndEmptyPedido()
    {
        // An existing licence file must not be overwritten, even if its content is not a workbook.
        testenv::writeFile(dest + QStringLiteral("/Miem/P1.xls"), "ya estaba");
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1")),
                        appfixture::fila(QStringLiteral("CH-2"), QString())},
                       dest);
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        terminoBien(*w);
        QCOMPARE(testenv::readFile(dest + QStringLiteral("/Miem/P1.xls")), QByteArray("ya estaba"));
        // An empty pedido still produces a licence, named just ".xls".
        QVERIFY(QFileInfo::exists(dest + QStringLiteral("/Miem/.xls")));
        QCOMPARE(resumenes().size(), 1);
    }

    // Runs twice on the same window without reading again. The licence must keep its bytes and
    // modification time, and a second summary is added.
    void secondRunAddsASummaryOnly()
    {
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1"))}, dest);
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        terminoBien(*w);
        const QByteArray primera = testenv::readFile(dest + QStringLiteral("/Miem/P1.xls"));
        const QDateTime mtime = QFileInfo(dest + QStringLiteral("/Miem/P1.xls")).lastModified();
        // Waits over a second so the second summary gets a different name;
        // summaryOfTheSameNameIsReplaced shows that an equal name would overwrite the first.
        QTest::qWait(1100);  // a later stamp
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        terminoBien(*w);
        QCOMPARE(resumenes().size(), 2);
        QCOMPARE(testenv::readFile(dest + QStringLiteral("/Miem/P1.xls")), primera);
        QCOMPARE(QFileInfo(dest + QStringLiteral("/Miem/P1.xls")).lastModified(), mtime);
    }

    void summaryOfTheSameNameIsReplaced()
    {
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1"))}, dest);
        // Stale files under every name the next few seconds can give.
        const QDateTime now = QDateTime::currentDateTime();
        QStringList stale;
        // Covers the 21 names from now to now+20 seconds. Exactly one replaced file means the run
        // overwrote a same-named summary instead of adding a new one, so the count stays at 21.
        for (int s = 0; s <= 20; ++s) {
            const QString name = now.addSecs(s).toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral("licencias.xls");
            testenv::writeFile(dest + QStringLiteral("/Tarvelo/") + name, "viejo");
            stale << name;
        }
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        terminoBien(*w);
        int replaced = 0;
        for (const QString& name : stale)
            if (testenv::readFile(dest + QStringLiteral("/Tarvelo/") + name) != "viejo") ++replaced;
        QCOMPARE(replaced, 1);
        QCOMPARE(resumenes().size(), stale.size());
    }

    void destinationWithBlanksAndFoldersOfOtherCase()
    {
        QVERIFY(QDir().mkpath(dest + QStringLiteral("/MIEM")));
        QVERIFY(QDir().mkpath(dest + QStringLiteral("/tarvelo")));
        // Surrounding blanks and the tab must be trimmed from the destination.
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1"))}, QStringLiteral("  ") + dest + QStringLiteral(" \t"));
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        terminoBien(*w);
        // Existing folders matching in another case are reused, so no Miem or Tarvelo is created
        // beside MIEM and tarvelo.
        QCOMPARE(QDir(dest).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name), (QStringList{"MIEM", "tarvelo"}));
        QVERIFY(QFileInfo::exists(dest + QStringLiteral("/MIEM/P1.xls")));
        QCOMPARE(QDir(dest + QStringLiteral("/tarvelo")).entryList(QDir::Files).size(), 1);
    }

    // A destination, or licence and summary folders, that the user may write to but not list,
    // as ordinary setups have: the run goes as in any other folder, folders of other case
    // found and an existing licence kept. Run by another user than root, whom no mode stops.
    void generarEnCarpetasSinLectura_data()
    {
        // Each row sets which level lacks read permission and which subfolders exist before the
        // run.
        QTest::addColumn<bool>("destinoSinLectura");  // else the folders below it
        QTest::addColumn<QStringList>("carpetas");    // the licence and summary folders there before
        QTest::newRow("destination, its folders made by the run") << true << QStringList();
        QTest::newRow("destination, folders of other case there") << true << QStringList{"MIEM", "tarvelo"};
        QTest::newRow("licence and summary folders, a licence there") << false << QStringList{"Miem", "Tarvelo"};
    }
    void generarEnCarpetasSinLectura()
    {
        QFETCH(bool, destinoSinLectura);
        QFETCH(QStringList, carpetas);
        // As root, the files are given to kOtherUser and the child switches to that user.
        // Otherwise the current user owns everything and only the modes apply.
        const bool root = ::geteuid() == 0;
        const uid_t uid = root ? testenv::kOtherUser : ::geteuid();
        auto own = [&](const QString& path, mode_t mode) {
            const QByteArray p = QFile::encodeName(path);
            return (!root || ::chown(p.constData(), uid, uid) == 0) && ::chmod(p.constData(), mode) == 0;
        };
        // 0711 lets the other user enter the temporary folder without listing it.
        QVERIFY(::chmod(QFile::encodeName(tmp->path()).constData(), 0711) == 0);
        const QString entrada = tmp->path() + QStringLiteral("/entrada.xlsx");
        appfixture::makeWorkbook(entrada, {appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1")),
                                           appfixture::fila(QStringLiteral("CH-2"), QStringLiteral("P2"))});
        QVERIFY(::chmod(QFile::encodeName(entrada).constData(), 0644) == 0);
        const bool licenciaPrevia = !destinoSinLectura;
        // The previous licence is written while its folder is still fully accessible.
        // carpetas.value(0) is the licence folder, here "Miem".
        if (licenciaPrevia) testenv::writeFile(dest + QLatin1Char('/') + carpetas.value(0) + QStringLiteral("/P1.xls"), "ya estaba");
        for (const QString& c : carpetas) {
            QVERIFY(QDir(dest).mkpath(c));
            // When the destination is the unreadable one, its subfolders get 0700; otherwise the
            // subfolders get 0300 (write and enter, no listing). The subfolders are set before the
            // destination's own mode.
            QVERIFY(own(dest + QLatin1Char('/') + c, destinoSinLectura ? 0700 : 0300));
        }
        QVERIFY(own(dest, destinoSinLectura ? 0300 : 0700));
        // The office's pipes need a short runtime folder of the child's own.
        QTemporaryDir runtime(QStringLiteral("/tmp/tv-XXXXXX"));
        QVERIFY(own(runtime.path(), 0700));

        std::unique_ptr<QTemporaryDir> programHolder;
        // The child runs this test binary from the path programOutsideTmp gives; an empty path
        // fails the test.
        const QString program = testenv::programOutsideTmp(programHolder);
        QVERIFY(!program.isEmpty());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without TMPDIR, and with XDG_RUNTIME_DIR and HOME pointing at the child-owned runtime
        // folder, the child's runtime and home paths resolve there.
        env.remove(QStringLiteral("TMPDIR"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("HOME"), runtime.path());
        QProcess child;
        child.setProcessEnvironment(env);
        // The modifier runs in the child between fork and exec, so only the child changes user,
        // and only when the parent is root.
        child.setChildProcessModifier([root] {
            if (root) testenv::becomeOtherUser();
        });
        child.start(program, {QStringLiteral("--generar-en"), tmp->path() + QStringLiteral("/trabajo"), entrada, dest});
        QVERIFY(child.waitForFinished(120000));
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(err));
        // Two lines are expected: the closing message and the two states joined by a space.
        QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
                 (QStringList{"Proceso finalizado", "Generado Generado"}));

        // Made listable again to look (their owner may not list them either).
        const QStringList usadas = carpetas.isEmpty() ? QStringList{"Miem", "Tarvelo"} : carpetas;
        // The leading empty string makes the destination itself readable as well.
        for (const QString& c : QStringList{QString()} + usadas)
            QVERIFY(::chmod(QFile::encodeName(dest + QLatin1Char('/') + c).constData(), 0700) == 0);
        // The destination must hold exactly those two folders, with no hidden entries and no extra
        // folder of another case.
        QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name), usadas);
        const QString miem = dest + QLatin1Char('/') + usadas[0];
        QCOMPARE(QDir(miem).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
                 (QStringList{"P1.xls", "P2.xls"}));
        if (licenciaPrevia) QCOMPARE(testenv::readFile(miem + QStringLiteral("/P1.xls")), QByteArray("ya estaba"));
        // The kept licence is skipped; each other licence must carry the Excel 97-2003 signature.
        for (const QString& p : {QStringLiteral("P1.xls"), QStringLiteral("P2.xls")})
            if (!licenciaPrevia || p != QLatin1String("P1.xls"))
                QVERIFY(testenv::readFile(miem + QLatin1Char('/') + p).startsWith(QByteArray::fromHex("D0CF11E0A1B11AE1")));
        const QStringList resumen = QDir(dest + QLatin1Char('/') + usadas[1]).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QCOMPARE(resumen.size(), 1);
        QVERIFY(resumen[0].endsWith(QLatin1String("licencias.xls")));
        appfixture::Libro sum(dest + QLatin1Char('/') + usadas[1] + QLatin1Char('/') + resumen[0]);
        QCOMPARE(sum.cell(3, 2).toString(), QStringLiteral("CH-2"));
    }

    void emptyDestination()
    {
        // A destination of blanks only counts as empty.
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1"))}, QStringLiteral("  "));
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("Falta seleccionar la ruta donde guardar las licencias"));
        QCOMPARE(shown[0].type, ui::TMsgDlgType::mtError);
        // After the error the button stays disabled, the line stays "Cargado", and typing a
        // destination afterwards does not enable the button again.
        QVERIFY(!w->btnGenerar->isEnabled());
        QCOMPARE(estados(*w), QStringList{"Cargado"});
        w->txtRutaDestino->setText(dest);
        QVERIFY(!w->btnGenerar->isEnabled());
    }

    void destinationThatDoesNotExist()
    {
        const QString missing = tmp->path() + QStringLiteral("/no/existe");
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1"))}, missing);
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, ui::testing::Kind::Error);
        // The error names the missing path, and the run must not create it.
        QVERIFY2(shown[0].text.contains(missing), qPrintable(shown[0].text));
        QVERIFY(!w->btnGenerar->isEnabled());
        QCOMPARE(estados(*w), QStringList{"Cargado"});
        QVERIFY(!QFileInfo::exists(missing));
    }

    void pedidoOutsideTheLicenceFolder_data()
    {
        QTest::addColumn<QString>("pedido");
        // Each value either contains a separator or is a dot name, which would point the licence
        // outside Miem or at a folder.
        QTest::newRow("slash") << "../fuera";
        QTest::newRow("backslash") << "a\\b";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("dot") << ".";
    }
    void pedidoOutsideTheLicenceFolder()
    {
        QFETCH(QString, pedido);
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1")),
                        appfixture::fila(QStringLiteral("CH-2"), pedido),
                        appfixture::fila(QStringLiteral("CH-3"), QStringLiteral("P3"))},
                       dest);
        // The second line is rejected: the message quotes the pedido and says "linea 2".
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, ui::testing::Kind::Error);
        QVERIFY2(shown[0].text.contains(QLatin1Char('"') + pedido + QLatin1Char('"')) && shown[0].text.contains(QStringLiteral("linea 2")),
                 qPrintable(shown[0].text));
        // The first line was already generated, the second stays "Procesando" and the third is
        // never reached.
        QCOMPARE(estados(*w), (QStringList{"Generado", "Procesando", "Cargado"}));
        QVERIFY(!w->btnGenerar->isEnabled());
        QCOMPARE(QDir(dest + QStringLiteral("/Miem")).entryList(QDir::Files | QDir::Hidden), QStringList{"P1.xls"});
        // Nothing is written outside Miem and no summary is made, although both folders exist.
        QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
                 (QStringList{"Miem", "Tarvelo"}));
        QVERIFY(resumenes().isEmpty());
    }

    void lineEditedInPlace()
    {
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1")),
                        appfixture::fila(QStringLiteral("CH-2"), QStringLiteral("P2"))},
                       dest);
        // Changes the chassis shown in the second line after reading.
        w->lista->Item(1)->setText(0, QStringLiteral("CH-X"));
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, ui::testing::Kind::Error);
        // The run stops at that line with an error quoting the new chassis; only the first licence
        // exists and no summary is written.
        QVERIFY2(shown[0].text.contains(QStringLiteral("\"CH-X\"")), qPrintable(shown[0].text));
        QCOMPARE(estados(*w), (QStringList{"Generado", "Procesando"}));
        QCOMPARE(QDir(dest + QStringLiteral("/Miem")).entryList(QDir::Files), QStringList{"P1.xls"});
        QVERIFY(resumenes().isEmpty());
    }

    // While a run lasts the window takes the window system's events (a timer stands for the
    // window manager's ping) but no input: a click on "Procesar" made mid-run starts nothing,
    // then or after the run; once the run is over the same click reads again.
    void clickDuringTheRunStartsNothing()
    {
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1")),
                        appfixture::fila(QStringLiteral("CH-2"), QStringLiteral("P2")),
                        appfixture::fila(QStringLiteral("CH-3"), QStringLiteral("P3"))},
                       dest);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        // Posted events wait in the queue, unlike QTest::mouseClick, which delivers at once. They
        // reach the button only when something processes events.
        const auto clickProcesar = [&w] {
            const QPoint at = w->btnProcesar->rect().center();
            for (const QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
                QCoreApplication::postEvent(w->btnProcesar,
                                            new QMouseEvent(t, at, w->btnProcesar->mapToGlobal(at), Qt::LeftButton,
                                                            t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                                            Qt::NoModifier));
        };
        QStringList midRun;
        // A zero timer fires at the first event processing inside the run, which midRun shows is
        // after the first line is generated.
        QTimer::singleShot(0, w.get(), [&] {
            midRun = estados(*w);
            clickProcesar();
        });
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        // Delivers any posted clicks still queued after the run; they must still start nothing.
        QCoreApplication::processEvents();  // whatever the run left waiting
        terminoBien(*w);
        QCOMPARE(midRun, (QStringList{"Generado", "Cargado", "Cargado"}));
        QCOMPARE(estados(*w), (QStringList{"Generado", "Generado", "Generado"}));
        // Three licences are listed, one per line.
        QCOMPARE(w->licencias->Count(), 3);

        clickProcesar();
        // After the run, the same click reads the input again and adds three lines. QTRY_COMPARE
        // keeps processing events until the count is reached or it times out.
        QTRY_COMPARE(w->lista->Count(), 6);
    }

    void missingTemplatesFetchedThroughTheProxy_data()
    {
        QTest::addColumn<QStringList>("faltan");
        QTest::addColumn<QStringList>("pedidos");
        QTest::newRow("both present") << QStringList() << QStringList();
        QTest::newRow("both missing")
            << QStringList{"plantillaAutomotriz.xls", "pegarAuto.xlsx"}
            << QStringList{"GET http://descargas.tarvelo.com/excel/DUA/plantillaAutomotriz.xls",
                           "GET http://descargas.tarvelo.com/excel/DUA/pegarAuto.xlsx"};
        QTest::newRow("summary missing")
            << QStringList{"pegarAuto.xlsx"}
            << QStringList{"GET http://descargas.tarvelo.com/excel/DUA/pegarAuto.xlsx"};
    }
    // The server answers each template path with the source copy's bytes.
    void missingTemplatesFetchedThroughTheProxy()
    {
        QFETCH(QStringList, faltan);
        QFETCH(QStringList, pedidos);
        httptest::Server server;
        for (const QString& name : {QStringLiteral("plantillaAutomotriz.xls"), QStringLiteral("pegarAuto.xlsx")}) {
            httptest::Response ok;
            ok.body = testenv::readFile(plantilla(name));
            server.reply("/excel/DUA/" + name.toLatin1(), ok);
        }
        proxyEn(server);
        // Leaves the working folder before removing it, then rebuilds it without the templates
        // named in faltan.
        QDir::setCurrent(startDir);
        QDir(tmp->path() + QStringLiteral("/trabajo")).removeRecursively();
        carpetaDeTrabajo(faltan);
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1"))}, dest);
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        terminoBien(*w);
        // Only missing templates are requested, the licence template before the summary one; with
        // both present, nothing is requested.
        QCOMPARE(targets(server), pedidos);
        for (const QString& name : faltan)
            QCOMPARE(testenv::readFile(QStringLiteral("plantillas/") + name), testenv::readFile(plantilla(name)));
        QVERIFY(QFileInfo::exists(dest + QStringLiteral("/Miem/P1.xls")));
    }

    void failedFetchLeavesNoTemplate()
    {
        httptest::Server server;  // knows no file: answers 404
        proxyEn(server);
        QDir::setCurrent(startDir);
        QDir(tmp->path() + QStringLiteral("/trabajo")).removeRecursively();
        // Only the licence template is missing, so the 404 must stop the run before anything is
        // generated.
        carpetaDeTrabajo({QStringLiteral("plantillaAutomotriz.xls")});
        auto w = leido({appfixture::fila(QStringLiteral("CH-1"), QStringLiteral("P1"))}, dest);
        QTest::mouseClick(w->btnGenerar, Qt::LeftButton);
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, ui::testing::Kind::Error);
        QVERIFY2(shown[0].text.contains(QStringLiteral("plantillaAutomotriz.xls")), qPrintable(shown[0].text));
        // No file, hidden or partial, is left for the failed template.
        QCOMPARE(QDir(QStringLiteral("plantillas")).entryList(QDir::Files | QDir::Hidden), QStringList{"pegarAuto.xlsx"});
        QVERIFY(!w->btnGenerar->isEnabled());
        QCOMPARE(estados(*w), QStringList{"Cargado"});
    }
};

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Set once for the whole process, for both the test runner and the child run.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Exactly five arguments (program, flag, working folder, input, destination) match the child
    // started by generarEnCarpetasSinLectura; any other command line runs the tests.
    if (argc == 5 && qstrcmp(argv[1], "--generar-en") == 0)
        return generarEn(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]));
    TestGenerar t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}
#include "test_generar.moc"
