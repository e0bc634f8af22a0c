// A logout or a change of user is final: nothing a call started before it signs the old user back
// in, goes out with the old session or is answered under the new one. A renewal of the same user's
// session (a refresh, a sign-in again) is no such change: what is on its way goes on.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <random>
#include <shared_mutex>
#include <thread>

#include "auth/KeychainItemStore.h"
#include "core/TVKPendingTransfers.h"
#include "platform/UserDefaults.h"
#include "quarra/RunLoop.h"
#include "quarra/URLError.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

using test::Outcome;
using test::QuarraTestServer;
using test::QuarraTestService;
using test::RecordedRequest;
using test::SignInTestBed;

constexpr const char* WhoAmI = "objects/documents";
constexpr const char* SharedFile = "objects/documents/7/content";

struct DownloadResult {
    int calls = 0;
    ErrorPtr error;
    TVKQuarraDownloadHandler handler() {
        return [this](const Json&, const std::optional<Url>&, const std::string&,
                      const std::optional<std::string>&, const ErrorPtr& e) {
            ++calls;
            error = e;
        };
    }
};

class SessionChangeTest : public ::testing::Test {
  protected:
    TVKQuarraManager& engine() { return TVKQuarraManager::sharedInstance(); }
    TVKQuarraAuthManager& auth() { return TVKQuarraAuthManager::sharedInstance(); }

    // Both Quarras answer with the user whose session asked, and the "op" the request carried.
    void addWhoAmIEndpoints() {
        for (std::uint64_t quarra : {SignInTestBed::FirstQuarra, SignInTestBed::SecondQuarra}) {
            bed.service.addEndpoint(
                quarra, WhoAmI,
                [](const RecordedRequest& request, const QuarraTestService::User& user) {
                    auto op = request.params.find("op");
                    return QuarraTestService::success(
                        {{"username", user.username},
                         {"op", op == request.params.end() ? "" : op->second}});
                });
        }
    }

    // A file of the first Quarra, for sessions of that Quarra.
    void addContentEndpoint() {
        bed.service.addEndpoint(SignInTestBed::FirstQuarra, SharedFile,
                                [](const RecordedRequest&, const QuarraTestService::User&) {
                                    test::Reply reply;
                                    reply.contentType = "application/pdf";
                                    reply.generatedLength = 4096;
                                    return reply;
                                });
    }
    std::size_t sent(const std::string& endpoint) const {
        return bed.first.requests(bed.service.apiPath(endpoint)).size();
    }

    // Bob's sign-in reply, fetched ahead so that it can be applied while the main queue still
    // holds alice's.
    Json bobsSignInReply() {
        Outcome outcome;
        engine().requestAuthEndpoint("auth/api", auth().authDNS(), TVKQuarraRequestMethodPOST,
                                     {{"username", SignInTestBed::Bob}, {"password", "hunter2"}},
                                     outcome.requestHandler());
        EXPECT_TRUE(outcome.wait());
        EXPECT_FALSE(outcome.error);
        return TVKQuarraAuthManager::authServerResponseToQuarraServerResponse(outcome.response);
    }

    // Every request either server received from `from` on that carries a session of `username`,
    // as its "Authorization" or as the password of a Quarra sign-in.
    std::size_t requestsWithSessionOf(const std::string& username, std::size_t fromFirst,
                                      std::size_t fromSecond) const {
        std::size_t found = 0;
        auto look = [&](const std::vector<RecordedRequest>& requests, std::size_t from) {
            for (std::size_t i = from; i < requests.size(); ++i) {
                auto password = requests[i].params.find("password");
                for (const std::string& session :
                     {requests[i].header("Authorization"),
                      password == requests[i].params.end() ? std::string() : password->second}) {
                    if (!session.empty() && bed.service.sessionUser(session) == username)
                        ++found;
                }
            }
        };
        look(bed.first.requests(), fromFirst);
        look(bed.second.requests(), fromSecond);
        return found;
    }

    SignInTestBed bed;
};

// Alice calls her second Quarra, so the engine signs in there first. The host logs her out (and
// bob signs in) while that sign-in is still on its way: either its reply already waits on the
// main queue, or the sign-in has not even begun. Either way the old session stays gone.
TEST_F(SessionChangeTest, CallWhoseSignInEndsAfterTheSessionEndedIsCancelled) {
    addWhoAmIEndpoints();
    const std::string authPath = bed.service.apiPath("auth");
    bed.second.holdReplies(authPath);
    struct Case {
        bool replyWaiting;  // else the sign-in has not begun
        bool bobSignsIn;
    } cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.replyWaiting ? "reply waiting" : "sign-in not begun") +
                     (c.bobSignsIn ? ", bob signs in" : ""));
        bed.signIn();
        Json bob = bobsSignInReply();
        const std::size_t signIns = bed.second.requests(authPath).size();

        Outcome call;
        engine().requestQuarraEndpoint(WhoAmI, bed.quarra(SignInTestBed::SecondQuarra),
                                       TVKQuarraRequestMethodGET, {{"op", "late"}},
                                       TVKQuarraParameterEncodingFormURL, call.requestHandler());
        if (c.replyWaiting) {
            ASSERT_TRUE(
                runMainUntil([&] { return bed.second.requests(authPath).size() == signIns + 1; }));
            RunLoop::main().runPending();
            bed.second.releaseStalls();
            // The main queue is not run from here on until the logout: the reply's handler is
            // the next block it gets.
            pollfd ready = {RunLoop::main().fileDescriptor(), POLLIN, 0};
            ASSERT_EQ(poll(&ready, 1, 60'000), 1);
        }
        const std::size_t fromFirst = bed.first.requests().size();
        const std::size_t fromSecond = bed.second.requests().size();
        EXPECT_EQ(auth().logout(), nullptr);
        if (c.bobSignsIn) {
            Outcome signedIn;
            auth().finalizeAuthorization(bob, nullptr, SignInTestBed::Bob, std::nullopt, false,
                                         auth().sessionGeneration(), true,
                                         signedIn.sessionHandler());
            ASSERT_EQ(signedIn.calls, 1);
            ASSERT_FALSE(signedIn.error);
        }

        ASSERT_TRUE(call.wait());
        // Whatever else is queued runs too, before the state is looked at.
        RunLoop::main().runPending();
        EXPECT_EQ(call.calls, 1);
        ASSERT_TRUE(call.error);
        EXPECT_TRUE(call.error->is(URLErrorDomain, URLErrorCancelled)) << call.error->description();
        EXPECT_TRUE(call.response.is_null());
        auto user = auth().currentUser();
        auto stored = KeychainItemStore::getUsername();
        ASSERT_TRUE(stored);
        if (c.bobSignsIn) {
            ASSERT_TRUE(user);
            EXPECT_EQ(user->username(), SignInTestBed::Bob);
            EXPECT_EQ(*stored, std::optional<std::string>(SignInTestBed::Bob));
        } else {
            EXPECT_FALSE(user);
            EXPECT_EQ(*stored, std::nullopt);
        }
        EXPECT_EQ(requestsWithSessionOf(SignInTestBed::Alice, fromFirst, fromSecond), 0u);
        EXPECT_EQ(bed.count(WhoAmI), 0u);
        if (auth().currentUser()) {
            EXPECT_EQ(auth().logout(), nullptr);
        }
    }
}

// A call and a download wait at the server while the session changes under them. A renewal of the
// same user carries them on, and a reply to the session it replaced is sent once more under the
// new one, without another sign-in; a logout or another user's sign-in cancels them, and no file
// is left for the next user.
TEST_F(SessionChangeTest, WorkOnItsWayFollowsWhatBecameOfItsSession) {
    addWhoAmIEndpoints();
    addContentEndpoint();
    bed.first.holdReplies(bed.service.apiPath(WhoAmI));
    bed.first.holdReplies(bed.service.apiPath(SharedFile));
    test::TempDir dir;
    enum Change { Refresh, SignInAgainAfterExpiry, Logout, OtherUser };
    struct Case {
        const char* name;
        Change change;
        bool delivered;
        std::size_t sendings;  // of the call and of the download, each
    } cases[] = {
        {"a refresh of the same user", Refresh, true, 1},
        {"sessions expired, the same user signs in again", SignInAgainAfterExpiry, true, 2},
        {"a logout", Logout, false, 1},
        {"another user's sign-in", OtherUser, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed.signIn();
        // Expired before they go out: the replies held are invalid-session ones.
        if (c.change == SignInAgainAfterExpiry)
            bed.service.expireSessions();
        const std::size_t calls = sent(WhoAmI), files = sent(SharedFile);
        const std::size_t signIns = bed.count("/auth/api");
        Outcome call;
        engine().requestQuarraEndpoint(WhoAmI, bed.quarra(SignInTestBed::FirstQuarra),
                                       TVKQuarraRequestMethodGET, {{"op", c.name}},
                                       TVKQuarraParameterEncodingFormURL, call.requestHandler());
        DownloadResult file;
        const std::filesystem::path destination = dir.path() / (std::string(c.name) + ".pdf");
        engine().requestQuarraDownloadFileEndpoint(
            SharedFile, bed.quarra(SignInTestBed::FirstQuarra), Url::fileUrl(destination), false,
            Json::object(), nullptr, file.handler());
        ASSERT_TRUE(runMainUntil(
            [&] { return sent(WhoAmI) == calls + 1 && sent(SharedFile) == files + 1; }));

        std::size_t ownSignIns = 1;
        switch (c.change) {
            case Refresh: {
                Outcome refreshed;
                auth().refreshUserWithHandler(refreshed.userHandler());
                ASSERT_TRUE(refreshed.wait());
                ASSERT_FALSE(refreshed.error) << refreshed.error->description();
                break;
            }
            case SignInAgainAfterExpiry:
                bed.signIn();
                break;
            case Logout:
                ownSignIns = 0;
                EXPECT_EQ(auth().logout(), nullptr);
                break;
            case OtherUser:
                bed.signIn(SignInTestBed::Bob, "hunter2");
                break;
        }
        // Every reply goes, resends included.
        ASSERT_TRUE(runMainUntil([&] {
            bed.first.releaseStalls();
            return call.calls > 0 && file.calls > 0;
        }));
        RunLoop::main().runPending();
        EXPECT_EQ(call.calls, 1);
        EXPECT_EQ(file.calls, 1);
        if (c.delivered) {
            EXPECT_FALSE(call.error) << call.error->description();
            EXPECT_EQ(call.response["username"], SignInTestBed::Alice);
            EXPECT_FALSE(file.error) << file.error->description();
            EXPECT_EQ(test::readFile(destination), QuarraTestServer::generatedBody(4096));
        } else {
            ASSERT_TRUE(call.error);
            EXPECT_TRUE(call.error->is(URLErrorDomain, URLErrorCancelled))
                << call.error->description();
            // Named by its URL, without the query that carries its parameters.
            EXPECT_EQ(call.error->userInfo().value(URLErrorFailingURLStringKey, ""),
                      bed.first.url(bed.service.apiPath(WhoAmI)).string());
            ASSERT_TRUE(file.error);
            EXPECT_TRUE(file.error->is(URLErrorDomain, URLErrorCancelled))
                << file.error->description();
            EXPECT_EQ(file.error->userInfo().value(URLErrorFailingURLStringKey, ""),
                      bed.first.url(bed.service.apiPath(SharedFile)).string());
            EXPECT_FALSE(std::filesystem::exists(destination));
        }
        if (c.change != Logout) {
            EXPECT_EQ(sent(WhoAmI), calls + c.sendings);
            EXPECT_EQ(sent(SharedFile), files + c.sendings);
        }
        // No sign-in but the test's own: the renewal made the resend's session.
        EXPECT_EQ(bed.count("/auth/api"), signIns + ownSignIns);
        if (auth().currentUser()) {
            EXPECT_EQ(auth().logout(), nullptr);
        }
    }
}

// A download's result is stored and its handler's block queued; a logout queued first runs
// before it, and bob signs in: the handler hears the cancellation, and the file it would have
// named is not left for bob.
TEST_F(SessionChangeTest, DownloadStoredJustBeforeALogoutIsCancelledAndLeavesNoFile) {
    addContentEndpoint();
    bed.signIn();
    Json bob = bobsSignInReply();
    test::TempDir dir;
    const std::filesystem::path destination = dir.path() / "late.pdf";
    bool loggedOut = false;
    setTransferStepHook([&](std::string_view step) {
        if (step != "download.stored")
            return;
        DispatchQueue::main()->async([&] {
            EXPECT_EQ(auth().logout(), nullptr);
            Outcome signedIn;
            auth().finalizeAuthorization(bob, nullptr, SignInTestBed::Bob, std::nullopt, false,
                                         auth().sessionGeneration(), true,
                                         signedIn.sessionHandler());
            EXPECT_FALSE(signedIn.error);
            loggedOut = true;
        });
    });
    DownloadResult file;
    engine().requestQuarraDownloadFileEndpoint(SharedFile, bed.quarra(SignInTestBed::FirstQuarra),
                                               Url::fileUrl(destination), false, Json::object(),
                                               nullptr, file.handler());
    const bool heard = runMainUntil([&] { return file.calls > 0; });
    setTransferStepHook(nullptr);
    ASSERT_TRUE(heard);
    RunLoop::main().runPending();
    EXPECT_TRUE(loggedOut);
    EXPECT_EQ(file.calls, 1);
    ASSERT_TRUE(file.error);
    EXPECT_TRUE(file.error->is(URLErrorDomain, URLErrorCancelled)) << file.error->description();
    EXPECT_EQ(file.error->userInfo().value(URLErrorFailingURLStringKey, ""),
              bed.first.url(bed.service.apiPath(SharedFile)).string());
    EXPECT_FALSE(std::filesystem::exists(destination));
    ASSERT_TRUE(auth().currentUser());
    EXPECT_EQ(auth().currentUser()->username(), SignInTestBed::Bob);
    EXPECT_EQ(auth().logout(), nullptr);
}

// Calls and downloads from several threads while the host logs out, switches users and signs the
// same user in again: each request carries the session of the user who was signed in when it was
// made, every handler runs exactly once (also for a task that its session's end met as it was
// made), no download leaves its record behind, and each outcome is what became of that session
// says: that user's answer or file while the user stayed signed in (renewals included), the
// cancellation and no file once a logout or another user came between.
TEST_F(SessionChangeTest, EveryCallGoesOutAndComesBackUnderTheSessionItWasMadeUnder) {
    addWhoAmIEndpoints();
    // Each file names the user whose session fetched it and the download it was for.
    auto fileBody = [](const std::string& username, const std::string& op) {
        return "file of " + username + " for " + op;
    };
    bed.service.addEndpoint(
        SignInTestBed::SecondQuarra, SharedFile,
        [fileBody](const RecordedRequest& request, const QuarraTestService::User& user) {
            auto op = request.params.find("op");
            test::Reply reply;
            reply.contentType = "application/pdf";
            reply.body = fileBody(user.username, op == request.params.end() ? "" : op->second);
            return reply;
        });
    test::TempDir folder;
    auto destination = [&](int op) { return folder.path() / (std::to_string(op) + ".pdf"); };
    bed.signIn();
    // The Quarra both users belong to, and not the one a sign-in makes current for alice: her
    // calls sign in to it after each of her sign-ins.
    const TVKQuarraPtr quarra = bed.quarra(SignInTestBed::SecondQuarra);
    constexpr int Threads = 4;
    constexpr int CallsPerThread = 60;
    constexpr int Calls = Threads * CallsPerThread;
    // Calls in flight at once, so that user changes meet calls on their way.
    constexpr int InFlight = 8;
    auto isDownload = [](int op) { return op % 2 == 1; };

    struct Answer {
        int calls = 0;
        Json response;  // a download's: the user and the file its handler named
        ErrorPtr error;
        int tenure = 0;  // when it was answered
    };
    // Written on the main queue only.
    std::vector<Answer> answers(Calls);
    // The user signed in when each call was made ("" for nobody), and in which tenure: the count
    // of logouts and changes of user so far (a sign-in of the same user is none); -1 for a call
    // never made.
    std::vector<std::string> madeBy(Calls);
    std::vector<int> madeIn(Calls, -1);
    std::atomic<int> tenure{0};
    // Calls take it shared while they read the user and make the call; user changes, exclusive.
    std::shared_mutex userChange;
    std::mutex counting;
    std::condition_variable answered;
    int made = 0, done = 0;
    // Set when answers stop coming, so that the callers end and the handlers can be looked at.
    bool givenUp = false;

    auto caller = [&](int thread) {
        for (int i = 0; i < CallsPerThread; ++i) {
            const int op = thread * CallsPerThread + i;
            {
                std::unique_lock lock(counting);
                answered.wait(lock, [&] { return givenUp || made - done < InFlight; });
                if (givenUp)
                    return;
                ++made;
            }
            std::shared_lock reading(userChange);
            auto user = auth().currentUser();
            madeBy[op] = user ? user->username() : std::string();
            madeIn[op] = tenure;
            auto answer = [&, op](const Json& response, const ErrorPtr& error) {
                answers[op] = {answers[op].calls + 1, response, error, tenure};
                std::lock_guard lock(counting);
                ++done;
                answered.notify_all();
            };
            const Json params = {{"op", std::to_string(op)}};
            if (isDownload(op)) {
                engine().requestQuarraDownloadFileEndpoint(
                    SharedFile, quarra, Url::fileUrl(destination(op)), false, params, nullptr,
                    [answer](const Json&, const std::optional<Url>& file, const std::string&,
                             const std::optional<std::string>& username, const ErrorPtr& error) {
                        answer({{"username", username.value_or("")},
                                {"file", file ? file->filePath().string() : ""}},
                               error);
                    });
            } else {
                engine().requestQuarraEndpoint(WhoAmI, quarra, TVKQuarraRequestMethodGET, params,
                                               TVKQuarraParameterEncodingFormURL, answer);
            }
        }
    };
    std::vector<std::thread> callers;
    for (int thread = 0; thread < Threads; ++thread)
        callers.emplace_back(caller, thread);

    // The host changes the user every few answers, on the main thread.
    std::mt19937 random(7);
    std::string signedIn = SignInTestBed::Alice;
    auto answeredSoFar = [&] {
        std::lock_guard lock(counting);
        return done;
    };
    int changes = 0, renewals = 0;
    while (answeredSoFar() < Calls) {
        {
            std::unique_lock exclusive(userChange);
            std::string next;
            switch (random() % 3) {
                case 0:
                    EXPECT_EQ(auth().logout(), nullptr);
                    break;
                case 1:
                    bed.signIn(SignInTestBed::Alice, SignInTestBed::AlicePassword);
                    next = SignInTestBed::Alice;
                    break;
                default:
                    bed.signIn(SignInTestBed::Bob, "hunter2");
                    next = SignInTestBed::Bob;
                    break;
            }
            if (next.empty() || next != signedIn)
                ++tenure;
            else
                ++renewals;
            signedIn = next;
            ++changes;
        }
        const int before = answeredSoFar();
        if (!runMainUntil([&] { return answeredSoFar() >= std::min(before + InFlight, Calls); })) {
            ADD_FAILURE() << "no answer for a minute after " << before << " answers";
            std::lock_guard lock(counting);
            givenUp = true;
            answered.notify_all();
            break;
        }
    }
    for (std::thread& thread : callers)
        thread.join();
    RunLoop::main().runPending();

    int operations = 0, downloads = 0, handlerCalls = 0, succeeded = 0, cancelled = 0;
    std::string notOnce;
    for (int op = 0; op < Calls; ++op) {
        const Answer& answer = answers[op];
        operations += madeIn[op] >= 0;
        downloads += madeIn[op] >= 0 && isDownload(op);
        handlerCalls += answer.calls;
        if (answer.calls != 1 && madeIn[op] >= 0)
            notOnce += " " + std::to_string(op) + "(x" + std::to_string(answer.calls) + ")";
    }
    EXPECT_EQ(notOnce, "") << "operations (odd: downloads) whose handler ran other than once";
    for (int op = 0; op < Calls; ++op) {
        const Answer& answer = answers[op];
        if (answer.calls != 1)
            continue;
        SCOPED_TRACE(std::string(isDownload(op) ? "download " : "call ") + std::to_string(op) +
                     " made by '" + madeBy[op] + "'");
        const bool sameTenure = answer.tenure == madeIn[op];
        const ErrorPtr& error = answer.error;
        const bool wasCancelled = error && error->is(URLErrorDomain, URLErrorCancelled);
        cancelled += wasCancelled;
        if (madeBy[op].empty()) {
            // Nobody to sign in, and no screen to ask: the user must authenticate; unless a
            // sign-in came first, which the call does not belong to.
            const bool mustAuthenticate =
                error && error->is(TVKAuthorizationErrorDomain,
                                   TVKAuthorizationAuthenticationRequiredErrorCode);
            EXPECT_TRUE(mustAuthenticate || (!sameTenure && wasCancelled))
                << (error ? error->description() : "no error");
        } else if (sameTenure) {
            EXPECT_FALSE(error) << error->description();
            succeeded += !error;
            EXPECT_EQ(answer.response["username"], madeBy[op]);
        } else {
            EXPECT_TRUE(wasCancelled) << (error ? error->description() : "no error");
        }
        if (error && isDownload(op)) {
            EXPECT_FALSE(std::filesystem::exists(destination(op)));
        } else if (!error && isDownload(op)) {
            EXPECT_EQ(answer.response["file"], destination(op).string());
            EXPECT_EQ(test::readFile(destination(op)), fileBody(madeBy[op], std::to_string(op)));
        } else if (!error) {
            EXPECT_EQ(answer.response["op"], std::to_string(op));
        }
    }
    // Each record went once its handler returned, and with it any file it named.
    auto& records = engine().pendingTransfers();
    EXPECT_TRUE(
        UserDefaults::standard().objectForKey(records.userDefaultsDownloadTaskInfoKey()).is_null());
    EXPECT_TRUE(records.filesNamed().empty());
    std::size_t sent = 0;
    for (const auto* server : {&bed.first, &bed.second}) {
        for (const RecordedRequest& request : server->requests()) {
            if (request.path == bed.service.apiPath(WhoAmI) ||
                request.path == bed.service.apiPath(SharedFile)) {
                ++sent;
                auto op = request.params.find("op");
                ASSERT_NE(op, request.params.end()) << request.path;
                EXPECT_EQ(bed.service.sessionUser(request.header("Authorization")),
                          std::optional<std::string>(madeBy[std::stoi(op->second)]))
                    << "operation " << op->second;
            } else if (request.path == bed.service.apiPath("auth")) {
                // A Quarra sign-in names the user whose session it carries.
                auto password = request.params.find("password");
                ASSERT_NE(password, request.params.end());
                EXPECT_EQ(bed.service.sessionUser(password->second),
                          std::optional<std::string>(request.params.find("username")->second));
            }
        }
    }
    // The figures of the run, for whoever follows a fault.
    std::printf(
        "%d operations (%d downloads), %d handler calls, %d succeeded, %d ended -999, "
        "%d user changes (%d renewals)\n",
        operations, downloads, handlerCalls, succeeded, cancelled, changes, renewals);
    // Nothing drifted back: the SDK's user is the one the host signed in last.
    auto user = auth().currentUser();
    EXPECT_EQ(user ? user->username() : std::string(), signedIn);
    // The run did what it is for: calls went out and users changed while they did.
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(sent, 0u);
    EXPECT_GT(changes, 3);
    EXPECT_GT(renewals, 0);
    EXPECT_GT(cancelled, 0);
}

}  // namespace
}  // namespace quarra
