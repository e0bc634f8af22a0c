/*
 * Tests the session manager against a local test server. Each fixture owns a server whose
 * certificate authority it trusts, a Journal and a manager. The Journal records posted task
 * notifications by the last segment of their name, in the same list where completion handlers add
 * "handler". Tests script a reply per path (stalled, dropped, redirected or generated), make and
 * resume tasks, and run the main queue until entries or handler calls arrive. They then compare
 * entry order and the keys of the complete notification. The last test forks a child that starts
 * background transfers and exits with them unfinished; a new manager in this process then adopts
 * them.
 */
#include "transport/HTURLSessionManager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include "platform/URLError.h"
#include "quarra/Dispatch.h"
#include "quarra/RunLoop.h"

#include "support/QuarraTestServer.h"
#include "support/TestSupport.h"
#include "transport/HTHTTPResponseSerializer.h"

namespace quarra {
namespace {

using namespace std::chrono_literals;
using test::QuarraTestServer;
using test::Reply;

// The public task notifications, and the handler calls, in the order the main thread saw them.
class Journal {
  public:
    // Observes each of the five names on the default center. Every observer captures `this`, so
    // the journal must stay alive until the destructor has removed all the tokens.
    Journal() {
        for (const char* name :
             {HTNetworkingTaskDidResumeNotification, HTNetworkingTaskDidSuspendNotification,
              HTNetworkingTaskDidCompleteNotification,
              HTURLSessionDownloadTaskDidFailToMoveFileNotification,
              HTURLSessionDidInvalidateNotification}) {
            // The token is kept so that ~Journal can unregister this exact observer.
            tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
                name, [this](const Notification& notification) {
                    // Every accessor takes the same mutex, so a reader on one thread never sees a
                    // vector that another thread is still changing.
                    std::lock_guard lock(mutex_);
                    // Only the short name goes into entries_ (a name like "x.y.complete" becomes
                    // "complete"). The whole notification is kept for last() and all().
                    entries_.push_back(shortName(notification.name));
                    notifications_.push_back(notification);
                }));
        }
    }
    // Without this, a later test's notifications would call into a journal that has already been
    // destroyed.
    ~Journal() {
        for (auto token : tokens_)
            NotificationCenter::defaultCenter().removeObserver(token);
    }
    // Empties both lists but leaves the observers registered, so one journal can serve several
    // cases in a row.
    void clear() {
        std::lock_guard lock(mutex_);
        entries_.clear();
        notifications_.clear();
    }
    // Puts a non-notification event, such as "handler" or "moved", into the same sequence, so its
    // order against the notifications can be checked.
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Runs the main queue until `count` notifications named `name` arrived.
    bool waitFor(const std::string& name, std::size_t count = 1) {
        // `this->count` is needed because the parameter `count` hides the member function. Gives
        // false if the count is still short after 10 s.
        return runMainUntil([&] { return this->count(name) >= count; }, 10s);
    }
    std::size_t count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        // Counts short names, so `name` here is a short form such as "complete". last() and all()
        // instead take the full notification name.
        return std::count(entries_.begin(), entries_.end(), name);
    }
    // The last notification named `name` about `task`.
    Notification last(const char* name, const URLSessionTaskPtr& task) const {
        std::lock_guard lock(mutex_);
        // Walks from newest to oldest and matches the sender by pointer identity. If nothing
        // matches, it returns a default Notification with an empty sender, which tests can check
        // through `.sender`.
        for (auto it = notifications_.rbegin(); it != notifications_.rend(); ++it) {
            if (it->name == name && it->sender.get() == task.get())
                return *it;
        }
        return {};
    }

    // Keeps every stored notification with exactly this full name, oldest first.
    std::vector<Notification> all(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<Notification> out;
        for (const auto& n : notifications_) {
            if (n.name == name)
                out.push_back(n);
        }
        return out;
    }

  private:
    static std::string shortName(const std::string& name) {
        // Takes the text after the last '.'. A name with no dot stays whole, because npos + 1
        // wraps around to 0.
        return name.substr(name.rfind('.') + 1);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::vector<Notification> notifications_;
    std::vector<ObserverToken> tokens_;
};

// Each test gets its own server, journal and manager. The destructor body runs before the members
// are destroyed, so it can still use the journal and the manager.
class URLSessionManagerTest : public ::testing::Test {
  protected:
    // Done before any request is made, so every task the test makes meets a server whose authority
    // is already trusted.
    URLSessionManagerTest() { server.trustAuthority(); }
    ~URLSessionManagerTest() override {
        // Ends any replies still held by the server, so tasks cancelled below are not left waiting
        // on it.
        server.releaseStalls();
        // The notifications of the tasks it cancels reach the main queue later; they are waited
        // for here, or the next test's journal would hear them.
        if (manager && !journal.count("invalidate")) {
            manager->invalidateSessionCancelingTasks(true);
            journal.waitFor("invalidate");
        }
    }
    // Builds a request for `path` on the test server, using GET unless another method is given.
    UrlRequest request(const std::string& path, const std::string& method = "GET") {
        UrlRequest r(server.url(path));
        r.httpMethod = method;
        return r;
    }
    // A completion handler that notes its call in the journal and keeps what it received.
    // Handlers of a test may still run after it ended (its tasks were cancelled); they then do
    // nothing.
    HTURLSessionManager::CompletionHandler handler() {
        // Holds only a weak_ptr to alive_, so the handler does not keep the token alive. After the
        // fixture drops alive_, lock() fails and a late call returns without touching members.
        return [this, alive = std::weak_ptr<int>(alive_)](
                   const HttpResponsePtr& response, const std::any& object, const ErrorPtr& error) {
            if (!alive.lock())
                return;
            journal.add("handler");
            handled = true;
            this->response = response;
            this->object = object;
            this->error = error;
        };
    }
    bool waitForHandler() {
        // Tests set `handled` back to false before they wait for a second handler call.
        return runMainUntil([&] { return handled; }, 10s);
    }

    // Only its lifetime matters; handlers test it through their weak_ptr.
    std::shared_ptr<int> alive_ = std::make_shared<int>();
    QuarraTestServer server;
    Journal journal;
    HTURLSessionManagerPtr manager = HTURLSessionManager::make();
    bool handled = false;
    HttpResponsePtr response;
    std::any object;
    ErrorPtr error;
};

// For data, upload and download tasks in turn, checks two things: the journal reads resume,
// handler, complete, and a doubled resume adds nothing.
TEST_F(URLSessionManagerTest, EachTaskKindRunsItsHandlerBeforeTheCompleteNotification) {
    test::TempDir folder;
    // The reply waits until both resumes are made: a second resume of a running task announces
    // nothing, while one of a task that has already finished would.
    Reply stalled = Reply::json(R"({"id":7})");
    stalled.stallBeforeHead = true;
    server.reply("/doc", stalled);
    struct Case {
        std::string kind;
        std::function<URLSessionTaskPtr()> make;
    } cases[] = {
        {"data", [&] { return manager->dataTaskWithRequest(request("/doc"), handler()); }},
        {"upload",
         [&] {
             return manager->uploadTaskWithRequest(request("/doc", "POST"), toBytes("up"), nullptr,
                                                   handler());
         }},
        {"download",
         [&] {
             return manager->downloadTaskWithRequest(
                 request("/doc"), nullptr,
                 [&](const Url&, const HttpResponsePtr&) { return Url::fileUrl(folder / "doc"); },
                 handler());
         }},
    };
    for (const auto& c : cases) {
        journal.clear();
        auto task = c.make();
        ASSERT_TRUE(task) << c.kind;
        // Every task this manager makes carries the session-wide description.
        EXPECT_EQ(task->taskDescription(), manager->taskDescriptionForSessionTasks());
        // The three cases share one server, so the wait below is for one request more than the
        // count before this case.
        const std::size_t sent = server.requests().size();
        task->resume();
        task->resume();
        // The reply stalls before its head, so both resume calls above were made while the task
        // was still running.
        ASSERT_TRUE(server.waitForRequests(sent + 1, 60s)) << c.kind;
        server.releaseStalls();
        ASSERT_TRUE(journal.waitFor("complete")) << c.kind;
        // The predicate never holds, so this just runs the main queue 20 ms longer. Any entry
        // posted after "complete", such as a second resume, would show up.
        runMainUntil([] { return false; }, 20ms);
        EXPECT_EQ(journal.entries(), (std::vector<std::string>{"resume", "handler", "complete"}))
            << c.kind;
        EXPECT_EQ(response->statusCode, 200);
        EXPECT_FALSE(error) << c.kind;
        // Only the data case has a JSON object to compare. The upload's object is not checked.
        if (c.kind == "data") {
            EXPECT_EQ(std::any_cast<Json>(object), Json({{"id", 7}}));
        }
    }
    // After the loop, `object` holds the last case's result: the download handler received its
    // destination URL, and the body is now there.
    EXPECT_EQ(std::any_cast<Url>(object), Url::fileUrl(folder / "doc"));
    EXPECT_EQ(test::readFile(folder / "doc"), R"({"id":7})");
}

// Expected entries are resume, suspend, resume. Neither the second suspend nor the task of a bare
// URLSession may add one.
TEST_F(URLSessionManagerTest, OnlyTheOwningManagerAnnouncesResumeAndSuspend) {
    Reply stall = Reply::json("{}");
    stall.stallBeforeHead = true;
    server.reply("/slow", stall);
    auto other = HTURLSessionManager::make();
    auto task = manager->dataTaskWithRequest(request("/slow"), nullptr);
    // A task made directly on a URLSession, not through any manager. Its resume and cancel must
    // leave the journal untouched.
    auto foreign = URLSession::make({})->dataTask(request("/slow")).value();
    task->resume();
    task->suspend();
    // A suspend of a task that is already suspended, which must not be announced again.
    task->suspend();
    task->resume();
    foreign->resume();
    foreign->cancel();
    // Waits for the second resume, then runs the main queue 100 ms more, so a late or duplicate
    // entry would make the comparison fail.
    ASSERT_TRUE(journal.waitFor("resume", 2));
    runMainUntil([] { return false; }, 100ms);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"resume", "suspend", "resume"}));
    // The fixture destructor only invalidates `manager`, so this second manager is invalidated
    // here.
    other->invalidateSessionCancelingTasks(true);
}

// Which keys the task-complete notification carries, case by case.
TEST_F(URLSessionManagerTest, CompleteNotificationKeysFollowTheOutcome) {
    test::TempDir folder;
    server.reply("/json", Reply::json(R"({"a":1})"));
    server.reply("/empty", Reply::json("", 204));
    Reply drop;
    drop.dropConnection = true;
    server.reply("/drop", drop);
    Reply file = Reply::json("payload");
    file.contentType = "application/octet-stream";
    server.reply("/file", file);
    server.reply("/missing", Reply::json(R"({"error":"no"})", 404));
    // Makes a destination block that moves the downloaded file to folder/name.
    auto destination = [&](const std::string& name) {
        return [path = folder / name](const Url&, const HttpResponsePtr&) {
            return std::optional(Url::fileUrl(path));
        };
    };
    manager->setResponseSerializer(HTHTTPResponseSerializer::serializer());
    // The bits match the pairs tested in the loop below. A case's expected set is their OR, e.g.
    // Serializer | Data | Serialized = 7.
    enum Key { Serializer = 1, Data = 2, Serialized = 4, Asset = 8, Error = 16 };
    struct Case {
        std::string name;
        std::function<URLSessionTaskPtr()> make;
        int keys;
    } cases[] = {
        {"data ok", [&] { return manager->dataTaskWithRequest(request("/json"), nullptr); },
         Serializer | Data | Serialized},
        {"data dropped", [&] { return manager->dataTaskWithRequest(request("/drop"), nullptr); },
         Serializer | Data | Error},
        {"upload, empty reply",
         [&] {
             return manager->uploadTaskWithRequest(request("/empty", "POST"), toBytes("x"), nullptr,
                                                   nullptr);
         },
         Serializer | Data | Serialized},
        {"download moved",
         [&] {
             return manager->downloadTaskWithRequest(request("/file"), nullptr, destination("a"),
                                                     nullptr);
         },
         Serializer | Serialized | Asset},
        {"download moved, 404",
         [&] {
             return manager->downloadTaskWithRequest(request("/missing"), nullptr, destination("b"),
                                                     nullptr);
         },
         Serializer | Serialized | Asset | Error},
        {"download without destination",
         [&] {
             return manager->downloadTaskWithRequest(request("/json"), nullptr, nullptr, nullptr);
         },
         Serializer | Data | Serialized},
    };
    // The journal is never cleared between cases, so each wait is for the running total of
    // complete notifications.
    std::size_t completed = 0;
    for (const auto& c : cases) {
        auto task = c.make();
        task->resume();
        ASSERT_TRUE(journal.waitFor("complete", ++completed)) << c.name;
        // Chosen by sender, so a notification from an earlier case cannot be taken by mistake.
        Notification n = journal.last(HTNetworkingTaskDidCompleteNotification, task);
        int keys = 0;
        for (auto [key, bit] : {std::pair{HTNetworkingTaskDidCompleteResponseSerializerKey, 1},
                                {HTNetworkingTaskDidCompleteResponseDataKey, 2},
                                {HTNetworkingTaskDidCompleteSerializedResponseKey, 4},
                                {HTNetworkingTaskDidCompleteAssetPathKey, 8},
                                {HTNetworkingTaskDidCompleteErrorKey, 16}}) {
            if (n.userInfo.count(key))
                keys |= bit;
        }
        // On a mismatch, the whole journal is printed too, to show the order things arrived in.
        EXPECT_EQ(keys, c.keys) << c.name << " " << ::testing::PrintToString(journal.entries());
        // When a download was moved, the serialized response is the asset URL itself, and the file
        // must exist at that path.
        if (const Url* asset = n.value<Url>(HTNetworkingTaskDidCompleteAssetPathKey)) {
            EXPECT_EQ(*n.value<Url>(HTNetworkingTaskDidCompleteSerializedResponseKey), *asset);
            EXPECT_TRUE(std::filesystem::exists(asset->filePath())) << c.name;
        }
        if (const Bytes* data = n.value<Bytes>(HTNetworkingTaskDidCompleteResponseDataKey)) {
            // Only "data ok" carries a non-empty body under the data key. The dropped connection,
            // the 204 upload and the download without a destination carry empty data.
            EXPECT_EQ(data->empty(), c.name != "data ok") << c.name;
        }
    }
    // The body of the "download moved" case, read at its destination.
    EXPECT_EQ(test::readFile(folder / "a"), "payload");
}

TEST_F(URLSessionManagerTest, DownloadThatCannotBeMovedIsReportedAndStillCompletes) {
    test::TempDir folder;
    // A file already sits at the destination, so moving the download there fails.
    test::writeFile(folder / "taken", "old");
    Reply file = Reply::json("new");
    server.reply("/file", file);
    auto task = manager->downloadTaskWithRequest(
        request("/file"), nullptr,
        [&](const Url&, const HttpResponsePtr&) { return Url::fileUrl(folder / "taken"); },
        handler());
    task->resume();
    ASSERT_TRUE(journal.waitFor("complete"));
    // The move error is posted on the delegate queue, before the handler and the notification.
    auto entries = journal.entries();
    auto at = [&](const std::string& entry) {
        return std::find(entries.begin(), entries.end(), entry) - entries.begin();
    };
    // "file-manager-error" is the short name of the failed-move notification.
    EXPECT_LT(at("file-manager-error"), at("handler")) << ::testing::PrintToString(entries);
    EXPECT_LT(at("handler"), at("complete")) << ::testing::PrintToString(entries);
    // The handler still receives the destination URL as its object, even though the move failed.
    ASSERT_TRUE(std::any_cast<Url>(&object));
    EXPECT_EQ(std::any_cast<Url>(object), Url::fileUrl(folder / "taken"));
    // The existing file at the destination is left unchanged.
    EXPECT_EQ(test::readFile(folder / "taken"), "old");
}

TEST_F(URLSessionManagerTest, DownloadGoesOnFromResumeDataToItsDestination) {
    test::TempDir folder;
    Reply file;
    // A 512 KiB body that stalls after 100000 bytes, so the first task is partway through when it
    // is cancelled. The Last-Modified header gives the resumed request a value to send back as
    // If-Range.
    file.generatedLength = 512 * 1024;
    file.contentType = "application/octet-stream";
    file.headers.emplace_back("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT");
    file.stallAfter = 100000;
    server.reply("/file", file);
    // Atomic because the progress block and the main-queue wait may run on different threads.
    std::atomic<std::int64_t> written = 0;
    auto first = manager->downloadTaskWithRequest(
        request("/file"), [&](const Progress& p) { written = p.completedUnitCount(); }, nullptr,
        handler());
    first->resume();
    ASSERT_TRUE(runMainUntil([&] { return written >= 100000; }, 10s));
    std::promise<Result<Bytes>> produced;
    // The resume data arrives through a callback. The promise blocks the test until that callback
    // has run.
    first->cancelByProducingResumeData([&](Result<Bytes> data) { produced.set_value(data); });
    Result<Bytes> data = produced.get_future().get();
    ASSERT_TRUE(data.ok());
    ASSERT_TRUE(waitForHandler());
    // Producing resume data still ends the task: its handler reports a cancelled error.
    EXPECT_EQ(error->code(), URLErrorCancelled);
    // Lets the first, stalled reply end before the script for /file is replaced.
    server.releaseStalls();

    // The same reply with the stall removed, so the resumed request receives the rest of the body.
    file.stallAfter.reset();
    server.reply("/file", file);
    handled = false;
    std::atomic<std::int64_t> resumedAt = -1;
    // Records the offset the resumed download starts from. It should be 100000, the bytes already
    // received.
    manager->setDownloadTaskDidResumeBlock([&](URLSession&, const URLSessionTaskPtr&,
                                               std::int64_t offset,
                                               std::int64_t) { resumedAt = offset; });
    Result<URLSessionTaskPtr> resumed = manager->downloadTaskWithResumeData(
        *data, nullptr,
        [&](const Url&, const HttpResponsePtr&) { return Url::fileUrl(folder / "file"); },
        handler());
    ASSERT_TRUE(resumed.ok());
    (*resumed)->resume();
    ASSERT_TRUE(waitForHandler());
    EXPECT_FALSE(error);
    EXPECT_EQ(resumedAt.load(), 100000);
    EXPECT_EQ(std::any_cast<Url>(object), Url::fileUrl(folder / "file"));
    // The whole file must match the generated body: the first 100000 bytes come from the resume
    // data, the rest from the second request.
    EXPECT_TRUE(test::readFile(folder / "file") == QuarraTestServer::generatedBody(512 * 1024));
    // The last request to /file is the resumed one, and it must repeat the validator from the
    // first reply.
    EXPECT_EQ(server.requests("/file").back().header("If-Range"), "Tue, 01 Dec 2026 10:00:00 GMT");

    // Data that is not resume data gets no task and no handler call.
    handled = false;
    Result<URLSessionTaskPtr> refused =
        manager->downloadTaskWithResumeData(toBytes("{}"), nullptr, nullptr, handler());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error()->code(), URLErrorCannotDecodeRawData);
    // Gives a stray handler call 20 ms on the main queue to show itself.
    runMainUntil([] { return false; }, 20ms);
    EXPECT_FALSE(handled);
}

TEST_F(URLSessionManagerTest, ProgressFollowsTheTransferAndCancelsIt) {
    // Bytes the serializer takes as they are: a refused reply would be read only in part.
    manager->setResponseSerializer(HTHTTPResponseSerializer::serializer());
    Reply big;
    // A 1 MiB generated body, so progress for the download can be checked against a known size.
    big.generatedLength = 1 << 20;
    big.contentType = "application/octet-stream";
    server.reply("/big", big);
    server.reply("/upload", Reply::json("{}"));
    std::int64_t uploaded = 0, downloaded = 0;
    auto upload = manager->uploadTaskWithRequest(
        request("/upload", "POST"), Bytes(300000, 'u'),
        [&](const Progress& p) { uploaded = p.completedUnitCount(); }, nullptr);
    auto download = manager->dataTaskWithRequest(
        request("/big"), nullptr, [&](const Progress& p) { downloaded = p.completedUnitCount(); },
        nullptr);
    upload->resume();
    download->resume();
    ASSERT_TRUE(journal.waitFor("complete", 2));
    // Progress counts bytes: the whole 300000-byte upload body and the whole 1 MiB download.
    EXPECT_EQ(uploaded, 300000);
    EXPECT_EQ(downloaded, 1 << 20);
    // The manager drops a task's progress object after the task completes, so the lookup
    // eventually returns null.
    EXPECT_TRUE(runMainUntil([&] { return !manager->uploadProgressForTask(upload); }))
        << "dropped after completion";

    Reply stall = big;
    // The body stalls after 1000 bytes, so the transfer stays open until it is cancelled.
    stall.stallAfter = 1000;
    server.reply("/stall", stall);
    auto stalled = manager->dataTaskWithRequest(request("/stall"), handler());
    // The progress object already exists before resume. Cancelling it cancels the task, which the
    // handler reports as cancelled.
    ProgressPtr progress = manager->downloadProgressForTask(stalled);
    ASSERT_TRUE(progress);
    stalled->resume();
    progress->cancel();
    ASSERT_TRUE(waitForHandler());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), URLErrorCancelled);

    // First asked for mid-transfer (the data block runs after the task's own bookkeeping), the
    // object starts from what has arrived and still cancels the task.
    std::atomic<std::size_t> arrived{0};
    manager->setDataTaskDidReceiveDataBlock(
        [&](URLSession&, const URLSessionTaskPtr&, const Bytes& data) { arrived += data.size(); });
    handled = false;
    auto late = manager->dataTaskWithRequest(request("/stall"), handler());
    late->resume();
    // The data block counts bytes as they arrive. 1000 is where the reply stalls.
    ASSERT_TRUE(runMainUntil([&] { return arrived == 1000; }));
    ProgressPtr lateProgress = manager->downloadProgressForTask(late);
    ASSERT_TRUE(lateProgress);
    EXPECT_EQ(lateProgress->completedUnitCount(), 1000);
    // The total comes from the reply's announced length, 1 << 20.
    EXPECT_EQ(lateProgress->totalUnitCount(), 1 << 20);
    lateProgress->cancel();
    ASSERT_TRUE(waitForHandler());
    EXPECT_EQ(error ? error->code() : 0, URLErrorCancelled);
    // Cleared because the block captures `arrived` by reference, and the manager must not call it
    // after this test returns.
    manager->setDataTaskDidReceiveDataBlock(nullptr);
}

TEST_F(URLSessionManagerTest, TaskListsAnswerAlsoFromTheDelegateQueue) {
    Reply stall = Reply::json("{}");
    // The head is sent and the body is held, so the response block runs while both tasks are still
    // in the manager's lists.
    stall.stallAfter = 0;
    server.reply("/slow", stall);
    auto data = manager->dataTaskWithRequest(request("/slow"), nullptr);
    auto download = manager->downloadTaskWithRequest(request("/slow"), nullptr, nullptr, nullptr);
    std::size_t seenOnQueue = 0;
    DispatchSemaphore asked;
    manager->setDataTaskDidReceiveResponseBlock(
        [&](URLSession&, const URLSessionTaskPtr&, const HttpResponsePtr&) {
            // Called from inside a delegate block. This checks that tasks() answers there as well
            // as from the test thread.
            seenOnQueue = manager->tasks().size();
            asked.signal();
            return URLSessionResponseDisposition::Allow;
        });
    data->resume();
    download->resume();
    ASSERT_TRUE(asked.wait(10s));
    EXPECT_EQ(seenOnQueue, 2u);
    // Lists come back in creation order, and each kind-specific list holds only its own kind.
    EXPECT_EQ(manager->tasks(), (std::vector<URLSessionTaskPtr>{data, download}));
    EXPECT_EQ(manager->downloadTasks(), (std::vector<URLSessionTaskPtr>{download}));
    EXPECT_TRUE(manager->uploadTasks().empty());
}

TEST_F(URLSessionManagerTest, CacheKeepsWhatTheWillCacheBlockReturns) {
    URLSessionConfiguration configuration;
    configuration.urlCache = URLCache::make(1 << 20);
    // The fixture's manager is invalidated and replaced by one with a 1 MiB cache. The fixture
    // destructor then invalidates the replacement.
    manager->invalidateSessionCancelingTasks(true);
    manager = HTURLSessionManager::make(configuration);
    Reply cacheable = Reply::json(R"({"v":1})");
    // max-age lets both replies be cached, so caching depends only on the block's answer.
    cacheable.headers = {{"Cache-Control", "max-age=60"}};
    server.reply("/kept", cacheable);
    server.reply("/declined", cacheable);
    std::atomic<int> asked = 0;
    manager->setDataTaskWillCacheResponseBlock(
        [&](URLSession&, const URLSessionTaskPtr& task, const CachedURLResponsePtr& proposed) {
            ++asked;
            // Returns the proposed entry for /kept and nullptr, which declines caching, for
            // /declined.
            return task->originalRequest().url.path() == "/kept" ? proposed : nullptr;
        });
    for (const char* path : {"/kept", "/declined", "/kept", "/declined"}) {
        handled = false;
        manager->dataTaskWithRequest(request(path), handler())->resume();
        ASSERT_TRUE(waitForHandler()) << path;
        EXPECT_FALSE(error) << path;
        EXPECT_EQ(std::any_cast<Json>(object), Json({{"v", 1}})) << path;
    }
    // The second /kept is answered from the cache, so the server sees it once. The block is asked
    // three times: /kept once and /declined twice.
    EXPECT_EQ(server.requests("/kept").size(), 1u);
    EXPECT_EQ(server.requests("/declined").size(), 2u);
    EXPECT_EQ(asked.load(), 3);
}

TEST_F(URLSessionManagerTest, DataTaskThatBecomesADownloadKeepsItsOneHandler) {
    server.reply("/doc", Reply::json(R"({"id":7})"));
    // Every response turns its data task into a download task.
    manager->setDataTaskDidReceiveResponseBlock(
        [](URLSession&, const URLSessionTaskPtr&, const HttpResponsePtr&) {
            return URLSessionResponseDisposition::BecomeDownload;
        });
    URLSessionTaskPtr became;
    manager->setDataTaskDidBecomeDownloadTaskBlock(
        [&](URLSession&, const URLSessionTaskPtr& data, const URLSessionTaskPtr& download) {
            became = download;
            // Registered again under the download task, before this block runs.
            journal.add(manager->downloadProgressForTask(download) &&
                                !manager->downloadProgressForTask(data)
                            ? "moved"
                            : "not moved");
        });
    auto task = manager->dataTaskWithRequest(request("/doc"), handler());
    task->resume();
    ASSERT_TRUE(journal.waitFor("complete"));
    runMainUntil([] { return false; }, 20ms);
    // Exactly one handler call, placed between the block's entry and the complete notification.
    EXPECT_EQ(journal.entries(),
              (std::vector<std::string>{"resume", "moved", "handler", "complete"}));
    EXPECT_FALSE(error);
    ASSERT_TRUE(became);
    // The complete notification's sender is the download task, not the original data task.
    EXPECT_TRUE(journal.last(HTNetworkingTaskDidCompleteNotification, became).sender);
}

TEST_F(URLSessionManagerTest, InvalidationCancelsTasksAndLaterTasksFailAtOnce) {
    Reply stall = Reply::json("{}");
    stall.stallBeforeHead = true;
    server.reply("/slow", stall);
    bool invalidBlock = false;
    // Set when the session ends. It is checked once the invalidate notification has arrived.
    manager->setSessionDidBecomeInvalidBlock(
        [&](URLSession&, const ErrorPtr&) { invalidBlock = true; });
    auto task = manager->dataTaskWithRequest(request("/slow"), handler());
    task->resume();
    manager->invalidateSessionCancelingTasks(true);
    ASSERT_TRUE(journal.waitFor("invalidate"));
    EXPECT_TRUE(invalidBlock);
    // The handler comes on the main queue, the session's end is told on the session's own queue:
    // either may be first.
    ASSERT_TRUE(waitForHandler());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), URLErrorCancelled);

    handled = false;
    error = nullptr;
    // After invalidation no task is made (the call returns null), yet the handler is still called
    // with a cancelled error.
    EXPECT_FALSE(manager->dataTaskWithRequest(request("/slow"), handler()));
    ASSERT_TRUE(waitForHandler()) << "a task that cannot be made still answers";
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), URLErrorCancelled);
    // Reset so the fixture destructor does not invalidate this manager again.
    manager.reset();
}

// Tasks of every kind made from several threads while their session is invalidated: each handler
// runs exactly once, whether its task was refused, ended before it started, cancelled on its way
// or answered.
TEST_F(URLSessionManagerTest, TasksMadeWhileTheSessionIsInvalidatedEachCompleteOnce) {
    server.reply("/r", Reply::json("{}"));
    test::TempDir folder;
    test::writeFile(folder / "body", "b");
    // 40 rounds, each with 3 threads making 24 tasks, so 72 tasks per round.
    constexpr int Rounds = 40, Threads = 3, PerThread = 24, Tasks = Threads * PerThread;
    // Outlives the round: a handler called twice must not find it gone.
    struct Round {
        std::mutex mutex;
        std::condition_variable changed;
        int made = 0, handled = 0;
        std::vector<int> calls = std::vector<int>(Tasks);
    };
    for (int r = 0; r < Rounds; ++r) {
        auto round = std::make_shared<Round>();
        auto session = HTURLSessionManager::make();
        // Handlers run on a global queue and may run on several threads at once, so every access
        // to the Round happens under its mutex.
        session->setCompletionQueue(DispatchQueue::global());
        // Each handler captures the Round by shared_ptr and counts calls under its own index `op`.
        auto handler = [round](int op) -> HTURLSessionManager::CompletionHandler {
            return [round, op](const HttpResponsePtr&, const std::any&, const ErrorPtr&) {
                std::lock_guard lock(round->mutex);
                ++round->calls[op];
                ++round->handled;
                round->changed.notify_all();
            };
        };
        auto maker = [&](int thread) {
            for (int i = 0; i < PerThread; ++i) {
                const int op = thread * PerThread + i;
                URLSessionTaskPtr task;
                // i % 4 cycles through data, upload from bytes, upload from file and download, so
                // each thread makes six of each kind.
                switch (i % 4) {
                    case 0:
                        task = session->dataTaskWithRequest(request("/r"), handler(op));
                        break;
                    case 1:
                        task = session->uploadTaskWithRequest(request("/r", "POST"), Bytes{1},
                                                              nullptr, handler(op));
                        break;
                    case 2:
                        task = session->uploadTaskWithRequest(request("/r", "POST"),
                                                              Url::fileUrl(folder / "body"),
                                                              nullptr, handler(op));
                        break;
                    default:
                        task = session->downloadTaskWithRequest(request("/r"), nullptr, nullptr,
                                                                handler(op));
                        break;
                }
                // Odd-numbered tasks are resumed and even ones left unstarted, so invalidation
                // meets tasks in both states. A null (refused) task is counted but not resumed.
                if (task && op % 2)
                    task->resume();
                std::lock_guard lock(round->mutex);
                ++round->made;
                round->changed.notify_all();
            }
        };
        std::vector<std::thread> makers;
        for (int thread = 0; thread < Threads; ++thread)
            makers.emplace_back(maker, thread);
        {
            // Invalidated while the threads are still making tasks.
            std::unique_lock lock(round->mutex);
            // Invalidation waits until a third of the tasks (24 of 72) have been made.
            round->changed.wait(lock, [&] { return round->made >= Tasks / 3; });
        }
        session->invalidateSessionCancelingTasks(true);
        for (std::thread& thread : makers)
            thread.join();
        std::unique_lock lock(round->mutex);
        // All 72 handlers must run within 60 s. The loop below then checks that each ran exactly
        // once.
        ASSERT_TRUE(round->changed.wait_for(lock, 60s, [&] { return round->handled >= Tasks; }))
            << "round " << r << ": " << round->handled << " of " << Tasks << " handlers ran";
        for (int op = 0; op < Tasks; ++op)
            ASSERT_EQ(round->calls[op], 1) << "round " << r << ", task " << op;
    }
}

TEST_F(URLSessionManagerTest, UploadFromFileAnnouncesTheFilesRealSize) {
    test::TempDir folder;
    test::writeFile(folder / "body", std::string(5000, 'b'));
    server.reply("/upload", Reply::json("{}"));
    UrlRequest upload = request("/upload", "PUT");
    // This Content-Length of 12 disagrees with the 5000-byte file. The server must still receive
    // all 5000 bytes.
    upload.setValue("12", "Content-Length");
    auto task =
        manager->uploadTaskWithRequest(upload, Url::fileUrl(folder / "body"), nullptr, handler());
    task->resume();
    ASSERT_TRUE(waitForHandler());
    EXPECT_FALSE(error) << error->description();
    auto recorded = server.requests("/upload");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].bodyLength, 5000u);
}

TEST_F(URLSessionManagerTest, RedirectsFollowUnlessTheBlockRefuses) {
    // /old answers with a redirect to /new. The first request follows it and ends with 200.
    server.reply("/old", Reply::redirect("/new"));
    server.reply("/new", Reply::json(R"({"moved":true})"));
    auto task = manager->dataTaskWithRequest(request("/old"), handler());
    task->resume();
    ASSERT_TRUE(waitForHandler());
    EXPECT_EQ(response->statusCode, 200);

    handled = false;
    manager->setTaskWillPerformHTTPRedirectionBlock(
        [](URLSession&, const URLSessionTaskPtr&, const HttpResponsePtr&, const UrlRequest&) {
            // An empty optional refuses the redirect, so the handler receives the 302 itself.
            return std::optional<UrlRequest>();
        });
    manager->dataTaskWithRequest(request("/old"), handler())->resume();
    ASSERT_TRUE(waitForHandler());
    EXPECT_EQ(response->statusCode, 302);
}

// A background upload and download are cut short when their process ends; the next process's
// manager adopts them, and their results arrive through the complete notification, the download
// kept in the default place.
TEST(URLSessionManagerBackground, NextProcessDeliversTransfersTheFirstOneLeft) {
    test::TempDir folder;
    test::writeFile(folder / "upload.bin", std::string(1 << 20, 'q'));
    // The child is forked before the server exists, so the server's base URL reaches it through
    // this pipe.
    int toChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    // Closed by the parent once the server has both requests: the child must not end before its
    // upload has arrived, or the next process's would meet the reply scripted for it.
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // Child side: read the URL, start both transfers in a background session stored under
    // folder/session, then wait. Exit codes 2, 3 and 4 tell which step failed. _exit skips the
    // exit handlers and static destructors that a normal exit would run.
    if (child == 0) {
        close(toChild[1]);
        close(release[1]);
        char base[128] = {};
        // The zeroed buffer and the size minus one leave `base` null-terminated.
        if (read(toChild[0], base, sizeof base - 1) <= 0)
            _exit(2);
        auto configuration = URLSessionConfiguration::backgroundSessionConfiguration("bg.test");
        configuration.backgroundStorageDirectory = folder / "session";
        auto manager = HTURLSessionManager::make(configuration);
        // Every challenge is answered with a credential built from the trust the server presented.
        manager->setTaskDidReceiveAuthenticationChallengeBlock(
            [](URLSession&, const URLSessionTaskPtr&, const AuthChallenge& challenge,
               std::optional<UrlCredential>* credential) {
                *credential = UrlCredential::forTrust(challenge.protectionSpace.serverTrust);
                return AuthChallengeDisposition::UseCredential;
            });
        UrlRequest upload(*Url::parse(std::string(base) + "/upload"));
        upload.httpMethod = "POST";
        manager
            ->uploadTaskWithRequest(upload, Url::fileUrl(folder / "upload.bin"), nullptr, nullptr)
            ->resume();
        auto download = manager->downloadTaskWithRequest(
            UrlRequest(*Url::parse(std::string(base) + "/file")), nullptr, nullptr, nullptr);
        DispatchSemaphore started;
        manager->setDownloadTaskDidWriteDataBlock(
            [&](URLSession&, const URLSessionTaskPtr&, std::int64_t, std::int64_t total,
                std::int64_t) {
                // Reaching 64 KiB, where the first /file reply stalls, shows the download is under
                // way.
                if (total >= 64 * 1024)
                    started.signal();
            });
        download->resume();
        if (!started.wait(std::chrono::seconds(60)))
            _exit(3);
        char released;
        // read returns 0 once the parent closes release[1], and only then does the child exit with
        // 0.
        _exit(read(release[0], &released, 1) == 0 ? 0 : 4);
    }
    close(toChild[0]);
    close(release[0]);
    QuarraTestServer server;
    server.trustAuthority();
    Reply file;
    file.generatedLength = 1 << 20;
    file.contentType = "application/octet-stream";
    file.headers.emplace_back("ETag", "\"v1\"");
    Reply first = file;
    first.stallAfter = 64 * 1024;
    // The first /file request stalls after 64 KiB. The next gets the whole file, with the same
    // ETag.
    server.replies("/file", {first, file});
    Reply stalledUpload = Reply::json(R"({"stored":true})");
    stalledUpload.stallBeforeHead = true;
    // The child's upload waits forever for a head. The next process's upload gets the JSON reply.
    server.replies("/upload", {stalledUpload, Reply::json(R"({"stored":true})")});
    std::string base = server.url("").string();
    ASSERT_EQ(write(toChild[1], base.data(), base.size()), static_cast<ssize_t>(base.size()));
    close(toChild[1]);
    // release is closed whether or not both requests arrived, so the child never stays blocked on
    // its read.
    const bool bothArrived = server.waitForRequests(2, 60s);
    close(release[1]);
    ASSERT_TRUE(bothArrived);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // Created before the new manager, so the adopted transfers' complete notifications are caught.
    Journal journal;
    auto configuration = URLSessionConfiguration::backgroundSessionConfiguration("bg.test");
    configuration.backgroundStorageDirectory = folder / "session";
    // Same identifier and storage folder as the child's, so this manager adopts the transfers the
    // child left unfinished.
    auto manager = HTURLSessionManager::make(configuration);
    bool backgroundDone = false;
    manager->setDidFinishEventsForBackgroundURLSessionBlock(
        [&](URLSession&) { backgroundDone = true; });
    ASSERT_TRUE(journal.waitFor("complete", 2));
    ASSERT_TRUE(runMainUntil([&] { return backgroundDone; }, 10s));
    EXPECT_TRUE(manager->tasks().empty());
    std::size_t uploads = 0, downloads = 0;
    for (const Notification& n : journal.all(HTNetworkingTaskDidCompleteNotification)) {
        EXPECT_FALSE(n.userInfo.count(HTNetworkingTaskDidCompleteErrorKey));
        // A download completes with an asset path. The upload instead carries its serialized JSON
        // reply.
        if (const Url* asset = n.value<Url>(HTNetworkingTaskDidCompleteAssetPathKey)) {
            ++downloads;
            std::string content = test::readFile(asset->filePath());
            EXPECT_EQ(content.size(), 1u << 20);

            EXPECT_TRUE(content == QuarraTestServer::generatedBody(1 << 20));
        } else {
            ++uploads;
            const Json* reply = n.value<Json>(HTNetworkingTaskDidCompleteSerializedResponseKey);
            ASSERT_TRUE(reply);
            EXPECT_EQ(*reply, Json({{"stored", true}}));
        }
    }
    EXPECT_EQ(uploads, 1u);
    EXPECT_EQ(downloads, 1u);
    // The upload delivered by this process carried the whole 1 MiB file.
    EXPECT_EQ(server.requests("/upload").back().bodyLength, 1u << 20);
    // Ends the session without cancelling, since no tasks remain.
    manager->invalidateSessionCancelingTasks(false);
}

}  // namespace
}  // namespace quarra
