// What one reply may cost a request of the session manager: a refused reply is read no further
// than a short prefix, and no reply makes the process hold more than the session's limit.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "platform/URLError.h"
#include "quarra/HTImageViewTransport.h"
#include "quarra/RunLoop.h"
#include "quarra/TVKErrors.h"
#include "support/ContentCoding.h"
#include "support/QuarraTestServer.h"
#include "support/RawHttpServer.h"
#include "transport/HTURLResponseSerialization.h"
#include "transport/HTURLSessionManager.h"

namespace quarra {
namespace {

using namespace std::chrono_literals;
using test::ContentCoding;
using test::QuarraTestServer;
using test::RawHttpServer;
using test::Reply;

struct ReplyOutcome {
    std::any object;
    ErrorPtr error;
};

// Runs one GET through `manager` to its completion handler (on a global queue: no run loop).
std::optional<ReplyOutcome> getThrough(HTURLSessionManager& manager, const Url& url) {
    manager.setCompletionQueue(DispatchQueue::global());
    auto promise = std::make_shared<std::promise<ReplyOutcome>>();
    manager
        .dataTaskWithRequest(
            UrlRequest(url),
            [promise](const HttpResponsePtr&, const std::any& object, const ErrorPtr& error) {
                promise->set_value({object, error});
            })
        ->resume();
    auto future = promise->get_future();
    // The bound only ends a hang: the wait returns at the completion.
    if (future.wait_for(120s) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

TEST(ReplyBounds, RefusedReplyIsCutAfterAShortPrefixThatItsErrorKeeps) {
    QuarraTestServer server;
    server.trustAuthority();
    // Were it read to its end, the reply would never end: it stalls after 1 MiB.
    Reply refused;
    refused.status = 500;
    refused.contentType = "application/octet-stream";
    refused.headers = {{"Set-Cookie", "JSESSIONID0=c00k1e-value; Path=/; HttpOnly"},
                       {"WWW-Authenticate", "Bearer realm=\"r\", error=\"t0ken-value\""}};
    refused.generatedLength = 4 << 20;
    refused.stallAfter = 1 << 20;
    server.reply("/refused", refused);
    auto manager = HTURLSessionManager::make();
    std::optional<ReplyOutcome> outcome = getThrough(*manager, server.url("/refused"));
    server.releaseStalls();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->code(), URLErrorBadServerResponse);
    auto data = outcome->error->userInfo()[HTNetworkingOperationFailingURLResponseDataErrorKey];
    EXPECT_EQ(data.get_binary().size(), HTRefusedResponseBodyPrefix);
    EXPECT_LT(outcome->error->description().size(), 2 * HTRefusedResponseBodyPrefix);
    // The head is kept too, but not what it carried of cookies and credentials.
    std::string description = outcome->error->description();
    EXPECT_NE(description.find(R"("Set-Cookie":"<redacted>")"), std::string::npos) << description;
    EXPECT_EQ(description.find("c00k1e-value"), std::string::npos) << description;
    EXPECT_EQ(description.find("t0ken-value"), std::string::npos) << description;
    manager->invalidateSessionCancelingTasks(true);
}

// A bomb fails as a reply past the limit, whatever its status, and the status stays with the
// error: a refused one is cut at its prefix or outgrows the limit first.
TEST(ReplyBounds, CodedBombFailsWithItsStatus) {
    QuarraTestServer server;
    server.trustAuthority();
    Reply bomb;
    bomb.body = test::bomb(ContentCoding::Brotli, 256 << 20);
    bomb.headers.emplace_back("Content-Encoding", "br");
    URLSessionConfiguration configuration;
    configuration.maximumResponseBodyLength = 32 << 20;
    auto manager = HTURLSessionManager::make(configuration);
    for (int status : {200, 404}) {
        bomb.status = status;
        server.reply("/bomb", bomb);
        std::optional<ReplyOutcome> outcome = getThrough(*manager, server.url("/bomb"));
        ASSERT_TRUE(outcome && outcome->error) << status;
        const ErrorPtr& error = outcome->error;
        if (status == 200 || error->domain() == URLErrorDomain)
            EXPECT_TRUE(error->is(URLErrorDomain, URLErrorDataLengthExceedsMaximum))
                << error->description();
        else
            EXPECT_TRUE(error->is(HTURLResponseSerializationErrorDomain, URLErrorBadServerResponse))
                << error->description();
        EXPECT_EQ(error->userInfo()[HTNetworkingOperationFailingURLResponseErrorKey]["statusCode"],
                  status)
            << error->description();
    }
    manager->invalidateSessionCancelingTasks(true);
}

// A reply refused at its head for the size it announces keeps its own status, behind a redirect
// too.
TEST(ReplyBounds, ReplyRefusedAtItsHeadKeepsItsOwnStatus) {
    QuarraTestServer server;
    server.trustAuthority();
    server.reply("/moved", Reply::redirect("/huge"));
    URLSessionConfiguration configuration;
    configuration.maximumResponseBodyLength = 32 << 20;
    auto manager = HTURLSessionManager::make(configuration);
    for (int status : {404, 500}) {
        Reply huge;
        huge.status = status;
        huge.contentType = "application/octet-stream";
        huge.generatedLength = 1ull << 30;
        huge.stallAfter = 0;  // the head says 1 GiB; no byte of it is ever needed
        server.reply("/huge", huge);
        for (const char* path : {"/huge", "/moved"}) {
            std::optional<ReplyOutcome> outcome = getThrough(*manager, server.url(path));
            ASSERT_TRUE(outcome && outcome->error) << status << path;
            const ErrorPtr& error = outcome->error;
            EXPECT_TRUE(error->is(URLErrorDomain, URLErrorDataLengthExceedsMaximum))
                << error->description();
            EXPECT_EQ(TVKHTTPStatusCode(error), status) << path << ": " << error->description();
        }
    }
    server.releaseStalls();
    manager->invalidateSessionCancelingTasks(true);
}

// The sanitizer's shadow memory needs an unlimited address space: its build has no such tests.
#if !defined(__SANITIZE_ADDRESS__)
std::size_t addressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// In a child: from now on the process may take only a fraction of what a decoded bomb would need.
void limitAddressSpace() {
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = addressSpaceInUse() + (768u << 20);
    ::setrlimit(RLIMIT_AS, &limit);
}

// The child ended by returning from its exchange, successfully.
void expectEndedNormally(pid_t child) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An endless reply in a process whose address space could not hold a fraction of it: the limit
// ends the request, and the process lives on.
TEST(ReplyBounds, EndlessReplyEndsAtTheLimitInABoundedAddressSpace) {
    // Before any thread of the test's own starts: the child runs the whole exchange.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::mallopt(M_ARENA_MAX, 2);  // each thread's arena would otherwise reserve address space
        RawHttpServer raw([](RawHttpServer& raw, const std::string&) {
            if (!raw.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n") ||
                !raw.sendChunk("["))
                return;
            std::string chunk(64 * 1024, ' ');
            while (raw.sendChunk(chunk)) {
            }
        });
        URLSessionConfiguration configuration;
        configuration.maximumResponseBodyLength = 32 << 20;
        auto manager = HTURLSessionManager::make(configuration);
        limitAddressSpace();
        std::optional<ReplyOutcome> outcome = getThrough(*manager, raw.url("/endless"));
        bool limited =
            outcome && outcome->error && outcome->error->code() == URLErrorDataLengthExceedsMaximum;
        if (!limited)
            std::fprintf(stderr, "%s\n",
                         !outcome         ? "no completion"
                         : outcome->error ? outcome->error->description().c_str()
                                          : "no error");
        ::_exit(limited ? 0 : 1);
    }
    expectEndedNormally(child);
}

// An image view with no downloader of its own set gets the default one: a gzip bomb served to it
// ends at that downloader's limit, in a process that could not hold the bomb decoded.
TEST(ReplyBounds, ImageViewsDefaultDownloaderEndsAGzipBombInABoundedAddressSpace) {
    // 1 GiB once decoded, about a megabyte on the wire.
    const std::string bomb = test::bomb(ContentCoding::Gzip, 1ull << 30);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::mallopt(M_ARENA_MAX, 2);
        RawHttpServer raw([&bomb](RawHttpServer& raw, const std::string&) {
            raw.send("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Encoding: gzip\r\n"
                     "Content-Length: " +
                     std::to_string(bomb.size()) + "\r\n\r\n") &&
                raw.send(bomb);
        });
        auto view = ui::View::make<ui::ImageView>();
        (void)sharedImageDownloader<ui::ImageView>();  // its session and threads, before the limit
        limitAddressSpace();
        ErrorPtr failure;
        bool ended = false;
        setImageWithURLRequest(
            view, UrlRequest(raw.url("/bomb.png")), nullptr,
            [&](const UrlRequest&, const HttpResponsePtr&, const ImagePtr&) { ended = true; },
            [&](const UrlRequest&, const HttpResponsePtr&, const ErrorPtr& error) {
                failure = error;
                ended = true;
            });
        bool limited = runMainUntil([&] { return ended; }, 120s) && failure &&
                       failure->is(URLErrorDomain, URLErrorDataLengthExceedsMaximum) &&
                       !view->image();
        if (!limited)
            std::fprintf(stderr, "%s\n",
                         !ended    ? "no answer"
                         : failure ? failure->description().c_str()
                                   : "an image");
        ::_exit(limited ? 0 : 1);
    }
    expectEndedNormally(child);
}
#endif

}  // namespace
}  // namespace quarra
