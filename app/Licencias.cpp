#include "app/Licencias.h"

namespace formPrincipal {

void TLicencia::inicializar() {}

TLicencia* TLicencias::get_por_chasis(const QString&) const { return nullptr; }

} // namespace formPrincipal
