/*
 * Builds the main window: a top panel for the workbook and the company, the chassis list, and a
 * bottom panel for the destination folder. Each button click reaches its handler through
 * ui::guard, so an exception is shown instead of leaving the event loop. Creation runs FormCreate,
 * which makes both collections, reads the destination path from the settings and loads the company
 * register into the combo box; closing writes the path back. Procesar stays disabled until a
 * workbook is chosen.
 */
#include "app/formPrincipal.h"

#include "app/iconos.h"

#include "platform/ui/dialogs.h"
#include "platform/ui/listview.h"
#include "platform/ui/window.h"
#include "support/Funciones.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace formPrincipal {

TfrmPrincipal* frmPrincipal = nullptr;

bool TOpenDialog::Execute(QWidget* parent)
{
    QString chosen;
    // On a cancel FileName keeps the previous choice and false is returned.
    if (!ui::OpenDialogExecute(parent, Filter, &chosen)) return false;
    FileName = chosen;
    return true;
}

namespace {

// A picture button worked with the mouse only.
QToolButton* speedButton(QWidget* parent, const QIcon& image, const QString& text)
{
    auto* b = new QToolButton(parent);
    b->setIcon(image);
    // NoFocus keeps these buttons out of the tab order, so only the boxes, the combo box and the
    // list take focus.
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoRaise(true);
    // Text appears beside the icon only when some is given; otherwise the button shows just the
    // icon.
    if (!text.isEmpty()) {
        b->setText(text);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    return b;
}

QLineEdit* readOnlyBox(QWidget* parent)
{
    auto* e = new QLineEdit(parent);
    // The path boxes are filled only by the file and folder dialogs, never by typing.
    e->setReadOnly(true);
    return e;
}

QIcon carpeta(QWidget* w)
{
    return w->style()->standardIcon(QStyle::SP_DirOpenIcon);
}

} // namespace

TfrmPrincipal::TfrmPrincipal(QWidget* parent) : QWidget(parent)
{
    setWindowTitle(QStringLiteral("Bruma"));
    resize(640, 480);

    Panel1 = new QFrame(this);
    Panel1->setFrameShape(QFrame::StyledPanel);
    // A QFrame has no click signal, so the filter routes mouse releases on the panel to
    // Panel1Click.
    Panel1->installEventFilter(this);
    Label2 = new QLabel(QStringLiteral("Archivo: "), Panel1);
    txtArchivo = readOnlyBox(Panel1);
    btnArchivo = speedButton(Panel1, carpeta(this), QString());
    btnProcesar = speedButton(Panel1, iconoEngranaje(), QStringLiteral("Procesar"));
    Label1 = new QLabel(QStringLiteral("Empresa:"), Panel1);
    cboEmpresa = new QComboBox(Panel1);
    // Not editable: only a company loaded from the register can be chosen.
    cboEmpresa->setEditable(false);
    cboEmpresa->setMinimumWidth(220);
    btnEmpresas = speedButton(Panel1, iconoPersona(), QString());
    auto* top = new QGridLayout(Panel1);
    top->addWidget(Label2, 0, 0);
    top->addWidget(txtArchivo, 0, 1);
    top->addWidget(btnArchivo, 0, 2);
    top->addWidget(btnProcesar, 0, 3);
    top->addWidget(Label1, 1, 0);
    top->addWidget(cboEmpresa, 1, 1);
    top->addWidget(btnEmpresas, 1, 2);
    top->setColumnStretch(1, 1);

    lista = new ui::TListView(this);
    lista->AddColumn(QStringLiteral("Chasis"), 300);
    lista->AddColumn(QStringLiteral("Accion"), 220);
    lista->SetGridLines(true);

    Panel2 = new QFrame(this);
    Panel2->setFrameShape(QFrame::StyledPanel);
    Label3 = new QLabel(QStringLiteral("Destino: "), Panel2);
    txtRutaDestino = readOnlyBox(Panel2);
    btnDirectorioDestino = speedButton(Panel2, carpeta(this), QString());
    btnGenerar = speedButton(Panel2, iconoPlanilla(), QStringLiteral("Generar"));
    auto* bottom = new QHBoxLayout(Panel2);
    bottom->addWidget(Label3);
    bottom->addWidget(txtRutaDestino, 1);
    bottom->addWidget(btnDirectorioDestino);
    bottom->addWidget(btnGenerar);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Panel1);
    layout->addWidget(lista, 1);  // the list takes up any change of size
    layout->addWidget(Panel2);

    setTabOrder(txtArchivo, cboEmpresa);
    setTabOrder(cboEmpresa, txtRutaDestino);
    setTabOrder(txtRutaDestino, lista);

    // btnArchivoClick enables Procesar once a workbook has been picked.
    btnProcesar->setEnabled(false);
    btnGenerar->setEnabled(false);
    // The filter holds one description|patterns pair, with the two patterns separated by a
    // semicolon.
    abrir.Filter = QStringLiteral("Excel Files (*.xls, *.xlsx)|*.xls;*.xlsx");

    // Builds a slot that calls the given member with the given sender under ui::guard.
    const auto handler = [this](void (TfrmPrincipal::*h)(QObject*), QObject* sender) {
        return [this, h, sender] { ui::guard([&] { (this->*h)(sender); }); };
    };
    connect(btnArchivo, &QToolButton::clicked, this, handler(&TfrmPrincipal::btnArchivoClick, btnArchivo));
    connect(btnProcesar, &QToolButton::clicked, this, handler(&TfrmPrincipal::btnProcesarClick, btnProcesar));
    connect(btnDirectorioDestino, &QToolButton::clicked, this,
            handler(&TfrmPrincipal::btnDirectorioDestinoClick, btnDirectorioDestino));
    connect(btnGenerar, &QToolButton::clicked, this, handler(&TfrmPrincipal::btnGenerarClick, btnGenerar));
    connect(btnEmpresas, &QToolButton::clicked, this, handler(&TfrmPrincipal::btnEmpresasClick, btnEmpresas));

    ui::CenterOnScreen(this);

    // A failing creation step is shown; the steps after it are skipped and the window opens.
    ui::guard([this] { FormCreate(this); });
    // Every handler works on both collections: after a failed creation they start empty.
    if (!licencias) licencias = TLicencias::create();
    if (!empresas) empresas = TEmpresas::create();
}

TfrmPrincipal::~TfrmPrincipal()
{
    // The window owns both collections; the constructor guarantees both exist by this point.
    delete licencias;
    delete empresas;
}

void TfrmPrincipal::FormCreate(QObject*)
{
    licencias = TLicencias::create();
    // The destination folder persists in the settings under section EMPRESA, key RUTA; FormClose
    // writes it back.
    txtRutaDestino->setText(Funciones::get_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA")));
    empresas = TEmpresas::create();
    empresas->cargoEmpresas();
    // The combo box starts with no company chosen.
    cargoComboEmpresas(cboEmpresa);
}

void TfrmPrincipal::FormClose(QObject*)
{
    Funciones::Set_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA"), txtRutaDestino->text());
}

void TfrmPrincipal::closeEvent(QCloseEvent* e)
{
    // The window always closes, even when writing the settings fails; the failure is only shown.
    ui::guard([this] { FormClose(this); });
    e->accept();
}

bool TfrmPrincipal::eventFilter(QObject* watched, QEvent* e)
{
    // Any mouse button's release counts; passing the event on to the base filter does not consume
    // it.
    if (watched == Panel1 && e->type() == QEvent::MouseButtonRelease)
        ui::guard([this] { Panel1Click(Panel1); });
    return QWidget::eventFilter(watched, e);
}

void TfrmPrincipal::btnArchivoClick(QObject*)
{
    // A cancelled dialog leaves the file box and the Procesar button as they were.
    if (!abrir.Execute(this)) return;
    txtArchivo->setText(abrir.FileName);
    btnProcesar->setEnabled(true);
}

void TfrmPrincipal::btnDirectorioDestinoClick(QObject*)
{
    QString folder;
    // A cancelled folder choice keeps the previous destination.
    if (ui::SelectDirectory(this, QStringLiteral("Seleccione la carpeta PDF"), &folder))
        txtRutaDestino->setText(folder);
}

// Has no body: releases on the top panel reach it through eventFilter and have no effect.
void TfrmPrincipal::Panel1Click(QObject*)
{
}

} // namespace formPrincipal
