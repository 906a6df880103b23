// The real tool, ended from outside: it ends as if its window were closed.
#include "platform/automation/automation.h"
#include "platform/registry/registry.h"
#include "tests/app/fixture/appfixture.h"
#include "tests/common/testenv.h"

#include <QDirIterator>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <unistd.h>

namespace {

const QString settingsKey = QStringLiteral("Software\\Tarvelo\\tramiteLuma\\Ini\\EMPRESA");

QString storedRuta()
{
    registry::TRegistry r;
    if (!r.OpenKey(settingsKey, false) || !r.ValueExists(QStringLiteral("RUTA"))) return QStringLiteral("<missing>");
    return r.ReadString(QStringLiteral("RUTA"));
}

void storeRuta(const QString& value)
{
    registry::TRegistry r;
    QVERIFY(r.OpenKey(settingsKey, true));
    r.WriteString(QStringLiteral("RUTA"), value);
}

// False once the process is gone or only waits to be reaped.
bool running(qint64 pid)
{
    const QByteArray stat = testenv::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype end = stat.lastIndexOf(')');
    if (end < 0 || end + 2 >= stat.size()) return false;
    const char state = stat.at(end + 2);
    return state != 'Z' && state != 'X';
}

// Every entry below dir that is not a folder (files, sockets, links).
QStringList leftBelow(const QString& dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (!it.fileInfo().isDir() || it.fileInfo().isSymLink()) out << it.filePath();
    }
    return out;
}

// The tool's surroundings: offscreen, its own Windows folder (work), temporary and runtime
// folders, and the hook to run.
QProcessEnvironment toolEnvironment(const QTemporaryDir& work, const QTemporaryDir& tmp, const QTemporaryDir& runtime,
                                    const QString& hook)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("WINDIR", work.path());
    env.insert("TMPDIR", tmp.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("TARVELO_TEST_HOOK", hook);
    return env;
}

} // namespace

class TestMainRoutine : public QObject {
    Q_OBJECT

private slots:
    void cleanupTestCase() { automation::ReleaseServices(); }

    void endedFromOutside_data()
    {
        QTest::addColumn<QString>("hook");  // empty: the tool's own executable
        QTest::addColumn<int>("sig");
        QTest::newRow("SIGTERM") << "" << SIGTERM;
        QTest::newRow("SIGINT") << "" << SIGINT;
        QTest::newRow("SIGTERM with the office running") << "office" << SIGTERM;
        QTest::newRow("SIGTERM while a message box waits") << "dialog" << SIGTERM;
    }
    void endedFromOutside()
    {
        QFETCH(QString, hook);
        QFETCH(int, sig);
        testenv::FreshRegistry reg;
        QTemporaryDir work, tmp, runtime;
        const QString destino = QStringLiteral("/srv/licencias/destino");
        testenv::writeFile(work.filePath("tramiteLuma.ini"), "[EMPRESA]\r\nRUTA=" + destino.toUtf8() + "\r\n");

        QProcess tool;
        tool.setProcessEnvironment(toolEnvironment(work, tmp, runtime, hook));
        tool.setWorkingDirectory(work.path());
        tool.start(hook.isEmpty() ? QStringLiteral(TOOL_PATH) : QStringLiteral(HOOKED_PATH), {});
        QVERIFY2(tool.waitForStarted(), qPrintable(tool.errorString()));
        auto stop = qScopeGuard([&] {
            if (tool.state() == QProcess::NotRunning) return;
            tool.kill();
            tool.waitForFinished();
        });
        auto why = [&] { return QString::fromLocal8Bit(tool.readAllStandardError()).right(2000); };

        // Ready once the window has read the destination (from the ini file into the registry).
        QTRY_COMPARE_WITH_TIMEOUT(storedRuta(), destino, 30000);
        qint64 officePid = 0;
        if (!hook.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(tool.canReadLine(), 60000);
            const QByteArray line = tool.readLine().trimmed();
            if (hook == "office") {
                QVERIFY2(line.startsWith("office "), line.constData());
                officePid = line.mid(7).toLongLong();
                QVERIFY(running(officePid));
            } else {
                QCOMPARE(line, QByteArray("dialog"));
            }
        }
        // Only the window's closing puts the destination back.
        storeRuta(QStringLiteral("cambiado mientras corre"));

        QCOMPARE(::kill(pid_t(tool.processId()), sig), 0);
        QVERIFY2(tool.waitForFinished(30000), "still running after the signal");
        QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
                 qPrintable(QStringLiteral("exit %1 status %2\n%3").arg(tool.exitCode()).arg(tool.exitStatus()).arg(why())));
        QCOMPARE(storedRuta(), destino);
        if (officePid) QTRY_VERIFY(!running(officePid));
        // Nothing of the office's private files is left behind (the session's own files in the
        // runtime folder, such as dconf's, are not ours).
        QCOMPARE(leftBelow(tmp.path()), QStringList());
        QCOMPARE(leftBelow(runtime.filePath("tarvelo")), QStringList());
    }

    // Ctrl+C in the terminal reaches the tool's whole process group while "Generar" runs: the
    // office is not in it, so the run writes every licence and the summary, and then the tool
    // ends as when its window is closed.
    void ctrlCLetsGenerarFinish()
    {
        testenv::FreshRegistry reg;
        QTemporaryDir work, tmp, runtime;
        appfixture::guardoEmpresa({});
        const int count = 300;
        QList<QList<appfixture::Variant>> rows;
        for (int i = 1; i <= count; ++i)
            rows << appfixture::fila(QStringLiteral("CH-%1").arg(i), QStringLiteral("P%1").arg(i));
        const QString input = work.filePath("entrada.xlsx");
        appfixture::makeWorkbook(input, rows);
        QVERIFY(QDir(work.path()).mkpath("plantillas"));
        for (const char* name : {"plantillaAutomotriz.xls", "pegarAuto.xlsx"})
            QVERIFY(QFile::copy(testenv::sourceDir() + "/plantillas/" + name, work.filePath("plantillas/") + name));
        const QString destino = work.filePath("destino");
        QVERIFY(QDir().mkpath(destino));

        QProcess tool;
        QProcessEnvironment env = toolEnvironment(work, tmp, runtime, QStringLiteral("generar"));
        env.insert("TARVELO_TEST_INPUT", input);
        env.insert("TARVELO_TEST_DESTINO", destino);
        tool.setProcessEnvironment(env);
        tool.setWorkingDirectory(work.path());
        // A group of its own, the foreground job of a terminal.
        tool.setChildProcessModifier([] { ::setpgid(0, 0); });
        tool.start(QStringLiteral(HOOKED_PATH), {});
        QVERIFY2(tool.waitForStarted(), qPrintable(tool.errorString()));
        auto stop = qScopeGuard([&] {
            if (tool.state() == QProcess::NotRunning) return;
            ::kill(-pid_t(tool.processId()), SIGKILL);
            tool.waitForFinished();
        });
        QTRY_VERIFY_WITH_TIMEOUT(tool.canReadLine(), 120000);
        QCOMPARE(tool.readLine().trimmed(), QByteArray("generar"));
        const QDir miem(destino + "/Miem");
        QTRY_VERIFY_WITH_TIMEOUT(miem.entryList(QDir::Files).size() >= 10, 120000);
        const int before = int(miem.entryList(QDir::Files).size());

        QCOMPARE(::kill(-pid_t(tool.processId()), SIGINT), 0);
        QVERIFY2(tool.waitForFinished(300000), "still running after Ctrl+C");
        const QString err = QString::fromLocal8Bit(tool.readAllStandardError()).right(2000);
        QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
                 qPrintable(QStringLiteral("exit %1 status %2\n%3").arg(tool.exitCode()).arg(tool.exitStatus()).arg(err)));
        qInfo("%d of %d licences were written when Ctrl+C came", before, count);
        QVERIFY(before < count);
        // What the run showed: its closing message only, no error.
        QCOMPARE(tool.readAllStandardOutput().trimmed(), QByteArray("shown Proceso finalizado"));
        QCOMPARE(miem.entryList(QDir::Files).size(), count);
        const QStringList summaries = QDir(destino + "/Tarvelo").entryList(QDir::Files);
        QCOMPARE(summaries.size(), 1);
        {
            appfixture::Libro summary(destino + "/Tarvelo/" + summaries.first());
            QCOMPARE(summary.cell(count + 1, 2).toString(), QStringLiteral("CH-%1").arg(count));
        }
        QCOMPARE(leftBelow(runtime.filePath("tarvelo")), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestMainRoutine)
#include "test_mainroutine.moc"
