/*
 * QtTest suite for the registry. init gives each test a fresh store from testenv::FreshRegistry,
 * and cleanup drops it. The tests check keys and values through TRegistry and the Reg* calls:
 * case-insensitive names, value kinds and their error messages, subkey order, separate roots, file
 * permissions, a corrupt store and concurrent writers. The same executable also serves as a
 * helper: main recognises --writer and --reader before starting the test runner, and two tests
 * launch it that way.
 */
#include "platform/registry/registry.h"
#include "platform/rtl/errors.h"
#include "tests/common/testenv.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace registry;

class TestRegistry : public QObject {
    Q_OBJECT

    std::unique_ptr<testenv::FreshRegistry> reg;

    // A failed QVERIFY returns from this helper only; the calling test carries on after the
    // failure is recorded.
    static void writeString(const QString& key, const QString& name, const QString& value)
    {
        TRegistry r;
        QVERIFY(r.OpenKey(key, true));
        r.WriteString(name, value);
    }

private slots:
    void init() { reg = std::make_unique<testenv::FreshRegistry>(); }
    void cleanup() { reg.reset(); }

    void openWithoutCreateCreatesNothing()
    {
        TRegistry r;
        QVERIFY(!r.OpenKey(QStringLiteral("Software\\Tarvelo\\X"), false));
        QVERIFY(!r.OpenKeyReadOnly(QStringLiteral("Software\\Tarvelo\\X")));
        // Failed opens without create must not even create the user store file.
        QVERIFY(!QFileInfo::exists(StorePath(HKEY_CURRENT_USER)));
        // A trailing backslash is accepted when creating a key.
        QVERIFY(r.OpenKey(QStringLiteral("Software\\Tarvelo\\X\\"), true));
        r.CloseKey();
        // Reopening the parent with different letter case finds the key made above.
        QVERIFY(r.OpenKey(QStringLiteral("software\\TARVELO"), false));
        QVERIFY(!r.OpenKey(QStringLiteral("Software\\Tarvelo\\Y"), false));
    }

    void userStoreIsPrivate()
    {
        writeString(QStringLiteral("Software\\Tarvelo\\Proxy"), QStringLiteral("PASS"), QStringLiteral("secreto"));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(StorePath(HKEY_CURRENT_USER)).constData(), &st), 0);
        // Only the owner's read and write bits; group and others get nothing.
        QCOMPARE(st.st_mode & 0777, 0600u);
    }

    void values_data()
    {
        // How each kind of value reads back, with names in any case.
        QTest::addColumn<QString>("op");
        // op says what is first written under "VALOR" ("none" writes nothing), and readAs says how
        // "Valor" is read back. Every row therefore also checks that value names are
        // case-insensitive.
        QTest::addColumn<QString>("readAs");
        QTest::addColumn<QString>("expected");  // "error:<message>" for a failure
        QTest::newRow("string, other case") << "string" << "string" << "hola";
        QTest::newRow("empty string exists") << "empty" << "exists" << "true";
        QTest::newRow("empty string reads empty") << "empty" << "string" << "";
        QTest::newRow("integer") << "integer" << "integer" << "-7";
        QTest::newRow("missing string reads empty") << "none" << "string" << "";
        QTest::newRow("missing does not exist") << "none" << "exists" << "false";
        QTest::newRow("missing integer") << "none" << "integer" << "error:Failed to get data for 'Valor'";
        QTest::newRow("integer as string") << "integer" << "string" << "error:Invalid data type for 'Valor'";
        QTest::newRow("string as integer") << "string" << "integer" << "error:Invalid data type for 'Valor'";
        QTest::newRow("integer exists") << "integer" << "exists" << "true";
    }
    void values()
    {
        QFETCH(QString, op);
        QFETCH(QString, readAs);
        QFETCH(QString, expected);
        {
            TRegistry w;
            QVERIFY(w.OpenKey(QStringLiteral("Software\\Tarvelo\\K"), true));
            if (op == QLatin1String("string")) w.WriteString(QStringLiteral("VALOR"), QStringLiteral("hola"));
            if (op == QLatin1String("empty")) w.WriteString(QStringLiteral("VALOR"), QString());
            if (op == QLatin1String("integer")) w.WriteInteger(QStringLiteral("VALOR"), -7);
        }
        TRegistry r;
        QVERIFY(r.OpenKey(QStringLiteral("SOFTWARE\\tarvelo\\k"), false));
        QString got;
        try {
            if (readAs == QLatin1String("string")) got = r.ReadString(QStringLiteral("Valor"));
            // Integers are compared as text, so every readAs fits the single expected column.
            if (readAs == QLatin1String("integer")) got = QString::number(r.ReadInteger(QStringLiteral("Valor")));
            if (readAs == QLatin1String("exists"))
                got = r.ValueExists(QStringLiteral("Valor")) ? QStringLiteral("true") : QStringLiteral("false");
        } catch (const rtl::ERegistryException& e) {
            got = QStringLiteral("error:") + e.Message();
        }
        QCOMPARE(got, expected);
    }

    void writeReplacesKindAndKeepsNameCase()
    {
        TRegistry r;
        QVERIFY(r.OpenKey(QStringLiteral("A"), true));
        r.WriteInteger(QStringLiteral("Port"), 8080);
        // Writing under another case of the same name replaces the integer with a string instead
        // of adding a second value. The next write turns it back, and the largest int round-trips.
        r.WriteString(QStringLiteral("PORT"), QStringLiteral("x"));
        QCOMPARE(r.ReadString(QStringLiteral("port")), QStringLiteral("x"));
        r.WriteInteger(QStringLiteral("port"), 2147483647);
        QCOMPARE(r.ReadInteger(QStringLiteral("Port")), 2147483647);
    }

    void sameNameIsWhatTheStoreOpens_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("same");
        QTest::newRow("a to z") << "ACME SA" << "acme sa" << true;
        QTest::newRow("accented letters") << "ÑANDÚ SA" << "ñandú sa" << true;
        QTest::newRow("upper-cased a to z only") << "ÑANDÚ SA" << "ñANDú SA" << true;
        QTest::newRow("other letter") << "NANDU SA" << "ÑANDÚ SA" << false;
        // A trailing blank makes a different name, both for the store and for SameName.
        QTest::newRow("trailing blank") << "ACME" << "ACME " << false;
    }
    // The names the store takes for one key are the names SameName takes for one.
    void sameNameIsWhatTheStoreOpens()
    {
        QFETCH(QString, stored);
        QFETCH(QString, asked);
        QFETCH(bool, same);
        writeString(QStringLiteral("E\\") + stored, QStringLiteral("RUT"), QStringLiteral("1"));
        TRegistry r;
        QCOMPARE(r.OpenKey(QStringLiteral("E\\") + asked, false), same);
        QCOMPARE(registry::SameName(stored, asked), same);
    }

    void subkeysListedSortedCaseInsensitively()
    {
        for (const char* k : {"zeta", "Alfa", "beta", "A_B", "AB", "ñandu"})
            writeString(QStringLiteral("R\\") + QString::fromUtf8(k), QStringLiteral("X"), QStringLiteral("1"));
        writeString(QStringLiteral("R\\beta\\deep"), QStringLiteral("X"), QStringLiteral("1"));
        TRegistry r;
        QVERIFY(r.OpenKey(QStringLiteral("r"), false));
        // The list is prefilled to show that GetKeyNames replaces its contents instead of
        // appending. "deep" under beta must not appear.
        QStringList names{QStringLiteral("stale")};
        r.GetKeyNames(names);
        // Upper-case order, as Windows lists keys ("_" sorts after the capitals); direct subkeys only.
        QCOMPARE(names, (QStringList{"AB", "Alfa", "A_B", "beta", "zeta", QString::fromUtf8("ñandu")}));
    }

    void readOnlyOpenRefusesWrites()
    {
        writeString(QStringLiteral("K"), QStringLiteral("V"), QStringLiteral("1"));
        TRegistry r;
        QVERIFY(r.OpenKeyReadOnly(QStringLiteral("K")));
        QCOMPARE(r.ReadString(QStringLiteral("V")), QStringLiteral("1"));
        // A read-only open still reads, but any write throws.
        QVERIFY_THROWS_EXCEPTION(rtl::ERegistryException, r.WriteString(QStringLiteral("V"), QStringLiteral("2")));
    }

    void rootsAreSeparate()
    {
        writeString(QStringLiteral("SOFTWARE\\Clients\\Mail\\Prog"), QStringLiteral("X"), QStringLiteral("1"));
        TRegistry r;
        r.RootKey = HKEY_LOCAL_MACHINE;
        // A key under HKEY_CURRENT_USER is not visible from HKEY_LOCAL_MACHINE; the reverse is
        // checked below.
        QVERIFY(!r.OpenKeyReadOnly(QStringLiteral("SOFTWARE\\Clients\\Mail")));
        QVERIFY(r.OpenKey(QStringLiteral("SOFTWARE\\Clients\\Mail\\Other"), true));
        r.CloseKey();
        r.RootKey = HKEY_CURRENT_USER;
        QVERIFY(!r.OpenKey(QStringLiteral("SOFTWARE\\Clients\\Mail\\Other"), false));
    }

    void corruptStoreFailsClearlyAndIsKept()
    {
        const QByteArray junk("this is not a registry file, it must survive");
        testenv::writeFile(StorePath(HKEY_CURRENT_USER), junk);
        TRegistry r;
        try {
            r.OpenKey(QStringLiteral("Software"), true);
            // Reached only if the open did not throw.
            QFAIL("no error");
        } catch (const rtl::ERegistryException& e) {
            // Said in Spanish, as every cause: SQLite's own text is English.
            QCOMPARE(e.Message(), QStringLiteral("No se puede usar el registro \"%1\": el archivo del registro esta dañado")
                                      .arg(StorePath(HKEY_CURRENT_USER)));
        }
        // The failed open leaves the damaged file byte for byte as it was.
        QCOMPARE(testenv::readFile(StorePath(HKEY_CURRENT_USER)), junk);
    }

    void keyDeletionCalls()
    {
        writeString(QStringLiteral("E\\Uno\\Sub"), QStringLiteral("V"), QStringLiteral("1"));
        writeString(QStringLiteral("E\\Dos"), QStringLiteral("V"), QStringLiteral("1"));
        HKEY h = 0;
        QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, QStringLiteral("E"), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &h), ERROR_SUCCESS);
        QString name;
        // Index enumeration is alphabetical, Dos before Uno, and an index past the end gives
        // ERROR_NO_MORE_ITEMS.
        QCOMPARE(RegEnumKeyW(h, 0, &name), ERROR_SUCCESS);
        QCOMPARE(name, QStringLiteral("Dos"));
        QCOMPARE(RegEnumKeyW(h, 1, &name), ERROR_SUCCESS);
        QCOMPARE(name, QStringLiteral("Uno"));
        QCOMPARE(RegEnumKeyW(h, 2, &name), ERROR_NO_MORE_ITEMS);
        QCOMPARE(RegDeleteKeyW(h, QStringLiteral("uno")), ERROR_ACCESS_DENIED);  // has a subkey
        // Deleting by a path through the parent works, and names match without regard to case.
        QCOMPARE(RegDeleteKeyW(h, QStringLiteral("Uno\\Sub")), ERROR_SUCCESS);
        QCOMPARE(RegDeleteKeyW(h, QStringLiteral("uno")), ERROR_SUCCESS);
        QCOMPARE(RegDeleteKeyW(h, QStringLiteral("Tres")), ERROR_FILE_NOT_FOUND);
        QCOMPARE(RegCloseKey(h), ERROR_SUCCESS);
        // A handle is valid only until its first close.
        QCOMPARE(RegCloseKey(h), ERROR_INVALID_HANDLE);
        HKEY missing = 0;
        QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, QStringLiteral("E\\Uno"), 0, KEY_ALL_ACCESS, &missing), ERROR_FILE_NOT_FOUND);
        // A deleted key leaves no values behind for a key of the same name made later.
        TRegistry r;
        QVERIFY(r.OpenKey(QStringLiteral("E\\Uno"), true));
        QVERIFY(!r.ValueExists(QStringLiteral("V")));
    }

    void storeThatCannotBeWritten()
    {
        // A store its user may read but not write: keys open for reading, a missing key does
        // not open (no error), and a write is refused with the registry error.
        writeString(QStringLiteral("Software\\Tarvelo\\Proxy"), QStringLiteral("HOST"), QStringLiteral("proxy"));
        const QString store = StorePath(HKEY_CURRENT_USER);
        // The store becomes read-only for everyone, and the directory loses its group and other
        // write bits.
        QVERIFY(QFile::setPermissions(store, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        QFile::setPermissions(reg->dir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                              QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
        QProcess proc;
        proc.setProgram(QCoreApplication::applicationFilePath());
        proc.setArguments({QStringLiteral("--reader")});
        proc.start();
        QVERIFY(proc.waitForFinished(60000));
        // The helper prints three results joined by ';': the value it read, whether creating a new
        // key succeeded, and the message of the refused write.
        QCOMPARE(QString::fromUtf8(proc.readAllStandardOutput()), QStringLiteral("proxy;no;Failed to set data for 'HOST'"));
    }

    void twoCopiesWritingLoseNothing()
    {
        // Two processes write 200 values each into one key at the same time.
        QList<QProcess*> procs;
        for (int p = 0; p < 2; ++p) {
            // Both writers start before either one is waited on, so their writes overlap.
            auto* proc = new QProcess(this);
            proc->setProgram(QCoreApplication::applicationFilePath());
            proc->setArguments({QStringLiteral("--writer"), QString::number(p)});
            proc->start();
            procs << proc;
        }
        for (QProcess* proc : procs) {
            QVERIFY(proc->waitForFinished(60000));
            QCOMPARE(proc->exitCode(), 0);
        }
        TRegistry r;
        QVERIFY(r.OpenKey(QStringLiteral("Concurrent"), false));
        for (int p = 0; p < 2; ++p)
            for (int i = 0; i < 200; ++i)
                QCOMPARE(r.ReadInteger(QStringLiteral("v%1_%2").arg(p).arg(i)), i);
    }
};

int main(int argc, char** argv)
{
    // Checked before QCoreApplication and qExec, so a helper run does only its own task and never
    // runs the tests.
    if (argc == 3 && QByteArray(argv[1]) == "--writer") {
        for (int i = 0; i < 200; ++i) {
            // A new TRegistry for each value makes every write a separate open that can interleave
            // with the other process.
            TRegistry r;
            if (!r.OpenKey(QStringLiteral("Concurrent"), true)) return 1;
            // Value names carry the process number, so the two writers never share a name.
            r.WriteInteger(QStringLiteral("v%1_%2").arg(QString::fromLatin1(argv[2])).arg(i), i);
        }
        return 0;
    }
    if (argc == 2 && QByteArray(argv[1]) == "--reader") {
        // Root writes any file: read as nobody to see the store as its readers do.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
        TRegistry r;
        QString out;
        // Exiting here prints nothing, so the parent's exact output comparison fails.
        if (!r.OpenKey(QStringLiteral("Software\\Tarvelo\\Proxy"), true)) return 3;
        out += r.ReadString(QStringLiteral("HOST"));
        r.CloseKey();
        // In a store that cannot be written, creating a new key is expected to return false, not
        // throw.
        out += r.OpenKey(QStringLiteral("Software\\Tarvelo\\Nueva"), true) ? QStringLiteral(";si") : QStringLiteral(";no");
        // Reopens the existing key without checking the result; the write that follows must throw.
        r.OpenKey(QStringLiteral("Software\\Tarvelo\\Proxy"), true);
        try {
            r.WriteString(QStringLiteral("HOST"), QStringLiteral("otro"));
            out += QStringLiteral(";written");
        } catch (const rtl::ERegistryException& e) {
            out += QLatin1Char(';') + e.Message();
        }
        // No newline is added, because the parent compares the output exactly.
        std::fputs(out.toUtf8().constData(), stdout);
        return 0;
    }
    // Only a plain run reaches the QtTest runner.
    QCoreApplication app(argc, argv);
    TestRegistry t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_registry.moc"
