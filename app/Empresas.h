#pragma once
// The company register as held in memory: one record per company key.
#include "platform/rtl/collection.h"

#include <QString>

namespace formPrincipal {

class TEmpresa {
public:
    QString rut;
    QString nombre;
    QString direccion;
    QString ciudad;
    QString pais;
    QString actividad;
    QString telefono;
    QString fax;
};

class TEmpresas : public rtl::TCollection<TEmpresa> {
public:
    static TEmpresas* create() { return new TEmpresas; }
    TEmpresa* add() { return Add(); }
    TEmpresa* getItem(int i) const { return Items(i); }
    // Appends every company of the register; creates nothing.
    void cargoEmpresas();
};

// The company chosen for the read under way; refers to an item of the window's collection.
extern TEmpresa* _empresa;

} // namespace formPrincipal
