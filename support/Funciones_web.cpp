#include "support/Funciones.h"

#include "platform/rtl/errors.h"
#include "platform/rtl/filecause.h"
#include "support/HttpsClient.h"

#include <QSaveFile>

#include <cerrno>

namespace Funciones {

TLimitesDescarga LimitesDescarga;

void actualizar_archivo(const QString& remotefile, const QString& localfile)
{
    HttpsClient::THttpsClient client;
    // The download runs on the window's thread: a server that stops answering must not
    // freeze the tool for good.
    client.ConnectTimeout = LimitesDescarga.conexion;
    client.SocketTimeout = LimitesDescarga.sinDatos;
    HttpsClient::TStringStream* body = nullptr;
    try {
        body = client.GetStream(remotefile);
    } catch (const rtl::EHttpError& e) {
        throw rtl::EHttpError(QStringLiteral("No se pudo descargar \"%1\": %2").arg(remotefile, e.Message()));
    }
    // An error page or a cut transfer is no template: keep what is there instead.
    if (client.httpRes < 200 || client.httpRes > 299)
        throw rtl::EHttpError(QStringLiteral("No se pudo descargar \"%1\": el servidor respondio %2")
                                  .arg(remotefile)
                                  .arg(client.httpRes));

    // Written beside the target and renamed into place, so a failure leaves no half file.
    QSaveFile file(localfile);
    errno = 0;
    if (!file.open(QIODevice::WriteOnly) || file.write(body->data()) != body->data().size() || !file.commit()) {
        const int err = errno;
        throw rtl::EInOutError(QStringLiteral("No se pudo escribir el archivo \"%1\": %2")
                                   .arg(localfile, rtl::CauseOfErrno(err, rtl::FileUse::Write)));
    }
}

} // namespace Funciones
