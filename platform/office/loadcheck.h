#pragma once
// Which files become workbooks. A file is taken only when its bytes are whole (filecheck.h) and
// the office loaded it clean. Left to itself the office reads what it can of a damaged file and
// says nothing, or stops to ask for a password or for leave to repair it: our interaction
// handler answers every such question with "no" and keeps what was asked, so the open fails
// with the cause instead of serving part of the rows.
#include "platform/office/session.h"

#include <QString>

namespace office::detail {

// Loads the workbook at `full` into a new, hidden document of the office and returns it once
// accepted. Otherwise EOleError with the cause, naming `path` (the file as the caller named it),
// and no document of it stays open in the office, whatever was thrown.
//
// The bytes are checked before the load, or, for a file above 64 KiB (`size`, -1 when unknown),
// the cheap part before it and the costly part beside it on a thread of its own, waited for
// after the load no longer than the office's own call limit.
css::uno::Reference<css::uno::XInterface> OpenVerified(Session& session, const QString& path, const QString& full,
                                                       qint64 size);

} // namespace office::detail
