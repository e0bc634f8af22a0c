#include "quarra/TVKQuarraCache.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "auth/TVKQuarraAuthManager.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "core/TVKSDKLimits.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "platform/Files.h"
#include "quarra/TVKErrors.h"
#include "storage/cache/TVKCacheDatabaseKey.h"
#include "storage/cache/TVKCacheErrors.h"
#include "storage/crypt/TVKQuarraCryptManager.h"
#include "storage/db/SQDatabase.h"
#include "storage/db/SQDatabaseQueue.h"

namespace quarra {

TVKQuarraCache::TVKQuarraCache(std::string name, TVKQuarraPtr quarra)
    : name_(std::move(name)),
      quarra_(std::move(quarra)),
      later_(DispatchQueue::serial("com.tovik.cache.later")) {
    if (auto user = TVKQuarraAuthManager::sharedInstance().currentUser()) {
        boundUsername_ = user->username();
    }
}

std::shared_ptr<SQDatabaseQueue> TVKQuarraCache::dbQueue() const {
    std::lock_guard lock(mutex_);
    return dbQueue_;
}

void TVKQuarraCache::runLater(std::function<void()> work) {
    later_->async(std::move(work));
}

std::uint64_t TVKQuarraCache::sessionAskedUnder() {
    return TVKQuarraAuthManager::sharedInstance().sessionGeneration();
}

void TVKQuarraCache::deliverOnMain(std::uint64_t askedUnder,
                                   std::function<void(const ErrorPtr& ended)> deliver) {
    DispatchQueue::main()->async([askedUnder, deliver = std::move(deliver)] {
        auto& auth = TVKQuarraAuthManager::sharedInstance();
        deliver(auth.sessionFate(askedUnder) == TVKQuarraAuthManager::SessionFate::Ended
                    ? TVKQuarraAuthManager::sessionEndedError()
                    : nullptr);
    });
}

ErrorPtr TVKQuarraCache::notAuthenticatedError() {
    return Error::make(TVKCacheErrorDomain, TVKCacheNotAuthenticatedErrorCode,
                       "User not authenticated");
}

Result<std::string> TVKQuarraCache::authorizedUsername() {
    auto stored = TVKQuarraCryptManager::currentUsername();
    std::lock_guard lock(mutex_);
    if (stored) {
        if (!boundUsername_) {
            boundUsername_ = *stored;
        }
        if (*boundUsername_ == *stored) {
            return *stored;
        }
    }
    return notAuthenticatedError();
}

namespace {

// Null when the database file is a regular file or missing (then it is made); why it cannot be
// used otherwise. Never through a link: one to nothing would make the database elsewhere, one to a
// device would read as an empty cache.
ErrorPtr databaseFileRefusal(const std::filesystem::path& path) {
    return files::open(path, files::Access::Create, files::Links::Refuse).error();
}

// The queue of the database file at `path`, shared by every cache object of this process that
// works on that file; made, and its connection opened, when none is open. Null when the file
// cannot be opened.
std::shared_ptr<SQDatabaseQueue> sharedDatabaseQueue(const std::string& path) {
    static std::mutex mutex;
    // Never destroyed: a cache may still be opened on another thread while the process exits.
    static auto& queues = *new std::map<std::string, std::weak_ptr<SQDatabaseQueue>>();
    std::lock_guard lock(mutex);
    std::erase_if(queues, [](const auto& entry) { return entry.second.expired(); });
    if (auto open = queues[path].lock()) {
        return open;
    }
    auto queue = SQDatabaseQueue::databaseQueueWithPath(path);
    if (queue) {
        queues[path] = queue;
    }
    return queue;
}

}  // namespace

Result<std::shared_ptr<SQDatabaseQueue>> TVKQuarraCache::loadDB(const std::string& username) {
    std::lock_guard lock(mutex_);
    if (dbQueue_) {
        return dbQueue_;
    }
    ErrorPtr pathError;
    std::optional<std::filesystem::path> path;
    if (quarra_) {
        auto file = TVKQuarraConfigurationManager::sharedInstance().cacheDatabaseFileForQuarra(
            *quarra_, username, true);
        pathError = file.error();
        if (file) {
            path = std::move(file).value();
            pathError = databaseFileRefusal(*path);
            if (!pathError)
                dbQueue_ = sharedDatabaseQueue(path->string());
        }
    }
    if (!dbQueue_) {
        ErrorPtr error = cacheOpenFailedError(pathError);
        TVK_LOG_ERROR("Unexpected error opening database:" + error->description());
        return error;
    }
    databasePath_ = path->string();
    return dbQueue_;
}

void TVKQuarraCache::openDatabaseForQuarra(const TVKQuarraPtr& quarra,
                                           const OpenHandler& openHandler,
                                           const CloseHandler& closeHandler,
                                           const CloseHandler& settled) {
    auto username = authorizedUsername();
    if (!username) {
        closeHandler(username.error());
        return;
    }
    if (quarra && quarra != quarra_) {
        closeHandler(Error::make(TVKQuarraErrorDomain, TVKQuarraNotAssociatedWithCacheErrorCode,
                                 "Unable to cache data from Quarra not associated with cache"));
        return;
    }
    auto loaded = loadDB(*username);
    if (!loaded) {
        closeHandler(loaded.error());
        return;
    }
    const auto& queue = *loaded;
    const std::string path = databasePath_;
    ErrorPtr error;
    bool ran = false;
    const SQDatabase::TransactionBlock work = [&](SQDatabase* db, bool& rollback) {
        auto fileKey = TVKQuarraCryptManager::sharedInstance().getFileEncryptionKey();
        ErrorPtr keyError = fileKey.error();
        auto key = fileKey ? std::optional(std::move(*fileKey)) : std::nullopt;
        // The key is the signed-in user's: make sure that is still the user of this object.
        if (key && !keyError) {
            if (auto stillAuthorized = authorizedUsername(); !stillAuthorized) {
                keyError = stillAuthorized.error();
            }
        }
        if (!key || keyError) {
            error = keyError ? keyError
                             : Error::make(TVKCryptographyErrorDomain,
                                           TVKCryptographyNoKeyErrorCode, "No file encryption key");
            TVK_LOG_ERROR("Unexpected error getting file encryption key for database access" +
                          error->description());
            return;
        }
        if (!db || !db->setKey(TVKCacheDatabaseKey::keyForDatabase(path, *key))) {
            error = cacheOpenFailedError(db ? db->lastError() : nullptr);
            TVK_LOG_ERROR("Unexpected error opening database:" + error->description());
            return;
        }
        ran = true;
        error = openHandler(*db);
        if (error) {
            rollback = true;
        }
    };
    const auto finish = [&](const ErrorPtr& transactionError) {
        if (transactionError && !error) {
            // The transaction could not begin, or its commit failed: nothing was stored.
            error = Error::make(TVKCacheErrorDomain, TVKCacheStatementFailedErrorCode,
                                transactionError->localizedDescription(), transactionError);
            TVK_LOG_ERROR("Unexpected error in cache transaction:" +
                          transactionError->description());
        }
        if (ran && settled) {
            settled(error);
        }
    };
    // The whole transaction, its settling and the closing form one block on the queue: the cache
    // objects sharing the queue each open and key the connection for themselves.
    ErrorPtr queueError = queue->inDatabase([&](SQDatabase* db) {
        if (!db) {
            bool rollback = false;
            work(nullptr, rollback);
            return;
        }
        db->setMaxBusyRetryTimeInterval(double(sdklimits::kCacheDatabaseLockWait.count()));
        finish(db->runTransaction(SQTransactionKind::Deferred, work));
        db->close();
    });
    if (queueError) {
        finish(queueError);
    }
    closeHandler(error);
}

}  // namespace quarra
