#pragma once
// The registry: two roots of keys holding named string and 32-bit integer values, kept in one
// SQLite file per root. Key and value names match without regard to case and keep the case
// they were created with.
#include "platform/rtl/errors.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace registry {

enum class HKEY_ROOT { HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE };
constexpr HKEY_ROOT HKEY_CURRENT_USER = HKEY_ROOT::HKEY_CURRENT_USER;
constexpr HKEY_ROOT HKEY_LOCAL_MACHINE = HKEY_ROOT::HKEY_LOCAL_MACHINE;

// The file that holds a root: $TARVELO_REGISTRY_DIR/{user,machine}.sqlite3 when that variable
// is set; otherwise $XDG_CONFIG_HOME/Tarvelo/registry.sqlite3 (current user) and
// /etc/Tarvelo/registry.sqlite3 (local machine).
QString StorePath(HKEY_ROOT root);

// True when the two names name one key (or one value): the store matches names without regard
// to the case of any letter, accented ones included.
bool SameName(const QString& a, const QString& b);

// A registry error of the store itself (a full disk, a file its user may only read, a damaged
// file): the message names the store's file, and Cause() says why in a few Spanish words.
class EStoreError : public rtl::ERegistryException {
public:
    EStoreError(const QString& store, const QString& cause);
    const QString& Cause() const { return cause_; }

private:
    QString cause_;
};

// The registry object: set the root, open one key, work on it, close it.
// Paths are backslash-separated below the root; a leading or trailing backslash is ignored.
class TRegistry {
public:
    TRegistry();  // root HKEY_CURRENT_USER
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY_ROOT RootKey = HKEY_CURRENT_USER;

    // With create true every missing key along the path is created; true when open.
    bool OpenKey(const QString& path, bool create);
    bool OpenKeyReadOnly(const QString& path);
    void CloseKey();

    bool ValueExists(const QString& name);
    QString ReadString(const QString& name);          // "" when missing; error for an integer
    void WriteString(const QString& name, const QString& value);
    std::int32_t ReadInteger(const QString& name);    // error when missing or a string
    void WriteInteger(const QString& name, std::int32_t value);
    // Clears the list, then adds the names of the open key's direct subkeys.
    void GetKeyNames(QStringList& list);

    // Creates the key at path (below RootKey) when missing and writes the string values into
    // it, all in one commit: on any failure nothing of it is stored and EStoreError says why.
    // Works apart from the open key.
    void WriteKeyStrings(const QString& path, const QList<QPair<QString, QString>>& values);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The few Windows registry calls the company deletion makes.
using HKEY = std::intptr_t;  // 0 is no key
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using REGSAM = std::uint32_t;
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_READ = 0x20019;

LONG RegOpenKeyExW(HKEY_ROOT root, const QString& subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegEnumKeyW(HKEY key, DWORD index, QString* name);
LONG RegDeleteKeyW(HKEY key, const QString& subKey);  // only a key without subkeys
LONG RegCloseKey(HKEY key);
// Why the last of these calls that failed on this thread failed, in Spanish, for a message:
// "no tiene permiso de escritura" for ERROR_ACCESS_DENIED from a store its user may only read,
// "no queda espacio en el disco" for one from a full disk.
QString RegLastErrorCause();

} // namespace registry
