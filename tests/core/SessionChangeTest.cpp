// A logout or a change of user is final: nothing a call started before it signs the old user back
// in, goes out with the old session or is answered under the new one.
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
#include "platform/UserDefaults.h"
#include "quarra/RunLoop.h"
#include "quarra/URLError.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

using test::Outcome;
using test::QuarraTestService;
using test::RecordedRequest;
using test::Reply;
using test::SignInTestBed;

constexpr const char* WhoAmI = "objects/documents";
constexpr const char* DocumentContent = "objects/documents/7/content";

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
                                         signedIn.userHandler());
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

// Calls and downloads from several threads while the host logs out and switches users: each
// request carries the session of the user who was signed in when the call was made, each answer
// is that user's, every handler runs exactly once (also for a task its session's invalidation met
// as it was made), and no download leaves its record behind.
TEST_F(SessionChangeTest, EveryCallGoesOutAndComesBackUnderTheSessionItWasMadeUnder) {
    addWhoAmIEndpoints();
    Reply file;
    file.contentType = "application/pdf";
    file.generatedLength = 2048;
    for (std::uint64_t quarra : {SignInTestBed::FirstQuarra, SignInTestBed::SecondQuarra}) {
        bed.service.addEndpoint(
            quarra, DocumentContent,
            [file](const RecordedRequest&, const QuarraTestService::User&) { return file; });
    }
    test::TempDir folder;
    bed.signIn();
    const TVKQuarraPtr quarras[] = {bed.quarra(SignInTestBed::FirstQuarra),
                                    bed.quarra(SignInTestBed::SecondQuarra)};
    constexpr int Threads = 4;
    constexpr int CallsPerThread = 60;
    constexpr int Calls = Threads * CallsPerThread;
    // Calls in flight at once, so that user changes meet calls on their way.
    constexpr int InFlight = 8;

    struct Answer {
        int calls = 0;
        Json response;
        ErrorPtr error;
    };
    // Written on the main queue only.
    std::vector<Answer> answers(Calls);
    int afterItsSession = 0;
    // The user signed in when each call was made ("" for nobody).
    std::vector<std::string> madeBy(Calls);
    // Calls take it shared while they read the user and make the call; user changes, exclusive.
    std::shared_mutex userChange;
    std::mutex counting;
    std::condition_variable answered;
    int made = 0, done = 0;

    auto caller = [&](int thread) {
        std::mt19937 random(1000 + thread);
        for (int i = 0; i < CallsPerThread; ++i) {
            const int op = thread * CallsPerThread + i;
            {
                std::unique_lock lock(counting);
                answered.wait(lock, [&] { return made - done < InFlight; });
                ++made;
            }
            std::shared_lock reading(userChange);
            auto user = auth().currentUser();
            madeBy[op] = user ? user->username() : std::string();
            auto answer = [&, op](const Json& response, const ErrorPtr& error) {
                answers[op] = {answers[op].calls + 1, response, error};
                auto now = auth().currentUser();
                if (!error && (now ? now->username() : std::string()) != madeBy[op])
                    ++afterItsSession;
                std::lock_guard lock(counting);
                ++done;
                answered.notify_all();
            };
            const TVKQuarraPtr& quarra = quarras[random() % 2];
            if (op % 2) {
                engine().requestQuarraDownloadFileEndpoint(
                    DocumentContent, quarra, Url::fileUrl(folder / (std::to_string(op) + ".pdf")),
                    false, {{"op", std::to_string(op)}}, nullptr,
                    [answer](const Json&, const std::optional<Url>& file, const std::string&,
                             const std::optional<std::string>& username, const ErrorPtr& error) {
                        answer(error ? Json()
                                     : Json{{"username", username.value_or("")},
                                            {"file", file ? file->filePath() : ""}},
                               error);
                    });
            } else {
                engine().requestQuarraEndpoint(WhoAmI, quarra, TVKQuarraRequestMethodGET,
                                               {{"op", std::to_string(op)}},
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
    int changes = 0;
    while (answeredSoFar() < Calls) {
        {
            std::unique_lock exclusive(userChange);
            switch (random() % 3) {
                case 0:
                    EXPECT_EQ(auth().logout(), nullptr);
                    signedIn.clear();
                    break;
                case 1:
                    bed.signIn(SignInTestBed::Alice, SignInTestBed::AlicePassword);
                    signedIn = SignInTestBed::Alice;
                    break;
                default:
                    bed.signIn(SignInTestBed::Bob, "hunter2");
                    signedIn = SignInTestBed::Bob;
                    break;
            }
            ++changes;
        }
        const int before = answeredSoFar();
        ASSERT_TRUE(
            runMainUntil([&] { return answeredSoFar() >= std::min(before + InFlight, Calls); }));
    }
    for (std::thread& thread : callers)
        thread.join();
    RunLoop::main().runPending();

    int succeeded = 0, neverCalled = 0;
    for (int op = 0; op < Calls; ++op)
        neverCalled += answers[op].calls == 0;
    // The figures of the run, for whoever follows these faults.
    std::printf(
        "%d of %d handlers never called, %d successes heard under another session, %d "
        "user changes\n",
        neverCalled, Calls, afterItsSession, changes);
    for (int op = 0; op < Calls; ++op) {
        SCOPED_TRACE(std::string(op % 2 ? "download " : "call ") + std::to_string(op) +
                     " made by '" + madeBy[op] + "'");
        ASSERT_EQ(answers[op].calls, 1);
        if (!answers[op].error) {
            ++succeeded;
            EXPECT_EQ(answers[op].response["username"], madeBy[op]);
            if (op % 2)
                EXPECT_TRUE(
                    std::filesystem::exists(answers[op].response["file"].get<std::string>()));
            else
                EXPECT_EQ(answers[op].response["op"], std::to_string(op));
        }
    }
    auto& records = engine().pendingTransfers();
    EXPECT_TRUE(
        UserDefaults::standard().objectForKey(records.userDefaultsDownloadTaskInfoKey()).is_null());
    std::size_t sent = 0;
    for (const auto* server : {&bed.first, &bed.second}) {
        for (const RecordedRequest& request : server->requests()) {
            if (request.path == bed.service.apiPath(WhoAmI) ||
                request.path == bed.service.apiPath(DocumentContent)) {
                ++sent;
                auto op = std::stoi(request.params.find("op")->second);
                EXPECT_EQ(bed.service.sessionUser(request.header("Authorization")),
                          std::optional<std::string>(madeBy[op]))
                    << "call " << op;
            } else if (request.path == bed.service.apiPath("auth")) {
                // A Quarra sign-in names the user whose session it carries.
                auto password = request.params.find("password");
                ASSERT_NE(password, request.params.end());
                EXPECT_EQ(bed.service.sessionUser(password->second),
                          std::optional<std::string>(request.params.find("username")->second));
            }
        }
    }
    // Nothing drifted back: the SDK's user is the one the host signed in last.
    auto user = auth().currentUser();
    EXPECT_EQ(user ? user->username() : std::string(), signedIn);
    // The run did what it is for: calls went out and users changed while they did.
    EXPECT_GT(succeeded, 0);
    EXPECT_GT(sent, 0u);
    EXPECT_GT(changes, 3);
}

}  // namespace
}  // namespace quarra
