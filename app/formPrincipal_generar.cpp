/*
 * Builds one licence workbook for each chassis in the list, plus a single summary workbook with
 * one row per chassis. Two hidden spreadsheet instances share the run. The first opens the licence
 * template afresh for each row, fills it, saves it into the licence folder as the order name plus
 * ".xls", and closes it. The second keeps the summary template open for the whole run and gets one
 * row per chassis from row 2 down. The summary is saved once, under a time-stamped name, after the
 * last row. Missing templates are downloaded first.
 */
#include "app/formPrincipal.h"

#include "platform/automation/automation.h"
#include "platform/rtl/errors.h"
#include "platform/rtl/files.h"
#include "platform/rtl/text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/listview.h"
#include "platform/ui/window.h"
#include "support/Funciones.h"

#include <QDateTime>
#include <QLineEdit>
#include <QToolButton>

namespace formPrincipal {

// Where a missing template is fetched from.
const QString kServidorPlantillas = QStringLiteral("http://descargas.tarvelo.com");

namespace {

using automation::Variant;

// Any value other than 1, 0 included, is written as "NO"; the reading side stores "SI" as 1 and
// anything else as 0, so both ends agree.
QString siNo(std::int32_t v)
{
    return v == 1 ? QStringLiteral("SI") : QStringLiteral("NO");
}

// Writes through the sheet's Cells property, whose row and column count from 1.
void escribo(const Variant& sheet, int fila, int columna, const Variant& valor)
{
    sheet.Put(QStringLiteral("Cells"), {fila, columna, valor});
}

void escriboLicencia(const Variant& sheet, const TLicencia& lic)
{
    // The order is the layout: the 28 values go to column 4, rows 10 to 37, so rut lands in row 10
    // and chasis in row 37, and inserting a value moves every later one down a row.
    const Variant valores[] = {
        lic.rut, lic.tipoDeLicencia, lic.exportadorNombre, lic.exportadorActividad, lic.exportadorPais,
        lic.exportadorDireccion, lic.exportadorTelefono, lic.exportadorCiudad, lic.ncm, lic.paisDeProcedencia,
        lic.paisDeOrigen, lic.fob, lic.cif, lic.paisDelAcuerdo, lic.paisModoAcuerdo, lic.tga, lic.marca, lic.modelo,
        lic.cilindrada, lic.tipoDeTransmision, lic.direccionAsistida, lic.cantidadAirBags, lic.aireAcondicionado,
        lic.anoDeFabricacion, lic.detalles, lic.abs, lic.exportadorFax, lic.chasis,
    };
    int fila = 10;
    for (const Variant& v : valores) escribo(sheet, fila++, 4, v);
}

void escriboResumen(const Variant& sheet, int fila, const TLicencia& lic)
{
    const QString vacio = QStringLiteral("");
    // Columns 13 and 19 are left as the template has them, while 4 and 6 are blanked. The chassis
    // goes to both column 2 and column 18, and the three yes/no fields are written as SI or NO.
    const std::pair<int, Variant> columnas[] = {
        {1, lic.anoModelo}, {2, lic.chasis}, {3, lic.cilindrada}, {4, vacio}, {5, lic.anoDeFabricacion},
        {6, vacio}, {7, lic.fechaArribo}, {8, lic.marca}, {9, lic.modelo}, {10, lic.motor},
        {11, lic.combustible}, {12, lic.estado}, {14, lic.importador}, {15, lic.transporte},
        {16, lic.tributos}, {17, lic.tipo}, {18, lic.chasis}, {20, siNo(lic.abs)},
        {21, siNo(lic.aireAcondicionado)}, {22, siNo(lic.direccionAsistida)}, {23, lic.tipoDeTransmision},
        {24, lic.categoria},
    };
    for (const auto& [columna, valor] : columnas) escribo(sheet, fila, columna, valor);
}

// A pedido names a file inside the licence folder; anything that would leave it is refused.
bool esNombreDeArchivo(const QString& pedido)
{
    // With these refused, carpetaLicencias + '/' + pedido + ".xls" stays inside the licence
    // folder; for example "../x" and "a\\b" are refused.
    return !pedido.contains(QLatin1Char('/')) && !pedido.contains(QLatin1Char('\\')) &&
           !pedido.contains(QChar(0)) && pedido != QLatin1String(".") && pedido != QLatin1String("..");
}

// The folder below the destination that the name denotes, ignoring letter case; created when
// missing.
QString carpeta(const QString& rutaDestino, const QString& nombre)
{
    const QString ruta = rtl::ResolveCaseInsensitive(rutaDestino, nombre);
    if (!rtl::DirectoryExists(ruta)) rtl::CreateDir(ruta);
    return ruta;
}

} // namespace

// The button stays disabled until the whole list has been written. Every list row's chassis must
// have a licence loaded by processing, and its order must be a bare file name, or the run stops
// with an exception at that row.
void TfrmPrincipal::btnGenerarClick(QObject*)
{
    btnGenerar->setEnabled(false);

    // A path of only blanks counts as empty.
    const QString rutaDestino = rtl::Trim(txtRutaDestino->text());
    if (rutaDestino.isEmpty()) {
        Funciones::AvisoError(QStringLiteral("Falta seleccionar la ruta donde guardar las licencias"));
        return;
    }

    // Templates are looked up under the current working directory.
    const QString plantillas = rtl::GetCurrentDir() + QStringLiteral("/plantillas/");
    const QString plantillaLicencia = plantillas + QStringLiteral("plantillaAutomotriz.xls");
    const QString plantillaResumen = plantillas + QStringLiteral("pegarAuto.xlsx");
    // A template is fetched only when missing; one already present is used as it is.
    if (!rtl::FileExists(plantillaLicencia))
        Funciones::actualizar_archivo(kServidorPlantillas + QStringLiteral("/excel/DUA/plantillaAutomotriz.xls"),
                                      plantillaLicencia);
    if (!rtl::FileExists(plantillaResumen))
        Funciones::actualizar_archivo(kServidorPlantillas + QStringLiteral("/excel/DUA/pegarAuto.xlsx"), plantillaResumen);

    const QString carpetaResumen = carpeta(rutaDestino, QStringLiteral("Tarvelo"));
    const QString carpetaLicencias = carpeta(rutaDestino, QStringLiteral("Miem"));

    // Separate instances let the licence workbook be opened and closed once per row, while the
    // summary workbook stays open in the other instance for the whole loop.
    Variant XLApp = automation::CreateOleObject(QStringLiteral("Excel.Application"));
    XLApp.Put(QStringLiteral("visible"), {false});
    Variant XLAppAux = automation::CreateOleObject(QStringLiteral("Excel.Application"));
    XLAppAux.Put(QStringLiteral("visible"), {false});

    // Opened once before the loop, so it is Workbooks(1) of the second instance on every row.
    XLAppAux.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("open"), {plantillaResumen});

    // The summary row that the next chassis fills; row 1 keeps the template's content.
    int contador = 2;
    const int lineas = lista->Count();
    for (int i = 0; i < lineas; ++i) {
        QTreeWidgetItem* item = lista->Item(i);
        item->setText(1, QStringLiteral("Procesando"));

        // Column 0 of the list row holds the chassis that processing added.
        const TLicencia* lic = licencias->get_por_chasis(item->text(0));
        if (!lic)
            throw rtl::Exception(QStringLiteral("No se encontro la licencia del chasis \"%1\" (linea %2)")
                                     .arg(item->text(0))
                                     .arg(i + 1));
        // Checked before anything of this row is written.
        if (!esNombreDeArchivo(lic->pedido))
            throw rtl::Exception(QStringLiteral("El pedido \"%1\" del chasis \"%2\" (linea %3) no es un nombre de archivo valido")
                                     .arg(lic->pedido, item->text(0))
                                     .arg(i + 1));

        XLApp.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("open"), {plantillaLicencia});
        // Workbooks(1) is the template just opened, because the previous row's copy was closed
        // before this one was opened.
        Variant Sheet = XLApp.Get(QStringLiteral("Workbooks"), {1}).Get(QStringLiteral("Worksheets"), {1});
        escriboLicencia(Sheet, *lic);
        // Turned off so that saving in the older format does not stop the hidden instance with a
        // compatibility question.
        XLApp.Method(QStringLiteral("ActiveWorkbook")).Put(QStringLiteral("CheckCompatibility"), {false});
        const QString archivoLicencia = carpetaLicencias + QLatin1Char('/') + lic->pedido + QStringLiteral(".xls");
        // An existing file is kept and this row's data is dropped. If two rows share the order
        // "P1", only the first one's licence is saved.
        if (!rtl::FileExists(archivoLicencia))
            XLApp.Method(QStringLiteral("ActiveWorkbook")).Method(QStringLiteral("SaveAs"), {archivoLicencia});
        XLApp.Method(QStringLiteral("ActiveWorkbook")).Method(QStringLiteral("close"));

        Sheet = XLAppAux.Get(QStringLiteral("Workbooks"), {1}).Get(QStringLiteral("Worksheets"), {1});
        // Row i of the list becomes summary row i + 2.
        escriboResumen(Sheet, contador, *lic);
        ++contador;

        item->setText(1, QStringLiteral("Generado"));
        lista->scrollToItem(item);
        lista->setCurrentItem(item);
        // Repainted at once so the row's status shows while the loop is still running.
        ui::RepaintNow(this);
    }

    XLAppAux.Method(QStringLiteral("ActiveWorkbook")).Put(QStringLiteral("CheckCompatibility"), {false});
    // The stamp is to the second, so two runs within the same second produce the same name.
    const QString archivoResumen = carpetaResumen + QLatin1Char('/') +
                                   QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")) +
                                   QStringLiteral("licencias.xls");
    // Deleted first so that SaveAs does not meet an existing file of that name.
    if (rtl::FileExists(archivoResumen)) rtl::DeleteFile(archivoResumen);
    XLAppAux.Method(QStringLiteral("ActiveWorkbook")).Method(QStringLiteral("SaveAs"), {archivoResumen});
    XLAppAux.Method(QStringLiteral("ActiveWorkbook")).Method(QStringLiteral("close"));

    // Any workbook still open is closed before each instance is told to quit.
    XLApp.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("close"));
    XLAppAux.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("close"));
    XLApp.Method(QStringLiteral("quit"));
    XLAppAux.Method(QStringLiteral("quit"));

    btnGenerar->setEnabled(true);
    ui::ShowMessage(QStringLiteral("Proceso finalizado"));
}

} // namespace formPrincipal
