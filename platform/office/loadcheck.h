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
// the cheap part before it and the costly part beside it on a thread of its own, whose answer
// is due within the office's call limit from its start: past it the open is refused as the
// check's own failure. A load still running when the check refused the file is not waited
// for: when `alone` (no workbook of any instance is open in the office) the office is
// stopped (Session::Abandon), else the load is waited for within the office's limit.
css::uno::Reference<css::uno::XInterface> OpenVerified(Session& session, const QString& path, const QString& full,
                                                       qint64 size, bool alone);

} // namespace office::detail
