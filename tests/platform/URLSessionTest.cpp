/*
 * Runs the URL session against a local TLS test server and checks what the session reports against
 * what the server recorded. Each test builds requests, runs tasks on a session whose delegate is a
 * Recorder, and compares the Recorder's event log, byte counters and captured body with the
 * server's recorded requests. The Recorder is written from the session's threads and read from the
 * test thread, all through one mutex and condition variable, so a wait returns as soon as the
 * event it needs lands. The fixture trusts the server's test authority by default, keeps the last
 * session it opened, and invalidates that session on teardown. Later groups cover resume data,
 * data tasks that become downloads, the response cache, shared cookies, and background sessions
 * carried across forked processes.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "platform/Files.h"
#include "platform/URLSession.h"
#include "platform/URLSessionDataTasks.h"
#include "platform/URLSessionTaskTransitions.h"
#include "quarra/Json.h"
#include "quarra/RunLoop.h"
#include "support/QuarraTestServer.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

using namespace std::chrono_literals;
using test::QuarraTestServer;
using test::Reply;

// Writes every event as a line; repeated progress and data events count as one line, so that the
// order can be compared as a list. Answers are chosen per test.
class Recorder : public URLSessionDelegate {
  public:
    // Each entry is a DER certificate handed to trust->evaluate as its anchor set. The fixture
    // fills it with the test server's authority; tests that clear it make challenges fall through
    // to default handling.
    std::vector<Bytes> anchors;  // trusted for challenges; empty: default handling
    // When set, it answers every challenge ahead of the anchor check, always with a credential for
    // the server trust. The forked background children set UseCredential here.
    std::optional<AuthChallengeDisposition> challengeAnswer;
    // Receives the redirect response and the proposed request. Returning nullopt refuses the
    // redirect; leaving it unset follows the proposed request unchanged.
    std::function<std::optional<UrlRequest>(const HttpResponsePtr&, UrlRequest)> onRedirect;
    // Handed back to every didReceiveResponse unless holdResponses is set. Tests set Cancel or
    // BecomeDownload here to steer the task at its response.
    URLSessionResponseDisposition responseAnswer = URLSessionResponseDisposition::Allow;
    bool holdResponses = false;  // never answer: the task's later events never arrive
    // Never return from a completion: it is heard, but never counts as delivered.
    bool holdCompletions = false;
    // Called on each needNewBodyStream; when unset, the session is handed a null stream.
    std::function<InputStreamPtr()> onNeedStream;
    // When true, willCacheResponse hands back null in place of the proposed entry, so the reply is
    // not stored.
    bool refuseCaching = false;
    // Returned by mayTurnDataTasksIntoDownloads. Answering BecomeDownload without setting this is
    // expected to cancel the task.
    bool turnsIntoDownloads = false;

    // Logs the challenged host, then answers by precedence: a fixed challengeAnswer first, then
    // UseCredential if the anchors validate the host, else default handling. Every path calls
    // completion exactly once.
    void didReceiveChallenge(URLSession&, const URLSessionTaskPtr&, const AuthChallenge& challenge,
                             ChallengeCompletion completion) override {
        add("challenge " + challenge.protectionSpace.host);
        auto trust = challenge.protectionSpace.serverTrust;
        if (challengeAnswer) {
            completion(*challengeAnswer, UrlCredential::forTrust(trust));
        } else if (!anchors.empty() && trust->evaluate(trust->host(), &anchors).valid) {
            completion(AuthChallengeDisposition::UseCredential, UrlCredential::forTrust(trust));
        } else {
            completion(AuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
        }
    }
    // Logs the status code, then calls done before returning, with onRedirect's answer or the
    // proposed request.
    void willPerformHTTPRedirection(URLSession&, const URLSessionTaskPtr&,
                                    const HttpResponsePtr& response, UrlRequest proposed,
                                    std::function<void(std::optional<UrlRequest>)> done) override {
        add("redirect " + std::to_string(response->statusCode));
        done(onRedirect ? onRedirect(response, proposed) : std::optional(proposed));
    }
    void needNewBodyStream(URLSession&, const URLSessionTaskPtr&,
                           std::function<void(InputStreamPtr)> done) override {
        add("stream");
        done(onNeedStream ? onNeedStream() : nullptr);
    }
    // Only the running total and the expected total are kept; the per-call byte count is ignored.
    // Repeated progress calls collapse into one "sent" line.
    void didSendBodyData(URLSession&, const URLSessionTaskPtr&, std::int64_t, std::int64_t total,
                         std::int64_t expected) override {
        {
            std::lock_guard lock(mutex);
            // Stored under the lock before add notifies, so a thread woken in waitForSent sees the
            // new total.
            sent = total;
            expectedToSend = expected;
        }
        add("sent");
    }
    void didReceiveResponse(URLSession&, const URLSessionTaskPtr&, const HttpResponsePtr& response,
                            std::function<void(URLSessionResponseDisposition)> done) override {
        add("response " + std::to_string(response->statusCode));
        // With holdResponses set, done is never called, so the task waits on the delegate and none
        // of its later events arrive.
        if (!holdResponses) {
            done(responseAnswer);
        }
    }
    // Logged before appending. The append is under the lock so that readers comparing body.size()
    // with the task's received count, as the Slow subclass does, see a whole chunk or none of it.
    void didReceiveData(URLSession&, const URLSessionTaskPtr&, const Bytes& data) override {
        add("data");
        std::lock_guard lock(mutex);
        body.append(data.begin(), data.end());
    }
    bool mayTurnDataTasksIntoDownloads() const override { return turnsIntoDownloads; }
    // "became?" appears only if the handed task does not report itself as a download, which no
    // expected log accepts.
    void didBecomeDownloadTask(URLSession&, const URLSessionTaskPtr&,
                               const URLSessionTaskPtr& download) override {
        add(download->isDownloadTask() ? "became download" : "became?");
    }
    void willCacheResponse(URLSession&, const URLSessionTaskPtr&,
                           const CachedURLResponsePtr& proposed,
                           std::function<void(CachedURLResponsePtr)> done) override {
        // Logged on every call, whatever refuseCaching says, so the log shows the session offered
        // the entry.
        add("cache");
        done(refuseCaching ? nullptr : proposed);
    }
    void didResumeAtOffset(URLSession&, const URLSessionTaskPtr&, std::int64_t offset,
                           std::int64_t) override {
        // The offset becomes part of the line, e.g. "resume 262144" for a download cancelled at
        // 256 KiB.
        add("resume " + std::to_string(offset));
    }
    void didWriteData(URLSession&, const URLSessionTaskPtr&, std::int64_t, std::int64_t total,
                      std::int64_t expected) override {
        {
            std::lock_guard lock(mutex);
            written = total;
            expectedToWrite = expected;
        }
        add("written");
    }
    void didFinishDownloadingTo(URLSession&, const URLSessionTaskPtr&,
                                const Url& location) override {
        add("finished");
        std::lock_guard lock(mutex);
        // The file is read while the callback runs, because the download tests expect it to be
        // gone afterwards. downloadPath is kept so they can check that.
        downloadPath = location.filePath();
        body = test::readFile(downloadPath);
    }
    void didCompleteWithError(URLSession&, const URLSessionTaskPtr& task,
                              const ErrorPtr& error) override {
        {
            // One critical section, so a waiter woken by the completion also sees its event.
            std::lock_guard lock(mutex);
            // completedTasks lists every completed task in order of completion; waitForCompletions
            // and waitForCompletion count it.
            completedTasks.push_back(task);
            // The error code becomes part of the line, e.g. "complete -999", so tests compare
            // codes through the log alone.
            addLocked(error ? "complete " + std::to_string(error->code()) : "complete");
        }
        changed.notify_all();
        // The completion is already recorded and announced before this point, so waiters see it.
        // The wait's predicate is never true, so this delegate thread stays here until the process
        // ends.
        if (holdCompletions) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [] { return false; });
        }
    }
    void didBecomeInvalid(URLSession&, const ErrorPtr&) override { add("invalid"); }
    void didFinishEventsForBackgroundURLSession(URLSession&) override { add("background done"); }

    // Every event goes through here or through addLocked. Notifying after the lock is released
    // wakes all waiters, whatever they are waiting for.
    void add(const std::string& event) {
        {
            std::lock_guard lock(mutex);
            addLocked(event);
        }
        changed.notify_all();
    }
    void addLocked(const std::string& event) {
        // Only consecutive repeats collapse. "data","data" becomes one line, but
        // "stream","sent","redirect 307","stream" keeps both "stream" lines.
        if (events.empty() || events.back() != event) {
            events.push_back(event);
        }
    }
    // The timeouts bound a hang only: every wait returns at its event.
    bool waitFor(const std::string& event, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
    // The check is at least, not equal, so a total that has already passed the mark also counts.
    bool waitForWritten(std::int64_t total, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return written >= total; });
    }
    bool waitForSent(std::int64_t total, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return sent >= total; });
    }
    // completedTasks grows across tasks, so callers pass a running total, e.g. 128 for the third
    // burst of 64 after two earlier bursts.
    bool waitForCompletions(size_t count, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return completedTasks.size() >= count; });
    }
    // Waits for the first completion, whatever its error.
    bool waitForCompletion(std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return !completedTasks.empty(); });
    }
    // Returns a copy taken under the lock, so the caller can compare it while events keep
    // arriving.
    std::vector<std::string> log() {
        std::lock_guard lock(mutex);
        return events;
    }

    // Guards events, completedTasks, body, downloadPath and the four counters. Tests that read
    // these fields directly take this lock themselves.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::vector<URLSessionTaskPtr> completedTasks;
    std::string body;
    std::filesystem::path downloadPath;
    // These hold the latest totals and expected totals from the progress callbacks; they are only
    // overwritten, never summed.
    std::int64_t sent = 0, expectedToSend = 0, written = 0, expectedToWrite = 0;
};

using Events = std::vector<std::string>;

// Gives each test a local TLS server, a Recorder as delegate, and at most one live session, made
// with open().
class URLSessionTest : public ::testing::Test {
  protected:
    // The server's authority becomes the only anchor, so the Recorder accepts the test server
    // without the system store.
    URLSessionTest() { recorder->anchors = {server.authority().der()}; }
    // The destructor body runs before members are destroyed in reverse order (session, recorder,
    // server). Waiting for "invalid" lets the session's threads stop using the Recorder before it
    // can go.
    ~URLSessionTest() override {
        if (session) {
            session->invalidateAndCancel();
            recorder->waitFor("invalid");
        }
    }

    std::shared_ptr<URLSession> open(URLSessionConfiguration configuration = {}) {
        // Replaces any session opened before; only the last one is invalidated by the destructor.
        session = URLSession::make(std::move(configuration), recorder);
        return session;
    }
    // The URL comes from the server, so every request goes to the local test server over https.
    UrlRequest request(const std::string& path, const std::string& method = "GET") {
        UrlRequest r(server.url(path));
        r.httpMethod = method;
        return r;
    }
    // Runs a task to its completion and returns the event log.
    Events run(const URLSessionTaskPtr& task) {
        task->resume();
        // A timeout marks the test failed but still returns the log. Since any completion
        // satisfies the wait, callers clear completedTasks before running a second task.
        EXPECT_TRUE(recorder->waitForCompletion());
        return recorder->log();
    }

    QuarraTestServer server;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<URLSession> session;
};

TEST_F(URLSessionTest, DataTaskEventsArriveInOrderWithCountersAndRequestRecorded) {
    // The reply body {"ok":true} is 11 bytes, which the receive counters check. "hello" accounts
    // for the 5 bytes sent.
    server.reply("/echo", Reply::json(R"({"ok":true})", 201));
    UrlRequest post = request("/echo?x=1", "POST");
    post.setValue("text/plain", "Content-Type");
    post.httpBody = toBytes("hello");
    auto task = open()->dataTask(post).value();
    // A new task starts suspended, and nothing is sent until resume.
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
    // The challenge comes first because the connection is made before any body goes out. One
    // "data" line may stand for several chunks.
    EXPECT_EQ(run(task),
              (Events{"challenge 127.0.0.1", "sent", "response 201", "data", "complete"}));
    EXPECT_EQ(recorder->body, R"({"ok":true})");
    EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
    EXPECT_EQ(task->response()->statusCode, 201);
    EXPECT_EQ(task->response()->mimeType, "application/json");
    EXPECT_EQ(task->countOfBytesSent(), 5);
    EXPECT_EQ(task->countOfBytesExpectedToSend(), 5);
    EXPECT_EQ(task->countOfBytesReceived(), 11);
    EXPECT_EQ(task->countOfBytesExpectedToReceive(), 11);
    auto recorded = server.requests("/echo");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].query, "x=1");
    EXPECT_EQ(recorded[0].body, "hello");
    EXPECT_EQ(recorded[0].header("Content-Type"), "text/plain");
    // An empty value means the server saw no Expect header on the POST.
    EXPECT_EQ(recorded[0].header("Expect"), "");
}

TEST_F(URLSessionTest, TasksHaveDistinctIdentifiersAndReuseTheConnection) {
    server.reply("/a", Reply::json("{}"));
    open();
    auto first = session->dataTask(request("/a")).value();
    auto second = session->dataTask(request("/a")).value();
    EXPECT_NE(first->taskIdentifier(), second->taskIdentifier());
    run(first);
    second->resume();
    // The second task starts only after the first has completed, so the idle connection is there
    // to reuse.
    ASSERT_TRUE(recorder->waitForCompletions(2));
    std::lock_guard lock(recorder->mutex);
    // rfind at position 0 is a prefix test. Collapsing cannot hide a second challenge here,
    // because the first task's "complete" lies between the two.
    long challenges =
        std::count_if(recorder->events.begin(), recorder->events.end(),
                      [](const std::string& e) { return e.rfind("challenge", 0) == 0; });
    EXPECT_EQ(challenges, 1);  // one connection, evaluated once
}

// A burst of requests leaves its connections open for the next burst: no new connection (and no new
// TLS handshake) once the first burst has opened them.
TEST(URLSessionConnections, BurstsReuseTheConnectionsOfTheFirstBurst) {
    QuarraTestServer::Options options;
    // A keep-alive of 30 s keeps the bursts' idle connections open even on a slow machine.
    options.keepAlive = 30s;  // no idle connection closes between the bursts, however slow
    QuarraTestServer server(options);
    server.reply("/a", Reply::json("{}"));
    auto recorder = std::make_shared<Recorder>();
    recorder->anchors = {server.authority().der()};
    auto session = URLSession::make({}, recorder);
    // 64 tasks per burst, well above the per-host connection limit the checks below expect.
    constexpr int Burst = 64;
    // completedTasks is never cleared here, so each burst waits for 64 completions on top of
    // completedBefore: 64, 128, then 192.
    auto burst = [&](size_t completedBefore) {
        for (int i = 0; i < Burst; ++i) {
            session->dataTask(UrlRequest(server.url("/a"))).value()->resume();
        }
        ASSERT_TRUE(recorder->waitForCompletions(completedBefore + Burst));
    };
    burst(0);
    // After the first burst, the count must lie between 1 and the per-host limit.
    std::size_t opened = server.connections();
    EXPECT_GE(opened, 1u);
    EXPECT_LE(opened, 6u);  // the session's limit per host
    burst(Burst);
    burst(2 * Burst);
    // The same count after 192 tasks shows that the second and third bursts opened no connection.
    EXPECT_EQ(server.connections(), opened);
    session->invalidateAndCancel();  // closes the connections, so the server stops at once
    EXPECT_TRUE(recorder->waitFor("invalid"));
}

TEST_F(URLSessionTest, ServerTrustDefaultsToSystemStoreAndHostName) {
    server.reply("/a", Reply::json("{}"));
    // With no anchors, the Recorder answers PerformDefaultHandling, so only the system store
    // decides.
    recorder->anchors.clear();
    open();
    // The test CA is in no system store: refused.
    run(session->dataTask(request("/a")).value());
    // The refused trust ends the task with its own failure code, not the plain "complete".
    EXPECT_EQ(recorder->log().back(), "complete -1202");
    // No recorded request shows the failure happened before any HTTP exchange.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(URLSessionTest, ServerTrustDefaultAcceptsWhenTheStoreHoldsTheAuthority) {
    server.reply("/a", Reply::json("{}"));
    // After trustAuthority, default handling accepts. The anchors are cleared so that the Recorder
    // cannot be the one accepting.
    server.trustAuthority();
    recorder->anchors.clear();
    open();
    run(session->dataTask(request("/a")).value());
    EXPECT_EQ(recorder->log().back(), "complete");
}

TEST_F(URLSessionTest, ServerTrustWithoutDelegateUsesTheSystemStore) {
    server.reply("/a", Reply::json("{}"));
    server.trustAuthority();
    // A session made without a delegate leaves the fixture's session null. Nothing is logged, so
    // the test polls state every 10 ms, up to 6000 times (60 s), and invalidates this session
    // itself.
    auto plain = URLSession::make({});
    auto task = plain->dataTask(request("/a")).value();
    task->resume();
    for (int i = 0; i < 6000 && task->state() != URLSessionTaskState::Completed; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
    EXPECT_EQ(task->error(), nullptr);
    EXPECT_EQ(task->response()->statusCode, 200);
    plain->invalidateAndCancel();
}

TEST_F(URLSessionTest, ServerTrustDelegateCancelsOrRejectsConnection) {
    server.reply("/a", Reply::json("{}"));
    // Cancelling the challenge ends the task with the same code an explicit cancel gives, and no
    // request reaches the server.
    recorder->challengeAnswer = AuthChallengeDisposition::CancelAuthenticationChallenge;
    open();
    EXPECT_EQ(run(session->dataTask(request("/a")).value()),
              (Events{"challenge 127.0.0.1", "complete -999"}));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(URLSessionTest, CancelEndsRunningAndUnstartedTasksWithCancelled) {
    Reply stall = Reply::json("{}");
    // stallBeforeHead keeps the server from answering, so the task is still running when it is
    // cancelled.
    stall.stallBeforeHead = true;
    server.reply("/slow", stall);
    open();
    auto task = session->dataTask(request("/slow")).value();
    task->resume();
    // Waiting for the server to hold the request makes the cancel hit a task already on the wire.
    ASSERT_TRUE(server.waitForRequests(1, 60s));
    task->cancel();
    ASSERT_TRUE(recorder->waitForCompletion());
    EXPECT_EQ(recorder->log().back(), "complete -999");
    EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
    EXPECT_EQ(task->error()->domain(), URLErrorDomain);

    // A task that was never resumed still completes when cancelled, and is recorded as the second
    // completion.
    auto unstarted = session->dataTask(request("/slow")).value();
    unstarted->cancel();
    ASSERT_TRUE(recorder->waitForCompletions(2));
    std::lock_guard lock(recorder->mutex);
    EXPECT_EQ(recorder->completedTasks[1], unstarted);
    // Lets the held reply go before the fixture tears the server down.
    server.releaseStalls();
}

TEST_F(URLSessionTest, StalledReplyTimesOut) {
    Reply stall = Reply::json("{}");
    // stallAfter at 0 holds the reply before its ten body bytes. The request's own 0.3 s timeout
    // then ends the task, no sooner than 300 ms.
    stall.stallAfter = 0;
    stall.body = "0123456789";
    server.reply("/stall", stall);
    UrlRequest r = request("/stall");
    r.timeoutInterval = 0.3;
    open();
    auto started = std::chrono::steady_clock::now();
    Events events = run(session->dataTask(r).value());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(events.back(), "complete -1001");
    EXPECT_GE(took, 300ms);
    // The stall is released only after the timeout has been checked.
    server.releaseStalls();
}

TEST_F(URLSessionTest, TransportFailuresMapToUrlErrors) {
    Reply drop;
    drop.dropConnection = true;
    server.reply("/drop", drop);
    Reply cut;
    // A 1 MiB generated body cut after 1000 bytes is expected to map to the same error as a
    // connection dropped before any reply.
    cut.generatedLength = 1 << 20;
    cut.dropAfter = 1000;
    server.reply("/cut", cut);
    // The server is destroyed at the end of the lambda, leaving a port where nothing listens,
    // which gives the cannot-connect case.
    int closedPort = [] {
        QuarraTestServer gone;
        return gone.port();
    }();
    // Each case pairs a URL with the URL error code it must end with; the last case uses a scheme
    // the session is expected to reject.
    struct Case {
        std::string url;
        long code;
    } cases[] = {
        {server.url("/drop").string(), URLErrorNetworkConnectionLost},
        {server.url("/cut").string(), URLErrorNetworkConnectionLost},
        {"https://127.0.0.1:" + std::to_string(closedPort) + "/", URLErrorCannotConnectToHost},
        {"ftp://127.0.0.1/file", URLErrorUnsupportedURL},
    };
    open();
    // Cases run one after another on the same session. Each is polled to completion (up to 60 s)
    // before the next starts, and a missing error stops the loop.
    for (const Case& c : cases) {
        auto task = session->dataTask(UrlRequest(*Url::parse(c.url))).value();
        task->resume();
        for (int i = 0; i < 6000 && task->state() != URLSessionTaskState::Completed; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(task->error()) << c.url;
        // Printing the URL and the error's description makes a failing case identifiable.
        EXPECT_EQ(task->error()->code(), c.code) << c.url << " " << task->error()->description();
    }
}

TEST_F(URLSessionTest, RedirectsAreFollowedRefusedOrRewrittenAsTheDelegateDecides) {
    server.reply("/from", Reply::redirect("/to", 302));
    server.reply("/to", Reply::json(R"({"at":"to"})"));
    open();
    auto task = session->dataTask(request("/from")).value();
    EXPECT_EQ(run(task),
              (Events{"challenge 127.0.0.1", "redirect 302", "response 200", "data", "complete"}));
    // currentRequest follows the redirect, while originalRequest keeps the first URL.
    EXPECT_EQ(task->currentRequest().url.path(), "/to");
    EXPECT_EQ(task->originalRequest().url.path(), "/from");
    EXPECT_EQ(task->response()->url.path(), "/to");

    // Reset so the next run waits for the new task and its log holds only that task's events.
    recorder->events.clear();
    recorder->completedTasks.clear();
    recorder->body.clear();
    // Refusing makes the 302 itself the task's response, delivered with its Location header. No
    // challenge line is expected, as the connection is reused.
    recorder->onRedirect = [](const HttpResponsePtr&, UrlRequest) { return std::nullopt; };
    auto refused = session->dataTask(request("/from")).value();
    EXPECT_EQ(run(refused), (Events{"redirect 302", "response 302", "complete"}));
    EXPECT_EQ(refused->response()->valueForHTTPHeaderField("Location"), "/to");
}

TEST_F(URLSessionTest, RedirectCarriesCredentialsOnlyWithinTheOriginAndNeverLeavesHttps) {
    QuarraTestServer other;
    // The second server has its own authority, which is added so it is trusted too.
    recorder->anchors.push_back(other.authority().der());
    // A plain listener that is never served: whatever connects to it waits in its queue.
    int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(plain, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port lets the system pick one, and getsockname reads it back for the http URL.
    ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(plain, 4), 0);
    ASSERT_EQ(::getsockname(plain, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string plainUrl = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/to";

    struct Case {
        const char* name;
        std::string location;
        // The server the redirected request should reach, or null when the redirect must be
        // refused.
        QuarraTestServer* arrivesAt;  // null: refused
        bool keepsCredentials;
    };
    // localhost reaches the same server under another host name, so only the host changes while
    // the port stays the same.
    std::string localhost = "https://localhost:" + std::to_string(server.port());
    const Case cases[] = {
        {"same origin", "/to-same", &server, true},
        {"other port", other.url("/to-port").string(), &other, false},
        {"other host", localhost + "/to-host", &server, false},
        {"https to http", plainUrl, nullptr, false},
    };
    // The session's own credential goes where the request's do.
    URLSessionConfiguration configuration;
    // A session-wide Authorization header is expected to travel, or be removed, exactly like the
    // request's own credentials.
    configuration.httpAdditionalHeaders["Authorization"] = "session-1";
    open(configuration);
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own source path, so the requests recorded for one case never mix with
        // another's.
        std::string from = "/from-" + std::to_string(row++);
        server.reply(from, Reply::redirect(c.location));
        // resolve turns a relative Location such as "/to-same" into a full URL, so target.path()
        // is where the reply is registered.
        Url target = *server.url(from).resolve(c.location);
        if (c.arrivesAt) {
            c.arrivesAt->reply(target.path(), Reply::json("{}"));
        }
        UrlRequest r = request(from);
        // Proxy-Authorization and Cookie are expected to be dropped together with Authorization
        // when leaving the origin. X-Client is an ordinary header expected on every hop.
        r.setValue("Basic cHJveHk6c2VjcmV0", "Proxy-Authorization");
        r.setValue("jar=1", "Cookie");
        r.setValue("kept", "X-Client");
        // Cleared so run waits for this case's task and not an earlier one.
        recorder->completedTasks.clear();
        auto task = session->dataTask(r).value();
        run(task);

        // The https-to-http case must fail with the secure-connection error naming the http URL,
        // and the listener must have no queued connection.
        if (!c.arrivesAt) {
            ASSERT_TRUE(task->error());
            EXPECT_EQ(task->error()->code(), URLErrorAppTransportSecurityRequiresSecureConnection);
            EXPECT_EQ(task->error()->userInfo().value(URLErrorFailingURLStringKey, ""), plainUrl);
            EXPECT_LT(::accept(plain, nullptr, nullptr), 0) << "the http URL was connected to";
            continue;
        }
        EXPECT_EQ(task->error(), nullptr);
        auto arrived = c.arrivesAt->requests(target.path());
        ASSERT_EQ(arrived.size(), 1u);
        const auto& headers = arrived[0].headers;
        // The counts use lower-case keys, matching how the recorded headers map is checked here.
        // Each credential is present once or not at all.
        EXPECT_EQ(headers.count("authorization"), c.keepsCredentials ? 1u : 0u);
        EXPECT_EQ(headers.count("proxy-authorization"), c.keepsCredentials ? 1u : 0u);
        EXPECT_EQ(headers.count("cookie"), c.keepsCredentials ? 1u : 0u);
        EXPECT_EQ(arrived[0].header("X-Client"), "kept");
        if (c.keepsCredentials) {
            EXPECT_EQ(arrived[0].header("Authorization"), "session-1");
            EXPECT_EQ(arrived[0].header("Cookie"), "jar=1");
        }
    }
    ::close(plain);
}

// A 303 is expected to turn the POST into a bodiless GET, while a 307 keeps both the method and
// the body.
TEST_F(URLSessionTest, RedirectKeepsOrDropsTheBodyByStatus) {
    server.reply("/see-other", Reply::redirect("/to", 303));
    server.reply("/temporary", Reply::redirect("/to", 307));
    server.reply("/to", Reply::json("{}"));
    open();
    for (const char* path : {"/see-other", "/temporary"}) {
        UrlRequest post = request(path, "POST");
        post.httpBody = toBytes("payload");
        auto task = session->dataTask(post).value();
        task->resume();
        // Each task is polled to completion before the next starts, so followed[0] comes from the
        // 303 and followed[1] from the 307.
        for (int i = 0; i < 6000 && task->state() != URLSessionTaskState::Completed; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(task->error(), nullptr);
    }
    auto followed = server.requests("/to");
    ASSERT_EQ(followed.size(), 2u);
    EXPECT_EQ(followed[0].method, "GET");
    EXPECT_EQ(followed[0].body, "");
    EXPECT_EQ(followed[1].method, "POST");
    EXPECT_EQ(followed[1].body, "payload");
}

TEST_F(URLSessionTest, ASessionThatKeepsBodiesHomeRefusesRedirectsThatMoveOrDropThem) {
    QuarraTestServer other;
    recorder->anchors.push_back(other.authority().der());
    URLSessionConfiguration configuration;
    // This option makes the session refuse redirects that would take a body elsewhere, or lose it
    // at home under 301 or 302.
    configuration.redirectsKeepBodiesAtTheirOrigin = true;
    open(configuration);
    server.reply("/to", Reply::json("{}"));
    other.reply("/to", Reply::json("{}"));
    int row = 0;
    // Twenty cases: five statuses, at home or on the other server, with POST or PUT.
    for (int status : {301, 302, 303, 307, 308}) {
        for (bool elsewhere : {false, true}) {
            for (const char* method : {"POST", "PUT"}) {
                // A redirect is refused when it goes to the other server, or when a 301 or 302
                // meets a POST. method[1]=='O' picks POST out of the two methods. A 303 at home is
                // followed, and its body is checked below.
                bool refused = elsewhere || ((status == 301 || status == 302) && method[1] == 'O');
                SCOPED_TRACE(std::to_string(status) + (elsewhere ? " elsewhere " : " home ") +
                             method);
                std::string from = "/from-" + std::to_string(row++);
                Url target = (elsewhere ? other : server).url("/to");
                server.reply(from, Reply::redirect(target.string(), status));
                // Clearing both servers makes the emptiness checks below speak about this case
                // alone.
                server.clearRequests();
                other.clearRequests();
                UrlRequest r = request(from, method);
                r.httpBody = toBytes("password=secret");
                recorder->completedTasks.clear();
                auto task = session->dataTask(r).value();
                run(task);
                if (refused) {
                    ASSERT_TRUE(task->error());
                    EXPECT_EQ(task->error()->code(), URLErrorRedirectRefused);
                    // The refusal names the redirect's target in its failing-URL field.
                    EXPECT_EQ(task->error()->userInfo().value(URLErrorFailingURLStringKey, ""),
                              target.string());
                    EXPECT_TRUE(other.requests().empty());
                    EXPECT_TRUE(server.requests("/to").empty());
                    continue;
                }
                EXPECT_EQ(task->error(), nullptr);
                auto arrived = server.requests("/to");
                ASSERT_EQ(arrived.size(), 1u);
                // Only the 303 arrives without its body; 301, 302, 307 and 308 keep it.
                EXPECT_EQ(arrived[0].body, status == 303 ? "" : "password=secret");
            }
        }
    }
    // A GET goes on wherever it is sent.
    server.reply("/get", Reply::redirect(other.url("/to").string(), 302));
    recorder->completedTasks.clear();
    auto get = session->dataTask(request("/get")).value();
    run(get);
    EXPECT_EQ(get->error(), nullptr);
    EXPECT_EQ(other.requests("/to").size(), 1u);
}

TEST_F(URLSessionTest, DownloadWritesATemporaryFileRemovedAfterTheEvent) {
    Reply file;
    // 3 << 20 is 3,145,728 bytes, large enough to take several writes; repeated "written" lines
    // collapse into one.
    file.generatedLength = 3 << 20;
    file.contentType = "application/octet-stream";
    server.reply("/file", file);
    auto task = open()->downloadTask(request("/file")).value();
    EXPECT_EQ(run(task), (Events{"challenge 127.0.0.1", "written", "finished", "complete"}));
    EXPECT_TRUE(recorder->body == QuarraTestServer::generatedBody(3 << 20));
    EXPECT_EQ(recorder->written, 3 << 20);
    EXPECT_EQ(recorder->expectedToWrite, 3 << 20);
    // The temporary file is gone once didFinishDownloadingTo has returned, which is why the
    // Recorder reads it inside the callback.
    EXPECT_FALSE(std::filesystem::exists(recorder->downloadPath));
    EXPECT_EQ(task->countOfBytesReceived(), 3 << 20);
}

TEST_F(URLSessionTest, UploadFromFileSendsTheFileWithProgress) {
    test::TempDir dir;
    std::string content = QuarraTestServer::generatedBody(1 << 20);
    test::writeFile(dir / "body.bin", content);
    server.reply("/upload", Reply::json(R"({"stored":true})"));
    // The body comes from the file named here, and is 1 MiB of generated content.
    auto task = open()->uploadTask(request("/upload", "PUT"), dir / "body.bin").value();
    EXPECT_EQ(task->kind(), URLSessionTaskKind::Upload);
    EXPECT_EQ(run(task),
              (Events{"challenge 127.0.0.1", "sent", "response 200", "data", "complete"}));
    EXPECT_EQ(recorder->sent, 1 << 20);
    EXPECT_EQ(recorder->expectedToSend, 1 << 20);
    auto recorded = server.requests("/upload");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "PUT");
    EXPECT_EQ(recorded[0].body, content);

    recorder->events.clear();
    recorder->completedTasks.clear();
    // A task is made even for a missing file. Run, it fails with no challenge line, so no
    // connection was made.
    auto missing = session->uploadTask(request("/upload", "PUT"), dir / "missing.bin").value();
    EXPECT_EQ(run(missing), (Events{"complete -1100"}));
}

// Input stream over a string. read copies up to length bytes from the current offset and returns 0
// once all is read. open always succeeds, and error is always null.
class StringStream : public InputStream {
  public:
    explicit StringStream(std::string text) : text_(std::move(text)) {}
    bool open() override { return true; }
    long read(std::uint8_t* buffer, std::size_t length) override {
        // offset_ never passes text_.size(), so the subtraction cannot wrap.
        size_t n = std::min(length, text_.size() - offset_);
        std::memcpy(buffer, text_.data() + offset_, n);
        offset_ += n;
        return static_cast<long>(n);
    }
    void close() override {}
    ErrorPtr error() const override { return nullptr; }

  private:
    std::string text_;
    size_t offset_ = 0;
};

TEST_F(URLSessionTest, StreamedUploadAsksForItsBodyOnEverySend) {
    // The 307 keeps the body, so the session must ask for a fresh stream for the second send,
    // hence the two "stream" lines around the redirect.
    server.reply("/temporary", Reply::redirect("/stored", 307));
    server.reply("/stored", Reply::json("{}"));
    // Each call makes a new stream that reads from the start. Handing back the old one would
    // resend nothing.
    recorder->onNeedStream = [] { return std::make_shared<StringStream>("streamed body"); };
    auto task = open()->uploadTaskWithStreamedRequest(request("/temporary", "POST")).value();
    EXPECT_EQ(run(task), (Events{"challenge 127.0.0.1", "stream", "sent", "redirect 307", "stream",
                                 "sent", "response 200", "data", "complete"}));
    auto recorded = server.requests("/stored");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].body, "streamed body");
    // A stream's length is unknown beforehand, and the test expects the body to be sent chunked.
    EXPECT_EQ(recorded[0].header("Transfer-Encoding"), "chunked");
}

// A client that dies in the middle of a multipart body leaves the server a request cut short: the
// test server, like a real one, takes nothing of it.
TEST_F(URLSessionTest, TestServerRefusesAMultipartBodyCutShort) {
    bool routed = false;
    // routed records whether the handler ever ran for the cut request.
    server.route("/parts", [&routed](const test::RecordedRequest&) {
        routed = true;
        return Reply::json("{}");
    });
    class Failing : public StringStream {
      public:
        using StringStream::StringStream;
        long read(std::uint8_t* buffer, std::size_t length) override {
            long n = StringStream::read(buffer, length);
            // Returns the bytes while the text lasts, then -1 in place of the end of stream, so
            // the body never reaches a closing boundary.
            return n > 0 ? n : -1;  // the source breaks before the closing boundary
        }
        ErrorPtr error() const override { return posixError(EIO, "the source broke"); }
    };
    recorder->onNeedStream = [] {
        return std::make_shared<Failing>(
            "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
            "Content-Type: text/plain\r\n\r\nthe first half of the file");
    };
    UrlRequest cut = request("/parts", "POST");
    cut.setValue("multipart/form-data; boundary=XYZ", "Content-Type");
    auto task = open()->uploadTaskWithStreamedRequest(cut).value();
    run(task);
    // Only the presence of an error is checked, not its code.
    EXPECT_TRUE(task->error());
    // The server counts one cut-short request, records nothing under /parts, and never ran the
    // handler.
    EXPECT_TRUE(server.waitForCutShortRequests(1, 60s));
    EXPECT_TRUE(server.requests("/parts").empty());
    EXPECT_FALSE(routed);
}

TEST_F(URLSessionTest, RefusedResponseCancelsWithoutData) {
    server.reply("/a", Reply::json(R"({"big":"reply"})"));
    // Cancelled at the response: no "data" line, and the body stays empty.
    recorder->responseAnswer = URLSessionResponseDisposition::Cancel;
    auto task = open()->dataTask(request("/a")).value();
    EXPECT_EQ(run(task), (Events{"challenge 127.0.0.1", "response 200", "complete -999"}));
    EXPECT_TRUE(recorder->body.empty());
}

TEST_F(URLSessionTest, InvalidationWaitsForTasksThenRefusesNewOnes) {
    Reply slow = Reply::json("{}");
    // The 200 ms delay keeps the task running across getTasks and the invalidation.
    slow.delay = 200ms;
    server.reply("/slow", slow);
    open();
    auto task = session->dataTask(request("/slow")).value();
    task->resume();
    std::vector<URLSessionTaskPtr> listed;
    DispatchSemaphore got;
    // getTasks answers through a callback; the semaphore blocks until it has run, for at most 60
    // s.
    session->getTasks([&](auto data, auto upload, auto download) {
        listed = data;
        EXPECT_TRUE(upload.empty() && download.empty());
        got.signal();
    });
    ASSERT_TRUE(got.wait(60s));
    EXPECT_EQ(listed, std::vector<URLSessionTaskPtr>{task});
    // Running tasks may still finish; only new tasks are refused from here on.
    session->finishTasksAndInvalidate();
    // An invalidation can race with any caller: a task asked for later is refused with an error.
    ErrorPtr refused = session->dataTask(request("/slow")).error();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is(URLErrorDomain, URLErrorCancelled));
    ASSERT_TRUE(recorder->waitFor("invalid"));
    Events events = recorder->log();
    // A plain "complete" just before "invalid" shows the task ran to its end and was not
    // cancelled.
    EXPECT_EQ(events[events.size() - 2], "complete");
    EXPECT_EQ(events.back(), "invalid");
    // Once invalid, the session no longer holds its delegate.
    EXPECT_EQ(session->delegate(), nullptr);
}

// An invalidation or a cancel that lands the moment a task exists ends it at once, yet its
// completion waits until the task's setup has returned: whoever registers the task there hears
// how it ended, for every kind of task. The delegate queue runs events where they are posted, so a
// completion that did not wait would come inside the setup.
TEST_F(URLSessionTest, TaskEndedDuringItsSetupCompletesAfterTheSetup) {
    test::TempDir folder;
    test::writeFile(folder / "body", "b");
    using Make =
        std::function<Result<URLSessionTaskPtr>(URLSession&, const URLSession::TaskSetup&)>;
    // Five ways to make a task. Each one passes a setup callback that receives the new task before
    // the make call returns.
    const std::pair<const char*, Make> kinds[] = {
        {"data", [&](URLSession& s, auto& setup) { return s.dataTask(request("/a"), setup); }},
        {"upload data",
         [&](URLSession& s, auto& setup) { return s.uploadTask(request("/a"), Bytes{1}, setup); }},
        {"upload file",
         [&](URLSession& s, auto& setup) {
             return s.uploadTask(request("/a"), folder / "body", setup);
         }},
        {"upload stream",
         [&](URLSession& s, auto& setup) {
             return s.uploadTaskWithStreamedRequest(request("/a"), setup);
         }},
        {"download",
         [&](URLSession& s, auto& setup) { return s.downloadTask(request("/a"), setup); }},
    };
    for (const auto& [kind, make] : kinds) {
        for (bool invalidate : {false, true}) {
            SCOPED_TRACE(std::string(kind) + (invalidate ? ", invalidated" : ", cancelled"));
            auto recorder = std::make_shared<Recorder>();
            // DispatchQueue::immediate runs events where they are posted, so a completion that did
            // not wait would be logged before "set up".
            auto session = URLSession::make({}, recorder, DispatchQueue::immediate("events"));
            int setUps = 0;
            auto made = make(*session, [&](const URLSessionTaskPtr& task) {
                ++setUps;
                // Ends the task from inside its own setup, either by invalidating the whole
                // session or by cancelling the task alone.
                invalidate ? session->invalidateAndCancel() : task->cancel();
                recorder->add("set up");
            });
            ASSERT_TRUE(made);
            EXPECT_EQ(setUps, 1);
            // In the cancel cases this is what invalidates the session. In the invalidate cases it
            // repeats the call, and the log must still hold "invalid" only once.
            session->invalidateAndCancel();
            ASSERT_TRUE(recorder->waitFor("invalid"));
            // "set up" before "complete -999" shows the completion waited for the setup to return.
            EXPECT_EQ(recorder->log(), (Events{"set up", "complete -999", "invalid"}));
            EXPECT_EQ(recorder->completedTasks, std::vector<URLSessionTaskPtr>{*made});
            // Nothing is made, so nothing is set up, once the session is invalid.
            EXPECT_FALSE(make(*session, [&](const URLSessionTaskPtr&) { ++setUps; }));
            EXPECT_EQ(setUps, 1);
        }
    }
}

// The completion-handler tasks hand a refused task to their handler instead of using a null task.
TEST(URLSessionDataTasksTest, InvalidatedSessionFailsTheHandler) {
    // The session comes from the completion-handler helper, whose tasks report through a handler
    // and not through a delegate.
    auto session = URLSessionDataTasks::makeSession();
    // An unfinished task holds the invalidating session, and with it its delegate.
    auto held = session->dataTask(UrlRequest(*Url::parse("https://127.0.0.1/"))).value();
    session->finishTasksAndInvalidate();
    std::promise<ErrorPtr> failed;
    // The refused request returns a null task and reports its error through the handler, with no
    // body.
    URLSessionTaskPtr task = URLSessionDataTasks::dataTask(
        session, UrlRequest(*Url::parse("https://127.0.0.1/")),
        [&](const std::optional<Bytes>& body, const HttpResponsePtr&, const ErrorPtr& error) {
            EXPECT_FALSE(body);
            failed.set_value(error);
        });
    EXPECT_EQ(task, nullptr);
    auto answer = failed.get_future();
    // The handler may run on another thread, so the test waits on the promise for up to 60 s.
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    ErrorPtr error = answer.get();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(URLErrorDomain, URLErrorCancelled));
    // Cancelling the held task lets the pending invalidation finish.
    held->cancel();
}

TEST_F(URLSessionTest, InvalidateAndCancelCancelsRunningTasks) {
    Reply stall = Reply::json("{}");
    stall.stallBeforeHead = true;
    server.reply("/slow", stall);
    open();
    // The server stalls before its head, so the task is running and has no response when the
    // session is invalidated.
    session->dataTask(request("/slow")).value()->resume();
    ASSERT_TRUE(server.waitForRequests(1, 60s));
    session->invalidateAndCancel();
    ASSERT_TRUE(recorder->waitFor("invalid"));
    // Only the challenge, the cancel's completion and "invalid": no response line, since the
    // server never answered.
    EXPECT_EQ(recorder->log(), (Events{"challenge 127.0.0.1", "complete -999", "invalid"}));
    server.releaseStalls();
}

TEST_F(URLSessionTest, ResumeAndSuspendTellTheHookOnlyOnChange) {
    std::vector<std::string> transitions;
    std::mutex mutex;
    // The hook is process-wide, so the test removes it before returning.
    setURLSessionTaskTransitionHook([&](const URLSessionTaskPtr&, URLSessionTaskTransition t) {
        std::lock_guard lock(mutex);
        transitions.push_back(t == URLSessionTaskTransition::Resume ? "resume" : "suspend");
    });
    Reply stall = Reply::json("{}");
    stall.stallBeforeHead = true;
    server.reply("/slow", stall);
    auto task = open()->dataTask(request("/slow")).value();
    // On a new, already suspended task: suspend, resume, resume, suspend, suspend, resume. Only
    // changes are reported, so three transitions.
    task->suspend();
    task->resume();
    task->resume();
    task->suspend();
    task->suspend();
    task->resume();
    EXPECT_EQ(transitions, (std::vector<std::string>{"resume", "suspend", "resume"}));
    setURLSessionTaskTransitionHook(nullptr);
    server.releaseStalls();
}

// A delegate slower than the network holds the transfer back (memory stays bounded) and a
// suspended task moves no bytes; either way the body arrives whole and in order.
TEST_F(URLSessionTest, SlowDelegateAndSuspensionLoseNothing) {
    class Slow : public Recorder {
      public:
        // The 20 ms sleep per chunk makes the delegate slower than the local network. backlog
        // keeps the largest gap seen between bytes received by the task and bytes delivered so
        // far.
        void didReceiveData(URLSession& s, const URLSessionTaskPtr& t, const Bytes& d) override {
            std::this_thread::sleep_for(20ms);
            Recorder::didReceiveData(s, t, d);
            std::lock_guard lock(mutex);
            backlog = std::max<std::int64_t>(backlog, t->countOfBytesReceived() - body.size());
        }
        std::int64_t backlog = 0;
    };
    auto slow = std::make_shared<Slow>();
    slow->anchors = recorder->anchors;
    // The subclass takes over as the fixture's delegate before open() passes it to the session.
    recorder = slow;
    Reply big;
    big.generatedLength = 24 << 20;
    big.contentType = "application/octet-stream";
    server.reply("/big", big);
    auto task = open()->dataTask(request("/big")).value();
    task->resume();
    // Waits until some bytes have arrived, so the suspend lands mid-transfer.
    ASSERT_TRUE(runMainUntil([&] { return task->countOfBytesReceived() > 0; }, 60s));
    task->suspend();
    // The delegate catches up with what was received; were the transfer still running, that could
    // only happen at its end, as the delegate is slower than the network.
    ASSERT_TRUE(runMainUntil(
        [&] {
            std::lock_guard lock(slow->mutex);
            // Equal sizes mean the delegate has delivered everything the task received.
            return static_cast<std::int64_t>(slow->body.size()) == task->countOfBytesReceived();
        },
        120s));
    // Fewer than all 24 MiB received, while the task stays suspended, shows no bytes moved during
    // the suspension.
    EXPECT_LT(task->countOfBytesReceived(), 24 << 20);
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletion(60s));
    EXPECT_EQ(recorder->log().back(), "complete");
    EXPECT_TRUE(recorder->body == QuarraTestServer::generatedBody(24 << 20))
        << recorder->body.size();
    // A backlog under 10 MiB on a 24 MiB body shows the transfer was held back near the delegate's
    // pace.
    EXPECT_LT(slow->backlog, 10 << 20);
}

// ---- Resume data

class URLSessionResume : public URLSessionTest {
  protected:
    // The file is 1 MiB. Half is 262144 bytes, the offset that appears in the resume lines and the
    // Range header.
    static constexpr std::int64_t Length = 1 << 20;
    static constexpr std::int64_t Half = 256 * 1024;

    // The entity tag goes into the ETag header for If-Range. stall stops the reply after Half
    // bytes, so a download can be cancelled at a known offset.
    static Reply file(const std::string& entityTag, bool stall) {
        Reply r;
        r.generatedLength = Length;
        r.contentType = "application/octet-stream";
        r.headers.emplace_back("ETag", entityTag);
        if (stall) {
            r.stallAfter = Half;
        }
        return r;
    }
    // Cancels a download of /file half-way and hands back its resume data.
    Bytes cancelHalfWay() {
        server.reply("/file", file("\"v1\"", true));
        UrlRequest get = request("/file");
        // This Authorization value must not appear anywhere in the resume data.
        get.setValue("Bearer not-for-resume-data", "Authorization");
        auto task = open()->downloadTask(get).value();
        task->resume();
        // Waits until Half bytes are written, so the partial file holds exactly the stalled
        // amount.
        EXPECT_TRUE(recorder->waitForWritten(Half));
        std::promise<Result<Bytes>> produced;
        // The resume data arrives through a callback; the promise lets the test wait up to 10 s
        // for it.
        task->cancelByProducingResumeData([&](Result<Bytes> data) { produced.set_value(data); });
        auto future = produced.get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        Result<Bytes> data = future.get();
        // The cancel also completes the task, and that completion is awaited before the stall is
        // released.
        EXPECT_TRUE(recorder->waitForCompletion());
        server.releaseStalls();
        EXPECT_TRUE(data.ok()) << (data.ok() ? "" : data.error()->description());
        // On failure an empty Bytes is returned, and the test has already been marked failed.
        return data.valueOr({});
    }
    static Json document(const Bytes& data) {
        // Used only on resume data expected to be JSON; the parse result is dereferenced
        // unchecked.
        return *parseJson(std::string(data.begin(), data.end()));
    }
    static Bytes bytes(const Json& document) {
        std::string text = document.dump();
        return Bytes(text.begin(), text.end());
    }
    // Runs a download made from resume data to its end.
    Events resume(const Bytes& data) {
        {
            // Cleared so that run waits for the resumed task and the log holds only its events.
            std::lock_guard lock(recorder->mutex);
            recorder->completedTasks.clear();
            recorder->events.clear();
        }
        Result<URLSessionTaskPtr> task = session->downloadTaskWithResumeData(data);
        EXPECT_TRUE(task.ok());
        Events events = task.ok() ? run(*task) : Events{};
        // Whether a new connection is needed is not the point here.
        std::erase_if(events, [](const std::string& e) { return e.rfind("challenge", 0) == 0; });
        return events;
    }
};

TEST_F(URLSessionResume, CancelledDownloadGoesOnFromItsBytesWithRangeAndIfRange) {
    Bytes data = cancelHalfWay();
    std::string text(data.begin(), data.end());
    // The raw resume data holds no trace of the request's Authorization value.
    EXPECT_EQ(text.find("not-for-resume-data"), std::string::npos);
    std::filesystem::path partial = document(data)["file"].get<std::string>();
    struct stat info {};
    ASSERT_EQ(::stat(partial.c_str(), &info), 0);
    // The partial file holds exactly Half bytes and is readable and writable by its owner only.
    EXPECT_EQ(info.st_size, Half);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    server.clearRequests();
    server.reply("/file", file("\"v1\"", false));
    // The resume line carries Half, and "written" ends at the full Length, counting the half kept
    // on disk.
    EXPECT_EQ(resume(data), (Events{"resume 262144", "written", "finished", "complete"}));
    EXPECT_TRUE(recorder->body == QuarraTestServer::generatedBody(Length));
    EXPECT_EQ(recorder->written, Length);
    EXPECT_EQ(recorder->expectedToWrite, Length);
    auto sent = server.requests("/file");
    ASSERT_EQ(sent.size(), 1u);
    // Range asks for the bytes from Half on. If-Range carries the entity tag, so the server sends
    // the rest only if the file is unchanged.
    EXPECT_EQ(sent[0].header("Range"), "bytes=262144-");
    EXPECT_EQ(sent[0].header("If-Range"), "\"v1\"");
    // The partial file is removed once the resumed download has used it.
    EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST_F(URLSessionResume, ChangedResourceStartsOver) {
    Bytes data = cancelHalfWay();
    // A new entity tag means the file changed: no "resume" line, and the whole Length is written
    // from the start.
    server.reply("/file", file("\"v2\"", false));
    EXPECT_EQ(resume(data), (Events{"written", "finished", "complete"}));
    EXPECT_TRUE(recorder->body == QuarraTestServer::generatedBody(Length));
    EXPECT_EQ(recorder->written, Length);
}

TEST_F(URLSessionResume, HostileOrStaleResumeDataIsAClearError) {
    Bytes good = cancelHalfWay();
    Json valid = document(good);
    std::filesystem::path partial = valid["file"].get<std::string>();
    // A file of ours in every way but its length, and a link to one.
    std::filesystem::path grown = partial.string() + "-grown";
    std::filesystem::copy_file(partial, grown);
    std::ofstream(grown, std::ios::app) << "more";
    std::filesystem::path link = partial.string() + "-link";
    std::filesystem::create_symlink(partial, link);

    // Returns the valid document with one key replaced, so each case changes exactly one thing.
    auto with = [&](const std::string& key, Json value) {
        Json changed = valid;
        changed[key] = std::move(value);
        return bytes(changed);
    };
    struct Case {
        const char* what;
        Bytes data;
        long code;
    };
    // Decoding problems share one code and problems with the partial file share another; each case
    // is tagged with its expected code.
    std::vector<Case> cases = {
        {"empty", {}, URLErrorCannotDecodeRawData},
        {"not JSON", toBytes("\x01\x02garbage"), URLErrorCannotDecodeRawData},
        {"deeply nested", toBytes(std::string(100, '[')), URLErrorCannotDecodeRawData},
        {"other format", with("format", "plist"), URLErrorCannotDecodeRawData},
        {"later version", with("version", 2), URLErrorCannotDecodeRawData},
        {"no URL", with("url", "file:///etc/passwd"), URLErrorCannotDecodeRawData},
        {"negative offset", with("offset", -5), URLErrorCannotDecodeRawData},
        {"offset as text", with("offset", "262144"), URLErrorCannotDecodeRawData},
        {"header injection", with("headers", Json{{"X-A", "1\r\nX-B: 2"}}),
         URLErrorCannotDecodeRawData},
        {"no validator", with("entityTag", ""), URLErrorCannotDecodeRawData},
        {"file elsewhere", with("file", "/etc/passwd"), URLErrorFileDoesNotExist},
        {"path with dots",
         with("file", partial.parent_path().string() + "/../" + partial.filename().string()),
         URLErrorFileDoesNotExist},
        {"file changed", with("file", grown.string()), URLErrorFileDoesNotExist},
        {"symbolic link", with("file", link.string()), URLErrorFileDoesNotExist},
        {"file gone", with("file", partial.string() + "-gone"), URLErrorFileDoesNotExist},
    };
    // Each case must be refused when the task is made. The assertion stops at the first case that
    // is accepted.
    for (const Case& c : cases) {
        Result<URLSessionTaskPtr> task = session->downloadTaskWithResumeData(c.data);
        ASSERT_FALSE(task.ok()) << c.what;
        EXPECT_EQ(task.error()->code(), c.code) << c.what;
    }
    std::filesystem::remove(grown);
    std::filesystem::remove(link);
    // The good data still works after all that.
    server.reply("/file", file("\"v1\"", false));
    EXPECT_EQ(resume(good).back(), "complete");
    EXPECT_TRUE(recorder->body == QuarraTestServer::generatedBody(Length));
}

TEST_F(URLSessionResume, NoResumeDataWithoutAValidatorOrATransfer) {
    Reply plain = file("\"v1\"", true);
    // Clearing the headers drops the ETag, leaving the reply without a validator.
    plain.headers.clear();
    server.reply("/plain", plain);
    auto task = open()->downloadTask(request("/plain")).value();
    task->resume();
    ASSERT_TRUE(recorder->waitForWritten(Half));
    std::promise<Result<Bytes>> noValidator;
    task->cancelByProducingResumeData([&](Result<Bytes> data) { noValidator.set_value(data); });
    // Without a validator there is no resume data. The future is read with no timeout.
    EXPECT_FALSE(noValidator.get_future().get().ok());
    ASSERT_TRUE(recorder->waitForCompletion());
    server.releaseStalls();

    // A task that was never resumed has transferred nothing, so it gives no resume data either.
    auto unstarted = session->downloadTask(request("/plain")).value();
    std::promise<Result<Bytes>> never;
    unstarted->cancelByProducingResumeData([&](Result<Bytes> data) { never.set_value(data); });
    EXPECT_FALSE(never.get_future().get().ok());
    std::promise<Result<Bytes>> ended;
    // Asking again on the task that has already ended fails as well.
    task->cancelByProducingResumeData([&](Result<Bytes> data) { ended.set_value(data); });
    EXPECT_FALSE(ended.get_future().get().ok());
}

// ---- Data tasks that become downloads

// The body kept back while the delegate decides is larger than what is kept before the transfer
// waits, so the whole way (kept, paused, written on) is taken.
TEST_F(URLSessionTest, DataTaskBecomesADownloadWithItsWholeBody) {
    Reply file;
    file.generatedLength = 3 << 20;
    file.contentType = "application/octet-stream";
    server.reply("/file", file);
    // Both settings are needed: the delegate allows the change and then answers BecomeDownload.
    recorder->turnsIntoDownloads = true;
    recorder->responseAnswer = URLSessionResponseDisposition::BecomeDownload;
    auto data = open()->dataTask(request("/file")).value();
    EXPECT_EQ(run(data), (Events{"challenge 127.0.0.1", "response 200", "became download",
                                 "written", "finished", "complete"}));
    EXPECT_TRUE(recorder->body == QuarraTestServer::generatedBody(3 << 20));
    EXPECT_FALSE(std::filesystem::exists(recorder->downloadPath));
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->completedTasks.size(), 1u);
    // The only completion belongs to the new download task, which has its own identifier and all 3
    // MiB. The data task reads Completed without a completion of its own.
    const URLSessionTaskPtr& download = recorder->completedTasks[0];
    EXPECT_TRUE(download->isDownloadTask());
    EXPECT_NE(download->taskIdentifier(), data->taskIdentifier());
    EXPECT_EQ(download->countOfBytesReceived(), 3 << 20);
    EXPECT_EQ(data->state(), URLSessionTaskState::Completed);
}

TEST_F(URLSessionTest, BecomeDownloadFromADelegateThatDidNotSaySoCancels) {
    server.reply("/small", Reply::json("{}"));
    // BecomeDownload from a delegate that left turnsIntoDownloads false ends with the cancel code.
    recorder->responseAnswer = URLSessionResponseDisposition::BecomeDownload;
    EXPECT_EQ(run(open()->dataTask(request("/small")).value()),
              (Events{"challenge 127.0.0.1", "response 200", "complete -999"}));
}

// ---- Response cache

TEST_F(URLSessionTest, CacheServesFreshRepliesFromMemoryAndRevalidatesStaleOnes) {
    URLSessionConfiguration configuration;
    // A cache with 1 MiB of memory, given to the session through its configuration.
    configuration.urlCache = URLCache::make(1 << 20);
    open(configuration);
    // How the second fetch of each path is expected to be served.
    enum class Second { FromMemory, Revalidated, FromNetwork };
    struct Case {
        std::string path;
        std::string cacheControl;
        bool refused = false;
        Second second;
    };
    std::vector<Case> cases = {
        {"/fresh", "max-age=60", false, Second::FromMemory},
        {"/private", "private, max-age=60", false, Second::FromMemory},
        {"/stale", "max-age=0", false, Second::Revalidated},
        {"/no-cache", "no-cache, max-age=60", false, Second::Revalidated},
        {"/no-store", "no-store, max-age=60", false, Second::FromNetwork},
        {"/refused", "max-age=60", true, Second::FromNetwork},
    };
    std::size_t completions = 0;
    // Clears the body, waits for one more completion than before, and returns what was delivered.
    // Every second fetch must also report status 200.
    auto fetch = [&](const std::string& path) {
        {
            std::lock_guard lock(recorder->mutex);
            recorder->body.clear();
        }
        auto task = session->dataTask(request(path)).value();
        task->resume();
        EXPECT_TRUE(recorder->waitForCompletions(++completions));
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(task->response()->statusCode, 200) << path;
        return recorder->body;
    };
    for (const Case& c : cases) {
        Reply first = Reply::json(R"({"v":1})");
        // Every first reply carries ETag "e1", so revalidation can send If-None-Match.
        first.headers = {{"Cache-Control", c.cacheControl}, {"ETag", "\"e1\""}};
        Reply second = Reply::json(R"({"v":2})");
        // In revalidated cases the server answers the second request with an empty 304. The task
        // still reports 200 with the cached body.
        if (c.second == Second::Revalidated) {
            second = Reply::json("", 304);
            second.headers = {{"ETag", "\"e1\""}};
        }
        server.replies(c.path, {first, second});
        // Only the "/refused" case declines to cache, so its second fetch must go to the network.
        recorder->refuseCaching = c.refused;
        EXPECT_EQ(fetch(c.path), R"({"v":1})") << c.path;
        EXPECT_EQ(fetch(c.path), c.second == Second::FromNetwork ? R"({"v":2})" : R"({"v":1})")
            << c.path;
        auto sent = server.requests(c.path);
        // Fresh entries take one request in all; the other cases send a second one.
        ASSERT_EQ(sent.size(), c.second == Second::FromMemory ? 1u : 2u) << c.path;
        // Only a revalidation sends If-None-Match, carrying the stored entity tag.
        EXPECT_EQ(sent.back().header("If-None-Match"),
                  c.second == Second::Revalidated ? "\"e1\"" : "")
            << c.path;
    }
    // Memory usage above zero shows that the cached entries were stored in memory.
    EXPECT_GT(configuration.urlCache->currentMemoryUsage(), 0u);

    UrlRequest offline = request("/never-fetched");
    // ReturnCacheDataDontLoad on a path never fetched must fail without sending anything.
    offline.cachePolicy = UrlRequestCachePolicy::ReturnCacheDataDontLoad;
    auto task = session->dataTask(offline).value();
    task->resume();
    ASSERT_TRUE(recorder->waitForCompletions(++completions));
    EXPECT_EQ(task->error()->code(), URLErrorResourceUnavailable);
    EXPECT_TRUE(server.requests("/never-fetched").empty());
}

// ---- Cookies

TEST_F(URLSessionTest, CookiesAreSharedByAllSessionsInMemoryUnlessDeclined) {
    // The cookie storage is shared across sessions, so it is emptied first to keep other tests'
    // cookies out.
    HTTPCookieStorage::removeAllCookies();
    Reply login = Reply::json("{}");
    login.headers.emplace_back("Set-Cookie", "sid=abc123; Path=/; Secure; HttpOnly");
    server.reply("/login", login);
    server.reply("/page", Reply::json("{}"));
    run(open()->dataTask(request("/login")).value());

    auto other = std::make_shared<Recorder>();
    other->anchors = recorder->anchors;
    URLSessionConfiguration declining;
    declining.httpShouldSetCookies = false;
    // Same Recorder, two sessions: one with default settings, and one whose configuration declines
    // to set cookies.
    auto otherSession = URLSession::make({}, other);
    auto decliningSession = URLSession::make(declining, other);
    UrlRequest noCookies = request("/page?request-declines");
    // This request declines cookies itself, on the session that otherwise sends them.
    noCookies.httpShouldHandleCookies = false;
    for (const auto& task : {otherSession->dataTask(request("/page?other-session")).value(),
                             decliningSession->dataTask(request("/page?session-declines")).value(),
                             otherSession->dataTask(noCookies).value()}) {
        task->resume();
    }
    ASSERT_TRUE(other->waitForCompletions(3));
    // After everything is removed, the next request on the same session carries no cookie.
    HTTPCookieStorage::removeAllCookies();
    otherSession->dataTask(request("/page?removed")).value()->resume();
    ASSERT_TRUE(other->waitForCompletions(4));
    otherSession->invalidateAndCancel();
    decliningSession->invalidateAndCancel();

    std::map<std::string, std::string> cookies;
    for (const auto& r : server.requests("/page")) {
        // The query names each request. A missing header reads as empty, so all four are compared
        // at once.
        cookies[r.query] = r.header("Cookie");
    }
    EXPECT_EQ(cookies, (std::map<std::string, std::string>{{"other-session", "sid=abc123"},
                                                           {"session-declines", ""},
                                                           {"request-declines", ""},
                                                           {"removed", ""}}));
}

// A process that opens a background session, starts a transfer and ends mid-way (forked, so the
// test can go on as the next process).
class URLSessionBackground : public ::testing::Test {
  protected:
    URLSessionConfiguration configuration() {
        // Every process uses the same identifier and storage directory, so each new session finds
        // what the earlier ones left.
        auto c = URLSessionConfiguration::backgroundSessionConfiguration("test.background");
        c.backgroundStorageDirectory = folder.path();
        // Authorization is left off the stored request, and the next process sets "renewed" on
        // each adopted request. A test's own prepare replaces that setting.
        if (keepsUntilForgotten) {
            c.keepsCompletedTasksUntilForgotten = true;
            c.headerFieldsNotKept = {"authorization"};
            c.prepareAdoptedRequest = [](std::uint64_t, URLSessionTaskKind, bool,
                                         UrlRequest& request) {
                request.setValue("renewed", "Authorization");
                return URLSessionConfiguration::AdoptedTaskDecision{};
            };
        }
        if (prepare) {
            c.prepareAdoptedRequest = prepare;
        }
        return c;
    }
    // fork() copies only the calling thread; with other threads about, the child could inherit a
    // lock held for ever. ctest runs every case in a process of its own.
    static bool alone() {
        // /proc/self/task has one entry per thread, so a count of one means no other thread
        // exists.
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator()) == 1;
    }
    // Forks before any thread exists; the child waits for the server's URL, runs `start` on a
    // fresh session and exits with its result without any clean-up.
    void fork(std::function<int(URLSession&, Recorder&, const Url&)> start) {
        int fds[2];
        // The pipe carries the server's URL to the child. The server is made after the fork, so
        // the child blocks on read until the parent writes it.
        ASSERT_EQ(pipe(fds), 0);
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[1]);
            char line[128] = {};
            // Reads at most 127 bytes, leaving a terminating zero. End of file or an error exits
            // with 2.
            if (read(fds[0], line, sizeof line - 1) <= 0) {
                _exit(2);
            }
            auto recorder = std::make_shared<Recorder>();
            // The child has no anchors, so it accepts every server trust outright.
            recorder->challengeAnswer = AuthChallengeDisposition::UseCredential;
            auto session = URLSession::make(configuration(), recorder);
            // _exit skips destructors and exit handlers, so the session is never invalidated and
            // its transfers end with the process.
            _exit(start(*session, *recorder, *Url::parse(line)));
        }
        close(fds[0]);
        toChild = fds[1];
    }
    // Hands the child its URL and waits for it to end.
    void runChild(const Url& url) {
        // The whole URL must go out in one write. Closing the pipe afterwards leaves the child
        // nothing more to read.
        ASSERT_EQ(write(toChild, url.string().data(), url.string().size()),
                  static_cast<ssize_t>(url.string().size()));
        close(toChild);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must exit normally with 0; any other code comes from a check that failed in
        // the child.
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
    // The next process: opens the session, lists what it adopted and waits until it has delivered
    // everything.
    std::vector<URLSessionTaskPtr> reopen() {
        // The same configuration as the child's, with this process's Recorder as delegate.
        session = URLSession::make(configuration(), recorder);
        std::vector<URLSessionTaskPtr> adopted;
        DispatchSemaphore listed;
        // All adopted tasks are gathered in one list: data, then uploads, then downloads.
        session->getTasks([&](auto data, auto upload, auto download) {
            adopted = data;
            adopted.insert(adopted.end(), upload.begin(), upload.end());
            adopted.insert(adopted.end(), download.begin(), download.end());
            listed.signal();
        });
        EXPECT_TRUE(listed.wait(60s));
        // "background done" is the Recorder's line for the session having finished the events left
        // for it.
        EXPECT_TRUE(recorder->waitFor("background done"))
            << ::testing::PrintToString(recorder->log());
        return adopted;
    }
    // Delivered once: yet another process finds nothing left.
    void expectNothingLeft() {
        // Lets this process's session finish its tasks and become invalid before a third one
        // looks.
        session->finishTasksAndInvalidate();
        ASSERT_TRUE(recorder->waitFor("invalid"));
        auto again = std::make_shared<Recorder>();
        auto third = URLSession::make(configuration(), again);
        ASSERT_TRUE(again->waitFor("background done"));
        // The third session reports only "background done": nothing was left to deliver.
        EXPECT_EQ(again->log(), (Events{"background done"}));
        third->invalidateAndCancel();
    }

    bool keepsUntilForgotten = false;
    decltype(URLSessionConfiguration::prepareAdoptedRequest) prepare;
    test::TempDir folder;
    pid_t child = -1;
    int toChild = -1;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<URLSession> session;
};

// The download goes on with a Range request for what the first process did not get.
TEST_F(URLSessionBackground, NextProcessResumesAnInterruptedDownload) {
    if (!alone()) {
        GTEST_SKIP() << "needs a process of its own";
    }
    fork([](URLSession& session, Recorder& recorder, const Url& url) {
        auto task = session.downloadTask(UrlRequest(url)).value();
        task->setTaskDescription("interrupted");
        task->resume();
        // The child returns once 256 KiB are written. It exits with 0 only if this was task 1, the
        // first task of a fresh session.
        recorder.waitForWritten(256 * 1024);
        return task->taskIdentifier() == 1 ? 0 : 3;
    });
    QuarraTestServer server;
    server.trustAuthority();
    Reply first;
    first.generatedLength = 1 << 20;
    first.contentType = "application/octet-stream";
    first.headers.emplace_back("ETag", "\"v1\"");
    first.stallAfter = 256 * 1024;
    // The same reply without a stall, served to the second request for the file.
    Reply rest = first;
    rest.stallAfter.reset();
    server.replies("/file", {first, rest});
    runChild(server.url("/file"));

    auto adopted = reopen();
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_TRUE(adopted[0]->isDownloadTask());
    EXPECT_EQ(adopted[0]->taskIdentifier(), 1u);
    EXPECT_EQ(adopted[0]->taskDescription(), "interrupted");
    // A challenge because this process opens its own connection, then a resume from the 262144
    // bytes the child wrote.
    EXPECT_EQ(recorder->log(), (Events{"challenge 127.0.0.1", "resume 262144", "written",
                                       "finished", "complete", "background done"}));
    EXPECT_TRUE(recorder->body == QuarraTestServer::generatedBody(1 << 20))
        << recorder->body.size();
    // The resumed request gets a 206 partial reply.
    EXPECT_EQ(adopted[0]->response()->statusCode, 206);
    auto requests = server.requests("/file");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=262144-");
    EXPECT_EQ(requests[1].header("If-Range"), "\"v1\"");
    expectNothingLeft();
    // Still two requests: the third session sent nothing.
    EXPECT_EQ(server.requests("/file").size(), 2u);
    server.releaseStalls();
}

// The upload is sent again from its file; a finished one whose completion never reached a delegate
// is delivered by the next process without being sent again.
TEST_F(URLSessionBackground, NextProcessRestartsAnUploadAndRedeliversAFinishedOne) {
    if (!alone()) {
        GTEST_SKIP() << "needs a process of its own";
    }
    std::string content = QuarraTestServer::generatedBody(300 * 1024);
    test::writeFile(folder / "body.bin", content);
    std::filesystem::path body = folder / "body.bin";
    fork([body](URLSession& session, Recorder& recorder, const Url& url) {
        UrlRequest put(url);
        put.httpMethod = "PUT";
        // Finishes in the child, but the child ends before its delegate has taken the completion.
        recorder.holdCompletions = true;
        auto done = session.uploadTask(put, body).value();
        // The second upload goes to /slow, where the server stalls before its head, so it is still
        // unfinished when the child exits.
        put.url = url.resolve("/slow").value();
        auto slow = session.uploadTask(put, body).value();
        slow->resume();
        // The slow upload must be fully sent before the other starts, so the child exits with one
        // task sent but unanswered.
        if (!recorder.waitForSent(300 * 1024)) {
            return 3;
        }
        done->resume();
        if (!recorder.waitForCompletions(1)) {
            return 4;
        }
        // The finished upload must read Completed before the child exits.
        return done->state() == URLSessionTaskState::Completed ? 0 : 5;
    });
    QuarraTestServer server;
    server.trustAuthority();
    Reply stall = Reply::json(R"({"stored":true})");
    stall.stallBeforeHead = true;
    // The first /slow request stalls, and the second, sent again by the next process, is answered.
    server.replies("/slow", {stall, Reply::json(R"({"stored":true})")});
    server.reply("/upload", Reply::json(R"({"stored":true})"));
    runChild(server.url("/upload"));
    server.releaseStalls();

    auto adopted = reopen();
    ASSERT_EQ(adopted.size(), 2u);
    EXPECT_TRUE(adopted[0]->isUploadTask() && adopted[1]->isUploadTask());
    {
        std::lock_guard lock(recorder->mutex);
        ASSERT_EQ(recorder->completedTasks.size(), 2u);
        for (const URLSessionTaskPtr& task : recorder->completedTasks) {
            EXPECT_EQ(task->error(), nullptr);
            EXPECT_EQ(task->response()->statusCode, 200);
        }
    }
    // /upload was sent only once, so the finished upload was delivered without being sent again.
    // /slow was sent a second time, with the whole file.
    EXPECT_EQ(server.requests("/upload").size(), 1u);
    auto slow = server.requests("/slow");
    ASSERT_EQ(slow.size(), 2u);
    EXPECT_TRUE(slow[1].body == content);
    expectNothingLeft();
}

// A session that keeps completed tasks until told to forget them delivers a finished upload again
// in the next process, with its reply, and never writes a credential to disk (neither the
// request's nor a cookie the reply set): the next process sets it again on the upload it sends
// anew.
TEST_F(URLSessionBackground, KeptCompletionCarriesItsReplyAndNoCredential) {
    if (!alone()) {
        GTEST_SKIP() << "needs a process of its own";
    }
    keepsUntilForgotten = true;
    test::writeFile(folder / "body.bin", QuarraTestServer::generatedBody(64 * 1024));
    std::filesystem::path body = folder / "body.bin";
    fork([body](URLSession& session, Recorder& recorder, const Url& url) {
        UrlRequest put(url);
        put.httpMethod = "PUT";
        // Neither this value nor the cookie the reply sets may reach the storage directory.
        put.setValue("secret-session", "Authorization");
        auto done = session.uploadTask(put, body).value();
        put.url = url.resolve("/slow").value();
        auto slow = session.uploadTask(put, body).value();
        slow->resume();
        if (!recorder.waitForSent(64 * 1024)) {
            return 3;
        }
        done->resume();
        // Heard here; only forgetTask would let the session drop it.
        return recorder.waitForCompletions(1) ? 0 : 4;
    });
    QuarraTestServer server;
    server.trustAuthority();
    Reply stall = Reply::json(R"({"stored":"slow"})");
    stall.stallBeforeHead = true;
    server.replies("/slow", {stall, Reply::json(R"({"stored":"slow"})")});
    Reply first = Reply::json(R"({"stored":"first"})");
    first.headers.emplace_back("Set-Cookie", "sid=secret-cookie; Path=/; Secure; HttpOnly");
    server.reply("/upload", first);
    runChild(server.url("/upload"));
    server.releaseStalls();
    // Scans every file the child left in the storage directory for either secret.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        for (const char* secret : {"secret-session", "secret-cookie"})
            EXPECT_EQ(test::readFile(entry.path()).find(secret), std::string::npos)
                << secret << " in " << entry.path();
    }

    auto adopted = reopen();
    ASSERT_EQ(adopted.size(), 2u);
    {
        std::lock_guard lock(recorder->mutex);
        // Both replies' bodies reach this process's delegate, appended into the one body string.
        EXPECT_NE(recorder->body.find(R"({"stored":"first"})"), std::string::npos);
        EXPECT_NE(recorder->body.find(R"({"stored":"slow"})"), std::string::npos);
    }
    EXPECT_EQ(server.requests("/upload").size(), 1u);
    auto slow = server.requests("/slow");
    ASSERT_EQ(slow.size(), 2u);
    // The resent upload carries the value that prepareAdoptedRequest set, since authorization was
    // not stored.
    EXPECT_EQ(slow[1].header("authorization"), "renewed");
    for (const URLSessionTaskPtr& task : adopted) {
        // Forgetting each kept task lets the next session find nothing left.
        session->forgetTask(task->taskIdentifier());
    }
    expectNothingLeft();
}

// A decision that takes long is taken off the thread that opens the session, and the task is not
// sent before it answers. Then the task is sent, ended with the error given, or held: left on disk
// for the next process, while this one's background events still end.
TEST_F(URLSessionBackground, ADecisionTakenLaterSendsEndsOrHoldsTheTask) {
    if (!alone()) {
        GTEST_SKIP() << "needs a process of its own";
    }
    const std::vector<std::string> paths = {"/send", "/end", "/hold"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Of growing sizes, so the child can wait for each to be sent whole.
        test::writeFile(folder / ("body" + std::to_string(i)), std::string(1000 * (i + 1), 'b'));
    }
    // The sizes are 1000, 2000 and 3000 bytes. The child waits for each to be sent before starting
    // the next, so an earlier total never satisfies a later wait.
    fork([paths, dir = folder.path()](URLSession& session, Recorder& recorder, const Url& url) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            UrlRequest put(url.resolve(paths[i]).value());
            put.httpMethod = "PUT";
            session.uploadTask(put, dir / ("body" + std::to_string(i))).value()->resume();
            if (!recorder.waitForSent(static_cast<std::int64_t>(1000 * (i + 1)))) {
                return 3;
            }
        }
        return 0;
    });
    QuarraTestServer server;
    server.trustAuthority();
    Reply stall = Reply::json(R"({"stored":true})");
    stall.stallBeforeHead = true;
    for (const std::string& path : paths) {
        server.replies(path, {stall, Reply::json(R"({"stored":true})")});
    }
    runChild(server.url("/"));
    // All three requests have arrived and stalled before the stalls are released.
    ASSERT_TRUE(server.waitForRequests(paths.size(), 60s));
    server.releaseStalls();

    const auto opener = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::string> decided;
    // Only decision.later is set, so the decision is taken by a later call. That call records the
    // path, whether it ran on the opening thread, and whether the request had already been sent
    // again.
    prepare = [&](std::uint64_t, URLSessionTaskKind, bool, UrlRequest& request) {
        URLSessionConfiguration::AdoptedTaskDecision decision;
        decision.later = [&, path = request.url.path()] {
            URLSessionConfiguration::AdoptedTaskDecision answer;
            answer.hold = path == "/hold";
            if (path == "/end") {
                answer.end = Error::make("test", 7, "the body was damaged");
            }
            std::lock_guard lock(mutex);
            // Either suffix would show the decision ran on the opening thread or after the task
            // was sent; the expected list has neither.
            decided.push_back(path + (std::this_thread::get_id() == opener ? " here" : "") +
                              (server.requests(path).size() > 1 ? " after it was sent" : ""));
            return answer;
        };
        return decision;
    };
    reopen();
    {
        std::lock_guard lock(mutex);
        std::sort(decided.begin(), decided.end());
        EXPECT_EQ(decided, (std::vector<std::string>{"/end", "/hold", "/send"}));
    }
    {
        std::lock_guard lock(recorder->mutex);
        // Two completions: /send succeeds, /end carries the error given, and /hold does not
        // complete in this process.
        ASSERT_EQ(recorder->completedTasks.size(), 2u);
        for (const URLSessionTaskPtr& task : recorder->completedTasks) {
            if (task->originalRequest().url.path() == "/end") {
                ASSERT_TRUE(task->error());
                EXPECT_EQ(task->error()->code(), 7);
            } else {
                EXPECT_EQ(task->error(), nullptr);
                EXPECT_EQ(task->response()->statusCode, 200);
            }
        }
    }
    // Only /send was sent again; /end and /hold were not.
    EXPECT_EQ(server.requests("/send").size(), 2u);
    EXPECT_EQ(server.requests("/end").size(), 1u);
    EXPECT_EQ(server.requests("/hold").size(), 1u);
    session->finishTasksAndInvalidate();
    ASSERT_TRUE(recorder->waitFor("invalid"));

    // The held task is the next process's, which sends it.
    prepare = nullptr;
    auto again = std::make_shared<Recorder>();
    auto third = URLSession::make(configuration(), again);
    ASSERT_TRUE(again->waitFor("background done"));
    EXPECT_EQ(third->adoptedTaskIdentifiers().size(), 1u);
    EXPECT_EQ(server.requests("/hold").size(), 2u);
    third->invalidateAndCancel();
    EXPECT_TRUE(again->waitFor("invalid"));
}

}  // namespace
}  // namespace quarra
