/*
 * Shared test helpers. FreshRegistry points TARVELO_REGISTRY_DIR at its own temporary folder while
 * it lives, so child processes inherit a private registry, then restores or unsets the previous
 * value. The other helpers write and read files, drop a child's privileges, and give a path to
 * this program that lies outside /tmp.
 */
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testenv {

FreshRegistry::FreshRegistry()
{
    // Whether the variable was set is kept apart from its value, so a variable that was set but
    // empty gets restored rather than unset.
    hadPrevious_ = qEnvironmentVariableIsSet("TARVELO_REGISTRY_DIR");
    previous_ = qgetenv("TARVELO_REGISTRY_DIR");
    qputenv("TARVELO_REGISTRY_DIR", QFile::encodeName(dir_.path()));
}

FreshRegistry::~FreshRegistry()
{
    if (hadPrevious_) qputenv("TARVELO_REGISTRY_DIR", previous_);
    else qunsetenv("TARVELO_REGISTRY_DIR");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(bytes), bytes.size());
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

void becomeOtherUser()
{
    // Groups are dropped first, while the process still has the rights to do so; any failure ends
    // the child at once with code 98.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(98);
}

QString programOutsideTmp(std::unique_ptr<QTemporaryDir>& holder)
{
    const QString program = QCoreApplication::applicationFilePath();
    // The canonical path resolves links, so a link that leads into /tmp also gets a copy.
    if (!QFileInfo(program).canonicalFilePath().startsWith(QLatin1String("/tmp/"))) return program;
    holder = std::make_unique<QTemporaryDir>(QStringLiteral("/var/tmp/tarvelo-prueba-XXXXXX"));
    const QString copy = holder->filePath(QStringLiteral("prueba"));
    if (!holder->isValid() || ::chmod(QFile::encodeName(holder->path()).constData(), 0755) != 0 ||
        !QFile::copy(program, copy) || ::chmod(QFile::encodeName(copy).constData(), 0755) != 0)
        return QString();
    return copy;
}

QString sourceDir()
{
    return QStringLiteral(TL_SOURCE_DIR);
}

} // namespace testenv
