/*
 * Tests the runtime helpers that other code depends on: trimming and A-to-Z upper-casing, strict
 * and lenient integer parsing, text to single-byte ANSI and back, an owning indexed collection,
 * case-insensitive path resolution and directory-creation errors. Each table slot named X_data
 * feeds rows to the slot X, which fetches the columns by name and compares them with what rtl
 * returns. Error paths are checked by exception type and by the exact message text. The
 * unlistable-folder case forks a child, which becomes another user when run as root, so that the
 * folder really cannot be listed.
 */
#include "platform/rtl/collection.h"
#include "platform/rtl/errors.h"
#include "platform/rtl/files.h"
#include "platform/rtl/text.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// QtTest runs each private slot as a test function, and runs a slot once for each row of its _data
// companion.
class TestRtl : public QObject {
    Q_OBJECT
private slots:
    void trim_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        // Trim strips blanks, tabs, line breaks and control characters such as \x01 and \x1f at
        // both ends, while inner blanks stay.
        QTest::newRow("blanks and controls") << QStringLiteral(" \t\r\n abc \x01\x1f ") << QStringLiteral("abc");
        QTest::newRow("inner kept") << QStringLiteral("  a b  ") << QStringLiteral("a b");
        // Trim does not count the no-break space as blank, so text bounded by it comes back
        // unchanged.
        QTest::newRow("no-break space kept") << QStringLiteral("\u00a0x\u00a0") << QStringLiteral("\u00a0x\u00a0");
        // All-blank input trims to an empty string, which compares equal to QString().
        QTest::newRow("only blanks") << QStringLiteral(" \t ") << QString();
    }
    void trim()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(rtl::Trim(in), out);
    }

    void upperAZ()
    {
        // Only ASCII a to z are raised: ñ, ç and ã stay lower case, and digits and '-' pass
        // through.
        QCOMPARE(rtl::UpperAZ(QStringLiteral("año ção zAz-1")), QStringLiteral("AñO çãO ZAZ-1"));
    }

    void strict_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("value");
        QTest::newRow("digits") << "4501" << true << 4501;
        // Leading spaces are skipped but a leading tab is not, and any trailing or inner blank
        // fails the whole string.
        QTest::newRow("leading spaces") << "   42" << true << 42;
        QTest::newRow("leading tab") << "\t42" << false << 0;
        QTest::newRow("trailing blank") << "42 " << false << 0;
        QTest::newRow("blank inside") << "4 2" << false << 0;
        QTest::newRow("dash inside") << "099-123" << false << 0;
        QTest::newRow("minus") << "-17" << true << -17;
        QTest::newRow("plus") << "+17" << true << 17;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("blanks") << "   " << false << 0;
        QTest::newRow("sign only") << "-" << false << 0;
        QTest::newRow("max") << "2147483647" << true << 2147483647;
        // The minimum goes through long long because the literal 2147483648 does not fit in int
        // before the minus is applied.
        QTest::newRow("min") << "-2147483648" << true << int(-2147483648LL);
        // The range is exactly that of a 32-bit int, so one past either end raises the conversion
        // error instead of wrapping.
        QTest::newRow("above max") << "2147483648" << false << 0;
        QTest::newRow("below min") << "-2147483649" << false << 0;
        QTest::newRow("eleven digits") << "59899123456" << false << 0;
        // Hex is read after '$', 'x' or '0X' in either letter case: $1F is 31 and 0XfF is 255.
        QTest::newRow("dollar hex") << "$1F" << true << 31;
        QTest::newRow("x hex") << "xff" << true << 255;
        QTest::newRow("0X hex") << "0XfF" << true << 255;
        // Eight hex digits are taken as the 32-bit pattern, so $FFFFFFFF gives -1, and a ninth
        // digit is an error.
        QTest::newRow("hex all ones") << "$FFFFFFFF" << true << -1;
        // A sign may come before the hex prefix, so -$10 is -16.
        QTest::newRow("negative hex") << "-$10" << true << -16;
        QTest::newRow("hex too long") << "$100000000" << false << 0;
        QTest::newRow("prefix only") << "0x" << false << 0;
        QTest::newRow("zero") << "0" << true << 0;
        // Only ASCII digits count, so an Arabic-Indic digit is rejected.
        QTest::newRow("arabic-indic digit") << "\u0661" << false << 0;
    }
    void strict()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, value);
        // Rows marked ok compare the value. The others must throw EConvertError with the input
        // quoted verbatim, so "4 2" gives "'4 2' is not a valid integer value".
        if (ok) {
            QCOMPARE(rtl::StrToInt(text), value);
        } else {
            try {
                rtl::StrToInt(text);
                // Reached only when StrToInt returned normally, which fails the row.
                QFAIL("no conversion error");
            } catch (const rtl::EConvertError& e) {
                QCOMPARE(e.Message(), QStringLiteral("'%1' is not a valid integer value").arg(text));
            }
        }
    }

    void lenient_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        // LenientStrToInt never throws: empty or wholly non-numeric text gives 0, and a leading
        // number followed by other characters gives that number.
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("12abc") << "12abc" << 12;
        QTest::newRow("2,5") << "2,5" << 2;
        // Followed by junk, the sign is not kept: '-5x' gives 5, while '-5' alone gives -5.
        QTest::newRow("-5x") << "-5x" << 5;
        QTest::newRow("-5") << "-5" << -5;
        QTest::newRow("abc") << "abc" << 0;
        QTest::newRow("4501") << "4501" << 4501;
        // A decimal part stops the number at the separator, so '4501.0' gives 4501 and '2,5' gives
        // 2.
        QTest::newRow("4501.0") << "4501.0" << 4501;
        // The hex prefixes work here too, and '$1Fz' reads $1F as 31.
        QTest::newRow("hex then junk") << "$1Fz" << 31;
    }
    void lenient()
    {
        QFETCH(QString, text);
        QFETCH(int, value);
        QCOMPARE(rtl::LenientStrToInt(text), value);
    }

    void ansiRoundTrip()
    {
        // Every character here has a single-byte form, so FromAnsi turns the bytes back into the
        // same string.
        const QString s = QStringLiteral("Año € “x” Ž");
        const QByteArray b = rtl::ToAnsi(s);
        QCOMPARE(b, QByteArray("A\xf1o \x80 \x93x\x94 \x8e"));
        QCOMPARE(rtl::FromAnsi(b), s);
        // A character with no single-byte form becomes '?', so text that contains one does not
        // survive the round trip.
        QCOMPARE(rtl::ToAnsi(QStringLiteral("日")), QByteArray("?"));
    }

    void collectionOwnsInOrder()
    {
        // Add returns a new default-constructed item that the collection owns, so fields are set
        // in place and n stays 0.
        struct Item { QString a; int n = 0; };
        rtl::TCollection<Item> c;
        c.Add()->a = QStringLiteral("first");
        c.Add()->a = QStringLiteral("second");
        QCOMPARE(c.Count(), 2);
        // Items keeps insertion order and throws EListError for any index outside 0 to Count()-1,
        // on either side.
        QCOMPARE(c.Items(0)->a, QStringLiteral("first"));
        QCOMPARE(c.Items(1)->n, 0);
        QVERIFY_THROWS_EXCEPTION(rtl::EListError, c.Items(2));
        QVERIFY_THROWS_EXCEPTION(rtl::EListError, c.Items(-1));
        // Clear drops every item and Count goes back to 0.
        c.Clear();
        QCOMPARE(c.Count(), 0);
    }

    void resolveCaseInsensitive_data()
    {
        QTest::addColumn<bool>("listable");
        QTest::newRow("a folder one may list") << true;
        QTest::newRow("a folder one may write to but not list, another user than root") << false;
    }

    // Names resolve alike in both: where the folder cannot be listed, each spelling is tried.
    void resolveCaseInsensitive()
    {
        QFETCH(bool, listable);
        // QTemporaryDir deletes the whole tree at scope end, so the folder must be left deletable
        // before the slot returns.
        QTemporaryDir tmp;
        const QString dest = tmp.path() + QStringLiteral("/destino");
        // Three folders differ only in case, so one name can match several of them.
        for (const char* name : {"MIEM", "tarvelo", "OTRA", "Otra", "otra"})
            QVERIFY(QDir(dest).mkpath(QString::fromLatin1(name)));
        const QStringList names = {"miem", "Tarvelo", "oTrA", "otra", "Nuevo"};
        // Each name resolves to an existing folder's spelling: 'oTrA' yields OTRA, 'otra' keeps
        // its exact match, and 'Nuevo', matching nothing, comes back as given.
        const QStringList expected = {"MIEM", "tarvelo", "OTRA", "otra", "Nuevo"};
        auto resolve = [&] {
            QStringList out;
            // ResolveCaseInsensitive returns a full path, and mid drops "dest/" to keep only the
            // resolved last part.
            for (const QString& name : names) out << rtl::ResolveCaseInsensitive(dest, name).mid(dest.size() + 1);
            return out;
        };
        if (listable) {
            QCOMPARE(resolve(), expected);
            return;
        }
        // Root lists any folder: the names are resolved by another user, in a child.
        const QByteArray d = QFile::encodeName(dest);
        // 0711 on the temporary parent lets another user pass through it to reach dest without
        // listing it.
        QVERIFY(::chmod(QFile::encodeName(tmp.path()).constData(), 0711) == 0);
        // Only root may change an owner. As root the folder goes to user and group 65534, which
        // the child then becomes, because root could list it anyway.
        if (::geteuid() == 0) QVERIFY(::chown(d.constData(), 65534, 65534) == 0);
        // 0300 gives the owner write and search but not read, so opendir fails while names inside
        // can still be looked up.
        QVERIFY(::chmod(d.constData(), 0300) == 0);
        int fds[2];
        // The child's results come back through the pipe, because the child's memory is separate
        // from the test's.
        QVERIFY(::pipe(fds) == 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            // The groups, then the gid, then the uid are dropped in that order, because after
            // setuid the gid could no longer be changed. A failure exits with 2.
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
            DIR* listing = ::opendir(d.constData());
            if (listing || errno != EACCES) ::_exit(3);  // it must not be listable here
            // Names are joined by newlines, and the parent splits on the same character.
            const QByteArray out = resolve().join(QLatin1Char('\n')).toUtf8();
            ::_exit(::write(fds[1], out.constData(), size_t(out.size())) == out.size() ? 0 : 4);
        }
        ::close(fds[1]);
        QByteArray out;
        char buf[4096];
        // Reads until end of file, which only comes once the child exits and the parent has
        // already closed its own write end.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
        ::close(fds[0]);
        int status = 0;
        // Reaps the child and takes its exit status.
        QCOMPARE(::waitpid(child, &status, 0), child);
        ::chmod(d.constData(), 0700);  // for its removal, by an owner who may not list it either
        QVERIFY(WIFEXITED(status));
        // Exit code 0 means the folder was unlistable in the child and every byte was written,
        // while 2, 3 and 4 each mark a different failure.
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(QString::fromUtf8(out).split(QLatin1Char('\n')), expected);
    }

    void createDirFailsClearly()
    {
        QTemporaryDir tmp;
        // The parent folder 'no' does not exist, and CreateDir must fail rather than create it.
        const QString inMissing = tmp.path() + QStringLiteral("/no/such");
        try {
            rtl::CreateDir(inMissing);
            QFAIL("no error");
        } catch (const rtl::EInOutError& e) {
            // The message is in Spanish and gives both the path and the cause.
            QCOMPARE(e.Message(), QStringLiteral("No se pudo crear la carpeta \"%1\": la carpeta no existe").arg(inMissing));
        }
    }
};

QTEST_GUILESS_MAIN(TestRtl)
#include "test_rtl.moc"
