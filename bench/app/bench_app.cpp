// Times "Procesar" on a large input and "Generar" per licence, through the real handlers and
// the real spreadsheet server. Usage: bench_app [rows-to-read] [licences-to-generate]
#include "app/formPrincipal.h"
#include "platform/automation/automation.h"
#include "platform/office/office.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/listview.h"
#include "tests/app/fixture/appfixture.h"
#include "tests/common/testenv.h"

#include <QApplication>
#include <QComboBox>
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
    ui::testing::answerFile(input);
    w->btnArchivo->click();
    w->cboEmpresa->setCurrentIndex(0);
    return w;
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
        std::printf("Procesar, %d rows x 23 columns: %lld ms (%d lines)\n", leer, static_cast<long long>(t.elapsed()),
                    w->lista->Count());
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
    std::printf("office memory: %ld MB before the run, %ld MB after\n", rssBefore, officeRssMb());
    automation::ReleaseServices();
    return 0;
}
