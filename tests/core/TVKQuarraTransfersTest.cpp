// Background downloads and uploads against the loopback Quarra test server: what travels, where
// the files end up, and that every result is delivered once with nothing left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <spawn.h>
#include <sys/wait.h>

#include "core/TVKQuarraConfigurationManager.h"
#include "core/TVKQuarraManager.h"
#include "log/LDAbstractLogger.h"
#include "log/LDLog.h"
#include "platform/UserDefaults.h"
#include "quarra/Bundle.h"
#include "quarra/TVKErrors.h"
#include "quarra/TVKQuarraAPI.h"
#include "quarra/TVKSDKApplicationDelegate.h"
#include "storage/crypt/TVKQuarraCryptManager.h"
#include "support/FailingKeychainStore.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

namespace fs = std::filesystem;
using test::QuarraTestServer;
using test::QuarraTestService;
using test::RecordedRequest;
using test::Reply;
using test::SignInTestBed;

// Content endpoint that most download tests call on the first Quarra; serve() gives it a reply.
constexpr const char* Content = "objects/documents/7/content";
// Upload endpoint; UploadTest's set-up makes it echo the request method.
constexpr const char* DocumentsPath = "objects/documents";

// Records the last call of a download handler and counts the calls, so a test can require exactly
// one delivery. The handler captures this, so the outcome must stay alive until the handler has
// run.
struct DownloadOutcome {
    int calls = 0;
    Json response;
    std::optional<Url> fileURL;
    std::string mimeType;
    std::optional<std::string> username;
    ErrorPtr error;

    TVKQuarraDownloadHandler handler() {
        return [this](const Json& r, const std::optional<Url>& f, const std::string& m,
                      const std::optional<std::string>& u, const ErrorPtr& e) {
            ++calls;
            response = r;
            fileURL = f;
            mimeType = m;
            username = u;
            error = e;
        };
    }
    // Turns the main run loop until the handler has run, for up to 60 seconds; false means it
    // timed out.
    bool wait() {
        return runMainUntil([this] { return calls > 0; }, std::chrono::seconds(60));
    }
};

// The upload counterpart, with no MIME type and twice the wait, since some uploads here send
// megabytes to a throttled server.
struct UploadOutcome {
    int calls = 0;
    Json response;
    std::optional<Url> fileURL;
    std::optional<std::string> username;
    ErrorPtr error;

    TVKQuarraUploadHandler handler() {
        return [this](const Json& r, const std::optional<Url>& f,
                      const std::optional<std::string>& u, const ErrorPtr& e) {
            ++calls;
            response = r;
            fileURL = f;
            username = u;
            error = e;
        };
    }
    bool wait() {
        return runMainUntil([this] { return calls > 0; }, std::chrono::seconds(120));
    }
};

// Names in a folder, or none: the error_code form gives an empty list for a missing folder instead
// of throwing.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

// Fixture for transfers: a new bed and a temporary folder per test, plus the engine's staging
// folders for downloads and uploads, which must be empty once a transfer is delivered.
class TransfersTest : public ::testing::Test {
  protected:
    TVKQuarraManager& engine() { return TVKQuarraManager::sharedInstance(); }
    fs::path downloads() {
        return TVKQuarraConfigurationManager::sharedInstance().downloadsDirectory();
    }
    fs::path uploads() {
        return TVKQuarraConfigurationManager::sharedInstance().uploadsDirectory();
    }

    // Serves `reply` for the content endpoint of the first Quarra, once the session checks out.
    void serve(Reply reply) {
        // The reply is copied into the handler, so every request to the endpoint gets the same
        // answer, unlike queued replies.
        bed.service.addEndpoint(
            SignInTestBed::FirstQuarra, Content,
            [reply](const RecordedRequest&, const QuarraTestService::User&) { return reply; });
    }
    // A reply of length generated bytes with the given type;
    // QuarraTestServer::generatedBody(length) gives the same bytes for comparison.
    static Reply file(std::uint64_t length, const std::string& type = "application/pdf") {
        Reply reply;
        reply.contentType = type;
        reply.generatedLength = length;
        return reply;
    }

    // Starts a download of the endpoint into destination, optionally encrypted, with version=2 as
    // a query parameter, and blocks until its handler has run.
    DownloadOutcome download(const fs::path& destination, bool encrypt = false,
                             const std::string& endpoint = Content,
                             std::uint64_t quarra = SignInTestBed::FirstQuarra) {
        DownloadOutcome outcome;
        engine().requestQuarraDownloadFileEndpoint(endpoint, bed.quarra(quarra),
                                                   Url::fileUrl(destination), encrypt,
                                                   {{"version", 2}}, nullptr, outcome.handler());
        EXPECT_TRUE(outcome.wait());
        return outcome;
    }

    // Nothing of a delivered transfer remains: no record, no temporary file, no body file.
    void expectNothingPending() {
        // Both UserDefaults record keys must be absent, not merely empty, and both staging folders
        // must have no entries.
        auto& records = engine().pendingTransfers();
        EXPECT_TRUE(UserDefaults::standard()
                        .objectForKey(records.userDefaultsDownloadTaskInfoKey())
                        .is_null());
        EXPECT_TRUE(UserDefaults::standard()
                        .objectForKey(records.userDefaultsUploadTaskInfoKey())
                        .is_null());
        EXPECT_EQ(entries(downloads()), std::vector<std::string>());
        EXPECT_EQ(entries(uploads()), std::vector<std::string>());
    }

    // Shared by the two tests that plant the record of a download an earlier process finished;
    // defined further down.
    void expectDeliveredFromRecord(bool linkedAlready);

    SignInTestBed bed;
    test::TempDir dir;
};

// --- Downloads

TEST_F(TransfersTest, DownloadIsStoredPlainOrEncryptedAndLeavesNothingBehind) {
    // 3 × 65536 + 17 bytes: three whole 64 KiB blocks and a partial one, so the body does not end
    // on a block boundary.
    bed.signIn();
    const std::uint64_t length = 3 * 65536 + 17;
    serve(file(length));
    // Each pass downloads the same content, once stored as is and once encrypted. Each must be
    // delivered once, with the file's URL, its MIME type, the user's name and no JSON response.
    for (bool encrypt : {false, true}) {
        fs::path destination = dir / (encrypt ? "secret.pdf" : "plain.pdf");
        DownloadOutcome outcome = download(destination, encrypt);
        ASSERT_FALSE(outcome.error) << outcome.error->description();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.fileURL, Url::fileUrl(destination));
        EXPECT_EQ(outcome.mimeType, "application/pdf");
        EXPECT_EQ(outcome.username, "alice");
        EXPECT_TRUE(outcome.response.is_null());
        std::string stored = test::readFile(destination);
        if (encrypt) {
            // Encrypted, the stored file differs in size from the content; the crypt manager must
            // turn it back into the exact generated bytes.
            EXPECT_NE(stored.size(), length);
            auto plain = TVKQuarraCryptManager::sharedInstance().decryptContentsAtPath(destination);
            ASSERT_TRUE(plain);
            EXPECT_EQ(std::string(plain->begin(), plain->end()),
                      QuarraTestServer::generatedBody(length));
        } else {
            EXPECT_EQ(stored, QuarraTestServer::generatedBody(length));
        }
        expectNothingPending();
    }
    // Two GETs over both passes, each with the parameter as its query.
    auto sent = bed.first.requests(bed.service.apiPath(Content));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].query, "version=2");
    EXPECT_EQ(bed.service.headerFaults(), 0);
}

// Three invalid starts: an empty endpoint, a destination that is not a file URL, and a file URL in
// a form the engine refuses. Each must fail with code -1 and the same description, still name the
// user, and send nothing.
TEST_F(TransfersTest, DownloadToAnInvalidLocationStartsNothing) {
    bed.signIn();
    struct Case {
        std::string endpoint;
        Url destination;
    } cases[] = {
        {"", Url::fileUrl(dir / "a.pdf")},
        {Content, *Url::parse("https://example.com/a.pdf")},
        {Content, *Url::parse("file:///.file/id=6571367.2773272")},
    };
    for (const Case& c : cases) {
        DownloadOutcome outcome;
        engine().requestQuarraDownloadFileEndpoint(
            c.endpoint, bed.quarra(SignInTestBed::FirstQuarra), c.destination, false, {}, nullptr,
            outcome.handler());
        ASSERT_TRUE(outcome.wait());
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->is(TVKAPIErrorDomain, -1));
        EXPECT_EQ(outcome.error->localizedDescription(), "Invalid download location");
        EXPECT_EQ(outcome.username, "alice");
    }
    EXPECT_EQ(bed.count(Content), 0u);
}

// The ownership lock lives in the application data directory; putting a plain file in that
// folder's place makes taking the lock fail.
TEST_F(TransfersTest, OwnershipThatCannotBeTakenFailsWithItsReasonUntilItCan) {
    bed.signIn();
    serve(file(1000));
    // A file stands where the folder the ownership is locked on belongs: no other process runs the
    // transfers, and none may be said to.
    const fs::path folder =
        TVKQuarraConfigurationManager::sharedInstance().applicationDataDirectory();
    // The real folder is parked beside its path and put back after the refusals.
    const fs::path away = folder.string() + ".away";
    fs::rename(folder, away);
    test::writeFile(folder, "");
    // Both calls must fail with a POSIX error that names the folder, and neither may reach the
    // host.
    for (int call = 0; call < 2; ++call) {
        DownloadOutcome refused = download(dir / "a.pdf");
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(refused.error->domain(), PosixErrorDomain) << refused.error->description();
        EXPECT_NE(refused.error->description().find(folder.string()), std::string::npos)
            << refused.error->description();
    }
    EXPECT_EQ(bed.count(Content), 0u);
    fs::remove(folder);
    fs::rename(away, folder);
    // Once the folder is back, the same download succeeds, so the refusal held only while the lock
    // could not be taken.
    DownloadOutcome outcome = download(dir / "a.pdf");
    EXPECT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(test::readFile(dir / "a.pdf"), QuarraTestServer::generatedBody(1000));
}

// Three JSON replies in order: a failure envelope, a JSON document without responseStatus, and a
// SUCCESS envelope. Only the envelopes are read as server answers; the plain document is stored
// like any other file.
TEST_F(TransfersTest, OnlyAJsonServerReplyIsTakenForAnError) {
    bed.signIn();
    Reply envelope = QuarraTestService::failure("INVALID_DOCUMENT", "no such document");
    Reply document = Reply::json(R"({"title": "a JSON file", "errorsFound": 0})");
    Reply successReply = Reply::json(R"({"responseStatus": "SUCCESS", "id": 7})");
    bed.first.replies(bed.service.apiPath(Content), {envelope, document, successReply});

    DownloadOutcome failed = download(dir / "a.json");
    ASSERT_TRUE(failed.error);
    // The failure envelope becomes code -21 with the envelope as response, and no file is stored.
    EXPECT_TRUE(failed.error->is(TVKQuarraErrorDomain, -21));
    EXPECT_EQ(failed.response["errors"][0]["type"], "INVALID_DOCUMENT");
    EXPECT_FALSE(fs::exists(dir / "a.json"));

    DownloadOutcome stored = download(dir / "b.json");
    ASSERT_FALSE(stored.error) << stored.error->description();
    EXPECT_EQ(Json::parse(test::readFile(dir / "b.json"))["title"], "a JSON file");
    EXPECT_EQ(stored.mimeType, "application/json");

    // A SUCCESS envelope is handed over as the response, and the reply is also stored at the
    // destination.
    DownloadOutcome success = download(dir / "c.json");
    ASSERT_FALSE(success.error) << success.error->description();
    EXPECT_EQ(success.response["id"], 7);
    EXPECT_TRUE(fs::exists(dir / "c.json"));
    expectNothingPending();
}

TEST_F(TransfersTest, InvalidSessionWithoutResendReachesTheCaller) {
    bed.signIn();
    // The second Quarra is not the current one: signed in to first, so no resend follows.
    bed.second.reply(bed.service.apiPath(Content),
                     QuarraTestService::failure("INVALID_SESSION_ID", "Session expired"));
    // Served by the second host, the invalid session reaches the caller as code -2 in the
    // authorization domain, once, with nothing left pending.
    DownloadOutcome outcome = download(dir / "x.pdf", false, Content, SignInTestBed::SecondQuarra);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(TVKAuthorizationErrorDomain, -2));
    EXPECT_EQ(outcome.calls, 1);
    expectNothingPending();
}

// The server names the file ../../evil.txt; that name must not move the download out of the
// downloads folder.
TEST_F(TransfersTest, ServerNamesCannotLeaveTheDownloadsFolder) {
    bed.signIn();
    Reply reply = file(1000, "text/plain");
    reply.headers.emplace_back("Content-Disposition", R"(attachment; filename="../../evil.txt")");
    serve(reply);
    // The move into the downloads folder is watched: nothing may land beside it (the owner's lock
    // file is there from the start).
    ASSERT_FALSE(engine().runTransfers());
    fs::path data = TVKQuarraConfigurationManager::sharedInstance().applicationDataDirectory();
    // Snapshot of the data folder; after the download it must list exactly the same names.
    auto before = entries(data);
    DownloadOutcome outcome = download(dir / "report.txt");
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(test::readFile(dir / "report.txt"), QuarraTestServer::generatedBody(1000));
    EXPECT_EQ(entries(data), before);
    // Also checks one level above the data folder for the file.
    EXPECT_FALSE(fs::exists(data.parent_path() / "evil.txt"));
    expectNothingPending();
}

// A 1 MiB reply whose connection drops after 100,000 bytes: the download fails, nothing appears at
// the destination, and the staging files are gone.
TEST_F(TransfersTest, FailedDownloadsAreDeliveredOnceAndCleanedUp) {
    bed.signIn();
    Reply cutOff = file(1 << 20);
    cutOff.dropAfter = 100000;
    serve(cutOff);
    DownloadOutcome broken = download(dir / "broken.pdf");
    ASSERT_TRUE(broken.error);
    EXPECT_FALSE(fs::exists(dir / "broken.pdf"));
    expectNothingPending();

    // A plain copy never replaces an existing file.
    serve(file(500));
    // The destination already holds a file; the 500-byte download must fail and leave it
    // untouched.
    test::writeFile(dir / "existing.pdf", "keep me");
    DownloadOutcome exists = download(dir / "existing.pdf");
    ASSERT_TRUE(exists.error);
    EXPECT_EQ(test::readFile(dir / "existing.pdf"), "keep me");
    expectNothingPending();
    // Everything above went to the caller alone, once each.
    EXPECT_EQ(broken.calls + exists.calls, 2);
}

// Background handlers are set first. A download started by a live caller must reach that caller
// only, even after the engine's own observer hears that the task ended.
TEST_F(TransfersTest, ResultOfALiveCallerNeverReachesTheBackgroundHandler) {
    bed.signIn();
    serve(file(4096));
    int background = 0;
    EXPECT_FALSE(engine().setBackgroundDownloadResultHandler(
        [&](const Json&, const std::optional<Url>&, const std::string&,
            const std::optional<std::string>&, const ErrorPtr&) { ++background; }));
    EXPECT_FALSE(engine().setBackgroundUploadResultHandler(
        [&](const Json&, const std::optional<Url>&, const std::optional<std::string>&,
            const ErrorPtr&) { ++background; }));
    DownloadOutcome outcome = download(dir / "once.pdf", true);
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    // The notification follows the caller's completion; let it through.
    bool drained = false;
    // A block posted from inside a posted block puts drained behind whatever the completion queued
    // on the main queue in between.
    DispatchQueue::main()->async([&] { DispatchQueue::main()->async([&] { drained = true; }); });
    ASSERT_TRUE(runMainUntil([&] { return drained; }));
    EXPECT_EQ(background, 0);
    EXPECT_EQ(outcome.calls, 1);
    expectNothingPending();
}

// Completion handlers are kept per session identifier: one is set for an unrelated identifier and
// one for the engine's background session.
TEST_F(TransfersTest, BackgroundEventsHandlerIsKeptForItsOwnSessionAndCalledOnce) {
    int own = 0, foreign = 0;
    engine().setCompletionHandler([&] { ++foreign; }, "some.other.session");
    engine().setCompletionHandler([&] { ++own; }, engine().backgroundSessionIdentifier());
    // A session made again under the identifier adopts (nothing) and reports its events done.
    engine().cancelAllRequests();
    ASSERT_TRUE(runMainUntil([&] { return own > 0; }));
    // A second remake must not call the handler again; the first call used it up.
    engine().cancelAllRequests();
    // drained lets any late call run before the counts are read.
    bool drained = false;
    DispatchQueue::main()->async([&] { drained = true; });
    ASSERT_TRUE(runMainUntil([&] { return drained; }));
    EXPECT_EQ(own, 1);
    EXPECT_EQ(foreign, 0);
}

// --- Uploads

class UploadTest : public TransfersTest {
  protected:
    // Every upload test starts signed in, with the Documents endpoint answering success and the
    // method it received.
    void SetUp() override {
        bed.signIn();
        bed.service.addEndpoint(SignInTestBed::FirstQuarra, DocumentsPath,
                                [](const RecordedRequest& request, const QuarraTestService::User&) {
                                    return QuarraTestService::success({{"method", request.method}});
                                });
    }
    // Sends the file as a multipart form with a title field, decrypting it first if encrypted, by
    // POST unless method says otherwise, and waits for the handler.
    UploadOutcome upload(const fs::path& file, bool encrypted = false,
                         unsigned long method = TVKQuarraRequestMethodPOST) {
        UploadOutcome outcome;
        engine().requestQuarraMultipartFormEndpoint(
            DocumentsPath, bed.quarra(SignInTestBed::FirstQuarra), Url::fileUrl(file), encrypted,
            method, {{"title", "Q3 report"}}, nullptr, outcome.handler());
        EXPECT_TRUE(outcome.wait());
        return outcome;
    }
    // Requests the first host recorded at the Documents endpoint.
    std::vector<RecordedRequest> sent() {
        return bed.first.requests(bed.service.apiPath(DocumentsPath));
    }
};

TEST_F(UploadTest, FileTravelsAsOneCompletePartPlainOrDecrypted) {
    // The contents end in a CRLF and a dash-led line that looks like a multipart boundary, so a
    // part cut at such text would show.
    const std::string contents = QuarraTestServer::generatedBody(100000) + "\r\n--Boundary+";
    // The body is read whole for its digest: never on the main thread, which would stall for as
    // long as a large body takes.
    std::atomic<int> digested{0}, digestedOnMain{0};
    // The hook sees named transfer steps; the counters are atomic since it may run on any thread.
    setTransferStepHook([&](std::string_view step) {
        if (step == "upload.bodyDigested") {
            digestedOnMain += isMainThread();
            ++digested;
        }
    });
    for (bool encrypted : {false, true}) {
        fs::path file = dir / (encrypted ? "sealed.pdf" : "report.pdf");
        // The encrypted case seals the same contents into the file first; a null result means the
        // file was written.
        if (encrypted) {
            ASSERT_EQ(TVKQuarraCryptManager::sharedInstance().createEncryptedFileAtPath(
                          file,
                          ByteView(reinterpret_cast<const std::uint8_t*>(contents.data()),
                                   contents.size()),
                          Json::object()),
                      nullptr);
        } else {
            test::writeFile(file, contents);
        }
        bed.first.clearRequests();
        UploadOutcome outcome = upload(file, encrypted);
        ASSERT_FALSE(outcome.error) << outcome.error->description();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.response["method"], "POST");
        EXPECT_EQ(outcome.fileURL, Url::fileUrl(file));
        EXPECT_EQ(outcome.username, "alice");
        auto requests = sent();
        ASSERT_EQ(requests.size(), 1u);
        // Two parts: title first, then the file under the name file, with the local file name and
        // type. The content must equal the plain contents in both cases.
        ASSERT_EQ(requests[0].parts.size(), 2u);
        EXPECT_EQ(requests[0].parts[0].name, "title");
        EXPECT_EQ(requests[0].parts[0].content, "Q3 report");
        const auto& part = requests[0].parts[1];
        EXPECT_EQ(part.name, "file");
        EXPECT_EQ(part.filename, file.filename().string());
        EXPECT_EQ(part.contentType, "application/pdf");
        EXPECT_EQ(part.content, contents);
        // Every upload signs in afresh.
        EXPECT_EQ(bed.count("auth"), 1u);
        expectNothingPending();
    }
    // The hook is cleared before the checks: two digests in all, none on the main thread.
    setTransferStepHook(nullptr);
    EXPECT_EQ(digested, 2);
    EXPECT_EQ(digestedOnMain, 0);
}

// A file takes as long as the link needs: the background session bounds only how long no byte
// moves either way, not the whole transfer (nor does the request's time limit apply to it).
TEST_F(UploadTest, ASlowTransferCompletesAndAStalledOneEndsAtTheStallLimit) {
    // Read when the background session is made, at the first transfer; a signed 1, as a host
    // writes it.
    Bundle::sdk().addInfoValues({{TVKSDKTransferStallLimitKey, 1}});
    // More than the sockets' buffers take at once, so the server's pace is the upload's.
    constexpr std::uint64_t kUpload = 3 << 20;
    // At over 3 MiB, the upload cannot fit in the socket buffers at once, so the server's read
    // pace governs it.
    test::writeFile(dir / "large.bin", QuarraTestServer::generatedBody(kUpload));
    // 30,000 bytes at 10,000 per second take three seconds, three times the one-second stall
    // limit.
    constexpr std::uint64_t kDownload = 30'000;
    struct Case {
        const char* name;
        bool upload;
        bool stalls;
    };
    const Case cases[] = {
        {"slow download", false, false},
        {"stalled download", false, true},
        {"slow upload", true, false},
        {"upload the server stops reading", true, true},
    };
    // Each case is delivered exactly once. The stalling cases must time out with URLErrorTimedOut,
    // and the slow ones must succeed though they outlast the limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        ErrorPtr error;
        if (c.upload) {
            QuarraTestServer::BodyReading reading;
            if (c.stalls) {
                // The server stops reading after 64 KiB of the body.
                reading.stallAfter = 64 << 10;
            } else {
                reading.bytesPerSecond = kUpload / 3;  // three seconds, a read every few ms
            }
            bed.first.readBodies(bed.service.apiPath(DocumentsPath), reading);
            UploadOutcome outcome = upload(dir / "large.bin");
            // runPending lets any second delivery queued after the first run before calls is read.
            RunLoop::main().runPending();
            calls = outcome.calls;
            error = outcome.error;
        } else {
            Reply reply = file(kDownload);
            if (c.stalls) {
                // The server stops sending after 10,000 bytes.
                reply.stallAfter = 10'000;
            } else {
                reply.bytesPerSecond = 10'000;  // three seconds, a chunk every 100 ms
            }
            serve(reply);
            DownloadOutcome outcome = download(dir / "download.pdf");
            RunLoop::main().runPending();
            calls = outcome.calls;
            error = outcome.error;
        }
        EXPECT_EQ(calls, 1);
        if (c.stalls) {
            ASSERT_TRUE(error);
            EXPECT_TRUE(test::carriesError(error, URLErrorDomain, URLErrorTimedOut))
                << error->description();
        } else {
            ASSERT_FALSE(error) << error->description();
        }
        // Frees the stalled server side before the next case reuses the endpoint.
        bed.first.releaseStalls();
        expectNothingPending();
    }
    // Both downloads used the same destination; it holds the slow download's full content even
    // after the stalled one failed.
    EXPECT_EQ(test::readFile(dir / "download.pdf"), QuarraTestServer::generatedBody(kDownload));
    auto uploads = sent();
    ASSERT_FALSE(uploads.empty());
    // The first upload recorded is the slow one, and its file part arrived whole.
    EXPECT_EQ(uploads.front().parts.at(1).content, QuarraTestServer::generatedBody(kUpload));
}

// Redirects to the other host are refused for every status, with nothing left pending, and nothing
// reaches the second host.
TEST_F(UploadTest, AFileGoesOnlyWhereItsRequestWasSent) {
    test::writeFile(dir / "report.pdf", "the file");
    const std::string path = bed.service.apiPath(DocumentsPath);
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        bed.first.reply(path, Reply::redirect(bed.second.url("/elsewhere").string(), status));
        UploadOutcome outcome = upload(dir / "report.pdf");
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(test::carriesError(outcome.error, URLErrorDomain, URLErrorRedirectRefused))
            << outcome.error->description();
        expectNothingPending();
    }
    EXPECT_TRUE(bed.second.requests().empty());

    // At its own origin a 307 sends the file again.
    const std::string moved = "objects/moved";
    bed.service.addEndpoint(SignInTestBed::FirstQuarra, moved,
                            [](const RecordedRequest& request, const QuarraTestService::User&) {
                                return QuarraTestService::success({{"method", request.method}});
                            });
    // A 307 to a path on the same host is followed, and the file part is sent again to the new
    // path.
    bed.first.reply(path, Reply::redirect(bed.service.apiPath(moved), 307));
    UploadOutcome outcome = upload(dir / "report.pdf");
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    auto arrived = bed.first.requests(bed.service.apiPath(moved));
    ASSERT_EQ(arrived.size(), 1u);
    ASSERT_EQ(arrived[0].parts.size(), 2u);
    EXPECT_EQ(arrived[0].parts[1].content, "the file");
}

// The PUT constant goes out as PUT; GET, POST and the unknown 9 all go out as POST.
TEST_F(UploadTest, MethodCodeThreeIsPutEverythingElsePost) {
    test::writeFile(dir / "a.txt", "a");
    std::pair<unsigned long, const char*> cases[] = {
        {TVKQuarraRequestMethodGET, "POST"},
        {TVKQuarraRequestMethodPOST, "POST"},
        {TVKQuarraRequestMethodPUT, "PUT"},
        {9, "POST"},
    };
    for (auto [method, expected] : cases) {
        UploadOutcome outcome = upload(dir / "a.txt", false, method);
        ASSERT_FALSE(outcome.error) << outcome.error->description();
        EXPECT_EQ(outcome.response["method"], expected) << method;
    }
}

// A keychain locked after sign-in: the transfer fails with the keychain's error instead of going
// out without its session (which the server would answer as signed out).
TEST_F(UploadTest, AnUnreadableSessionFailsTheTransferBeforeAnythingIsSent) {
    // After sign-in, a store wrapper that fails every keychain operation is put in front of the
    // standard store.
    test::writeFile(dir / "a.pdf", "a");
    serve(file(10));
    auto locked = std::make_shared<test::FailingKeychainStore>(
        Keychain::standard().store(), test::FailingKeychainStore::Everything);
    Keychain::standard().setStore(locked);
    UploadOutcome uploaded = upload(dir / "a.pdf");
    DownloadOutcome downloaded = download(dir / "b.pdf");
    // Both transfers fail with the keychain's read error before any request, and the download
    // leaves no file.
    for (const ErrorPtr& error : {uploaded.error, downloaded.error}) {
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->is(KeychainErrorDomain, KeychainReadFailedError))
            << error->description();
    }
    EXPECT_EQ(sent().size(), 0u);
    EXPECT_EQ(bed.count(Content), 0u);
    EXPECT_FALSE(fs::exists(dir / "b.pdf"));
    // The wrapper stays installed but stops failing, so what follows reads the keychain normally.
    locked->failing = test::FailingKeychainStore::None;
    expectNothingPending();
}

// Size and readability are checked before the upload signs in.
TEST_F(UploadTest, SizeLimitAndUnreadableFilesAreRefusedBeforeAnySignIn) {
    // Sparse files: their size costs no disk.
    auto sparse = [&](const std::string& name, std::uint64_t size) {
        fs::path path = dir / name;
        test::writeFile(path, "");
        fs::resize_file(path, size);
        return path;
    };
    // One byte over TVKMaximumUploadFileSize. The directory named like a PDF is an unreadable case
    // that exists on disk.
    fs::path tooLarge = sparse("large.bin", TVKMaximumUploadFileSize + 1);
    fs::create_directory(dir / "folder.pdf");
    struct Case {
        fs::path file;
        long code;
        std::string description;
    } cases[] = {
        // The code hosts have always matched for this one: -1, as a failed transfer.
        {tooLarge, -1, "File size exceeds allowable size"},
        {dir / "missing.pdf", TVKAPIFileUnreadableErrorCode, "The file to upload cannot be read"},
        {dir / "folder.pdf", TVKAPIFileUnreadableErrorCode, "The file to upload cannot be read"},
    };
    // Each refusal still gives the file's URL to the handler.
    for (const Case& c : cases) {
        UploadOutcome outcome = upload(c.file);
        ASSERT_TRUE(outcome.error) << c.file;
        EXPECT_TRUE(outcome.error->is(TVKAPIErrorDomain, c.code));
        EXPECT_EQ(outcome.error->localizedDescription(), c.description);
        EXPECT_EQ(outcome.fileURL, Url::fileUrl(c.file));
    }
    // None of the three cases signed in or sent a request.
    EXPECT_EQ(bed.count("auth"), 0u);
    EXPECT_EQ(sent().size(), 0u);
    expectNothingPending();

    // Exactly the limit travels.
    UploadOutcome atLimit = upload(sparse("limit.bin", TVKMaximumUploadFileSize));
    ASSERT_FALSE(atLimit.error) << atLimit.error->description();
    auto requests = sent();
    ASSERT_EQ(requests.size(), 1u);
    // At the limit, the request body is larger than the file, since the multipart framing and the
    // title field come on top.
    EXPECT_GT(requests[0].bodyLength, TVKMaximumUploadFileSize);
    expectNothingPending();
}

TEST_F(UploadTest, EncryptedFileThatCannotBeDecryptedIsNeverSent) {
    // Not an encrypted file at all: the decrypting reader fails, and no truncated body leaves.
    test::writeFile(dir / "plain.pdf", "this was never encrypted");
    // A plain file marked as encrypted: the upload fails once and nothing is sent.
    UploadOutcome outcome = upload(dir / "plain.pdf", true);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(sent().size(), 0u);
    expectNothingPending();
}

// --- A relaunch between start and end of the transfers

constexpr std::uint64_t kRestartDownloadLength = 3 << 20;

// The two later processes of TransfersTest.ResultsOfTransfersStartedBeforeARelaunchArriveOnce;
// skipped unless started by it. The first signs in, starts an upload and a download and ends
// abruptly; the second is the relaunched host.
bool restartStage(const char* stage) {
    // Only a child started with this stage name runs. It points its data folder at the parent's,
    // then runs the host's launch step.
    const char* current = getenv("QUARRA_TEST_RESTART_STAGE");
    if (!current || std::string(current) != stage)
        return false;
    // Set before the launch step, so the child shares the parent's data folder and the records in
    // it.
    setenv("XDG_DATA_HOME", getenv("QUARRA_TEST_RESTART_DATA"), 1);
    TVKSDKApplicationDelegate::sharedInstance().didFinishLaunchingWithOptions();
    return true;
}

// First child: signs in against the parent's host, starts an upload and an encrypted download
// through the public API, waits for both records, then ends at once.
TEST(TransfersRestartHost, StartsTransfersAndEnds) {
    if (!restartStage("start"))
        GTEST_SKIP() << "runs only as the first child of a relaunch test";
    // The auth host is the parent's first server, whose port the parent passed down.
    TVKQuarraAuthManager::sharedInstance().setAuthDNS(std::string("127.0.0.1:") +
                                                      getenv("QUARRA_TEST_RESTART_PORT"));
    test::Outcome signIn;
    TVKQuarraAuthManager::sharedInstance().loginToAuthServerWithUsername(
        SignInTestBed::Alice, SignInTestBed::AlicePassword, signIn.userHandler());
    ASSERT_TRUE(signIn.wait());
    ASSERT_FALSE(signIn.error) << signIn.error->description();
    auto quarra = *TVKQuarraAuthManager::sharedInstance().quarraWithId(SignInTestBed::FirstQuarra);
    int calls = 0;
    TVKQuarraAPI::sharedInstance().requestQuarraMultipartFormEndpoint(
        DocumentsPath, quarra, Url::fileUrl(getenv("QUARRA_TEST_RESTART_FILE")), false,
        TVKQuarraRequestMethodPOST, {}, nullptr,
        [&](const Json&, const std::optional<Url>&, const std::optional<std::string>&,
            const ErrorPtr&) { ++calls; });
    TVKQuarraAPI::sharedInstance().requestQuarraDownloadFileEndpoint(
        Content, quarra, Url::fileUrl(getenv("QUARRA_TEST_RESTART_DEST")), true, {}, nullptr,
        [&](const Json&, const std::optional<Url>&, const std::string&,
            const std::optional<std::string>&, const ErrorPtr&) { ++calls; });
    auto& engine = TVKQuarraManager::sharedInstance();
    auto& records = engine.pendingTransfers();
    // The upload is recorded when asked for, and has its task once its body is written.
    auto recorded = [&] {
        auto& defaults = UserDefaults::standard();
        Json uploads = defaults.objectForKey(records.userDefaultsUploadTaskInfoKey());
        bool uploadStarted = uploads.is_object() && !uploads.empty() &&
                             uploads.begin()->contains(TVKUploadInfoTaskIdKey);
        return uploadStarted &&
               !defaults.objectForKey(records.userDefaultsDownloadTaskInfoKey()).is_null();
    };
    // Waits up to 60 seconds for the records: an upload record that already has a task id, and a
    // download record.
    ASSERT_TRUE(runMainUntil(recorded, std::chrono::seconds(60)));
    // Both tasks are resumed once the set-up queue has gone past their records.
    engine.sessionManagersQueue()->sync([] {});
    // No handler may have run yet, since the parent holds every reply.
    EXPECT_EQ(calls, 0);
    std::fflush(nullptr);
    // _exit ends the process without destructors or normal exit handling, as if it had been
    // killed. Output is flushed first so it is kept, and the exit status carries whether anything
    // failed.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Second child: the relaunched host sets both background handlers, then passes on the
// background-session event for the engine's identifier.
TEST(TransfersRestartHost, DeliversAfterRelaunch) {
    if (!restartStage("deliver"))
        GTEST_SKIP() << "runs only as the second child of a relaunch test";
    int uploads = 0, downloads = 0, events = 0;
    UploadOutcome upload;
    DownloadOutcome download;
    auto& api = TVKQuarraAPI::sharedInstance();
    EXPECT_FALSE(api.setBackgroundUploadResultHandler(
        [&](const Json& r, const std::optional<Url>& f, const std::optional<std::string>& u,
            const ErrorPtr& e) {
            ++uploads;
            upload.handler()(r, f, u, e);
        }));
    EXPECT_FALSE(api.setBackgroundDownloadResultHandler(
        [&](const Json& r, const std::optional<Url>& f, const std::string& m,
            const std::optional<std::string>& u, const ErrorPtr& e) {
            ++downloads;
            download.handler()(r, f, m, u, e);
        }));
    auto& engine = TVKQuarraManager::sharedInstance();
    TVKSDKApplicationDelegate::sharedInstance().handleEventsForBackgroundURLSession(
        engine.backgroundSessionIdentifier(), [&] { ++events; });
    // Waits up to 90 seconds for both results and the events handler.
    ASSERT_TRUE(
        runMainUntil([&] { return uploads && downloads && events; }, std::chrono::seconds(90)))
        << "uploads " << uploads << ", downloads " << downloads << ", events " << events;
    // Two nested posts let any duplicate delivery run before the counts are read; each count must
    // be exactly one.
    bool drained = false;
    DispatchQueue::main()->async([&] { DispatchQueue::main()->async([&] { drained = true; }); });
    ASSERT_TRUE(runMainUntil([&] { return drained; }));
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(events, 1);

    ASSERT_FALSE(upload.error) << upload.error->description();
    EXPECT_EQ(upload.response["responseStatus"], "SUCCESS");
    EXPECT_EQ(upload.fileURL, Url::fileUrl(getenv("QUARRA_TEST_RESTART_FILE")));
    EXPECT_EQ(upload.username, SignInTestBed::Alice);
    ASSERT_FALSE(download.error) << download.error->description();
    EXPECT_EQ(download.fileURL, Url::fileUrl(getenv("QUARRA_TEST_RESTART_DEST")));
    EXPECT_EQ(download.username, SignInTestBed::Alice);
    // The download was encrypted; its contents must decrypt to the served bytes.
    auto plain = TVKQuarraCryptManager::sharedInstance().decryptContentsAtPath(
        getenv("QUARRA_TEST_RESTART_DEST"));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(std::string(plain->begin(), plain->end()) ==
                QuarraTestServer::generatedBody(kRestartDownloadLength));

    // Both records are cleared and both staging folders are empty.
    auto& records = engine.pendingTransfers();
    EXPECT_TRUE(
        UserDefaults::standard().objectForKey(records.userDefaultsUploadTaskInfoKey()).is_null());
    EXPECT_TRUE(
        UserDefaults::standard().objectForKey(records.userDefaultsDownloadTaskInfoKey()).is_null());
    auto& configuration = TVKQuarraConfigurationManager::sharedInstance();
    EXPECT_EQ(entries(configuration.uploadsDirectory()), std::vector<std::string>());
    EXPECT_EQ(entries(configuration.downloadsDirectory()), std::vector<std::string>());
}

// An earlier process ended while it stored a finished download: its file and record remain, and
// no task of the session will report it again. It may have linked the file into place already.
void TransfersTest::expectDeliveredFromRecord(bool linkedAlready) {
    // Plants a finished download: a temporary file in the downloads folder and a record under key
    // 12 with user, destination, plain storage and temporary path, but no task id.
    fs::create_directories(downloads());
    fs::path temporary = downloads() / "report.pdf-5C1B8F0E";
    test::writeFile(temporary, "finished before the relaunch");
    // When already linked, the destination exists with the same bytes; delivery must treat that as
    // done, not as a file in the way.
    if (linkedAlready)
        fs::create_hard_link(temporary, dir / "report.pdf");
    const std::string key =
        TVKQuarraConfigurationManager::sharedInstance().frameworkId() + ".download_task_info_key";
    UserDefaults::standard().setObject(
        {{"12",
          {{"com.tovik.download.info.username.key", "alice"},
           {"com.tovik.download.info.filepath.key", (dir / "report.pdf").string()},
           {"com.tovik.download.info.encrypt.key", false},
           {"com.tovik.download.info.tempfilepath.key", temporary.string()}}}},
        key);

    DownloadOutcome outcome;
    // Setting the handler delivers the planted record.
    EXPECT_FALSE(engine().setBackgroundDownloadResultHandler(outcome.handler()));
    ASSERT_TRUE(outcome.wait());
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.fileURL, Url::fileUrl(dir / "report.pdf"));
    EXPECT_EQ(outcome.username, "alice");
    EXPECT_EQ(test::readFile(dir / "report.pdf"), "finished before the relaunch");
    // A second handler finds nothing left to deliver.
    DownloadOutcome again;
    // A second handler finds nothing; the total over both handlers is one.
    EXPECT_FALSE(engine().setBackgroundDownloadResultHandler(again.handler()));
    bool drained = false;
    DispatchQueue::main()->async([&] { DispatchQueue::main()->async([&] { drained = true; }); });
    ASSERT_TRUE(runMainUntil([&] { return drained; }));
    EXPECT_EQ(outcome.calls + again.calls, 1);
    expectNothingPending();
}

TEST_F(TransfersTest, DownloadAnEarlierProcessDidNotStoreIsDeliveredFromItsRecord) {
    expectDeliveredFromRecord(false);
}

TEST_F(TransfersTest, DownloadAnEarlierProcessLinkedIntoPlaceIsDeliveredNotRefused) {
    expectDeliveredFromRecord(true);
}

TEST_F(TransfersTest, AMissingDownloadedFileNeverRemovesWhatIsAtTheDestination) {
    // What an earlier delivery stored stays, whatever became of the file it was stored from.
    test::writeFile(dir / "report.pdf", "the host's copy");
    const std::string key =
        TVKQuarraConfigurationManager::sharedInstance().frameworkId() + ".download_task_info_key";
    // A record with task id 12 points at a temporary file that does not exist, while the
    // destination holds the host's own file.
    UserDefaults::standard().setObject(
        {{"download-1",
          {{"com.tovik.download.info.username.key", "alice"},
           {"com.tovik.download.info.filepath.key", (dir / "report.pdf").string()},
           {"com.tovik.download.info.encrypt.key", false},
           {"com.tovik.download.info.taskid.key", std::uint64_t{12}},
           {"com.tovik.download.info.tempfilepath.key", (downloads() / "gone.pdf-1").string()}}}},
        key);
    // Taken up as a relaunched owner does.
    ErrorPtr refused = engine().runTransfers();
    ASSERT_FALSE(refused) << refused->description();
    DownloadOutcome outcome;
    // The task's end is reported by hand for id 12 with an empty response; the missing file yields
    // ENOENT, and the destination keeps its content.
    engine().handleResponseForDownloadTaskId(Json(), 12, nullptr, outcome.handler());
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), ENOENT);
    EXPECT_EQ(test::readFile(dir / "report.pdf"), "the host's copy");
    expectNothingPending();
}

// Keeps the texts of the log's warnings.
class WarningsKept : public LDAbstractLogger {
  public:
    // Logger that keeps the text of each warning; the mutex guards the list because logMessage and
    // has() may run on different threads.
    WarningsKept() : LDAbstractLogger("test.warnings") {}
    void logMessage(const LDLogMessagePtr& message) override {
        std::lock_guard lock(mutex_);
        if (message->flag() == LDLogFlagWarning)
            texts_.push_back(message->message());
    }
    // Whether one of them carries `text` (after the prefix the SDK's lines begin with).
    bool has(const std::string& text) {
        // Matches the end of each kept text, so the prefix the SDK puts on its lines does not
        // matter.
        std::lock_guard lock(mutex_);
        return std::any_of(texts_.begin(), texts_.end(),
                           [&](const std::string& kept) { return kept.ends_with(text); });
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

// With no background handler set, a task end heard by the engine's observer is logged as a
// warning.
TEST_F(TransfersTest, ABackgroundTasksEndWithNoHandlerSetIsAWarningInTheLog) {
    auto warnings = std::make_shared<WarningsKept>();
    LDLog::sharedInstance().addLogger(warnings);
    bed.signIn();
    serve(file(1000));
    DownloadOutcome outcome = download(dir / "a.pdf");
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    // The engine's observer hears of the task's end too, with no background handler to give it to.
    EXPECT_TRUE(runMainUntil(
        [&] {
            // flushLog on each turn, so warnings still queued in the log reach the logger.
            LDLog::sharedInstance().flushLog();
            return warnings->has("WARNING: no background download task completion handler set.");
        },
        std::chrono::seconds(60)));
    // Removed so later tests do not feed it.
    LDLog::sharedInstance().removeLogger(warnings);
}

// Runs this program again with `stage`; true when it ended with status 0.
bool runStage(const char* stage, const char* test) {
    // Runs this binary again, filtered to one child test, with the stage in the environment it
    // inherits; true only for a normal exit with status 0.
    setenv("QUARRA_TEST_RESTART_STAGE", stage, 1);
    // Path of the running executable, read through /proc.
    std::string self = fs::read_symlink("/proc/self/exe");
    std::string filter = std::string("--gtest_filter=TransfersRestartHost.") + test;
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    bool waited = waitpid(child, &status, 0) == child;
    unsetenv("QUARRA_TEST_RESTART_STAGE");
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(TransfersTest, ResultsOfTransfersStartedBeforeARelaunchArriveOnce) {
    // This process only serves; the two children are the host before and after its relaunch.
    // While the first one lives, no transfer can finish.
    auto holding = std::make_shared<std::atomic<bool>>(true);
    auto held = [holding](Reply reply) {
        reply.stallBeforeHead = holding->load();
        return reply;
    };
    bed.service.addEndpoint(SignInTestBed::FirstQuarra, Content,
                            [held](const RecordedRequest&, const QuarraTestService::User&) {
                                return held(file(kRestartDownloadLength));
                            });
    bed.service.addEndpoint(SignInTestBed::FirstQuarra, DocumentsPath,
                            [held](const RecordedRequest&, const QuarraTestService::User&) {
                                return held(QuarraTestService::success());
                            });
    const std::string contents = QuarraTestServer::generatedBody(1 << 20);
    test::writeFile(dir / "minutes.txt", contents);
    // Passes the port, the data folder and the two file paths to the children through the
    // environment.
    setenv("QUARRA_TEST_RESTART_PORT", std::to_string(bed.first.port()).c_str(), 1);
    setenv("QUARRA_TEST_RESTART_DATA", getenv("XDG_DATA_HOME"), 1);
    setenv("QUARRA_TEST_RESTART_FILE", (dir / "minutes.txt").c_str(), 1);
    setenv("QUARRA_TEST_RESTART_DEST", (dir / "minutes-copy.pdf").c_str(), 1);

    ASSERT_TRUE(runStage("start", "StartsTransfersAndEnds"));
    // Once the first child is gone, replies are no longer held and stalled ones are released, so
    // the relaunched child can collect the results.
    holding->store(false);
    bed.first.releaseStalls();
    ASSERT_TRUE(runStage("deliver", "DeliversAfterRelaunch"));

    auto uploads = bed.first.requests(bed.service.apiPath(DocumentsPath));
    ASSERT_FALSE(uploads.empty());
    // The last upload has one part, the file, since the child sent no form fields, and its content
    // arrived whole.
    ASSERT_EQ(uploads.back().parts.size(), 1u);
    EXPECT_EQ(uploads.back().parts[0].name, "file");
    EXPECT_TRUE(uploads.back().parts[0].content == contents);
    EXPECT_EQ(bed.service.headerFaults(), 0);
}

}  // namespace
}  // namespace quarra
