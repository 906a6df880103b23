/*
 * Checks the main window's start state, layout, tab order and resizing, its list editing, the file
 * and folder choices, and how the destination folder outlives a window. Each test gets a fresh
 * registry and recorded, scripted dialogs from ui::testing: the test queues an answer, clicks,
 * then reads back what was shown with takeShown. realFileDialog turns the scripting off to drive a
 * real QFileDialog. A window reads the destination when built and writes it under RUTA when
 * closed, and storedRuta reads that value back directly.
 */
#include "app/formPrincipal.h"
#include "platform/registry/registry.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/listview.h"
#include "support/Funciones.h"
#include "tests/common/modal.h"
#include "tests/common/testenv.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>


using formPrincipal::TfrmPrincipal;

namespace {

// Keeps three cases apart: "<no key>" when the EMPRESA key is absent, "<missing>" when the key
// lacks RUTA, and otherwise the stored text. An empty stored value therefore differs from an
// absent one.
QString storedRuta()
{
    registry::TRegistry r;
    if (!r.OpenKey(QStringLiteral("Software\\Tarvelo\\test_mainwindow\\Ini\\EMPRESA"), false)) return QStringLiteral("<no key>");
    if (!r.ValueExists(QStringLiteral("RUTA"))) return QStringLiteral("<missing>");
    return r.ReadString(QStringLiteral("RUTA"));
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<testenv::FreshRegistry> reg;
    // Working folder for the whole test case. No ini file is there unless a test writes one.
    QTemporaryDir cwd;
    // The working folder in use before the test case, put back in cleanupTestCase.
    QString startDir;

private slots:
    void initTestCase()
    {
        startDir = QDir::currentPath();
        QDir::setCurrent(cwd.path());  // no stray ini file
        // WINDIR points at the same empty folder, so that place holds no ini file either.
        qputenv("WINDIR", QFile::encodeName(cwd.path()));
    }
    void cleanupTestCase() { QDir::setCurrent(startDir); }
    void init()
    {
        // A new registry per test, made before any window is built, so a destination stored by one
        // test never reaches the next.
        reg = std::make_unique<testenv::FreshRegistry>();
        ui::testing::enable();
    }
    void cleanup()
    {
        ui::testing::disable();
        reg.reset();
    }

    void firstStart()
    {
        TfrmPrincipal w;
        QCOMPARE(w.windowTitle(), QStringLiteral("Bruma"));
        QCOMPARE(w.txtRutaDestino->text(), QString());
        QVERIFY(w.txtArchivo->isReadOnly());
        QVERIFY(w.txtRutaDestino->isReadOnly());
        QVERIFY(!w.btnProcesar->isEnabled());
        QVERIFY(!w.btnGenerar->isEnabled());
        QCOMPARE(w.cboEmpresa->currentIndex(), -1);
        QVERIFY(!w.cboEmpresa->isEditable());
        // The value is an empty string rather than "<no key>" or "<missing>", so merely building
        // the window writes the setting.
        QCOMPARE(storedRuta(), QString());  // the setting exists, empty
        QVERIFY(w.licencias);
        QVERIFY(w.empresas);
        QVERIFY(ui::testing::takeShown().isEmpty());
    }

    void layout()
    {
        TfrmPrincipal w;
        QCOMPARE(w.lista->columnCount(), 2);
        QCOMPARE(w.lista->headerItem()->text(0), QStringLiteral("Chasis"));
        QCOMPARE(w.lista->headerItem()->text(1), QStringLiteral("Accion"));
        QCOMPARE(w.lista->columnWidth(0), 300);
        QCOMPARE(w.lista->columnWidth(1), 220);
        QVERIFY(w.lista->GridLines());
        QCOMPARE(w.btnProcesar->text(), QStringLiteral("Procesar"));
        QCOMPARE(w.btnGenerar->text(), QStringLiteral("Generar"));
        QCOMPARE(w.abrir.Filter, QStringLiteral("Excel Files (*.xls, *.xlsx)|*.xls;*.xlsx"));
        for (QToolButton* b : {w.btnArchivo, w.btnProcesar, w.btnGenerar, w.btnDirectorioDestino, w.btnEmpresas}) {
            QCOMPARE(b->focusPolicy(), Qt::NoFocus);
            QVERIFY(!b->icon().isNull());
        }
        // The window must be shown and active before key clicks can move focus.
        w.resize(700, 500);
        w.show();
        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // Tab moves from the file box to the company box, the destination box and the list.
        w.txtArchivo->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.txtArchivo));
        // Each Tab starts from whichever widget holds focus now. The tool buttons were checked to
        // take no focus, so the chain skips them.
        for (QWidget* expected : std::initializer_list<QWidget*>{w.cboEmpresa, w.txtRutaDestino, w.lista}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget(), expected);
        }
        // The list takes up a change of size; the panels keep their height.
        const int panel1 = w.Panel1->height(), panel2 = w.Panel2->height(), list = w.lista->height();
        // Growing the window by 200 pixels must add exactly 200 to the list. QTRY waits for the
        // layout to catch up.
        w.resize(700, 700);
        QTRY_COMPARE(w.lista->height(), list + 200);
        QCOMPARE(w.Panel1->height(), panel1);
        QCOMPARE(w.Panel2->height(), panel2);
    }

    void listEditsCaptionOnly()
    {
        TfrmPrincipal w;
        QTreeWidgetItem* item = w.lista->AddItem(QStringLiteral("CH1"), {QStringLiteral("Cargado")});
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.lista->setCurrentItem(item, 1);
        w.lista->editItem(item, 1);
        // Column 1 opens no editor. Only column 0, the chassis caption, is editable, and its
        // editor lives under the viewport.
        QVERIFY(!w.lista->findChild<QLineEdit*>());
        w.lista->editItem(item, 0);
        auto* editor = w.lista->viewport()->findChild<QLineEdit*>();
        QVERIFY(editor);
        editor->setText(QStringLiteral("CH9"));
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(item->text(0), QStringLiteral("CH9"));
    }

    void fileChoice_data()
    {
        QTest::addColumn<bool>("choose");
        QTest::newRow("cancelled") << false;
        QTest::newRow("chosen") << true;
    }
    void fileChoice()
    {
        QFETCH(bool, choose);
        TfrmPrincipal w;
        w.txtArchivo->setText(QStringLiteral("/antes.xls"));
        // The answer is queued before the click. The click then shows one open-file dialog, whose
        // recorded text is the filter.
        if (choose) ui::testing::answerFile(QStringLiteral("/datos/entrada.xlsx"));
        else ui::testing::answerCancel();
        QTest::mouseClick(w.btnArchivo, Qt::LeftButton);
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, ui::testing::Kind::OpenFile);
        QCOMPARE(shown[0].text, QStringLiteral("Excel Files (*.xls, *.xlsx)|*.xls;*.xlsx"));
        // Cancelling keeps the earlier text and leaves Procesar disabled. Choosing a file replaces
        // the text and enables Procesar.
        QCOMPARE(w.txtArchivo->text(), choose ? QStringLiteral("/datos/entrada.xlsx") : QStringLiteral("/antes.xls"));
        QCOMPARE(w.btnProcesar->isEnabled(), choose);
    }

    // The real file dialog of the file button: its one filter shown once, as its description,
    // and only the workbooks listed; choosing a file there fills the file box.
    void realFileDialog()
    {
        ui::testing::disable();
        const QString libros = cwd.path() + QStringLiteral("/libros");
        QVERIFY(QDir().mkpath(libros));
        // Of these four files, only a.xls and b.xlsx match the filter.
        for (const char* f : {"a.xls", "b.xlsx", "c.txt", "d.xlsm"}) testenv::writeFile(libros + '/' + f, "x");
        QDir::setCurrent(libros);
        // Restores the working folder even when a check below fails and returns early.
        const auto back = qScopeGuard([this] { QDir::setCurrent(cwd.path()); });

        TfrmPrincipal w;
        QStringList filtros, archivos;
        QString carpeta;
        bool abierto = false;
        // The callback reads the open dialog, then presses Open itself. That ends the dialog, so
        // the click below can return.
        testenv::whenShown<QFileDialog>([&](QFileDialog* d) {
            abierto = true;
            if (auto* combo = d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
                for (int i = 0; i < combo->count(); ++i) filtros << combo->itemText(i);
            auto* vista = d->findChild<QListView*>(QStringLiteral("listView"));
            // The view fills from the file system after the dialog opens, so this waits for at
            // least the two workbooks. A missing view ends the wait unfilled and leaves the names
            // empty.
            QTest::qWaitFor([&] { return vista && vista->model()->rowCount(vista->rootIndex()) >= 2; });
            for (int r = 0; vista && r < vista->model()->rowCount(vista->rootIndex()); ++r)
                archivos << vista->model()->index(r, 0, vista->rootIndex()).data().toString();
            archivos.sort();
            carpeta = d->directory().absolutePath();
            auto* nombre = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            nombre->setText(QStringLiteral("b.xlsx"));
            QPushButton* abrir = d->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Open);
            abrir->click();
        });
        QTest::mouseClick(w.btnArchivo, Qt::LeftButton);
        QVERIFY(abierto);
        // The filter appears once, as its description only, without the pattern after the bar.
        QCOMPARE(filtros, QStringList{QStringLiteral("Excel Files (*.xls, *.xlsx)")});
        QCOMPARE(carpeta, QDir(libros).absolutePath());
        QCOMPARE(archivos, (QStringList{"a.xls", "b.xlsx"}));
        QCOMPARE(w.txtArchivo->text(), QDir(libros).absoluteFilePath(QStringLiteral("b.xlsx")));
        QVERIFY(w.btnProcesar->isEnabled());
    }

    void destinationKeptBetweenRuns()
    {
        // The folder outlives the inner window, so its path stays valid for the checks after that
        // window is destroyed.
        QTemporaryDir dest;
        {
            TfrmPrincipal w;
            w.txtRutaDestino->setText(QStringLiteral("/previa"));
            ui::testing::answerCancel();
            QTest::mouseClick(w.btnDirectorioDestino, Qt::LeftButton);
            QCOMPARE(w.txtRutaDestino->text(), QStringLiteral("/previa"));
            ui::testing::answerFolder(dest.path());
            QTest::mouseClick(w.btnDirectorioDestino, Qt::LeftButton);
            const auto shown = ui::testing::takeShown();
            // Both folder dialogs were recorded. The second one, which was answered with dest,
            // carries the title.
            QCOMPARE(shown.size(), 2);
            QCOMPARE(shown[1].kind, ui::testing::Kind::Folder);
            QCOMPARE(shown[1].text, QStringLiteral("Seleccione la carpeta PDF"));
            QCOMPARE(w.txtRutaDestino->text(), dest.path());
            QVERIFY(!w.btnGenerar->isEnabled());  // a destination alone enables nothing
            // Closing writes the box's text to the registry. Leaving the block destroys the window
            // before the value is read.
            w.close();
        }
        QCOMPARE(storedRuta(), dest.path());
        TfrmPrincipal again;
        QCOMPARE(again.txtRutaDestino->text(), dest.path());
    }

    void emptyDestinationStoredEmpty()
    {
        // Stores /vieja as the starting destination, which the window below shows.
        Funciones::Set_ini(QString(), QStringLiteral("EMPRESA"), QStringLiteral("RUTA"), QStringLiteral("/vieja"));
        {
            TfrmPrincipal w;
            QCOMPARE(w.txtRutaDestino->text(), QStringLiteral("/vieja"));
            w.txtRutaDestino->clear();
            w.close();
        }
        // Clearing the box stores an empty value, not a missing one.
        QCOMPARE(storedRuta(), QString());
        // The next start looks in the ini file for it.
        testenv::writeFile(cwd.path() + QStringLiteral("/test_mainwindow.ini"), "[EMPRESA]\nRUTA=/desde/ini\n");
        TfrmPrincipal w;
        QCOMPARE(w.txtRutaDestino->text(), QStringLiteral("/desde/ini"));
        QFile::remove(cwd.path() + QStringLiteral("/test_mainwindow.ini"));
    }

    void creationFailureShownAndWindowOpens()
    {
        registry::TRegistry r;
        // Storing RUTA as the integer 1 makes reading it as text fail while the window is built.
        QVERIFY(r.OpenKey(QStringLiteral("Software\\Tarvelo\\test_mainwindow\\Ini\\EMPRESA"), true));
        r.WriteInteger(QStringLiteral("RUTA"), 1);
        r.CloseKey();
        TfrmPrincipal w;
        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, ui::testing::Kind::Error);
        // The failure is shown once, with the read's own message, and construction still
        // completes.
        QCOMPARE(shown[0].text, QStringLiteral("Invalid data type for 'RUTA'"));
        // The handlers still find both collections, empty.
        QVERIFY(w.licencias);
        QVERIFY(w.empresas);
        QCOMPARE(w.empresas->Count(), 0);
        // Filling the combo from the empty company collection adds nothing, and a lookup by name
        // finds nothing.
        w.cargoComboEmpresas(w.cboEmpresa);
        QCOMPARE(w.cboEmpresa->count(), 0);
        QVERIFY(!w.buscarPorNombre(QStringLiteral("ACME")));
    }

    void panelClickDoesNothing()
    {
        TfrmPrincipal w;
        // Clicking a panel shows no dialog and enables no button.
        QTest::mouseClick(w.Panel1, Qt::LeftButton);
        QVERIFY(ui::testing::takeShown().isEmpty());
        QVERIFY(!w.btnProcesar->isEnabled());
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
