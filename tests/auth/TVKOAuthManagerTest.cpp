// The SDK's single sign-on end to end: discovery answers single sign-on, the OpenID test provider
// signs the user in through the desktop agent (its browser played by the test driver, its redirect
// taken on the loopback listener), the test Quarra server checks the ID token's signature against
// the provider's keys and hands out a session, and the user and the stored state come back after a
// restart.
#include "auth/TVKOAuthManager.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "auth/KeychainItemStore.h"
#include "auth/TVKQuarraAuthManager.h"
#include "log/LDLog.h"
#include "platform/KeyedArchiver.h"
#include "quarra/Browser.h"
#include "quarra/Bundle.h"
#include "quarra/TVKErrors.h"
#include "quarra/TVKQuarraAuth.h"
#include "quarra/TVKSDKApplicationDelegate.h"
#include "quarra/URLError.h"
#include "sso/SSOAuthorizationService.h"
#include "sso/SSOErrorUtilities.h"
#include "sso/SSOServiceDiscovery.h"
#include "sso/SSOURLQueryComponent.h"
#include "support/KeepingLogger.h"
#include "support/OpenIDTestProvider.h"
#include "support/ProviderTestDriver.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

extern char** environ;

namespace quarra {
namespace {

using test::KeepingLogger;
using test::OpenIDTestProvider;
using test::Outcome;
using test::ProviderTestBrowser;
using test::SignInTestBed;

constexpr auto kLimit = std::chrono::seconds(120);

TVKQuarraAuthManager& authManager() {
    return TVKQuarraAuthManager::sharedInstance();
}
TVKOAuthManager& oauth() {
    return TVKOAuthManager::sharedInstance();
}

// The host names its OAuth client before the SDK starts.
struct OAuthHost {
    explicit OAuthHost(const char* redirect = OpenIDTestProvider::LoopbackRedirect) {
        Bundle::setMainBundle("com.tovik.quarra.ssotest",
                              {{"com.tovik.oauth.client_id", OpenIDTestProvider::NativeClient},
                               {"com.tovik.oauth.redirect_uri", redirect}});
    }
};

struct SilentBrowser : Browser {
    bool openURL(const Url&) override { return true; }
};

class SingleSignOnTest : public testing::Test {
  protected:
    void SetUp() override {
        bed.service.serveSessionExchange(bed.first, provider.issuer());
        profile = {{"as_metadata", provider.metadata()},
                   {"quarra_session_endpoint", bed.first.url("/oauth/session").string()}};
        bed.service.setSingleSignOnProfile("alice", profile);
        Browser::setShared(browser);
        LDLog::sharedInstance().addLogger(logger);
    }
    void TearDown() override { Browser::setShared(nullptr); }

    Outcome signIn(const std::string& username = "alice") {
        Outcome outcome;
        authManager().authorizeOAuthUser(username, profile, outcome.userHandler());
        EXPECT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
        return outcome;
    }

    OAuthHost host;
    OpenIDTestProvider provider;
    SignInTestBed bed;
    Json profile;
    std::shared_ptr<ProviderTestBrowser> browser = std::make_shared<ProviderTestBrowser>();
    std::shared_ptr<KeepingLogger> logger = std::make_shared<KeepingLogger>();
};

// The secrets a state holds and was made from.
std::vector<std::string> secretsOf(const SSOAuthState& state) {
    std::vector<std::string> secrets;
    for (const auto& secret : {state.accessToken(), state.idToken(), state.refreshToken(),
                               state.lastAuthorizationResponse()->authorizationCode(),
                               state.lastAuthorizationResponse()->request().codeVerifier()}) {
        if (secret)
            secrets.push_back(*secret);
    }
    return secrets;
}

TEST_F(SingleSignOnTest, UserSignsInThroughTheProviderAndAStoredStateSkipsTheBrowser) {
    Outcome discovery;
    long type = 0;
    Json found;
    authManager().checkAuthTypeForUsername("alice", [&](long t, const Json& p, const ErrorPtr& e) {
        type = t;
        found = p;
        discovery.error = e;
        ++discovery.calls;
    });
    ASSERT_TRUE(discovery.wait());
    ASSERT_EQ(type, TVKAuthTypeSingleSignOn);

    Outcome first;
    authManager().authorizeOAuthUser("alice", found, first.userHandler());
    ASSERT_TRUE(runMainUntil([&] { return first.calls > 0; }, kLimit));
    ASSERT_FALSE(first.error) << first.error->description();
    ASSERT_TRUE(first.user);
    EXPECT_EQ(first.user, authManager().currentUser());
    EXPECT_EQ(first.user->username(), "alice");
    EXPECT_EQ(first.user->userId(), SignInTestBed::AliceId);
    EXPECT_EQ(first.user->currentQuarra()->Id(), SignInTestBed::FirstQuarra);
    EXPECT_TRUE(bed.service.sessionQuarra(*first.user->sessionId()));
    EXPECT_EQ(bed.service.exchangedSessions(), 1);
    EXPECT_EQ(browser->opened(), 1);
    // Kept for alice, marked so that the next sign-in refreshes first.
    ASSERT_TRUE(oauth().authState());
    EXPECT_TRUE(oauth().authState()->needsTokenRefresh());
    EXPECT_EQ(oauth().authStateUsername(), "alice");
    EXPECT_TRUE(KeychainItemStore::getOAuthState().valueOr(std::nullopt));
    // The ID token went to the server, which checked its signature.
    const std::string bearer = bed.first.requests("/oauth/session").front().header("Authorization");
    EXPECT_EQ(bearer, "Bearer " + *oauth().authState()->idToken());

    const auto firstSession = first.user->sessionId();
    std::vector<std::string> secrets = secretsOf(*oauth().authState());
    ASSERT_EQ(secrets.size(), 5u);
    Outcome second = signIn();
    ASSERT_FALSE(second.error) << second.error->description();
    EXPECT_EQ(browser->opened(), 1);
    EXPECT_EQ(bed.service.exchangedSessions(), 2);
    EXPECT_NE(second.user->sessionId(), firstSession);

    // The flow and the exchanges were logged, and no code, verifier or token with them.
    for (const std::string& secret : secretsOf(*oauth().authState()))
        secrets.push_back(secret);
    const std::string log = logger->text();
    EXPECT_NE(log.find("OAUTH Exchanging idToken"), std::string::npos);
    EXPECT_NE(log.find("OAUTH Received URL"), std::string::npos);
    for (const std::string& secret : secrets)
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log";
}

// The second half of SignedInUserAndStateComeBackInANewProcess; skipped unless started by it.
TEST(SingleSignOnRestoreHost, RestoredProcess) {
    const char* data = getenv("QUARRA_TEST_SSO_RESTORE_DATA");
    if (!data)
        GTEST_SKIP() << "runs only as the second process of a restore test";
    OAuthHost host;
    setenv("XDG_DATA_HOME", data, 1);
    TVKSDKApplicationDelegate::sharedInstance().didFinishLaunchingWithOptions();
    auto user = authManager().currentUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->username(), "alice");
    ASSERT_TRUE(oauth().authState());
    EXPECT_EQ(oauth().authStateUsername(), "alice");
    EXPECT_TRUE(oauth().authState()->needsTokenRefresh());
    EXPECT_TRUE(oauth().authState()->refreshToken());
}

TEST_F(SingleSignOnTest, SignedInUserAndStateComeBackInANewProcess) {
    Outcome outcome = signIn();
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    std::string data = getenv("XDG_DATA_HOME");
    setenv("QUARRA_TEST_SSO_RESTORE_DATA", data.c_str(), 1);
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = "--gtest_filter=SingleSignOnRestoreHost.RestoredProcess";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    unsetenv("QUARRA_TEST_SSO_RESTORE_DATA");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SingleSignOnTest, AnotherUserNeverReusesTheStoredState) {
    ASSERT_FALSE(signIn().error);
    auto bobBrowser = std::make_shared<ProviderTestBrowser>(
        test::ProviderTestDriver::Options{.login = "bob", .password = "x", .deny = false});
    Browser::setShared(bobBrowser);
    Outcome bob = signIn("bob");
    ASSERT_FALSE(bob.error) << bob.error->description();
    EXPECT_EQ(bobBrowser->opened(), 1);
    EXPECT_EQ(bob.user->username(), "bob");
    EXPECT_EQ(bob.user->currentQuarra()->Id(), SignInTestBed::SecondQuarra);
    EXPECT_EQ(oauth().authStateUsername(), "bob");
}

TEST_F(SingleSignOnTest, ExpiredTokenAnswersAreResentTwiceAfterARefreshThenClearTheState) {
    bed.service.expireExchangeTokens(3);
    Outcome outcome = signIn();
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(TVKAuthorizationErrorDomain, -16));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(bed.first.requests("/oauth/session").size(), 3u);
    EXPECT_FALSE(oauth().authState());
    EXPECT_EQ(KeychainItemStore::getOAuthState(), std::nullopt);
    EXPECT_FALSE(authManager().currentUser());

    // Once the server takes the token again, the next sign-in goes through the browser anew.
    Outcome again = signIn();
    ASSERT_FALSE(again.error) << again.error->description();
    EXPECT_EQ(browser->opened(), 2);
}

TEST_F(SingleSignOnTest, UnusableProfilesAndCancelsEndTheSignInOnce) {
    // Metadata without its required fields: the handler hears of it before the call returns.
    Outcome missing;
    Json broken = profile;
    broken["as_metadata"].erase("jwks_uri");
    authManager().authorizeOAuthUser("alice", broken, missing.userHandler());
    ASSERT_EQ(missing.calls, 1);
    EXPECT_TRUE(missing.error->is(SSOGeneralErrorDomain, SSOErrorCodeInvalidMetadata));

    // The person closes the browser step.
    Browser::setShared(std::make_shared<SilentBrowser>());
    EXPECT_FALSE(authManager().resumeOAuthFlowWithURL(*Url::parse("http://127.0.0.1/callback")));
    Outcome cancelled;
    authManager().authorizeOAuthUser("alice", profile, cancelled.userHandler());
    auto flow = oauth().currentAuthorizationFlow();
    ASSERT_TRUE(flow);
    flow->cancel();
    ASSERT_TRUE(runMainUntil([&] { return cancelled.calls > 0; }, kLimit));
    ASSERT_TRUE(cancelled.error);
    EXPECT_TRUE(cancelled.error->is(TVKAuthorizationErrorDomain, -5));
    EXPECT_TRUE(
        cancelled.error->underlyingError()->is(SSOGeneralErrorDomain, SSOErrorCodeUserCancelled));
    RunLoop::main().runPending();
    EXPECT_EQ(cancelled.calls, 1);
}

// A profile whose provider or session endpoint would take a code, a verifier or a token in clear
// fails the sign-in before the browser opens, with the endpoint named.
TEST_F(SingleSignOnTest, AnEndpointThatWouldCarrySecretsInClearFailsBeforeTheBrowser) {
    struct Case {
        const char* field;
        const char* url;
    };
    const Case cases[] = {
        {"token_endpoint", "http://sso.invalid/token"},
        {"authorization_endpoint", "javascript:alert(1)"},
        {"quarra_session_endpoint", "http://quarra.invalid/oauth/session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Json insecure = profile;
        if (std::string(c.field) == "quarra_session_endpoint")
            insecure[c.field] = c.url;
        else
            insecure["as_metadata"][c.field] = c.url;
        Outcome outcome;
        authManager().authorizeOAuthUser("alice", insecure, outcome.userHandler());
        ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->is(SSOGeneralErrorDomain, SSOErrorCodeInvalidMetadata))
            << outcome.error->description();
        EXPECT_NE(outcome.error->localizedDescription().find(std::string(c.field) + " (" + c.url),
                  std::string::npos)
            << outcome.error->localizedDescription();
        EXPECT_EQ(browser->opened(), 0);
    }
    EXPECT_EQ(bed.service.exchangedSessions(), 0);
}

TEST(SingleSignOnScheme, RegisteredSchemesAreFoundIgnoringLetterCase) {
    Bundle::setMainBundle(
        "com.tovik.quarra.ssotest",
        {{"CFBundleURLTypes",
          {{{"CFBundleURLSchemes", {"com.example.Notes"}}}, {{"CFBundleURLName", "x"}}}}});
    EXPECT_TRUE(TVKOAuthManager::appBundleHasURIScheme("com.example.notes"));
    EXPECT_FALSE(TVKOAuthManager::appBundleHasURIScheme("com.example.note"));
    EXPECT_FALSE(TVKOAuthManager::appBundleHasURIScheme(""));
}

TEST(SingleSignOnState, CorruptStoredStateIsDeleted) {
    OAuthHost host;
    ASSERT_EQ(KeychainItemStore::setOAuthState(toBytes(std::string("{not an archive"))), nullptr);
    ASSERT_TRUE(KeychainItemStore::getOAuthState().valueOr(std::nullopt));
    EXPECT_FALSE(oauth().authState());
    EXPECT_EQ(KeychainItemStore::getOAuthState(), std::nullopt);
}

TEST(SingleSignOnScheme, RedirectOnTheHostsSchemeArrivesThroughOpenURL) {
    OAuthHost host(OpenIDTestProvider::SchemeRedirect);
    OpenIDTestProvider provider;
    SignInTestBed bed;
    bed.service.serveSessionExchange(bed.first, provider.issuer());
    Json profile = {{"as_metadata", provider.metadata()},
                    {"quarra_session_endpoint", bed.first.url("/oauth/session").string()}};
    int taken = 0;
    Browser::setShared(std::make_shared<ProviderTestBrowser>(
        test::ProviderTestDriver::Options{}, [&](const Url& redirect) {
            taken += TVKSDKApplicationDelegate::sharedInstance().openURL(redirect) ? 1 : 0;
            // The same URL again finds no flow waiting.
            EXPECT_FALSE(TVKSDKApplicationDelegate::sharedInstance().openURL(redirect));
        }));
    Outcome outcome;
    authManager().authorizeOAuthUser("alice", profile, outcome.userHandler());
    ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
    Browser::setShared(nullptr);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(taken, 1);
    EXPECT_EQ(outcome.user->username(), "alice");
}

}  // namespace
}  // namespace quarra

namespace quarra {
namespace {

TEST_F(SingleSignOnTest, RefusedRefreshTokenStartsTheBrowserSignInAgain) {
    ASSERT_FALSE(signIn().error);
    // Someone else uses the stored refresh token up (the provider rotates it).
    auto state = oauth().authState();
    std::shared_ptr<SSOTokenResponse> rotated;
    SSOAuthorizationService::performTokenRequest(
        state->tokenRefreshRequest(),
        [&](const std::shared_ptr<SSOTokenResponse>& r, const ErrorPtr&) { rotated = r; });
    ASSERT_TRUE(runMainUntil([&] { return rotated != nullptr; }, kLimit));

    Outcome again = signIn();
    ASSERT_FALSE(again.error) << again.error->description();
    EXPECT_EQ(again.calls, 1);
    EXPECT_EQ(browser->opened(), 2);
    EXPECT_NE(oauth().authState(), state);
    EXPECT_EQ(authManager().currentUser()->username(), "alice");
}

// Whether something listens on 127.0.0.1:`port`.
bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The port the waiting flow's listener took.
int listenerPort() {
    auto flow = std::dynamic_pointer_cast<SSOAuthorizationFlowSessionImplementation>(
        oauth().currentAuthorizationFlow());
    return flow ? flow->request().redirectURL()->port().value_or(0) : 0;
}

// The sign-in ends, its handler called once with the cancel error and `code` of `domain` beneath.
void expectEndedOnce(const Outcome& outcome, std::string_view domain, long code) {
    ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
    RunLoop::main().runPending();
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(TVKAuthorizationErrorDomain, -5)) << outcome.error->description();
    EXPECT_TRUE(test::carriesError(outcome.error, domain, code)) << outcome.error->description();
}

TEST_F(SingleSignOnTest, ABrowserThatNeverReturnsEndsAtTheTimeLimitOrTheHostsCancel) {
    Browser::setShared(std::make_shared<SilentBrowser>());
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        long underlyingCode;
    };
    const Case cases[] = {
        {"time limit", std::chrono::milliseconds(1), SSOErrorCodeBrowserClosed},
        {"host's cancel", std::chrono::hours(1), SSOErrorCodeUserCancelled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(TVKQuarraAuth::sharedInstance().setSignInTimeLimit(c.limit), nullptr);
        Outcome outcome;
        authManager().authorizeOAuthUser("alice", profile, outcome.userHandler());
        const int port = listenerPort();
        ASSERT_NE(port, 0);
        EXPECT_TRUE(listening(port));
        if (c.underlyingCode == SSOErrorCodeUserCancelled)
            TVKQuarraAuth::sharedInstance().cancelSignIn();
        expectEndedOnce(outcome, SSOGeneralErrorDomain, c.underlyingCode);
        EXPECT_FALSE(oauth().currentAuthorizationFlow());
        EXPECT_FALSE(listening(port));
    }
}

// Past the browser, the sign-in waits for the provider's token endpoint, which here holds its
// reply until the end of the test: the host's cancel and the time limit end that request, and the
// handler hears it once, the time limit as a time-out beneath the cancel.
TEST_F(SingleSignOnTest, TheHostsCancelOrTheTimeLimitEndsAHeldTokenRequest) {
    Browser::setShared(std::make_shared<SilentBrowser>());
    bed.first.holdReplies("/token");
    Json held = profile;
    held["as_metadata"]["token_endpoint"] = bed.first.url("/token").string();
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        long beneath;
    };
    const Case cases[] = {
        {"host's cancel", std::chrono::hours(1), URLErrorCancelled},
        {"time limit", std::chrono::milliseconds(300), URLErrorTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(TVKQuarraAuth::sharedInstance().setSignInTimeLimit(c.limit), nullptr);
        Outcome outcome;
        authManager().authorizeOAuthUser("alice", held, outcome.userHandler());
        // The provider's redirect, before the main queue (where the time limit runs) has run: the
        // browser step is over before any limit.
        auto flow = std::dynamic_pointer_cast<SSOAuthorizationFlowSessionImplementation>(
            oauth().currentAuthorizationFlow());
        ASSERT_TRUE(flow);
        Url redirect = *Url::parse(flow->request().redirectURL()->string() +
                                   "?code=c&state=" + *flow->request().state());
        ASSERT_TRUE(authManager().resumeOAuthFlowWithURL(redirect));
        if (c.beneath == URLErrorCancelled) {
            ASSERT_TRUE(runMainUntil(
                [&] { return !bed.first.requests("/token").empty() || outcome.calls > 0; },
                kLimit));
            ASSERT_EQ(outcome.calls, 0) << outcome.error->description();
            TVKQuarraAuth::sharedInstance().cancelSignIn();
        }
        expectEndedOnce(outcome, URLErrorDomain, c.beneath);
        EXPECT_FALSE(outcome.user);
    }
    bed.first.releaseStalls();
    ASSERT_EQ(TVKQuarraAuth::sharedInstance().setSignInTimeLimit(std::chrono::minutes(5)), nullptr);
}

// Stored tokens of alice that need a refresh, at a token endpoint of the test server.
std::shared_ptr<SSOAuthState> staleStateRefreshedAt(const Json& metadata,
                                                    const Url& tokenEndpoint) {
    Json held = metadata;
    held["token_endpoint"] = tokenEndpoint.string();
    auto request = *SSOAuthorizationRequest::create(
        SSOServiceConfiguration(*SSOServiceDiscovery::fromDictionary(held)),
        OpenIDTestProvider::NativeClient, std::nullopt, std::vector<std::string>{"openid"},
        Url::parse(OpenIDTestProvider::LoopbackRedirect), SSOResponseTypeCode);
    auto authorization = std::make_shared<SSOAuthorizationResponse>(
        request, Json{{"code", "c"}, {"state", *request.state()}});
    auto token = std::make_shared<SSOTokenResponse>(
        *authorization->tokenExchangeRequest(),
        Json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 3600}});
    auto state = std::make_shared<SSOAuthState>(authorization, token);
    state->setNeedsTokenRefresh();
    return state;
}

// A stored-token sign-in ended by the host's cancel or its time limit, whether its refresh request
// is on its way (held by the endpoint) or still to be made: the request ends or is never sent, the
// handler hears the cancel once (with the time-out beneath for the time limit), and the stored
// tokens stay for a later sign-in.
TEST_F(SingleSignOnTest, ACancelOrTheTimeLimitEndsTheRefreshOnItsWayOrBeforeItIsMade) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        bool cancelBeforeTheRequest;  // else the endpoint holds the request
        long beneath;
    };
    const Case cases[] = {
        // The refresh is made on the main queue, which has not run yet at the cancel.
        {"cancel before the request", std::chrono::hours(1), true, URLErrorCancelled},
        {"cancel of the held request", std::chrono::hours(1), false, URLErrorCancelled},
        // The request may be on its way or not yet made when the time limit comes: either way the
        // sign-in ends at the limit.
        {"time limit", std::chrono::milliseconds(300), false, URLErrorTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/token-") + (c.cancelBeforeTheRequest ? "a" : "b");
        if (!c.cancelBeforeTheRequest)
            bed.first.holdReplies(path);
        auto state = staleStateRefreshedAt(profile["as_metadata"], bed.first.url(path));
        oauth().saveAuthState(state, "alice");
        ASSERT_EQ(TVKQuarraAuth::sharedInstance().setSignInTimeLimit(c.limit), nullptr);
        Outcome outcome;
        authManager().authorizeOAuthUser("alice", profile, outcome.userHandler());
        if (c.cancelBeforeTheRequest) {
            TVKQuarraAuth::sharedInstance().cancelSignIn();
        } else if (c.beneath == URLErrorCancelled) {
            ASSERT_TRUE(runMainUntil(
                [&] { return !bed.first.requests(path).empty() || outcome.calls > 0; }, kLimit));
            ASSERT_EQ(outcome.calls, 0) << outcome.error->description();
            TVKQuarraAuth::sharedInstance().cancelSignIn();
        }
        expectEndedOnce(outcome, URLErrorDomain, c.beneath);
        if (c.cancelBeforeTheRequest) {
            EXPECT_TRUE(bed.first.requests(path).empty());
        }
        EXPECT_EQ(oauth().authState(), state);
        EXPECT_EQ(bed.service.exchangedSessions(), 0);
    }
    bed.first.releaseStalls();
    ASSERT_EQ(TVKQuarraAuth::sharedInstance().setSignInTimeLimit(std::chrono::minutes(5)), nullptr);
    // A sign-in after an ended one sends its requests again.
    oauth().clearAuthState();
    Outcome again = signIn();
    ASSERT_FALSE(again.error) << again.error->description();
}

TEST(SingleSignOnTimeLimit, OnlyAPositiveLimitIsTaken) {
    TVKQuarraAuth& auth = TVKQuarraAuth::sharedInstance();
    ASSERT_EQ(auth.setSignInTimeLimit(std::chrono::minutes(2)), nullptr);
    for (auto refused : {std::chrono::milliseconds(0), std::chrono::milliseconds(-1),
                         std::chrono::milliseconds(std::chrono::milliseconds::min())}) {
        SCOPED_TRACE(refused.count());
        ErrorPtr error = auth.setSignInTimeLimit(refused);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(TVKAuthorizationErrorDomain, -6));
        EXPECT_EQ(oauth().authorizationTimeLimit(), std::chrono::minutes(2));
    }
    ASSERT_EQ(auth.setSignInTimeLimit(std::chrono::milliseconds(1)), nullptr);
    EXPECT_EQ(oauth().authorizationTimeLimit(), std::chrono::milliseconds(1));
    ASSERT_EQ(auth.setSignInTimeLimit(std::chrono::minutes(5)), nullptr);
}

TEST_F(SingleSignOnTest, ANewBrowserStepEndsTheOneBefore) {
    Browser::setShared(std::make_shared<SilentBrowser>());
    Outcome alice, bob;
    authManager().authorizeOAuthUser("alice", profile, alice.userHandler());
    auto first = oauth().currentAuthorizationFlow();
    const int firstPort = listenerPort();
    authManager().authorizeOAuthUser("bob", profile, bob.userHandler());
    ASSERT_TRUE(runMainUntil([&] { return alice.calls > 0; }, kLimit));
    ASSERT_TRUE(alice.error);
    EXPECT_TRUE(alice.error->is(TVKAuthorizationErrorDomain, -5));
    EXPECT_FALSE(listening(firstPort));
    auto second = oauth().currentAuthorizationFlow();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(bob.calls, 0);

    TVKQuarraAuth::sharedInstance().cancelSignIn();
    ASSERT_TRUE(runMainUntil([&] { return bob.calls > 0; }, kLimit));
    RunLoop::main().runPending();
    EXPECT_EQ(alice.calls, 1);
    EXPECT_EQ(bob.calls, 1);
    EXPECT_TRUE(bob.error->is(TVKAuthorizationErrorDomain, -5));
}

TEST_F(SingleSignOnTest, ConcurrentReauthenticationsOfOneUserShareOneBrowserStep) {
    ASSERT_FALSE(signIn().error);
    // No stored tokens: the next sign-in needs the browser.
    oauth().clearAuthState();
    Outcome callers[3];
    for (Outcome& caller : callers)
        authManager().authenticateWithHandler(caller.userHandler());
    ASSERT_TRUE(runMainUntil(
        [&] {
            return std::all_of(std::begin(callers), std::end(callers),
                               [](const Outcome& o) { return o.calls > 0; });
        },
        kLimit));
    RunLoop::main().runPending();
    for (const Outcome& caller : callers) {
        EXPECT_EQ(caller.calls, 1);
        EXPECT_FALSE(caller.error) << caller.error->description();
        EXPECT_EQ(caller.user, authManager().currentUser());
    }
    EXPECT_EQ(browser->opened(), 2);
    EXPECT_EQ(bed.service.exchangedSessions(), 2);
}

}  // namespace
}  // namespace quarra

namespace quarra {
namespace {

// Before the person signs in, another local program (or a stale tab) sends the listener a code
// with a wrong state and a bare request of its path: each is answered 400, and the sign-in goes on
// to take the provider's real redirect.
struct ForgingBrowser : Browser {
    std::shared_ptr<ProviderTestBrowser> real = std::make_shared<ProviderTestBrowser>();
    std::mutex mutex;
    std::vector<std::string> answers;

    bool openURL(const Url& url) override {
        SSOURLQueryComponent parameters(url);
        Url redirect = *Url::parse(parameters.valuesForParameter("redirect_uri")->front());
        // Off the main queue, where the listener's requests are judged.
        std::thread([this, url, redirect] {
            for (const std::string& target :
                 {redirect.path() + "?code=forged&state=wrong", redirect.path()}) {
                std::string answer = getFrom(*redirect.port(), target);
                std::lock_guard lock(mutex);
                answers.push_back(answer);
            }
            real->openURL(url);
        }).detach();
        return true;
    }

    static std::string getFrom(int port, const std::string& target) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        std::string answer;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                answer.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        return answer;
    }
};

TEST_F(SingleSignOnTest, AForgedRedirectIsRefusedAndTheRealOneSignsIn) {
    auto forging = std::make_shared<ForgingBrowser>();
    Browser::setShared(forging);
    Outcome outcome = signIn();
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.user->username(), "alice");
    EXPECT_EQ(forging->real->opened(), 1);
    std::lock_guard lock(forging->mutex);
    ASSERT_EQ(forging->answers.size(), 2u);
    for (const std::string& answer : forging->answers) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
        EXPECT_NE(answer.find("does not belong to the sign-in"), std::string::npos) << answer;
    }
}

// Alice's sign-in is held at its token request or at its session exchange when Bob's begins: hers
// ends at once with the cancel error, its request is cancelled, Bob signs in, and the state kept
// (in memory and in the keychain) is Bob's.
TEST_F(SingleSignOnTest, ANewerSignInEndsTheOneBeforeAtAnyStep) {
    struct Case {
        const char* name;
        const char* heldPath;
        bool atExchange;  // else at the token request
    };
    const Case cases[] = {
        {"token request", "/token-held", false},
        {"session exchange", "/session-held", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Alice's sign-in goes through the provider, not through tokens kept from before.
        oauth().clearAuthState();
        bed.first.holdReplies(c.heldPath);
        Json held = profile;
        Outcome alice;
        if (c.atExchange) {
            held["quarra_session_endpoint"] = bed.first.url(c.heldPath).string();
            Browser::setShared(std::make_shared<ProviderTestBrowser>());
            authManager().authorizeOAuthUser("alice", held, alice.userHandler());
        } else {
            held["as_metadata"]["token_endpoint"] = bed.first.url(c.heldPath).string();
            Browser::setShared(std::make_shared<SilentBrowser>());
            authManager().authorizeOAuthUser("alice", held, alice.userHandler());
            auto flow = std::dynamic_pointer_cast<SSOAuthorizationFlowSessionImplementation>(
                oauth().currentAuthorizationFlow());
            ASSERT_TRUE(flow);
            ASSERT_TRUE(authManager().resumeOAuthFlowWithURL(
                *Url::parse(flow->request().redirectURL()->string() +
                            "?code=c&state=" + *flow->request().state())));
        }
        ASSERT_TRUE(runMainUntil(
            [&] { return !bed.first.requests(c.heldPath).empty() || alice.calls > 0; }, kLimit));
        ASSERT_EQ(alice.calls, 0) << alice.error->description();

        auto bobBrowser = std::make_shared<ProviderTestBrowser>(
            test::ProviderTestDriver::Options{.login = "bob", .password = "x", .deny = false});
        Browser::setShared(bobBrowser);
        Outcome bob;
        authManager().authorizeOAuthUser("bob", profile, bob.userHandler());
        ASSERT_TRUE(runMainUntil([&] { return alice.calls > 0 && bob.calls > 0; }, kLimit));
        // Whatever comes of the held request now is not hers to tell or keep.
        bed.first.releaseStalls();
        RunLoop::main().runPending();

        EXPECT_EQ(alice.calls, 1);
        ASSERT_TRUE(alice.error);
        EXPECT_TRUE(alice.error->is(TVKAuthorizationErrorDomain, -5)) << alice.error->description();
        EXPECT_TRUE(
            test::carriesError(alice.error, SSOGeneralErrorDomain, SSOErrorCodeUserCancelled));
        EXPECT_FALSE(alice.user);
        EXPECT_EQ(bob.calls, 1);
        ASSERT_FALSE(bob.error) << bob.error->description();
        EXPECT_EQ(bob.user->username(), "bob");
        EXPECT_EQ(authManager().currentUser()->username(), "bob");

        ASSERT_TRUE(oauth().authState());
        EXPECT_EQ(oauth().authStateUsername(), "bob");
        KeychainItemStore item(KeychainItemStore::OAuthIdentifer());
        EXPECT_EQ(item.objectForKey(KeychainAttribute::Account), "bob");
        EXPECT_EQ(KeychainItemStore::getOAuthState().valueOr(std::nullopt),
                  toBytes(KeyedArchiver::archivedData(*oauth().authState())));
    }
}

}  // namespace
}  // namespace quarra
