#include "app/formPrincipal.h"

#include <QComboBox>

namespace formPrincipal {

TEmpresa* _empresa = nullptr;

void TEmpresas::cargoEmpresas() {}

void TfrmPrincipal::guardoEmpresa(const QString&, const QString&, const QString&, const QString&, const QString&,
                                  const QString&, const QString&, const QString&) {}
bool TfrmPrincipal::borrarEmpresa(const QString&) { return false; }
void TfrmPrincipal::actualizarEmpresas(ui::TListView*) {}
void TfrmPrincipal::listoEmpresas(ui::TListView*) {}
void TfrmPrincipal::cargoComboEmpresas(QComboBox* combo)
{
    combo->clear();
}
TEmpresa* TfrmPrincipal::buscarPorNombre(const QString&) { return nullptr; }
bool TfrmPrincipal::empresaExiste(const QString&) { return false; }
void TfrmPrincipal::btnEmpresasClick(QObject*) {}

} // namespace formPrincipal
