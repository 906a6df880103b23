/*
 * Tests the automation layer: how Variant turns into text and numbers, the EOleError messages
 * raised for bad conversions or calls, and servers registered by prog id. Recorder stands in for a
 * server object; it logs each call as name, kind and arguments, and keeps one property. init
 * removes the test's registration before every test, so a test that failed early leaves nothing
 * behind. Release hooks stay registered for the rest of the process.
 */
#include "platform/automation/automation.h"
#include "platform/rtl/errors.h"

#include "tests/common/testenv.h"

#include <QtTest>

#include <functional>

using automation::CallKind;
using automation::DispatchPtr;
using automation::Variant;

Q_DECLARE_METATYPE(automation::Variant)

namespace {

// Returns the message of the EOleError that f raises, or "<no error>".
QString oleError(const std::function<void()>& f)
{
    return testenv::errorOf<rtl::EOleError>(f);
}

// A server object that answers "Echo" (its arguments back, joined) and "Value" (a property),
// names compared as automation compares them.
class Recorder : public automation::IDispatch {
public:
    QStringList calls;
    Variant value;

    // The name is logged as the caller spelled it, with the call kind as its integer. Per the
    // checks below, a method call is 0, a get is 1 and a put is 2. A get before any put returns an
    // empty Variant, and any other name throws "Unknown name".
    Variant Invoke(const QString& name, CallKind kind, const QList<Variant>& args) override
    {
        QStringList parts;
        for (const Variant& a : args) parts << a.toString();
        calls << QStringLiteral("%1/%2/%3").arg(name).arg(int(kind)).arg(parts.join(','));
        if (name.compare(QLatin1String("Echo"), Qt::CaseInsensitive) == 0) return Variant(parts.join(','));
        if (name.compare(QLatin1String("Value"), Qt::CaseInsensitive) == 0) {
            if (kind == CallKind::PropertyPut) value = args.last();
            return value;
        }
        throw rtl::EOleError(QStringLiteral("Unknown name"));
    }
};

// A fixed class id, so ProgIDToClassID and GetActiveObject can be compared against a known value.
const QUuid kRecorderId(QStringLiteral("{6b1e1b52-0d1c-4f0e-9d1a-6f3c2f0a0001}"));

} // namespace

class TestAutomation : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test; removes a registration that an earlier test left when it failed
    // before its own unregister.
    void init()
    {
        automation::UnregisterServer(QStringLiteral("Test.Recorder"));
    }

    void toString_data()
    {
        QTest::addColumn<Variant>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << Variant() << QString();
        // Whole doubles print with no decimal point, even past 32 bits or at 1e15; negative zero
        // prints as "0".
        QTest::newRow("whole double") << Variant(4501.0) << QStringLiteral("4501");
        QTest::newRow("negative whole double") << Variant(-12.0) << QStringLiteral("-12");
        QTest::newRow("zero") << Variant(0.0) << QStringLiteral("0");
        QTest::newRow("negative zero") << Variant(-0.0) << QStringLiteral("0");
        QTest::newRow("big whole double, all digits") << Variant(1e15) << QStringLiteral("1000000000000000");
        QTest::newRow("beyond 32 bits") << Variant(12345678901.0) << QStringLiteral("12345678901");
        QTest::newRow("decimal") << Variant(1234.5) << QStringLiteral("1234.5");
        // Other doubles print in their shortest round-trip form, which keeps the binary noise of
        // 0.1 + 0.2 instead of rounding it away.
        QTest::newRow("one tenth, shortest form") << Variant(0.1) << QStringLiteral("0.1");
        QTest::newRow("sum with binary noise kept exact") << Variant(0.1 + 0.2) << QStringLiteral("0.30000000000000004");
        QTest::newRow("negative decimal") << Variant(-2.25) << QStringLiteral("-2.25");
        QTest::newRow("integer") << Variant(42) << QStringLiteral("42");
        QTest::newRow("negative integer") << Variant(-7) << QStringLiteral("-7");
        QTest::newRow("string as it is") << Variant(QStringLiteral("  0012 ")) << QStringLiteral("  0012 ");
        QTest::newRow("true") << Variant(true) << QStringLiteral("True");
        QTest::newRow("false") << Variant(false) << QStringLiteral("False");
    }

    void toString()
    {
        QFETCH(Variant, value);
        QFETCH(QString, text);
        QCOMPARE(value.toString(), text);
    }

    void shortestFormRoundTrips()
    {
        // The parsed text must come back to the same double, down to the smallest subnormal
        // 5e-324; ok shows the text parsed at all.
        for (double d : {1.0 / 3, 2.0 / 3, 1e-5, 123456.789, 9007199254740993.0 / 3, 5e-324}) {
            bool ok = false;
            QCOMPARE(Variant(d).toString().toDouble(&ok), d);
            QVERIFY(ok);
        }
    }

    void conversions()
    {
        QCOMPARE(Variant(2.5).toInt(), 2);  // half to even
        QCOMPARE(Variant(3.5).toInt(), 4);
        // Text converts to a number with its surrounding spaces ignored, and an empty Variant
        // gives 0.
        QCOMPARE(Variant(QStringLiteral(" 17 ")).toInt(), 17);
        QCOMPARE(Variant().toInt(), 0);
        QCOMPARE(Variant(QStringLiteral("2.5")).toDouble(), 2.5);
        QCOMPARE(Variant(QStringLiteral("TRUE")).toBool(), true);
        QCOMPARE(Variant(0).toBool(), false);
        QCOMPARE(oleError([] { Variant(QStringLiteral("abc")).toInt(); }),
                 QStringLiteral("Could not convert variant of type (String) into type (Integer)"));
        // A double too large for an integer fails instead of wrapping; an object Variant has no
        // text form.
        QVERIFY(oleError([] { Variant(3e10).toInt(); }).contains(QLatin1String("(Double) into type (Integer)")));
        QVERIFY(oleError([] { Variant(QStringLiteral("x")).toDouble(); }) != QStringLiteral("<no error>"));
        QVERIFY(oleError([] { Variant(DispatchPtr(std::make_shared<Recorder>())).toString(); }) != QStringLiteral("<no error>"));
    }

    void callsOnANonObjectFail()
    {
        const QString msg = QStringLiteral("Variant does not reference an automation object");
        // Method, Get and Put on a Variant that holds no object all fail with the same message.
        QCOMPARE(oleError([] { Variant().Method(QStringLiteral("quit")); }), msg);
        QCOMPARE(oleError([] { Variant(QStringLiteral("x")).Get(QStringLiteral("Value")); }), msg);
        QCOMPARE(oleError([] { Variant(1).Put(QStringLiteral("Value"), {2}); }), msg);
    }

    void unregisteredProgIdIsAnInvalidClassString()
    {
        const QString msg = QStringLiteral("Invalid class string");
        // A prog id that no one has registered fails the same way whether it is created, looked up
        // while running or mapped to a class id.
        QCOMPARE(oleError([] { automation::CreateOleObject(QStringLiteral("Outlook.Application")); }), msg);
        QCOMPARE(oleError([] { automation::GetActiveOleObject(QStringLiteral("Outlook.Application")); }), msg);
        QCOMPARE(oleError([] { automation::ProgIDToClassID(QStringLiteral("Outlook.Application")); }), msg);
    }

    void registeredServerIsCreatedByAnySpelling()
    {
        int created = 0;
        // A registration holds the class id, a factory and a lookup for a running object (none
        // here); each CreateOleObject calls the factory, so two creations give two different
        // objects.
        automation::RegisterServer(QStringLiteral("Test.Recorder"),
                                   {kRecorderId, [&] { ++created; return std::make_shared<Recorder>(); }, nullptr});
        QCOMPARE(automation::ProgIDToClassID(QStringLiteral("TEST.recorder")), kRecorderId);
        Variant a = automation::CreateOleObject(QStringLiteral("test.RECORDER"));
        Variant b = automation::CreateOleObject(QStringLiteral("Test.Recorder"));
        QCOMPARE(created, 2);
        QVERIFY(a.toObject() != b.toObject());

        // Calls reach the object with their kind and arguments; the last put argument is the value.
        QCOMPARE(a.Method(QStringLiteral("echo"), {1, 2.5, QStringLiteral("x")}).toString(), QStringLiteral("1,2.5,x"));
        a.Put(QStringLiteral("VALUE"), {QStringLiteral("v")});
        QCOMPARE(a.Get(QStringLiteral("value")).toString(), QStringLiteral("v"));
        auto* rec = static_cast<Recorder*>(a.toObject().get());
        QCOMPARE(rec->calls, (QStringList{QStringLiteral("echo/0/1,2.5,x"), QStringLiteral("VALUE/2/v"), QStringLiteral("value/1/")}));
        // An error thrown inside Invoke reaches the caller with its message unchanged.
        QCOMPARE(oleError([&] { a.Method(QStringLiteral("Nothing")); }), QStringLiteral("Unknown name"));

        // Unregistering matches any spelling, like creation does.
        automation::UnregisterServer(QStringLiteral("TEST.RECORDER"));
        QCOMPARE(oleError([] { automation::CreateOleObject(QStringLiteral("Test.Recorder")); }), QStringLiteral("Invalid class string"));
    }

    void runningObjectLookup()
    {
        DispatchPtr running;
        automation::RegisterServer(QStringLiteral("Test.Recorder"),
                                   {kRecorderId, [] { return std::make_shared<Recorder>(); }, [&] { return running; }});
        DispatchPtr out = std::make_shared<Recorder>();
        // With the lookup returning null the result is unavailable, and out is cleared even though
        // it held an object before.
        QCOMPARE(automation::GetActiveObject(kRecorderId, &out), automation::MK_E_UNAVAILABLE);
        QVERIFY(!out);
        QVERIFY(automation::MK_E_UNAVAILABLE < 0);
        QVERIFY(oleError([] { automation::GetActiveOleObject(QStringLiteral("Test.Recorder")); }) != QStringLiteral("<no error>"));

        running = std::make_shared<Recorder>();
        QCOMPARE(automation::GetActiveObject(kRecorderId, &out), automation::S_OK);
        QCOMPARE(out, running);
        QCOMPARE(automation::GetActiveOleObject(QStringLiteral("test.recorder")).toObject(), running);
        // A class id with no registration is unavailable as well.
        QCOMPARE(automation::GetActiveObject(QUuid::createUuid(), &out), automation::MK_E_UNAVAILABLE);
    }

    void releaseServicesRunsEveryHook()
    {
        // Hooks stay registered: they must outlive this test.
        auto ran = std::make_shared<QStringList>();
        // Each hook captures a shared list, so the list stays alive for as long as the hooks, past
        // the end of this test.
        automation::AddReleaseHook([ran] { *ran << QStringLiteral("first"); });
        automation::AddReleaseHook([ran] {
            *ran << QStringLiteral("second");
            throw rtl::EOleError(QStringLiteral("falla"));
        });
        automation::ReleaseServices();
        // Latest first, and a failing hook stops none of the others.
        QCOMPARE(*ran, (QStringList{QStringLiteral("second"), QStringLiteral("first")}));
    }
};

QTEST_GUILESS_MAIN(TestAutomation)
#include "test_automation.moc"
