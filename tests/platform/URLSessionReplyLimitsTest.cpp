// What a reply may cost a session: how much of its body a data task keeps, what a download stores,
// how slow it may come and how broken its head may be.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/URLSession.h"
#include "platform/URLSessionDataTasks.h"
#include "platform/URLSessionTransfer.h"
#include "support/ContentCoding.h"
#include "support/QuarraTestServer.h"
#include "support/RawHttpServer.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

using namespace std::chrono_literals;
using test::QuarraTestServer;
using test::RawHttpServer;
using test::ContentCoding;
using test::Reply;

// Keeps what a task's events say: the body's size, the last file, the completion.
class Listener : public URLSessionDelegate {
  public:
    void didReceiveData(URLSession&, const URLSessionTaskPtr& task, const Bytes& data) override {
        if (cancelsAtData)
            task->cancel();
        if (std::exchange(holdsFirstDataUntilFailed, false)) {
            // Behind, as a busy delegate is, until the loader has given up on the reply. The bound
            // only ends a hang.
            for (int i = 0; i < 120'000 && !task->error(); ++i)
                std::this_thread::sleep_for(1ms);
        }
        std::lock_guard lock(mutex);
        received += data.size();
    }
    void didFinishDownloadingTo(URLSession&, const URLSessionTaskPtr&,
                                const Url& location) override {
        std::lock_guard lock(mutex);
        file = test::readFile(location.filePath());
    }
    void didCompleteWithError(URLSession&, const URLSessionTaskPtr&,
                              const ErrorPtr& error) override {
        {
            std::lock_guard lock(mutex);
            completed = true;
            code = error ? error->code() : 0;
        }
        changed.notify_all();
    }
    // The bound only ends a hang: the wait returns at the completion.
    bool waitForCompletion() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 120s, [&] { return completed; });
    }

    bool cancelsAtData = false;
    bool holdsFirstDataUntilFailed = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t received = 0;
    std::string file;
    bool completed = false;
    long code = 0;
};

class ReplyLimits : public ::testing::Test {
  protected:
    ReplyLimits() { server.trustAuthority(); }
    ~ReplyLimits() override {
        if (session)
            session->invalidateAndCancel();
    }
    URLSessionTaskPtr start(URLSessionConfiguration configuration, const Url& url,
                            bool download = false) {
        session = URLSession::make(std::move(configuration), listener);
        URLSessionTaskPtr task =
            (download ? session->downloadTask(UrlRequest(url)) : session->dataTask(UrlRequest(url)))
                .value();
        task->resume();
        EXPECT_TRUE(listener->waitForCompletion());
        return task;
    }

    QuarraTestServer server;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::shared_ptr<URLSession> session;
};

constexpr std::int64_t kLimit = 64 * 1024;

// Endless chunks of JSON-looking text: only the client's limit ends the reply.
void endlessChunkedReply(RawHttpServer& raw, const std::string&) {
    if (!raw.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n"))
        return;
    std::string chunk(16 * 1024, ' ');
    while (raw.sendChunk(chunk)) {
    }
}

TEST_F(ReplyLimits, DataTaskBodyPastTheLimitFailsAtTheHeadOrAsItArrives) {
    server.reply("/exact", [] {
        Reply r;
        r.generatedLength = kLimit;
        return r;
    }());
    server.reply("/long", [] {
        Reply r;
        r.generatedLength = 8 * kLimit;
        return r;
    }());
    // 100 times the limit once decoded, a few hundred bytes on the wire.
    server.reply("/bomb", [] {
        Reply r;
        r.body = test::bomb(ContentCoding::Gzip, 100 * kLimit);
        r.headers.emplace_back("Content-Encoding", "gzip");
        return r;
    }());
    RawHttpServer raw(endlessChunkedReply);
    struct Case {
        Url url;
        long code;
        std::size_t mostReceived;
    } cases[] = {
        {server.url("/exact"), 0, kLimit},
        // Content-Length says it: not one byte of the body is taken.
        {server.url("/long"), URLErrorDataLengthExceedsMaximum, 0},
        {server.url("/bomb"), URLErrorDataLengthExceedsMaximum, kLimit},
        {raw.url("/endless"), URLErrorDataLengthExceedsMaximum, kLimit},
    };
    for (const Case& c : cases) {
        listener = std::make_shared<Listener>();
        URLSessionConfiguration configuration;
        configuration.maximumResponseBodyLength = kLimit;
        start(configuration, c.url);
        EXPECT_EQ(listener->code, c.code) << c.url.string();
        EXPECT_LE(listener->received, c.mostReceived) << c.url.string();
        session->invalidateAndCancel();
    }
}

TEST_F(ReplyLimits, DataTasksOwnLimitIsTheLowerOfItsAndTheSessions) {
    server.reply("/long", [] {
        Reply r;
        r.generatedLength = 2 * kLimit;
        return r;
    }());
    for (std::size_t own : {std::size_t(kLimit), std::size_t(4 * kLimit)}) {
        URLSessionConfiguration configuration;
        configuration.maximumResponseBodyLength = own == kLimit ? 0 : kLimit;
        auto tasks = URLSessionDataTasks::makeSession(configuration);
        std::promise<long> outcome;
        URLSessionDataTasks::dataTask(
            tasks, UrlRequest(server.url("/long")),
            [&](const std::optional<Bytes>& body, const HttpResponsePtr&, const ErrorPtr& error) {
                EXPECT_FALSE(body);
                outcome.set_value(error ? error->code() : 0);
            },
            own);
        auto answer = outcome.get_future();
        ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
        EXPECT_EQ(answer.get(), URLErrorDataLengthExceedsMaximum) << own;
        tasks->invalidateAndCancel();
    }
}

TEST_F(ReplyLimits, CodedRepliesDownloadAsSentAndCountDecodedBytesWithoutATotal) {
    const std::string plain(8 * kLimit, '0');
    Reply coded;
    coded.body = test::encoded(ContentCoding::Gzip, plain);
    coded.headers.emplace_back("Content-Encoding", "gzip");
    server.reply("/coded", coded);

    URLSessionConfiguration configuration;
    configuration.maximumResponseBodyLength = kLimit;  // a download is no body kept in memory
    start(configuration, server.url("/coded"), true);
    EXPECT_EQ(listener->code, 0);
    EXPECT_EQ(listener->file, coded.body);
    EXPECT_EQ(server.requests("/coded").at(0).header("Accept-Encoding"), "");
    session->invalidateAndCancel();

    listener = std::make_shared<Listener>();
    URLSessionTaskPtr task = start({}, server.url("/coded"));
    EXPECT_EQ(listener->code, 0);
    EXPECT_EQ(listener->received, plain.size());
    EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(plain.size()));
    EXPECT_EQ(task->countOfBytesExpectedToReceive(), URLSessionTransferSizeUnknown);
}

// A decoder undoes a whole received block at once: while the delegate is behind, what a block of
// a bomb becomes piles up in the loader. Every coding's bomb ends as one past the limit.
TEST_F(ReplyLimits, EveryCodingsBombFailsAsTooLargeWhileTheDelegateIsBehind) {
    for (ContentCoding coding :
         {ContentCoding::Brotli, ContentCoding::Zstd, ContentCoding::StackedGzip}) {
        const char* name = test::contentEncoding(coding);
        if (!test::loaderDecodes(coding))
            continue;
        Reply reply;
        reply.body = test::bomb(coding, 256 << 20);
        reply.headers.emplace_back("Content-Encoding", name);
        server.reply("/bomb", reply);
        listener = std::make_shared<Listener>();
        listener->holdsFirstDataUntilFailed = true;
        URLSessionConfiguration configuration;
        configuration.maximumResponseBodyLength = 32 << 20;  // the SDK's
        start(configuration, server.url("/bomb"));
        EXPECT_EQ(listener->code, URLErrorDataLengthExceedsMaximum) << name;
        EXPECT_LE(listener->received, std::size_t(32 << 20)) << name;
        session->invalidateAndCancel();
    }
}

// Replies whose bytes keep coming fast enough for the idle time-out but bring the task next to
// nothing: the speed floor, which counts what the task gets (decoded), or the time in all ends
// them.
TEST_F(ReplyLimits, TricklesEndAtTheSpeedFloorOrTheTimeInAll) {
    using Send = std::function<void(RawHttpServer&)>;
    const std::string gzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    // A stored deflate block of no bytes: five bytes on the wire, nothing once decoded.
    const std::string emptyBlock("\x00\x00\x00\xff\xff", 5);
    const Send plain = [](RawHttpServer& raw) {
        if (!raw.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Length: 1000000\r\n\r\n"))
            return;
        while (raw.send(" "))
            std::this_thread::sleep_for(50ms);
    };
    const Send emptyBlocks = [&](RawHttpServer& raw) {
        if (!raw.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Encoding: gzip\r\nConnection: close\r\n\r\n" +
                      gzipHeader))
            return;
        while (raw.send(std::string(emptyBlock).append(emptyBlock)))
            std::this_thread::sleep_for(2ms);
    };
    const Send chunkExtensions = [](RawHttpServer& raw) {
        if (!raw.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n"))
            return;
        while (raw.send("1") && raw.send(";x=" + std::string(2000, 'x')) && raw.send("\r\n \r\n"))
            std::this_thread::sleep_for(5ms);
    };
    struct Case {
        const char* name;
        const Send& send;
        bool floor;  // else a time in all
    } cases[] = {
        {"plain trickle, floor", plain, true},
        {"empty gzip blocks, floor", emptyBlocks, true},
        {"empty gzip blocks, time in all", emptyBlocks, false},
        {"chunk extensions, floor", chunkExtensions, true},
        {"chunk extensions, time in all", chunkExtensions, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer raw([&c](RawHttpServer& raw, const std::string&) { c.send(raw); });
        URLSessionConfiguration configuration;
        // Bytes move all the time: the idle time-out never ends these.
        configuration.timeoutIntervalForRequest = 600;
        if (c.floor) {
            configuration.lowSpeedLimit = 1000;
            configuration.lowSpeedTime = 1;
        } else {
            configuration.timeoutIntervalForResource = 1;
        }
        listener = std::make_shared<Listener>();
        start(configuration, raw.url("/trickle"));
        EXPECT_EQ(listener->code, URLErrorTimedOut);
        session->invalidateAndCancel();
        session = nullptr;
    }
}

// The body of an upload leaves at the link's pace; how long curl's buffers and the socket's take to
// drain is no idle time, and sending is not bound by the floor, which is for the reply.
TEST_F(ReplyLimits, UploadToASlowReaderCompletes) {
    constexpr std::size_t kBody = 128 * 1024;
    RawHttpServer raw(
        [](RawHttpServer& raw, const std::string& head) {
            std::size_t received = head.size() - (head.find("\r\n\r\n") + 4);
            while (received < kBody) {
                std::string bytes = raw.receive(std::min<std::size_t>(2048, kBody - received));
                if (bytes.empty())
                    return;
                received += bytes.size();
                std::this_thread::sleep_for(60ms);  // about 32 KiB a second
            }
            raw.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        },
        4096);
    URLSessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = 1;
    configuration.lowSpeedLimit = 1000;
    configuration.lowSpeedTime = 1;
    session = URLSession::make(configuration, listener);
    UrlRequest request(raw.url("/upload"));
    request.httpMethod = "POST";
    auto task = session->uploadTask(request, Bytes(kBody, 'u')).value();
    task->resume();
    ASSERT_TRUE(listener->waitForCompletion());
    EXPECT_EQ(listener->code, 0);
    EXPECT_EQ(task->countOfBytesSent(), static_cast<std::int64_t>(kBody));
}

TEST_F(ReplyLimits, OversizedHeadIsABadServerResponse) {
    struct Case {
        const char* name;
        std::string head;
    } cases[] = {
        {"long line", "X-Long: " + std::string(1 << 20, 'a') + "\r\n"},
        {"many fields",
         [] {
             std::string many;
             for (int i = 0; i < 20000; ++i)
                 many += "X-Field-" + std::to_string(i) + ": value\r\n";
             return many;
         }()},
    };
    for (const Case& c : cases) {
        RawHttpServer raw([&c](RawHttpServer& raw, const std::string&) {
            raw.send("HTTP/1.1 200 OK\r\n" + c.head + "Content-Length: 0\r\n\r\n");
        });
        listener = std::make_shared<Listener>();
        start({}, raw.url("/head"));
        EXPECT_EQ(listener->code, URLErrorBadServerResponse) << c.name;
        session->invalidateAndCancel();
    }
}

// curl says "out of memory" both for a header line too long to take and for memory that ran out:
// only a head that has begun can hold such a line.
TEST(HopErrorCode, OutOfMemoryIsTheServersOnlyInsideAHead) {
    struct Case {
        const char* name;
        int curlCode;
        bool beforeHead;
        std::size_t headBytes;
        long expected;
    } cases[] = {
        {"a line too long after the status line", CURLE_OUT_OF_MEMORY, true, 17,
         URLErrorBadServerResponse},
        {"nothing of the head in yet", CURLE_OUT_OF_MEMORY, true, 0, URLErrorUnknown},
        {"while the body comes", CURLE_OUT_OF_MEMORY, false, 17, URLErrorUnknown},
        {"another failure inside a head", CURLE_RECV_ERROR, true, 17,
         URLErrorNetworkConnectionLost},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hopErrorCode(c.curlCode, c.beforeHead, c.headBytes), c.expected) << c.name;
}

std::vector<std::string> cookieNames() {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_SHARE, httpCookieShare());
    curl_slist* list = nullptr;
    curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list);
    std::vector<std::string> names;
    for (curl_slist* item = list; item; item = item->next) {
        std::string line = item->data;
        // A dropped cookie may still be listed, expired, until the engine next tidies up.
        if (line.find("\t1\t") != std::string::npos)
            continue;
        std::size_t valueTab = line.rfind('\t');
        std::size_t nameTab = line.rfind('\t', valueTab - 1);
        names.push_back(line.substr(nameTab + 1, valueTab - nameTab - 1));
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    return names;
}

TEST_F(ReplyLimits, CookieStoreKeepsTheNewestOfAHost) {
    std::atomic<int> round = 0;
    RawHttpServer raw([&round](RawHttpServer& raw, const std::string&) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n";
        int r = round++;
        for (int i = 0; i < 40; ++i)
            head += "Set-Cookie: c" + std::to_string(r) + "_" + std::to_string(i) + "=v\r\n";
        raw.send(head + "\r\n");
    });
    constexpr int kRounds = 6;  // 240 cookies of one host
    for (int i = 0; i < kRounds; ++i) {
        listener = std::make_shared<Listener>();
        start({}, raw.url("/cookies"));
        EXPECT_EQ(listener->code, 0);
        session->invalidateAndCancel();
    }
    std::vector<std::string> names = cookieNames();
    EXPECT_EQ(names.size(), HTTPCookieStorage::MaximumCookiesPerHost);
    auto has = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    EXPECT_FALSE(has("c0_0"));
    EXPECT_TRUE(has("c5_39"));
    EXPECT_TRUE(has("c3_0"));
    HTTPCookieStorage::removeAllCookies();
}

// Cookies come in interim heads, with replies cancelled halfway and marked HttpOnly: the bound
// holds for all of them, per host, and a cookie set again on every reply is the last to go.
TEST_F(ReplyLimits, CookieBoundHoldsWhereverACookieComesIn) {
    std::atomic<int> reply = 0;
    RawHttpServer raw([&reply](RawHttpServer& raw, const std::string& head) {
        std::string cookies = "Set-Cookie: kept=" + std::to_string(reply) + "\r\n";
        int r = reply++;
        for (int i = 0; i < 40; ++i) {
            cookies += "Set-Cookie: c" + std::to_string(r) + "_" + std::to_string(i) + "=v" +
                       (i % 2 ? "; HttpOnly" : "") + "\r\n";
        }
        if (head.find("/interim") != std::string::npos) {
            raw.send("HTTP/1.1 100 Continue\r\n" + cookies +
                     "\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // A refused reply, cancelled once its body starts.
        if (!raw.send("HTTP/1.1 500 Internal Server Error\r\n" + cookies +
                      "Content-Length: 100000000\r\n\r\n"))
            return;
        std::string chunk(16 * 1024, 'x');
        while (raw.send(chunk)) {
        }
    });
    HTTPCookieStorage::removeAllCookies();
    constexpr int kCalls = 12;  // 480 cookies of one host
    for (int i = 0; i < kCalls; ++i) {
        listener = std::make_shared<Listener>();
        listener->cancelsAtData = i % 2 == 1;
        start({}, raw.url(i % 2 ? "/cancelled" : "/interim"));
        EXPECT_EQ(listener->code, i % 2 ? long(URLErrorCancelled) : 0L) << i;
        session->invalidateAndCancel();
    }
    std::vector<std::string> names = cookieNames();
    EXPECT_EQ(names.size(), HTTPCookieStorage::MaximumCookiesPerHost);
    auto has = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    EXPECT_TRUE(has("kept"));
    EXPECT_TRUE(has("c11_39"));
    EXPECT_TRUE(has("c11_0"));
    EXPECT_FALSE(has("c0_0"));
    EXPECT_FALSE(has("c7_39"));
    HTTPCookieStorage::removeAllCookies();
}

}  // namespace
}  // namespace quarra
