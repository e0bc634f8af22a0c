// The OAuth client against a real OpenID provider on loopback: discovery, the authorization-code
// flow with PKCE through the test agent and through the desktop agent's loopback listener, the
// code exchange, refresh with rotation, registration, and the provider's refusals.
#include <gtest/gtest.h>

#include "platform/KeyedArchiver.h"
#include "quarra/RunLoop.h"
#include "sso/SSOAuthState.h"
#include "sso/SSOAuthorizationService.h"
#include "sso/SSOErrorUtilities.h"
#include "sso/SSOExternalUserAgentLinux.h"
#include "sso/SSOURLQueryComponent.h"
#include "support/JwtVerifier.h"
#include "support/OpenIDTestProvider.h"
#include "support/ProviderTestDriver.h"

namespace quarra {
namespace {

using test::OpenIDTestProvider;
using test::ProviderTestAgent;
using test::ProviderTestBrowser;
using test::ProviderTestDriver;

// Bounds a wait on a loaded machine; every wait ends on an event long before.
constexpr auto kLimit = std::chrono::seconds(120);

// Records what one state callback delivered. Each call overwrites state and error, so after
// several calls only the last pair remains, and calls tells how many there were. The lambda
// captures this, so it writes into whichever object callback() was called on.
struct StateOutcome {
    int calls = 0;
    std::shared_ptr<SSOAuthState> state;
    ErrorPtr error;
    SSOAuthState::StateCallback callback() {
        return [this](const std::shared_ptr<SSOAuthState>& s, const ErrorPtr& e) {
            ++calls;
            state = s;
            error = e;
        };
    }
};

// Token-request counterpart of StateOutcome: the last response and error, plus the number of
// deliveries, which send() waits on and checks.
struct TokenOutcome {
    int calls = 0;
    std::shared_ptr<SSOTokenResponse> response;
    ErrorPtr error;
    SSOTokenCallback callback() {
        return [this](const std::shared_ptr<SSOTokenResponse>& r, const ErrorPtr& e) {
            ++calls;
            response = r;
            error = e;
        };
    }
};

// What one fresh-tokens action received. done separates an action that has not run yet from one
// that ran and got neither tokens nor an error.
struct Tokens {
    std::optional<std::string> access, id;
    ErrorPtr error;
    bool done = false;
};

// Each test gets its own provider, built with the fixture, so codes, refresh tokens and registered
// clients never carry from one test to the next. Every helper starts an asynchronous call and then
// runs the main run loop until its callback has fired, bounded by kLimit.
class SSOProviderTest : public testing::Test {
  protected:
    // Resolves the provider's metadata from its issuer URL. If the wait runs out or no
    // configuration arrives, found.value() throws, which ends the test instead of letting it go on
    // with an empty configuration.
    SSOServiceConfiguration discover() {
        std::optional<SSOServiceConfiguration> found;
        bool done = false;
        SSOAuthorizationService::discoverServiceConfigurationForIssuer(
            *Url::parse(provider.issuer()),
            [&](const std::optional<SSOServiceConfiguration>& c, const ErrorPtr& e) {
                // The description is only streamed when the expectation fails, that is when e is
                // set, so a null e is never dereferenced here.
                EXPECT_FALSE(e) << e->description();
                found = c;
                done = true;
            });
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(runMainUntil([&] { return done; }, kLimit));
        return found.value();
    }

    // The default request is for the public native client with no secret, the scopes openid and
    // profile, and the code response type. Each call runs discovery again.
    SSOAuthorizationRequest request(const char* client = OpenIDTestProvider::NativeClient,
                                    std::optional<std::string> secret = std::nullopt,
                                    const char* redirect = "http://127.0.0.1:9/callback") {
        return *SSOAuthorizationRequest::create(discover(), client, std::move(secret),
                                                std::vector<std::string>{"openid", "profile"},
                                                Url::parse(redirect), SSOResponseTypeCode);
    }

    // Starts a full flow, authorization and then the code exchange, through the given agent. It
    // holds the returned flow in a local for the length of the wait and returns a copy of the
    // outcome once the callback has fired.
    StateOutcome signIn(const SSOAuthorizationRequest& request,
                        std::shared_ptr<SSOExternalUserAgent> agent) {
        StateOutcome outcome;
        auto flow = SSOAuthState::authStateByPresentingAuthorizationRequest(request, agent,
                                                                            outcome.callback());
        EXPECT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
        return outcome;
    }

    // Runs one action that asks for fresh tokens. If the state is marked for refresh or is stale,
    // the action waits for the refresh, so this is how the tests drive a refresh through
    // SSOAuthState.
    Tokens freshTokens(const std::shared_ptr<SSOAuthState>& state) {
        Tokens tokens;
        state->performActionWithFreshTokens([&](const std::optional<std::string>& a,
                                                const std::optional<std::string>& i,
                                                const ErrorPtr& e) {
            // All four fields are assigned at once, so done never becomes true before the tokens
            // and error are in place.
            tokens = {a, i, e, true};
        });
        EXPECT_TRUE(runMainUntil([&] { return tokens.done; }, kLimit));
        return tokens;
    }

    // Sends one token request straight to the token endpoint, without an auth state. The check
    // before the wait requires the callback to be deferred to the run loop rather than called
    // inside performTokenRequest.
    TokenOutcome send(const SSOTokenRequest& request) {
        TokenOutcome outcome;
        SSOAuthorizationService::performTokenRequest(request, outcome.callback());
        EXPECT_EQ(outcome.calls, 0) << "a reply never arrives inside the call";
        EXPECT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
        return outcome;
    }

    OpenIDTestProvider provider;
};

// Discovery against the real provider finds the token and registration endpoints at the provider's
// own paths. A discovery URL with no document behind it gives the general network error, with the
// HTTP status beneath it.
TEST_F(SSOProviderTest, DiscoveryReadsTheProvidersMetadataAndReportsAMissingDocument) {
    SSOServiceConfiguration configuration = discover();
    EXPECT_EQ(configuration.tokenEndpoint(), provider.url("/token"));
    EXPECT_EQ(configuration.registrationEndpoint(), provider.url("/reg"));

    ErrorPtr error;
    bool done = false;
    SSOAuthorizationService::discoverServiceConfigurationForDiscoveryURL(
        provider.url("/no-such-metadata"),
        [&](const std::optional<SSOServiceConfiguration>& c, const ErrorPtr& e) {
            EXPECT_FALSE(c);
            error = e;
            done = true;
        });
    ASSERT_TRUE(runMainUntil([&] { return done; }, kLimit));
    ASSERT_TRUE(error->is(SSOGeneralErrorDomain, SSOErrorCodeNetwork));
    EXPECT_TRUE(error->underlyingError()->is(SSOHTTPErrorDomain, 404));
}

// One sign-in through the test agent, then verification of the signed ID token, then a shared
// refresh, then a check that the rotated-away refresh token is refused.
TEST_F(SSOProviderTest, CodeFlowWithPkceGivesSignedTokensAndRefreshRotatesThem) {
    auto agent = std::make_shared<ProviderTestAgent>();
    StateOutcome outcome = signIn(request(), agent);
    ASSERT_TRUE(outcome.state) << outcome.error->description();
    auto state = outcome.state;
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(state->isAuthorized());
    // All three tokens are needed below: the ID token for the signature check, and the access and
    // refresh tokens to show that they change on refresh.
    ASSERT_TRUE(state->accessToken() && state->idToken() && state->refreshToken());
    std::string why;
    // The ID token's RS256 signature is checked against the provider's published key set. On
    // failure, why holds the reason, and it is streamed into the assertion.
    auto claims = test::verifyRS256(*state->idToken(), provider.jwks(), &why);
    ASSERT_TRUE(claims) << why;
    EXPECT_EQ((*claims)["sub"], "alice");
    EXPECT_EQ((*claims)["aud"], OpenIDTestProvider::NativeClient);
    // The code was the redirect's; the description of the state shows no token.
    EXPECT_EQ(state->description().find(*state->refreshToken()), std::string::npos);
    EXPECT_EQ(state->description().find(*state->accessToken()), std::string::npos);

    // Three callers during one refresh share it: one grant, the same new tokens for all.
    const std::string oldRefresh = *state->refreshToken();
    const std::string oldAccess = *state->accessToken();
    // This forces the next action to refresh even though the access token has not expired.
    state->setNeedsTokenRefresh();
    std::vector<Tokens> seen(3);
    std::vector<int> order;
    // All three actions are registered before the run loop runs, so the second and third arrive
    // while the first one's refresh is still pending.
    for (int i = 0; i < 3; ++i) {
        state->performActionWithFreshTokens([&, i](const std::optional<std::string>& a,
                                                   const std::optional<std::string>& id,
                                                   const ErrorPtr& e) {
            seen[i] = {a, id, e, true};
            order.push_back(i);
        });
    }
    ASSERT_TRUE(runMainUntil([&] { return order.size() == 3; }, kLimit));
    // The callbacks fire in the order the actions were registered, not in some order chosen by the
    // refresh.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (const Tokens& tokens : seen) {
        EXPECT_FALSE(tokens.error) << tokens.error->description();
        // Each caller must see the same access token as the first one. If they did not, more than
        // one refresh grant was made.
        EXPECT_EQ(tokens.access, seen[0].access);
    }
    EXPECT_NE(seen[0].access, oldAccess);
    // The refresh token was rotated, and once the refresh is done the state is no longer marked
    // for refresh.
    EXPECT_NE(state->refreshToken(), oldRefresh);
    EXPECT_FALSE(state->needsTokenRefresh());

    // The rotated-away refresh token is refused: invalid_grant.
    TokenOutcome reuse = send(SSOTokenRequest(
        state->lastAuthorizationResponse()->request().configuration(), SSOGrantTypeRefreshToken,
        std::nullopt, std::nullopt, OpenIDTestProvider::NativeClient, std::nullopt, std::nullopt,
        oldRefresh, std::nullopt, {}));
    // The reuse request is built by hand from the configuration of the state's last authorization
    // response. It carries only the client ID and the old refresh token, so the provider alone
    // decides the refusal.
    ASSERT_TRUE(reuse.error);
    EXPECT_TRUE(reuse.error->is(SSOOAuthTokenErrorDomain, SSOOAuthErrorInvalidGrant));
}

TEST_F(SSOProviderTest, ProviderRefusalsReachTheCallerAsOAuthErrors) {
    // The person cancels on the login page.
    StateOutcome denied =
        signIn(request(), std::make_shared<ProviderTestAgent>(ProviderTestDriver::Options{
                              .login = "alice", .password = "x", .deny = true}));
    // With deny set, the agent declines on the login page. The provider's error redirect reaches
    // the state callback in the authorization error domain, not as a token error.
    ASSERT_TRUE(denied.error);
    EXPECT_TRUE(denied.error->is(SSOOAuthAuthorizationErrorDomain, SSOOAuthErrorAccessDenied));

    // A redirect whose state was changed on the way is not the flow's: it is not taken, and the
    // agent, which has no other redirect to give, ends the flow itself.
    auto tamper = [](const Url& url) {
        std::string text = url.string();
        // Adding 6 skips the six characters of "state=", so at is the first character of the state
        // value.
        size_t at = text.find("state=") + 6;
        // The character is flipped so the value always changes. For example, "state=Axyz" becomes
        // "state=Bxyz", and any first character other than A becomes A.
        text[at] = text[at] == 'A' ? 'B' : 'A';
        return *Url::parse(text);
    };
    StateOutcome tampered = signIn(
        request(), std::make_shared<ProviderTestAgent>(ProviderTestDriver::Options{}, tamper));
    // The changed redirect is never treated as the provider's answer: the flow ends as
    // user-cancelled and gives no state.
    ASSERT_TRUE(tampered.error);
    EXPECT_TRUE(tampered.error->is(SSOGeneralErrorDomain, SSOErrorCodeUserCancelled))
        << tampered.error->description();
    EXPECT_FALSE(tampered.state);

    // A code is good once, and only with its own verifier.
    auto agent = std::make_shared<ProviderTestAgent>();
    // The request is presented without an SSOAuthState, so no automatic code exchange happens. The
    // code in the response stays unused for the manual exchanges below.
    SSOAuthorizationRequest original = request();
    std::shared_ptr<SSOAuthorizationResponse> response;
    ErrorPtr flowError;
    bool finished = false;
    SSOAuthorizationService::presentAuthorizationRequest(
        original, agent,
        [&](const std::shared_ptr<SSOAuthorizationResponse>& r, const ErrorPtr& e) {
            response = r;
            flowError = e;
            finished = true;
        });
    ASSERT_TRUE(runMainUntil([&] { return finished; }, kLimit));
    ASSERT_TRUE(response) << flowError->description();
    // The exchange request made from the response carries the code, the redirect, the client ID
    // and the original request's PKCE verifier.
    SSOTokenRequest exchange = *response->tokenExchangeRequest();
    // This copy keeps everything from the exchange except the verifier, which is replaced by a
    // freshly generated one that cannot match the code's challenge.
    SSOTokenRequest wrongVerifier(exchange.configuration(), exchange.grantType(),
                                  exchange.authorizationCode(), exchange.redirectURL(),
                                  exchange.clientID(), std::nullopt, std::nullopt, std::nullopt,
                                  SSOAuthorizationRequest::generateCodeVerifier(), {});
    TokenOutcome wrong = send(wrongVerifier);
    ASSERT_TRUE(wrong.error);
    EXPECT_TRUE(wrong.error->is(SSOOAuthTokenErrorDomain, SSOOAuthErrorInvalidGrant));
    // The provider revokes a code once it was presented with a wrong verifier, or takes it once:
    // either way a second use is refused.
    TokenOutcome first = send(exchange);
    // The result of the first exchange is not checked, because the comment above allows either
    // behaviour. Only the second use is required to fail.
    TokenOutcome reused = send(exchange);
    ASSERT_TRUE(reused.error);
    EXPECT_TRUE(reused.error->is(SSOOAuthTokenErrorDomain, SSOOAuthErrorInvalidGrant));
}

TEST_F(SSOProviderTest, ConfidentialClientSecretTravelsIntactAndAWrongOneIsInvalidClient) {
    // The confidential client signs in with its secret, so the exchange succeeds only if the
    // secret reaches the provider unaltered.
    const std::string secret = OpenIDTestProvider::ConfidentialSecret;
    StateOutcome outcome = signIn(request(OpenIDTestProvider::ConfidentialClient, secret),
                                  std::make_shared<ProviderTestAgent>());
    ASSERT_TRUE(outcome.state) << outcome.error->description();

    // The state's refresh request carries the stored secret. The copy below differs from it only
    // in having one extra character appended to the secret.
    SSOTokenRequest refresh = outcome.state->tokenRefreshRequest();
    SSOTokenRequest wrongSecret(refresh.configuration(), refresh.grantType(), std::nullopt,
                                refresh.redirectURL(), refresh.clientID(), secret + "x",
                                std::nullopt, refresh.refreshToken(), std::nullopt, {});
    TokenOutcome refused = send(wrongSecret);
    // 401 with an OAuth body: the OAuth error, with the HTTP status beneath.
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->is(SSOOAuthTokenErrorDomain, SSOOAuthErrorInvalidClient));
    // The underlying error keeps the HTTP status that carried the OAuth body.
    EXPECT_TRUE(refused.error->underlyingError()->is(SSOHTTPErrorDomain, 401));
}

TEST_F(SSOProviderTest, RegisteredClientSignsIn) {
    SSOServiceConfiguration configuration = discover();
    // The registration asks for one loopback redirect, the code response type, the
    // authorization-code and refresh-token grants, and client_secret_basic authentication.
    SSORegistrationRequest registration(
        configuration, {*Url::parse("http://127.0.0.1/callback")}, std::vector<std::string>{"code"},
        std::vector<std::string>{"authorization_code", "refresh_token"}, std::nullopt,
        "client_secret_basic", {});
    std::shared_ptr<SSORegistrationResponse> registered;
    ErrorPtr error;
    bool done = false;
    SSOAuthorizationService::performRegistrationRequest(
        registration, [&](const std::shared_ptr<SSORegistrationResponse>& r, const ErrorPtr& e) {
            registered = r;
            error = e;
            done = true;
        });
    ASSERT_TRUE(runMainUntil([&] { return done; }, kLimit));
    ASSERT_TRUE(registered) << error->description();
    // Both values are needed, because the sign-in below uses the registered ID and secret rather
    // than a client known to the provider in advance.
    ASSERT_TRUE(registered->clientID() && registered->clientSecret());

    // The registered client asks only for the openid scope. Receiving an ID token shows the
    // registration is usable for sign-in.
    auto signInRequest = *SSOAuthorizationRequest::create(
        configuration, *registered->clientID(), registered->clientSecret(),
        std::vector<std::string>{"openid"}, Url::parse("http://127.0.0.1:9/callback"),
        SSOResponseTypeCode);
    StateOutcome outcome = signIn(signInRequest, std::make_shared<ProviderTestAgent>());
    ASSERT_TRUE(outcome.state) << outcome.error->description();
    EXPECT_TRUE(outcome.state->idToken());
}

TEST_F(SSOProviderTest, ArchivedStateRefreshesAfterRestore) {
    StateOutcome outcome = signIn(request(), std::make_shared<ProviderTestAgent>());
    ASSERT_TRUE(outcome.state) << outcome.error->description();
    // The state is marked before archiving, so the flag has to survive the archive round trip, as
    // checked a few lines below.
    outcome.state->setNeedsTokenRefresh();
    // The state is archived into a JSON document and decoded again, with only the classes that
    // SSOAuthState lists for its archive allowed.
    Json archive = KeyedArchiver::archivedDocument(*outcome.state);
    auto decoded =
        KeyedUnarchiver::unarchivedObject<SSOAuthState>(archive, SSOAuthState::archiveClasses());
    ASSERT_TRUE(decoded) << decoded.error()->description();
    auto restored = *decoded;
    EXPECT_EQ(restored->refreshToken(), outcome.state->refreshToken());
    EXPECT_EQ(restored->idToken(), outcome.state->idToken());
    EXPECT_TRUE(restored->needsTokenRefresh());

    // The restored copy refreshes against the provider. It gets a new access token and rotates the
    // refresh token, which leaves the original holding a token that is now spent.
    Tokens tokens = freshTokens(restored);
    EXPECT_FALSE(tokens.error) << tokens.error->description();
    EXPECT_NE(tokens.access, outcome.state->accessToken());
    EXPECT_NE(restored->refreshToken(), outcome.state->refreshToken());

    // The original still holds the refresh token that the restored copy used up: the provider
    // refuses it, and the state becomes invalid, its error archived as domain and code only.
    Tokens refused = freshTokens(outcome.state);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->is(SSOOAuthTokenErrorDomain, SSOOAuthErrorInvalidGrant));
    EXPECT_FALSE(refused.access);
    // A refused refresh grant invalidates the state: it is no longer authorized, its ID token is
    // cleared and the refresh mark is dropped.
    EXPECT_FALSE(outcome.state->isAuthorized());
    EXPECT_FALSE(outcome.state->idToken());
    EXPECT_FALSE(outcome.state->needsTokenRefresh());
    // The invalid state is archived and read back to check how its authorization error is stored.
    Json invalid = KeyedArchiver::archivedDocument(*outcome.state);
    auto reread =
        KeyedUnarchiver::unarchivedObject<SSOAuthState>(invalid, SSOAuthState::archiveClasses())
            .valueOr(nullptr);
    ASSERT_TRUE(reread && reread->authorizationError());
    EXPECT_TRUE(
        reread->authorizationError()->is(SSOOAuthTokenErrorDomain, SSOOAuthErrorInvalidGrant));
    // An empty userInfo shows that only the error's domain and code were kept.
    EXPECT_TRUE(reread->authorizationError()->userInfo().empty());
}

TEST_F(SSOProviderTest, StoppedProviderIsATransientErrorThatKeepsTheTokens) {
    StateOutcome outcome = signIn(request(), std::make_shared<ProviderTestAgent>());
    ASSERT_TRUE(outcome.state) << outcome.error->description();
    auto state = outcome.state;
    const auto access = state->accessToken();
    const auto refresh = state->refreshToken();
    // With the provider stopped, the forced refresh cannot reach the token endpoint.
    provider.stop();
    state->setNeedsTokenRefresh();
    Tokens tokens = freshTokens(state);
    ASSERT_TRUE(tokens.error);
    EXPECT_TRUE(tokens.error->is(SSOGeneralErrorDomain, SSOErrorCodeNetwork));
    // The action still receives the current access token alongside the network error, and the
    // state keeps its tokens and records no authorization error. A network failure does not
    // invalidate the state.
    EXPECT_EQ(tokens.access, access);
    EXPECT_EQ(state->refreshToken(), refresh);
    EXPECT_TRUE(state->isAuthorized());
    EXPECT_FALSE(state->authorizationError());
}

TEST_F(SSOProviderTest, DesktopAgentTakesTheRedirectOnItsLoopbackListener) {
    // The browser resolves "localhost" itself, to ::1 where the host has it.
    for (const char* configured :
         {OpenIDTestProvider::LoopbackRedirect, "http://localhost/callback"}) {
        // Failures are labelled with the configured redirect that was being tried.
        SCOPED_TRACE(configured);
        auto browser = std::make_shared<ProviderTestBrowser>();
        // The desktop agent opens the authorization URL in the given browser and takes the
        // redirect on its own loopback listener.
        auto agent = std::make_shared<SSOExternalUserAgentLinux>(browser);
        // The configured redirect has no port: the agent's listener chooses one.
        Url redirect = agent->redirectURLForRequest(*Url::parse(configured));
        ASSERT_TRUE(redirect.port());
        EXPECT_EQ(redirect.host(), Url::parse(configured)->host());
        auto signInRequest = *SSOAuthorizationRequest::create(
            discover(), OpenIDTestProvider::NativeClient, std::nullopt,
            std::vector<std::string>{"openid"}, redirect, SSOResponseTypeCode);
        // The request is created with the agent's redirect, so the provider sends the code to the
        // listener.
        StateOutcome outcome = signIn(signInRequest, agent);
        ASSERT_TRUE(outcome.state) << outcome.error->description();
        EXPECT_TRUE(outcome.state->idToken());
        // The browser was opened exactly once, and the agent reports no flow in progress once the
        // sign-in has ended.
        EXPECT_EQ(browser->opened(), 1);
        EXPECT_FALSE(agent->externalUserAgentFlowInProgress());
    }
}

// A browser that opens nothing: the person never comes back.
struct SilentBrowser : Browser {
    // Opening is reported as a success, so the agent goes on waiting on its listener for a
    // redirect that never comes.
    bool openURL(const Url&) override { return true; }
};
struct BrokenBrowser : Browser {
    // Opening is reported as a failure, which the agent turns into a browser-unavailable error.
    bool openURL(const Url&) override { return false; }
};

TEST_F(SSOProviderTest, DesktopAgentEndsEveryFlowOnce) {
    // Cancelled while the listener waits: user-cancelled, once, and the listener is gone.
    auto agent = std::make_shared<SSOExternalUserAgentLinux>(std::make_shared<SilentBrowser>());
    // A listener is set up for this redirect before the flow starts.
    Url redirect = agent->redirectURLForRequest(*Url::parse(OpenIDTestProvider::LoopbackRedirect));
    SSOAuthorizationRequest waiting = *SSOAuthorizationRequest::create(
        discover(), OpenIDTestProvider::NativeClient, std::nullopt,
        std::vector<std::string>{"openid"}, redirect, SSOResponseTypeCode);
    StateOutcome cancelled;
    auto flow = SSOAuthState::authStateByPresentingAuthorizationRequest(waiting, agent,
                                                                        cancelled.callback());
    // The flow is still waiting right after it starts, because the silent browser led to no
    // redirect.
    EXPECT_TRUE(flow->isWaiting());
    // Another address on the redirect's scheme is not the flow's: it keeps waiting.
    EXPECT_FALSE(flow->resumeAuthorizationFlowWithURL(*Url::parse("http://127.0.0.1/other")));
    // The URL that was not the flow's leaves it waiting rather than ending it.
    EXPECT_TRUE(flow->isWaiting());
    // Cancelling twice must still end the flow only once; the call count is checked below.
    flow->cancel();
    flow->cancel();
    ASSERT_TRUE(runMainUntil([&] { return cancelled.calls > 0; }, kLimit));
    EXPECT_TRUE(cancelled.error->is(SSOGeneralErrorDomain, SSOErrorCodeUserCancelled));
    // The redirect that arrives after the end is not taken, and nothing is called again.
    EXPECT_FALSE(flow->resumeAuthorizationFlowWithURL(redirect));
    // Anything still queued on the main loop is run, so a late second callback would show up in
    // calls.
    RunLoop::main().runPending();
    EXPECT_EQ(cancelled.calls, 1);

    // A browser that cannot be started.
    StateOutcome broken = signIn(
        request(), std::make_shared<SSOExternalUserAgentLinux>(std::make_shared<BrokenBrowser>()));
    // The broken browser fails to open, and the flow ends once with browser-unavailable.
    ASSERT_TRUE(broken.error);
    EXPECT_TRUE(broken.error->is(SSOGeneralErrorDomain, SSOErrorCodeBrowserUnavailable));
    EXPECT_EQ(broken.calls, 1);
}

}  // namespace
}  // namespace quarra
