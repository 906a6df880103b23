// The real tool, ended from outside: it ends as if its window were closed.
#include "platform/registry/registry.h"
#include "tests/common/testenv.h"

#include <QDirIterator>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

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

} // namespace

class TestMainRoutine : public QObject {
    Q_OBJECT

private slots:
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
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("WINDIR", work.path());
        env.insert("TMPDIR", tmp.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("TARVELO_TEST_HOOK", hook);
        tool.setProcessEnvironment(env);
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
};

QTEST_GUILESS_MAIN(TestMainRoutine)
#include "test_mainroutine.moc"
