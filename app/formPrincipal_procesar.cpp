#include "app/formPrincipal.h"

namespace formPrincipal {

void TfrmPrincipal::btnProcesarClick(QObject*)
{
}

} // namespace formPrincipal
