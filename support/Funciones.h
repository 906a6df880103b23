#pragma once
// Free functions shared by the windows and the web client: the settings store, the two
// message boxes, the Windows directory, the field splitter and the template download.
#include <QString>
#include <QStringList>

namespace HttpsClient { class THttpsClient; }

namespace Funciones {

// Settings store: string values below "Software\Tarvelo\<base>\Ini\<grupo>" of the current user,
// with an ini file as fall-back while the registry holds the value empty.
QString get_ini(const QString& Programa, const QString& grupo, const QString& clave);
void Set_ini(const QString& Programa, const QString& grupo, const QString& clave, const QString& Valor);

// Modal error box with one OK button.
void AvisoError(const QString& s);
// Modal warning box with No and OK (OK the default); true only for OK.
bool Advertencia_confirmacion(const QString& s);

// The Windows directory: $WINDIR when set, else /etc.
QString windir();

// Field i (from 1) of s split at del; quotes protect del, "|" always splits, quotes are removed.
QString saco_campo(const QString& s, int i, QChar del, QChar escape, bool cortar);

// Fetches remotefile into localfile (see the web client). Writes only a complete 2xx body,
// through a temporary file renamed into place; otherwise raises rtl::EHttpError. Fails when
// the connection is not made within LimitesDescarga.conexion or the transfer moves less than a
// byte a second for LimitesDescarga.sinDatos (whole seconds); a slower one that keeps at least
// that pace goes on however long it takes.
void actualizar_archivo(const QString& remotefile, const QString& localfile);

// The download's time limits in milliseconds (tests shorten them).
struct TLimitesDescarga {
    int conexion = 30000;
    int sinDatos = 60000;
};
extern TLimitesDescarga LimitesDescarga;

// Unit state, made at the unit's start-up.
extern QStringList* log_de_la_aplicacion;
extern bool tiene_log;
extern HttpsClient::THttpsClient* Pag;

void initialization();
void finalization();

} // namespace Funciones
