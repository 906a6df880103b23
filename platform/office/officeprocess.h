#pragma once
// The office's process: its start, and the sockets it listens on once it runs.
#include "platform/office/pipefolder.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

#include <optional>
#include <vector>

namespace office::detail {

struct Launched {
    pid_t pid = -1;
    int error = 0;                         // the errno of a failed fork
    std::optional<Isolation> isolation;    // what the child made of `iso`, when it got that far
};

// Forks and execs args[0] with `args` and `env`. The child runs in a process group of its own,
// so that a terminal's Ctrl+C reaches us and not the office, and dies with us
// (PR_SET_PDEATHSIG, which fires when the forking thread ends: call from the main thread).
// With `iso` it first hides /tmp from itself and tells how that went; a Broken child ends at
// once with kNoNamespaceExitCode.
Launched LaunchProcess(const std::vector<QByteArray>& args, const std::vector<QByteArray>& env, const PipeIsolation* iso);
constexpr int kNoNamespaceExitCode = 126;

// The paths of the office's pipes (OSL_PIPE_*) that the process `pid` listens on, as the
// kernel lists its sockets.
QList<QString> PipeSocketPaths(pid_t pid);

} // namespace office::detail
