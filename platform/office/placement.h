#pragma once
// How a workbook reaches the user's folder: the office writes it inside its private folder and
// our code moves the finished file into place, so nothing of the office (lock files, its
// temporary files, a half-written file) ever lands beside the user's files.
#include <QString>

namespace office::detail {

// Whether a file can be placed at `target`: 0 when its folder exists and can be written and
// the name fits, else the errno that says why not.
int CheckTarget(const QString& target);

// A fresh name for the office to write a file with the given suffix in `folder` (the office
// process's own folder); an empty text and `problem` when that folder is not fit for use.
QString StagingFile(const QString& privateFolder, const QString& folder, const QString& suffix, QString* problem);

// Why the office could not write into `folder`, told from the folder itself (full, not
// writable); an empty text when the folder shows no cause.
QString StagingFailureCause(const QString& folder);

// Moves the finished `staged` file to `target`, replacing what is there: a rename on the same
// file system, else a copy to a short temporary name beside the target and a rename; the file
// is synced before and its folder after, so that a power loss right after keeps it. A folder
// that cannot be read or synced counts as synced; only a disk error there fails. 0, or the
// errno of the step that failed, with the target as it was; `staged` is gone and no temporary
// file stays either way.
int PlaceFile(const QString& staged, const QString& target);

} // namespace office::detail
