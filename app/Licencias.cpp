#include "app/Licencias.h"

#include "app/Empresas.h"
#include "platform/rtl/text.h"

namespace formPrincipal {

void TLicencia::inicializar()
{
    // Company first, in this order: a phone or country that is not a whole number stops here,
    // leaving what was copied before it.
    rut = _empresa->rut;
    exportadorNombre = _empresa->nombre;
    exportadorTelefono = rtl::StrToInt(_empresa->telefono);
    exportadorFax = _empresa->fax;
    exportadorDireccion = _empresa->direccion;
    exportadorPais = rtl::StrToInt(_empresa->pais);
    exportadorActividad = _empresa->actividad;
    exportadorCiudad = _empresa->ciudad;
    tipoDeLicencia = QStringLiteral("TL1");

    ncm.clear();
    paisDeProcedencia = 276;
    paisDeOrigen = 276;
    fob = 0.0;
    cif = 0.0;
    paisDelAcuerdo = 0;
    paisModoAcuerdo = 0;
    tga = 0;
    marca.clear();
    modelo.clear();
    cilindrada.clear();
    tipoDeTransmision.clear();
    direccionAsistida = 0;
    cantidadAirBags = 0;
    aireAcondicionado = 0;
    anoDeFabricacion = 0;
    detalles.clear();
    abs = 0;
    vin.clear();
    chasis.clear();
    fechaArribo.clear();
    motor.clear();
    combustible.clear();
    estado.clear();
    importador.clear();
    tributos.clear();
    transporte.clear();
    categoria = QStringLiteral("m1a");
    anoModelo.clear();
    tipo.clear();
    pedido.clear();
}

TLicencia* TLicencias::get_por_chasis(const QString& chasis) const
{
    // A miss (a line whose text the user edited in place) gives no licence rather than the
    // last one visited, whose data would go out under another vehicle's line.
    for (int contador = 0; contador < Count(); ++contador) {
        TLicencia* lic = get_item(contador);
        if (lic->chasis == chasis) return lic;
    }
    return nullptr;
}

} // namespace formPrincipal
