// The tool's main routine with one thing done once its window is up, chosen by
// TARVELO_TEST_HOOK: "office" starts the spreadsheet application, "dialog" opens a message box
// and waits for its answer. A line on the standard output tells the test when it is done.
#include "app/tramiteLuma.h"
#include "platform/automation/automation.h"
#include "platform/office/office.h"
#include "platform/rtl/errors.h"
#include "support/Funciones.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace {

void announce(const QByteArray& line)
{
    std::fputs(line.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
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
        }
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(hook)

int main(int argc, char** argv)
{
    return tramiteLuma::run(argc, argv);
}
