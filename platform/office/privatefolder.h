#pragma once
// The folder of the current user's own where the office keeps its profile, its pipe and every
// file it writes: $XDG_RUNTIME_DIR/tarvelo, else <temporary folder>/tarvelo-<uid>. It is made
// mode 0700 and checked before each use, since a shared folder is open to other users' links.
#include <QString>

namespace office::detail {

QString PrivateFolderPath();

// Creates the folder when missing and checks that it is a real folder of ours, mode 0700.
// An empty text when it is fit for use, else what is wrong, in words that name it.
QString PreparePrivateFolder(const QString& path);

// A new folder for one office process inside the private folder, named by six random
// characters so that the office's pipes fit in it. `lock` holds it: a lock on the folder,
// taken here and kept while the office runs, tells a folder in use from one that a program
// which ended left. An empty path (and errno set) when it cannot be made.
struct SessionFolder {
    QString path;
    int lock = -1;
};
SessionFolder NewSessionFolder(const QString& privateFolder);

// Removes what offices of ended programs left in the private folder: only real folders of
// ours that no running program holds.
void RemoveStaleSessions(const QString& privateFolder);

// Removes `name` inside the folder `parent` and all below it, following no link and leaving
// whatever belongs to another user (and the folders above it). False when something stays.
bool RemoveTree(const QString& parent, const QString& name);

} // namespace office::detail
