#pragma once
// The office's pipe in the office's own folder. LibreOffice puts a pipe's socket in /tmp (else
// /var/tmp) whenever it may write there, and in the folder OSL_SOCKET_PATH names only when it
// may not: so the office runs in a mount namespace of its own where both are read-only, and
// our side connects to the socket in that folder directly. Where the machine allows no such
// namespace, or the folder's path is too long for a socket, the office runs without it and
// its sockets lie in /tmp.
#include <QByteArray>
#include <QString>

#include <com/sun/star/connection/XConnection.hpp>
#include <com/sun/star/uno/Reference.hxx>

#include <sys/types.h>

#include <vector>

namespace office::detail {

namespace css = com::sun::star;

// What the office's child process needs to hide /tmp and /var/tmp from it, prepared before
// the fork.
struct PipeIsolation {
    struct Shared {
        QByteArray path;
        unsigned long flags;  // the mount's flags, kept when it is made read-only
    };
    std::vector<Shared> shared;
    QByteArray folder;         // the office's folder
    bool folderBelow = false;  // below one of them: it keeps a writable mount of its own
    QByteArray uidMap, gidMap;
};
PipeIsolation PreparePipeIsolation(const QString& folder);

// A new name for the office's pipe: random, and short enough to fit wherever the office's
// own pipe fits.
QString NewPipeName();

// Whether the office's sockets fit in `folder`: a socket's path has a short limit, and the
// office names one of its own after its profile.
bool PipeFitsIn(const QString& folder);

// In the child between fork and exec (async-signal-safe calls only). Unchanged: no namespace,
// or one that could not be set up as planned and was undone. Broken: the child is in a user
// namespace that does not map it, and must not run the office.
enum class Isolation : char { Isolated = 'I', Unchanged = 'U', Broken = 'B' };
Isolation IsolatePipe(const PipeIsolation& iso);

// Where the office makes its pipe `name`: in `folder` when it runs in its namespace; else in
// /tmp, or /var/tmp, the first it may write to, and in `folder` only when it may write to
// neither.
QString OfficePipePath(const QString& folder, const QString& name, bool isolated);

// A connection to the office's pipe at `path`, once our process `office` listens there. The
// peer's credentials are checked before the first byte: any other peer's socket is closed as
// it is. Null while it is not so; `otherUser` is set when another user holds the name, whose
// socket is never connected to.
css::uno::Reference<css::connection::XConnection> ConnectOfficePipe(const QString& path, pid_t office, bool* otherUser);

} // namespace office::detail
