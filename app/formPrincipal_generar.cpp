#include "app/formPrincipal.h"

namespace formPrincipal {

void TfrmPrincipal::btnGenerarClick(QObject*)
{
}

} // namespace formPrincipal
