// A kept connection carries the next request only while nothing is waiting on it: bytes a server
// sent past a reply's framing are never read as another call's reply.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/URLSession.h"
#include "support/Http2PushServer.h"
#include "support/KeepAliveHttpServer.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

using namespace std::chrono_literals;
using test::KeepAliveHttpServer;

// What each task got: "<status> <body>" (a download's body is its file), or "error <code>".
class Outcomes : public URLSessionDelegate {
  public:
    // Only the test's own servers are reached.
    void didReceiveChallenge(URLSession&, const URLSessionTaskPtr&, const AuthChallenge& challenge,
                             ChallengeCompletion completion) override {
        completion(AuthChallengeDisposition::UseCredential,
                   UrlCredential::forTrust(challenge.protectionSpace.serverTrust));
    }
    void didReceiveData(URLSession&, const URLSessionTaskPtr& task, const Bytes& data) override {
        std::lock_guard lock(mutex_);
        bodies_[task->taskIdentifier()].append(data.begin(), data.end());
    }
    void didFinishDownloadingTo(URLSession&, const URLSessionTaskPtr& task,
                                const Url& location) override {
        std::lock_guard lock(mutex_);
        bodies_[task->taskIdentifier()] = test::readFile(location.filePath());
    }
    void didCompleteWithError(URLSession&, const URLSessionTaskPtr& task,
                              const ErrorPtr& error) override {
        {
            std::lock_guard lock(mutex_);
            std::uint64_t id = task->taskIdentifier();
            HttpResponsePtr response = task->response();
            outcomes_[id] = error      ? "error " + std::to_string(error->code())
                            : response ? std::to_string(response->statusCode) + " " + bodies_[id]
                                       : "no response";
        }
        changed_.notify_all();
    }
    // The bound only ends a hang: the wait returns at the completion.
    std::string outcome(const URLSessionTaskPtr& task) {
        std::unique_lock lock(mutex_);
        std::uint64_t id = task->taskIdentifier();
        if (!changed_.wait_for(lock, 60s, [&] { return outcomes_.count(id) > 0; }))
            return "no completion";
        return outcomes_[id];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, std::string> bodies_;
    std::map<std::uint64_t, std::string> outcomes_;
};

std::string path(const std::string& head) {
    std::size_t start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
}

// "/reply/N" is answered "reply N" with a true Content-Length; the other paths break their framing.
std::string reply(const std::string& head, int) {
    std::string p = path(head);
    if (p == "/no-content")
        return "HTTP/1.1 204 No Content\r\n\r\n";
    if (p == "/no-content-with-body")
        return "HTTP/1.1 204 No Content\r\n\r\nno 204 has a body";
    if (p == "/not-modified")
        return "HTTP/1.1 304 Not Modified\r\nETag: \"v\"\r\n\r\n";
    if (p == "/head")
        return "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n";
    if (p == "/short")
        return "HTTP/1.1 200 OK\r\nContent-Length: 28\r\n\r\nthe first twenty-eight bytes" +
               std::string(32 * 1024, 'x');
    std::string body = p.substr(1);
    body[body.find('/')] = ' ';
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(URLSessionConnectionReuse, BytesPastAReplyNeverBecomeTheNextCallsReply) {
    const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
    struct Case {
        const char* what;
        std::string path, method;
        std::string expected;  // of the call that leaves bytes behind
        std::string late;      // written on its connection once it has completed
        bool background = false;
        // Bytes are left on the connection; those that came in the reply's own read are dropped
        // with it, and the connection is in step again.
        bool leavesBytes = true;
    } cases[] = {
        {"a second reply after a true one", "/reply/0", "GET", "200 reply 0", forged},
        {"the same on a background session", "/reply/0", "GET", "200 reply 0", forged, true},
        {"a body after a 204", "/no-content", "GET", "204 ", "HTTP/1.1 200 OK\r\n\r\nforged"},
        {"a body in the 204's own read", "/no-content-with-body", "GET", "204 ", "", false, false},
        {"a body after a 304", "/not-modified", "GET", "304 ", forged},
        {"a body after a HEAD reply", "/head", "HEAD", "200 ", "hello world"},
        {"32 KiB past a Content-Length of 28", "/short", "GET", "200 the first twenty-eight bytes",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeepAliveHttpServer server(reply);
        test::TempDir folder;
        URLSessionConfiguration configuration;
        if (c.background) {
            configuration = URLSessionConfiguration::backgroundSessionConfiguration("test.reuse");
            configuration.backgroundStorageDirectory = folder.path();
        }
        configuration.urlCache = nullptr;
        auto outcomes = std::make_shared<Outcomes>();
        auto session = URLSession::make(configuration, outcomes);
        auto call = [&](const std::string& path, const std::string& method = "GET") {
            UrlRequest request(server.url(path));
            request.httpMethod = method;
            if (path == "/not-modified")
                request.setValue("\"v\"", "If-None-Match");
            auto task = (c.background ? session->downloadTask(request) : session->dataTask(request))
                            .value();
            task->resume();
            return outcomes->outcome(task);
        };
        EXPECT_EQ(call(c.path, c.method), c.expected);
        ASSERT_TRUE(server.waitForReplies(1));
        if (!c.late.empty()) {
            ASSERT_TRUE(server.sendOnLastConnection(c.late));
        }
        std::vector<std::string> received, own;
        for (int i = 1; i <= 5; ++i) {
            received.push_back(call("/reply/" + std::to_string(i)));
            own.push_back("200 reply " + std::to_string(i));
        }
        EXPECT_EQ(received, own);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 6u);
        if (c.leavesBytes) {
            // The dirty connection is closed, and the next calls went on another one.
            EXPECT_TRUE(server.waitForClose(1));
            EXPECT_EQ(requests[1].connection, 2);
            EXPECT_EQ(requests[5].connection, 2);
        }
        session->invalidateAndCancel();
    }
}

// A server that pushes a stream the client never allowed is at fault: a bad server response.
TEST(URLSessionHttp2, APushedStreamFailsTheCallAsABadServerResponse) {
    for (bool push : {false, true}) {
        SCOPED_TRACE(push ? "a push" : "no push");
        test::Http2PushServer server(push);
        auto outcomes = std::make_shared<Outcomes>();
        auto session = URLSession::make({}, outcomes);
        auto task = session->dataTask(UrlRequest(server.url("/"))).value();
        task->resume();
        EXPECT_EQ(outcomes->outcome(task), push ? "error -1011" : "200 hello");
        session->invalidateAndCancel();
    }
}

}  // namespace
}  // namespace quarra
