/*
 * Keeps registry keys and values in one SQLite file per root, reached through two front ends:
 * TRegistry, which opens one key at a time, and Windows-shaped calls that hand out numbered
 * handles. Both build a Store, a single connection that creates the file and schema only when it
 * may write, resolves backslash paths to key ids by case-folded names, and turns SQLite failures
 * into EStoreError causes. Keys form a tree in table keys through parent ids, with the root as id
 * 0 and no row of its own; values live in vals under their key's id. Every change commits before
 * its call returns.
 */
#include "registry.h"

#include "platform/rtl/errors.h"
#include "platform/rtl/filecause.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace registry {

namespace {

using rtl::ERegistryException;

// The kinds stored in the kind column; kindOf reports 0 for a missing value, so no kind may be 0.
constexpr int kindString = 1;
constexpr int kindInteger = 4;  // REG_DWORD
// The root has no row in keys: its direct subkeys carry parent 0, and walk and keyExists treat 0
// as always present.
constexpr sqlite3_int64 rootId = 0;

// The fold columns hold this form and every lookup binds it, so each match of names goes through
// this one function.
QString fold(const QString& name) { return name.toCaseFolded(); }

QStringList splitPath(const QString& path)
{
    return path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

// Makes the store's missing folders (0700, as a user's configuration wants) and the file itself,
// for its owner only as it holds the proxy password: 0, or the errno of the call that failed.
int createStoreFile(const QByteArray& file)
{
    // Each '/' after the first byte ends a parent folder: for /a/b/file, /a and then /a/b are
    // made; folders that exist already keep their own modes.
    for (qsizetype cut = file.indexOf('/', 1); cut > 0; cut = file.indexOf('/', cut + 1))
        if (::mkdir(file.left(cut).constData(), 0700) != 0 && errno != EEXIST) return errno;
    // O_EXCL with EEXIST taken as success lets a copy that loses a race to create the file go on
    // with the one already there; the mode is further reduced by the umask.
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? 0 : errno;
    ::close(fd);
    return 0;
}

// SQLite's codes of a failed read of the file, as against a failed write.
bool isReadFailure(int extendedCode)
{
    switch (extendedCode) {
    case SQLITE_IOERR_READ:
    case SQLITE_IOERR_SHORT_READ:
    case SQLITE_IOERR_FSTAT:
    case SQLITE_IOERR_RDLOCK:
    case SQLITE_IOERR_ACCESS:
    case SQLITE_IOERR_CHECKRESERVEDLOCK: return true;
    default: return false;
    }
}

// One connection to one root's file. Every call commits before it returns, and writers wait
// for each other, so two running copies of the tool lose nothing.
class Store {
public:
    // With forWrite false and no file, nothing is opened and available() is false; any other
    // failure to open or read the file throws EStoreError from failDb.
    Store(HKEY_ROOT root, bool forWrite) : path_(StorePath(root))
    {
        const QByteArray file = QFile::encodeName(path_);
        if (!QFileInfo::exists(path_)) {
            if (!forWrite) return;  // reading creates nothing
            // A store that cannot be created is a key that cannot be opened, not an error; the
            // cause is kept for the callers that say it.
            if (const int err = createStoreFile(file)) {
                missingCause_ = rtl::CauseOfErrno(err, rtl::FileUse::Write);
                return;
            }
        }
        // A read-write open is tried first; refusals that mean no write access fall back to a
        // read-only connection, whose result alone then decides success.
        int rc = sqlite3_open_v2(file.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc == SQLITE_CANTOPEN || rc == SQLITE_READONLY || rc == SQLITE_PERM) {
            sqlite3_close(db_);
            db_ = nullptr;
            rc = sqlite3_open_v2(file.constData(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
            readOnly_ = true;
        }
        if (rc != SQLITE_OK) failDb(rtl::FileUse::Read);
        // SQLite falls back to reading a file it may not write without saying so.
        if (sqlite3_db_readonly(db_, "main") == 1) readOnly_ = true;
        if (readOnly_) {
            // Why it may only be read (a permission, a read-only mount), for a write refused later.
            const int fd = ::open(file.constData(), O_RDWR | O_CLOEXEC);
            // An open that fails leaves its errno; one that succeeds keeps EACCES, so
            // readOnlyCause always has a write cause to give.
            readOnlyErrno_ = fd < 0 ? errno : EACCES;
            if (fd >= 0) ::close(fd);
        }
        // A locked file is retried for up to 15 seconds before a statement fails with SQLITE_BUSY.
        sqlite3_busy_timeout(db_, 15000);
        // Reading the schema is the first access to the file: a damaged or foreign file fails here,
        // and is never replaced by an empty store.
        if (!readOnly_) {
            // FULL makes each commit wait for the data to reach the disk, so a committed change
            // survives a crash.
            exec("PRAGMA synchronous=FULL");
            exec("CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, "
                 "name TEXT NOT NULL, fold TEXT NOT NULL, UNIQUE(parent, fold))");
            exec("CREATE TABLE IF NOT EXISTS vals(key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL, "
                 "kind INTEGER NOT NULL, sval TEXT, ival INTEGER, PRIMARY KEY(key, fold))");
        } else {
            // A read-only connection creates no tables, but this read still touches the schema, so
            // a damaged file fails at open just as a writable one does.
            exec("SELECT count(*) FROM sqlite_master");
        }
    }
    ~Store()
    {
        if (db_) sqlite3_close(db_);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    bool available() const { return db_ != nullptr; }
    bool readOnly() const { return readOnly_; }
    // Why a store to be written could not be made (with available() false).
    const QString& missingCause() const { return missingCause_; }
    // 0 means no errno was recorded, as for a store not found read-only at open, and is said as
    // EACCES.
    QString readOnlyCause() const { return rtl::CauseOfErrno(readOnlyErrno_ ? readOnlyErrno_ : EACCES, rtl::FileUse::Write); }
    bool hasSchema()
    {
        // A read-only file may lack the tables; callers check this before reading keys or vals, so
        // such a store reads as holding only the root.
        Stmt st(*this, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='vals'");
        return st.step();
    }

    [[noreturn]] void fail(const QString& why) const { throw EStoreError(path_, why); }
    // SQLite's last failure said as the tool says causes; SQLite's own text is English.
    [[noreturn]] void failDb(rtl::FileUse use = rtl::FileUse::Write) const
    {
        if (!db_) fail(rtl::CauseOfErrno(ENOMEM, use));
        const int code = sqlite3_extended_errcode(db_);
        // The low byte of an extended code is its primary code: SQLITE_IOERR_READ (266) masks to
        // SQLITE_IOERR (10), and isReadFailure then tells a read from a write by the full code.
        switch (code & 0xff) {
        // A full disk is always said as a write failure, whatever use the caller named.
        case SQLITE_FULL: fail(rtl::CauseOfErrno(ENOSPC, rtl::FileUse::Write));
        case SQLITE_NOMEM: fail(rtl::CauseOfErrno(ENOMEM, use));
        case SQLITE_READONLY: fail(readOnlyCause());
        case SQLITE_BUSY:
        case SQLITE_LOCKED: fail(QStringLiteral("otro programa tiene bloqueado el registro"));
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: fail(QStringLiteral("el archivo del registro esta dañado"));
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
            // SQLite keeps the errno of the failed system call for these two only.
            if (const int err = sqlite3_system_errno(db_))
                fail(rtl::CauseOfErrno(err, isReadFailure(code) ? rtl::FileUse::Read : use));
            // Without a system errno these fall through to the generic cause.
            break;
        default: break;
        }
        fail(QStringLiteral("el registro no pudo completar la operacion"));
    }

    void exec(const char* sql)
    {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) failDb();
    }

    class Stmt {
    public:
        Stmt(Store& s, const char* sql) : s_(s)
        {
            // A statement that fails to prepare throws here, so every Stmt holds a prepared
            // statement, finalized by the destructor also when an exception unwinds.
            if (sqlite3_prepare_v2(s.db_, sql, -1, &st_, nullptr) != SQLITE_OK) s.failDb();
        }
        ~Stmt() { sqlite3_finalize(st_); }
        Stmt& bind(int i, sqlite3_int64 v)
        {
            sqlite3_bind_int64(st_, i, v);
            return *this;
        }
        Stmt& bind(int i, const QString& v)
        {
            const QByteArray u = v.toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the text, as u is destroyed when this call
            // returns.
            sqlite3_bind_text(st_, i, u.constData(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
            return *this;
        }
        bool step()
        {
            const int rc = sqlite3_step(st_);
            // Any other code throws, so a caller sees only true, false or an EStoreError.
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            s_.failDb();
        }
        sqlite3_int64 integer(int c) const { return sqlite3_column_int64(st_, c); }
        QString text(int c) const
        {
            // Column text is UTF-8 read with its byte length; a NULL column reads as an empty
            // string.
            return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st_, c)),
                                     sqlite3_column_bytes(st_, c));
        }

    private:
        Store& s_;
        sqlite3_stmt* st_ = nullptr;
    };

    // Runs f in one write transaction: what it writes is committed together, or on an error
    // rolled back; writers of other copies are waited for.
    template <class F>
    auto transaction(F&& f)
    {
        // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here
        // under the busy timeout, not halfway through f.
        exec("BEGIN IMMEDIATE");
        try {
            auto result = f();
            exec("COMMIT");
            return result;
        } catch (...) {
            // The rollback's own result is ignored, so the exception from f or from COMMIT is the
            // one rethrown.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // The id of the key at path, or -1; with create, missing keys along the path are made in the
    // transaction under way.
    sqlite3_int64 walk(const QString& path, bool create)
    {
        // From the root, each part is looked up by its folded name under the current id; an empty
        // path returns 0.
        sqlite3_int64 id = rootId;
        for (const QString& part : splitPath(path)) {
            Stmt q(*this, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
            q.bind(1, id).bind(2, fold(part));
            if (q.step()) {
                id = q.integer(0);
                continue;
            }
            // Without create, the first missing part ends the walk; with create, each missing part
            // is inserted under its parent with the case it was given.
            if (!create) return -1;
            Stmt ins(*this, "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
            ins.bind(1, id).bind(2, part).bind(3, fold(part)).step();
            // The new row's id becomes the parent of the next part: walking A\B from the root with
            // neither present inserts A under 0, then B under A's id.
            id = sqlite3_last_insert_rowid(db_);
        }
        return id;
    }

    // The id of the key at path, or -1; with create, missing keys along the path are made.
    sqlite3_int64 findKey(const QString& path, bool create)
    {
        // Without tables no key but the root can exist, so the root path gives 0 and any other
        // path gives -1.
        if (!hasSchema()) return splitPath(path).isEmpty() ? rootId : -1;
        if (!create) return walk(path, false);
        // Creation runs in one transaction, so a failure partway leaves none of the new keys.
        return transaction([&] { return walk(path, true); });
    }

    // Creates or replaces a value of the key.
    void setValue(sqlite3_int64 key, const QString& name, int kind, const QString& s, sqlite3_int64 i)
    {
        // The upsert matches by folded name and leaves the stored name alone on update, so writing
        // color over Color changes the value but not the name's case.
        Stmt q(*this, "INSERT INTO vals(key, name, fold, kind, sval, ival) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
                      "ON CONFLICT(key, fold) DO UPDATE SET kind=excluded.kind, sval=excluded.sval, "
                      "ival=excluded.ival");
        q.bind(1, key).bind(2, name).bind(3, fold(name)).bind(4, kind).bind(5, s).bind(6, i);
        q.step();
    }

    bool keyExists(sqlite3_int64 id)
    {
        // The root is never a row in keys, so it always exists.
        if (id == rootId) return true;
        Stmt q(*this, "SELECT 1 FROM keys WHERE id=?1");
        q.bind(1, id);
        return q.step();
    }

    // Direct subkeys, listed as Windows lists them: by their upper-cased names.
    QList<QPair<sqlite3_int64, QString>> subkeys(sqlite3_int64 id)
    {
        QList<QPair<sqlite3_int64, QString>> out;
        if (!hasSchema()) return out;
        Stmt q(*this, "SELECT id, name FROM keys WHERE parent=?1");
        q.bind(1, id);
        while (q.step()) out.append({q.integer(0), q.text(1)});
        // Names equal once upper-cased are ordered by their exact UTF-16 text, so the order is the
        // same on every call; RegEnumKeyW's indices depend on this.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            const int c = a.second.toUpper().compare(b.second.toUpper());
            return c != 0 ? c < 0 : a.second < b.second;
        });
        return out;
    }

    // Null exactly when available() is false: no file to read, or one that could not be created.
    sqlite3* db_ = nullptr;

private:
    QString path_;
    bool readOnly_ = false;
    int readOnlyErrno_ = 0;
    QString missingCause_;
};

} // namespace

// The message joins the store's path and the cause, while Cause() keeps the cause alone for
// callers that show only it.
EStoreError::EStoreError(const QString& store, const QString& cause)
    : rtl::ERegistryException(QStringLiteral("No se puede usar el registro \"%1\": %2").arg(store, cause)), cause_(cause)
{
}

bool SameName(const QString& a, const QString& b)
{
    return fold(a) == fold(b);
}

QString StorePath(HKEY_ROOT root)
{
    // A set directory holds both roots as two files side by side; otherwise the machine root has a
    // fixed system path and the user root sits in the XDG configuration folder, or in home's
    // .config when that variable is unset.
    const QByteArray dir = qgetenv("TARVELO_REGISTRY_DIR");
    if (!dir.isEmpty()) {
        return QFile::decodeName(dir) + (root == HKEY_CURRENT_USER ? QStringLiteral("/user.sqlite3")
                                                                   : QStringLiteral("/machine.sqlite3"));
    }
    if (root == HKEY_LOCAL_MACHINE) return QStringLiteral("/etc/Tarvelo/registry.sqlite3");
    QString config = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    if (config.isEmpty()) config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/Tarvelo/registry.sqlite3");
}

struct TRegistry::Impl {
    std::unique_ptr<Store> store;
    // -1 while no key is open; open() then refuses every value call.
    sqlite3_int64 key = -1;
    bool writable = false;

    Store& open()
    {
        if (!store || key < 0) throw ERegistryException(QStringLiteral("No hay una clave del registro abierta"));
        return *store;
    }
    // The value's kind, or 0 when missing.
    int kindOf(const QString& name, QString* s = nullptr, sqlite3_int64* i = nullptr)
    {
        Store& st = open();
        if (!st.hasSchema()) return 0;
        Store::Stmt q(st, "SELECT kind, sval, ival FROM vals WHERE key=?1 AND fold=?2");
        q.bind(1, key).bind(2, fold(name));
        // A missing value returns 0 and leaves *s and *i untouched.
        if (!q.step()) return 0;
        if (s) *s = q.text(1);
        if (i) *i = q.integer(2);
        return static_cast<int>(q.integer(0));
    }
    void write(const QString& name, int kind, const QString& s, sqlite3_int64 i)
    {
        const auto failed = [&] {
            return ERegistryException(QStringLiteral("Failed to set data for '%1'").arg(name));
        };
        Store& st = open();
        // A key opened read-only, or one in a file that may only be read, refuses every write with
        // this message before any SQL runs.
        if (!writable || st.readOnly()) throw failed();
        if (!st.keyExists(key)) throw failed();  // deleted meanwhile by another copy
        try {
            st.setValue(key, name, kind, s, i);
        } catch (const ERegistryException& e) {
            // The store's cause is appended, so the caller sees which value failed and why.
            throw ERegistryException(QStringLiteral("Failed to set data for '%1': %2").arg(name, e.Message()));
        }
    }
};

TRegistry::TRegistry() : d(std::make_unique<Impl>()) {}
TRegistry::~TRegistry() = default;

bool TRegistry::OpenKey(const QString& path, bool create)
{
    // The old key is closed first, so a failed open leaves no key open; an EStoreError from the
    // store propagates.
    CloseKey();
    auto store = std::make_unique<Store>(RootKey, create);
    if (!store->available()) return false;
    // A create on a file that may only be read falls back to finding the key as it is, and makes
    // no keys.
    if (create && store->readOnly()) {
        const sqlite3_int64 id = store->findKey(path, false);
        if (id < 0) return false;
        d->key = id;
    } else {
        d->key = store->findKey(path, create);
        if (d->key < 0) return false;
    }
    // This flag decides whether write() is allowed: it is false for a read-only file even after a
    // create.
    d->writable = !store->readOnly();
    d->store = std::move(store);
    return true;
}

bool TRegistry::OpenKeyReadOnly(const QString& path)
{
    CloseKey();
    auto store = std::make_unique<Store>(RootKey, false);
    if (!store->available()) return false;
    d->key = store->findKey(path, false);
    if (d->key < 0) return false;
    d->writable = false;
    d->store = std::move(store);
    return true;
}

void TRegistry::CloseKey()
{
    d->store.reset();
    d->key = -1;
    d->writable = false;
}

bool TRegistry::ValueExists(const QString& name)
{
    return d->kindOf(name) != 0;
}

QString TRegistry::ReadString(const QString& name)
{
    QString s;
    const int kind = d->kindOf(name, &s);
    // A missing value reads as an empty string, unlike ReadInteger, which throws.
    if (kind == 0) return QString();
    if (kind != kindString) throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(name));
    return s;
}

void TRegistry::WriteString(const QString& name, const QString& value)
{
    // A null value is written as an empty string.
    d->write(name, kindString, value.isNull() ? QStringLiteral("") : value, 0);
}

std::int32_t TRegistry::ReadInteger(const QString& name)
{
    sqlite3_int64 i = 0;
    const int kind = d->kindOf(name, nullptr, &i);
    if (kind == 0) throw ERegistryException(QStringLiteral("Failed to get data for '%1'").arg(name));
    if (kind != kindInteger) throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(name));
    // Only WriteInteger stores this kind, from an int32, so the narrowing keeps the value.
    return static_cast<std::int32_t>(i);
}

void TRegistry::WriteInteger(const QString& name, std::int32_t value)
{
    d->write(name, kindInteger, QString(), value);
}

void TRegistry::GetKeyNames(QStringList& list)
{
    list.clear();
    for (const auto& k : d->open().subkeys(d->key)) list.append(k.second);
}

void TRegistry::WriteKeyStrings(const QString& path, const QList<QPair<QString, QString>>& values)
{
    // A Store of its own, apart from d's, so the open key is untouched; a store that is missing or
    // may only be read throws EStoreError with its cause before anything is written.
    Store st(RootKey, true);
    if (!st.available()) st.fail(st.missingCause());
    if (st.readOnly()) st.fail(st.readOnlyCause());
    // Keys and all values go in one transaction: if any insert fails, the rollback leaves none of
    // them.
    st.transaction([&] {
        const sqlite3_int64 key = st.walk(path, true);
        for (const auto& [name, value] : values) st.setValue(key, name, kindString, value.isNull() ? QStringLiteral("") : value, 0);
        return key;
    });
}

// ---- the Windows calls -------------------------------------------------------------------

namespace {

struct Handle {
    // The handle owns its Store: removing it from handles() closes that connection.
    std::shared_ptr<Store> store;
    sqlite3_int64 key;
};

QHash<HKEY, Handle>& handles()
{
    // One table for the whole process, unlike lastErrorCause, which is kept per thread.
    static QHash<HKEY, Handle> h;
    return h;
}

// Handles count up from 0x100, so 0 never names a key and no handle number is reused.
HKEY nextHandle = 0x100;

// Set only by failure(); a success leaves the previous cause in place.
thread_local QString lastErrorCause;

LONG failure(LONG code, const QString& cause)
{
    lastErrorCause = cause;
    return code;
}

LONG noSuchKey()
{
    return failure(ERROR_FILE_NOT_FOUND, QStringLiteral("la clave no existe"));
}

LONG notOpen()
{
    return failure(ERROR_INVALID_HANDLE, QStringLiteral("la clave no esta abierta"));
}

} // namespace

LONG RegOpenKeyExW(HKEY_ROOT root, const QString& subKey, DWORD, REGSAM, HKEY* result)
{
    // The result is cleared first, so every failure leaves 0, which names no key.
    if (result) *result = 0;
    try {
        // The options and access mask are not used: the store opens without creating anything, yet
        // is writable whenever its file may be written, which RegDeleteKeyW relies on.
        auto store = std::make_unique<Store>(root, false);
        if (!store->available()) return noSuchKey();
        const sqlite3_int64 id = store->findKey(subKey, false);
        if (id < 0) return noSuchKey();
        const HKEY h = nextHandle++;
        handles().insert(h, Handle{std::shared_ptr<Store>(std::move(store)), id});
        if (result) *result = h;
        return ERROR_SUCCESS;
    } catch (const EStoreError& e) {
        // Store errors are reported as access denied, with their cause kept for RegLastErrorCause.
        return failure(ERROR_ACCESS_DENIED, e.Cause());
    }
}

LONG RegEnumKeyW(HKEY key, DWORD index, QString* name)
{
    auto it = handles().find(key);
    if (it == handles().end()) return notOpen();
    try {
        // The list is rebuilt and sorted on each call, so index i is the i-th subkey at that
        // moment; a key added or deleted between calls shifts the later indices.
        const auto subs = it->store->subkeys(it->key);
        if (index >= static_cast<DWORD>(subs.size()))
            return failure(ERROR_NO_MORE_ITEMS, QStringLiteral("no hay mas subclaves"));
        if (name) *name = subs.at(static_cast<qsizetype>(index)).second;
        return ERROR_SUCCESS;
    } catch (const EStoreError& e) {
        return failure(ERROR_ACCESS_DENIED, e.Cause());
    }
}

LONG RegDeleteKeyW(HKEY key, const QString& subKey)
{
    auto it = handles().find(key);
    if (it == handles().end()) return notOpen();
    Store& st = *it->store;
    // Checked before any transaction, so a store that may only be read gets its permission cause.
    if (st.readOnly()) return failure(ERROR_ACCESS_DENIED, st.readOnlyCause());
    try {
        if (!st.hasSchema()) return noSuchKey();
        return st.transaction([&] {
            sqlite3_int64 id = it->key;
            for (const QString& part : splitPath(subKey)) {
                Store::Stmt q(st, "SELECT id FROM keys WHERE parent=?1 AND fold=?2");
                q.bind(1, id).bind(2, fold(part));
                if (!q.step()) return noSuchKey();  // nothing written: the commit changes nothing
                id = q.integer(0);
            }
            // An empty path resolves to the open key itself, which is refused.
            if (id == it->key) return failure(ERROR_ACCESS_DENIED, QStringLiteral("la clave esta abierta"));
            Store::Stmt sub(st, "SELECT 1 FROM keys WHERE parent=?1");
            sub.bind(1, id);
            // A key with subkeys is not deleted.
            if (sub.step()) return failure(ERROR_ACCESS_DENIED, QStringLiteral("la clave tiene subclaves"));
            // Values go first, then the key's row, both inside the transaction, so either both
            // deletions commit or neither does.
            Store::Stmt(st, "DELETE FROM vals WHERE key=?1").bind(1, id).step();
            Store::Stmt(st, "DELETE FROM keys WHERE id=?1").bind(1, id).step();
            return ERROR_SUCCESS;
        });
    } catch (const EStoreError& e) {
        return failure(ERROR_ACCESS_DENIED, e.Cause());
    }
}

LONG RegCloseKey(HKEY key)
{
    // remove gives the count of entries removed; dropping the Store's last owner closes its
    // connection.
    return handles().remove(key) ? ERROR_SUCCESS : notOpen();
}

QString RegLastErrorCause()
{
    // Empty until some call on this thread has failed.
    return lastErrorCause;
}

} // namespace registry
