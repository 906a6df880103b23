#pragma once
// The company edit window: the eight particulars of one company, saved with "Guardar".
// Its caption tells its mode: "Empresa" for a new company, "Modificar Empresa" for a change.
#include <QDialog>

class QLabel;
class QLineEdit;
class QToolButton;

namespace formEmpresa {

class TfrmEmpresa : public QDialog {
    Q_OBJECT
public:
    // Creates the window in the new-company mode and sets frmEmpresa to it.
    static TfrmEmpresa* crear(QWidget* owner);

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label8 = nullptr;
    QLineEdit* txtRut = nullptr;
    QLineEdit* txtNombre = nullptr;
    QLineEdit* txtDireccion = nullptr;
    QLineEdit* txtCiudad = nullptr;
    QLineEdit* txtPais = nullptr;
    QLineEdit* txtActividad = nullptr;
    QLineEdit* txtTelefono = nullptr;
    QLineEdit* txtFax = nullptr;
    QToolButton* btnGuardar = nullptr;

    void btnGuardarClick(QObject* Sender);

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    explicit TfrmEmpresa(QWidget* parent);
};

// The edit window while it is shown; null otherwise.
extern TfrmEmpresa* frmEmpresa;

// The look both company windows share: Tahoma 11 pixels on the button-face colour, the given
// client size, centred on the screen.
void prepararVentana(QWidget* ventana, int ancho, int alto);

} // namespace formEmpresa
