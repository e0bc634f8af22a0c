/*
 * Keeps downloaded files in a per-user store directory under UUID names, with one table per file
 * kind whose key columns identify the item and whose FileName and MIMEType columns say which store
 * file holds it. A download picks its table from the metadata's class name, takes a fresh
 * destination, holds that name, and once the file arrives records it on the later queue through
 * openDatabaseForQuarra. A failed record removes the new file; a successful one removes any file
 * the row named before. Queries and removals work inside the same database access and answer
 * through callOnMain. sweepFileStore removes store files that no database row, held name or
 * pending download names; it runs when a cache is opened and after everything is removed.
 */
#include "quarra/TVKQuarraFileCache.h"

#include <sqlcipher/sqlite3.h>

#include <mutex>
#include <regex>
#include <set>
#include <system_error>

#include "auth/TVKQuarraAuthManager.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "core/TVKQuarraManager.h"
#include "core/TVKSDKLimits.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "platform/Files.h"
#include "platform/Uuid.h"
#include "quarra/TVKErrors.h"
#include "storage/cache/TVKCacheDatabaseKey.h"
#include "storage/cache/TVKCacheErrors.h"
#include "storage/cache/TVKCacheTable.h"
#include "storage/cache/TVKSqlName.h"
#include "storage/crypt/TVKQuarraCryptManager.h"
#include "storage/db/SQDatabase.h"

namespace quarra {

namespace fs = std::filesystem;

namespace {

using Columns = std::vector<TVKCacheTableColumnPtr>;

// Every key column of every kind is built here, carrying the PRIMARY KEY and NOT NULL constraints.
TVKCacheTableColumnPtr keyColumn(const std::string& name, const char* type) {
    return std::make_shared<TVKCacheTableColumn>(
        name, type, std::vector<std::string>{"PRIMARY KEY", "NOT NULL"});
}

// Built once, shared by every cache object, and never destroyed: a cache call on another thread
// may still use them while the process exits.
const Columns& fileColumns() {
    // These two columns end every table. FileName holds a bare store file name and MIMEType holds
    // the type the download reported.
    static const Columns& columns =
        *new Columns{std::make_shared<TVKCacheTableColumn>("FileName", "TEXT",
                                                           std::vector<std::string>{"NOT NULL"}),
                     std::make_shared<TVKCacheTableColumn>("MIMEType", "TEXT",
                                                           std::vector<std::string>{"NOT NULL"})};
    return columns;
}

const Columns& docColumns() {
    using Q = TVKDocumentQuery;
    // Documents are keyed by id, major version and minor version. The rendition kind below adds a
    // text rendition type to the same three.
    static const Columns& columns = *new Columns{keyColumn(Q::DOCUMENT_ID(), "INTEGER"),
                                                 keyColumn(Q::MAJOR_VERSION(), "INTEGER"),
                                                 keyColumn(Q::MINOR_VERSION(), "INTEGER")};
    return columns;
}

const Columns& docRenditionColumns() {
    using Q = TVKDocumentRenditionQuery;
    static const Columns& columns = *new Columns{
        keyColumn(Q::DOCUMENT_ID(), "INTEGER"), keyColumn(Q::MAJOR_VERSION(), "INTEGER"),
        keyColumn(Q::MINOR_VERSION(), "INTEGER"), keyColumn(Q::RENDITION_TYPE(), "TEXT")};
    return columns;
}

const Columns& docAttachmentColumns() {
    using Q = TVKDocumentAttachmentQuery;
    // Attachments of a document are keyed by document id with the attachment's id and version. The
    // version-attachment kind below puts the document's two version numbers between them.
    static const Columns& columns = *new Columns{keyColumn(Q::DOCUMENT_ID(), "INTEGER"),
                                                 keyColumn(Q::ATTACHMENT_ID(), "INTEGER"),
                                                 keyColumn(Q::ATTACHMENT_VERSION(), "INTEGER")};
    return columns;
}

const Columns& docVersionAttachmentColumns() {
    using Q = TVKDocumentVersionAttachmentQuery;
    static const Columns& columns = *new Columns{
        keyColumn(Q::DOCUMENT_ID(), "INTEGER"), keyColumn(Q::MAJOR_VERSION(), "INTEGER"),
        keyColumn(Q::MINOR_VERSION(), "INTEGER"), keyColumn(Q::ATTACHMENT_ID(), "INTEGER"),
        keyColumn(Q::ATTACHMENT_VERSION(), "INTEGER")};
    return columns;
}

const Columns& objectRecordAttachmentColumns() {
    using Q = TVKObjectRecordAttachmentQuery;
    // Attachments of object records are keyed by the record's name and id, followed by the
    // attachment's id and version.
    static const Columns& columns = *new Columns{
        keyColumn(Q::OBJECT_RECORD_NAME(), "TEXT"), keyColumn(Q::OBJECT_RECORD_ID(), "INTEGER"),
        keyColumn(Q::ATTACHMENT_ID(), "INTEGER"), keyColumn(Q::ATTACHMENT_VERSION(), "INTEGER")};
    return columns;
}

// Copies the shared key columns and appends the two file columns. The Document table, for example,
// ends up with five columns: three keys, FileName and MIMEType.
TVKCacheTablePtr makeTable(const char* name, const Columns& keys) {
    Columns columns = keys;
    columns.insert(columns.end(), fileColumns().begin(), fileColumns().end());
    return std::make_shared<TVKCacheTable>(name, std::move(columns));
}

// One instance per entry kind is kept in tableToEntryClassMap_, so a row read back from a table
// becomes an entry of that table's class.
template <class Entry>
TVKQuarraFileCacheEntryPtr makeEntry(const SQDictionary& values, TVKQuarraPtr quarra) {
    return std::make_shared<Entry>(values, std::move(quarra));
}

// Every invalid-parameter error in this file carries this same domain and code, so only the
// description tells them apart.
ErrorPtr invalidParameter(const char* description) {
    return Error::make(TVKQuarraErrorDomain, TVKQuarraNotAssociatedWithCacheErrorCode, description);
}

// Adds the stored file names of the existing table `table` to `names`.
ErrorPtr readFileNames(SQDatabase& db, const TVKCacheTable& table,
                       std::vector<std::string>& names) {
    // The table name is passed through TVKSqlName before it goes into the SQL text.
    const std::string sql = "SELECT FileName FROM " + TVKSqlName(table.name());
    auto rows = db.executeQuery(sql);
    if (!rows) {
        return TVKCacheTable::handleErrorForDatabase(db, sql);
    }
    // nextWithError yields an error or a flag: an error is turned into the database's error, and
    // false means the rows are done.
    for (;;) {
        auto step = rows->nextWithError();
        if (!step) {
            return TVKCacheTable::handleErrorForDatabase(db, sql);
        }
        if (!*step) {
            return nullptr;
        }
        // A row whose FileName is NULL adds nothing.
        if (auto name = rows->stringForColumnIndex(0)) {
            names.push_back(*name);
        }
    }
}

// Stored names are bare UUIDs; anything that could reach outside the store is never removed.
bool isStoreFileName(const std::string& name) {
    // A name containing '/' is refused, which covers "../x" and "a/b". "." and ".." are refused
    // because they would name the store itself or its parent. A bare UUID passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Store files that a download or a recording of this process is about to name in a row: the
// sweep leaves them alone. A name is held from before its file can exist until its row is
// committed (or the file removed), so a file the sweep finds neither held nor named is no one's.
class HeldFileNames {
  public:
    // Leaked on purpose so that holds and releases on other threads still work while the process
    // exits.
    static HeldFileNames& shared() {
        static auto& held = *new HeldFileNames;
        return held;
    }
    // A multiset lets the same name be held more than once, for example by a download and by its
    // recording.
    void hold(const std::string& name) {
        std::lock_guard lock(mutex_);
        names_.insert(name);
    }
    // Erasing by iterator removes one occurrence only. After two holds and one release the name is
    // still held, and the sweep still skips it until the last holder releases it.
    void release(const std::string& name) {
        std::lock_guard lock(mutex_);
        if (auto found = names_.find(name); found != names_.end()) {
            names_.erase(found);
        }
    }
    // Returns a copy taken under the lock, so the sweep can test names without holding the mutex.
    std::multiset<std::string> snapshot() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

  private:
    mutable std::mutex mutex_;
    std::multiset<std::string> names_;
};

// Holds its name for exactly as long as it lives. It is not copyable, so each hold is matched by
// exactly one release.
class HeldFileName {
  public:
    explicit HeldFileName(std::string name) : name_(std::move(name)) {
        HeldFileNames::shared().hold(name_);
    }
    ~HeldFileName() { HeldFileNames::shared().release(name_); }
    HeldFileName(const HeldFileName&) = delete;
    HeldFileName& operator=(const HeldFileName&) = delete;

  private:
    std::string name_;
};

// Adds every file name the rows of one of the user's cache databases record; an error when the
// file cannot be opened, keyed or read.
ErrorPtr readAllFileNames(const fs::path& path, const std::string& key,
                          std::set<std::string>& names) {
    // The database is opened read-write but without the create flag, so a file that vanished after
    // listing fails instead of being created empty.
    auto db = SQDatabase::databaseWithPath(path.string());
    // Only a database that is there: the sweep makes none.
    if (!db->openWithFlags(SQLITE_OPEN_READWRITE) ||
        !db->setKey(TVKCacheDatabaseKey::keyForDatabase(path, key))) {
        return cacheOpenFailedError(db->lastError());
    }
    // Another connection may be committing: wait for it, within a limit.
    db->setMaxBusyRetryTimeInterval(double(sdklimits::kCacheDatabaseLockWait.count()));
    // Checks every table kind. A table missing from this database adds nothing. The first error
    // stops the loop, and the names of that table are then not added.
    ErrorPtr error;
    for (const auto& name : TVKQuarraFileCache::tableNames()) {
        // A table built with no columns is enough here, because only its name is used.
        TVKCacheTable table(name, {});
        auto exists = table.tableExistsInDatabase(*db);
        std::vector<std::string> found;
        error = exists.error();
        if (exists == true) {
            error = readFileNames(*db, table, found);
        }
        if (error) {
            break;
        }
        names.insert(found.begin(), found.end());
    }
    // The connection is closed whether or not reading failed.
    db->close();
    return error;
}

}  // namespace

// The order matters: initCacheTables indexes this list 0 to 4 when it builds the five tables.
const std::vector<std::string>& TVKQuarraFileCache::tableNames() {
    static const auto& names =
        *new std::vector<std::string>{"Document", "DocumentRendition", "DocumentAttachment",
                                      "DocumentVersionAttachment", "ObjectRecordAttachment"};
    return names;
}

TVKQuarraFileCache::TVKQuarraFileCache(TVKQuarraPtr quarra)
    : TVKQuarraCache(CacheName, std::move(quarra)) {
    // The tables and the class-name maps are all built before the object can be used.
    initCacheTables();
}

// Returns null when no user is signed in. A sweep failure is only logged, and the cache is made
// anyway. The object lives in a shared_ptr because downloads capture it through shared_from_this.
std::shared_ptr<TVKQuarraFileCache> TVKQuarraFileCache::openCacheWithQuarra(TVKQuarraPtr quarra) {
    if (!TVKQuarraAuthManager::sharedInstance().currentUser()) {
        return nullptr;
    }
    if (ErrorPtr error = sweepFileStore()) {
        TVK_LOG_ERROR("Unexpected error sweeping the cache file store:" + error->description());
    }
    return std::shared_ptr<TVKQuarraFileCache>(new TVKQuarraFileCache(std::move(quarra)));
}

ErrorPtr TVKQuarraFileCache::sweepFileStore() {
    auto& configuration = TVKQuarraConfigurationManager::sharedInstance();
    // The files another process of the host is downloading are held in that process only.
    if (ErrorPtr refused = TVKQuarraManager::sharedInstance().runTransfers()) {
        if (refused->domain() != TVKAPIErrorDomain ||
            refused->code() != TVKAPITransfersRunElsewhereErrorCode) {
            return refused;
        }
        TVK_LOG_DEBUG("The cache file store is swept by the process that runs the transfers");
        return nullptr;
    }
    auto username = TVKQuarraCryptManager::currentUsername();
    if (!username) {
        return notAuthenticatedError();
    }
    // Both the user's cache folder, which holds the databases, and the file store inside it are
    // needed. The first of them that failed supplies the error.
    auto folder = configuration.cacheDirectoryForUsername(*username, false);
    auto store = configuration.cacheFileStoreDirectoryForUsername(*username, false);
    if (!folder || !store) {
        return folder ? store.error() : folder.error();
    }
    // In this order: a file listed here and held by nobody after it was listed has had its row
    // committed before the databases are read, or is no one's.
    std::vector<std::string> files;
    std::error_code failure;
    // Errors come back through `failure`, which also stops the loop. A store that does not exist
    // ends the listing with no_such_file_or_directory.
    for (fs::directory_iterator it(*store, failure), end; !failure && it != end;
         it.increment(failure)) {
        // A partial file is a copy still being written (or left by a crash, which the crypt
        // journal sweeps at start-up): its download holds only the final name.
        if (it->is_regular_file(failure) && !failure && !files::isPartialFile(it->path())) {
            files.push_back(it->path().filename().string());
        }
    }
    // A missing store has nothing in it to sweep.
    if (failure == std::errc::no_such_file_or_directory) {
        return nullptr;
    }
    if (failure) {
        return posixError(failure.value(), "Could not list the cache file store");
    }
    // With nothing listed, neither the key nor any database is needed.
    if (files.empty()) {
        return nullptr;
    }
    const auto held = HeldFileNames::shared().snapshot();
    // The key is fetched only after the held names are snapshotted. Without a key no database can
    // be read, so nothing is removed.
    auto key = TVKQuarraCryptManager::sharedInstance().getFileEncryptionKey();
    if (!key) {
        return key.error();
    }
    // The store is shared by the user's Quarras: a file is named when any of their databases
    // names it. A database that cannot be read might name any file, so then nothing is removed.
    static const auto& databaseName = *new std::regex("quarra[0-9]+_cache\\.db");
    std::set<std::string> named;
    for (fs::directory_iterator it(*folder, failure), end; !failure && it != end;
         it.increment(failure)) {
        if (std::regex_match(it->path().filename().string(), databaseName)) {
            // One unreadable database aborts the whole sweep before anything is removed.
            if (ErrorPtr error = readAllFileNames(it->path(), *key, named)) {
                return error;
            }
        }
    }
    if (failure) {
        return posixError(failure.value(), "Could not list the user's cache databases");
    }
    // A download's destination stays while its record does: until its handler, which may record
    // it in the cache, has returned (after a relaunch too).
    for (const fs::path& destination : TVKPendingTransfers::downloadDestinations(
             UserDefaults::standard(), configuration.frameworkId())) {
        // Only destinations directly inside the store count, compared against the normalized store
        // path. Destinations elsewhere name no store file.
        if (destination.parent_path() == store->lexically_normal()) {
            named.insert(destination.filename().string());
        }
    }
    std::vector<std::string> orphans;
    for (const auto& file : files) {
        // An orphan was listed, is named by no database row or pending destination, and was not
        // held when the snapshot was taken.
        if (!named.count(file) && !held.count(file)) {
            orphans.push_back(file);
        }
    }
    // Removal goes on past failures; the first error is returned.
    return removeFilesWithNames(orphans, "Unexpected error sweeping the cache file store:");
}

void TVKQuarraFileCache::initCacheTables() {
    const auto& names = tableNames();
    // Each table takes its name from tableNames by position: 0 Document through 4
    // ObjectRecordAttachment.
    docTable_ = makeTable(names[0].c_str(), docColumns());
    docRenditionTable_ = makeTable(names[1].c_str(), docRenditionColumns());
    docAttachmentTable_ = makeTable(names[2].c_str(), docAttachmentColumns());
    docVersionAttachmentTable_ = makeTable(names[3].c_str(), docVersionAttachmentColumns());
    objectRecordAttachmentTable_ = makeTable(names[4].c_str(), objectRecordAttachmentColumns());
    struct KindNames {
        const char* metadata;
        const char* query;
        const char* entry;
        TVKCacheTablePtr table;
        EntryMaker maker;
    };
    const KindNames kinds[] = {
        {"TVKDocumentMetadata", "TVKDocumentQuery", "TVKDocumentCacheEntry", docTable_,
         makeEntry<TVKDocumentCacheEntry>},
        {"TVKDocumentRenditionMetadata", "TVKDocumentRenditionQuery",
         "TVKDocumentRenditionCacheEntry", docRenditionTable_,
         makeEntry<TVKDocumentRenditionCacheEntry>},
        {"TVKDocumentAttachmentMetadata", "TVKDocumentAttachmentQuery",
         "TVKDocumentAttachmentCacheEntry", docAttachmentTable_,
         makeEntry<TVKDocumentAttachmentCacheEntry>},
        {"TVKDocumentVersionAttachmentMetadata", "TVKDocumentVersionAttachmentQuery",
         "TVKDocumentVersionAttachmentCacheEntry", docVersionAttachmentTable_,
         makeEntry<TVKDocumentVersionAttachmentCacheEntry>},
        {"TVKObjectRecordAttachmentMetadata", "TVKObjectRecordAttachmentQuery",
         "TVKObjectRecordAttachmentCacheEntry", objectRecordAttachmentTable_,
         makeEntry<TVKObjectRecordAttachmentCacheEntry>},
    };
    // Metadata, query and entry class names all resolve to the same table. The entry maker is
    // keyed by table name, so it can be reached from a table alone.
    for (const auto& kind : kinds) {
        metaClassToTableMap_[kind.metadata] = kind.table;
        queryClassToTableMap_[kind.query] = kind.table;
        entryClassToTableMap_[kind.entry] = kind.table;
        tableToEntryClassMap_[kind.table->name()] = kind.maker;
    }
}

namespace {

// An unknown class name yields null, which every caller treats as an invalid parameter.
TVKCacheTablePtr lookUp(const std::map<std::string, TVKCacheTablePtr>& map,
                        const std::string& key) {
    auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
}

}  // namespace

TVKCacheTablePtr TVKQuarraFileCache::tableForMetadataClass(const std::string& className) const {
    return lookUp(metaClassToTableMap_, className);
}

TVKCacheTablePtr TVKQuarraFileCache::tableForQueryClass(const std::string& className) const {
    return lookUp(queryClassToTableMap_, className);
}

TVKCacheTablePtr TVKQuarraFileCache::tableForEntryClass(const std::string& className) const {
    return lookUp(entryClassToTableMap_, className);
}

TVKQuarraFileCacheEntryPtr TVKQuarraFileCache::entryForColumnValues(
    const SQDictionary& values, const TVKCacheTable& table) const {
    auto found = tableToEntryClassMap_.find(table.name());
    // Null for a table with no maker. Query rows that get null are skipped.
    return found == tableToEntryClassMap_.end() ? nullptr : found->second(values, quarra());
}

std::string TVKQuarraFileCache::description() const {
    // A cache with no Quarra is described as "quarra:(null)".
    return "quarra:" + (quarra() ? quarra()->description() : std::string("(null)"));
}

// ---- The file store

std::optional<fs::path> TVKQuarraFileCache::fileStoreURL() {
    // Yields nullopt when no user is signed in, and also when the store folder cannot be found;
    // that second case is logged.
    auto& configuration = TVKQuarraConfigurationManager::sharedInstance();
    auto username = TVKQuarraCryptManager::currentUsername();
    if (!username) {
        return std::nullopt;
    }
    auto folder = configuration.cacheFileStoreDirectoryForUsername(*username, true);
    if (!folder) {
        TVK_LOG_ERROR("Unexpected error finding the cache file store:" +
                      folder.error()->description());
        return std::nullopt;
    }
    return std::move(folder).value();
}

std::optional<fs::path> TVKQuarraFileCache::generateFileLocationForDownload() {
    auto store = fileStoreURL();
    // The name is a fresh UUID string. A missing store or a missing UUID gives no location.
    auto name = uuidString();
    if (!store || !name) {
        return std::nullopt;
    }
    return *store / *name;
}

ErrorPtr TVKQuarraFileCache::removeFileWithName(const std::string& name) {
    auto store = fileStoreURL();
    if (!store) {
        return notAuthenticatedError();
    }
    // Names come from database rows, so anything that is not a bare store name is refused rather
    // than resolved against the store.
    if (!isStoreFileName(name)) {
        return Error::make(TVKCacheErrorDomain, TVKCacheStatementFailedErrorCode,
                           "Not a file of the file store: " + name);
    }
    std::error_code failure;
    // The error_code overload reports failure through `failure` instead of throwing.
    fs::remove(*store / name, failure);
    // A file already gone is what removal wants.
    if (failure && failure != std::errc::no_such_file_or_directory) {
        return posixError(failure.value(), "Could not remove cached file " + name);
    }
    return nullptr;
}

// Every name is tried even after a failure. Each failure is logged with `logPrefix`, and only the
// first is returned.
ErrorPtr TVKQuarraFileCache::removeFilesWithNames(const std::vector<std::string>& names,
                                                  const char* logPrefix) {
    ErrorPtr first;
    for (const auto& name : names) {
        if (ErrorPtr error = removeFileWithName(name)) {
            TVK_LOG_ERROR(std::string(logPrefix) + error->description());
            if (!first) {
                first = error;
            }
        }
    }
    return first;
}

// ---- Operations

void TVKQuarraFileCache::startDownload(const std::string& endpoint, const TVKQuarraPtr& quarra,
                                       const fs::path& destination, DownloadDone done) {
    // The completion keeps only the file URL, the MIME type and the error, and turns the URL into
    // a filesystem path for `done`.
    TVKQuarraManager::sharedInstance().requestQuarraDownloadFileEndpoint(
        endpoint, quarra, Url::fileUrl(destination), true, Json(), nullptr,
        [done](const Json&, const std::optional<Url>& fileURL, const std::string& mimeType,
               const std::optional<std::string>&, const ErrorPtr& error) {
            done(fileURL ? std::optional<fs::path>(fileURL->filePath()) : std::nullopt, mimeType,
                 error);
        });
}

void TVKQuarraFileCache::downloadAndCacheFileWithMetadata(
    std::shared_ptr<const TVKQuarraFileMetadata> metadata, const TVKQuarraPtr& quarra,
    EntryHandler handler) {
    // Taken when the call is made, so the reply is judged against the session the host asked
    // under, not the one current when the download ends.
    const std::uint64_t askedUnder = sessionAskedUnder();
    // Pointers are compared here, not Quarras by isEqual, so an equal Quarra in a different object
    // is refused.
    if (quarra != this->quarra()) {
        callOnMain(askedUnder, handler, TVKQuarraFileCacheEntryPtr(),
                   invalidParameter("Unable cache data from Quarra not associated with cache"));
        return;
    }
    auto table = metadata ? tableForMetadataClass(metadata->className()) : nullptr;
    auto endpoint = metadata ? metadata->endpoint() : std::nullopt;
    if (!table || !endpoint) {
        callOnMain(askedUnder, handler, TVKQuarraFileCacheEntryPtr(),
                   invalidParameter("Invalid parameter: the metadata names no cached file kind"));
        return;
    }
    auto username = authorizedUsername();
    // A destination is made only for an authorized user. If the user is authorized but no location
    // could be made, the reply is a not-authenticated error; otherwise it is the authorization's
    // own error.
    auto destination = username ? generateFileLocationForDownload() : std::nullopt;
    if (!destination) {
        callOnMain(askedUnder, handler, TVKQuarraFileCacheEntryPtr(),
                   username ? notAuthenticatedError() : username.error());
        return;
    }
    // Held until the download's file is recorded or gone.
    auto hold = std::make_shared<HeldFileName>(destination->filename().string());
    startDownload(
        *endpoint, quarra, *destination,
        [self = std::static_pointer_cast<TVKQuarraFileCache>(shared_from_this()), metadata, quarra,
         table, handler, hold, askedUnder](const std::optional<fs::path>& file,
                                           const std::string& mimeType,
                                           const ErrorPtr& error) mutable {
            // No file is recorded here. The hold is released before the handler runs, and the
            // handler may be null.
            if (error || !file) {
                hold.reset();
                if (handler) {
                    handler(nullptr, error);
                }
                return;
            }
            // The record waits for the database off the main queue; the host hears it on the main
            // queue all the same.
            self->runLater([self, file = *file, mimeType, quarra, table, metadata, handler, hold,
                            askedUnder]() mutable {
                self->recordFile(file, mimeType, quarra, table, *metadata, askedUnder, handler);
                // openDatabaseForQuarra calls its close handler before it returns, so by this
                // point the row is committed or the file has been removed. That is why the name
                // can be released here.
                hold.reset();
            });
        });
}

void TVKQuarraFileCache::addOrUpdateRecordForFileAtURL(const fs::path& fileURL,
                                                       const std::string& MIMEType,
                                                       const TVKQuarraPtr& quarra,
                                                       const TVKCacheTablePtr& cacheTable,
                                                       const TVKQuarraFileMetadata& metadata,
                                                       EntryHandler handler) {
    // The session generation is taken now, at the host's call.
    recordFile(fileURL, MIMEType, quarra, cacheTable, metadata, sessionAskedUnder(),
               std::move(handler));
}

void TVKQuarraFileCache::recordFile(const fs::path& fileURL, const std::string& MIMEType,
                                    const TVKQuarraPtr& quarra, const TVKCacheTablePtr& cacheTable,
                                    const TVKQuarraFileMetadata& metadata,
                                    std::uint64_t askedUnder, EntryHandler handler) {
    const std::string fileName = fileURL.filename().string();
    // Held here too, so a file recorded without going through downloadAndCacheFileWithMetadata is
    // also safe from a sweep running during the transaction.
    HeldFileName hold(fileName);
    TVKQuarraFileCacheEntryPtr entry;
    std::optional<std::string> oldFileName;
    // The open handler runs inside the transaction. The close handler runs afterwards with the
    // final error, which includes authorization, Quarra mismatch and commit failures.
    openDatabaseForQuarra(
        quarra,
        [&](SQDatabase& db) -> ErrorPtr {
            if (!cacheTable) {
                return invalidParameter("Invalid parameter: the metadata names no cached file kind");
            }
            if (ErrorPtr error = cacheTable->createTableWithDatabase(db)) {
                return error;
            }
            SQDictionary values = metadata.columnsDictionary();
            // The old row is looked up by the metadata's key columns before the new values replace
            // it. Its file name is kept only when it differs, so re-recording the same file never
            // deletes it.
            auto old = cacheTable->recordWithPrimaryKeyValues(values, db);
            if (!old) {
                return old.error();
            }
            if (*old) {
                auto found = (*old)->find("FileName");
                if (found != (*old)->end() && found->second.text() &&
                    *found->second.text() != fileName) {
                    oldFileName = *found->second.text();
                }
            }
            // The file columns are added after the lookup, so the lookup uses the metadata's
            // columns alone.
            values["FileName"] = fileName;
            values["MIMEType"] = MIMEType;
            if (ErrorPtr error = cacheTable->insertOrUpdateRecordWithValues(values, db)) {
                return error;
            }
            entry = entryForColumnValues(values, *cacheTable);
            return nullptr;
        },
        [&](const ErrorPtr& error) {
            // Runs after the commit or the rollback. The old file is removed only once the new row
            // is committed, so a failed record leaves the old row and its file in place.
            if (error) {
                // Nothing refers to the new file: it must not linger in the store.
                std::error_code ignored;
                fs::remove(fileURL, ignored);
                entry.reset();
            } else if (oldFileName) {
                (void)removeFilesWithNames({*oldFileName},
                                           "Unexpected error removing cache entries:");
            }
            callOnMain(askedUnder, handler, entry, error);
        });
}

void TVKQuarraFileCache::query(const TVKQuarraLocalQuery& localQuery, EntriesHandler handler) {
    // Every path out of this method answers through callOnMain with this generation.
    const std::uint64_t askedUnder = sessionAskedUnder();
    auto table = tableForQueryClass(localQuery.className());
    if (!table) {
        callOnMain(askedUnder, handler, std::vector<TVKQuarraFileCacheEntryPtr>(),
                   invalidParameter("Invalid parameter: the query is of no cached file kind"));
        return;
    }
    std::vector<TVKQuarraFileCacheEntryPtr> entries;
    openDatabaseWithOpenHandler(
        [&](SQDatabase& db) -> ErrorPtr {
            // A query whose class maps to a table but whose rows give no entry simply yields fewer
            // entries.
            auto found = table->performQuery(localQuery, db);
            if (!found) {
                return found.error();
            }
            const auto& rows = *found;
            ErrorPtr error;
            for (;;) {
                auto step = rows->nextWithError();
                if (!step) {
                    error = TVKCacheTable::handleErrorForDatabase(db, rows->query());
                    break;
                }
                if (!*step) {
                    break;
                }
                if (auto entry = entryForColumnValues(
                        rows->resultDictionary().value_or(SQDictionary{}), *table)) {
                    entries.push_back(entry);
                }
            }
            // The rows are closed before returning, on the error path too.
            rows->close();
            return error;
        },
        [&](const ErrorPtr& error) { callOnMain(askedUnder, handler, entries, error); });
}

void TVKQuarraFileCache::removeEntries(const std::vector<TVKQuarraFileCacheEntryPtr>& entries,
                                       ErrorHandler handler) {
    const std::uint64_t askedUnder = sessionAskedUnder();
    // At least one entry is needed. Every entry must be non-null and have a Quarra equal by
    // isEqual to the first entry's; [a, null] and [] are both refused.
    bool oneQuarra = !entries.empty() && entries[0];
    for (const auto& entry : entries) {
        oneQuarra = oneQuarra && entry && entry->quarra() && entries[0]->quarra() &&
                    entry->quarra()->isEqual(*entries[0]->quarra());
    }
    if (!oneQuarra) {
        callOnMain(askedUnder, handler,
                   invalidParameter("Invalid parameter: at least one entry must be given and all "
                                    "entries must have the same quarra property"));
        return;
    }
    auto table = tableForEntryClass(entries[0]->className());
    std::vector<SQArguments> keys;
    for (const auto& entry : entries) {
        // Each entry must map to the first entry's table and must have primary key values;
        // otherwise the whole call is refused and nothing is touched.
        if (tableForEntryClass(entry->className()) != table || !entry->primaryKeyValues()) {
            table = nullptr;
            break;
        }
        keys.push_back(*entry->primaryKeyValues());
    }
    if (!table) {
        callOnMain(askedUnder, handler, invalidParameter(
                                "Invalid parameter: all entries must be of one cached file kind"));
        return;
    }
    // The files to remove are the ones the rows name now: an entry the host got may be stale (its
    // key downloaded again since), and its own file name then is not the current file.
    std::vector<std::string> fileNames;
    openDatabaseForQuarra(
        entries[0]->quarra(),
        [&](SQDatabase& db) -> ErrorPtr {
            // Pairs the i-th key column with the i-th key value, stopping at the shorter of the
            // two lists.
            const auto keyColumns = table->primaryKeys();
            for (const auto& key : keys) {
                SQDictionary keyValues;
                for (std::size_t i = 0; i < keyColumns.size() && i < key.size(); ++i) {
                    keyValues[keyColumns[i]->name()] = key[i];
                }
                auto row = table->recordWithPrimaryKeyValues(keyValues, db);
                if (!row) {
                    return row.error();
                }
                if (*row) {
                    if (auto found = (*row)->find("FileName");
                        found != (*row)->end() && found->second.text()) {
                        fileNames.push_back(*found->second.text());
                    }
                }
            }
            // File names are read before the rows are deleted, because afterwards nothing records
            // them.
            return table->deleteRecordsWithCompositePrimaryKeysIn(keys, db);
        },
        [&](ErrorPtr error) {
            // Files are removed only after the deletion succeeded, so a failed transaction leaves
            // both the rows and their files.
            if (!error) {
                error = removeFilesWithNames(fileNames, "Unexpected error removing cache entries:");
            }
            callOnMain(askedUnder, handler, error);
        });
}

void TVKQuarraFileCache::removeAllEntries(ErrorHandler handler) {
    const std::uint64_t askedUnder = sessionAskedUnder();
    std::vector<std::string> fileNames;
    // The same five tables that tableNames lists, held by this object.
    const TVKCacheTablePtr tables[] = {docTable_, docRenditionTable_, docAttachmentTable_,
                                       docVersionAttachmentTable_, objectRecordAttachmentTable_};
    openDatabaseWithOpenHandler(
        [&](SQDatabase& db) -> ErrorPtr {
            ErrorPtr error;
            // A failure in one table does not stop the others: each table is still read if it
            // exists and then dropped. The last error seen is the one returned.
            for (const auto& table : tables) {
                auto exists = table->tableExistsInDatabase(db);
                ErrorPtr stepError = exists.error();
                if (exists == true) {
                    stepError = readFileNames(db, *table, fileNames);
                }
                // The drop runs even when reading the file names failed, and a drop error replaces
                // the read error for that table.
                if (ErrorPtr dropError = table->dropTableWithDatabase(db)) {
                    stepError = dropError;
                }
                if (stepError) {
                    error = stepError;
                }
            }
            if (error) {
                TVK_LOG_ERROR("Unexpected error removing all cache entries:" +
                              error->description());
            }
            return error;
        },
        [&](ErrorPtr error) {
            if (!error) {
                error =
                    removeFilesWithNames(fileNames, "Unexpected error removing all cache entries:");
            }
            // Files no row names (an old file whose removal failed, a download that finished
            // after its process ended) go too.
            if (ErrorPtr swept = error ? nullptr : sweepFileStore()) {
                error = swept;
            }
            callOnMain(askedUnder, handler, error);
        });
}

}  // namespace quarra
