// The public facade: each call reaches the right endpoint with the right method, query and
// encoding, and the request objects describe what they promise.
#include "quarra/TVKQuarraAPI.h"

#include <gtest/gtest.h>

#include "core/TVKQuarraConfigurationManager.h"
#include "log/LDLog.h"
#include "quarra/TVKErrors.h"
#include "quarra/TVKQuarraServerDocumentsSearchRequest.h"
#include "quarra/TVKQuarraServerDocumentsViewRequest.h"
#include "support/KeepingLogger.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

using test::Outcome;
using test::QuarraTestService;
using test::SignInTestBed;

TVKQuarraAPI& api() {
    return TVKQuarraAPI::sharedInstance();
}

// Each case pairs one facade call with the method, decoded endpoint, query and body type the
// server must see. The 64-bit id 9223372036854775813 is above the largest signed 64-bit value
// (9223372036854775807), so it must reach the path unchanged as an unsigned number. The type name
// "Q&A? #1" must stay inside the path: its expected query is empty, so neither "?" nor "#" may
// start a query or fragment. The view case uses code 3, whose filter name is checked in the last
// test.
TEST(TVKQuarraAPITest, EveryCallReachesItsEndpointWithItsMethodQueryAndEncoding) {
    SignInTestBed bed;
    bed.signIn();
    test::TempDir dir;
    test::writeFile(dir / "v2.txt", "version two");
    const Url file = Url::fileUrl(dir / "v2.txt");
    auto quarra = bed.quarra(SignInTestBed::FirstQuarra);
    const Json fields = {{"name", "a b"}};
    using Call = std::function<void(TVKQuarraRequestHandler)>;
    // contentType is checked by prefix at the end of the loop. A multipart header that carries its
    // boundary still matches, and an empty value matches any header, so the GET cases check no
    // body type at all.
    struct Case {
        const char* what;
        Call call;
        std::string method;
        std::string endpoint;  // decoded
        std::string query;
        std::string contentType;  // of the body; empty for none
    } cases[] = {
        {"get", [&](auto h) { api().getDocument(42, quarra, h); }, "GET", "objects/documents/42",
         "", ""},
        {"64-bit id", [&](auto h) { api().getDocument(9223372036854775813ULL, quarra, h); }, "GET",
         "objects/documents/9223372036854775813", "", ""},
        {"create", [&](auto h) { api().createDocumentWithFields(fields, quarra, h); }, "POST",
         "objects/documents", "", "application/x-www-form-urlencoded"},
        {"update", [&](auto h) { api().updateDocument(42, fields, quarra, h); }, "PUT",
         "objects/documents/42", "", "application/x-www-form-urlencoded"},
        {"create with file",
         [&](auto h) { api().createDocumentWithFields(fields, quarra, file, false, nullptr, h); },
         "POST", "objects/documents", "", "multipart/form-data"},
        {"new version",
         [&](auto h) { api().updateDocument(42, fields, quarra, file, false, nullptr, h); }, "POST",
         "objects/documents/42", "", "multipart/form-data"},
        {"type", [&](auto h) { api().getDocumentType("Q&A? #1", quarra, h); }, "GET",
         "metadata/objects/documents/types/Q&A? #1", "", ""},
        {"properties", [&](auto h) { api().getDocumentProperties(7, quarra, h); }, "GET",
         "metadata/objects/documents/properties", "docIds=7", ""},
        {"search",
         [&](auto h) {
             // The query is compared as one string, so both the order (limit, then search) and the
             // space in "alpha beta" sent as %20 are part of what this case checks.
             api().query(
                 TVKQuarraServerDocumentsSearchRequest({"alpha", "beta"}, quarra, {{"limit", 5}}),
                 h);
         },
         "GET", "objects/documents", "limit=5&search=alpha%20beta", ""},
        {"view", [&](auto h) { api().query(TVKQuarraServerDocumentsViewRequest(3, quarra), h); },
         "GET", "objects/documents", "named_filter=Recent%20Documents", ""},
        {"JSON",
         [&](auto h) {
             // The raw endpoint call with JSON encoding must send the same fields as an
             // application/json body rather than form-encoded.
             api().requestQuarraEndpoint("objects/notes", quarra, TVKQuarraRequestMethodPOST,
                                         fields, TVKQuarraParameterEncodingJSON, h);
         },
         "POST", "objects/notes", "", "application/json"},
    };
    // Each case waits for its own reply before the next starts, so the requests recorded for a
    // path belong to one call only.
    for (const Case& c : cases) {
        // Not apiPath(): the decoded endpoint may hold a "?" of its own.
        std::string path = bed.service.apiPath("") + c.endpoint;
        bed.first.reply(path, QuarraTestService::success({{"ok", true}}));
        // Three cases hit objects/documents/42 and three hit objects/documents. Without clearing,
        // the earlier cases' requests would make the count of one fail.
        bed.first.clearRequests();
        Outcome outcome;
        c.call(outcome.requestHandler());
        // runMainUntil drives the main loop until the handler has run at least once, or gives up
        // after 30 seconds.
        ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, std::chrono::seconds(30)))
            << c.what;
        // The streamed message is only evaluated when the assertion fails, that is when error is
        // set, so dereferencing it here cannot touch a null error.
        ASSERT_FALSE(outcome.error) << c.what << ": " << outcome.error->localizedDescription();
        // {"ok":true} is what the reply registered above sends, so this checks that the handler
        // got the parsed body of this very reply.
        EXPECT_EQ(outcome.response["ok"], true) << c.what;
        auto sent = bed.first.requests(path);
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].method, c.method) << c.what;
        EXPECT_EQ(sent[0].query, c.query) << c.what;
        EXPECT_TRUE(sent[0].header("Content-Type").starts_with(c.contentType))
            << c.what << ": " << sent[0].header("Content-Type");
    }
}

// A null handler must not stop the request. The upload must also finish and remove its body file
// from the uploads directory with no one to tell.
TEST(TVKQuarraAPITest, CallsWithoutHandlerStillHappen) {
    SignInTestBed bed;
    bed.signIn();
    test::TempDir dir;
    test::writeFile(dir / "a.txt", "a");
    auto quarra = bed.quarra(SignInTestBed::FirstQuarra);
    bed.first.reply(bed.service.apiPath("objects/documents/1"), QuarraTestService::success());
    bed.first.reply(bed.service.apiPath("objects/documents"), QuarraTestService::success());
    api().getDocument(1, quarra, nullptr);
    api().createDocumentWithFields({}, quarra, Url::fileUrl(dir / "a.txt"), false, nullptr,
                                   nullptr);
    (void)api().setBackgroundUploadResultHandler(nullptr);
    // Both reach the server; the upload ends with its body file gone.
    auto uploads = TVKQuarraConfigurationManager::sharedInstance().uploadsDirectory();
    // Exactly one request to each path is required, together with an empty uploads directory. The
    // wait ends only when both calls have reached the server and the upload's cleanup has run.
    ASSERT_TRUE(runMainUntil(
        [&] {
            return bed.count("objects/documents/1") == 1 && bed.count("objects/documents") == 1 &&
                   std::filesystem::is_empty(uploads);
        },
        std::chrono::seconds(30)));
}

// What a handler receives when the reply is not the server's JSON: domains and codes a host can
// compare against (quarra/TVKErrors.h), with the HTTP status where a reply was the cause.
TEST(TVKQuarraAPITest, FailuresCarryPublicDomainsAndTheHTTPStatus) {
    SignInTestBed bed;
    bed.signIn();
    auto quarra = bed.quarra(SignInTestBed::FirstQuarra);
    // The body is built by the JSON factory but is plain text, and the content type is overridden
    // afterwards. The same unparsable body can therefore be offered under any declared type and
    // status.
    auto text = [](int status, const char* contentType) {
        test::Reply reply = test::Reply::json("not the server's JSON", status);
        reply.contentType = contentType;
        return reply;
    };
    // A reply that drops the connection yields no HTTP status, so its expected status is nullopt.
    test::Reply dropped;
    dropped.dropConnection = true;
    // A 200 reply declared as JSON whose body fails to parse expects no status. The HTML 200
    // expects 200 and the 503 expects 503 beneath its JSON error. So a status is expected only
    // where the status or the declared type was refused.
    struct Case {
        const char* what;
        test::Reply reply;
        const char* domain;
        long code;
        std::optional<long> status;
    } cases[] = {
        {"404", text(404, "text/plain"), HTURLResponseSerializationErrorDomain,
         URLErrorBadServerResponse, 404},
        // The body's own failure comes first; the status is beneath it.
        {"503", text(503, "application/json"), HTJSONReadingErrorDomain, HTJSONReadingCorruptError,
         503},
        {"HTML", text(200, "text/html"), HTURLResponseSerializationErrorDomain,
         URLErrorCannotDecodeContentData, 200},
        {"no JSON", text(200, "application/json"), HTJSONReadingErrorDomain,
         HTJSONReadingCorruptError, std::nullopt},
        {"dropped", dropped, URLErrorDomain, URLErrorNetworkConnectionLost, std::nullopt},
    };
    for (const Case& c : cases) {
        // Every case uses the one path, so each sets that path's reply before its call.
        bed.first.reply(bed.service.apiPath("objects/failing"), c.reply);
        Outcome outcome;
        api().requestQuarraEndpoint("objects/failing", quarra, TVKQuarraRequestMethodGET, {},
                                    TVKQuarraParameterEncodingFormURL, outcome.requestHandler());
        ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, std::chrono::seconds(30)))
            << c.what;
        ASSERT_TRUE(outcome.error) << c.what;
        EXPECT_TRUE(outcome.error->is(c.domain, c.code))
            << c.what << ": " << outcome.error->description();
        // TVKHTTPStatusCode must find the status even when it sits beneath another error, as in
        // the 503 case.
        EXPECT_EQ(TVKHTTPStatusCode(outcome.error), c.status) << c.what;
    }
    // A null error has no status.
    EXPECT_EQ(TVKHTTPStatusCode(nullptr), std::nullopt);
}

// A reply refused for the size it announces carries its own status, behind a redirect too.
TEST(TVKQuarraAPITest, AReplyTooLargeBehindARedirectCarriesItsOwnStatus) {
    SignInTestBed bed;
    bed.signIn();
    test::Reply huge = test::Reply::json("", 404);
    // 1ull << 30 is 1073741824 bytes. This is the length the head announces and the size the reply
    // is refused for.
    huge.generatedLength = 1ull << 30;
    huge.stallAfter = 0;  // the head says 1 GiB; no byte of it is ever needed
    bed.first.reply(bed.service.apiPath("objects/huge"), huge);
    // The redirect's own status must not be reported. The expected 404 is the one on the reply it
    // leads to.
    bed.first.reply(bed.service.apiPath("objects/moved"),
                    test::Reply::redirect(bed.service.apiPath("objects/huge")));
    Outcome outcome;
    api().requestQuarraEndpoint("objects/moved", bed.quarra(SignInTestBed::FirstQuarra),
                                TVKQuarraRequestMethodGET, {}, TVKQuarraParameterEncodingFormURL,
                                outcome.requestHandler());
    ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(TVKHTTPStatusCode(outcome.error), 404) << outcome.error->description();
    // Lets the stalled reply go on, since stallAfter of 0 holds it before its first body byte.
    bed.first.releaseStalls();
}

// A refused reply's head reaches the log line of the failed request, and the host's error: the
// value of the cookie it set reaches neither.
TEST(TVKQuarraAPITest, ARefusedReplysCookieStaysOutOfTheLogAndTheError) {
    SignInTestBed bed;
    bed.signIn();
    auto logger = std::make_shared<test::KeepingLogger>();
    // The logger keeps every line written to the shared log, so the log text can be searched after
    // the request.
    LDLog::sharedInstance().addLogger(logger);
    test::Reply refused = test::Reply::json(R"({"responseStatus":"FAILURE"})", 500);
    // The cookie's value is the string searched for below in both the error description and the
    // log.
    refused.headers = {{"Set-Cookie", "JSESSIONID0=5ecret-c00kie; Path=/; HttpOnly"}};
    bed.first.reply(bed.service.apiPath("objects/refused"), refused);
    Outcome outcome;
    api().requestQuarraEndpoint("objects/refused", bed.quarra(SignInTestBed::FirstQuarra),
                                TVKQuarraRequestMethodGET, {}, TVKQuarraParameterEncodingFormURL,
                                outcome.requestHandler());
    ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, std::chrono::seconds(30)));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(TVKHTTPStatusCode(outcome.error), 500);
    EXPECT_EQ(outcome.error->description().find("5ecret"), std::string::npos);
    std::string text = logger->text();
    // The log must name the failed request and show the header's name while leaving out its value.
    EXPECT_NE(text.find("objects/refused"), std::string::npos);
    EXPECT_NE(text.find("Set-Cookie"), std::string::npos);
    EXPECT_EQ(text.find("5ecret"), std::string::npos);
    LDLog::sharedInstance().removeLogger(logger);
}

TEST(TVKQuarraServerRequestTest, RequestObjectsDescribeTheirCall) {
    // Only the request objects are built here; the host and port are never contacted.
    auto quarra = std::make_shared<TVKQuarra>(1, "q", "127.0.0.1:1");
    Json extra = {{"limit", 5}};
    TVKQuarraServerDocumentsSearchRequest search({"alpha", "beta"}, quarra, extra);
    // Changing extra after construction must not change the request, so the request keeps its own
    // copy: limit stays 5.
    extra["limit"] = 6;
    EXPECT_EQ(search.parameters(), Json({{"limit", 5}, {"search", "alpha beta"}}));
    EXPECT_EQ(search.endpoint(), "objects/documents");
    EXPECT_EQ(search.method(), TVKQuarraRequestMethodGET);
    EXPECT_EQ(search.parameterEncoding(), TVKQuarraParameterEncodingFormURL);
    // With no terms there is no search key at all, not an empty one.
    EXPECT_FALSE(TVKQuarraServerDocumentsSearchRequest({}, quarra).parameters().contains("search"));

    // Codes 1 to 4 map to the names listed. For 0 and 5 the expected value is null, so an unknown
    // code leaves no usable named_filter. In every case the caller's "stale" value must not
    // survive.
    std::pair<long, Json> views[] = {{1, "My Documents"}, {2, "Favorites"}, {3, "Recent Documents"},
                                     {4, "Cart"},         {0, nullptr},     {5, nullptr}};
    for (const auto& [code, name] : views) {
        TVKQuarraServerDocumentsViewRequest view(code, quarra, {{"named_filter", "stale"}});
        EXPECT_EQ(view.parameters().value("named_filter", Json()), name) << code;
    }
}

}  // namespace
}  // namespace quarra
