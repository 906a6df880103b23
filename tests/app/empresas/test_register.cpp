// The company register: loading from the registry, saving, deleting, lookups and the fills
// of the company box and of a list view.
#include "registro.h"

#include "platform/registry/registry.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/listview.h"

#include <QComboBox>
#include <QtTest>

using formPrincipal::TEmpresa;
using namespace registro;

namespace {

// Company names in collection order.
QStringList nombres(const formPrincipal::TEmpresas* empresas)
{
    QStringList out;
    for (int i = 0; i < empresas->Count(); ++i) out << empresas->getItem(i)->nombre;
    return out;
}

QStringList itemsDe(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
}

// Seven values for one company; the address keeps its leading and trailing blanks to show nothing
// is trimmed.
const QMap<QString, QString> kAcme = {
    {"RUT", "211234560019"}, {"TELEFONO", "29001234"}, {"ACTIVIDAD", "Importador"}, {"PAIS", "858"},
    {"CIUDAD", "Montevideo"}, {"DIRECCION", " Rambla 1234 "}, {"FAX", "29005678"}};

} // namespace

class TestRegister : public QObject {
    Q_OBJECT

    std::unique_ptr<Escenario> esc;

private slots:
    void init() { esc = std::make_unique<Escenario>(); }
    void cleanup() { esc.reset(); }

    // Opening with no register key leaves everything empty and does not create the key.
    void noRegisterKeyLoadsNothingAndCreatesNothing()
    {
        auto* frm = esc->abrir();
        QVERIFY(frm->licencias);
        QCOMPARE(frm->licencias->Count(), 0);
        QCOMPARE(frm->empresas->Count(), 0);
        QCOMPARE(frm->cboEmpresa->count(), 0);
        QVERIFY(!existeClave(QStringLiteral("Software\\Tarvelo\\tramiteLuma")));
        QVERIFY(ui::testing::takeShown().isEmpty());
    }

    // Written zeta, ACME, Beta SA; listed ACME, Beta SA, zeta, as the store lists them and not in
    // write order.
    void loadsEveryKeyInStoreOrderWithItsValues()
    {
        escribirEmpresa(QStringLiteral("zeta"));
        escribirEmpresa(QStringLiteral("ACME"), kAcme);
        escribirEmpresa(QStringLiteral("Beta SA"), {{"RUT", "1"}});
        auto* frm = esc->abrir();

        // Names exactly as stored, in the order the store lists them.
        const QStringList expected = {"ACME", "Beta SA", "zeta"};
        QCOMPARE(claves(), expected);
        QCOMPARE(nombres(frm->empresas), expected);
        QCOMPARE(itemsDe(frm->cboEmpresa), expected);
        // The box is filled with no company chosen.
        QCOMPARE(frm->cboEmpresa->currentIndex(), -1);
        QCOMPARE(frm->cboEmpresa->currentText(), QString());

        const TEmpresa* acme = frm->empresas->getItem(0);
        QCOMPARE(acme->rut, kAcme["RUT"]);
        QCOMPARE(acme->telefono, kAcme["TELEFONO"]);
        QCOMPARE(acme->actividad, kAcme["ACTIVIDAD"]);
        QCOMPARE(acme->pais, kAcme["PAIS"]);
        QCOMPARE(acme->ciudad, kAcme["CIUDAD"]);
        QCOMPARE(acme->direccion, kAcme["DIRECCION"]);  // untrimmed
        QCOMPARE(acme->fax, kAcme["FAX"]);

        // A key without values is a company with its name and seven empty fields.
        const TEmpresa* zeta = frm->empresas->getItem(2);
        for (const QString& f : {zeta->rut, zeta->telefono, zeta->actividad, zeta->pais, zeta->ciudad,
                                 zeta->direccion, zeta->fax})
            QVERIFY(f.isEmpty());
    }

    // An integer where a string is read shows one error and stops the load at BETA: GAMMA is never
    // read.
    void valueOfAnotherKindEndsTheLoad()
    {
        escribirEmpresa(QStringLiteral("ALFA"), {{"RUT", "1"}});
        escribirEmpresa(QStringLiteral("BETA"), {{"RUT", "2"}, {"CIUDAD", "Salto"}});
        escribirEmpresa(QStringLiteral("GAMMA"), {{"RUT", "3"}});
        {
            // The scope closes the registry handle before the load opens the store.
            registry::TRegistry r;
            QVERIFY(r.OpenKey(kEmpresas + QStringLiteral("\\BETA"), false));
            r.WriteInteger(QStringLiteral("DIRECCION"), 5);
        }
        auto* frm = esc->abrir();

        const auto shown = ui::testing::takeShown();
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].kind, ui::testing::Kind::Error);
        QCOMPARE(shown[0].text, QStringLiteral("Invalid data type for 'DIRECCION'"));
        // What was read before the failing value stays; the company box is not filled.
        QCOMPARE(nombres(frm->empresas), QStringList({"ALFA", "BETA"}));
        // BETA's city was read before the failing address, so it stays.
        QCOMPARE(frm->empresas->getItem(1)->ciudad, QStringLiteral("Salto"));
        QCOMPARE(frm->cboEmpresa->count(), 0);
    }

    void saveCreatesKeysAndOverwritesItsSevenValues()
    {
        auto* frm = esc->abrir();
        // Arguments go name, RUT, city, address, country, activity, phone, fax: "Montevideo" lands
        // in CIUDAD and " Rambla 1234 " in DIRECCION.
        frm->guardoEmpresa("ACME", "211234560019", "Montevideo", " Rambla 1234 ", "858", "Importador", "29001234",
                           "29005678");
        QCOMPARE(valores(kEmpresas + QStringLiteral("\\ACME")), kAcme);
        QCOMPARE(frm->empresas->Count(), 0);  // the collection changes only at a reload

        {
            registry::TRegistry r;
            QVERIFY(r.OpenKey(kEmpresas + QStringLiteral("\\ACME"), false));
            r.WriteString(QStringLiteral("OTRO"), QStringLiteral("queda"));
        }
        // "acme" writes into the existing ACME key: all seven values become empty, OTRO is left
        // alone, and the key keeps its case.
        frm->guardoEmpresa("acme", "", "", "", "", "", "", "");
        QMap<QString, QString> expected;
        for (const QString& v : kAcme.keys()) expected.insert(v, QString());  // each exists, empty
        expected.insert(QStringLiteral("OTRO"), QStringLiteral("queda"));
        QCOMPARE(valores(kEmpresas + QStringLiteral("\\ACME")), expected);
        QCOMPARE(claves(), QStringList({"ACME"}));  // the key keeps the case it was made with
    }

    void deleteRemovesTheKeyWithEverythingBelowIt()
    {
        escribirEmpresa(QStringLiteral("ACME"), kAcme);
        // Nested keys under ACME, and a key ACME SA that only starts with the same name.
        escribirEmpresa(QStringLiteral("ACME\\uno\\hondo"), {{"RUT", "x"}});
        escribirEmpresa(QStringLiteral("ACME\\dos"));
        escribirEmpresa(QStringLiteral("ACME\\tres"), {{"RUT", "y"}});
        escribirEmpresa(QStringLiteral("ACME\\cuatro"));
        escribirEmpresa(QStringLiteral("ACME SA"), {{"RUT", "2"}});
        auto* frm = esc->abrir();

        QVERIFY(frm->borrarEmpresa(QStringLiteral("ACME")));
        QCOMPARE(claves(), QStringList({"ACME SA"}));
        QCOMPARE(valores(kEmpresas + QStringLiteral("\\ACME SA")).value("RUT"), QStringLiteral("2"));
        QCOMPARE(frm->empresas->Count(), 2);  // the collection changes only at a reload

        // False both for a name never stored and for one already deleted.
        QVERIFY(!frm->borrarEmpresa(QStringLiteral("NINGUNA")));
        QVERIFY(!frm->borrarEmpresa(QStringLiteral("ACME")));
        QCOMPARE(claves(), QStringList({"ACME SA"}));
    }

    void deleteWithoutRegisterKeyIsFalse()
    {
        auto* frm = esc->abrir();
        QVERIFY(!frm->borrarEmpresa(QStringLiteral("ACME")));
        // A failed delete does not create the register key.
        QVERIFY(!existeClave(kEmpresas));
    }

    void lookupIsExact_data()
    {
        QTest::addColumn<QString>("nombre");
        QTest::addColumn<int>("posicion");  // -1: not found
        QTest::newRow("same name") << "ACME SA" << 0;
        QTest::newRow("mixed case") << "Acme SA" << -1;
        QTest::newRow("trailing blank") << "ACME SA " << -1;
        QTest::newRow("leading blank") << " ACME SA" << -1;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("second company") << "BETA" << 1;
    }
    // Lookup matches the name exactly: no case folding, no trimming, and the empty name is not
    // found.
    void lookupIsExact()
    {
        QFETCH(QString, nombre);
        QFETCH(int, posicion);
        escribirEmpresa(QStringLiteral("ACME SA"));
        escribirEmpresa(QStringLiteral("BETA"));
        auto* frm = esc->abrir();
        TEmpresa* found = frm->buscarPorNombre(nombre);
        // The found pointer is the collection's own object, not a copy.
        QCOMPARE(found, posicion < 0 ? nullptr : frm->empresas->getItem(posicion));
        QCOMPARE(frm->empresaExiste(nombre), posicion >= 0);
    }

    void existenceInAnEmptyRegisterIsFalse()
    {
        auto* frm = esc->abrir();
        QVERIFY(!frm->empresaExiste(QString()));
        QVERIFY(!frm->empresaExiste(QStringLiteral("ACME")));
    }

    // ACME is stored after the load, so listoEmpresas, filling from the loaded collection, shows
    // one row.
    void refreshReloadsOnceAndFillsTheListInColumnOrder()
    {
        escribirEmpresa(QStringLiteral("BETA"), {{"RUT", "2"}});
        auto* frm = esc->abrir();
        escribirEmpresa(QStringLiteral("ACME"), kAcme);  // shows only at the next load
        ui::TListView lista;
        frm->listoEmpresas(&lista);
        QCOMPARE(lista.Count(), 1);

        // Each refresh reloads the store and refills the list; two in a row still give two rows,
        // not four.
        frm->actualizarEmpresas(&lista);
        frm->actualizarEmpresas(&lista);
        QCOMPARE(nombres(frm->empresas), QStringList({"ACME", "BETA"}));
        QCOMPARE(lista.Count(), 2);
        QStringList fila;
        for (int c = 0; c < 8; ++c) fila << lista.Item(0)->text(c);
        // Column order: name, RUT, activity, phone, country, city, address, fax.
        QCOMPARE(fila, QStringList({"ACME", kAcme["RUT"], kAcme["ACTIVIDAD"], kAcme["TELEFONO"], kAcme["PAIS"],
                                    kAcme["CIUDAD"], kAcme["DIRECCION"], kAcme["FAX"]}));
        QCOMPARE(lista.Item(1)->text(0), QStringLiteral("BETA"));
        // The company box is not refilled by a refresh.
        QCOMPARE(itemsDe(frm->cboEmpresa), QStringList({"BETA"}));
    }

    void companyBoxIsRefilledWithNoChoice()
    {
        escribirEmpresa(QStringLiteral("ACME"));
        escribirEmpresa(QStringLiteral("BETA"));
        auto* frm = esc->abrir();
        frm->cboEmpresa->setCurrentIndex(1);
        QCOMPARE(frm->cboEmpresa->currentText(), QStringLiteral("BETA"));

        // Refilling clears the choice made before it.
        frm->cargoComboEmpresas(frm->cboEmpresa);
        QCOMPARE(itemsDe(frm->cboEmpresa), QStringList({"ACME", "BETA"}));
        QCOMPARE(frm->cboEmpresa->currentIndex(), -1);
        QCOMPARE(frm->cboEmpresa->currentText(), QString());
    }
};

QTEST_MAIN(TestRegister)
#include "test_register.moc"
