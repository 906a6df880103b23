#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace testenv {

FreshRegistry::FreshRegistry()
{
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

QString sourceDir()
{
    return QStringLiteral(TL_SOURCE_DIR);
}

} // namespace testenv
