#pragma once
// The main window: input workbook, company, the list of chassis, destination, and the
// register operations that the company windows reach through frmPrincipal.
#include "app/Empresas.h"
#include "app/Licencias.h"

#include <QWidget>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QToolButton;

namespace ui { class TListView; }

namespace formPrincipal {

// The open dialog's settings.
struct TOpenDialog {
    QString Filter;
    QString FileName;
    bool Execute(QWidget* parent);
};

class TfrmPrincipal : public QWidget {
    Q_OBJECT
public:
    explicit TfrmPrincipal(QWidget* parent = nullptr);
    ~TfrmPrincipal() override;

    QFrame* Panel1 = nullptr;
    QFrame* Panel2 = nullptr;
    ui::TListView* lista = nullptr;
    QToolButton* btnProcesar = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* txtArchivo = nullptr;
    TOpenDialog abrir;
    QToolButton* btnArchivo = nullptr;
    QToolButton* btnGenerar = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* txtRutaDestino = nullptr;
    QToolButton* btnDirectorioDestino = nullptr;
    QLabel* Label1 = nullptr;
    QComboBox* cboEmpresa = nullptr;
    QToolButton* btnEmpresas = nullptr;

    TLicencias* licencias = nullptr;
    TEmpresas* empresas = nullptr;

    // Event handlers.
    void btnArchivoClick(QObject* Sender);
    void btnProcesarClick(QObject* Sender);
    void FormCreate(QObject* Sender);
    void FormClose(QObject* Sender);
    void btnDirectorioDestinoClick(QObject* Sender);
    void btnGenerarClick(QObject* Sender);
    void btnEmpresasClick(QObject* Sender);
    void Panel1Click(QObject* Sender);

    // The company register.
    // Stores the company whole or not at all; when nothing is stored, ERegistryException
    // names the company and the cause.
    void guardoEmpresa(const QString& nombreEmpresa, const QString& rut, const QString& ciudad,
                       const QString& direccion, const QString& pais, const QString& actividad,
                       const QString& telefono, const QString& fax);
    // True when deleted, false when there was no such company; ERegistryException naming the
    // company and the cause when the store refused.
    bool borrarEmpresa(const QString& nombre);
    void actualizarEmpresas(ui::TListView* lista);
    void listoEmpresas(ui::TListView* lista);
    void cargoComboEmpresas(QComboBox* combo);
    TEmpresa* buscarPorNombre(const QString& nombreEmpresa);
    bool empresaExiste(const QString& nombreEmpresa);

protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
};

// The one main window, set by the main routine when it creates it.
extern TfrmPrincipal* frmPrincipal;

} // namespace formPrincipal
