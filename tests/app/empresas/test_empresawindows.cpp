// The company windows, driven through their real controls offscreen: the list window opened
// from the main window, its pop-up entries and double click, and the edit window's "Guardar".
#include "registro.h"

#include "app/formEmpresa.h"
#include "app/formListaEmpresas.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/listview.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <map>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using formEmpresa::TfrmEmpresa;
using formListaEmpresas::TfrmListaEmpresas;
using namespace registro;

namespace {

// Read only by storeThatCannotBeWritten: false when unshare or the private remount in main fails,
// and then the read-only mount and full disk rows are skipped.
bool canMount = false;  // set in main, before any thread starts

// Bumped by every test, so a wait left over from a failed test stops.
int generation = 0;

// Runs fn on the next window of class W once it is the active modal window; closes the window
// afterwards if fn left it open, so a failing check never leaves a modal loop running.
template <class W>
void whenModal(std::function<void(W*)> fn, int gen = generation)
{
    // Polls every 5 ms, re-arming itself until a visible modal window of class W is active, so it
    // can be armed before the action that opens the window and fire inside that window's own modal
    // loop.
    QTimer::singleShot(5, [fn, gen] {
        // gen is fixed when the wait is armed; cleanup bumps generation, so a chain still polling
        // for a window that never opened in an earlier test stops instead of acting on a later
        // test's window.
        if (gen != generation) return;
        W* w = qobject_cast<W*>(QApplication::activeModalWidget());
        if (!w || !w->isVisible()) {
            whenModal<W>(fn, gen);
            return;
        }
        // The QPointer lets the guard see whether fn closed or deleted the window before the guard
        // runs.
        QPointer<W> alive(w);
        // The guard also runs when a failing QVERIFY returns early from fn, so the modal loop
        // always ends and the outer call can go on.
        const auto closeLeftOpen = qScopeGuard([alive] {
            if (alive && alive->isVisible()) alive->close();
        });
        fn(w);
    });
}

// Opens the list window with the real company button and runs fn on it while it is shown.
void conLista(formPrincipal::TfrmPrincipal* frm, std::function<void(TfrmListaEmpresas*)> fn)
{
    // The wait must be armed before the click, because the list runs its own modal loop inside the
    // click; ran is read only after that loop has ended and the click has returned.
    bool ran = false;
    whenModal<TfrmListaEmpresas>([&](TfrmListaEmpresas* l) {
        ran = true;
        fn(l);
    });
    QTest::mouseClick(frm->btnEmpresas, Qt::LeftButton);
    QVERIFY2(ran, "the company list did not open");
}

// Text of column 0 of each row, in list order.
QStringList filas(const ui::TListView* lista)
{
    QStringList out;
    for (int i = 0; i < lista->Count(); ++i) out << lista->Item(i)->text(0);
    return out;
}

// takeShown drains the recorded dialogs, so each call returns only the messages shown since the
// last one.
QStringList mensajes()
{
    QStringList out;
    for (const auto& s : ui::testing::takeShown()) out << s.text;
    return out;
}

// Fills the eight boxes in the order of the trailing comment; value(i) gives an empty string past
// the end, so llenar(e, {"  ", "   "}) sets RUT and name and clears the other six.
void llenar(TfrmEmpresa* e, const QStringList& v)  // rut, nombre, direccion, ciudad, pais, actividad, telefono, fax
{
    QLineEdit* boxes[] = {e->txtRut, e->txtNombre, e->txtDireccion, e->txtCiudad,
                          e->txtPais, e->txtActividad, e->txtTelefono, e->txtFax};
    for (int i = 0; i < 8; ++i) boxes[i]->setText(v.value(i));
}

void doubleClickRow(ui::TListView* lista, QTreeWidgetItem* item)
{
    // With no item the point is x 10, 5 pixels above the viewport's bottom, which lies below the
    // rows when the list holds only a few.
    const QPoint p = item ? lista->visualItemRect(item).center()
                          : QPoint(10, lista->viewport()->height() - 5);  // below the last row
    QTest::mouseDClick(lista->viewport(), Qt::LeftButton, {}, p);
}

// What keeps the store from being written, as a user meets it, until quitar() or the end:
// "permisos", a store its user may only read (root, whom permissions do not stop, acts as
// another user meanwhile); "montaje", its folder mounted read-only; "disco lleno", its folder on
// a small disk of its own, filled up to the room given to poner().
class Impedimento {
public:
    // For a full disk, mounts that disk on the store's folder: do it before anything is stored.
    explicit Impedimento(const QString& tipo)
        : tipo_(tipo), store_(QFile::encodeName(registry::StorePath(registry::HKEY_CURRENT_USER))),
          dir_(QFile::encodeName(QFileInfo(registry::StorePath(registry::HKEY_CURRENT_USER)).absolutePath())),
          relleno_(dir_ + "/relleno")
    {
        // Only the full disk case mounts, in the constructor, so the store is later created on the
        // 1 MiB tmpfs rather than on the real disk.
        if (tipo_ == QLatin1String("disco lleno"))
            montado_ = ::mount("tmpfs", dir_.constData(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    }
    // MNT_DETACH unmounts even if something still holds a file open on the mount.
    ~Impedimento()
    {
        quitar();
        if (montado_) ::umount2(dir_.constData(), MNT_DETACH);
    }
    bool montado() const { return montado_; }

    // libre, the bytes left free, matters only for the full disk case.
    void poner(qint64 libre)
    {
        if (tipo_ == QLatin1String("permisos")) {
            ::chmod(store_.constData(), 0444);
            ::chmod(dir_.constData(), 0555);
            // As root, chmod alone would not stop writes, so the effective user becomes 65534;
            // comoOtro_ records it so quitar can switch back.
            comoOtro_ = ::geteuid() == 0 && ::seteuid(65534) == 0;
        } else if (tipo_ == QLatin1String("montaje")) {
            // Binds the folder onto itself first: a bind mount only becomes read-only through the
            // later MS_REMOUNT with MS_RDONLY.
            soloLectura_ = ::mount(dir_.constData(), dir_.constData(), nullptr, MS_BIND, nullptr) == 0;
            // soloLectura_ is set before this check so quitar undoes the bind even if the remount
            // below fails.
            QVERIFY(soloLectura_);
            QVERIFY(::mount(nullptr, dir_.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0);
        } else {
            struct statvfs fs = {};
            QVERIFY(::statvfs(dir_.constData(), &fs) == 0);
            // Fills all free space but libre; for example, with 900 KiB free and libre 48 KiB, 852
            // KiB is reserved; with libre 0 every free block is taken.
            const qint64 relleno = qint64(fs.f_bavail) * qint64(fs.f_frsize) - libre;
            const int fd = ::open(relleno_.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(fd >= 0);
            // posix_fallocate reserves real blocks, unlike a sparse file; it returns an error
            // number instead of setting errno, hence the compare with 0.
            const int r = ::posix_fallocate(fd, 0, relleno);
            ::close(fd);
            QCOMPARE(r, 0);
        }
    }
    // Safe to call twice, as storeThatCannotBeWritten does: each flag is cleared once its step is
    // undone.
    void quitar()
    {
        // The effective user goes back to root before the chmod calls, which user 65534 could not
        // make on the store's files.
        if (comoOtro_) QVERIFY(::seteuid(0) == 0);
        comoOtro_ = false;
        if (tipo_ == QLatin1String("permisos")) {
            ::chmod(dir_.constData(), 0700);
            ::chmod(store_.constData(), 0600);
        }
        if (soloLectura_) ::umount2(dir_.constData(), MNT_DETACH);
        soloLectura_ = false;
        // Removing the filler frees the space at once; the tmpfs itself goes only with the
        // destructor.
        if (montado_) ::unlink(relleno_.constData());
    }

private:
    QString tipo_;
    // store_ and dir_ hold the store file and its folder as encoded file names for the system
    // calls.
    QByteArray store_;
    QByteArray dir_;
    QByteArray relleno_;
    // True only when the constructor's tmpfs mount succeeded.
    bool montado_ = false;
    // True while the read-only bind mount from poner is in place.
    bool soloLectura_ = false;
    bool comoOtro_ = false;
};

// Every company key with its values, as the store holds them.
QMap<QString, QMap<QString, QString>> guardado()
{
    // Keyed by company name, so a comparison catches an added, removed or changed key or value.
    QMap<QString, QMap<QString, QString>> v;
    for (const QString& n : claves()) v.insert(n, valores(kEmpresas + '\\' + n));
    return v;
}

} // namespace

class TestEmpresaWindows : public QObject {
    Q_OBJECT

    std::unique_ptr<Escenario> esc;

    // Companies are written before the main window opens because they reach its collection only at
    // a load; each gets RUT "rut <name>" and PAIS "858". The window is shown so its button can be
    // clicked.
    formPrincipal::TfrmPrincipal* abrirCon(const QStringList& empresas)
    {
        for (const QString& n : empresas) escribirEmpresa(n, {{"RUT", "rut " + n}, {"PAIS", "858"}});
        auto* frm = esc->abrir();
        frm->show();
        return frm;
    }

private slots:
    void init() { esc = std::make_unique<Escenario>(); }
    void cleanup()
    {
        // Bumped before the scenario goes, so waits still armed by this test stop polling.
        ++generation;
        esc.reset();
    }

    void editWindowLayout_data()
    {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("etiqueta");
        QTest::addColumn<int>("arriba");
        QTest::addColumn<int>("ancho");
        // Rows are 27 pixels apart, from 21 to 210; the short boxes are 121 wide, the long ones
        // 281.
        QTest::newRow("txtRut") << 0 << "RUT: " << 21 << 121;
        QTest::newRow("txtNombre") << 1 << "Nombre: " << 48 << 281;
        QTest::newRow("txtDireccion") << 2 << "Dirección: " << 75 << 281;
        QTest::newRow("txtCiudad") << 3 << "Ciudad: " << 102 << 281;
        QTest::newRow("txtPais") << 4 << "Pais: " << 129 << 121;
        QTest::newRow("txtActividad") << 5 << "Actividad: " << 156 << 281;
        QTest::newRow("txtTelefono") << 6 << "Telefono: " << 183 << 121;
        QTest::newRow("txtFax") << 7 << "FAX: " << 210 << 121;
    }
    // Each box where the layout puts it, its label three pixels lower at x 24, in tab order;
    // the window's own size and the "Guardar" button.
    void editWindowLayout()
    {
        QFETCH(int, tab);
        QFETCH(QString, etiqueta);
        QFETCH(int, arriba);
        QFETCH(int, ancho);
        esc->abrir();
        std::unique_ptr<TfrmEmpresa> e(TfrmEmpresa::crear(nullptr));
        // The unique_ptr owns this window; the global is cleared so it never refers to it once
        // deleted.
        formEmpresa::frmEmpresa = nullptr;
        // Pointers to members keyed by data tag; the label numbers do not follow the box order, so
        // each pairing is spelled out.
        const std::map<QString, std::pair<QLineEdit* TfrmEmpresa::*, QLabel* TfrmEmpresa::*>> controles = {
            {"txtRut", {&TfrmEmpresa::txtRut, &TfrmEmpresa::Label1}},
            {"txtNombre", {&TfrmEmpresa::txtNombre, &TfrmEmpresa::Label2}},
            {"txtDireccion", {&TfrmEmpresa::txtDireccion, &TfrmEmpresa::Label5}},
            {"txtCiudad", {&TfrmEmpresa::txtCiudad, &TfrmEmpresa::Label8}},
            {"txtPais", {&TfrmEmpresa::txtPais, &TfrmEmpresa::Label6}},
            {"txtActividad", {&TfrmEmpresa::txtActividad, &TfrmEmpresa::Label7}},
            {"txtTelefono", {&TfrmEmpresa::txtTelefono, &TfrmEmpresa::Label3}},
            {"txtFax", {&TfrmEmpresa::txtFax, &TfrmEmpresa::Label4}},
        };
        // The data tag of each row is the box's member name, e.g. "txtCiudad".
        const auto& [caja, rotulo] = controles.at(QString::fromLatin1(QTest::currentDataTag()));
        QLineEdit* box = e.get()->*caja;
        QLabel* label = e.get()->*rotulo;
        // For txtDireccion: box at 96,75 sized 281x21, label at 24,78.
        QCOMPARE(box->geometry(), QRect(96, arriba, ancho, 21));
        QCOMPARE(label->pos(), QPoint(24, arriba + 3));
        QCOMPARE(label->text(), etiqueta);

        QList<QLineEdit*> orden{e->txtRut};  // the boxes as Tab reaches them
        // Walks the focus chain once round from txtRut back to it, keeping only line edits; the
        // button and labels are skipped, so an index is the box's place in Tab order.
        for (QWidget* w = e->txtRut->nextInFocusChain(); w != e->txtRut; w = w->nextInFocusChain())
            if (auto* l = qobject_cast<QLineEdit*>(w)) orden << l;
        QCOMPARE(orden.indexOf(box), tab);
        QCOMPARE(orden.size(), 8);

        QCOMPARE(e->size(), QSize(407, 264));
        // Equal minimum and maximum mean the window cannot be resized.
        QCOMPARE(e->minimumSize(), e->maximumSize());
        QCOMPARE(e->btnGuardar->geometry(), QRect(256, 183, 121, 48));
        QCOMPARE(e->btnGuardar->text(), QStringLiteral("Guardar"));
        QCOMPARE(e->font().family(), QStringLiteral("Tahoma"));
        QCOMPARE(e->font().pixelSize(), 11);
    }

    void windowsOpenCentredWithTheirFrame_data()
    {
        QTest::addColumn<QString>("ventana");
        QTest::addColumn<QSize>("cliente");  // invalid: the layout fixes none
        QTest::newRow("main window") << "Bruma" << QSize();
        QTest::newRow("company list") << "Empresas" << QSize(641, 338);
        QTest::newRow("company edit") << "Empresa" << QSize(407, 264);
    }
    // Each window, as it opens through the real buttons, stands centred on the screen with its
    // frame, not with its client area.
    void windowsOpenCentredWithTheirFrame()
    {
        QFETCH(QString, ventana);
        QFETCH(QSize, cliente);
        auto* frm = abrirCon({"ALFA"});
        QRect marco, area;
        // QVERIFY in the lambda returns only from the lambda; a failure still fails the test once
        // the call returns.
        const auto medir = [&](QWidget* w) {
            QVERIFY(QTest::qWaitForWindowExposed(w));
            marco = w->frameGeometry();
            area = w->geometry();
            QCOMPARE(w->windowTitle(), ventana);
        };
        if (ventana == QLatin1String("Bruma")) {
            medir(frm);
        } else {
            conLista(frm, [&](TfrmListaEmpresas* l) {
                if (ventana == QLatin1String("Empresas")) {
                    medir(l);
                } else {
                    // Armed before the trigger, because Nuevo runs the edit window modally inside
                    // it; whenModal closes it after measuring.
                    whenModal<TfrmEmpresa>([&](TfrmEmpresa* e) { medir(e); });
                    l->Nuevo1->trigger();
                }
                l->close();
            });
        }
        if (cliente.isValid()) QCOMPARE(area.size(), cliente);
        // A frame equal to the client area would mean there is no frame, and the centring check
        // would not tell frame from client area apart.
        QVERIFY2(marco.contains(area) && marco != area, "the window has no frame to centre");
        const QPoint centro = QGuiApplication::primaryScreen()->availableGeometry().center();
        // One pixel of slack allows for halving odd sizes, e.g. a frame 651 wide has its centre
        // 325.5 pixels in.
        QVERIFY2((marco.center() - centro).manhattanLength() <= 1,
                 qPrintable(QStringLiteral("frame %1,%2 %3x%4 off the centre %5,%6")
                                .arg(marco.x()).arg(marco.y()).arg(marco.width()).arg(marco.height())
                                .arg(centro.x()).arg(centro.y())));
    }

    void listShowsTheCollectionAndClosingLeavesNoChoice()
    {
        auto* frm = abrirCon({"ALFA", "BETA"});
        // A choice in the main box, to show that closing the list clears it.
        frm->cboEmpresa->setCurrentIndex(1);
        escribirEmpresa(QStringLiteral("CERO"));  // stored after the load: not in the collection

        QPointer<TfrmListaEmpresas> ventana;
        bool mientras = false;  // frmListaEmpresas is the window while it is shown
        QStringList columnas, entradas, contenido;
        QList<int> anchos;
        bool llenaLaVentana = false;
        conLista(frm, [&](TfrmListaEmpresas* l) {
            ventana = l;
            // The global is checked while the window is shown; after closing it must be null
            // again.
            mientras = formListaEmpresas::frmListaEmpresas == l;
            llenaLaVentana = l->lista->geometry() == l->rect();
            for (int c = 0; c < l->lista->columnCount(); ++c) {
                columnas << l->lista->headerItem()->text(c);
                anchos << l->lista->columnWidth(c);
            }
            for (const QAction* a : l->pop->actions()) entradas << a->text();
            contenido = filas(l->lista);
            // Column 1 holds the RUT and column 4 the country, as the header order checked below.
            QCOMPARE(l->lista->Item(0)->text(1), QStringLiteral("rut ALFA"));
            QCOMPARE(l->lista->Item(0)->text(4), QStringLiteral("858"));
            QCOMPARE(l->windowTitle(), QStringLiteral("Empresas"));
            l->close();
        });
        QVERIFY(mientras);
        QCOMPARE(columnas, QStringList({"Nombre", "Rut", "Actividad", "Telefono", "Pais", "Ciudad", "Direccion", "Fax"}));
        QCOMPARE(anchos, QList<int>({150, 100, 100, 100, 100, 100, 100, 100}));
        QVERIFY(llenaLaVentana);
        QCOMPARE(entradas, QStringList({"Nuevo", "Modificar", "Eliminar"}));
        QCOMPARE(contenido, QStringList({"ALFA", "BETA"}));
        // The window was deleted on closing, not just hidden.
        QVERIFY(ventana.isNull());  // released
        QCOMPARE(formListaEmpresas::frmListaEmpresas, nullptr);
        // The box is refilled from the loaded collection, not from the store, so CERO stays out
        // and nothing is chosen.
        QCOMPARE(frm->cboEmpresa->count(), 2);
        QCOMPARE(frm->cboEmpresa->currentIndex(), -1);
        QCOMPARE(frm->cboEmpresa->currentText(), QString());
        QVERIFY(mensajes().isEmpty());
    }

    void newCompanyIsStoredUpperCasedAndListed()
    {
        auto* frm = abrirCon({"BETA"});
        QPointer<TfrmEmpresa> edit;
        bool mientras = false;  // frmEmpresa is the window while it is shown
        QString titulo;
        QStringList antes, despues;
        conLista(frm, [&](TfrmListaEmpresas* l) {
            whenModal<TfrmEmpresa>([&](TfrmEmpresa* e) {
                edit = e;
                mientras = formEmpresa::frmEmpresa == e;
                titulo = e->windowTitle();
                // Lower-case name with accents, a trailing blank in the address and an empty fax.
                llenar(e, {"2190", "ñandú sa", "Calle 1 ", "Salto", "uy", "Ventas", "099 123", ""});
                QTest::mouseClick(e->btnGuardar, Qt::LeftButton);
                // A successful save hides the window at once, before the list goes on.
                QVERIFY(!e->isVisible());
            });
            antes = filas(l->lista);
            l->Nuevo1->trigger();
            despues = filas(l->lista);
            l->close();
        });
        QCOMPARE(titulo, QStringLiteral("Empresa"));
        QVERIFY(mientras);
        QVERIFY(edit.isNull());
        QCOMPARE(formEmpresa::frmEmpresa, nullptr);
        QVERIFY(mensajes().isEmpty());
        // Only a to z are upper-cased; every box is stored as typed, none is checked.
        const QString clave = QStringLiteral("ñANDú SA");
        // The name is the key and is not stored as a value; the empty fax is still stored as an
        // empty value.
        const QMap<QString, QString> esperado = {{"RUT", "2190"}, {"DIRECCION", "Calle 1 "}, {"CIUDAD", "Salto"},
                                                 {"PAIS", "uy"}, {"ACTIVIDAD", "Ventas"}, {"TELEFONO", "099 123"},
                                                 {"FAX", ""}};
        QCOMPARE(valores(kEmpresas + '\\' + clave), esperado);
        QCOMPARE(antes, QStringList({"BETA"}));
        // The list is reloaded after the save, so the new key shows in the order the store lists
        // it.
        QCOMPARE(despues, QStringList({"BETA", clave}));
        // The main box, refilled on closing, now holds BETA and the new company, with no choice.
        QCOMPARE(frm->cboEmpresa->count(), 2);
        QCOMPARE(frm->cboEmpresa->currentIndex(), -1);
    }

    void blankNameAndRutAreStoredAsTyped()
    {
        auto* frm = abrirCon({});
        conLista(frm, [&](TfrmListaEmpresas* l) {
            whenModal<TfrmEmpresa>([&](TfrmEmpresa* e) {
                // Only RUT and name are set, to blanks; the other six boxes are emptied.
                llenar(e, {"  ", "   "});
                QTest::mouseClick(e->btnGuardar, Qt::LeftButton);
            });
            l->Nuevo1->trigger();
            l->close();
        });
        QVERIFY(mensajes().isEmpty());
        // Blanks are not trimmed, so the key is the three spaces.
        QCOMPARE(claves(), QStringList({"   "}));
        QCOMPARE(valores(kEmpresas + QStringLiteral("\\   ")).value("RUT"), QStringLiteral("  "));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("nombre");
        QTest::addColumn<QString>("rut");
        QTest::addColumn<QString>("mensaje");
        // A stored name in another case is refused, accented letters included, though storing
        // upper-cases only a to z and the register's lookup is exact.
        QTest::newRow("same name in lower case") << "alfa" << "9" << "Ya existe una empresa con ese nombre";
        QTest::newRow("accented letters in another case") << "ñandú sa" << "9" << "Ya existe una empresa con ese nombre";
        // With both empty only the name message appears, so the name is checked before the RUT.
        QTest::newRow("name and RUT empty") << "" << "" << "El Nombre no puede estar vacio";
        QTest::newRow("RUT empty") << "GAMMA" << "" << "El RUT no puede estar vacio";
        // A backslash anywhere in the name is refused; the store uses it to separate key levels,
        // as kEmpresas + '\\' + name shows.
        QTest::newRow("backslash") << "GAMMA\\SUR" << "9" << "El Nombre no puede contener el caracter \"\\\"";
        QTest::newRow("backslash alone") << "\\" << "9" << "El Nombre no puede contener el caracter \"\\\"";
    }
    void refusals()
    {
        QFETCH(QString, nombre);
        QFETCH(QString, rut);
        QFETCH(QString, mensaje);
        // Stored upper-cased so the lower-case rows above differ from them only in case.
        const QStringList guardadas{"ALFA", "ÑANDÚ SA"};
        auto* frm = abrirCon(guardadas);
        // Compares the values of every key in store order, so any value written by a refused save
        // shows up.
        const auto guardado = [] {
            QList<QMap<QString, QString>> v;
            for (const QString& n : claves()) v << valores(kEmpresas + '\\' + n);
            return v;
        };
        const auto antes = guardado();
        bool abiertaTrasRechazo = false;
        QStringList textos;
        conLista(frm, [&](TfrmListaEmpresas* l) {
            whenModal<TfrmEmpresa>([&](TfrmEmpresa* e) {
                llenar(e, {rut, nombre});
                QTest::mouseClick(e->btnGuardar, Qt::LeftButton);
                // After the refusal the window must still be open with both boxes as typed.
                abiertaTrasRechazo = e->isVisible() && e->txtNombre->text() == nombre && e->txtRut->text() == rut;
                // Closing here keeps the refusal from being retried; nothing is stored on closing.
                e->close();
            });
            l->Nuevo1->trigger();
            l->close();
        });
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, mensaje);
        QCOMPARE(shown[0].type, ui::TMsgDlgType::mtError);
        QCOMPARE(shown[0].buttons, int(ui::mbOK));
        QVERIFY(abiertaTrasRechazo);
        QCOMPARE(claves(), guardadas);
        QCOMPARE(guardado(), antes);
    }

    void closeBoxEnterAndEscapeStoreNothing()
    {
        auto* frm = abrirCon({"ALFA"});
        bool abiertaTrasTeclas = false;
        QStringList despues;
        conLista(frm, [&](TfrmListaEmpresas* l) {
            whenModal<TfrmEmpresa>([&](TfrmEmpresa* e) {
                llenar(e, {"1", "NUEVA"});
                // Return and Enter in the boxes and Escape neither save nor close the window;
                // closing it afterwards stores nothing.
                QTest::keyClick(e->txtNombre, Qt::Key_Return);
                QTest::keyClick(e->txtRut, Qt::Key_Enter);
                QTest::keyClick(e->txtNombre, Qt::Key_Escape);
                abiertaTrasTeclas = e->isVisible();
                e->close();
            });
            l->Nuevo1->trigger();
            despues = filas(l->lista);
            l->close();
        });
        QVERIFY(abiertaTrasTeclas);
        QVERIFY(mensajes().isEmpty());
        QCOMPARE(despues, QStringList({"ALFA"}));
        QCOMPARE(claves(), QStringList({"ALFA"}));
    }

    void changeModeSavesUnderTheNameInTheBox_data()
    {
        QTest::addColumn<QString>("nombre");
        QTest::addColumn<QStringList>("claves");
        // In change mode the name in the box picks the key: "beta" is upper-cased onto BETA and
        // overwrites it, "ALFA 2" creates a key, and ALFA stays in both cases.
        QTest::newRow("same name: its values replaced") << "ALFA" << QStringList({"ALFA", "BETA"});
        QTest::newRow("another stored name: both kept") << "beta" << QStringList({"ALFA", "BETA"});
        QTest::newRow("a new name: old one kept") << "ALFA 2" << QStringList({"ALFA", "ALFA 2", "BETA"});
    }
    void changeModeSavesUnderTheNameInTheBox()
    {
        QFETCH(QString, nombre);
        QFETCH(QStringList, claves);
        // abrirCon then adds RUT and PAIS to ALFA, so it holds four values, as cajas below shows.
        escribirEmpresa(QStringLiteral("ALFA"), {{"CIUDAD", "Salto"}, {"FAX", "77"}});
        auto* frm = abrirCon({"ALFA", "BETA"});
        QString titulo;
        QStringList cajas, despues;
        conLista(frm, [&](TfrmListaEmpresas* l) {
            whenModal<TfrmEmpresa>([&](TfrmEmpresa* e) {
                titulo = e->windowTitle();
                for (QLineEdit* b : {e->txtRut, e->txtNombre, e->txtDireccion, e->txtCiudad, e->txtPais,
                                     e->txtActividad, e->txtTelefono, e->txtFax})
                    cajas << b->text();
                e->txtNombre->setText(nombre);
                e->txtRut->setText(QStringLiteral("nuevo rut"));
                QTest::mouseClick(e->btnGuardar, Qt::LeftButton);
            });
            // Double clicking the first row opens the edit window in change mode for ALFA.
            doubleClickRow(l->lista, l->lista->Item(0));
            despues = filas(l->lista);
            l->close();
        });
        QVERIFY(mensajes().isEmpty());
        QCOMPARE(titulo, QStringLiteral("Modificar Empresa"));
        // Boxes in the order rut, name, address, city, country, activity, phone, fax; values ALFA
        // lacks show empty.
        QCOMPARE(cajas, QStringList({"rut ALFA", "ALFA", "", "Salto", "858", "", "", "77"}));
        QCOMPARE(registro::claves(), claves);
        QCOMPARE(despues, claves);
        const QString guardada = kEmpresas + '\\' + nombre.toUpper();
        QCOMPARE(valores(guardada).value("RUT"), QStringLiteral("nuevo rut"));
        // The city was not edited, so the value loaded into its box is saved again.
        QCOMPARE(valores(guardada).value("CIUDAD"), QStringLiteral("Salto"));
        // Saving under another name copies, it does not rename: ALFA keeps its own RUT.
        if (nombre != QLatin1String("ALFA"))
            QCOMPARE(valores(kEmpresas + QStringLiteral("\\ALFA")).value("RUT"), QStringLiteral("rut ALFA"));
    }

    void noSelectionOrNoFocusDoesNothing()
    {
        auto* frm = abrirCon({"ALFA", "BETA"});
        int editWindows = 0;
        QStringList despues;
        conLista(frm, [&](TfrmListaEmpresas* l) {
            // Any edit window that opens is counted and closed.
            std::function<void(TfrmEmpresa*)> contar = [&](TfrmEmpresa* e) {
                ++editWindows;
                e->close();
                whenModal<TfrmEmpresa>(contar);
            };
            whenModal<TfrmEmpresa>(contar);
            // The list holding the keyboard focus, as right after opening, has no focused row yet.
            l->activateWindow();
            // Focus with a Tab reason, as when the list is reached by keyboard, without making any
            // row current.
            l->lista->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(l->lista->hasFocus());
            QVERIFY(!l->lista->Selected());
            QVERIFY(!l->lista->ItemFocused());
            // With no focused row, Modificar, a double click on empty space and Eliminar each do
            // nothing, ask nothing and open no window.
            l->Modificar1->trigger();
            doubleClickRow(l->lista, nullptr);
            QVERIFY(!l->lista->ItemFocused());
            l->Eliminar1->trigger();
            despues = filas(l->lista);
            l->close();
        });
        QCOMPARE(editWindows, 0);
        QVERIFY(mensajes().isEmpty());  // nothing asked
        QCOMPARE(despues, QStringList({"ALFA", "BETA"}));
        QCOMPARE(claves(), QStringList({"ALFA", "BETA"}));
    }

    void deleteTakesTheFocusedRowAfterConfirmation_data()
    {
        QTest::addColumn<int>("respuesta");
        QTest::addColumn<QStringList>("quedan");
        // OK deletes the focused BETA; No keeps all three.
        QTest::newRow("OK") << int(ui::mrOk) << QStringList({"ALFA", "GAMMA"});
        QTest::newRow("No") << int(ui::mrNo) << QStringList({"ALFA", "BETA", "GAMMA"});
    }
    void deleteTakesTheFocusedRowAfterConfirmation()
    {
        QFETCH(int, respuesta);
        QFETCH(QStringList, quedan);
        auto* frm = abrirCon({"ALFA", "BETA", "GAMMA"});
        QStringList despues, combo;
        conLista(frm, [&](TfrmListaEmpresas* l) {
            l->lista->setCurrentItem(l->lista->Item(0));                                    // selected
            // NoUpdate moves the focused row to BETA while leaving ALFA selected, so the result
            // shows which of the two Eliminar uses.
            l->lista->setCurrentItem(l->lista->Item(1), 0, QItemSelectionModel::NoUpdate);  // focused
            QCOMPARE(l->lista->Selected(), l->lista->Item(0));
            // Queues the reply for the next question dialog.
            ui::testing::answer(respuesta);
            l->Eliminar1->trigger();
            despues = filas(l->lista);
            for (int i = 0; i < frm->cboEmpresa->count(); ++i) combo << frm->cboEmpresa->itemText(i);
            l->close();
        });
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].text, QStringLiteral("Esta seguro que desea eliminar esta empresa ?"));
        QCOMPARE(shown[0].type, ui::TMsgDlgType::mtWarning);
        QCOMPARE(shown[0].buttons, int(ui::mbNo | ui::mbOK));
        // OK is the default button, so the question is answered yes by Enter.
        QCOMPARE(shown[0].defaultButton, int(ui::mbOK));
        QCOMPARE(despues, quedan);
        QCOMPARE(claves(), quedan);
        QCOMPARE(combo, QStringList({"ALFA", "BETA", "GAMMA"}));  // refilled only when the list closes
        // On closing the box is refilled from the collection reloaded by the delete.
        QCOMPARE(frm->cboEmpresa->count(), quedan.size());
    }

    void storeThatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("impedimento");
        QTest::addColumn<QString>("accion");  // "nueva", "cambio" (of ALFA) or "eliminar" (BETA)
        QTest::addColumn<QString>("mensaje");
        const QString permiso = QStringLiteral("no tiene permiso de escritura");
        const QString montaje = QStringLiteral("el sistema de archivos es de solo lectura");
        const QString lleno = QStringLiteral("no queda espacio en el disco");
        const QString guardar = QStringLiteral("No se pudo guardar la empresa \"%1\": %2");
        const QString eliminar = QStringLiteral("No se pudo eliminar la empresa \"BETA\": %1");
        // "cambio" needs a store already holding ALFA; "eliminar" always deletes BETA after OK.
        QTest::newRow("read only: new") << "permisos" << "nueva" << guardar.arg("NUEVA", permiso);
        QTest::newRow("read only: change") << "permisos" << "cambio" << guardar.arg("ALFA", permiso);
        QTest::newRow("read only: delete") << "permisos" << "eliminar" << eliminar.arg(permiso);
        QTest::newRow("read-only mount: new") << "montaje" << "nueva" << guardar.arg("NUEVA", montaje);
        QTest::newRow("read-only mount: delete") << "montaje" << "eliminar" << eliminar.arg(montaje);
        QTest::newRow("full disk: new") << "disco lleno" << "nueva" << guardar.arg("NUEVA", lleno);
        QTest::newRow("full disk: change") << "disco lleno" << "cambio" << guardar.arg("ALFA", lleno);
        QTest::newRow("full disk: delete") << "disco lleno" << "eliminar" << eliminar.arg(lleno);
    }
    // A save or a delete the store refuses says so with its cause, in Spanish. A save stores
    // nothing, not even the values that would fit, and keeps the window open with what was typed,
    // so that it stores once the cause is gone; a delete reloads the list all the same.
    void storeThatCannotBeWritten()
    {
        QFETCH(QString, impedimento);
        QFETCH(QString, accion);
        QFETCH(QString, mensaje);
        // The permission rows need no mount and run everywhere.
        if (impedimento != QLatin1String("permisos") && !canMount)
            QSKIP("no mount namespace here: cannot mount a read-only or a small file system");
        // Built before abrirCon so that, for a full disk, the companies are stored on the small
        // disk.
        Impedimento causa(impedimento);
        if (impedimento == QLatin1String("disco lleno")) QVERIFY(causa.montado());
        auto* frm = abrirCon({"ALFA", "BETA"});
        escribirEmpresa(QStringLiteral("CERO"));  // not in the collection: shows when the list reloads
        // Snapshot taken before the cause is set; it includes CERO.
        const auto antes = guardado();
        // The small values fit on the disk one by one; the long address does not.
        causa.poner(accion == QLatin1String("eliminar") ? 0 : 48 * 1024);
        const QString direccion(100000, QLatin1Char('x'));

        QStringList shownTras, despues;
        QList<ui::testing::Shown> shown;
        QMap<QString, QMap<QString, QString>> tras;
        bool abiertaConLoTecleado = false, cerradaAlGuardar = false;
        conLista(frm, [&](TfrmListaEmpresas* l) {
            if (accion == QLatin1String("eliminar")) {
                l->lista->setCurrentItem(l->lista->Item(1));
                ui::testing::answer(ui::mrOk);
                l->Eliminar1->trigger();
                // Taken while the list is still open, so the question and the failure are both
                // there.
                shown = ui::testing::takeShown();
                // The store is read while the cause is still in place.
                tras = guardado();
            } else {
                whenModal<TfrmEmpresa>([&](TfrmEmpresa* e) {
                    if (accion == QLatin1String("nueva")) e->txtNombre->setText(QStringLiteral("Nueva"));
                    e->txtRut->setText(QStringLiteral("nuevo rut"));
                    e->txtDireccion->setText(direccion);
                    QTest::mouseClick(e->btnGuardar, Qt::LeftButton);
                    shown = ui::testing::takeShown();
                    tras = guardado();
                    abiertaConLoTecleado = e->isVisible() && e->txtRut->text() == QLatin1String("nuevo rut") &&
                                           e->txtDireccion->text() == direccion;
                    // With the cause gone, the same window, still holding what was typed, is saved
                    // again and must close.
                    causa.quitar();
                    QTest::mouseClick(e->btnGuardar, Qt::LeftButton);
                    cerradaAlGuardar = !e->isVisible();
                });
                if (accion == QLatin1String("nueva")) {
                    l->Nuevo1->trigger();
                } else {
                    l->lista->setCurrentItem(l->lista->Item(0));
                    l->Modificar1->trigger();
                }
            }
            despues = filas(l->lista);
            l->close();
        });
        // Undoes the cause for the delete path too, and restores the effective user before the
        // store is read below.
        causa.quitar();
        QVERIFY(!shown.isEmpty());
        QCOMPARE(shown.last().text, mensaje);
        QCOMPARE(shown.last().type, ui::TMsgDlgType::mtError);
        // Compared with the snapshot from before the cause: not even the values that fit were
        // written.
        QCOMPARE(tras, antes);  // nothing of it stored
        if (accion == QLatin1String("eliminar")) {
            QCOMPARE(shown.size(), 2);  // the question, then the failure
            // After the failed delete the list was reloaded from the store, so CERO, stored after
            // the load, now appears.
            QCOMPARE(despues, QStringList({"ALFA", "BETA", "CERO"}));
            return;
        }
        QCOMPARE(shown.size(), 1);
        QVERIFY(abiertaConLoTecleado);
        QVERIFY(cerradaAlGuardar);
        // The second save, with the cause gone, showed no message.
        QVERIFY(mensajes().isEmpty());
        const QString nombre = accion == QLatin1String("nueva") ? QStringLiteral("NUEVA") : QStringLiteral("ALFA");
        QCOMPARE(valores(kEmpresas + '\\' + nombre).value("RUT"), QStringLiteral("nuevo rut"));
        QCOMPARE(valores(kEmpresas + '\\' + nombre).value("DIRECCION"), direccion);
        QVERIFY(despues.contains(nombre));
    }
};

// A main of its own, so the mount namespace is entered before QApplication is built.
int main(int argc, char** argv)
{
    // Still one thread here, as a new mount namespace requires; mounts made in it vanish with
    // the process and are seen by no other.
    canMount = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    QApplication app(argc, argv);
    TestEmpresaWindows t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_empresawindows.moc"
