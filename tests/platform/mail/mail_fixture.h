#pragma once
// What the mail tests share: installing a mail program in the local machine's registry, and a
// recording mail program that reports the arguments it was started with through a FIFO.
#include "platform/registry/registry.h"
#include "tests/common/testenv.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mailtest {

// Installs a mail program; with a null command it has no "shell\open\command" key.
inline void installProgram(const QString& name, const QString& command = QString())
{
    registry::TRegistry reg;
    reg.RootKey = registry::HKEY_LOCAL_MACHINE;
    QString key = QStringLiteral("SOFTWARE\\Clients\\Mail\\") + name;
    if (!command.isNull()) key += QStringLiteral("\\shell\\open\\command");
    QVERIFY(reg.OpenKey(key, true));
    if (!command.isNull()) reg.WriteString(QString(), command);
    reg.CloseKey();
}

// A mail program (a shell script in `folder`, its name holding a blank) that writes its
// arguments, one a line, into a FIFO. command() is its registry command line, quoted, with
// "-compose" before the draft's path.
class Recorder {
public:
    explicit Recorder(const QString& folder)
        : script_(folder + QStringLiteral("/record mail.sh")), fifo_(folder + QStringLiteral("/args.fifo"))
    {
        QVERIFY(::mkfifo(QFile::encodeName(fifo_).constData(), 0600) == 0);
        QFile f(script_);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(fifo_) + "'\n");
        f.close();
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    QString command() const { return QLatin1Char('"') + script_ + QStringLiteral("\" -compose"); }

    // The arguments of the program's run. Waits for it (a generous guard against a program
    // that never runs, not a measure of anything).
    QStringList arguments() const
    {
        const int fd = ::open(QFile::encodeName(fifo_).constData(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return {QStringLiteral("<no fifo>")};
        QByteArray bytes;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) break;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) bytes.append(buf, n);
            else if (n == 0 && !bytes.isEmpty()) break;  // the writer is done
            else if (n < 0 && errno != EAGAIN) break;
        }
        ::close(fd);
        QStringList args = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
        if (!args.isEmpty() && args.constLast().isEmpty()) args.removeLast();
        return args;
    }

private:
    QString script_;
    QString fifo_;
};

// Points TMPDIR (where drafts go) at a folder for as long as it lives.
class TempDirOverride {
public:
    explicit TempDirOverride(const QString& path) : had_(qEnvironmentVariableIsSet("TMPDIR")), old_(qgetenv("TMPDIR"))
    {
        qputenv("TMPDIR", QFile::encodeName(path));
    }
    ~TempDirOverride()
    {
        if (had_) qputenv("TMPDIR", old_);
        else qunsetenv("TMPDIR");
    }

private:
    bool had_;
    QByteArray old_;
};

// A hand-over scene: a fresh registry, drafts written below `tmp`, and a recording program
// whose script lives in `work`.
struct HandOverScene {
    testenv::FreshRegistry reg;
    QTemporaryDir tmp;
    QTemporaryDir work;
    TempDirOverride tmpdir{tmp.path()};
    Recorder recorder{work.path()};
};

// Everything below a folder, as relative paths.
inline QStringList contents(const QString& folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(folder).relativeFilePath(it.next());
    return out;
}

} // namespace mailtest
