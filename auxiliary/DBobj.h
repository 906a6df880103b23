#pragma once
// The database unit: the kinds of database access, one record of connection parameters, and
// the data-access wait cursor and query log that exist from the unit's start on.
#include <QString>
#include <QStringList>

#include <cstdint>

namespace ui { class WaitCursor; }

namespace DBobj {

enum TDBAccess : std::uint8_t {
    BDAdo = 0,
    BDSqlConn = 1,
    BDFireDac = 2,
    BDParadox = 3,
    BDBDE = 4,
    BDUnDefined = 5,
    BdWebData = 6,
};

struct TDBParameters {
    QString Alias;
    QString Username;
    QString Password;
    TDBAccess Tipo = BDAdo;
    QString Server;
    QString Path;
    bool UniDirectional = false;
};

extern TDBParameters DBParameters;
// Created when the unit starts, without owner, and kept to the end of the process.
extern ui::WaitCursor* FDBWaitCursor;
extern QStringList* LogsQuerys;

void initialization();
void finalization();

} // namespace DBobj
