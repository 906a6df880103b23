/*
 * Shows the company register as a list, one row per company, and edits it through a pop-up menu.
 * crear sets frmListaEmpresas before FormCreate fills the list through frmPrincipal, so code run
 * during creation can already reach the window. "Nuevo" and "Modificar" (also a double-click) open
 * a modal edit window that is deleted when its showing ends; after a save that window reloads this
 * list through frmListaEmpresas. "Eliminar" deletes through frmPrincipal and then reloads, and
 * closing the list refills the main window's company box.
 */
#include "app/formListaEmpresas.h"

#include "app/formEmpresa.h"
#include "app/formPrincipal.h"
#include "platform/rtl/errors.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/listview.h"
#include "support/Funciones.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QVBoxLayout>

#include <memory>

namespace formListaEmpresas {

using formEmpresa::TfrmEmpresa;
using formPrincipal::frmPrincipal;

TfrmListaEmpresas* frmListaEmpresas = nullptr;

namespace {

// Shows an edit window modally and releases it when its showing ends.
void mostrarYLiberar(TfrmEmpresa* ventana)
{
    // Owning the window here deletes it once exec returns; frmEmpresa is then cleared so nothing
    // keeps pointing at the deleted window.
    std::unique_ptr<TfrmEmpresa> liberar(ventana);
    ventana->exec();
    formEmpresa::frmEmpresa = nullptr;
}

} // namespace

TfrmListaEmpresas* TfrmListaEmpresas::crear(QWidget* owner)
{
    frmListaEmpresas = new TfrmListaEmpresas(owner);
    // FormCreate runs under ui::guard: a failed register read is shown, and the window is still
    // returned, with its list empty or partly filled.
    ui::guard([] { frmListaEmpresas->FormCreate(frmListaEmpresas); });
    return frmListaEmpresas;
}

TfrmListaEmpresas::TfrmListaEmpresas(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Empresas"));
    setSizeGripEnabled(true);
    formEmpresa::prepararVentana(this, 641, 338);

    lista = new ui::TListView(this);
    lista->AddColumn(QStringLiteral("Nombre"), 150);
    for (const char* columna : {"Rut", "Actividad", "Telefono", "Pais", "Ciudad", "Direccion", "Fax"})
        lista->AddColumn(QString::fromLatin1(columna), 100);
    lista->SetGridLines(true);
    lista->SetReadOnly(true);
    lista->setSelectionMode(QAbstractItemView::SingleSelection);
    lista->setSelectionBehavior(QAbstractItemView::SelectRows);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(lista);

    pop = new QMenu(this);
    // Each menu action runs its handler under ui::guard with the action as sender; the slot copies
    // this, the action and the member pointer, so it stays valid after the constructor returns.
    const auto entrada = [this](const QString& texto, void (TfrmListaEmpresas::*handler)(QObject*)) {
        QAction* a = pop->addAction(texto);
        connect(a, &QAction::triggered, this, [this, a, handler] { ui::guard([&] { (this->*handler)(a); }); });
        return a;
    };
    Nuevo1 = entrada(QStringLiteral("Nuevo"), &TfrmListaEmpresas::Nuevo1Click);
    Modificar1 = entrada(QStringLiteral("Modificar"), &TfrmListaEmpresas::Modificar1Click);
    Eliminar1 = entrada(QStringLiteral("Eliminar"), &TfrmListaEmpresas::Eliminar1Click);
    lista->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(lista, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& p) { pop->popup(lista->viewport()->mapToGlobal(p)); });
    // A double-click does the same as "Modificar" on the selected row.
    connect(lista, &ui::TListView::DblClick, this, [this] { ui::guard([this] { Modificar1Click(lista); }); });
}

void TfrmListaEmpresas::closeEvent(QCloseEvent* e)
{
    ui::guard([this] { FormClose(this); });
    QDialog::closeEvent(e);
}

void TfrmListaEmpresas::keyPressEvent(QKeyEvent* e)
{
    // No cancel button: Escape does not close the list.
    if (e->key() == Qt::Key_Escape) {
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

void TfrmListaEmpresas::FormCreate(QObject*)
{
    frmPrincipal->listoEmpresas(lista);
}

void TfrmListaEmpresas::FormClose(QObject*)
{
    frmPrincipal->cargoComboEmpresas(frmPrincipal->cboEmpresa);
}

void TfrmListaEmpresas::Nuevo1Click(QObject*)
{
    mostrarYLiberar(TfrmEmpresa::crear(this));
}

void TfrmListaEmpresas::Modificar1Click(QObject*)
{
    // The row's first column is the company name, which is also its register key and what
    // buscarPorNombre matches exactly.
    const QTreeWidgetItem* fila = lista->Selected();
    if (!fila) return;
    const formPrincipal::TEmpresa* e = frmPrincipal->buscarPorNombre(fila->text(0));
    if (!e) return;  // the rows mirror the collection, so this does not happen
    // crear opens the window in new-company mode; the caption "Modificar Empresa" makes
    // btnGuardarClick skip the name-taken check, so saving under the same name rewrites this
    // company's key.
    TfrmEmpresa* ventana = TfrmEmpresa::crear(this);
    ventana->setWindowTitle(QStringLiteral("Modificar Empresa"));
    ventana->txtRut->setText(e->rut);
    ventana->txtNombre->setText(e->nombre);
    ventana->txtDireccion->setText(e->direccion);
    ventana->txtCiudad->setText(e->ciudad);
    ventana->txtPais->setText(e->pais);
    ventana->txtActividad->setText(e->actividad);
    ventana->txtTelefono->setText(e->telefono);
    ventana->txtFax->setText(e->fax);
    mostrarYLiberar(ventana);
}

void TfrmListaEmpresas::Eliminar1Click(QObject*)
{
    // This acts on the focused row, which is not always the selected row that "Modificar" uses.
    const QTreeWidgetItem* fila = lista->ItemFocused();
    if (!fila) return;
    // Declining leaves both the register and the list untouched.
    if (!Funciones::Advertencia_confirmacion(QStringLiteral("Esta seguro que desea eliminar esta empresa ?"))) return;
    QString fallo;
    try {
        // A false result (the company was already gone) is not reported; the reload below removes
        // its row anyway.
        frmPrincipal->borrarEmpresa(fila->text(0));
    } catch (const rtl::ERegistryException& e) {
        fallo = e.Message();
    }
    // Reloaded either way: the list shows what the register holds.
    frmPrincipal->actualizarEmpresas(lista);
    // The message comes after the reload, so the list behind it already matches the register.
    if (!fallo.isEmpty()) Funciones::AvisoError(fallo);
}

} // namespace formListaEmpresas
