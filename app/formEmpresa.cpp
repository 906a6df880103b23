#include "app/formEmpresa.h"

#include "app/formListaEmpresas.h"
#include "app/formPrincipal.h"
#include "platform/registry/registry.h"
#include "platform/rtl/errors.h"
#include "platform/rtl/text.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/window.h"
#include "support/Funciones.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include <limits>
#include <QStyle>
#include <QToolButton>

namespace formEmpresa {

TfrmEmpresa* frmEmpresa = nullptr;

void prepararVentana(QWidget* ventana, int ancho, int alto)
{
    QFont fuente(QStringLiteral("Tahoma"));
    fuente.setPixelSize(11);
    ventana->setFont(fuente);
    QPalette paleta = ventana->palette();
    paleta.setColor(QPalette::Window, paleta.color(QPalette::Button));
    ventana->setPalette(paleta);
    ventana->setAutoFillBackground(true);
    ventana->resize(ancho, alto);
    ui::CenterOnScreen(ventana);
}

TfrmEmpresa* TfrmEmpresa::crear(QWidget* owner)
{
    frmEmpresa = new TfrmEmpresa(owner);
    return frmEmpresa;
}

TfrmEmpresa::TfrmEmpresa(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Empresa"));
    // A fixed single border: no resizing, no maximising.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    prepararVentana(this, 407, 264);
    setFixedSize(407, 264);

    // In tab order: box, its label, label text, top, width.
    const struct {
        QLineEdit* TfrmEmpresa::*caja;
        QLabel* TfrmEmpresa::*etiqueta;
        const char* texto;
        int arriba;
        int ancho;
    } casillas[] = {
        {&TfrmEmpresa::txtRut, &TfrmEmpresa::Label1, "RUT: ", 21, 121},
        {&TfrmEmpresa::txtNombre, &TfrmEmpresa::Label2, "Nombre: ", 48, 281},
        {&TfrmEmpresa::txtDireccion, &TfrmEmpresa::Label5, "Dirección: ", 75, 281},
        {&TfrmEmpresa::txtCiudad, &TfrmEmpresa::Label8, "Ciudad: ", 102, 281},
        {&TfrmEmpresa::txtPais, &TfrmEmpresa::Label6, "Pais: ", 129, 121},
        {&TfrmEmpresa::txtActividad, &TfrmEmpresa::Label7, "Actividad: ", 156, 281},
        {&TfrmEmpresa::txtTelefono, &TfrmEmpresa::Label3, "Telefono: ", 183, 121},
        {&TfrmEmpresa::txtFax, &TfrmEmpresa::Label4, "FAX: ", 210, 121},
    };
    QLineEdit* anterior = nullptr;
    for (const auto& c : casillas) {
        auto* caja = new QLineEdit(this);
        caja->setMaxLength(std::numeric_limits<int>::max());  // any length is stored
        caja->setGeometry(96, c.arriba, c.ancho, 21);
        auto* etiqueta = new QLabel(QString::fromUtf8(c.texto), this);
        etiqueta->move(24, c.arriba + 3);
        etiqueta->adjustSize();
        etiqueta->setBuddy(caja);
        this->*c.caja = caja;
        this->*c.etiqueta = etiqueta;
        if (anterior) setTabOrder(anterior, caja);
        anterior = caja;
    }

    btnGuardar = new QToolButton(this);
    btnGuardar->setText(QStringLiteral("Guardar"));
    btnGuardar->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    btnGuardar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    btnGuardar->setAutoRaise(true);
    btnGuardar->setFocusPolicy(Qt::NoFocus);
    btnGuardar->setGeometry(256, 183, 121, 48);
    connect(btnGuardar, &QToolButton::clicked, this, [this] { ui::guard([this] { btnGuardarClick(btnGuardar); }); });

    txtRut->setFocus();
}

void TfrmEmpresa::keyPressEvent(QKeyEvent* e)
{
    // No default and no cancel button: Enter and Escape neither save nor close the window.
    switch (e->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        e->accept();
        return;
    default:
        QDialog::keyPressEvent(e);
    }
}

namespace {

// A stored company whose key the name would open: the store matches key names without regard
// to the case of any letter, so "ñandú" saved anew would overwrite "ÑANDÚ".
bool nombreOcupado(const QString& nombre)
{
    const formPrincipal::TEmpresas* empresas = formPrincipal::frmPrincipal->empresas;
    if (formPrincipal::frmPrincipal->empresaExiste(nombre)) return true;
    for (int i = 0; i < empresas->Count(); ++i)
        if (registry::SameName(empresas->getItem(i)->nombre, nombre)) return true;
    return false;
}

} // namespace

void TfrmEmpresa::btnGuardarClick(QObject*)
{
    using formPrincipal::frmPrincipal;
    const QString nombre = rtl::UpperAZ(txtNombre->text());
    if (windowTitle() == QLatin1String("Empresa") && nombreOcupado(nombre)) {
        Funciones::AvisoError(QStringLiteral("Ya existe una empresa con ese nombre"));
        return;
    }
    if (txtNombre->text().isEmpty()) {
        Funciones::AvisoError(QStringLiteral("El Nombre no puede estar vacio"));
        return;
    }
    // The name is the company's key: a backslash would store it as nested keys, which the
    // register then reads back as another company.
    if (nombre.contains(QLatin1Char('\\'))) {
        Funciones::AvisoError(QStringLiteral("El Nombre no puede contener el caracter \"\\\""));
        return;
    }
    if (txtRut->text().isEmpty()) {
        Funciones::AvisoError(QStringLiteral("El RUT no puede estar vacio"));
        return;
    }
    try {
        frmPrincipal->guardoEmpresa(nombre, txtRut->text(), txtCiudad->text(), txtDireccion->text(),
                                    txtPais->text(), txtActividad->text(), txtTelefono->text(), txtFax->text());
    } catch (const rtl::ERegistryException& e) {
        // Nothing was stored: the window stays open with what was typed, to be saved again.
        Funciones::AvisoError(e.Message());
        return;
    }
    if (formListaEmpresas::frmListaEmpresas)
        frmPrincipal->actualizarEmpresas(formListaEmpresas::frmListaEmpresas->lista);
    close();
}

} // namespace formEmpresa
