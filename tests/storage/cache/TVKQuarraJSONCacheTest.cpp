// JSON record caches in the signed-in user's encrypted cache database: storing, querying with the
// four operators, reindexing and removing.
#include "quarra/TVKQuarraJSONCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "CacheTestSupport.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "quarra/TVKErrors.h"
#include "storage/cache/TVKCacheTable.h"
#include "storage/db/SQDatabase.h"

namespace quarra {
namespace {

using test::Delivery;
using JSONEntries = std::vector<TVKQuarraJSONCacheEntryPtr>;
using Criteria = TVKQuarraQueryCriteria;

// Each test starts with user "alice" signed in with the one Quarra, and opens the "Docs" cache on
// that Quarra. The helpers below make each asynchronous call, wait for its Delivery, and return
// what arrived.
class JSONCache : public ::testing::Test {
  protected:
    void SetUp() override {
        // Signing in has to come before opening: with nobody signed in, openCacheWithName returns
        // null (see RefusesNamesThatAreNoPlainIdentifierOrBelongToTheFileCache).
        test::signInCacheUser("alice", {quarra});
        cache = TVKQuarraJSONCache::openCacheWithName(
            "Docs", quarra, {TVKQuarraJSONField("title", 1), TVKQuarraJSONField("size", 0)});
        ASSERT_TRUE(cache);
    }

    Delivery<JSONEntries> store(const std::vector<Json>& records) {
        Delivery<JSONEntries> delivery;
        cache->cache(records, quarra, delivery.handler());
        delivery.wait();
        return delivery;
    }

    // With no error pointer, any error fails the test. With one, the error is handed back
    // unchecked, and the entries that arrived are returned either way.
    JSONEntries find(const TVKQuarraExpression& expression, ErrorPtr* error = nullptr) {
        Delivery<JSONEntries> delivery;
        cache->query(*TVKQuarraLocalQuery::createWithExpression(expression), delivery.handler());
        ErrorPtr result = delivery.wait();
        if (error) {
            *error = result;
        } else {
            EXPECT_FALSE(result) << result->description();
        }
        return delivery.result;
    }

    // Returns the ids in the order the cache delivered the entries, and the tests compare them as
    // ordered lists.
    std::vector<std::int64_t> ids(const TVKQuarraExpression& expression) {
        std::vector<std::int64_t> found;
        for (const auto& entry : find(expression)) {
            found.push_back(entry->json()["id"].get<std::int64_t>());
        }
        return found;
    }

    ErrorPtr reindex(std::vector<TVKQuarraJSONField> fields) {
        Delivery<test::NoResult> delivery;
        cache->reindexWithFields(std::move(fields), delivery.errorHandler());
        return delivery.wait();
    }

    TVKQuarraPtr quarra = std::make_shared<TVKQuarra>(7, "First", "first.example.com");
    std::shared_ptr<TVKQuarraJSONCache> cache;
};

// The records hold quotes, a "%" and a title equal to the column name "size", along with non-ASCII
// text. Record 5 has no "size", so its size column holds no value.
const std::vector<Json> records = {
    {{"id", 1}, {"title", "it's \"quoted\""}, {"size", 10}, {"nested", {{"a", 1}}}},
    {{"id", 2}, {"title", "50% off"}, {"size", 20}},
    {{"id", 3}, {"title", "Grüße aus 東京"}, {"size", 30}},
    {{"id", 4}, {"title", "size"}, {"size", 4}},
    {{"id", 5}, {"title", "5000 off"}},
};

TEST_F(JSONCache, QueriesWithTheFourOperatorsTreatValuesAsValues) {
    // "id" leads the field list even though SetUp names only title and size.
    EXPECT_EQ(cache->fields().front().fieldName(), "id");
    auto stored = store(records);
    ASSERT_FALSE(stored.error) << stored.error->description();
    ASSERT_EQ(stored.result.size(), records.size());

    struct Case {
        TVKQuarraExpression expression;
        std::vector<std::int64_t> ids;
    };
    // Traces: LIKE "size" 0 gives 1, 2, 3, because 10, 20 and 30 contain "0" while 4 does not and
    // 5 has no size. id 1 OR (title LIKE off AND size 20) gives 1 and 2, because record 5 lacks a
    // size. Equality with SQNull matches nothing. An empty expression matches every row.
    const Case cases[] = {
        {{Criteria::criteriaWithFieldEqualTo("title", "it's \"quoted\"")}, {1}},
        // A value equal to a column name is a value, not that column.
        {{Criteria::criteriaWithFieldEqualTo("title", "size")}, {4}},
        // The value's own "%" and "_" are wildcards: "50% off" and "5000 off" both match;
        // ASCII letters match in any case.
        {{Criteria::criteriaWithFieldLike("title", "0% OFF")}, {2, 5}},
        {{Criteria::criteriaWithFieldLike("title", "0_ off")}, {2, 5}},
        {{Criteria::criteriaWithFieldLike("title", "50_ off")}, {2}},
        // An equal "LIKE" text takes the value as the caller's pattern.
        {{std::make_shared<Criteria>("title", std::string("LIKE"), "5_% off")}, {2, 5}},
        {{Criteria::criteriaWithFieldLike("title", "aus 東")}, {3}},
        {{Criteria::criteriaWithFieldLike("size", 0)}, {1, 2, 3}},
        {{Criteria::criteriaWithFieldEqualTo("size", 20), TVKQuarraLogicalOperatorOr,
          Criteria::criteriaWithFieldEqualTo("id", 3)},
         {2, 3}},
        // AND binds tighter than OR.
        {{Criteria::criteriaWithFieldEqualTo("id", 1), TVKQuarraLogicalOperatorOr,
          Criteria::criteriaWithFieldLike("title", "off"), TVKQuarraLogicalOperatorAnd,
          Criteria::criteriaWithFieldEqualTo("size", 20)},
         {1, 2}},
        {{Criteria::criteriaWithFieldEqualTo("size", SQNull{})}, {}},
        {{}, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(c.expression), c.ids);
    }

    // json() returns the whole stored record, nested object included. operator[] holds only the
    // indexed fields, so "nested" reads as empty there, and record 5's missing size reads as a
    // null Json.
    auto one = find({Criteria::criteriaWithFieldEqualTo("id", 1)});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->json(), records[0]);
    EXPECT_EQ((*one[0])["title"], Json("it's \"quoted\""));
    EXPECT_EQ((*one[0])["size"], Json(10));
    EXPECT_FALSE((*one[0])["nested"]);
    EXPECT_EQ((*find({Criteria::criteriaWithFieldEqualTo("id", 5)})[0])["size"], Json());
    EXPECT_EQ(one[0]->quarra(), quarra);
}

TEST_F(JSONCache, StoresBatchesWholeOrNotAtAll) {
    // Both entries come back, but only one row stays, and the later record in the batch is the one
    // kept.
    auto duplicates = store({{{"id", 1}, {"title", "old"}}, {{"id", 1}, {"title", "new"}}});
    ASSERT_FALSE(duplicates.error);
    EXPECT_EQ(duplicates.result.size(), 2u);
    auto rows = find({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ((*rows[0])["title"], Json("new"));

    // A record with no id, or a null id, refuses the whole batch. The valid id 2 record next to it
    // is not stored either, so one row remains.
    for (const Json& bad : {Json{{"title", "no id"}}, Json{{"id", nullptr}}}) {
        auto refused = store({{{"id", 2}, {"title", "fine"}}, bad});
        ASSERT_TRUE(refused.error);
        EXPECT_TRUE(refused.error->is(TVKCacheErrorDomain, -1));
        EXPECT_EQ(refused.error->localizedDescription(),
                  "Cache entry doesn't contain required field");
        EXPECT_TRUE(refused.result.empty());
    }
    EXPECT_EQ(find({}).size(), 1u);

    Delivery<JSONEntries> foreign;
    // A TVKQuarra built with the same arguments, but not the object the cache was opened with, is
    // refused.
    cache->cache({{{"id", 3}}}, std::make_shared<TVKQuarra>(7, "First", "first.example.com"),
                 foreign.handler());
    ASSERT_TRUE(foreign.wait());
    EXPECT_TRUE(foreign.error->is(TVKQuarraErrorDomain, -20));
}

TEST_F(JSONCache, OnlyAMissingTableReadsAsEmpty) {
    ErrorPtr error;
    // Before the first store there is no table, and a query yields nothing with no error. A query
    // on a column that does not exist is still an error.
    EXPECT_TRUE(find({}, &error).empty());
    EXPECT_FALSE(error);
    ASSERT_FALSE(store(records).error);
    find({Criteria::criteriaWithFieldEqualTo("nocolumn", 1)}, &error);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(TVKCacheErrorDomain, -1));

    Delivery<test::NoResult> removed;
    // Once every entry is removed, a query is again empty without an error, and a later store
    // works as before.
    cache->removeAllEntries(removed.errorHandler());
    EXPECT_FALSE(removed.wait());
    EXPECT_TRUE(find({}, &error).empty());
    EXPECT_FALSE(error);
    ASSERT_FALSE(store({records[0]}).error);
    EXPECT_EQ(find({}).size(), 1u);
}

TEST_F(JSONCache, RemovesEntriesByIdIncludingTextIdsWithQuotes) {
    // In this cache, ids are text. Removing the two ids that contain quotes and SQL text removes
    // exactly those two rows.
    auto texts =
        TVKQuarraJSONCache::openCacheWithName("Texts", quarra, {TVKQuarraJSONField("id", 1)});
    ASSERT_TRUE(texts);
    Delivery<JSONEntries> stored;
    texts->cache({{{"id", "o'brien"}}, {{"id", "x') OR 1=1 --"}}, {{"id", "kept"}}}, quarra,
                 stored.handler());
    ASSERT_FALSE(stored.wait());
    Delivery<test::NoResult> removed;
    texts->removeEntries({stored.result[0], stored.result[1]}, removed.errorHandler());
    EXPECT_FALSE(removed.wait());
    Delivery<JSONEntries> left;
    texts->query(*TVKQuarraLocalQuery::createWithExpression({}), left.handler());
    ASSERT_FALSE(left.wait());
    ASSERT_EQ(left.result.size(), 1u);
    EXPECT_EQ(left.result[0]->json()["id"], "kept");

    // An empty list succeeds at once, even for nobody.
    test::signOutCacheUser();
    Delivery<test::NoResult> nothing;
    texts->removeEntries({}, nothing.errorHandler());
    EXPECT_FALSE(nothing.wait());
}

TEST_F(JSONCache, RemovesThousandsOfEntriesInOneCall) {
    std::vector<Json> many;
    // Ids 0 to 5000 make 5001 rows. pop_back leaves id 5000 off the removal list, so it is the one
    // row expected to survive.
    for (int id = 0; id < 5001; ++id) {
        many.push_back({{"id", id}, {"size", id}});
    }
    auto stored = store(many);
    ASSERT_FALSE(stored.error);
    stored.result.pop_back();
    // The error is read as soon as openDatabaseWithOpenHandler returns, so this helper relies on
    // the handler having run by then.
    auto statement = [&](const std::string& sql) {
        ErrorPtr result;
        cache->openDatabaseWithOpenHandler(
            [&](SQDatabase& db) { return db.executeUpdateValues(sql, {}); },
            [&](const ErrorPtr& error) { result = error; });
        return result;
    };
    auto remove = [&] {
        Delivery<test::NoResult> removed;
        cache->removeEntries(stored.result, removed.errorHandler());
        return removed.wait();
    };
    // A key near the end refuses to go: nothing goes, not even the statements before it.
    ASSERT_FALSE(
        statement("CREATE TRIGGER keep BEFORE DELETE ON Docs WHEN old.id = 4500 "
                  "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    // The trigger aborts at id 4500, and all 5001 rows remain afterwards. The removal is therefore
    // all or nothing, even across this many keys.
    ErrorPtr refused = remove();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->localizedDescription(), "kept");
    EXPECT_EQ(ids({}).size(), 5001u);
    // With the trigger gone, the same removal succeeds and leaves only id 5000.
    ASSERT_FALSE(statement("DROP TRIGGER keep"));
    ErrorPtr error = remove();
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(ids({}), std::vector<std::int64_t>{5000});
}

TEST_F(JSONCache, ReindexingRebuildsColumnsFromTheStoredRecords) {
    ASSERT_FALSE(store(records).error);
    // The new field list becomes id, title, nested, and the columns are filled from each row's
    // stored JSON. "nested" then holds the serialized object, which the LIKE on "a":1 below
    // matches.
    ASSERT_FALSE(reindex({TVKQuarraJSONField("title", 1), TVKQuarraJSONField("nested", 1)}));
    ASSERT_EQ(cache->fields().size(), 3u);
    EXPECT_EQ(cache->fields()[2].fieldName(), "nested");
    auto one = find({Criteria::criteriaWithFieldLike("nested", "\"a\":1")});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE((*one[0])["size"]);
    ErrorPtr error;
    // "size" is no longer a column, so querying it fails.
    find({Criteria::criteriaWithFieldEqualTo("size", 10)}, &error);
    EXPECT_TRUE(error);

    // A rebuild that succeeds and a later step that fails leave database and object as they were.
    Delivery<test::NoResult> spoiled;
    cache->openDatabaseWithOpenHandler(
        [](SQDatabase& db) {
            // Row 3 no longer holds valid JSON, so the next reindex cannot rebuild its columns and
            // fails.
            return db.executeUpdateValues("UPDATE Docs SET __json = 'not json' WHERE id = 3", {});
        },
        spoiled.errorHandler());
    ASSERT_EQ(spoiled.calls, 1);
    ASSERT_FALSE(spoiled.error);
    // Taken before the failing reindex, so the table columns can be compared with this afterwards.
    const auto columns = cache->jsonTable()->orderedColumns();
    EXPECT_TRUE(reindex({TVKQuarraJSONField("size", 0)}));
    EXPECT_EQ(cache->jsonTable()->orderedColumns(), columns);
    EXPECT_EQ(cache->fields().size(), 3u);
    EXPECT_EQ(find({Criteria::criteriaWithFieldLike("nested", "a")}).size(), 1u);
}

TEST_F(JSONCache, ReindexingWithoutATableFailsAndAnEmptyTableAdoptsTheFields) {
    // With no table stored yet, the reindex fails. The object keeps its three fields (id, title,
    // size) and four columns, which are those three plus __json.
    ErrorPtr error = reindex({TVKQuarraJSONField("other", 1)});
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(TVKCacheErrorDomain, -1));
    EXPECT_EQ(cache->fields().size(), 3u);
    EXPECT_EQ(cache->jsonTable()->orderedColumns().size(), 4u);

    ASSERT_FALSE(store({records[0]}).error);
    Delivery<test::NoResult> removed;
    cache->removeEntries(find({}), removed.errorHandler());
    ASSERT_FALSE(removed.wait());
    // The table exists but is empty, so the reindex succeeds and the fields become id and other.
    ASSERT_FALSE(reindex({TVKQuarraJSONField("other", 1)}));
    EXPECT_EQ(cache->fields().size(), 2u);
    ASSERT_FALSE(store({{{"id", 9}, {"other", "x"}}}).error);
    EXPECT_EQ(find({Criteria::criteriaWithFieldEqualTo("other", "x")}).size(), 1u);
}

// One cache object used from two threads: every query sees one whole field list, the old or the
// new, never a reindex half applied.
TEST_F(JSONCache, ReindexAndQueriesFromTwoThreadsSeeOneFieldListEach) {
    ASSERT_FALSE(store(records).error);
    const std::vector<TVKQuarraJSONField> wide = {TVKQuarraJSONField("title", 1),
                                                  TVKQuarraJSONField("size", 0)};
    const std::vector<TVKQuarraJSONField> narrow = {TVKQuarraJSONField("title", 1)};
    // Twenty reindexes and twenty queries, forty handlers in all. Reindex round i uses narrow when
    // i is even and wide when it is odd.
    constexpr int kRounds = 20;
    std::vector<ErrorPtr> errors;
    std::set<std::size_t> fieldCounts;
    // errors, fieldCounts and delivered are touched only inside handlers, which run on the main
    // queue, so the test thread reads them only after pumping that queue.
    int delivered = 0;
    auto reindexer = std::thread([&] {
        for (int i = 0; i < kRounds; ++i) {
            cache->reindexWithFields(i % 2 ? wide : narrow, [&](const ErrorPtr& error) {
                errors.push_back(error);
                ++delivered;
            });
        }
    });
    auto reader = std::thread([&] {
        for (int i = 0; i < kRounds; ++i) {
            cache->query(*TVKQuarraLocalQuery::createWithExpression({}),
                         [&](const JSONEntries& entries, const ErrorPtr& error) {
                             errors.push_back(error);
                             for (const auto& entry : entries) {
                                 // An entry holds 2 values under narrow (id, title) or 3 under
                                 // wide (id, title, size); any other count means a query saw a
                                 // field list half applied.
                                 fieldCounts.insert(entry->values().size());
                             }
                             ++delivered;
                         });
        }
    });
    reindexer.join();
    reader.join();
    // Joining only ends the calls. The handlers are delivered as the main queue runs, which
    // happens here for up to 60 seconds until all 40 have arrived.
    ASSERT_TRUE(runMainUntil([&] { return delivered == 2 * kRounds; }, std::chrono::seconds(60)));
    for (const auto& error : errors) {
        EXPECT_FALSE(error) << error->description();
    }
    for (std::size_t count : fieldCounts) {
        EXPECT_TRUE(count == 2 || count == 3) << count;
    }
}

TEST_F(JSONCache, HandlersRunOnTheMainQueueWhenCalledFromAnotherThread) {
    Delivery<JSONEntries> delivery;
    // The call is made and returns on a worker thread, yet wait still receives the result once the
    // main queue runs.
    std::thread worker([&] { cache->cache({records[0]}, quarra, delivery.handler()); });
    worker.join();
    EXPECT_FALSE(delivery.wait());
    EXPECT_EQ(delivery.result.size(), 1u);
}

TEST(JSONCacheOpen, RefusesNamesThatAreNoPlainIdentifierOrBelongToTheFileCache) {
    auto quarra = std::make_shared<TVKQuarra>(7, "First", "first.example.com");
    // Opening with nobody signed in yields no cache.
    EXPECT_FALSE(TVKQuarraJSONCache::openCacheWithName("Docs", quarra, {}));
    test::signInCacheUser("alice", {quarra});
    for (const char* name :
         {"Document", "documentrendition", "bad name", "x'y", "", "1abc", "sqlite_master"}) {
        EXPECT_FALSE(TVKQuarraJSONCache::openCacheWithName(name, quarra, {})) << name;
    }
    auto cache = TVKQuarraJSONCache::openCacheWithName("My_Docs2", quarra, {});
    ASSERT_TRUE(cache);
    // The table holds the id key plus __json, with every name in backticks.
    EXPECT_EQ(cache->jsonTable()->createTableSql(),
              "CREATE TABLE IF NOT EXISTS `My_Docs2` (`id` INTEGER NOT NULL, `__json` TEXT, "
              "PRIMARY KEY (`id`))");
}

// Keywords, blanks, dashes, quotes and SQL text as names: each stays a name on every statement.
TEST(JSONCacheNames, HostileFieldAndCacheNamesAreOnlyNames) {
    auto quarra = std::make_shared<TVKQuarra>(7, "First", "first.example.com");
    test::signInCacheUser("alice", {quarra});
    const std::vector<std::string> names = {"order", "first-name", "e mail", "it's",
                                            "x`y",   "a\"b",       "select"};
    std::vector<TVKQuarraJSONField> fields;
    Json record = {{"id", 1}};
    for (const auto& name : names) {
        fields.emplace_back(name, 1);
        record[name] = "v " + name;
    }
    auto cache = TVKQuarraJSONCache::openCacheWithName("select", quarra, fields);
    ASSERT_TRUE(cache);
    Delivery<JSONEntries> stored;
    cache->cache({record, {{"id", 2}}}, quarra, stored.handler());
    ASSERT_FALSE(stored.wait()) << stored.error->description();
    for (const auto& name : names) {
        Delivery<JSONEntries> found;
        cache->query(*TVKQuarraLocalQuery::createWithExpression(
                         {Criteria::criteriaWithFieldEqualTo(name, "v " + name)}),
                     found.handler());
        ASSERT_FALSE(found.wait()) << name;
        ASSERT_EQ(found.result.size(), 1u) << name;
        EXPECT_EQ(found.result[0]->json(), record);
    }
    // A field that is SQL text matches no column: an error naming the reason, never every row.
    for (const char* field : {"1=1 OR id", "id; DROP TABLE x"}) {
        Delivery<JSONEntries> found;
        cache->query(*TVKQuarraLocalQuery::createWithExpression(
                         {Criteria::criteriaWithFieldEqualTo(field, 1)}),
                     found.handler());
        ErrorPtr error = found.wait();
        ASSERT_TRUE(error) << field;
        EXPECT_NE(error->localizedDescription().find("no such column"), std::string::npos)
            << error->description();
        EXPECT_TRUE(found.result.empty());
    }
}

}  // namespace
}  // namespace quarra

namespace quarra {
namespace {

// A cache database that is a link (to nothing, or to a device), a named pipe or a folder is an
// error that says why, never an empty cache nor a wait, and nothing is written through the link.
TEST(JSONCacheOpen, ADatabaseFileThatIsNoFileIsAnErrorThatSaysWhy) {
    auto quarra = std::make_shared<TVKQuarra>(8, "Damaged", "damaged.example.com");
    test::signInCacheUser("alice", {quarra});
    auto file = TVKQuarraConfigurationManager::sharedInstance().cacheDatabaseFileForQuarra(
        *quarra, "alice", true);
    ASSERT_TRUE(file);
    std::filesystem::create_directories(file->parent_path());
    const auto elsewhere = file->parent_path() / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> make;
        long cause;
    };
    // Each case puts something that is not a regular file at the database path, and expects the
    // cause code attached to the error.
    for (const Case& c :
         {Case{"a link to nothing", [&] { std::filesystem::create_symlink(elsewhere, *file); },
               ENOLINK},
          Case{"a named pipe", [&] { ASSERT_EQ(::mkfifo(file->c_str(), 0600), 0); }, EINVAL},
          Case{"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", *file); },
               ELOOP},
          Case{"a folder", [&] { std::filesystem::create_directory(*file); }, EISDIR}}) {
        SCOPED_TRACE(c.what);
        // The path is cleared before each case, so no case sees what the previous one left behind.
        std::filesystem::remove_all(*file);
        c.make();
        // Opening still succeeds. The error surfaces on the first query as TVKCacheErrorDomain -2,
        // with the system cause as its underlying error.
        auto cache =
            TVKQuarraJSONCache::openCacheWithName("Docs", quarra, {TVKQuarraJSONField("title", 1)});
        ASSERT_TRUE(cache);
        Delivery<JSONEntries> found;
        cache->query(*TVKQuarraLocalQuery::createWithExpression({}), found.handler());
        ErrorPtr error = found.wait();
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(TVKCacheErrorDomain, -2)) << error->description();
        ASSERT_TRUE(error->underlyingError()) << error->description();
        EXPECT_EQ(error->underlyingError()->code(), c.cause) << error->description();
        // "elsewhere" must not exist afterwards, which shows nothing was created through the
        // dangling link.
        EXPECT_FALSE(std::filesystem::exists(elsewhere));
    }
    std::filesystem::remove_all(*file);
}

}  // namespace
}  // namespace quarra
