/*
 * Wraps one SQLCipher/SQLite connection: it opens the handle after preparing the database file,
 * keys it, retries on a busy database, and runs SQL along one path (refusal check, compile or
 * cache lookup, bind, step, then reset or finalize). Update statements finish inside one call.
 * Query statements are wrapped in an SQStatement and handed to an SQResultSet, which steps them
 * later; each such cursor is recorded in a registry of open result sets until it reports back
 * through resultSetDidClose. handleMutex_ guards the handle only for open, close and interrupt,
 * and isExecutingStatement_ refuses nested statements while a call runs. Transactions and
 * savepoints are built from the same update path. close finalizes cursors and cached statements
 * before it releases the handle.
 */
#include "storage/db/SQDatabase.h"

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>

#include "platform/Files.h"
#include "storage/db/SQSupport.h"

namespace quarra {
namespace {

// Sizes the text first: snprintf with a null buffer and zero size returns the length it would
// write. The second call writes into a string of exactly that length, and the size + 1 gives room
// for the terminator snprintf always appends.
std::string format(const char* pattern, auto... values) {
    int size = std::snprintf(nullptr, 0, pattern, values...);
    std::string text(static_cast<size_t>(size), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, values...);
    return text;
}

// Gives a printable identity for log and description text, as "%p" formats it on this platform.
std::string addressOf(const void* object) {
    return format("%p", object);
}

double now() {
    using namespace std::chrono;
    // Uses the steady clock, so only differences between two calls mean anything. busyHandler uses
    // it to measure how long it has waited, and a change of the wall clock cannot shorten or
    // stretch that wait.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Bytes of an empty blob: a non-null pointer, so the engine stores a zero-length blob and not NULL.
const char kEmpty[] = "";

}  // namespace

// Marks the connection busy for the length of an engine call, so that re-entry from an SQL
// function's block on the same connection is refused instead of nesting a statement.
struct SQDatabase::Guard {
    // Sets the flag on construction and clears it on destruction, so every early return and every
    // exception from a statement call leaves the connection usable again.
    explicit Guard(SQDatabase& db) : db(db) { db.isExecutingStatement_ = true; }
    ~Guard() { db.isExecutingStatement_ = false; }
    SQDatabase& db;
};

// SQDBVersion derives its number from this text, so the two always agree.
std::string SQDBUserVersion() {
    return "2.7.4";
}

// Computed once, on first call. Dots are counted, and a two-part version gets ".0" appended; then
// the dots are dropped and the digits are read as hexadecimal. For "2.7.4" that gives "274", so
// 0x274; a text of "2.7" would become "2.7.0", then "270", so 0x270.
std::uint32_t SQDBVersion() {
    static const std::uint32_t version = [] {
        std::string text = SQDBUserVersion();
        size_t dots = 0;
        for (char c : text)
            dots += c == '.';
        if (dots < 2)
            text += ".0";
        std::string digits;
        for (char c : text) {
            if (c != '.')
                digits += c;
        }
        return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
    }();
    return version;
}

// Only records the path. No handle exists until openWithFlags runs.
SQDatabase::SQDatabase(Path path) : databasePath_(std::move(path)) {
    // A build fault, not a run-time condition: connections move between threads.
    if (!sqlite3_threadsafe()) {
        throw std::logic_error("sqlite3_threadsafe()");
    }
}

// The connection is always held by a shared_ptr, which queryWorker relies on when it calls
// shared_from_this for each cursor it creates.
std::shared_ptr<SQDatabase> SQDatabase::databaseWithPath(Path path) {
    return std::shared_ptr<SQDatabase>(new SQDatabase(std::move(path)));
}

std::shared_ptr<SQDatabase> SQDatabase::databaseWithURL(const std::optional<Url>& url) {
    // A missing or empty URL gives no path, and sqlitePath then names an in-memory database.
    if (!url || url->empty()) {
        return databaseWithPath(std::nullopt);
    }
    return databaseWithPath(url->filePath().string());
}

SQDatabase::~SQDatabase() {
    close();
}

std::string SQDatabase::sqliteLibVersion() {
    return sqlite3_libversion();
}

bool SQDatabase::isSQLiteThreadSafe() {
    return sqlite3_threadsafe() != 0;
}

// Null for an in-memory connection, matching sqlitePath's ":memory:".
std::optional<Url> SQDatabase::databaseURL() const {
    if (!databasePath_) {
        return std::nullopt;
    }
    return Url::fileUrl(*databasePath_);
}

// ":memory:" is the engine's name for a private in-memory database, used when no path was given.
std::string SQDatabase::sqlitePath() const {
    return databasePath_ ? *databasePath_ : ":memory:";
}

std::string SQDatabase::description() const {
    return "<SQDatabase: " + addressOf(this) + ">";
}

// ---- Opening and closing

bool SQDatabase::open() {
    // Opens read-write and creates the file if it is absent, with the default VFS.
    return openWithFlags(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

namespace {

// A database file is its user's alone, and so are its journals: the engine gives a journal the
// mode of its database file. Opened first through the platform's one open of a state file, so that
// a named pipe there cannot hold the engine, and a link cannot send it (or a new file) elsewhere;
// made 0600 before the engine would create it under the process's umask; a file left readable by
// others is narrowed. Null when the engine may open the path; why not otherwise.
ErrorPtr prepareDatabaseFile(const std::string& path, int flags) {
    // In-memory databases and URI filenames ("file:...") are left to the engine, since they name
    // no plain file to open here.
    if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) {
        return nullptr;
    }
    // A create-capable open may make the file, so it gets the create access. Otherwise the access
    // follows the engine's read-only flag, so a read-only open never asks for write access to the
    // file.
    const auto access = (flags & SQLITE_OPEN_CREATE)     ? files::Access::Create
                        : (flags & SQLITE_OPEN_READONLY) ? files::Access::Read
                                                         : files::Access::ReadWrite;
    auto fd = files::open(path, access, files::Links::Refuse);
    if (!fd) {
        return fd.error();
    }
    struct stat info {};
    // The file is narrowed only if it is opened for writing, its mode could be read, it has any
    // group or other permission bits, and the effective user owns it. For example, mode 0644 &
    // 0700 gives 0600. A failing fchmod is ignored, and the engine still opens the file.
    if (!(flags & SQLITE_OPEN_READONLY) && ::fstat(fd->get(), &info) == 0 &&
        (info.st_mode & 077) != 0 && info.st_uid == ::geteuid()) {
        (void)::fchmod(fd->get(), info.st_mode & 0700);
    }
    // The descriptor only served the checks above; the engine reopens the path itself.
    return nullptr;
}

}  // namespace

bool SQDatabase::openWithFlags(int flags, const char* vfsName) {
    // Opening twice is harmless: the existing connection stays and the flags of this call are
    // ignored.
    if (isOpen_) {
        return true;
    }
    // A handle can exist without isOpen_ after a failed open, because the engine hands back a
    // handle even on failure. It is released before a new one is made.
    if (db_) {
        close();
    }
    // The refusal is kept so that lastError can explain a failed open, since no engine handle
    // exists to ask.
    openRefusal_ = prepareDatabaseFile(sqlitePath(), flags);
    if (openRefusal_) {
        sqdb::log("error opening!: " + openRefusal_->description());
        return false;
    }
    sqlite3* handle = nullptr;
    int result = sqlite3_open_v2(sqlitePath().c_str(), &handle, flags, vfsName);
    {
        // The handle is stored even when the open failed, so lastErrorMessage can read the
        // engine's reason. Each open gets a new liveness token, which every SQStatement made on
        // this handle receives; close drops it.
        std::lock_guard lock(handleMutex_);
        db_ = handle;
        handleAlive_ = std::make_shared<int>(0);
    }
    if (result != SQLITE_OK) {
        sqdb::log(format("error opening!: %d", result));
        return false;
    }
    // A retry interval set before the connection opened was only stored, so the handler is
    // installed now.
    if (maxBusyRetryTimeInterval_ > 0) {
        setMaxBusyRetryTimeInterval(maxBusyRetryTimeInterval_);
    }
    isOpen_ = true;
    return true;
}

bool SQDatabase::close() {
    // Cursors and cached statements are finalized first. A statement still alive would make
    // sqlite3_close answer busy.
    clearCachedStatements();
    closeOpenResultSets();
    if (!db_) {
        return true;
    }
    // interrupt() from another thread must not reach a handle being released.
    std::lock_guard lock(handleMutex_);
    // The mutex is held from here until db_ is null, so a concurrent interrupt() sees either a
    // live handle or none.
    int result = sqlite3_close(db_);
    if (result == SQLITE_BUSY || result == SQLITE_LOCKED) {
        bool finalized = false;
        // Passing null each time returns the first remaining statement. Finalizing removes it from
        // the list, so the loop ends when none are left.
        while (sqlite3_stmt* leaked = sqlite3_next_stmt(db_, nullptr)) {
            sqdb::log("Closing leaked statement");
            sqlite3_finalize(leaked);
            finalized = true;
        }
        // Closing again only makes sense if something was released. Otherwise the busy result
        // stands and goes to the fallback below.
        if (finalized) {
            result = sqlite3_close(db_);
        }
    }
    if (result != SQLITE_OK) {
        sqdb::log(format("error closing!: %d", result));
        // Whatever still holds the handle (a backup, say), the engine releases it when that ends.
        sqlite3_close_v2(db_);
    }
    // Returns true whatever the engine answered. The handle is forgotten either way, and a failure
    // is only logged.
    db_ = nullptr;
    handleAlive_.reset();
    isOpen_ = false;
    return true;
}

bool SQDatabase::goodConnection() {
    if (!isOpen_) {
        return false;
    }
    // Any query that compiles and runs against the schema table proves the handle works. Without a
    // key, or with a wrong one, an encrypted database fails here.
    auto resultSet = executeQuery("select name from sqlite_master where type='table'");
    if (!resultSet) {
        return false;
    }
    // Closed at once so the cursor leaves the open-result-set registry and its statement is
    // released.
    resultSet->close();
    return true;
}

// Answers only whether the connection is open; the file itself is not checked.
bool SQDatabase::databaseExists() {
    if (!isOpen_) {
        sqdb::log("The SQDatabase " + description() + " is not open.");
        return false;
    }
    return true;
}

// May be called from another thread while a statement runs there. The lock keeps close from
// releasing the handle during the call. The running statement ends with SQLITE_INTERRUPT.
bool SQDatabase::interrupt() {
    std::lock_guard lock(handleMutex_);
    if (!db_) {
        return false;
    }
    sqlite3_interrupt(db_);
    return true;
}

// ---- Keying

bool SQDatabase::setKey(const std::optional<std::string>& key) {
    // A missing key is refused without calling the engine. A key given as text is passed on as its
    // bytes.
    return key && setKeyWithData(toBytes(*key));
}

bool SQDatabase::setKeyWithData(const std::optional<Bytes>& key) {
    if (!key) {
        return false;
    }
    // The key must be set after open and before the first statement that reads the database.
    return sqlite3_key(db_, key->data(), static_cast<int>(key->size())) == SQLITE_OK;
}

bool SQDatabase::rekey(const std::optional<std::string>& key) {
    return key && rekeyWithData(toBytes(*key));
}

bool SQDatabase::rekeyWithData(const std::optional<Bytes>& key) {
    if (!key) {
        return false;
    }
    // Re-encrypts the open database under the new key. On failure the engine's message is logged
    // alongside the code.
    int result = sqlite3_rekey(db_, key->data(), static_cast<int>(key->size()));
    if (result != SQLITE_OK) {
        sqdb::log(format("error on rekey: %d", result));
        sqdb::log(lastErrorMessage());
        return false;
    }
    return true;
}

// ---- Busy waiting

void SQDatabase::setMaxBusyRetryTimeInterval(double seconds) {
    // The interval is stored even when there is no handle, so openWithFlags can install the
    // handler later.
    maxBusyRetryTimeInterval_ = seconds;
    if (!db_) {
        return;
    }
    // A zero or negative interval removes the handler, so a locked database fails at once with
    // SQLITE_BUSY.
    if (seconds > 0) {
        sqlite3_busy_handler(db_, &SQDatabase::busyHandler, this);
    } else {
        sqlite3_busy_handler(db_, nullptr, nullptr);
    }
}

// Kept only to log that it has no effect; it always answers -1.
int SQDatabase::busyRetryTimeout() {
    sqdb::log(format("%s:%d", __func__, __LINE__));
    sqdb::log("SQDB: busyRetryTimeout no longer works, please use maxBusyRetryTimeInterval");
    return -1;
}

void SQDatabase::setBusyRetryTimeout(int) {
    sqdb::log(format("%s:%d", __func__, __LINE__));
    sqdb::log("SQDB: setBusyRetryTimeout does nothing, please use setMaxBusyRetryTimeInterval:");
}

// The engine calls this each time it finds the database locked, with count 0 on the first try of a
// statement. Returning 1 asks for another try; returning 0 ends the wait, and the statement then
// fails with SQLITE_BUSY.
int SQDatabase::busyHandler(void* context, int count) {
    auto* self = static_cast<SQDatabase*>(context);
    // The first call only starts the clock and retries at once, without sleeping.
    if (count == 0) {
        self->startBusyRetryTime_ = now();
        return 1;
    }
    // For example, with an interval of 2.0 the handler gives up on the first call made at least 2
    // seconds after the clock started.
    if (now() - self->startBusyRetryTime_ >= self->maxBusyRetryTimeInterval_) {
        return 0;
    }
    // One generator per thread, seeded once. Connections on different threads therefore never
    // share generator state.
    thread_local std::minstd_rand random{std::random_device{}()};
    // A draw mod 50 is 0 to 49, so the wait is 50 to 99 ms. The spread keeps competing connections
    // from retrying in lockstep.
    int requested = 50 + static_cast<int>(random() % 50);
    // sqlite3_sleep answers the milliseconds it actually slept; a difference is only logged.
    int actual = sqlite3_sleep(requested);
    if (actual != requested) {
        sqdb::log(
            format("WARNING: Requested sleep of %i milliseconds, but SQLite returned %i. Maybe "
                   "SQLite wasn't built with HAVE_USLEEP=1?",
                   requested, actual));
    }
    return 1;
}

// ---- Errors

std::string SQDatabase::lastErrorMessage() const {
    return sqlite3_errmsg(db_);
}

int SQDatabase::lastErrorCode() const {
    return sqlite3_errcode(db_);
}

int SQDatabase::lastExtendedErrorCode() const {
    return sqlite3_extended_errcode(db_);
}

bool SQDatabase::hadError() const {
    int code = lastErrorCode();
    // Primary codes 1 to 99 are failures. SQLITE_OK (0), SQLITE_ROW (100) and SQLITE_DONE (101)
    // are not.
    return code > SQLITE_OK && code < SQLITE_ROW;
}

ErrorPtr SQDatabase::errorWithMessage(std::string_view message) const {
    return Error::make(SQDatabaseErrorDomain, lastErrorCode(), message);
}

ErrorPtr SQDatabase::lastError() const {
    // With no handle, the engine has nothing to report. A refusal from prepareDatabaseFile is then
    // reported as SQLITE_CANTOPEN and carries the refusal as its underlying error.
    if (!db_ && openRefusal_) {
        return Error::make(SQDatabaseErrorDomain, SQLITE_CANTOPEN, openRefusal_->localizedDescription(),
                           openRefusal_);
    }
    return errorWithMessage(lastErrorMessage());
}

void SQDatabase::warnInUse() const {
    sqdb::log("The SQDatabase " + description() + " is currently in use.");
}

// Logs the engine's latest code and message together with the statement and path, which is useful
// only right after the failing call.
void SQDatabase::logError(std::string_view sql) const {
    if (!logsErrors_) {
        return;
    }
    sqdb::log(format("DB Error: %d \"%s\"", lastErrorCode(), lastErrorMessage().c_str()));
    sqdb::log("DB Query: " + std::string(sql));
    sqdb::log("DB Path: " + (databasePath_ ? *databasePath_ : std::string("(null)")));
}

// ---- Running statements

ErrorPtr SQDatabase::canRunStatement() {
    // The open check comes first, so a closed connection is never reported as busy.
    if (!databaseExists()) {
        // The engine has no code for this: without a handle it would report a misuse anyway.
        return Error::make(SQDatabaseErrorDomain, SQLITE_MISUSE,
                           "The SQDatabase " + description() + " is not open.");
    }
    // True only while another statement call of this connection is running, for example when an
    // SQL function's block re-enters the connection.
    if (isExecutingStatement_) {
        warnInUse();
        return Error::make(SQDatabaseErrorDomain, SQLITE_MISUSE,
                           "The SQDatabase " + description() + " is currently in use.");
    }
    return nullptr;
}

Result<sqlite3_stmt*> SQDatabase::prepare(std::string_view sql, const SQArguments& arguments,
                                          const SQDictionary* parameters,
                                          std::shared_ptr<SQStatement>& cached, bool forQuery) {
    // The statement may come from the cache. In that case cached is set, and its ownership stays
    // with the cache entry.
    auto compiled = compile(sql, cached, forQuery);
    if (!compiled) {
        return compiled;
    }
    sqlite3_stmt* stmt = *compiled;
    // Named parameters win: when a dictionary is given, positional arguments are not looked at.
    BindCounts counts = bind(stmt, arguments, parameters, forQuery);
    // Success needs an exact match. For example, two placeholders and two arguments pass; two
    // placeholders and one argument fail with bound 1 and parameters 2.
    if (counts.bound == counts.parameters) {
        return stmt;
    }
    ErrorPtr error;
    // The query path always logs the mismatch, while the update path logs only when logsErrors_ is
    // set.
    if (forQuery) {
        std::string message =
            "Error: the bind count is not correct for the # of variables (executeQuery)";
        sqdb::log(message);
        error = errorWithMessage(message);
    } else {
        std::string message = format(
            "Error: the bind count (%d) is not correct for the # of variables in the query (%d) "
            "(%s) "
            "(executeUpdate)",
            counts.bound, counts.parameters, std::string(sql).c_str());
        if (logsErrors_) {
            sqdb::log(message);
        }
        error = errorWithMessage(message);
    }
    // A cached statement stays cached for the next caller; a new one goes.
    if (cached) {
        sqlite3_reset(stmt);
        cached->setInUse(false);
    } else {
        sqlite3_finalize(stmt);
    }
    return error;
}

Result<sqlite3_stmt*> SQDatabase::compile(std::string_view sql,
                                          std::shared_ptr<SQStatement>& cached, bool forQuery) {
    if (traceExecution_) {
        sqdb::log(description() + (forQuery ? " executeQuery: " : " executeUpdate: ") +
                  std::string(sql));
    }
    // A cached statement is reset here, which clears its earlier step state before new values are
    // bound.
    if (shouldCacheStatements_) {
        cached = cachedStatementForQuery(sql);
        if (cached) {
            cached->reset();
            return cached->statement();
        }
    }
    // Text after the first statement is ignored, since the tail pointer is not read.
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement of the text is compiled.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        logError(sql);
        // The error is read before finalize, so it carries the compile failure's message and code.
        ErrorPtr error = lastError();
        sqlite3_finalize(stmt);
        // With crashOnErrors_ set, a compile failure throws instead of returning an error.
        if (crashOnErrors_) {
            throw std::logic_error("DB Error: " + lastErrorMessage() + " in " + std::string(sql));
        }
        return error;
    }
    return stmt;
}

// With copy false, the engine keeps pointers into the caller's value. That is safe only while that
// value lives: updateWorker steps before its argument copy ends, and queryWorker hands its
// arguments to the statement.
void SQDatabase::bindValue(const SQValue& value, int index, sqlite3_stmt* stmt, bool copy) {
    // A cursor steps after the call that bound it returned: what it reads must outlive the
    // caller's values unless the statement keeps them itself.
    auto* lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, SQNull>) {
                sqlite3_bind_null(stmt, index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                sqlite3_bind_int64(stmt, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                sqlite3_bind_double(stmt, index, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                sqlite3_bind_text(stmt, index, v.data(), static_cast<int>(v.size()), lifetime);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                // An empty Bytes may have a null data(), which the engine would store as NULL.
                // kEmpty keeps it a zero-length blob.
                const void* bytes = v.empty() ? static_cast<const void*>(kEmpty) : v.data();
                sqlite3_bind_blob(stmt, index, bytes, static_cast<int>(v.size()), lifetime);
            } else if constexpr (std::is_same_v<T, SQDate>) {
                // The formatted text is a local, so it is always copied, whatever copy says.
                if (dateFormat_) {
                    std::string text = dateFormat_->stringFromDate(v);
                    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                                      SQLITE_TRANSIENT);
                } else {
                    // Without a formatter, a date is stored as the raw count of its time since the
                    // epoch, as a real number.
                    sqlite3_bind_double(stmt, index, v.time_since_epoch().count());
                }
            }
        },
        value.storage());
}

// Binds, and answers how many parameters got a value and how many there are. A key without a
// parameter is only logged: the count mismatch is the failure the caller reports.
SQDatabase::BindCounts SQDatabase::bind(sqlite3_stmt* stmt, const SQArguments& arguments,
                                        const SQDictionary* parameters, bool forQuery) {
    // The highest parameter index in the statement. Parameters sharing a name share an index.
    const int parameterCount = sqlite3_bind_parameter_count(stmt);
    int bound = 0;
    if (parameters) {
        for (const auto& [key, value] : *parameters) {
            // Only parameters written with a colon prefix are found by a dictionary key.
            std::string name = ":" + key;
            if (traceExecution_) {
                sqdb::log(name + " = " + value.description());
            }
            // An index of 0 means the statement has no such parameter. The key is then skipped and
            // leaves bound short or not.
            int index = sqlite3_bind_parameter_index(stmt, name.c_str());
            if (index > 0) {
                bindValue(value, index, stmt, true);
                ++bound;
                continue;
            }
            if (logsErrors_ || forQuery) {
                sqdb::log("Could not find index for " + key);
            }
        }
        return {bound, parameterCount};
    }
    // Stops at whichever runs out first. Extra arguments are ignored and still pass the count
    // check: three arguments for two placeholders give bound 2 and parameters 2.
    while (bound < parameterCount && bound < static_cast<int>(arguments.size())) {
        const SQValue& value = arguments[static_cast<size_t>(bound)];
        if (traceExecution_) {
            sqdb::log(value.blob() ? format("data: %ld bytes", long(value.blob()->size()))
                                   : "obj: " + value.description());
        }
        // Parameter indexes start at 1, so the count after the increment is the index for this
        // argument.
        ++bound;
        bindValue(value, bound, stmt, false);
    }
    return {bound, parameterCount};
}

// The arguments are taken by value so that the text and blob bytes bound without copying outlive
// the step below.
ErrorPtr SQDatabase::updateWorker(std::string_view sql, SQArguments arguments,
                                  const SQDictionary* parameters) {
    if (ErrorPtr refused = canRunStatement()) {
        return refused;
    }
    // Set before compiling and binding, so a user function invoked during the step sees the
    // connection as in use.
    Guard guard(*this);
    std::shared_ptr<SQStatement> cached;
    auto prepared = prepare(sql, arguments, parameters, cached, false);
    if (!prepared) {
        return prepared.error();
    }
    sqlite3_stmt* stmt = *prepared;

    ErrorPtr error;
    // An update runs in a single step. A statement that returns rows stops after its first row and
    // is reported as an error.
    int result = sqlite3_step(stmt);
    if (result == SQLITE_DONE) {
        // success
    } else if (result == SQLITE_INTERRUPT) {
        error = lastError();
        if (logsErrors_) {
            sqdb::log(format(
                "Error calling sqlite3_step. Query was interrupted (%d: %s) SQLITE_INTERRUPT",
                result, lastErrorMessage().c_str()));
            sqdb::log("DB Query: " + std::string(sql));
        }
    } else if (result == SQLITE_ROW) {
        std::string message =
            "A executeUpdate is being called with a query string '" + std::string(sql) + "'";
        if (logsErrors_) {
            sqdb::log(message);
            sqdb::log("DB Query: " + std::string(sql));
        }
        error = errorWithMessage(message);
    } else {
        error = lastError();
        if (logsErrors_) {
            const char* kind =
                result == SQLITE_ERROR    ? "Error calling sqlite3_step (%d: %s) SQLITE_ERROR"
                : result == SQLITE_MISUSE ? "Error calling sqlite3_step (%d: %s) SQLITE_MISUSE"
                                          : "Unknown error calling sqlite3_step (%d: %s) eu";
            sqdb::log(format(kind, result, lastErrorMessage().c_str()));
            sqdb::log("DB Query: " + std::string(sql));
        }
    }

    // The statement is cached even when its step failed, because it compiled and can be reused
    // once reset.
    if (shouldCacheStatements_ && !cached) {
        cached = std::make_shared<SQStatement>(stmt, handleAlive_);
        setCachedStatement(cached, sql);
    }
    int closeResult;
    // Reset keeps the compiled statement for reuse and clears in-use so the next lookup can hand
    // it out. Without caching, the statement is finalized.
    if (cached) {
        cached->setUseCount(cached->useCount() + 1);
        closeResult = sqlite3_reset(stmt);
        cached->setInUse(false);
    } else {
        closeResult = sqlite3_finalize(stmt);
    }
    if (closeResult != SQLITE_OK && logsErrors_) {
        sqdb::log(format("Unknown error finalizing or resetting statement (%d: %s)", closeResult,
                         lastErrorMessage().c_str()));
        sqdb::log("DB Query: " + std::string(sql));
    }
    // Reports the step's failure. A failure of reset or finalize is only logged.
    return error;
}

std::shared_ptr<SQResultSet> SQDatabase::queryWorker(std::string_view sql, SQArguments arguments,
                                                     const SQDictionary* parameters) {
    // A refusal is turned into a null cursor; callers wanting the reason ask lastError.
    if (canRunStatement()) {
        return nullptr;
    }
    Guard guard(*this);
    std::shared_ptr<SQStatement> cached;
    auto prepared = prepare(sql, arguments, parameters, cached, true);
    if (!prepared) {
        return nullptr;
    }
    sqlite3_stmt* stmt = *prepared;
    // A cursor always needs an SQStatement. One made without caching belongs to the cursor alone
    // and is not entered in the cache.
    if (!cached) {
        cached = std::make_shared<SQStatement>(stmt, handleAlive_);
        if (shouldCacheStatements_) {
            setCachedStatement(cached, sql);
        }
    }
    // The cursor steps later, so the bound text and blob bytes stay with the statement (values
    // bound by name were copied by the engine).
    cached->keepBoundValues(std::move(arguments));
    // The cursor holds a strong reference to this connection, so the connection outlives any
    // cursor still open.
    auto resultSet = SQResultSet::resultSetWithStatement(cached, shared_from_this());
    resultSet->setQuery(std::string(sql));
    // The registry holds raw pointers. A cursor is removed by resultSetDidClose or by
    // closeOpenResultSets, which close uses before releasing the handle.
    openResultSets_.insert(resultSet.get());
    // The use count grows when the cursor is handed out, not when it finishes stepping.
    cached->setUseCount(cached->useCount() + 1);
    return resultSet;
}

// Returns only success; the reason is lost. executeUpdateValues returns the error instead.
bool SQDatabase::executeUpdate(std::string_view sql, const SQArguments& arguments) {
    return !updateWorker(sql, arguments, nullptr);
}

ErrorPtr SQDatabase::executeUpdateValues(std::string_view sql, const SQArguments& values) {
    return updateWorker(sql, values, nullptr);
}

// The dictionary's values are copied into the statement, so it need not outlive the call.
bool SQDatabase::executeUpdate(std::string_view sql, const SQDictionary& parameters) {
    return !updateWorker(sql, {}, &parameters);
}

std::shared_ptr<SQResultSet> SQDatabase::executeQuery(std::string_view sql,
                                                      const SQArguments& arguments) {
    return queryWorker(sql, arguments, nullptr);
}

Result<std::shared_ptr<SQResultSet>> SQDatabase::executeQueryValues(std::string_view sql,
                                                                     const SQArguments& values) {
    if (auto resultSet = queryWorker(sql, values, nullptr)) {
        return resultSet;
    }
    // A null cursor is turned into the connection's latest error.
    return lastError();
}

std::shared_ptr<SQResultSet> SQDatabase::executeQuery(std::string_view sql,
                                                      const SQDictionary& parameters) {
    return queryWorker(sql, {}, &parameters);
}

// Runs every statement in the text, not only the first, through the engine's one-shot interface.
// This path uses neither the statement cache nor positional binding.
bool SQDatabase::executeStatements(const std::string& sql, const ResultBlock& block) {
    struct Context {
        const ResultBlock* block;
    } context{&block};
    // Called once per result row. The engine passes every column as text, or as null for SQL NULL.
    auto callback = [](void* raw, int columns, char** values, char** names) -> int {
        auto* ctx = static_cast<Context*>(raw);
        // Without a block, rows are skipped but execution continues.
        if (!*ctx->block) {
            return SQLITE_OK;
        }
        SQDictionary row;
        for (int i = 0; i < columns; ++i) {
            // Keyed by column name, so a later column with the same name replaces an earlier one
            // in the row.
            row[names[i]] = values[i] ? SQValue(values[i]) : SQValue(SQNull{});
        }
        // A nonzero answer from the block stops the remaining statements; the engine then returns
        // SQLITE_ABORT, so the call answers false.
        return (*ctx->block)(row);
    };
    char* errorMessage = nullptr;
    // errorMessage is allocated by the engine and must be freed with sqlite3_free, which happens
    // below.
    int result = sqlite3_exec(db_, sql.c_str(), callback, &context, &errorMessage);
    if (errorMessage) {
        if (logsErrors_) {
            sqdb::log(std::string("Error inserting batch: ") + errorMessage);
        }
        sqlite3_free(errorMessage);
    }
    return result == SQLITE_OK;
}

// Answers the rowid of the latest successful insert on this connection; it is refused while the
// connection is closed or busy.
Result<std::int64_t> SQDatabase::lastInsertRowId() {
    if (ErrorPtr refused = canRunStatement()) {
        return refused;
    }
    return sqlite3_last_insert_rowid(db_);
}

// Counts the rows changed by the latest insert, update or delete on this connection.
Result<int> SQDatabase::changes() {
    if (ErrorPtr refused = canRunStatement()) {
        return refused;
    }
    return sqlite3_changes(db_);
}

// ---- Format path

std::pair<std::string, SQArguments> SQDatabase::extractSQL(std::string_view format,
                                                           SQArguments arguments) {
    // Turns a printf-style format into SQL with '?' placeholders plus the values to bind. For
    // example, "a = %d and b = %@" with 5 and "x" gives "a = ? and b = ?" with 5 and "x". Values
    // are consumed in order. Too few values throws invalid_argument, and extra values are ignored.
    std::string sql;
    SQArguments collected;
    size_t next = 0;
    // Each conversion takes the next value. Running past the end throws instead of reading out of
    // range.
    auto take = [&]() -> const SQValue& {
        if (next >= arguments.size()) {
            throw std::invalid_argument("too few arguments for the SQL format");
        }
        return arguments[next++];
    };
    auto integer = [&]() -> std::int64_t {
        const SQValue& value = take();
        if (!value.integer()) {
            throw std::invalid_argument(
                "an integer conversion of the SQL format got another value");
        }
        return *value.integer();
    };
    auto real = [&]() -> double {
        const SQValue& value = take();
        if (value.real())
            return *value.real();
        if (value.integer())
            return static_cast<double>(*value.integer());
        throw std::invalid_argument(
            "a floating-point conversion of the SQL format got another value");
    };
    // Every value becomes a bound parameter, never text spliced into the SQL, except a null %@,
    // which is written as NULL.
    auto collect = [&](SQValue value) {
        sql += '?';
        collected.push_back(std::move(value));
    };
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            sql += c;
            continue;
        }
        // A '%' at the very end of the format is dropped.
        if (++i >= format.size()) {
            break;
        }
        c = format[i];
        auto peek = [&](size_t ahead) {
            return i + ahead < format.size() ? format[i + ahead] : '\0';
        };
        switch (c) {
            // A null value is written inline as NULL and adds no parameter, so the placeholder
            // count stays equal to the collected values.
            case '@': {
                const SQValue& value = take();
                if (value.isNull()) {
                    sql += "NULL";
                } else {
                    collect(value);
                }
                break;
            }
            // %c takes an integer and binds the one-character text of its low byte; 65 gives "A".
            case 'c':
                collect(std::string(1, static_cast<char>(integer())));
                break;
            case 's': {
                const SQValue& value = take();
                if (!value.text()) {
                    throw std::invalid_argument("%s of the SQL format needs text");
                }
                collect(value);
                break;
            }
            case 'd':
            case 'D':
            case 'i':
                // Narrowed to int before binding, so a value past int's range wraps or truncates.
                collect(static_cast<int>(integer()));
                break;
            case 'u':
            case 'U':
                collect(static_cast<unsigned>(integer()));
                break;
            case 'f':
                collect(real());
                break;
            case 'g':
                collect(static_cast<float>(real()));
                break;
            case '%':
                sql += '%';
                break;
            // Only %hi and %hu are conversions. Any other letter after 'h' leaves 'h' dropped,
            // consumes no value, and is itself handled as ordinary text on the next pass.
            case 'h':
                if (peek(1) == 'i') {
                    collect(static_cast<short>(integer()));
                    ++i;
                } else if (peek(1) == 'u') {
                    collect(static_cast<unsigned short>(integer()));
                    ++i;
                }
                break;
            case 'q':
                // %qi and %qu bind the full 64-bit integer.
                if (peek(1) == 'i' || peek(1) == 'u') {
                    collect(integer());
                    ++i;
                }
                break;
            case 'l': {
                // Handles %ld, %lu, %lld and %llu: skip is the length of the modifier, so i lands
                // on the final letter. Other combinations drop the 'l' and consume nothing.
                size_t skip = peek(1) == 'l' ? 2 : 1;
                if (peek(skip) == 'd' || peek(skip) == 'u') {
                    collect(integer());
                    i += skip;
                }
                break;
            }
            // An unknown conversion keeps its letter and drops the '%': "%z" gives "z".
            default:
                sql += c;
                break;
        }
    }
    return {std::move(sql), std::move(collected)};
}

// ---- Transactions and savepoints

ErrorPtr SQDatabase::runTransactionStatement(const char* sql,
                                             std::optional<bool> inTransactionOnSuccess) {
    // The transaction flag changes only when the statement succeeds; passing no flag leaves it as
    // it was.
    ErrorPtr error = updateWorker(sql, {}, nullptr);
    if (!error && inTransactionOnSuccess) {
        isInTransaction_ = *inTransactionOnSuccess;
    }
    return error;
}

ErrorPtr SQDatabase::beginStatement(SQTransactionKind kind) {
    // Exclusive, and any value not listed, falls through to an exclusive begin.
    switch (kind) {
        case SQTransactionKind::Deferred:
            return runTransactionStatement("begin deferred transaction", true);
        case SQTransactionKind::Immediate:
            return runTransactionStatement("begin immediate transaction", true);
        case SQTransactionKind::Exclusive:
            break;
    }
    return runTransactionStatement("begin exclusive transaction", true);
}

// The plain begin is exclusive, which takes the write lock for the whole transaction from the
// start.
bool SQDatabase::beginTransaction() {
    return !beginStatement(SQTransactionKind::Exclusive);
}

bool SQDatabase::beginExclusiveTransaction() {
    return beginTransaction();
}

bool SQDatabase::beginDeferredTransaction() {
    return !beginStatement(SQTransactionKind::Deferred);
}

bool SQDatabase::beginImmediateTransaction() {
    return !beginStatement(SQTransactionKind::Immediate);
}

bool SQDatabase::commit() {
    return !runTransactionStatement("commit transaction", false);
}

bool SQDatabase::rollback() {
    return !runTransactionStatement("rollback transaction", false);
}

ErrorPtr SQDatabase::savePointStatement(const char* verb, std::string_view name) {
    // The name is escaped and wrapped in single quotes, so any text can name a savepoint.
    return updateWorker(std::string(verb) + " '" + sqdb::escapedLiteral(name) + "';", {}, nullptr);
}

ErrorPtr SQDatabase::startSavePointWithName(std::string_view name) {
    return savePointStatement("savepoint", name);
}

ErrorPtr SQDatabase::releaseSavePointWithName(std::string_view name) {
    return savePointStatement("release savepoint", name);
}

ErrorPtr SQDatabase::rollbackToSavePointWithName(std::string_view name) {
    return savePointStatement("rollback transaction to savepoint", name);
}

ErrorPtr SQDatabase::inSavePoint(const std::function<void(bool& rollback)>& block) {
    // The counter is shared by all connections in the process. Each call, nested ones included,
    // gets a distinct name such as dbSavePoint0, then dbSavePoint1.
    static std::atomic<long> counter{0};
    return runSavePoint("dbSavePoint" + std::to_string(counter++),
                        [&](SQDatabase*, bool& rollback) {
                            if (block)
                                block(rollback);
                        });
}

// Begins, runs the block, then commits, unless the block sets its flag, in which case the
// transaction is rolled back.
ErrorPtr SQDatabase::runTransaction(SQTransactionKind kind, const TransactionBlock& block) {
    if (ErrorPtr error = beginStatement(kind)) {
        // Without a transaction the block's statements would each commit on their own.
        return error;
    }
    bool shouldRollback = false;
    // An exception from the block rolls the transaction back and then propagates unchanged.
    try {
        block(this, shouldRollback);
    } catch (...) {
        // The block's own failure is the one that matters; the rollback's is only logged.
        (void)rollback();
        throw;
    }
    // Asking for a rollback is not an error: the result is only that of the rollback statement.
    if (shouldRollback) {
        return runTransactionStatement("rollback transaction", false);
    }
    if (ErrorPtr error = runTransactionStatement("commit transaction", false)) {
        // A transaction left open would hold its locks and swallow later statements. The commit's
        // failure is the one to report; the rollback's is only logged.
        (void)rollback();
        return error;
    }
    return nullptr;
}

// Savepoints nest inside a transaction or in one another. Without an enclosing transaction,
// releasing the outermost savepoint commits.
ErrorPtr SQDatabase::runSavePoint(const std::string& name, const TransactionBlock& block) {
    if (ErrorPtr error = startSavePointWithName(name)) {
        return error;
    }
    bool shouldRollback = false;
    block(this, shouldRollback);
    ErrorPtr failure;
    // Rolling back to a savepoint undoes its work but leaves it open, so the release below still
    // runs to remove it.
    if (shouldRollback) {
        failure = rollbackToSavePointWithName(name);
    }
    // The release's error replaces an earlier rollback error, because the savepoint left open
    // matters more.
    if (ErrorPtr error = releaseSavePointWithName(name)) {
        failure = error;
    }
    return failure;
}

ErrorPtr SQDatabase::checkpoint(int mode) {
    return checkpoint(mode, std::nullopt, nullptr, nullptr);
}

ErrorPtr SQDatabase::checkpoint(int mode, const std::optional<std::string>& name) {
    return checkpoint(mode, name, nullptr, nullptr);
}

ErrorPtr SQDatabase::checkpoint(int mode, const std::optional<std::string>& name,
                                int* logFrameCount, int* checkpointCount) {
    if (ErrorPtr refused = canRunStatement()) {
        return refused;
    }
    // A null name checkpoints every attached database. The two count outputs may be null when the
    // caller does not want them.
    int result = sqlite3_wal_checkpoint_v2(db_, name ? name->c_str() : nullptr, mode, logFrameCount,
                                           checkpointCount);
    if (result == SQLITE_OK) {
        return nullptr;
    }
    ErrorPtr error = lastError();
    if (logsErrors_) {
        sqdb::log(lastErrorMessage());
    }
    if (crashOnErrors_) {
        throw std::logic_error("checkpoint failed: " + lastErrorMessage());
    }
    return error;
}

// ---- Statement cache

void SQDatabase::setShouldCacheStatements(bool cache) {
    // A cursor still stepping a statement keeps it alive after it leaves the cache.
    shouldCacheStatements_ = cache;
    if (!cache) {
        // A statement still stepped by a cursor lives on with the cursor.
        cachedStatements_.clear();
    }
}

// Unlike turning caching off, this closes each cached statement, cursor or not. close relies on
// this so that no statement holds the handle.
void SQDatabase::clearCachedStatements() {
    for (auto& [sql, statements] : cachedStatements_) {
        for (auto& statement : statements)
            statement->close();
    }
    cachedStatements_.clear();
}

// One SQL text can map to several statements, so two open cursors on the same text each have their
// own. The first one not in use is returned, or null if all are busy.
std::shared_ptr<SQStatement> SQDatabase::cachedStatementForQuery(std::string_view sql) const {
    auto it = cachedStatements_.find(sql);
    if (it == cachedStatements_.end()) {
        return nullptr;
    }
    for (const auto& statement : it->second) {
        if (!statement->inUse())
            return statement;
    }
    return nullptr;
}

// Appends rather than replaces, so a statement still held by a cursor stays listed alongside the
// new one.
void SQDatabase::setCachedStatement(const std::shared_ptr<SQStatement>& statement,
                                    std::string_view sql) {
    statement->setQuery(std::string(sql));
    auto it = cachedStatements_.find(sql);
    if (it == cachedStatements_.end()) {
        it =
            cachedStatements_.emplace(std::string(sql), std::vector<std::shared_ptr<SQStatement>>{})
                .first;
    }
    it->second.push_back(statement);
}

// ---- Result sets

void SQDatabase::closeOpenResultSets() {
    // Runs from close, and so from the destructor; with nothing open it does no work.
    if (openResultSets_.empty()) {
        return;
    }
    // The cursors may hold the last references to this connection.
    auto keepAlive = weak_from_this().lock();
    // Walks a copy, since closing a cursor may remove it from the registry during the loop.
    auto snapshot = openResultSets_;
    for (SQResultSet* resultSet : snapshot) {
        // Detached first, so that the cursor does not call back while the registry is walked.
        auto parent = std::move(resultSet->parentDB_);
        resultSet->close();
        // Erased here as well, in case the detached cursor could not report its own close.
        openResultSets_.erase(resultSet);
    }
}

// Called by a cursor when it closes; a pointer not in the registry is ignored.
void SQDatabase::resultSetDidClose(SQResultSet* resultSet) {
    openResultSets_.erase(resultSet);
}

// ---- Dates

std::shared_ptr<const DateFormatter> SQDatabase::storeableDateFormat(std::string format) {
    // Fixes locale and time zone, so stored dates read back the same on any machine. A format the
    // formatter rejects gives null.
    return DateFormatter::make(format, "en_US", "GMT").valueOr(nullptr);
}

// Null without a date format; dates are then kept as numbers, and text is not parsed.
std::optional<SQDate> SQDatabase::dateFromString(std::string_view text) const {
    return dateFormat_ ? dateFormat_->dateFromString(text) : std::nullopt;
}

std::optional<std::string> SQDatabase::stringFromDate(SQDate date) const {
    if (!dateFormat_)
        return std::nullopt;
    return dateFormat_->stringFromDate(date);
}

}  // namespace quarra
