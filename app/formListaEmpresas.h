#pragma once
// The company list window: every company of the register, with "Nuevo", "Modificar" and
// "Eliminar" in its pop-up menu. Closing it refills the main window's company box.
#include <QDialog>

class QAction;
class QMenu;

namespace ui { class TListView; }

namespace formListaEmpresas {

class TfrmListaEmpresas : public QDialog {
    Q_OBJECT
public:
    // Creates the window, sets frmListaEmpresas to it, then runs FormCreate.
    static TfrmListaEmpresas* crear(QWidget* owner);

    ui::TListView* lista = nullptr;
    QMenu* pop = nullptr;
    QAction* Nuevo1 = nullptr;
    QAction* Modificar1 = nullptr;
    QAction* Eliminar1 = nullptr;

    void FormCreate(QObject* Sender);
    void FormClose(QObject* Sender);
    void Nuevo1Click(QObject* Sender);
    void Modificar1Click(QObject* Sender);
    void Eliminar1Click(QObject* Sender);

protected:
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    explicit TfrmListaEmpresas(QWidget* parent);
};

// The list window while it is shown; null otherwise.
extern TfrmListaEmpresas* frmListaEmpresas;

} // namespace formListaEmpresas
