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
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace tramiteLuma {

namespace {

// SIGTERM and SIGINT (kill, a terminal's Ctrl+C) only leave a byte here; the event loop reads it
// and ends the program the way closing its window does. Read during a run's repaint, it only
// tells the loops to end: the run goes on to its end first (the office, in a process group of
// its own, got no Ctrl+C), and then the main loop returns.
int endPipe[2] = {-1, -1};
pid_t ownPid = 0;

void onEndSignal(int)
{
    // A child between fork and exec still has this handler: it does not speak for us.
    if (::getpid() != ownPid) return;
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(endPipe[1], &byte, 1);
    errno = saved;
}

bool catchEndSignals()
{
    if (endPipe[0] < 0 && ::pipe2(endPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    ownPid = ::getpid();
    struct sigaction sa = {};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

} // namespace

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

    const bool catching = catchEndSignals();
    int code = 0;
    {
        QApplication app(argc, argv);
        ui::LoadPlatformTranslations();
        QApplication::setQuitOnLastWindowClosed(true);
        // The automation services: the spreadsheet server the workbook handlers create.
        office::RegisterExcelServer();
        auto* window = new formPrincipal::TfrmPrincipal;
        formPrincipal::frmPrincipal = window;
        std::unique_ptr<QSocketNotifier> ending;
        if (catching) {
            ending = std::make_unique<QSocketNotifier>(endPipe[0], QSocketNotifier::Read);
            QObject::connect(ending.get(), &QSocketNotifier::activated, window, [notifier = ending.get(), window] {
                char bytes[16];
                while (::read(endPipe[0], bytes, sizeof bytes) > 0) {}
                notifier->setEnabled(false);
                // Every running loop ends, an open dialog's too, so nothing waits for an answer;
                // then the window closes as the user closes it, storing what it stores.
                QCoreApplication::exit(0);
                window->close();
            });
        }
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
