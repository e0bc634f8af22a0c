// How a session's waits meet one another and the link: a proxy's tunnel, a server that thinks
// before it answers, a pause in a reply, and a proxy that never lets go. The limits are the SDK's
// defaults scaled down together (a tenth): 3 s without a byte for a call, a floor of 1024 bytes a
// second over 3 s, 6 s without a byte for a background transfer (whose floor is judged over as
// long), 30 s in all for a call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/URLSession.h"
#include "support/ConnectProxy.h"
#include "support/QuarraTestServer.h"
#include "support/RawHttpServer.h"

namespace quarra {
namespace {

using namespace std::chrono_literals;
using test::ConnectProxy;
using test::QuarraTestServer;
using test::RawHttpServer;
using test::Reply;

URLSessionConfiguration callConfiguration() {
    URLSessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = 3;
    configuration.lowSpeedLimit = 1024;
    configuration.lowSpeedTime = 3;
    configuration.timeoutIntervalForResource = 30;
    return configuration;
}

URLSessionConfiguration backgroundConfiguration() {
    URLSessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = 6;
    configuration.lowSpeedLimit = 1024;
    configuration.lowSpeedTime = 6;
    return configuration;
}

// Each task's outcome: 0, or its error's code.
class Outcomes : public URLSessionDelegate {
  public:
    void didCompleteWithError(URLSession&, const URLSessionTaskPtr& task,
                              const ErrorPtr& error) override {
        {
            std::lock_guard lock(mutex_);
            codes_[task.get()] = error ? error->code() : 0;
            if (error)  // says which limit, when a test fails
                std::fprintf(stderr, "task %p: %s\n", static_cast<void*>(task.get()),
                             error->userInfo().dump().c_str());
        }
        changed_.notify_all();
    }
    // The bound only ends a hang: the wait returns at the completion.
    std::optional<long> wait(const URLSessionTaskPtr& task) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 120s, [&] { return codes_.count(task.get()); }))
            return std::nullopt;
        return codes_.extract(task.get()).mapped();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<const URLSessionTask*, long> codes_;  // tasks of several sessions
};

// Names a proxy for the requests of this process, as a user's environment does.
class ProxyEnvironment {
  public:
    ProxyEnvironment(const std::string& proxy, const char* noProxy = "") {
        ::setenv("https_proxy", proxy.c_str(), 1);
        ::setenv("no_proxy", noProxy, 1);
    }
    ~ProxyEnvironment() {
        ::unsetenv("https_proxy");
        ::unsetenv("no_proxy");
    }
};

class Waits : public ::testing::Test {
  protected:
    Waits() { server.trustAuthority(); }
    ~Waits() override {
        for (auto& session : sessions)
            session->invalidateAndCancel();
    }
    std::shared_ptr<URLSession> make(URLSessionConfiguration configuration) {
        sessions.push_back(URLSession::make(std::move(configuration), outcomes));
        return sessions.back();
    }

    QuarraTestServer server;
    std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();
    std::vector<std::shared_ptr<URLSession>> sessions;
};

// The tunnel's own "200 Connection established" is no reply: the floor waits for the server's.
TEST_F(Waits, AnUploadThroughAProxyOutlastsTheFloorsWindow) {
    ConnectProxy::Options paced;
    paced.bytesPerSecondUp = 64 * 1024;
    ConnectProxy proxy(paced);
    ProxyEnvironment environment(proxy.url());
    server.reply("/upload", Reply::json("{}"));
    auto session = make(callConfiguration());
    UrlRequest request(server.url("/upload"));
    request.httpMethod = "POST";
    constexpr std::size_t kBody = 320 * 1024;  // five seconds through the proxy
    auto task = session->uploadTask(request, Bytes(kBody, 'u')).value();
    task->resume();
    EXPECT_EQ(outcomes->wait(task), 0);
    EXPECT_EQ(proxy.tunnels(), 1u);
    ASSERT_EQ(server.requests("/upload").size(), 1u);
    EXPECT_EQ(server.requests("/upload")[0].bodyLength, kBody);
}

// Time before the server's reply is the idle limit's; the floor measures the reply from its first
// byte, over a window that slides, so a pause no longer than the idle limit passes wherever it
// falls.
TEST_F(Waits, AServerThatThinksOrPausesIsWaitedForUpToTheIdleLimit) {
    struct Case {
        const char* name;
        bool background;
        bool download;
        bool upload;
        Reply reply;
        long code;
    };
    Reply slowAfterThinking;  // as a call: thinks 1.8 s, then 2 KiB a second
    slowAfterThinking.delay = 1800ms;
    slowAfterThinking.generatedLength = 8 * 1024;
    slowAfterThinking.bytesPerSecond = 2 * 1024;
    Reply headAfterWindow;  // longer than the floor's window, shorter than the stall limit
    headAfterWindow.delay = 4500ms;
    headAfterWindow.generatedLength = 256 * 1024;
    Reply noHead;
    noHead.stallBeforeHead = true;
    Case cases[] = {
        {"call, reply after thinking", false, false, false, slowAfterThinking, 0},
        {"download, head after the window", true, true, false, headAfterWindow, 0},
        {"upload, answered after the window", true, false, true, headAfterWindow, 0},
        {"download, no head within the stall limit", true, true, false, noHead, URLErrorTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.reply("/think", c.reply);
        URLSessionConfiguration configuration =
            c.background ? backgroundConfiguration() : callConfiguration();
        // Shorter than the server's thinking: the floor has no say before the reply.
        configuration.lowSpeedTime = 3;
        auto session = make(configuration);
        UrlRequest request(server.url("/think"));
        URLSessionTaskPtr task;
        if (c.upload) {
            request.httpMethod = "PUT";
            task = session->uploadTask(request, Bytes(64 * 1024, 'u')).value();
        } else {
            task =
                (c.download ? session->downloadTask(request) : session->dataTask(request)).value();
        }
        task->resume();
        EXPECT_EQ(outcomes->wait(task), c.code);
        server.releaseStalls();
    }
}

TEST_F(Waits, APauseInADownloadPassesWhereverItFalls) {
    for (auto pauseAt : {100ms, 2900ms}) {
        SCOPED_TRACE(pauseAt.count());
        RawHttpServer raw([pauseAt](RawHttpServer& raw, const std::string&) {
            constexpr std::size_t kRest = 256 * 1024;
            const std::string piece(800, 'p');  // 8000 bytes a second
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
            // The length is known once the paced part is: the test's own arithmetic.
            const std::size_t pieces = static_cast<std::size_t>(pauseAt / 100ms);
            head += "Content-Length: " + std::to_string(pieces * piece.size() + kRest) + "\r\n\r\n";
            if (!raw.send(head))
                return;
            for (std::size_t i = 0; i < pieces; ++i) {
                if (!raw.send(piece))
                    return;
                std::this_thread::sleep_for(100ms);
            }
            std::this_thread::sleep_for(4500ms);  // the server pauses (plays a busy peer)
            raw.send(std::string(kRest, 'r'));
        });
        auto session = make(backgroundConfiguration());
        auto task = session->downloadTask(UrlRequest(raw.url("/pause"))).value();
        task->resume();
        EXPECT_EQ(outcomes->wait(task), 0);
    }
}

// A proxy that answers CONNECT with a refusal whose body never ends keeps curl reading it; the
// transfer still ends at its deadline, its connection is shut, and the session's other transfers
// go on.
TEST_F(Waits, AProxysEndlessRefusalEndsAtTheDeadlineWhileTheSessionGoesOn) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> length;
        bool background;
    } cases[] = {
        {"call, endless chunks", std::nullopt, false},
        {"background download, 1 GiB", std::uint64_t(1) << 30, true},
    };
    server.reply("/other", Reply::json("{}"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectProxy::Options hostile;
        hostile.refuses = true;
        hostile.refusalLength = c.length;
        ConnectProxy proxy(hostile);
        ProxyEnvironment environment(proxy.url(), "localhost");
        auto session = make(c.background ? backgroundConfiguration() : callConfiguration());
        UrlRequest request(server.url("/refused"));
        auto refused =
            (c.background ? session->downloadTask(request) : session->dataTask(request)).value();
        refused->resume();
        ASSERT_TRUE(proxy.waitForRefusalBytes(1 << 20, 60s));
        auto other = session
                         ->dataTask(UrlRequest(*Url::parse(
                             "https://localhost:" + std::to_string(server.port()) + "/other")))
                         .value();
        other->resume();
        EXPECT_EQ(outcomes->wait(other), 0);
        EXPECT_EQ(outcomes->wait(refused), URLErrorTimedOut);
        EXPECT_TRUE(proxy.waitForConnectionsEnded(60s));
    }
}

}  // namespace
}  // namespace quarra
