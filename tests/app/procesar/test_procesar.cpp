/*
 * Drives the main window's process button from start to end. Each test builds a workbook in a
 * fresh temporary folder and leaves the window as a user would, with the file picked through the
 * answered file dialog and the company chosen. It then clicks process and checks the list lines,
 * the licence collection, which buttons are enabled, and the dialogs recorded by the UI test hook.
 * init gives every test a fresh registry, folder and dialog recorder, and cleanup clears the
 * global window pointer, so no state is carried from one test to the next. takeShown drains the
 * recorder, so each check sees only what one click produced.
 */
#include "app/formPrincipal.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/listview.h"
#include "tests/app/fixture/appfixture.h"
#include "tests/common/testenv.h"
#include "tests/platform/office/damagefixture.h"
#include "tests/platform/office/lockedfixture.h"

#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

using appfixture::Variant;
using formPrincipal::TfrmPrincipal;
using formPrincipal::TLicencia;

class TestProcesar : public QObject {
    Q_OBJECT

    std::unique_ptr<testenv::FreshRegistry> reg;
    // Recreated in each init, so every test's workbooks start in an empty folder; the file listing
    // checked in readsEveryColumn depends on that.
    std::unique_ptr<QTemporaryDir> tmp;

    // A main window with the company chosen and the file picked, as a user would leave it.
    std::unique_ptr<TfrmPrincipal> ventana(const QString& archivo, const QString& empresa = QStringLiteral("ACME SA"))
    {
        auto w = std::make_unique<TfrmPrincipal>();
        // The global is pointed at this window before any click; cleanup sets it back to null once
        // the window is gone.
        formPrincipal::frmPrincipal = w.get();
        // The answer is queued before the browse click, so the recorded file dialog returns it at
        // once; this dialog is the single shown entry that readsEveryColumn counts.
        ui::testing::answerFile(archivo);
        QTest::mouseClick(w->btnArchivo, Qt::LeftButton);
        // findText gives -1 for an unknown or empty name, which leaves no company selected; the
        // no-company row of earlyChecks relies on this.
        w->cboEmpresa->setCurrentIndex(w->cboEmpresa->findText(empresa));
        return w;
    }
    // Joins a name onto this test's temporary folder; tmp exists only after init, so call this
    // only from a test.
    QString ruta(const QString& name) const { return tmp->path() + QLatin1Char('/') + name; }

    // Renders each list line as key=status, e.g. a read of chassis CH-001 gives "CH-001=Cargado",
    // so a whole list can be compared in one QCOMPARE.
    static QStringList lineas(const TfrmPrincipal& w)
    {
        QStringList out;
        for (int i = 0; i < w.lista->Count(); ++i)
            out << w.lista->Item(i)->text(0) + QLatin1Char('=') + w.lista->Item(i)->text(1);
        return out;
    }

private slots:
    // Runs once for the whole run, before the first init, so every test shares this registration.
    void initTestCase() { appfixture::registerOffice(); }
    void init()
    {
        reg = std::make_unique<testenv::FreshRegistry>();
        tmp = std::make_unique<QTemporaryDir>();
        ui::testing::enable();
        // Runs with an empty value before each test. companyWithoutWholeNumberPhone calls it again
        // with its own company, after which both that name and "ACME SA" are offered in the combo.
        appfixture::guardoEmpresa({});
    }
    void cleanup()
    {
        // The window was destroyed when the test returned, so the global is cleared to leave no
        // dangling pointer for the next test.
        formPrincipal::frmPrincipal = nullptr;
        ui::testing::disable();
        // Dropping the registry here ends this test's registry changes at once, rather than at the
        // next init.
        reg.reset();
    }

    // One run per workbook format, so the newer and the older format go through the same checks.
    void readsEveryColumn_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::newRow("xlsx") << ".xlsx";
        QTest::newRow("xls") << ".xls";
    }
    void readsEveryColumn()
    {
        QFETCH(QString, extension);
        const QString input = ruta(QStringLiteral("entrada") + extension);
        // The second key is written with blanks around it; the expected line and chasis show that
        // the read trims them.
        appfixture::makeWorkbook(input, {appfixture::fila(QStringLiteral("CH-001"), QStringLiteral("P1")),
                                         appfixture::fila(QStringLiteral(" CH-002 "), QStringLiteral("P2"))});
        // Bytes taken before the read, so the test can show that the read leaves the user's file
        // unchanged.
        const QByteArray before = testenv::readFile(input);
        auto w = ventana(input);
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        // Only the file dialog opened in ventana was recorded, so the read itself showed no
        // message.
        QVERIFY(ui::testing::takeShown().size() == 1);  // only the file dialog
        QCOMPARE(lineas(*w), (QStringList{"CH-001=Cargado", "CH-002=Cargado"}));
        QVERIFY(w->btnGenerar->isEnabled());
        QVERIFY(w->btnProcesar->isEnabled());
        QCOMPARE(w->licencias->Count(), 2);
        // Index 1 is the second row, the one whose key had blanks, so its chasis checks trimming
        // and its pedido P2 checks the row-specific value.
        const TLicencia& l = *w->licencias->get_item(1);
        QCOMPARE(l.rut, QStringLiteral("211234560018"));
        // exportadorNombre equals the company picked in ventana, while pedido and chasis come from
        // the workbook row.
        QCOMPARE(l.exportadorNombre, QStringLiteral("ACME SA"));
        QCOMPARE(l.exportadorTelefono, 29001234);
        QCOMPARE(l.exportadorPais, 858);
        QCOMPARE(l.tipoDeLicencia, QStringLiteral("TL1"));
        QCOMPARE(l.categoria, QStringLiteral("m1a"));
        QCOMPARE(l.importador, QStringLiteral("Importadora Sur"));
        QCOMPARE(l.pedido, QStringLiteral("P2"));
        QCOMPARE(l.abs, 1);
        QCOMPARE(l.aireAcondicionado, 0);
        QCOMPARE(l.cantidadAirBags, 6);
        QCOMPARE(l.anoModelo, QStringLiteral("2023"));
        QCOMPARE(l.chasis, QStringLiteral("CH-002"));
        QCOMPARE(l.cilindrada, QStringLiteral("1598"));
        QCOMPARE(l.ncm, QStringLiteral("8703.23.10"));
        QCOMPARE(l.direccionAsistida, 1);
        QCOMPARE(l.anoDeFabricacion, 2022);
        QCOMPARE(l.fechaArribo, QStringLiteral("31/01/2024"));
        QCOMPARE(l.tipoDeTransmision, QStringLiteral("AUTOMATICO"));
        QCOMPARE(l.marca, QStringLiteral("Toyota"));
        QCOMPARE(l.modelo, QStringLiteral("Corolla"));
        QCOMPARE(l.motor, QStringLiteral("2ZR123456"));
        QCOMPARE(l.combustible, QStringLiteral("Nafta"));
        QCOMPARE(l.paisDeOrigen, 392);
        QCOMPARE(l.transporte, QStringLiteral("Maritimo"));
        QCOMPARE(l.tipo, QStringLiteral("Sedan"));
        QCOMPARE(l.tributos, QStringLiteral("23%"));
        QCOMPARE(l.estado, QStringLiteral("Usado"));
        QCOMPARE(l.paisDeProcedencia, 76);
        QCOMPARE(l.fob, 0.0);
        QCOMPARE(l.tga, 0);
        // The user's workbook is left as it was, with nothing beside it.
        QCOMPARE(testenv::readFile(input), before);
        // Hidden files are listed too, so a lock or temporary file left beside the workbook would
        // make this list longer than the single input name.
        QCOMPARE(QDir(tmp->path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("entrada") + extension});
    }

    // Each row sets one 1-based column of a single data row and names the licence field to read
    // back.
    void cellRules_data()
    {
        // One cell of row 2 (the key is always "K"), and what the licence holds after the read.
        QTest::addColumn<int>("columna");
        QTest::addColumn<QString>("texto");
        QTest::addColumn<QString>("campo");
        QTest::addColumn<QString>("esperado");
        // Only an upper-case SI after trimming counts as yes for column 3: " SI " gives 1, while
        // "si" and the accented form both give 0.
        QTest::newRow("SI with blanks") << 3 << " SI " << "abs" << "1";
        QTest::newRow("si lower case") << 3 << "si" << "abs" << "0";
        QTest::newRow("SÍ accented") << 3 << QString::fromUtf8("SÍ") << "abs" << "0";
        // Column 13 is read the other way round: only an exact NO gives AUTOMATICO, and every
        // other value, an empty cell included, gives MANUAL.
        QTest::newRow("NO gives automatic") << 13 << "NO" << "transmision" << "AUTOMATICO";
        QTest::newRow("empty gives manual") << 13 << "" << "transmision" << "MANUAL";
        QTest::newRow("SI gives manual") << 13 << "SI" << "transmision" << "MANUAL";
        QTest::newRow("no lower gives manual") << 13 << "no" << "transmision" << "MANUAL";
        // The airbag count takes the leading number: "12abc" gives 12, "2,5" gives 2, and an empty
        // cell gives 0.
        QTest::newRow("airbags empty") << 5 << "" << "airbags" << "0";
        QTest::newRow("airbags 12abc") << 5 << "12abc" << "airbags" << "12";
        QTest::newRow("airbags 2,5") << 5 << "2,5" << "airbags" << "2";
        QTest::newRow("airbags -5x") << 5 << "-5x" << "airbags" << "5";
        QTest::newRow("airbags -5") << 5 << "-5" << "airbags" << "-5";
        // Empty country cells give 0 for both origin and provenance.
        QTest::newRow("origin empty") << 18 << "" << "origen" << "0";
        QTest::newRow("provenance empty") << 23 << "" << "procedencia" << "0";
    }
    void cellRules()
    {
        QFETCH(int, columna);
        QFETCH(QString, texto);
        QFETCH(QString, campo);
        QFETCH(QString, esperado);
        // 23 cells, the highest column the rows above use. Index 6 is column 7, the key, set to K
        // so the row is not taken as the end of the data.
        QList<Variant> row(23);
        row[6] = QStringLiteral("K");
        // Column numbers are 1-based, hence columna - 1. An empty text leaves the default Variant,
        // so the cell stays truly empty rather than holding an empty string.
        if (!texto.isEmpty()) row[columna - 1] = texto;
        const QString input = ruta(QStringLiteral("reglas.xlsx"));
        appfixture::makeWorkbook(input, {row});
        auto w = ventana(input);
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        QCOMPARE(w->licencias->Count(), 1);
        const TLicencia& l = *w->licencias->get_item(0);
        // Each field is turned into text under the campo names of the data rows, so one QCOMPARE
        // serves every row; a campo missing from the hash would compare as an empty string.
        const QHash<QString, QString> got{
            {QStringLiteral("abs"), QString::number(l.abs)},
            {QStringLiteral("transmision"), l.tipoDeTransmision},
            {QStringLiteral("airbags"), QString::number(l.cantidadAirBags)},
            {QStringLiteral("origen"), QString::number(l.paisDeOrigen)},
            {QStringLiteral("procedencia"), QString::number(l.paisDeProcedencia)},
        };
        QCOMPARE(got.value(campo), esperado);
    }

    // A key made only of blanks counts as blank after trimming, so row 2 ends the read and row 3
    // is never reached, though it is filled.
    void readStopsAtFirstBlankKey()
    {
        QList<Variant> blanks = appfixture::fila(QStringLiteral("   "), QStringLiteral("PX"));
        const QString input = ruta(QStringLiteral("corte.xlsx"));
        appfixture::makeWorkbook(input, {appfixture::fila(QStringLiteral("A1"), QStringLiteral("P1")), blanks,
                                         appfixture::fila(QStringLiteral("A3"), QStringLiteral("P3"))});
        auto w = ventana(input);
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        QCOMPARE(lineas(*w), QStringList{"A1=Cargado"});
        QCOMPARE(w->licencias->Count(), 1);
    }

    void emptyFirstRowAddsNothing()
    {
        const QString input = ruta(QStringLiteral("vacia.xlsx"));
        // No rows at all, so the first row's key is already blank and nothing is read.
        appfixture::makeWorkbook(input, {});
        auto w = ventana(input);
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        QCOMPARE(w->lista->Count(), 0);
        QCOMPARE(w->licencias->Count(), 0);
        // Process stays enabled after an empty read, and Generar stays off because the list is
        // empty.
        QVERIFY(w->btnProcesar->isEnabled());
        QVERIFY(!w->btnGenerar->isEnabled());
        // Lines of an earlier read keep "Generar" available.
        w->lista->AddItem(QStringLiteral("ANTES"), {QStringLiteral("Cargado")});
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        QVERIFY(w->btnGenerar->isEnabled());
    }

    // Reading the same file twice adds its rows again; no check is made for a key already in the
    // list.
    void secondReadAppends()
    {
        const QString input = ruta(QStringLiteral("dos.xlsx"));
        appfixture::makeWorkbook(input, {appfixture::fila(QStringLiteral("C1"), QStringLiteral("P1"))});
        auto w = ventana(input);
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        QCOMPARE(lineas(*w), (QStringList{"C1=Cargado", "C1=Cargado"}));
        QCOMPARE(w->licencias->Count(), 2);
        // With two licences for C1, the lookup by chassis returns the first one added.
        QCOMPARE(w->licencias->get_por_chasis(QStringLiteral("C1")), w->licencias->get_item(0));
    }

    // <tmp> and <input> are placeholders, replaced inside the test once the temporary folder
    // exists, because those paths are not known when the data rows are built.
    void earlyChecks_data()
    {
        QTest::addColumn<QString>("archivo");
        QTest::addColumn<bool>("conEmpresa");
        QTest::addColumn<QString>("mensaje");
        QTest::addColumn<QString>("foco");
        // A name made only of blanks counts as no file at all and gets its own message, unlike a
        // path that fails to load.
        QTest::newRow("no file") << "   " << true << "Falta seleccionar el archivo" << "archivo";
        QTest::newRow("missing file") << "/no/existe.xlsx" << true << "No se pudo cargar el archivo" << "archivo";
        QTest::newRow("folder") << "<tmp>" << true << "No se pudo cargar el archivo" << "archivo";
        // For the no-company row an empty name is passed to ventana, so findText selects nothing.
        QTest::newRow("no company") << "<input>" << false << "No se puede procesar sin empresa seleccionada" << "empresa";
    }
    void earlyChecks()
    {
        QFETCH(QString, archivo);
        QFETCH(bool, conEmpresa);
        QFETCH(QString, mensaje);
        QFETCH(QString, foco);
        const QString input = ruta(QStringLiteral("ok.xlsx"));
        appfixture::makeWorkbook(input, {appfixture::fila(QStringLiteral("C1"), QStringLiteral("P1"))});
        archivo.replace(QStringLiteral("<tmp>"), tmp->path()).replace(QStringLiteral("<input>"), input);
        auto w = ventana(archivo, conEmpresa ? QStringLiteral("ACME SA") : QString());
        w->show();
        QApplication::setActiveWindow(w.get());
        // The window is shown and made active, so the focus moved by the failed check can be read
        // from focusWidget.
        QVERIFY(QTest::qWaitForWindowActive(w.get()));
        // Drains the file dialog recorded in ventana, so only the error from the click is counted.
        ui::testing::takeShown();
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, mensaje);
        QCOMPARE(shown[0].type, ui::TMsgDlgType::mtError);
        QCOMPARE(QApplication::focusWidget(), foco == QLatin1String("archivo") ? static_cast<QWidget*>(w->txtArchivo)
                                                                               : static_cast<QWidget*>(w->cboEmpresa));
        // After any of these early errors the process button stays disabled until a file is picked
        // again.
        QVERIFY(!w->btnProcesar->isEnabled());
        QCOMPARE(w->lista->Count(), 0);
        // Choosing a company does not help; picking a file again does.
        w->cboEmpresa->setCurrentIndex(0);
        QVERIFY(!w->btnProcesar->isEnabled());
        ui::testing::answerFile(input);
        QTest::mouseClick(w->btnArchivo, Qt::LeftButton);
        QVERIFY(w->btnProcesar->isEnabled());
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        QCOMPARE(lineas(*w), QStringList{"C1=Cargado"});
    }

    void fileThatIsNoWorkbook_data()
    {
        QTest::addColumn<QByteArray>("contenido");
        QTest::addColumn<QString>("nombre");
        // A text file under a workbook name, bytes no format accepts, and an empty file; each must
        // fail to load.
        QTest::newRow("text named xls") << QByteArray("CHASIS;MARCA\nAB123;Fiat\n") << "texto.xls";
        QTest::newRow("random bytes") << QByteArray::fromHex("8badf00ddeadbeef0102030405") << "basura.xlsx";
        QTest::newRow("empty xlsx") << QByteArray() << "vacio.xlsx";
    }
    void fileThatIsNoWorkbook()
    {
        QFETCH(QByteArray, contenido);
        QFETCH(QString, nombre);
        testenv::writeFile(ruta(nombre), contenido);
        auto w = ventana(ruta(nombre));
        // Drops the recorded file dialog, leaving only what the click shows.
        ui::testing::takeShown();
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        const auto shown = ui::testing::takeShown();
        // Two messages come out: first the load error with its cause after the prefix, then the
        // error from reaching for a sheet of a workbook that never opened.
        QCOMPARE(shown.size(), 2);
        const QString prefix = QStringLiteral("Se genero un problema al cargar el archivo | Ayuda: ");
        // Only the prefix is fixed; the cause after it differs by row and must not be empty.
        QVERIFY2(shown[0].text.startsWith(prefix) && shown[0].text.size() > prefix.size(), qPrintable(shown[0].text));
        QCOMPARE(shown[1].kind, ui::testing::Kind::Error);  // the sheet access that follows fails
        QCOMPARE(w->lista->Count(), 0);
        QVERIFY(!w->btnProcesar->isEnabled());
        // The failed read leaves the file's bytes exactly as they were written.
        QCOMPARE(testenv::readFile(ruta(nombre)), contenido);
    }

    // A damaged or locked workbook is refused whole with its cause: no line is read from it
    // and "Generar" stays off.
    void damagedOrLockedWorkbookReadsNothing_data()
    {
        QTest::addColumn<QString>("nombre");
        QTest::addColumn<QString>("causa");
        QTest::newRow("xlsx with its sheet overwritten") << "danado.xlsx" << "el archivo esta dañado o incompleto";
        QTest::newRow("xls with its workbook stream overwritten") << "danado.xls" << "el archivo esta dañado o incompleto";
        QTest::newRow("xlsx with a password") << "clave.xlsx" << "el archivo esta protegido con contraseña";
        QTest::newRow("xls with a password") << "clave.xls" << "el archivo esta protegido con contraseña";
    }
    void damagedOrLockedWorkbookReadsNothing()
    {
        QFETCH(QString, nombre);
        QFETCH(QString, causa);
        QList<QList<Variant>> filas;
        // 300 filled rows, so a read that took even one row before noticing the damage would show
        // up as lines in the list.
        for (int i = 1; i <= 300; ++i) filas << appfixture::fila(QStringLiteral("CH-%1").arg(i), QStringLiteral("P%1").arg(i));
        // Keeps the dot, e.g. "clave.xlsx" gives ".xlsx", so the healthy source has the same
        // format as the file built from it.
        const QString extension = nombre.mid(nombre.lastIndexOf(QLatin1Char('.')));
        const QString sano = ruta(QStringLiteral("sano") + extension);
        appfixture::makeWorkbook(sano, filas);
        const QString input = ruta(nombre);
        // Names starting with clave are saved again with a password; the others get bytes
        // overwritten inside the sheet entry for xlsx or the workbook stream for xls, as the row
        // names say.
        if (nombre.startsWith(QLatin1String("clave"))) {
            lockedfixture::saveWithPassword(sano, input, QStringLiteral("secreta"));
        } else {
            QByteArray bytes = testenv::readFile(sano);
            if (extension == QLatin1String(".xlsx"))
                damagefixture::overwriteEntry(bytes, QStringLiteral("xl/worksheets/sheet1.xml"), 0.5, QByteArray(32, 'Z'));
            else
                damagefixture::overwriteWorkbook(bytes, 0.7, QByteArray(64, '\xFF'));
            testenv::writeFile(input, bytes);
        }
        const QByteArray before = testenv::readFile(input);
        auto w = ventana(input);
        ui::testing::takeShown();
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 2);
        // The whole text is fixed: the input path and the cause from the data row follow the
        // common prefix.
        QCOMPARE(shown[0].text, QStringLiteral("Se genero un problema al cargar el archivo | Ayuda: No se puede abrir '%1': %2").arg(input, causa));
        QCOMPARE(shown[0].type, ui::TMsgDlgType::mtError);
        QCOMPARE(shown[1].kind, ui::testing::Kind::Error);  // the sheet access that follows fails
        QCOMPARE(w->lista->Count(), 0);
        QCOMPARE(w->licencias->Count(), 0);
        QVERIFY(!w->btnGenerar->isEnabled());
        QCOMPARE(testenv::readFile(input), before);
    }

    // The stored company's phone "099 123" is not a whole number. Its conversion error is the only
    // message, and the read stops before any line is added.
    void companyWithoutWholeNumberPhone()
    {
        appfixture::Empresa e;
        e.nombre = QStringLiteral("MALA");
        e.telefono = QStringLiteral("099 123");
        appfixture::guardoEmpresa(e);
        const QString input = ruta(QStringLiteral("tel.xlsx"));
        appfixture::makeWorkbook(input, {appfixture::fila(QStringLiteral("C1"), QStringLiteral("P1"))});
        auto w = ventana(input, QStringLiteral("MALA"));
        ui::testing::takeShown();
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, ui::testing::Kind::Error);
        QCOMPARE(shown[0].text, QStringLiteral("'099 123' is not a valid integer value"));
        QCOMPARE(w->lista->Count(), 0);
        QCOMPARE(w->licencias->Count(), 1);  // the half-filled licence stays, without a line
        QVERIFY(!w->btnProcesar->isEnabled());
        // The next read with a good company works: the instance of the failed one was released.
        w->cboEmpresa->setCurrentIndex(w->cboEmpresa->findText(QStringLiteral("ACME SA")));
        // The file is picked again because the failed read left the process button disabled.
        ui::testing::answerFile(input);
        QTest::mouseClick(w->btnArchivo, Qt::LeftButton);
        QTest::mouseClick(w->btnProcesar, Qt::LeftButton);
        QCOMPARE(lineas(*w), QStringList{"C1=Cargado"});
    }
};

QTEST_MAIN(TestProcesar)
#include "test_procesar.moc"
