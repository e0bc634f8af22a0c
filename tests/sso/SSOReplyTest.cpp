// How token and registration replies become results, against scripted replies of a loopback
// HTTPS server: OAuth error bodies in their domains (401 too), other failures in the general one.
#include <gtest/gtest.h>

#include "SSOFixtures.h"
#include "quarra/RunLoop.h"
#include "sso/SSOAuthState.h"
#include "sso/SSOAuthorizationService.h"
#include "sso/SSOErrorUtilities.h"
#include "support/QuarraTestServer.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

using test::QuarraTestServer;
using test::Reply;

// The result that `send` delivers through the callback it is given.
template <class R, class Send>
std::pair<std::shared_ptr<R>, ErrorPtr> answerOf(Send send) {
    // Calls send with a recording callback and waits up to 60 seconds. The count is checked right
    // after the first delivery, so exactly one call must have happened by then.
    std::shared_ptr<R> response;
    ErrorPtr error;
    int calls = 0;
    send([&](const std::shared_ptr<R>& r, const ErrorPtr& e) {
        response = r;
        error = e;
        ++calls;
    });
    EXPECT_TRUE(runMainUntil([&] { return calls > 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(calls, 1);
    return {response, error};
}

// Each test gets its own HTTPS server. The tests script replies per path with server.reply before
// each request.
class SSOReplyTest : public testing::Test {
  protected:
    // This runs before each test, so the client's HTTPS requests to the test server can be made.
    void SetUp() override { server.trustAuthority(); }

    SSOServiceConfiguration configuration() const {
        // The authorization, token and registration endpoints all point at the one test server.
        return SSOServiceConfiguration(server.url("/authorize"), server.url("/token"),
                                       server.url("/reg"));
    }

    QuarraTestServer server;
};

// A reply nested far deeper than any token reply: refused by the parser, not by the stack.
Reply deeplyNested(int depth = 100'000) {
    // With the default depth, the body is 200000 bytes: a well-formed JSON array nested 100000
    // levels deep.
    return Reply::json(std::string(depth, '[') + std::string(depth, ']'));
}

// A gigabyte that stops after two megabytes: a client that reads the whole reply before it
// applies the limit waits here for good.
Reply endless() {
    Reply reply;
    // The reply is given a generated length of 1 << 30 = 1073741824 bytes. It stalls after 2 << 20
    // = 2097152 bytes, which is two mebibytes.
    reply.generatedLength = std::uint64_t{1} << 30;
    reply.stallAfter = 2 << 20;
    return reply;
}

TEST_F(SSOReplyTest, TokenRepliesMapToResponsesAndErrors) {
    Reply dropped;
    // The server closes the connection without answering.
    dropped.dropConnection = true;
    struct Case {
        const char* name;
        Reply reply;
        const char* domain;  // null: a token response
        // This is the code expected within that domain.
        long code;
        long underlyingStatus;  // 0: none expected
    };
    // Each case pairs a scripted reply with the error expected. Only OAuth error bodies on 400,
    // 401 and 429 map into the token error domain, and an unknown OAuth error such as slow_down
    // becomes SSOOAuthErrorOther. A 500 is a server error even when it carries an OAuth body, and
    // a 200 reply of "{}" is a response without an access token rather than an error.
    const Case cases[] = {
        {"invalid grant", Reply::json(R"({"error":"invalid_grant"})", 400),
         SSOOAuthTokenErrorDomain, SSOOAuthErrorInvalidGrant, 400},
        {"wrong client secret", Reply::json(R"({"error":"invalid_client"})", 401),
         SSOOAuthTokenErrorDomain, SSOOAuthErrorInvalidClient, 401},
        {"rate limit", Reply::json(R"({"error":"slow_down"})", 429), SSOOAuthTokenErrorDomain,
         SSOOAuthErrorOther, 429},
        {"401 without OAuth body", Reply::json("denied", 401), SSOGeneralErrorDomain,
         SSOErrorCodeServer, 401},
        {"server failure", Reply::json(R"({"error":"server_error"})", 500), SSOGeneralErrorDomain,
         SSOErrorCodeServer, 500},
        {"empty 200", Reply::json("", 200), SSOGeneralErrorDomain, SSOErrorCodeReplyNotJSON, 0},
        {"200 list", Reply::json("[1]", 200), SSOGeneralErrorDomain, SSOErrorCodeNoTokenResponse,
         0},
        {"no reply", dropped, SSOGeneralErrorDomain, SSOErrorCodeNetwork, 0},
        {"200 without token fields", Reply::json("{}", 200), nullptr, 0, 0},
        {"nested too deep", deeplyNested(), SSOGeneralErrorDomain, SSOErrorCodeReplyNotJSON, 0},
        {"nested too deep in an error body", Reply::json(deeplyNested().body, 400),
         SSOGeneralErrorDomain, SSOErrorCodeServer, 400},
        {"too large", endless(), SSOGeneralErrorDomain, SSOErrorCodeReplyNotJSON, 0},
    };
    // The same refresh request is used for every case; only the server's reply changes.
    SSOTokenRequest request(configuration(), SSOGrantTypeRefreshToken, std::nullopt, std::nullopt,
                            "client", std::nullopt, std::nullopt, "refresh", std::nullopt, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This replaces the /token reply before each case, so each request meets its own case's
        // reply.
        server.reply("/token", c.reply);
        auto [response, error] = answerOf<SSOTokenResponse>([&](SSOTokenCallback callback) {
            SSOAuthorizationService::performTokenRequest(request, callback);
        });
        // The case with a null domain is the one success: a token response that has no access
        // token.
        if (!c.domain) {
            ASSERT_TRUE(response);
            EXPECT_FALSE(response->accessToken());
            continue;
        }
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(c.domain, c.code)) << error->description();
        // The HTTP status beneath is only checked for cases that expect one; failures that are not
        // HTTP replies have none.
        if (c.underlyingStatus) {
            ASSERT_TRUE(error->underlyingError());
            EXPECT_TRUE(error->underlyingError()->is(SSOHTTPErrorDomain, c.underlyingStatus));
        }
    }
}

// A refresh token, or a code and its verifier, never follow a redirect to another origin.
TEST_F(SSOReplyTest, TokenRequestsAreNotRedirectedElsewhere) {
    // A second server is the other origin that the redirects point to. Its request log shows
    // whether anything reached it.
    QuarraTestServer other;
    // The server's own folder: the trust store is read again only when its path changes.
    auto trust = server.authorityFile().parent_path() / "both-authorities.pem";
    // The combined file holds both servers' authorities, so the client could trust the other
    // server too. A refusal then comes from the redirect policy, not from a failed TLS handshake.
    test::writeFile(trust,
                    test::readFile(server.authorityFile()) + test::readFile(other.authorityFile()));
    // The variable is set for the whole process and is not restored after this test.
    setenv("SSL_CERT_FILE", trust.c_str(), 1);
    // Both requests carry secrets in their bodies: a refresh token, or a code with its verifier.
    SSOTokenRequest refresh(configuration(), SSOGrantTypeRefreshToken, std::nullopt, std::nullopt,
                            "client", std::nullopt, std::nullopt, "refresh-secret", std::nullopt,
                            {});
    SSOTokenRequest exchange(configuration(), SSOGrantTypeAuthorizationCode, "code-secret",
                             *Url::parse("http://127.0.0.1/callback"), "client", std::nullopt,
                             std::nullopt, std::nullopt, "verifier-secret", {});
    // Every redirect status is tried with both requests, for ten requests in all.
    for (int status : {301, 302, 303, 307, 308}) {
        for (const SSOTokenRequest* request : {&refresh, &exchange}) {
            SCOPED_TRACE(status);
            // The token endpoint answers with a redirect to the other server's token path.
            server.reply("/token", Reply::redirect(other.url("/token").string(), status));
            auto [response, error] = answerOf<SSOTokenResponse>([&](SSOTokenCallback callback) {
                SSOAuthorizationService::performTokenRequest(*request, callback);
            });
            EXPECT_FALSE(response);
            ASSERT_TRUE(error && error->underlyingError());
            EXPECT_TRUE(error->is(SSOGeneralErrorDomain, SSOErrorCodeNetwork));
            // The refusal comes as a general network error, with the URL layer's redirect-refused
            // error beneath it.
            EXPECT_TRUE(error->underlyingError()->is(URLErrorDomain, URLErrorRedirectRefused))
                << error->description();
        }
    }
    // None of the ten requests was forwarded to the other origin.
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(SSOReplyTest, RegistrationRepliesMapToResponsesAndErrors) {
    // The registration request carries only a redirect URL; every other field is left empty.
    SSORegistrationRequest request(configuration(), {*Url::parse("http://127.0.0.1/callback")},
                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
    struct Case {
        Reply reply;
        const char* domain;
        long code;
    };
    // Cases: an OAuth error body maps into the registration domain, and an unknown OAuth error
    // becomes SSOOAuthErrorOther. A 201 reply without client_id is not a registration response.
    // Only a 201 with client_id "new" succeeds.
    const Case cases[] = {
        {Reply::json(R"({"error":"invalid_client_metadata"})", 400),
         SSOOAuthRegistrationErrorDomain, SSOOAuthErrorOther},
        {Reply::json(R"({"error":"invalid_client"})", 401), SSOOAuthRegistrationErrorDomain,
         SSOOAuthErrorInvalidClient},
        // Rate limits carry no OAuth error for registration.
        {Reply::json(R"({"error":"slow_down"})", 429), SSOGeneralErrorDomain, SSOErrorCodeServer},
        {Reply::json(R"({"client_secret":"s"})", 201), SSOGeneralErrorDomain,
         SSOErrorCodeNoRegistrationResponse},
        {Reply::json(R"({"client_id":"new"})", 201), nullptr, 0},
        {deeplyNested(), SSOGeneralErrorDomain, SSOErrorCodeReplyNotJSON},
        {endless(), SSOGeneralErrorDomain, SSOErrorCodeReplyNotJSON},
    };
    for (const Case& c : cases) {
        server.reply("/reg", c.reply);
        auto [response, error] =
            answerOf<SSORegistrationResponse>([&](SSORegistrationCompletion completion) {
                SSOAuthorizationService::performRegistrationRequest(request, completion);
            });
        // A null domain marks the success case, whose client ID must come back as given.
        if (!c.domain) {
            ASSERT_TRUE(response);
            EXPECT_EQ(response->clientID(), "new");
            continue;
        }
        // Only the first 100 characters of the body are shown, since the nested bodies are 200000
        // characters long.
        ASSERT_TRUE(error) << c.reply.body.substr(0, 100);
        EXPECT_TRUE(error->is(c.domain, c.code)) << error->description();
    }
}

// A code, a verifier, a token or a client secret goes only where it cannot be read on the way:
// https, or http to a loopback address. Anything else fails at once, naming the endpoint, before
// the browser is started or a request is sent (a host under .invalid never resolves, so a request
// that was tried would fail as a network error instead).
TEST_F(SSOReplyTest, EndpointsThatWouldCarrySecretsInClearAreRefusedBeforeUse) {
    // This agent records whether the flow got as far as presenting, without opening anything.
    struct CountingAgent : SSOExternalUserAgent {
        int presented = 0;
        bool presentExternalUserAgentRequest(
            const SSOAuthorizationRequest&,
            const std::shared_ptr<SSOExternalUserAgentSession>&) override {
            ++presented;
            return true;
        }
        void dismissExternalUserAgentAnimated(bool, std::function<void()>) override {}
    };
    // Each case pairs an authorization endpoint and a token endpoint with the field name the
    // refusal must contain.
    struct Case {
        const char* authorization;
        const char* token;
        const char* refused;  // the field named, null when the flow starts
    };
    const Case cases[] = {
        {"https://sso.invalid/authorize", "http://sso.invalid/token", "token_endpoint"},
        {"http://sso.invalid/authorize", "https://sso.invalid/token", "authorization_endpoint"},
        {"javascript:alert(1)", "https://sso.invalid/token", "authorization_endpoint"},
        {"file:///etc/passwd", "https://sso.invalid/token", "authorization_endpoint"},
        {"smb://sso.invalid/share", "https://sso.invalid/token", "authorization_endpoint"},
        {"https://sso.invalid/authorize", "http://localhost:9/token", nullptr},
        {"http://127.0.0.1:9/authorize", "http://[::1]:9/token", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.authorization) + " " + c.token);
        // The configuration has no registration endpoint, so only the two endpoints in the case
        // are judged.
        SSOServiceConfiguration endpoints(*Url::parse(c.authorization), *Url::parse(c.token));
        auto request = *SSOAuthorizationRequest::create(
            endpoints, "client", std::nullopt, std::vector<std::string>{"openid"},
            Url::parse("http://127.0.0.1:9/callback"), SSOResponseTypeCode);
        auto agent = std::make_shared<CountingAgent>();
        test::AuthorizationOutcome outcome;
        auto flow = test::presentRecording(request, agent, outcome);
        const ErrorPtr& error = outcome.error;
        // In accepted cases the agent was asked to present once and the flow is still waiting.
        // Cancelling it ends the flow before the next case.
        if (!c.refused) {
            EXPECT_EQ(agent->presented, 1);
            EXPECT_EQ(outcome.calls, 0);
            flow->cancel();
            continue;
        }
        // In refused cases the agent was never asked, and the callback has already fired once.
        EXPECT_EQ(agent->presented, 0);
        EXPECT_EQ(outcome.calls, 1);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(SSOGeneralErrorDomain, SSOErrorCodeInvalidMetadata));
        // The message names the refused field, so the caller can tell which endpoint is at fault.
        EXPECT_NE(error->localizedDescription().find(c.refused), std::string::npos)
            << error->localizedDescription();
    }

    // A refresh and a registration with stored endpoints of that kind are not sent.
    SSOServiceConfiguration clear(*Url::parse("https://sso.invalid/authorize"),
                                  *Url::parse("http://sso.invalid/token"),
                                  *Url::parse("http://sso.invalid/register"));
    // The refresh request is built straight from the stored configuration, which has a clear-text
    // token endpoint.
    SSOTokenRequest refresh(clear, SSOGrantTypeRefreshToken, std::nullopt, std::nullopt, "client",
                            std::nullopt, std::nullopt, "refresh-secret", std::nullopt, {});
    auto [token, tokenError] = answerOf<SSOTokenResponse>([&](SSOTokenCallback callback) {
        SSOAuthorizationService::performTokenRequest(refresh, callback);
    });
    ASSERT_TRUE(tokenError);
    EXPECT_TRUE(tokenError->is(SSOGeneralErrorDomain, SSOErrorCodeInvalidMetadata));
    // The message gives both the field and the refused URL in parentheses.
    EXPECT_NE(tokenError->localizedDescription().find("token_endpoint (http://sso.invalid/token)"),
              std::string::npos)
        << tokenError->localizedDescription();
    // The registration request is built on the same configuration, whose registration endpoint is
    // clear-text http.
    SSORegistrationRequest registration(clear, {*Url::parse("http://127.0.0.1/callback")},
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
    auto [registered, registrationError] =
        answerOf<SSORegistrationResponse>([&](SSORegistrationCompletion completion) {
            SSOAuthorizationService::performRegistrationRequest(registration, completion);
        });
    ASSERT_TRUE(registrationError);
    EXPECT_TRUE(registrationError->is(SSOGeneralErrorDomain, SSOErrorCodeInvalidMetadata));
    EXPECT_NE(registrationError->localizedDescription().find("registration_endpoint"),
              std::string::npos);
}

}  // namespace
}  // namespace quarra

namespace quarra {
namespace {

// A redirect is the flow's when scheme, user, host, port and path match after dot segments are
// resolved; query and fragment do not count.
TEST(SSORedirectMatchTest, OnlyTheRedirectsOwnAddressIsTaken) {
    // The endpoints are only needed to create a request; no request is sent in this test.
    SSOServiceConfiguration configuration(*Url::parse("https://idp.example.com/authorize"),
                                          *Url::parse("https://idp.example.com/token"));
    // The configured redirect contains "./", which resolves to /a/callback.
    auto request = *SSOAuthorizationRequest::create(
        configuration, "client", std::nullopt, std::vector<std::string>{"openid"},
        Url::parse("http://127.0.0.1:8123/a/./callback"), SSOResponseTypeCode);
    // The flow session is built directly from the request, so shouldHandleURL can be asked without
    // a running flow.
    SSOAuthorizationFlowSessionImplementation flow(request);
    // The cases that match differ from the redirect only in query, fragment or dot segments. Those
    // that do not differ in port, host, scheme, path case or user info. The last one has no port,
    // so it falls back to the scheme's default port rather than 8123.
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:8123/a/callback", true},
        {"http://127.0.0.1:8123/a/callback?code=x&state=y#frag", true},
        {"http://127.0.0.1:8123/a/b/../callback?code=x", true},
        {"http://127.0.0.1:8124/a/callback", false},
        {"http://127.0.0.2:8123/a/callback", false},
        {"https://127.0.0.1:8123/a/callback", false},
        {"http://127.0.0.1:8123/a/Callback", false},
        {"http://user@127.0.0.1:8123/a/callback", false},
        {"http://127.0.0.1/a/callback", false},
    };
    for (const auto& [url, matches] : cases)
        EXPECT_EQ(flow.shouldHandleURL(*Url::parse(url)), matches) << url;
}

}  // namespace
}  // namespace quarra

namespace quarra {
namespace {

// Freshness decides whether an action waits for a refresh; without a refresh token a stale state
// answers -11 and sends nothing.
TEST(SSOAuthStateFreshnessTest, StaleTokensWithoutRefreshTokenGiveMinusEleven) {
    // The configuration only serves to create the request; no request is sent here.
    SSOServiceConfiguration configuration(*Url::parse("https://idp.example.com/authorize"),
                                          *Url::parse("https://idp.example.com/token"));
    auto request = *SSOAuthorizationRequest::create(
        configuration, "client", std::nullopt, std::vector<std::string>{"openid"},
        Url::parse("http://127.0.0.1/callback"), SSOResponseTypeCode);
    struct Case {
        Json reply;
        bool markedForRefresh;
        bool fresh;
    };
    // An access token valid for 3600 seconds is fresh, unless the state is marked for refresh. A
    // lifetime of 60 seconds already counts as stale. A reply without expires_in is fresh, and a
    // reply with only an ID token is stale.
    const Case cases[] = {
        {{{"access_token", "a"}, {"expires_in", 3600}}, false, true},
        {{{"access_token", "a"}, {"expires_in", 3600}}, true, false},
        {{{"access_token", "a"}, {"expires_in", 60}}, false, false},
        {{{"access_token", "a"}}, false, true},
        {{{"id_token", "i"}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        // The state is built straight from a response holding the reply, with no code exchange, so
        // it never has a refresh token.
        auto state = std::make_shared<SSOAuthState>(
            std::make_shared<SSOAuthorizationResponse>(request, c.reply));
        if (c.markedForRefresh)
            state->setNeedsTokenRefresh();
        EXPECT_EQ(state->isTokenFresh(), c.fresh);
        ErrorPtr error;
        bool called = false;
        state->performActionWithFreshTokens([&](const std::optional<std::string>&,
                                                const std::optional<std::string>&,
                                                const ErrorPtr& e) {
            error = e;
            called = true;
        });
        // The callback must not fire inside the call, even when the tokens are fresh and no
        // request is needed.
        EXPECT_FALSE(called) << "never inside the call";
        ASSERT_TRUE(runMainUntil([&] { return called; }));
        if (c.fresh) {
            EXPECT_FALSE(error);
        } else {
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->is(SSOGeneralErrorDomain, SSOErrorCodeNoRefreshToken));
        }
    }
}

}  // namespace
}  // namespace quarra
