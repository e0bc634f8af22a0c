// The file cache: downloads from the loopback Quarra test server into the encrypted file store,
// and recording, querying and removing entries in the user's cache databases of two Quarras.
#include "quarra/TVKQuarraFileCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <thread>

#include "CacheTestSupport.h"
#include "quarra/TVKErrors.h"
#include "quarra/TVKQuarraJSONCache.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "core/TVKQuarraManager.h"
#include "quarra/URLError.h"
#include "storage/db/SQDatabaseQueue.h"
#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "storage/crypt/TVKQuarraCryptManager.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

namespace fs = std::filesystem;
using test::Delivery;
using test::SignInTestBed;
using Entries = std::vector<TVKQuarraFileCacheEntryPtr>;
using Criteria = TVKQuarraQueryCriteria;

// The directory where the cache keeps its encrypted files; fileStoreURL's result is dereferenced
// without a check.
fs::path store() {
    return *TVKQuarraFileCache::fileStoreURL();
}

// Names of everything directly in the store, files and directories alike, collected as a set so
// that tests compare the contents regardless of order.
std::set<std::string> storedFiles() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(store())) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Runs an asynchronous query and blocks until its handler has delivered. The error is written
// through the out pointer and the entries are returned, empty on failure.
Entries queryAll(TVKQuarraFileCache& cache, const TVKQuarraLocalQuery& query, ErrorPtr* error) {
    Delivery<Entries> delivery;
    cache.query(query, delivery.handler());
    *error = delivery.wait();
    return delivery.result;
}

// Every document row of the cache, since an expression with no criteria matches all; callers that
// pass no error pointer ignore the error.
Entries documents(TVKQuarraFileCache& cache, ErrorPtr* error = nullptr) {
    ErrorPtr ignored;
    return queryAll(cache, *TVKDocumentQuery::createWithExpression({}), error ? error : &ignored);
}

// ---- Downloads

class FileCacheDownload : public ::testing::Test {
  protected:
    // Signs in through the test bed and opens a cache bound to its first Quarra, so every test
    // here downloads from the loopback server the bed runs.
    void SetUp() override {
        bed.signIn();
        quarra = bed.quarra(SignInTestBed::FirstQuarra);
        cache = TVKQuarraFileCache::openCacheWithQuarra(quarra);
        ASSERT_TRUE(cache);
    }

    // Registers a fixed reply for one endpoint of the first Quarra; serving the same endpoint
    // again changes what the next download receives, as the first test relies on.
    void serve(const std::string& endpoint, const std::string& body,
               const std::string& type = "application/pdf") {
        bed.service.addEndpoint(
            SignInTestBed::FirstQuarra, endpoint,
            [body, type](const test::RecordedRequest&, const test::QuarraTestService::User&) {
                test::Reply reply;
                reply.contentType = type;
                reply.body = body;
                return reply;
            });
    }

    // Starts one download and waits for its delivery, returning the result and the error together.
    Delivery<TVKQuarraFileCacheEntryPtr> download(std::shared_ptr<TVKQuarraFileMetadata> metadata,
                                                  const TVKQuarraPtr& from) {
        Delivery<TVKQuarraFileCacheEntryPtr> delivery;
        cache->downloadAndCacheFileWithMetadata(metadata, from, delivery.handler());
        delivery.wait();
        return delivery;
    }

    // Reads a stored file back through the crypt manager; a decryption error fails the test and
    // yields an empty string.
    std::string decrypted(const std::string& name) {
        auto bytes = TVKQuarraCryptManager::sharedInstance().decryptContentsAtPath(store() / name);
        EXPECT_FALSE(bytes.error());
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    SignInTestBed bed;
    TVKQuarraPtr quarra;
    std::shared_ptr<TVKQuarraFileCache> cache;
};

TEST_F(FileCacheDownload, StoresTheFileEncryptedUnderAFreshUuidAndRecordsIt) {
    const std::string endpoint = "objects/documents/12/versions/1/0/file";
    serve(endpoint, "first version");
    auto metadata = std::make_shared<TVKDocumentMetadata>(12, 1, 0);
    auto first = download(metadata, quarra);
    ASSERT_FALSE(first.error) << first.error->description();
    auto entry = std::dynamic_pointer_cast<TVKDocumentCacheEntry>(first.result);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->documentId(), 12u);
    EXPECT_EQ(entry->quarra(), quarra);
    // Version-4 UUID in upper-case hex: the third group starts with 4, and the fourth starts with
    // 8, 9, A or B.
    static const std::regex uuid(
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    ASSERT_TRUE(entry->fileName());
    EXPECT_TRUE(std::regex_match(*entry->fileName(), uuid));
    // The recorded MIME type is the generic octet-stream, not the application/pdf the server sent.
    EXPECT_EQ(entry->MIMEType(), "application/octet-stream");
    // The raw bytes on disk differ from the content, so the file is stored encrypted.
    EXPECT_NE(test::readFile(store() / *entry->fileName()), "first version");
    EXPECT_EQ(decrypted(*entry->fileName()), "first version");

    // The same file again: one row, naming the new file; only the new file stays.
    serve(endpoint, "second version");
    auto second = download(metadata, quarra);
    ASSERT_FALSE(second.error);
    ErrorPtr error;
    auto rows = documents(*cache, &error);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->fileName(), second.result->fileName());
    // The first download's file was deleted when its row was replaced.
    EXPECT_EQ(storedFiles(), std::set<std::string>{*second.result->fileName()});
    EXPECT_EQ(decrypted(*rows[0]->fileName()), "second version");
}

TEST_F(FileCacheDownload, AFailedDownloadRecordsNothingAndLeavesNoFile) {
    serve(
        "objects/documents/5/versions/1/0/file",
        R"({"responseStatus":"FAILURE","errors":[{"type":"OPERATION_NOT_ALLOWED","message":"no"}]})",
        "application/json");
    // The server answers with a JSON failure body instead of the file, so the download reports an
    // error and the store stays empty.
    auto failed = download(std::make_shared<TVKDocumentMetadata>(5, 1, 0), quarra);
    EXPECT_TRUE(failed.error);
    EXPECT_FALSE(failed.result);
    EXPECT_TRUE(storedFiles().empty());

    // Another Quarra object, however equal, is refused before anything starts.
    auto twin = std::make_shared<TVKQuarra>(quarra->Id(), quarra->name(), "x.example.com");
    twin->setURL(quarra->URL());
    auto refused = download(std::make_shared<TVKDocumentMetadata>(5, 1, 0), twin);
    ASSERT_TRUE(refused.error);
    // The refusal comes through the handler as error -20 of the Quarra domain.
    EXPECT_TRUE(refused.error->is(TVKQuarraErrorDomain, -20));
    EXPECT_EQ(refused.error->localizedDescription(),
              "Unable cache data from Quarra not associated with cache");
}

// A download's record waits for the database off the main queue: with the database held, the main
// queue delivers every download of eight cache objects and runs a logout meanwhile; the handlers
// then hear that the session has ended, and nothing of it is kept.
TEST_F(FileCacheDownload, RecordsWaitOffTheMainQueueAndHearALogoutThatCameMeanwhile) {
    constexpr int kCaches = 8;
    std::vector<std::shared_ptr<TVKQuarraFileCache>> caches;
    for (int i = 0; i < kCaches; ++i) {
        serve("objects/documents/" + std::to_string(i + 1) + "/versions/1/0/file", "content");
        caches.push_back(TVKQuarraFileCache::openCacheWithQuarra(quarra));
    }
    documents(*cache);  // opens the database, whose queue every cache object of it shares
    auto queue = cache->dbQueue();
    ASSERT_TRUE(queue);
    std::promise<void> release;
    std::promise<void> holding;
    // Holds the shared database queue on another thread until released, so every download's record
    // step must wait; the 60-second bound keeps a broken run from hanging.
    std::thread holder([&] {
        (void)queue->inDatabase([&](SQDatabase*) {
            holding.set_value();
            release.get_future().wait_for(std::chrono::seconds(60));
        });
    });
    // Waits until the holder is inside the database, so that the downloads below start with it
    // held.
    holding.get_future().wait();

    std::vector<int> calls(kCaches);
    std::vector<ErrorPtr> errors(kCaches);
    std::vector<TVKQuarraFileCacheEntryPtr> entries(kCaches);
    for (int i = 0; i < kCaches; ++i) {
        // Each handler counts its calls and keeps its entry and error, so the test can check that
        // each fires exactly once.
        caches[i]->downloadAndCacheFileWithMetadata(
            std::make_shared<TVKDocumentMetadata>(i + 1, 1, 0), quarra,
            [&, i](const TVKQuarraFileCacheEntryPtr& entry, const ErrorPtr& error) {
                ++calls[i];
                entries[i] = entry;
                errors[i] = error;
            });
    }
    // Every download's handler in the engine has returned once its record is gone.
    auto& pending = TVKQuarraManager::sharedInstance().pendingTransfers();
    // Pumps the main queue until no transfer is pending, meaning the engine has handed over every
    // file, while the held database keeps every recording waiting.
    const bool delivered =
        runMainUntil([&] { return pending.filesNamed().empty(); }, std::chrono::seconds(60));
    EXPECT_TRUE(delivered);
    // No handler has run yet: each is still waiting for the held database.
    EXPECT_EQ(calls, std::vector<int>(kCaches, 0));
    // Logging out while the records wait returns no error.
    EXPECT_EQ(TVKQuarraAuthManager::sharedInstance().logout(), nullptr);
    // Frees the database, so the waiting records go on with the session already ended.
    release.set_value();
    holder.join();

    // Once the database is free, every handler runs exactly once.
    ASSERT_TRUE(runMainUntil(
        [&] { return std::count(calls.begin(), calls.end(), 1) == kCaches; },
        std::chrono::seconds(60)));
    for (int i = 0; i < kCaches; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(entries[i]);
        ASSERT_TRUE(errors[i]);
        // Each reports cancellation, because the session ended before its record was written.
        EXPECT_TRUE(errors[i]->is(URLErrorDomain, URLErrorCancelled)) << errors[i]->description();
    }
    // Signs in again and opens a fresh cache; neither a row nor a file of those downloads survived
    // the logout.
    bed.signIn();
    EXPECT_TRUE(documents(*TVKQuarraFileCache::openCacheWithQuarra(quarra)).empty());
    EXPECT_TRUE(storedFiles().empty());
}

// ---- Recording, querying and removing (files already in the store)

class FileCache : public ::testing::Test {
  protected:
    void SetUp() override {
        // Signs in alice with both Quarras and opens one cache for each; the two caches have
        // separate databases but share the one file store.
        test::signInCacheUser("alice", {first, second});
        firstCache = TVKQuarraFileCache::openCacheWithQuarra(first);
        secondCache = TVKQuarraFileCache::openCacheWithQuarra(second);
        ASSERT_TRUE(firstCache && secondCache);
    }

    // A finished download's file in the store, recorded as `metadata`.
    TVKQuarraFileCacheEntryPtr record(TVKQuarraFileCache& cache,
                                      const TVKQuarraFileMetadata& metadata,
                                      ErrorPtr* error = nullptr) {
        // A fresh location in the store, as a download would get one; writing there first imitates
        // a finished download before it is recorded.
        auto file = *TVKQuarraFileCache::generateFileLocationForDownload();
        test::writeFile(file, "content");
        Delivery<TVKQuarraFileCacheEntryPtr> delivery;
        // The table is picked from the metadata's class, so each kind of metadata goes into its
        // own table.
        cache.addOrUpdateRecordForFileAtURL(file, "application/pdf", cache.quarra(),
                                            cache.tableForMetadataClass(metadata.className()),
                                            metadata, delivery.handler());
        // With no error pointer given, any error fails the test.
        ErrorPtr result = delivery.wait();
        if (error) {
            *error = result;
        } else {
            EXPECT_FALSE(result) << result->description();
        }
        return delivery.result;
    }

    // Removes the entries and waits for the single error callback; null means success.
    ErrorPtr remove(TVKQuarraFileCache& cache, const Entries& entries) {
        Delivery<test::NoResult> delivery;
        cache.removeEntries(entries, delivery.errorHandler());
        return delivery.wait();
    }

    // Two Quarras with distinct ids, so their caches use different databases.
    TVKQuarraPtr first = std::make_shared<TVKQuarra>(7, "First", "first.example.com");
    TVKQuarraPtr second = std::make_shared<TVKQuarra>(8, "Second", "second.example.com");
    std::shared_ptr<TVKQuarraFileCache> firstCache, secondCache;
};

TEST_F(FileCache, KindsKeepTheirOwnTablesAndQueriesSelectByKind) {
    auto document = record(*firstCache, TVKDocumentMetadata(12, 1, 0));
    // A rendition type holding an apostrophe and double quotes checks that such values are matched
    // literally by a query.
    auto rendition = record(*firstCache, TVKDocumentRenditionMetadata(12, 1, 0, "it's \"pdf\""));
    record(*firstCache, TVKDocumentRenditionMetadata(12, 1, 0, "png"));
    record(*firstCache, TVKObjectRecordAttachmentMetadata("Invoice", 3, 4, 5));
    ASSERT_TRUE(document && rendition);
    EXPECT_NE(document->fileName(), rendition->fileName());
    // Four records, four distinct files in the store.
    EXPECT_EQ(storedFiles().size(), 4u);

    ErrorPtr error;
    // Both criteria must hold: the rendition type and the document id.
    auto quoted = queryAll(
        *firstCache,
        *TVKDocumentRenditionQuery::createWithExpression(
            {Criteria::criteriaWithFieldEqualTo(TVKDocumentRenditionQuery::RENDITION_TYPE(),
                                                "it's \"pdf\""),
             TVKQuarraLogicalOperatorAnd,
             Criteria::criteriaWithFieldEqualTo(TVKDocumentRenditionQuery::DOCUMENT_ID(), 12)}),
        &error);
    ASSERT_FALSE(error);
    ASSERT_EQ(quoted.size(), 1u);
    auto found = std::dynamic_pointer_cast<TVKDocumentRenditionCacheEntry>(quoted[0]);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->renditionType(), "it's \"pdf\"");
    EXPECT_EQ(found->fileName(), rendition->fileName());
    EXPECT_EQ(found->MIMEType(), "application/pdf");

    auto none =
        queryAll(*firstCache,
                 *TVKDocumentQuery::createWithExpression(
                     {Criteria::criteriaWithFieldEqualTo(TVKDocumentQuery::DOCUMENT_ID(), 99)}),
                 &error);
    EXPECT_FALSE(error);
    EXPECT_TRUE(none.empty());
    // A kind never recorded has no table yet.
    queryAll(*firstCache, *TVKDocumentAttachmentQuery::createWithExpression({}), &error);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(TVKCacheErrorDomain, -1));
    // The other Quarra's database holds none of it.
    documents(*secondCache, &error);
    EXPECT_TRUE(error);
}

TEST_F(FileCache, RemovalDeletesRowsThenFilesCarryingOnPastFailures) {
    auto a = record(*firstCache, TVKDocumentMetadata(1, 1, 0));
    auto b = record(*firstCache, TVKDocumentMetadata(2, 1, 0));
    auto c = record(*firstCache, TVKDocumentMetadata(3, 1, 0));
    auto d = record(*firstCache, TVKDocumentMetadata(4, 1, 0));
    // b's file is already gone; c's name is taken by something that cannot be removed.
    fs::remove(store() / *b->fileName());
    fs::remove(store() / *c->fileName());
    fs::create_directories(store() / *c->fileName() / "inside");

    // The rows of a, b and c are all deleted despite the failure, and the error returned is the
    // POSIX one from c.
    ErrorPtr error = remove(*firstCache, {a, b, c});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), PosixErrorDomain);
    auto left = documents(*firstCache);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]->fileName(), d->fileName());
    // c's directory remains, a's file is gone, and d is untouched.
    EXPECT_EQ(storedFiles(), (std::set<std::string>{*c->fileName(), *d->fileName()}));

    // Removing d alone succeeds and empties the table.
    EXPECT_FALSE(remove(*firstCache, {d}));
    EXPECT_TRUE(documents(*firstCache).empty());
}

// The host kept an entry, then the same key was downloaded again: removing the old entry removes
// the row and the file it names now, and leaves no file behind.
TEST_F(FileCache, RemovingAStaleEntryRemovesTheCurrentFile) {
    auto stale = record(*firstCache, TVKDocumentMetadata(1, 1, 0));
    auto current = record(*firstCache, TVKDocumentMetadata(1, 1, 0));
    ASSERT_TRUE(stale && current);
    ASSERT_NE(stale->fileName(), current->fileName());
    // Recording the same key again replaced the first file, so only the current file remains.
    EXPECT_EQ(storedFiles(), std::set<std::string>{*current->fileName()});
    // Removal goes by the entry's key, so removing the stale entry drops the current row and its
    // file.
    EXPECT_FALSE(remove(*firstCache, {stale}));
    EXPECT_TRUE(documents(*firstCache).empty());
    EXPECT_TRUE(storedFiles().empty());
}

// Files no row of any of the user's databases names are swept when a cache opens and by
// remove-all; files another Quarra's rows name stay; an unreadable database stops the sweep.
TEST_F(FileCache, FilesNoRowNamesAreSwept) {
    auto mine = record(*firstCache, TVKDocumentMetadata(1, 1, 0));
    auto theirs = record(*secondCache, TVKDocumentMetadata(1, 1, 0));
    const std::set<std::string> named = {*mine->fileName(), *theirs->fileName()};
    // An orphan that no row of any database names.
    test::writeFile(store() / "orphan-1", "left by a failed removal");
    // A download's copy still being written beside its final name.
    std::optional<AtomicFile> writing;
    // AtomicFile creates a partial copy beside in-flight while it lives; the sweep must leave that
    // copy alone.
    writing.emplace(store() / "in-flight");
    ASSERT_FALSE(writing->error());
    // Opening a cache sweeps the store: the orphan goes, both Quarras' files stay, and so does the
    // partial copy.
    ASSERT_TRUE(TVKQuarraFileCache::openCacheWithQuarra(first));
    auto expected = named;
    // Partial copies are picked out by name, since AtomicFile chooses that name.
    for (const auto& name : storedFiles()) {
        if (files::isPartialFile(name)) {
            expected.insert(name);
        }
    }
    EXPECT_EQ(storedFiles(), expected);
    EXPECT_EQ(expected.size(), named.size() + 1) << "the partial copy stays";
    writing.reset();

    // A database that cannot be read might name the file: nothing is removed.
    const auto folder = store().parent_path();
    // A file beside the store, named like a cache database, holding 4096 bytes that no database
    // can be read from.
    test::writeFile(folder / "quarra99_cache.db", std::string(4096, 'x'));
    test::writeFile(store() / "orphan-2", "finished after its process ended");
    // The sweep returns an error and removes nothing, orphan-2 included.
    EXPECT_TRUE(TVKQuarraFileCache::sweepFileStore());
    EXPECT_EQ(storedFiles().count("orphan-2"), 1u);
    fs::remove(folder / "quarra99_cache.db");

    Delivery<test::NoResult> delivery;
    // Remove-all sweeps too: orphan-2 and the first Quarra's file go, while the second Quarra's
    // file stays.
    firstCache->removeAllEntries(delivery.errorHandler());
    EXPECT_FALSE(delivery.wait());
    EXPECT_EQ(storedFiles(), std::set<std::string>{*theirs->fileName()});
}

// A download's file stays while its record does: its handler, which may record it in the cache,
// has not returned yet (the record goes only after it has, after a relaunch too).
TEST_F(FileCache, ADownloadsFileStaysWhileItsRecordDoes) {
    // A file that no row names but that a download record in user defaults points at.
    test::writeFile(store() / "delivered", "the handler has not recorded it yet");
    // The download records live under a key derived from the framework id.
    const std::string key =
        TVKQuarraConfigurationManager::sharedInstance().frameworkId() + ".download_task_info_key";
    UserDefaults::standard().setObject(
        {{"download-1",
          {{"com.tovik.download.info.filepath.key", (store() / "delivered").string()},
           {"com.tovik.download.info.taskid.key", std::uint64_t{3}}}}},
        key);
    // While the download record exists, the sweep succeeds but keeps the file.
    ASSERT_FALSE(TVKQuarraFileCache::sweepFileStore());
    EXPECT_EQ(storedFiles().count("delivered"), 1u);
    UserDefaults::standard().removeObjectForKey(key);
    // With the record gone, the same sweep deletes the file.
    ASSERT_FALSE(TVKQuarraFileCache::sweepFileStore());
    EXPECT_EQ(storedFiles().count("delivered"), 0u);
}

TEST_F(FileCache, RemovalRefusesMixedOrForeignEntries) {
    auto mine = record(*firstCache, TVKDocumentMetadata(1, 1, 0));
    auto theirs = record(*secondCache, TVKDocumentMetadata(1, 1, 0));
    // An empty list and a list mixing two Quarras are both refused before anything is removed.
    for (const Entries& refused : {Entries{}, Entries{mine, theirs}}) {
        ErrorPtr error = remove(*firstCache, refused);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(TVKQuarraErrorDomain, -20));
        EXPECT_EQ(error->localizedDescription(),
                  "Invalid parameter: at least one entry must be given and all entries must have "
                  "the same quarra property");
    }
    // Entries of the other Quarra's cache object: equal in nothing but kind, not this cache's.
    ErrorPtr error = remove(*firstCache, {theirs});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(),
              "Unable to cache data from Quarra not associated with cache");
    EXPECT_EQ(documents(*firstCache).size(), 1u);
    EXPECT_EQ(documents(*secondCache).size(), 1u);
    EXPECT_EQ(storedFiles().size(), 2u);
}

TEST_F(FileCache, RemoveAllEmptiesOneQuarraAndKeepsTheOthersFiles) {
    record(*firstCache, TVKDocumentMetadata(1, 1, 0));
    // A document and a version attachment go to two tables of the first Quarra's database;
    // remove-all drops both.
    record(*firstCache, TVKDocumentVersionAttachmentMetadata(1, 1, 0, 2, 3));
    auto kept = record(*secondCache, TVKDocumentMetadata(1, 1, 0));
    Delivery<test::NoResult> delivery;
    firstCache->removeAllEntries(delivery.errorHandler());
    EXPECT_FALSE(delivery.wait());
    EXPECT_EQ(storedFiles(), std::set<std::string>{*kept->fileName()});
    ErrorPtr error;
    documents(*firstCache, &error);
    // The documents table itself is gone, so the query fails rather than returning nothing.
    EXPECT_TRUE(error);
    EXPECT_EQ(documents(*secondCache).size(), 1u);
    // The next recording brings the table back.
    record(*firstCache, TVKDocumentMetadata(1, 1, 0));
    EXPECT_EQ(documents(*firstCache).size(), 1u);
}

TEST_F(FileCache, AFailedRecordingRemovesTheNewFileAndKeepsTheOldEntry) {
    auto old = record(*firstCache, TVKDocumentMetadata(1, 1, 0));
    ASSERT_TRUE(old);
    // Bound to bob, this object works for nobody else: the recording fails.
    test::signInCacheUser("bob", {first});
    auto bobs = TVKQuarraFileCache::openCacheWithQuarra(first);
    test::signInCacheUser("alice", {first, second});
    auto file = *TVKQuarraFileCache::generateFileLocationForDownload();
    test::writeFile(file, "content");
    Delivery<TVKQuarraFileCacheEntryPtr> delivery;
    bobs->addOrUpdateRecordForFileAtURL(file, "application/pdf", first, bobs->docTable(),
                                        TVKDocumentMetadata(1, 1, 0), delivery.handler());
    ErrorPtr error = delivery.wait();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(TVKCacheErrorDomain, -3));
    EXPECT_FALSE(delivery.result);
    // On failure the newly written file is deleted, while the old row and its file are untouched.
    EXPECT_FALSE(fs::exists(file));
    auto rows = documents(*firstCache);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->fileName(), old->fileName());
    EXPECT_EQ(storedFiles(), std::set<std::string>{*old->fileName()});
}

// With no one signed in, no cache can be opened.
TEST(FileCacheOpen, NeedsASignedInUser) {
    EXPECT_FALSE(TVKQuarraFileCache::openCacheWithQuarra(
        std::make_shared<TVKQuarra>(7, "First", "first.example.com")));
}

}  // namespace
}  // namespace quarra

namespace quarra {
namespace {

// Two writers of one database: a thread storing JSON rows in batches while eight file caches of
// the same Quarra record downloaded files. Each waits for the other; no write is lost, and none
// is refused as a wrong key or a damaged file.
TEST_F(FileCache, WritersOfOneDatabaseWaitForEachOtherAndLoseNothing) {
    // A JSON cache named Rows for the first Quarra, declaring one field "n".
    auto rows = TVKQuarraJSONCache::openCacheWithName("Rows", first, {TVKQuarraJSONField("n", 0)});
    ASSERT_TRUE(rows);
    // Six batches of 2000 JSON rows against 16 file records spread over eight cache objects.
    constexpr int kBatches = 6, kBatchRows = 2000, kCaches = 8, kRecords = 16;
    std::vector<ErrorPtr> batchErrors;
    int batchesDone = 0;
    // The writer thread queues every batch; each batch's handler records its error and counts it
    // as done.
    std::thread writer([&] {
        for (int batch = 0; batch < kBatches; ++batch) {
            std::vector<Json> records;
            for (int i = 0; i < kBatchRows; ++i)
                records.push_back({{"id", batch * kBatchRows + i}, {"n", i}});
            rows->cache(records, first, [&](const std::vector<TVKQuarraJSONCacheEntryPtr>&,
                                            const ErrorPtr& error) {
                batchErrors.push_back(error);
                ++batchesDone;
            });
        }
    });
    std::vector<std::shared_ptr<TVKQuarraFileCache>> caches;
    for (int i = 0; i < kCaches; ++i)
        caches.push_back(TVKQuarraFileCache::openCacheWithQuarra(first));
    std::vector<ErrorPtr> recordErrors;
    // Meanwhile the main thread records files round-robin through the eight cache objects, waiting
    // for each record's delivery.
    for (int i = 0; i < kRecords; ++i) {
        ErrorPtr error;
        record(*caches[i % kCaches], TVKDocumentMetadata(i + 1, 1, 0), &error);
        recordErrors.push_back(error);
    }
    // Runs the main queue until every batch has reported, then joins the writer.
    ASSERT_TRUE(runMainUntil([&] { return batchesDone == kBatches; }, std::chrono::seconds(120)));
    writer.join();
    for (const auto& error : recordErrors)
        EXPECT_FALSE(error) << error->description();
    for (const auto& error : batchErrors)
        EXPECT_FALSE(error) << error->description();
    // All 16 file records were kept.
    EXPECT_EQ(documents(*firstCache).size(), std::size_t(kRecords));
    Delivery<std::vector<TVKQuarraJSONCacheEntryPtr>> stored;
    rows->query(*TVKQuarraLocalQuery::createWithExpression({}), stored.handler());
    EXPECT_FALSE(stored.wait());
    // All 12000 JSON rows were kept.
    EXPECT_EQ(stored.result.size(), std::size_t(kBatches * kBatchRows));
}

}  // namespace
}  // namespace quarra
