// The licence record: what inicializar takes from the chosen company and the defaults, how it
// fails on a phone or country that is not a whole number, and the lookup by chassis.
#include "app/Empresas.h"
#include "app/Licencias.h"
#include "platform/rtl/errors.h"

#include <QtTest>

#include <memory>

using formPrincipal::TEmpresa;
using formPrincipal::TLicencia;
using formPrincipal::TLicencias;

namespace {

// Builds a company whose rut has blanks at both ends and whose address has a trailing blank, so
// the tests can show that inicializar copies texts as stored. Only telefono and pais are turned
// into integers; their defaults convert cleanly.
TEmpresa empresa(const QString& telefono = QStringLiteral("29001234"), const QString& pais = QStringLiteral("858"))
{
    TEmpresa e;
    e.rut = QStringLiteral(" 211234560019 ");
    e.nombre = QStringLiteral("ACME SA");
    e.direccion = QStringLiteral("Rambla 1234 ");
    e.ciudad = QStringLiteral("Montevideo");
    e.pais = pais;
    e.actividad = QStringLiteral("Importador");
    e.telefono = telefono;
    e.fax = QStringLiteral("2900-5678");
    return e;
}

} // namespace

class TestLicencias : public QObject {
    Q_OBJECT

private slots:
    // Each test points the global company at a local TEmpresa that dies when the test returns, so
    // the pointer is reset after every test rather than left dangling for the next one.
    void cleanup() { formPrincipal::_empresa = nullptr; }

    void takesTheCompanyAndTheDefaults()
    {
        // Leading blanks on the phone and a minus on the country still convert, giving 29001234
        // and -858.
        TEmpresa e = empresa(QStringLiteral("  29001234"), QStringLiteral("-858"));
        formPrincipal::_empresa = &e;
        std::unique_ptr<TLicencias> licencias(TLicencias::create());
        TLicencia* l = licencias->add();
        l->inicializar();

        // Company texts as stored, untrimmed; leading blanks and a minus are whole numbers.
        QCOMPARE(l->rut, e.rut);
        QCOMPARE(l->exportadorNombre, e.nombre);
        QCOMPARE(l->exportadorActividad, e.actividad);
        QCOMPARE(l->exportadorPais, -858);
        QCOMPARE(l->exportadorDireccion, e.direccion);
        QCOMPARE(l->exportadorTelefono, 29001234);
        QCOMPARE(l->exportadorCiudad, e.ciudad);
        QCOMPARE(l->exportadorFax, e.fax);

        // These values do not come from the company: licence type TL1, category m1a, and 276 as
        // both origin and provenance country.
        QCOMPARE(l->tipoDeLicencia, QStringLiteral("TL1"));
        QCOMPARE(l->categoria, QStringLiteral("m1a"));
        QCOMPARE(l->paisDeProcedencia, 276);
        QCOMPARE(l->paisDeOrigen, 276);
        QCOMPARE(l->fob, 0.0);
        QCOMPARE(l->cif, 0.0);
        // Every other integer field starts at zero, and every text field in the next loop starts
        // empty.
        for (int n : {l->paisDelAcuerdo, l->paisModoAcuerdo, l->tga, l->direccionAsistida, l->cantidadAirBags,
                      l->aireAcondicionado, l->anoDeFabricacion, l->abs})
            QCOMPARE(n, 0);
        for (const QString& t : {l->ncm, l->marca, l->modelo, l->cilindrada, l->tipoDeTransmision, l->detalles,
                                 l->vin, l->chasis, l->fechaArribo, l->motor, l->combustible, l->estado,
                                 l->importador, l->tributos, l->transporte, l->anoModelo, l->tipo, l->pedido})
            QVERIFY(t.isEmpty());
    }

    // Each row gives the phone, the country and the text the error must name. Note that leading
    // blanks convert but a trailing blank does not, and that a good phone lets the country's
    // failure be reached.
    void failingConversionLeavesTheLicenceHalfFilled_data()
    {
        QTest::addColumn<QString>("telefono");
        QTest::addColumn<QString>("pais");
        QTest::addColumn<QString>("texto");      // the text that failed
        QTest::newRow("phone: blank inside") << "2900 1234" << "858" << "2900 1234";
        QTest::newRow("phone: dash inside") << "2900-1234" << "858" << "2900-1234";
        QTest::newRow("phone: trailing blank") << "29001234 " << "858" << "29001234 ";
        QTest::newRow("phone: empty") << "" << "858" << "";
        QTest::newRow("phone: blanks") << "   " << "858" << "   ";
        // 29001234567 is above 2147483647, so it does not fit an int and fails like a non-number.
        QTest::newRow("phone: beyond 32 bits") << "29001234567" << "858" << "29001234567";
        QTest::newRow("phone: leading tab") << "\t29001234" << "858" << "\t29001234";
        QTest::newRow("country: letters") << "29001234" << "UY" << "UY";
        QTest::newRow("country: empty") << "29001234" << "" << "";
    }
    void failingConversionLeavesTheLicenceHalfFilled()
    {
        QFETCH(QString, telefono);
        QFETCH(QString, pais);
        QFETCH(QString, texto);
        TEmpresa e = empresa(telefono, pais);
        formPrincipal::_empresa = &e;
        std::unique_ptr<TLicencias> licencias(TLicencias::create());
        TLicencia* l = licencias->add();

        // If no EConvertError is thrown, message stays empty and the comparison below fails, so a
        // conversion that wrongly succeeds is caught too.
        QString message;
        try {
            l->inicializar();
        } catch (const rtl::EConvertError& err) {
            message = err.Message();
        }
        QCOMPARE(message, QStringLiteral("'%1' is not a valid integer value").arg(texto));
        // The failure does not take the licence back out: the collection still holds one item.
        QCOMPARE(licencias->Count(), 1);

        // Copied before the failing step: rut and name; after a good phone, also phone, fax and address.
        const bool phoneFailed = texto == telefono;
        QCOMPARE(l->rut, e.rut);
        QCOMPARE(l->exportadorNombre, e.nombre);
        // Example: with phone "2900-1234", texto equals telefono, so phone, fax and address stay 0
        // and empty. With country "UY", texto differs, so 29001234, the fax and the address were
        // copied before the country failed.
        QCOMPARE(l->exportadorTelefono, phoneFailed ? 0 : 29001234);
        QCOMPARE(l->exportadorFax, phoneFailed ? QString() : e.fax);
        QCOMPARE(l->exportadorDireccion, phoneFailed ? QString() : e.direccion);
        // Nothing after it.
        QCOMPARE(l->exportadorPais, 0);
        QVERIFY(l->exportadorActividad.isEmpty());
        QVERIFY(l->exportadorCiudad.isEmpty());
        QVERIFY(l->tipoDeLicencia.isEmpty());
        QVERIFY(l->categoria.isEmpty());
        QCOMPARE(l->paisDeOrigen, 0);
        QCOMPARE(l->paisDeProcedencia, 0);
    }

    // The collection in the test holds chassis at positions 0 to 3: position 2 repeats position 0,
    // and position 3 starts with a blank. Matching is exact, with no case folding and no trimming
    // on either side.
    void findsTheFirstLicenceOfAChassisExactly_data()
    {
        QTest::addColumn<QString>("chasis");
        QTest::addColumn<int>("posicion");  // -1: no licence
        QTest::newRow("first of two") << "9BWZZZ377VT004251" << 0;
        QTest::newRow("single") << "JTDBR32E720123456" << 1;
        QTest::newRow("with its own blanks") << " KMHCT41BAEU123456" << 3;
        QTest::newRow("other case") << "9bwzzz377vt004251" << -1;
        QTest::newRow("trailing blank") << "JTDBR32E720123456 " << -1;
        QTest::newRow("without the blanks") << "KMHCT41BAEU123456" << -1;
        QTest::newRow("edited line") << "ZZZ" << -1;
        QTest::newRow("empty") << "" << -1;
    }
    void findsTheFirstLicenceOfAChassisExactly()
    {
        QFETCH(QString, chasis);
        QFETCH(int, posicion);
        std::unique_ptr<TLicencias> licencias(TLicencias::create());
        for (const char* c : {"9BWZZZ377VT004251", "JTDBR32E720123456", "9BWZZZ377VT004251", " KMHCT41BAEU123456"})
            licencias->add()->chasis = QString::fromLatin1(c);
        // The result is the item pointer itself, compared with get_item at the expected position.
        // "first of two" expects 0, not 2, so the search stops at the first match.
        QCOMPARE(licencias->get_por_chasis(chasis), posicion < 0 ? nullptr : licencias->get_item(posicion));
    }

    void emptyCollectionHoldsNoChassis()
    {
        std::unique_ptr<TLicencias> licencias(TLicencias::create());
        // On an empty collection, both an empty text and a non-empty one give null.
        QCOMPARE(licencias->get_por_chasis(QString()), nullptr);
        QCOMPARE(licencias->get_por_chasis(QStringLiteral("X")), nullptr);
    }
};

QTEST_MAIN(TestLicencias)
#include "test_licencias.moc"
