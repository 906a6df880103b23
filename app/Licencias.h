#pragma once
// One vehicle import licence and the ordered collection of every licence read since start-up.
#include "platform/rtl/collection.h"

#include <QString>
#include <cstdint>

namespace formPrincipal {

class TLicencia {
public:
    QString rut;
    QString tipoDeLicencia;
    QString exportadorNombre;
    QString exportadorActividad;
    std::int32_t exportadorPais = 0;
    QString exportadorDireccion;
    std::int32_t exportadorTelefono = 0;
    QString exportadorCiudad;
    QString exportadorFax;
    QString ncm;
    std::int32_t paisDeProcedencia = 0;
    std::int32_t paisDeOrigen = 0;
    double fob = 0.0;
    double cif = 0.0;
    std::int32_t paisDelAcuerdo = 0;
    std::int32_t paisModoAcuerdo = 0;
    std::int32_t tga = 0;
    QString marca;
    QString modelo;
    QString cilindrada;
    QString tipoDeTransmision;
    std::int32_t direccionAsistida = 0;
    std::int32_t cantidadAirBags = 0;
    std::int32_t aireAcondicionado = 0;
    std::int32_t anoDeFabricacion = 0;
    QString detalles;
    std::int32_t abs = 0;
    QString vin;
    QString chasis;
    QString fechaArribo;
    QString motor;
    QString combustible;
    QString estado;
    QString importador;
    QString tributos;
    QString transporte;
    QString categoria;
    QString anoModelo;
    QString tipo;
    QString pedido;

    // Takes the particulars of the company chosen for the read (_empresa) and the fixed
    // defaults. Fails with EConvertError when its phone or country is not a whole number.
    void inicializar();
};

class TLicencias : public rtl::TCollection<TLicencia> {
public:
    static TLicencias* create() { return new TLicencias; }
    TLicencia* add() { return Add(); }
    TLicencia* get_item(int i) const { return Items(i); }
    // The first licence whose chassis equals the text exactly; null when none does.
    TLicencia* get_por_chasis(const QString& chasis) const;
};

} // namespace formPrincipal
