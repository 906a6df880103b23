// Times "Procesar" on a large input and "Generar" per licence, through the real handlers and
// the real spreadsheet server, with the window shown (its repaint after each line is part of
// the cost). Beside them, in the same run, what a fresh open + save + close of the licence
// template costs through the same server, the floor that generation is measured against.
// Usage: bench_app [rows-to-read] [licences-to-generate]
#include "app/formPrincipal.h"
#include "platform/automation/automation.h"
#include "platform/office/office.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/listview.h"
#include "tests/app/fixture/appfixture.h"
#include "tests/common/testenv.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QToolButton>

#include <algorithm>
#include <cstdio>

using appfixture::Variant;

namespace {

// The office process's resident memory in MB, from /proc.
long officeRssMb()
{
    QFile f(QStringLiteral("/proc/%1/status").arg(office::OfficeProcessId()));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong() / 1024;
    return -1;
}

QList<QList<Variant>> filas(int n)
{
    QList<QList<Variant>> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i)
        rows << appfixture::fila(QStringLiteral("CH%1").arg(i, 6, 10, QLatin1Char('0')), QStringLiteral("P%1").arg(i));
    return rows;
}

std::unique_ptr<formPrincipal::TfrmPrincipal> ventana(const QString& input)
{
    auto w = std::make_unique<formPrincipal::TfrmPrincipal>();
    formPrincipal::frmPrincipal = w.get();
    w->show();
    QCoreApplication::processEvents();
    ui::testing::answerFile(input);
    w->btnArchivo->click();
    w->cboEmpresa->setCurrentIndex(0);
    return w;
}

// Per-run times of opening a copy of the licence template, saving it as .xls and closing it,
// with nothing written. The copy's time stamp changes before each open, so every open loads
// the file afresh.
QList<qint64> abrirGuardarCerrar(const QString& dir, int veces)
{
    const QString copia = dir + QStringLiteral("/plantilla-fresca.xls");
    QFile::remove(copia);
    QFile::copy(testenv::sourceDir() + QStringLiteral("/plantillas/plantillaAutomotriz.xls"), copia);
    Variant app = automation::CreateOleObject(QStringLiteral("Excel.Application"));
    app.Put(QStringLiteral("visible"), {false});
    QList<qint64> out;
    QDateTime stamp = QDateTime::currentDateTime().addDays(-1);
    for (int i = 0; i < veces; ++i) {
        QFile f(copia);
        f.open(QIODevice::ReadWrite);
        f.setFileTime(stamp = stamp.addSecs(1), QFileDevice::FileModificationTime);
        f.close();
        QElapsedTimer t;
        t.start();
        app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("open"), {copia});
        Variant libro = app.Method(QStringLiteral("ActiveWorkbook"));
        libro.Put(QStringLiteral("CheckCompatibility"), {false});
        libro.Method(QStringLiteral("SaveAs"), {dir + QStringLiteral("/fresca%1.xls").arg(i % 20)});
        libro.Method(QStringLiteral("close"));
        out << t.nsecsElapsed();
    }
    app.Method(QStringLiteral("quit"));
    return out;
}

// Per-run times of the office's load of a workbook alone: open, then close, nothing read.
QList<qint64> soloAbrir(const QString& path, int veces)
{
    Variant app = automation::CreateOleObject(QStringLiteral("Excel.Application"));
    app.Put(QStringLiteral("visible"), {false});
    QList<qint64> out;
    for (int i = 0; i < veces; ++i) {
        QElapsedTimer t;
        t.start();
        app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("open"), {path});
        out << t.nsecsElapsed();
        app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("close"));
    }
    app.Method(QStringLiteral("quit"));
    return out;
}

double mediana(QList<qint64> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0.0 : v[v.size() / 2] / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int leer = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    const int generar = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 500;

    testenv::FreshRegistry reg;
    QTemporaryDir tmp;
    ui::testing::enable();
    appfixture::registerOffice();
    appfixture::guardoEmpresa({});
    QDir::setCurrent(testenv::sourceDir());

    // The office process starts once per run; pay it before timing.
    QElapsedTimer t;
    t.start();
    automation::CreateOleObject(QStringLiteral("Excel.Application")).Method(QStringLiteral("quit"));
    std::printf("office start: %lld ms\n", static_cast<long long>(t.elapsed()));

    const QString big = tmp.path() + QStringLiteral("/grande.xlsx");
    t.restart();
    appfixture::makeWorkbook(big, filas(leer));
    std::printf("input of %d rows made in %lld ms\n", leer, static_cast<long long>(t.elapsed()));
    {
        auto w = ventana(big);
        t.restart();
        w->btnProcesar->click();
        const qint64 procesar = t.elapsed();
        std::printf("Procesar, %d rows x 23 columns: %lld ms (%d lines)\n", leer, static_cast<long long>(procesar),
                    w->lista->Count());
        // The floor under it: what the office takes to load that input, with nothing read.
        const double carga = mediana(soloAbrir(big, 5));
        std::printf("Open of that input alone (the office's load), median of 5: %.0f ms; Procesar beyond it: %.0f ms\n",
                    carga, procesar - carga);
    }

    const QString input = tmp.path() + QStringLiteral("/lote.xlsx");
    appfixture::makeWorkbook(input, filas(generar));
    auto w = ventana(input);
    w->btnProcesar->click();
    w->txtRutaDestino->setText(tmp.path() + QStringLiteral("/destino"));
    QDir().mkpath(w->txtRutaDestino->text());
    QList<qint64> marcas;
    QElapsedTimer run;
    QObject::connect(w->lista->model(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& a, const QModelIndex&) {
        if (a.column() == 1 && a.data().toString() == QLatin1String("Generado")) marcas << run.nsecsElapsed();
    });
    // The floor, measured around the run so both see the same machine.
    const int frescas = std::max(20, std::min(generar, 200));
    QList<qint64> fresca = abrirGuardarCerrar(tmp.path(), frescas / 2);
    const long rssBefore = officeRssMb();
    run.start();
    w->btnGenerar->click();
    const qint64 total = run.elapsed();
    QList<qint64> per;
    for (int i = 1; i < marcas.size(); ++i) per << marcas[i] - marcas[i - 1];
    std::sort(per.begin(), per.end());
    const double median = per.isEmpty() ? 0.0 : per[per.size() / 2] / 1e6;
    const double p90 = per.isEmpty() ? 0.0 : per[per.size() * 9 / 10] / 1e6;
    std::printf("Generar, %d licences + summary: %lld ms total, per licence median %.1f ms, p90 %.1f ms\n",
                static_cast<int>(marcas.size()), static_cast<long long>(total), median, p90);
    const long rssAfter = officeRssMb();
    fresca << abrirGuardarCerrar(tmp.path(), frescas - frescas / 2);
    const double piso = mediana(fresca);
    std::printf("Fresh open + save + close of the licence template, no writes: per licence median %.1f ms (%d runs); "
                "Generar per licence / fresh = %.2f\n",
                piso, static_cast<int>(fresca.size()), piso > 0 ? median / piso : 0.0);
    std::printf("office memory: %ld MB before the run, %ld MB after\n", rssBefore, rssAfter);
    automation::ReleaseServices();
    return 0;
}
