/*
 * Tests of the request engine, TVKQuarraManager, run against a SignInTestBed that signs a user in
 * and serves two loopback Quarra hosts, bed.first and bed.second, whose test service records every
 * request it receives. Most tests register an endpoint or queue replies, make one call through the
 * engine's shared instance, and block on the Outcome handler. They then compare what the handler
 * got with what the hosts recorded: method, query, body, headers and the number of sign-in calls.
 * A subclass installs a fixed reachability provider to run the same engine offline.
 */
#include "core/TVKQuarraManager.h"

#include <gtest/gtest.h>

#include "auth/KeychainItemStore.h"
#include "quarra/TVKErrors.h"
#include "quarra/Bundle.h"
#include "platform/NetworkReachability.h"
#include "platform/URLSession.h"
#include "transport/HTHTTPSessionManager.h"
#include "transport/HTURLSessionManagerTaskDelegate.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

using test::Outcome;
using test::QuarraTestService;
using test::RecordedRequest;
using test::Reply;
using test::SignInTestBed;

// Endpoint path relative to a Quarra's API root; bed.service.apiPath turns it into the path the
// hosts record it under.
constexpr const char* Documents = "objects/documents";

// Each test gets a new SignInTestBed, while engine() always returns the one shared instance.
class RequestEngineTest : public ::testing::Test {
  protected:
    TVKQuarraManager& engine() { return TVKQuarraManager::sharedInstance(); }

    // An endpoint of a Quarra that answers with what it received.
    void addEchoEndpoint(std::uint64_t quarra) {
        // The endpoint is registered for one Quarra id only, so a test that calls another Quarra
        // must register there too; the reply wraps the received method and body in a success
        // envelope that a test reads back from outcome.response.
        bed.service.addEndpoint(quarra, Documents,
                                [](const RecordedRequest& request, const QuarraTestService::User&) {
                                    return QuarraTestService::success(
                                        {{"method", request.method}, {"body", request.body}});
                                });
    }

    // The defaults make a GET to Documents with no parameters in form-URL encoding. bed.quarra
    // turns the numeric id into the Quarra object the engine takes, and the returned Outcome holds
    // what the handler received.
    Outcome request(std::uint64_t quarra, unsigned long method = TVKQuarraRequestMethodGET,
                    const Json& parameters = Json::object(),
                    unsigned long encoding = TVKQuarraParameterEncodingFormURL,
                    const std::string& endpoint = Documents) {
        Outcome outcome;
        engine().requestQuarraEndpoint(endpoint, bed.quarra(quarra), method, parameters, encoding,
                                       outcome.requestHandler());
        // EXPECT rather than ASSERT, since a fatal assertion cannot return a value; after a
        // timeout the test goes on and fails later on the empty Outcome.
        EXPECT_TRUE(outcome.wait());
        return outcome;
    }

    SignInTestBed bed;
};

// Sent straight to the Quarra the sign-in made current, the call must carry the bare session id in
// Authorization, an SDK token in User-Agent and the app's bundle identifier as ClientID.
TEST_F(RequestEngineTest, RequestToTheCurrentQuarraCarriesItsUrlAndHeaders) {
    auto user = bed.signIn();
    addEchoEndpoint(SignInTestBed::FirstQuarra);

    Outcome outcome = request(SignInTestBed::FirstQuarra, TVKQuarraRequestMethodGET,
                              {{"search", "two words"}, {"limit", 5}});

    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.response["responseStatus"], "SUCCESS");
    auto sent = bed.first.requests(bed.service.apiPath(Documents));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    // Parameters come out sorted by name, limit before search, and the space is escaped as %20,
    // not as a plus sign.
    EXPECT_EQ(sent[0].query, "limit=5&search=two%20words");
    EXPECT_EQ(sent[0].header("Authorization"), *user->sessionId());
    EXPECT_NE(sent[0].header("User-Agent").find(" QuarraMobileSDK/1.0.0 ("), std::string::npos)
        << sent[0].header("User-Agent");
    EXPECT_EQ(sent[0].header("ClientID"), Bundle::main().bundleIdentifier());
    // Sent at once: no sign-in to the Quarra it is already signed in to.
    EXPECT_EQ(bed.count("auth"), 0u);
    EXPECT_EQ(bed.service.headerFaults(), 0);
}

// The first host answers with a redirect to the second, another origin. The engine follows it, so
// the handler gets the second host's answer, but the session header sent to the first host must
// not travel with the hop.
TEST_F(RequestEngineTest, RedirectToAnotherOriginArrivesWithoutTheSession) {
    auto user = bed.signIn();
    bed.first.reply(bed.service.apiPath(Documents),
                    Reply::redirect(bed.second.url("/elsewhere").string()));
    bed.second.reply("/elsewhere", QuarraTestService::success({{"moved", true}}));

    Outcome outcome = request(SignInTestBed::FirstQuarra);

    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.response["moved"], true);
    EXPECT_EQ(bed.first.requests(bed.service.apiPath(Documents))[0].header("Authorization"),
              *user->sessionId());
    auto arrived = bed.second.requests("/elsewhere");
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].headers.count("authorization"), 0u);
}

// Every redirect status the tests try. With 307 and 308 the method and body are resent unchanged,
// and with 301 to 303 they may become a GET, so each kind is covered.
constexpr int kRedirectStatuses[] = {301, 302, 303, 307, 308};

// The password and the session id travel in bodies: a redirect never takes them elsewhere, whatever
// its status, and the other origin's answer never signs anybody in.
TEST_F(RequestEngineTest, RedirectsNeverTakeASignInBodyToAnotherOrigin) {
    // SCOPED_TRACE tags any failure with the status. Each pass replaces the /auth/api reply and
    // retries the password sign-in, which must fail with the redirect refused and leave nobody
    // signed in.
    for (int status : kRedirectStatuses) {
        SCOPED_TRACE(status);
        bed.first.reply("/auth/api",
                        Reply::redirect(bed.second.url("/elsewhere").string(), status));
        Outcome outcome;
        TVKQuarraAuthManager::sharedInstance().loginToAuthServerWithUsername(
            SignInTestBed::Alice, SignInTestBed::AlicePassword, outcome.userHandler());
        ASSERT_TRUE(outcome.wait());
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(test::carriesError(outcome.error, URLErrorDomain, URLErrorRedirectRefused))
            << outcome.error->description();
        EXPECT_FALSE(TVKQuarraAuthManager::sharedInstance().currentUser());
    }
    // Checked once after the loop: across all five statuses not a single request reached the
    // second host.
    EXPECT_TRUE(bed.second.requests().empty());
}

// Two bodies that must not leave their origin: the implicit sign-in to the second Quarra, which
// carries the live session id, and a POST with a parameter. Their redirects point opposite ways,
// second to first and first to second.
TEST_F(RequestEngineTest, RedirectsNeverTakeAQuarraSignInOrACallsBodyToAnotherOrigin) {
    bed.signIn();
    addEchoEndpoint(SignInTestBed::FirstQuarra);
    for (int status : kRedirectStatuses) {
        SCOPED_TRACE(status);
        // The sign-in to the second Quarra carries the live session id.
        bed.second.reply(bed.service.apiPath("auth"),
                         Reply::redirect(bed.first.url("/elsewhere").string(), status));
        // Calling the second Quarra makes the engine sign in there first, and the redirect catches
        // that sign-in, so the call itself never goes out.
        Outcome quarraSignIn = request(SignInTestBed::SecondQuarra);
        ASSERT_TRUE(quarraSignIn.error);
        EXPECT_TRUE(test::carriesError(quarraSignIn.error, URLErrorDomain, URLErrorRedirectRefused))
            << quarraSignIn.error->description();

        bed.first.reply(bed.service.apiPath(Documents),
                        Reply::redirect(bed.second.url("/elsewhere").string(), status));
        // A POST puts the parameter in the body, which a 307 or 308 would carry along.
        Outcome call =
            request(SignInTestBed::FirstQuarra, TVKQuarraRequestMethodPOST, {{"secret", "s3"}});
        ASSERT_TRUE(call.error);
        EXPECT_TRUE(test::carriesError(call.error, URLErrorDomain, URLErrorRedirectRefused))
            << call.error->description();
    }
    // Each host's /elsewhere stays untouched across all passes.
    EXPECT_TRUE(bed.first.requests("/elsewhere").empty());
    EXPECT_TRUE(bed.second.requests("/elsewhere").empty());
}

// One set of parameters in three forms: form-URL in the body of a POST and of a PUT, and JSON in
// the body of a POST. In the form body, names are sorted and the ampersand inside the value is
// escaped as %26, so it cannot split the pair.
TEST_F(RequestEngineTest, ParametersTravelInTheEncodingAsked) {
    bed.signIn();
    addEchoEndpoint(SignInTestBed::FirstQuarra);
    const Json parameters = {{"name", "a b&c"}, {"count", 2}};
    struct Case {
        unsigned long method;
        unsigned long encoding;
        std::string contentType;
        std::string body;
    } cases[] = {
        {TVKQuarraRequestMethodPOST, TVKQuarraParameterEncodingFormURL,
         "application/x-www-form-urlencoded", "count=2&name=a%20b%26c"},
        {TVKQuarraRequestMethodPUT, TVKQuarraParameterEncodingFormURL,
         "application/x-www-form-urlencoded", "count=2&name=a%20b%26c"},
        {TVKQuarraRequestMethodPOST, TVKQuarraParameterEncodingJSON, "application/json",
         parameters.dump()},
    };
    for (const Case& c : cases) {
        // The record is emptied each pass, so sent holds only this case's request.
        bed.first.clearRequests();
        Outcome outcome = request(SignInTestBed::FirstQuarra, c.method, parameters, c.encoding);
        ASSERT_FALSE(outcome.error) << outcome.error->description();
        auto sent = bed.first.requests(bed.service.apiPath(Documents));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, c.method == TVKQuarraRequestMethodPUT ? "PUT" : "POST");
        // Only the prefix is compared, which leaves room for a parameter such as a charset after
        // the media type.
        EXPECT_EQ(sent[0].header("Content-Type").substr(0, c.contentType.size()), c.contentType);
        if (c.encoding == TVKQuarraParameterEncodingJSON) {
            // JSON is compared as parsed values, since the key order and spacing of the sent text
            // need not match dump().
            EXPECT_EQ(Json::parse(sent[0].body), parameters);
        } else {
            EXPECT_EQ(sent[0].body, c.body);
        }
    }
}

// replies queues answers for the path in order, one per request below: a failure envelope, a bare
// array, a SUCCESS whose defaultUrl has an empty host, and a 500.
TEST_F(RequestEngineTest, RepliesBecomeTheSdksErrors) {
    bed.signIn();
    const std::string path = bed.service.apiPath(Documents);
    bed.first.replies(
        path,
        {QuarraTestService::failure("INVALID_DATA", "field x is bad"), Reply::json(R"([1, 2])"),
         Reply::json(R"({"responseStatus": "SUCCESS", "defaultUrl": "https:///api"})"),
         Reply::json(R"({"message": "boom"})", 500)});

    Outcome invalidData = request(SignInTestBed::FirstQuarra);
    ASSERT_TRUE(invalidData.error);
    // The server's failure becomes code -1 in TVKQuarraErrorDomain with its message in userInfo,
    // and the envelope still reaches the handler as the response.
    EXPECT_TRUE(invalidData.error->is(TVKQuarraErrorDomain, -1));
    EXPECT_EQ(invalidData.error->userInfo()[TVKQuarraServerErrorMessageKey], "field x is bad");
    EXPECT_EQ(invalidData.response["errors"][0]["type"], "INVALID_DATA");

    // A reply that is no object says nothing about success: an error that carries it.
    Outcome array = request(SignInTestBed::FirstQuarra);
    ASSERT_TRUE(array.error);
    EXPECT_TRUE(array.error->is(TVKQuarraExceptionErrorDomain, -1));
    EXPECT_EQ(array.error->userInfo()[TVKInvalidServerResponseKey], Json::parse("[1, 2]"));
    EXPECT_TRUE(array.response.is_null());

    Outcome noQuarras = request(SignInTestBed::FirstQuarra);
    ASSERT_TRUE(noQuarras.error);
    // SUCCESS alone is not enough: this reply, with a host-less defaultUrl, ends in code -8.
    EXPECT_TRUE(noQuarras.error->is(TVKQuarraErrorDomain, -8));

    // A status the transport refuses comes through as the transport's error.
    Outcome serverError = request(SignInTestBed::FirstQuarra);
    ASSERT_TRUE(serverError.error);
    EXPECT_NE(serverError.error->domain(), TVKQuarraExceptionErrorDomain);
    EXPECT_TRUE(serverError.response.is_null());
}

// Method codes 4 and 0 and encoding code 3 are outside what the engine accepts. Each must end in
// TVKInvalidRequestErrorCode, delivered once, before anything is sent.
TEST_F(RequestEngineTest, UnknownMethodOrEncodingAnswersWithAnErrorAndSendsNothing) {
    bed.signIn();
    addEchoEndpoint(SignInTestBed::FirstQuarra);
    std::pair<unsigned long, unsigned long> cases[] = {{4, TVKQuarraParameterEncodingFormURL},
                                                       {0, TVKQuarraParameterEncodingJSON},
                                                       {TVKQuarraRequestMethodGET, 3}};
    for (auto [method, encoding] : cases) {
        Outcome outcome = request(SignInTestBed::FirstQuarra, method, {}, encoding);
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->is(TVKQuarraErrorDomain, TVKInvalidRequestErrorCode));
        EXPECT_EQ(outcome.calls, 1);
    }
    // Counted after all three cases: the Documents endpoint was never reached.
    EXPECT_EQ(bed.count(Documents), 0u);
}

// The user is signed in to the first Quarra, so a call to the second needs a sign-in there before
// the call itself.
TEST_F(RequestEngineTest, RequestToAnotherQuarraSignsInThereFirst) {
    bed.signIn();
    addEchoEndpoint(SignInTestBed::SecondQuarra);

    Outcome outcome = request(SignInTestBed::SecondQuarra);

    ASSERT_FALSE(outcome.error) << outcome.error->description();
    auto current = TVKQuarraAuthManager::sharedInstance().currentUser()->currentQuarra();
    EXPECT_EQ(current->Id(), SignInTestBed::SecondQuarra);
    EXPECT_EQ(bed.second.requests(bed.service.apiPath("auth")).size(), 1u);
    auto sent = bed.second.requests(bed.service.apiPath(Documents));
    ASSERT_EQ(sent.size(), 1u);
    // sessionQuarra tells which Quarra the test service issued a session for; the call must carry
    // the second Quarra's session, not the first's.
    EXPECT_EQ(bed.service.sessionQuarra(sent[0].header("Authorization")),
              SignInTestBed::SecondQuarra);
    // The password sign-in is not repeated: the switch went through the second Quarra's auth
    // endpoint alone.
    EXPECT_EQ(bed.count("/auth/api"), 1u);

    // Now current: the next request goes straight there.
    request(SignInTestBed::SecondQuarra);
    // Still one Quarra sign-in, and now two calls: the second went out directly.
    EXPECT_EQ(bed.count("auth"), 1u);
    EXPECT_EQ(bed.count(Documents), 2u);
}

// The first answer says the session is invalid. The engine signs in once, then sends the same call
// again and gets the queued success.
TEST_F(RequestEngineTest, InvalidSessionReplyLeadsToOneSignInAndOneResend) {
    bed.signIn();
    const std::string path = bed.service.apiPath(Documents);
    bed.first.replies(path, {QuarraTestService::failure("INVALID_SESSION_ID", "expired"),
                             QuarraTestService::success({{"n", 1}})});

    Outcome outcome = request(SignInTestBed::FirstQuarra);

    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.response["n"], 1);
    auto sent = bed.first.requests(path);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(bed.count("auth"), 1u);
    // The resend carries the session the sign-in made.
    EXPECT_NE(sent[0].header("Authorization"), sent[1].header("Authorization"));
    // getSessionId reads what the sign-in stored, so the resend's header matches the keychain
    // copy, not the session of the first attempt.
    EXPECT_EQ(sent[1].header("Authorization"), KeychainItemStore::getSessionId());
}

// reply answers every request the same way, so the resend after the sign-in is rejected too. The
// engine stops there and hands the caller code -2 in the authorization domain, once.
TEST_F(RequestEngineTest, SecondInvalidSessionReplyReachesTheCaller) {
    bed.signIn();
    bed.first.reply(bed.service.apiPath(Documents),
                    QuarraTestService::failure("INVALID_SESSION_ID", "expired"));

    Outcome outcome = request(SignInTestBed::FirstQuarra);

    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(TVKAuthorizationErrorDomain, -2));
    EXPECT_EQ(outcome.calls, 1);
    // Exactly two calls and one sign-in: the engine makes at most one resend.
    EXPECT_EQ(bed.count(Documents), 2u);
    EXPECT_EQ(bed.count("auth"), 1u);
}

TEST_F(RequestEngineTest, SignInFailureOfTheImplicitStepReachesTheCallerAndNothingIsSent) {
    // Nobody signed in: the sign-in would need the user.
    Outcome outcome;
    // The Quarra is built by hand from id, name and host because no signed-in user can supply one.
    auto quarra = std::make_shared<TVKQuarra>(SignInTestBed::FirstQuarra, "First",
                                              bed.service.host(SignInTestBed::FirstQuarra));
    engine().requestQuarraEndpoint(Documents, quarra, TVKQuarraRequestMethodGET, {},
                                   TVKQuarraParameterEncodingFormURL, outcome.requestHandler());
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.error);
    // The implicit sign-in fails with code -20, the handler gets no response, and the first host
    // records nothing.
    EXPECT_TRUE(outcome.error->is(TVKAuthorizationErrorDomain, -20));
    EXPECT_TRUE(outcome.response.is_null());
    EXPECT_EQ(bed.first.requests().size(), 0u);
}

// Four calls with different header needs start without waiting between them; a header that
// lingered from one call into the next would show up in the records below.
TEST_F(RequestEngineTest, HeadersBelongToTheirOwnRequest) {
    auto user = bed.signIn();
    bed.first.reply("/session", QuarraTestService::success());
    Outcome exchange, discovery, json, jsonSignIn;
    // Issued back to back: a bearer token, a sign-in host call, a JSON call with the session, and
    // a JSON call to an endpoint that takes no session.
    engine().requestExchangeTokenForSessionEndpoint(bed.first.url("/session").string(), "tok",
                                                    "client", exchange.requestHandler());
    // Auth endpoints take a host string rather than a Quarra; here it is the first host's loopback
    // address and port.
    engine().requestAuthEndpoint("auth/discovery", "127.0.0.1:" + std::to_string(bed.first.port()),
                                 TVKQuarraRequestMethodPOST, {{"username", "alice"}},
                                 discovery.requestHandler());
    auto quarra = bed.quarra(SignInTestBed::FirstQuarra);
    engine().requestQuarraEndpointInternal("objects/users/me", quarra, TVKQuarraRequestMethodGET,
                                           {}, TVKQuarraParameterEncodingJSON,
                                           json.requestHandler());
    engine().requestQuarraEndpointInternal(
        "auth", quarra, TVKQuarraRequestMethodPOST, {{"username", "alice"}, {"password", "x"}},
        TVKQuarraParameterEncodingJSON, jsonSignIn.requestHandler());
    // runMainUntil turns the main loop until all four handlers have run, in whatever order they
    // complete.
    ASSERT_TRUE(runMainUntil(
        [&] { return exchange.calls && discovery.calls && json.calls && jsonSignIn.calls; }));

    auto token = bed.first.requests("/session");
    ASSERT_EQ(token.size(), 1u);
    // The token exchange authenticates with the bearer token alone and sends the client id
    // form-encoded in its body.
    EXPECT_EQ(token[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(token[0].body, "client_id=client");
    EXPECT_EQ(bed.first.requests("/auth/discovery")[0].header("Authorization"), "");
    EXPECT_EQ(
        bed.first.requests(bed.service.apiPath("objects/users/me"))[0].header("Authorization"),
        *user->sessionId());
    // Even when made right after a call with the session, a call to the Quarra's auth endpoint
    // goes without one.
    EXPECT_EQ(bed.first.requests(bed.service.apiPath("auth"))[0].header("Authorization"), "");
    EXPECT_EQ(bed.service.headerFaults(), 0);
}

// The first queued reply stalls before its head, holding the request open. cancelAllRequests must
// end it with an error delivered once, and the engine must still work afterwards.
TEST_F(RequestEngineTest, CancelAllRequestsEndsRunningRequestsAndLeavesFreshManagers) {
    auto user = bed.signIn();
    Reply stalled = QuarraTestService::success();
    stalled.stallBeforeHead = true;
    bed.first.replies(bed.service.apiPath(Documents), {stalled, QuarraTestService::success()});
    Outcome cancelled;
    engine().requestQuarraEndpoint(Documents, bed.quarra(SignInTestBed::FirstQuarra),
                                   TVKQuarraRequestMethodGET, {}, TVKQuarraParameterEncodingFormURL,
                                   cancelled.requestHandler());
    // Waits until the host has the request, so the cancel meets a running task rather than one not
    // yet sent.
    ASSERT_TRUE(runMainUntil([&] { return bed.count(Documents) == 1; }));

    engine().cancelAllRequests();

    ASSERT_TRUE(cancelled.wait());
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(cancelled.calls, 1);
    // Lets the stalled reply finish on the host's side; the second queued reply answers the
    // request after it.
    bed.first.releaseStalls();
    Outcome after = request(SignInTestBed::FirstQuarra);
    ASSERT_FALSE(after.error) << after.error->description();
    auto sent = bed.first.requests(bed.service.apiPath(Documents));
    ASSERT_EQ(sent.size(), 2u);
    // The managers made after the cancel still attach the user's session.
    EXPECT_EQ(sent[1].header("Authorization"), *user->sessionId());
    EXPECT_EQ(bed.service.headerFaults(), 0);
}

// The engine listens for the completion of background transfers (upload and download tasks) only,
// so a request's data task completes without a task-complete notification built for nobody.
TEST_F(RequestEngineTest, OnlyTransfersCountAsHeardByTheEngine) {
    // A data task and a download task are made on the same session and never resumed; only the
    // download gets an observer for the task-complete notification.
    auto session = engine().formURLEncodedSessionManager()->session();
    UrlRequest request(*Url::parse("https://127.0.0.1/"));
    auto data = session->dataTask(request).value();
    auto download = session->downloadTask(request).value();
    auto& center = NotificationCenter::defaultCenter();
    EXPECT_FALSE(center.hasObservers(HTNetworkingTaskDidCompleteNotification, data.get()));
    EXPECT_TRUE(center.hasObservers(HTNetworkingTaskDidCompleteNotification, download.get()));
}

// The same fixture, with a reachability provider that reports no connection until a test sets
// flags; the destructor restores nullptr so later tests are unaffected.
class OfflineEngineTest : public RequestEngineTest {
  protected:
    OfflineEngineTest() { NetworkReachabilityProvider::setCurrent(network); }
    ~OfflineEngineTest() override { NetworkReachabilityProvider::setCurrent(nullptr); }

    // Starts with no flags set, which the engine reads as no network.
    std::shared_ptr<FixedNetworkReachabilityProvider> network =
        std::make_shared<FixedNetworkReachabilityProvider>(0);
};

TEST_F(OfflineEngineTest, WithoutNetworkNothingIsSentExceptTheTokenExchange) {
    // Asked on the main thread before any status was delivered: answers at once.
    ErrorPtr gate = engine().isConnectedToNetwork();
    // A non-null error means offline: code -1 in the network domain, with that description.
    ASSERT_TRUE(gate);
    EXPECT_TRUE(gate->is(TVKNetworkErrorDomain, -1));
    EXPECT_EQ(gate->localizedDescription(), "No network connection");

    Outcome signIn, internal, exchange;
    // The sign-in and a Quarra call must be refused with the same network error, while the token
    // exchange still goes out.
    engine().requestAuthEndpoint("auth/api", "127.0.0.1:" + std::to_string(bed.first.port()),
                                 TVKQuarraRequestMethodPOST, {}, signIn.requestHandler());
    auto quarra = std::make_shared<TVKQuarra>(SignInTestBed::FirstQuarra, "First",
                                              bed.service.host(SignInTestBed::FirstQuarra));
    engine().requestQuarraEndpointInternal("objects/users/me", quarra, TVKQuarraRequestMethodGET,
                                           {}, TVKQuarraParameterEncodingFormURL,
                                           internal.requestHandler());
    bed.first.reply("/session", QuarraTestService::success());
    engine().requestExchangeTokenForSessionEndpoint(bed.first.url("/session").string(), "tok",
                                                    "client", exchange.requestHandler());
    ASSERT_TRUE(runMainUntil([&] { return signIn.calls && internal.calls && exchange.calls; }));

    for (Outcome* refused : {&signIn, &internal}) {
        ASSERT_TRUE(refused->error);
        EXPECT_TRUE(refused->error->is(TVKNetworkErrorDomain, -1));
    }
    EXPECT_FALSE(exchange.error);
    // Only the token exchange reached the host: one request, at /session.
    EXPECT_EQ(bed.first.requests().size(), 1u);

    // The network comes back: the first status releases requests.
    network->setFlags(NetworkReachabilityFlagsReachable);
    // The reachable status arrives through the main loop, so the check repeats until
    // isConnectedToNetwork returns no error.
    ASSERT_TRUE(runMainUntil([&] { return !engine().isConnectedToNetwork(); }));
}

TEST(RequestEngineUrls, QuarraAddressesKeepTheirPort) {
    TVKQuarra quarra(1, "q", "127.0.0.1:8443");
    EXPECT_EQ(TVKQuarraManager::quarraDNS(quarra), "127.0.0.1:8443");
    EXPECT_EQ(TVKQuarraManager::urlForQuarraEndpoint("objects/documents?x=1",
                                                     TVKQuarraManager::quarraDNS(quarra)),
              "https://127.0.0.1:8443/api/v1/objects/documents?x=1");
    EXPECT_EQ(TVKQuarraManager::urlForAuthEndpoint("auth/api", "signin.example.com"),
              "https://signin.example.com/auth/api");
}

TEST(RequestEngineUrls, OnlyTheThreeSignInEndpointsGoWithoutSession) {
    // The match is exact: a trailing slash, other letter case or a query makes an endpoint need a
    // session.
    for (const char* endpoint : {"auth", "auth/discovery", "auth/api"})
        EXPECT_FALSE(TVKQuarraManager::endpointRequiresAuthorization(endpoint)) << endpoint;
    for (const char* endpoint : {"auth/api/", "Auth", "objects/users/me", "auth/discovery?x"})
        EXPECT_TRUE(TVKQuarraManager::endpointRequiresAuthorization(endpoint)) << endpoint;
}

// Keys named sessionid in any letter case are dropped at every depth, in nested objects and arrays
// alike, while other fields stay; for the users/me URL only responseStatus survives.
TEST(RequestEngineRedaction, SessionIdsNeverReachTheLog) {
    Json signIn = {{"responseStatus", "SUCCESS"},
                   {"sessionid", "s1"},
                   {"nested", {{"sessionId", "s2"}, {"list", {{{"SessionID", "s3"}}}}}},
                   {"name", "kept"}};
    std::string logged = TVKQuarraManager::redactedResponse(signIn, "https://h/auth/api").dump();
    for (const char* secret : {"s1", "s2", "s3"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    EXPECT_NE(logged.find("kept"), std::string::npos);

    Json me = {{"responseStatus", "SUCCESS"}, {"data", {{"username", "alice"}}}};
    EXPECT_EQ(TVKQuarraManager::redactedResponse(me, "https://h/api/v1/objects/users/me"),
              Json({{"responseStatus", "SUCCESS"}}));
}

}  // namespace
}  // namespace quarra
