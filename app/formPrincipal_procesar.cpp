/*
 * Reads a user-chosen workbook into licences: one per row, from row 2 until the first row whose
 * column 7 (the chassis) is empty. Each row's 23 columns are trimmed and stored into a fresh
 * TLicencia, and its chassis is listed as "Cargado". A company found in the register must be
 * selected first, and it is kept for the later steps. Generation is enabled once the list holds at
 * least one row.
 */
#include "app/formPrincipal.h"

#include "platform/automation/automation.h"
#include "platform/rtl/errors.h"
#include "platform/rtl/files.h"
#include "platform/rtl/text.h"
#include "platform/ui/listview.h"
#include "support/Funciones.h"

#include <QComboBox>
#include <QLineEdit>
#include <QToolButton>

namespace formPrincipal {

namespace {

// The match is exact and case-sensitive, so "si" or an empty cell gives 0.
std::int32_t siNo(const QString& s)
{
    return s == QLatin1String("SI") ? 1 : 0;
}

// Stores the trimmed text of one input column into its licence field.
void guardoColumna(TLicencia& lic, int columna, const QString& s)
{
    // Input columns 1 to 23 map one to one onto fields; any other column number changes nothing.
    switch (columna) {
    case 1: lic.importador = s; break;
    case 2: lic.pedido = s; break;
    case 3: lic.abs = siNo(s); break;
    case 4: lic.aireAcondicionado = siNo(s); break;
    case 5: lic.cantidadAirBags = rtl::LenientStrToInt(s); break;
    case 6: lic.anoModelo = s; break;
    case 7: lic.chasis = s; break;
    case 8: lic.cilindrada = s; break;
    case 9: lic.ncm = s; break;
    case 10: lic.direccionAsistida = siNo(s); break;
    case 11: lic.anoDeFabricacion = rtl::LenientStrToInt(s); break;
    case 12: lic.fechaArribo = s; break;
    // The column holds the inverse: "NO" stores AUTOMATICO, and anything else, an empty cell
    // included, stores MANUAL.
    case 13: lic.tipoDeTransmision = s == QLatin1String("NO") ? QStringLiteral("AUTOMATICO") : QStringLiteral("MANUAL"); break;
    case 14: lic.marca = s; break;
    case 15: lic.modelo = s; break;
    case 16: lic.motor = s; break;
    case 17: lic.combustible = s; break;
    case 18: lic.paisDeOrigen = rtl::LenientStrToInt(s); break;
    case 19: lic.transporte = s; break;
    case 20: lic.tipo = s; break;
    case 21: lic.tributos = s; break;
    case 22: lic.estado = s; break;
    case 23: lic.paisDeProcedencia = rtl::LenientStrToInt(s); break;
    }
}

// Both the cell's text and the result are trimmed, so a cell of only spaces reads as empty.
QString celda(const automation::Variant& sheet, int fila, int columna)
{
    return rtl::Trim(sheet.Get(QStringLiteral("Cells"), {fila, columna}).toString());
}

} // namespace

// The button is enabled again only after the rows have been read.
void TfrmPrincipal::btnProcesarClick(QObject*)
{
    btnProcesar->setEnabled(false);

    const QString archivo = rtl::Trim(txtArchivo->text());
    if (archivo.isEmpty()) {
        Funciones::AvisoError(QStringLiteral("Falta seleccionar el archivo"));
        txtArchivo->setFocus();
        return;
    }
    if (!rtl::FileExists(archivo)) {
        Funciones::AvisoError(QStringLiteral("No se pudo cargar el archivo"));
        txtArchivo->setFocus();
        return;
    }
    // The box offers only the register's names; a name it no longer holds counts as none chosen.
    TEmpresa* elegida = cboEmpresa->currentText().isEmpty() ? nullptr : buscarPorNombre(cboEmpresa->currentText());
    if (!elegida) {
        Funciones::AvisoError(QStringLiteral("No se puede procesar sin empresa seleccionada"));
        cboEmpresa->setFocus();
        return;
    }
    // Kept only after the checks above pass, so a failed attempt leaves the earlier company in
    // place.
    _empresa = elegida;

    automation::Variant XLApp = automation::CreateOleObject(QStringLiteral("Excel.Application"));
    XLApp.Put(QStringLiteral("visible"), {false});
    try {
        XLApp.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("open"), {txtArchivo->text()});
    } catch (const rtl::Exception& e) {
        Funciones::AvisoError(QStringLiteral("Se genero un problema al cargar el archivo | Ayuda: ") + e.Message());
    }

    const automation::Variant Sheet =
        XLApp.Get(QStringLiteral("Workbooks"), {1}).Get(QStringLiteral("Worksheets"), {1});
    int contador = 2;
    // The first blank chassis ends the input, so rows below a gap are never read.
    QString chasis = celda(Sheet, contador, 7);
    while (!chasis.isEmpty()) {
        TLicencia* lic = licencias->add();
        // Initialised before the columns are stored, so fields with no input column keep their
        // starting values.
        lic->inicializar();
        for (int columna = 1; columna <= 23; ++columna) guardoColumna(*lic, columna, celda(Sheet, contador, columna));
        // Generation later looks the licence up by this list text.
        lista->AddItem(chasis, {QStringLiteral("Cargado")});
        ++contador;
        chasis = celda(Sheet, contador, 7);
    }

    if (lista->Count() > 0) btnGenerar->setEnabled(true);
    btnProcesar->setEnabled(true);
    XLApp.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("close"));
}

} // namespace formPrincipal
