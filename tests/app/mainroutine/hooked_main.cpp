// The tool's main routine with one thing done once its window is up, chosen by
// TARVELO_TEST_HOOK: "office" starts the spreadsheet application, "dialog" opens a message box
// and waits for its answer, "generar" reads TARVELO_TEST_INPUT for the company "ACME SA" and
// generates into TARVELO_TEST_DESTINO, the dialogs answered as a person would. Lines on the
// standard output tell the test how far it got.
#include "app/formPrincipal.h"
#include "app/tramiteLuma.h"
#include "platform/automation/automation.h"
#include "platform/office/office.h"
#include "platform/rtl/errors.h"
#include "platform/ui/dialogs.h"
#include "support/Funciones.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>

#include <cstdio>

namespace {

void announce(const QByteArray& line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void generar()
{
    auto* w = formPrincipal::frmPrincipal;
    ui::testing::enable();
    ui::testing::answerFile(qEnvironmentVariable("TARVELO_TEST_INPUT"));
    w->btnArchivo->click();
    w->cboEmpresa->setCurrentIndex(w->cboEmpresa->findText(QStringLiteral("ACME SA")));
    w->btnProcesar->click();
    w->txtRutaDestino->setText(qEnvironmentVariable("TARVELO_TEST_DESTINO"));
    for (const auto& shown : ui::testing::takeShown())
        if (shown.kind != ui::testing::Kind::OpenFile) announce("shown " + shown.text.toUtf8());
    announce("generar");
    w->btnGenerar->click();
    for (const auto& shown : ui::testing::takeShown()) announce("shown " + shown.text.toUtf8());
}

void hook()
{
    const QByteArray what = qgetenv("TARVELO_TEST_HOOK");
    QTimer::singleShot(0, QCoreApplication::instance(), [what] {
        if (what == "office") {
            try {
                automation::Variant xl = automation::CreateOleObject(QStringLiteral("Excel.Application"));
                announce("office " + QByteArray::number(office::OfficeProcessId()));
            } catch (const rtl::Exception& e) {
                announce("error " + e.Message().toUtf8());
            }
        } else if (what == "dialog") {
            announce("dialog");
            Funciones::AvisoError(QStringLiteral("Esperando una respuesta"));
        } else if (what == "generar") {
            generar();
        }
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(hook)

int main(int argc, char** argv)
{
    return tramiteLuma::run(argc, argv);
}
