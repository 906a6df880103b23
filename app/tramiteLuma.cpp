#include "app/tramiteLuma.h"

#include "app/formPrincipal.h"
#include "auxiliary/DBobj.h"
#include "auxiliary/ListViewEx.h"
#include "auxiliary/Obj_MapiMail.h"
#include "platform/automation/automation.h"
#include "platform/office/office.h"
#include "platform/rtl/errors.h"
#include "platform/ui/dialogs.h"
#include "support/Funciones.h"
#include "support/HttpsClient.h"

#include <QApplication>

#include <cstdio>

namespace tramiteLuma {

void startUnits()
{
    Obj_MapiMail::initialization();
    HttpsClient::initialization();
    DBobj::initialization();
    ListViewEx::initialization();
    Funciones::initialization();
}

void endUnits()
{
    Funciones::finalization();
    ListViewEx::finalization();
    DBobj::finalization();
    HttpsClient::finalization();
    Obj_MapiMail::finalization();
}

int run(int& argc, char** argv)
{
    try {
        startUnits();
    } catch (const std::exception& e) {
        // Nothing of the program can run without its units; say why and stop.
        QApplication app(argc, argv);
        const QString msg = dynamic_cast<const rtl::Exception*>(&e)
                                ? static_cast<const rtl::Exception&>(e).Message()
                                : QString::fromLocal8Bit(e.what());
        std::fprintf(stderr, "%s\n", qPrintable(msg));
        ui::ShowErrorMessage(msg);
        return 1;
    }

    int code = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(true);
        // The automation services: the spreadsheet server the workbook handlers create.
        office::RegisterExcelServer();
        auto* window = new formPrincipal::TfrmPrincipal;
        formPrincipal::frmPrincipal = window;
        window->show();
        code = app.exec();
        endUnits();
        formPrincipal::frmPrincipal = nullptr;
        delete window;
        // Released after the window is gone: this ends the office process.
        automation::ReleaseServices();
    }
    return code;
}

} // namespace tramiteLuma
