#include "DBobj.h"

#include "platform/ui/waitcursor.h"

namespace DBobj {

TDBParameters DBParameters;
ui::WaitCursor* FDBWaitCursor = nullptr;
QStringList* LogsQuerys = nullptr;

void initialization()
{
    FDBWaitCursor = new ui::WaitCursor;
    LogsQuerys = new QStringList;
}

void finalization()
{
    // The wait cursor and the query log stay until the process ends; only the texts go.
    DBParameters.Alias.clear();
    DBParameters.Username.clear();
    DBParameters.Password.clear();
    DBParameters.Server.clear();
    DBParameters.Path.clear();
}

} // namespace DBobj
