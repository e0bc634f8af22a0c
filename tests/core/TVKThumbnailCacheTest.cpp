#include <gtest/gtest.h>

#include "core/TVKAutoPurgingImageCache.h"
#include "quarra/TVKImageViewThumbnails.h"
#include "core/TVKQuarraManager.h"
#include "quarra/Bundle.h"
#include "quarra/TVKSDKApplicationDelegate.h"
#include "quarra/URLError.h"
#include "storage/crypt/TVKQuarraCryptManager.h"
#include "support/ImageFixtures.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"
#include "transport/HTImageDownloader.h"

namespace quarra {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;
using test::SignInTestBed;

constexpr const char* kThumbnail = "objects/documents/1/versions/2/3/thumbnail";

ImagePtr solidImage(std::uint32_t side) {
    return std::make_shared<Image>(side, side, std::vector<std::uint8_t>(side * side * 4, 0x80));
}

std::uint32_t side(const ImagePtr& image) {
    return image ? image->pixelWidth() : 0;
}

class ThumbnailTest : public ::testing::Test {
  protected:
    ThumbnailTest() {
        // Each Quarra answers with a thumbnail of its own size, for its own sessions only.
        serveThumbnail(bed.first, SignInTestBed::FirstQuarra, 8);
        serveThumbnail(bed.second, SignInTestBed::SecondQuarra, 6);
    }
    ~ThumbnailTest() override {
        if (auto downloader = TVKQuarraManager::thumbnailImageDownloader())
            downloader->sessionManager()->invalidateSessionCancelingTasks(true);
    }

    void serveThumbnail(test::QuarraTestServer& server, std::uint64_t Id, std::uint32_t size) {
        server.route(bed.service.apiPath(kThumbnail), [this, Id, size](const RecordedRequest& r) {
            if (bed.service.sessionQuarra(r.header("Authorization")) != Id)
                return Reply::json(R"({"responseStatus":"FAILURE"})", 401);
            Reply reply;
            // Fresh for a long time: only the client's own rules keep it from another session.
            reply.headers = {{"Cache-Control", "max-age=3600"}};
            reply.contentType = "image/png";
            reply.body = test::asString(test::makePng(size, size));
            return reply;
        });
    }
    std::vector<RecordedRequest> requests(test::QuarraTestServer& server) {
        return server.requests(bed.service.apiPath(kThumbnail));
    }
    // Asks for the thumbnail of the first (or given) Quarra in a new view.
    std::shared_ptr<ui::ImageView> show(ImagePtr placeholder = nullptr,
                                        std::uint64_t quarraId = SignInTestBed::FirstQuarra) {
        auto view = ui::View::make<ui::ImageView>();
        setQuarraDocumentThumbnailImageWithPlaceholderImage(view, placeholder, 1, 2, 3,
                                                            bed.quarra(quarraId));
        return view;
    }
    std::shared_ptr<TVKAutoPurgingImageCache> cache() {
        return std::dynamic_pointer_cast<TVKAutoPurgingImageCache>(
            TVKQuarraManager::thumbnailImageDownloader()->imageCache());
    }
    std::string identifier() {
        return Url::parse(TVKQuarraManager::urlForQuarraEndpoint(
                              kThumbnail, bed.service.host(SignInTestBed::FirstQuarra)))
            ->string();
    }
    std::filesystem::path file() {
        return *TVKAutoPurgingImageCache::fileForIdentifier(identifier(), SignInTestBed::Alice);
    }
    // Waits for the writes and deletions queued on the storage queue so far.
    void settleDisk() {
        cache()->syncStorageQueue()->syncBarrier([] {});
    }
    // Downloads the first Quarra's thumbnail into a view and waits until it is stored.
    void downloadOnce() {
        auto view = show();
        ASSERT_TRUE(runMainUntil([&] { return side(view->image()) == 8; }, 10s));
        settleDisk();
    }

    SignInTestBed bed;
};

TEST_F(ThumbnailTest, WithoutSignedInUserNothingHappens) {
    auto view = ui::View::make<ui::ImageView>();
    ImagePtr shown = solidImage(1);
    view->setImage(shown);
    bed.signIn();
    TVKQuarraPtr quarra = bed.quarra(SignInTestBed::FirstQuarra);
    ASSERT_EQ(TVKQuarraAuthManager::sharedInstance().logout(), nullptr);
    setQuarraDocumentThumbnailImageWithPlaceholderImage(view, solidImage(2), 1, 2, 3, quarra);
    EXPECT_EQ(view->image(), shown);
    EXPECT_FALSE(TVKQuarraManager::thumbnailImageDownloader());
    EXPECT_TRUE(requests(bed.first).empty());
}

TEST_F(ThumbnailTest, DownloadedThumbnailIsStoredEncryptedAndServedFromMemory) {
    bed.signIn();
    ImagePtr placeholder = solidImage(2);
    auto view = show(placeholder);
    EXPECT_EQ(view->image(), placeholder);
    ASSERT_TRUE(runMainUntil([&] { return side(view->image()) == 8; }, 10s));
    auto sent = requests(bed.first);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), TVKQuarraAuthManager::sharedInstance().sessionId());

    // On disk under a hashed name, encrypted with the user's key.
    settleDisk();
    EXPECT_EQ(file().filename().string().size(), 64u);
    std::string stored = test::readFile(file());
    EXPECT_EQ(stored.find("PNG"), std::string::npos);
    auto plain = TVKQuarraCryptManager::sharedInstance().decryptContentsAtPath(file());
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, test::makePng(8, 8));

    // A memory hit: at once, no request.
    auto again = show();
    EXPECT_EQ(again->image(), view->image());
    EXPECT_EQ(requests(bed.first).size(), 1u);
}

TEST_F(ThumbnailTest, DiskHitDecryptsAndDecodesWithoutDownloading) {
    bed.signIn();
    downloadOnce();
    TVKQuarraManager::clearThumbnailMemoryCache();
    EXPECT_EQ(cache()->memoryUsage(), 0u);

    auto view = show(solidImage(2));
    EXPECT_EQ(side(view->image()), 8u);
    EXPECT_EQ(requests(bed.first).size(), 1u);
    // The disk hit is in the memory tier again.
    EXPECT_GT(cache()->memoryUsage(), 0u);
}

TEST_F(ThumbnailTest, CorruptFileIsAMissAndIsReplacedByTheNextDownload) {
    bed.signIn();
    downloadOnce();
    TVKQuarraManager::clearThumbnailMemoryCache();
    std::string stored = test::readFile(file());
    stored[stored.size() / 2] ^= 0x5a;
    test::writeFile(file(), stored);

    EXPECT_FALSE(cache()->imageWithIdentifier(identifier()));
    auto view = show();
    ASSERT_TRUE(runMainUntil([&] { return side(view->image()) == 8; }, 10s));
    EXPECT_EQ(requests(bed.first).size(), 2u);
    settleDisk();
    auto plain = TVKQuarraCryptManager::sharedInstance().decryptContentsAtPath(file());
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, test::makePng(8, 8));
}

TEST_F(ThumbnailTest, LogoutEmptiesTheMemoryTierButKeepsTheFiles) {
    bed.signIn();
    downloadOnce();
    auto before = cache();
    ASSERT_GT(before->memoryUsage(), 0u);
    ASSERT_EQ(TVKQuarraAuthManager::sharedInstance().logout(), nullptr);
    EXPECT_EQ(before->memoryUsage(), 0u);
    EXPECT_FALSE(before->imageWithIdentifier(identifier()));
    EXPECT_TRUE(std::filesystem::exists(file()));

    // Signed in again, the user's own file answers.
    bed.signIn();
    auto view = show();
    EXPECT_EQ(side(view->image()), 8u);
    EXPECT_EQ(requests(bed.first).size(), 1u);
}

// Six thumbnails asked for, four of them on their way and two queued, all held at the server; the
// user logs out and bob signs in before the replies come. Nothing more goes out with alice's
// session, and nothing is stored for bob or shown in alice's views.
TEST_F(ThumbnailTest, ThumbnailsOnTheirWayAtALogoutAreCancelledAndStoredForNobody) {
    constexpr int Thumbnails = 6;
    auto path = [](int document) {
        return "objects/documents/" + std::to_string(document) + "/versions/2/3/thumbnail";
    };
    for (int document = 1; document <= Thumbnails; ++document) {
        bed.first.route(bed.service.apiPath(path(document)), [](const RecordedRequest&) {
            Reply reply;
            reply.contentType = "image/png";
            reply.body = test::asString(test::makePng(8, 8));
            return reply;
        });
        bed.first.holdReplies(bed.service.apiPath(path(document)));
    }
    bed.signIn();
    ImagePtr placeholder = solidImage(2);
    std::vector<std::shared_ptr<ui::ImageView>> views;
    for (int document = 1; document <= Thumbnails; ++document) {
        views.push_back(ui::View::make<ui::ImageView>());
        setQuarraDocumentThumbnailImageWithPlaceholderImage(
            views.back(), placeholder, static_cast<unsigned long>(document), 2, 3,
            bed.quarra(SignInTestBed::FirstQuarra));
    }
    auto sentSoFar = [&] {
        std::size_t count = 0;
        for (int document = 1; document <= Thumbnails; ++document)
            count += bed.first.requests(bed.service.apiPath(path(document))).size();
        return count;
    };
    ASSERT_TRUE(runMainUntil([&] { return sentSoFar() == 4; }));
    auto downloader = TVKQuarraManager::thumbnailImageDownloader();
    auto aliceCache = cache();

    ASSERT_EQ(TVKQuarraAuthManager::sharedInstance().logout(), nullptr);
    bed.signIn(SignInTestBed::Bob, "hunter2");
    bed.first.releaseStalls();
    // The downloads end cancelled; their views keep what they showed.
    ASSERT_TRUE(runMainUntil([&] { return downloader->activeRequestCount() == 0; }));
    RunLoop::main().runPending();
    aliceCache->syncStorageQueue()->syncBarrier([] {});

    EXPECT_EQ(sentSoFar(), 4u);
    EXPECT_EQ(aliceCache->memoryUsage(), 0u);
    for (int document = 1; document <= Thumbnails; ++document) {
        SCOPED_TRACE(document);
        EXPECT_EQ(views[document - 1]->image(), placeholder);
        const std::string identifier =
            Url::parse(TVKQuarraManager::urlForQuarraEndpoint(
                           path(document), bed.service.host(SignInTestBed::FirstQuarra)))
                ->string();
        for (const char* user : {SignInTestBed::Alice, SignInTestBed::Bob}) {
            EXPECT_FALSE(std::filesystem::exists(
                *TVKAutoPurgingImageCache::fileForIdentifier(identifier, user)))
                << user;
        }
    }
    EXPECT_NE(TVKQuarraManager::thumbnailImageDownloader(), downloader);
}

// A reply already in when the session ends has its block queued on the main queue: once the
// session has ended (a logout, another user after it) the picture stays out of the view; a
// renewal of the same user's session keeps it.
TEST_F(ThumbnailTest, AReplyInWhenTheSessionEndsLeavesThePlaceholder) {
    struct Case {
        const char* name;
        bool logout;
        const char* next;  // who signs in, if anybody, before the block runs
        const char* password;
        bool shown;
    };
    const Case cases[] = {
        {"logout", true, nullptr, nullptr, false},
        {"logout, then another user", true, SignInTestBed::Bob, "hunter2", false},
        {"the same user signs in again", false, SignInTestBed::Alice, SignInTestBed::AlicePassword,
         true},
    };
    unsigned long document = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++document;
        const std::string path =
            "objects/documents/" + std::to_string(document) + "/versions/2/3/thumbnail";
        bed.first.route(bed.service.apiPath(path), [](const RecordedRequest&) {
            Reply reply;
            reply.contentType = "image/png";
            reply.body = test::asString(test::makePng(8, 8));
            return reply;
        });
        bed.first.holdReplies(bed.service.apiPath(path));
        bed.signIn();
        ImagePtr placeholder = solidImage(2);
        auto view = ui::View::make<ui::ImageView>();
        setQuarraDocumentThumbnailImageWithPlaceholderImage(
            view, placeholder, document, 2, 3, bed.quarra(SignInTestBed::FirstQuarra));
        auto downloader = TVKQuarraManager::thumbnailImageDownloader();
        ASSERT_TRUE(downloader);
        ASSERT_TRUE(runMainUntil(
            [&] { return bed.first.requests(bed.service.apiPath(path)).size() == 1; }, 30s));
        // The reply comes in without the main queue, which then holds the block that shows it.
        // Each wait is for an event, in the order the reply passes them: the session is done with
        // the task (a reply this small is parsed on its queue, so by then the completion is in the
        // group); the completion, on the global queue, has handed the reply to the downloader; the
        // downloader has handled it. The limits only tell a hang from a slow machine.
        const auto& manager = downloader->sessionManager();
        auto finished = std::make_shared<DispatchSemaphore>();
        auto completions = std::make_shared<DispatchGroup>();
        manager->setTaskDidCompleteBlock([finished](URLSession&, const URLSessionTaskPtr&,
                                                    const ErrorPtr&) { finished->signal(); });
        manager->setCompletionGroup(completions);
        manager->setCompletionQueue(DispatchQueue::global());
        bed.first.releaseStalls();
        ASSERT_TRUE(finished->wait(60s));
        ASSERT_TRUE(completions->wait(60s));
        downloader->responseQueue()->syncBarrier([] {});
        ASSERT_EQ(downloader->activeRequestCount(), 0);
        EXPECT_EQ(view->image(), placeholder);

        if (c.logout) {
            ASSERT_EQ(TVKQuarraAuthManager::sharedInstance().logout(), nullptr);
        }
        if (c.next)
            bed.signIn(c.next, c.password);
        RunLoop::main().runPending();
        if (c.shown) {
            EXPECT_EQ(side(view->image()), 8u);
        } else {
            EXPECT_EQ(view->image(), placeholder);
        }
        manager->setCompletionQueue(nullptr);
        manager->setCompletionGroup(nullptr);
        manager->setTaskDidCompleteBlock(nullptr);
    }
}

TEST_F(ThumbnailTest, AKeptReplyIsNeverServedToTheNextSession) {
    bed.signIn();
    downloadOnce();
    ASSERT_EQ(TVKQuarraAuthManager::sharedInstance().logout(), nullptr);
    ASSERT_TRUE(std::filesystem::remove(file()));

    bed.signIn();
    auto view = show();
    ASSERT_TRUE(runMainUntil([&] { return side(view->image()) == 8; }, 10s));
    auto sent = requests(bed.first);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), TVKQuarraAuthManager::sharedInstance().sessionId());
}

TEST_F(ThumbnailTest, SessionIdGoesOnlyToTheQuarraItBelongsTo) {
    bed.signIn();
    auto view = show(nullptr, SignInTestBed::SecondQuarra);
    ASSERT_TRUE(bed.second.waitForRequests(1, 10s));
    auto sent = requests(bed.second);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "");
    EXPECT_TRUE(requests(bed.first).empty());
}

TEST_F(ThumbnailTest, ThumbnailOverTheReplyLimitFailsAndIsKeptNowhere) {
    // Over the default limit, which the thumbnails' session takes when it is made: a lowered one
    // would hold only for the first thumbnail of the process.
    bed.first.route(bed.service.apiPath(kThumbnail), [](const RecordedRequest&) {
        Reply reply;
        reply.headers = {{"Cache-Control", "max-age=3600"}};
        reply.contentType = "image/png";
        reply.generatedLength = TVKSDKDefaultMaximumReplyLength + 1;
        return reply;
    });
    bed.signIn();
    show();
    auto downloader = TVKQuarraManager::thumbnailImageDownloader();
    ASSERT_TRUE(downloader);
    UrlRequest request;
    request.url = *Url::parse(identifier());
    request.setValue(*TVKQuarraAuthManager::sharedInstance().sessionId(), "Authorization");
    ErrorPtr failure;
    bool failed = false;
    downloader->downloadImageForURLRequest(
        request, [](const UrlRequest&, const HttpResponsePtr&, const ImagePtr&) {},
        [&](const UrlRequest&, const HttpResponsePtr&, const ErrorPtr& error) {
            failure = error;
            failed = true;
        });
    ASSERT_TRUE(runMainUntil([&] { return failed; }, 10s));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->domain(), URLErrorDomain);
    EXPECT_EQ(failure->code(), URLErrorDataLengthExceedsMaximum);

    settleDisk();
    EXPECT_FALSE(cache()->imageWithIdentifier(identifier()));
    EXPECT_EQ(cache()->memoryUsage(), 0u);
    EXPECT_FALSE(std::filesystem::exists(file()));
    const auto& replies = downloader->sessionManager()->session()->configuration().urlCache;
    EXPECT_FALSE(replies->cachedResponse(request));
}

TEST_F(ThumbnailTest, RemovalTakesTheFileOnlyWithTheMemoryEntry) {
    bed.signIn();
    downloadOnce();
    EXPECT_TRUE(cache()->removeImageWithIdentifier(identifier()));
    settleDisk();
    EXPECT_FALSE(std::filesystem::exists(file()));

    // Not in memory: nothing is removed, the file stays.
    cache()->addImage(solidImage(3), test::makePng(3, 3), identifier());
    settleDisk();
    ASSERT_TRUE(std::filesystem::exists(file()));
    TVKQuarraManager::clearThumbnailMemoryCache();
    EXPECT_FALSE(cache()->removeImageWithIdentifier(identifier()));
    settleDisk();
    EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(ThumbnailTest, DiskTierKeepsTheMostRecentlyUsedFilesWithinItsCapacity) {
    auto make = [] {
        return TVKAutoPurgingImageCache::make(TVKQuarraAuthManager::sharedInstance().currentSession());
    };
    EXPECT_EQ(make()->diskCapacity(), std::uint64_t(TVKSDKDefaultThumbnailDiskCapacity));
    Bundle::sdk().addInfoValues({{TVKSDKThumbnailDiskCapacityKey, 1u << 20}});
    EXPECT_EQ(make()->diskCapacity(), std::uint64_t(1 << 20));
    bed.signIn();
    auto cache = make();
    const Bytes png = test::makePng(48, 48);
    auto id = [](int n) { return "https://127.0.0.1/thumbnail/" + std::to_string(n); };
    auto stored = [&](int n) {
        return std::filesystem::exists(
            *TVKAutoPurgingImageCache::fileForIdentifier(id(n), SignInTestBed::Alice));
    };
    auto folderSize = [&] {
        cache->syncStorageQueue()->syncBarrier([] {});
        std::uintmax_t size = 0;
        for (const auto& entry : std::filesystem::directory_iterator(
                 file().parent_path()))
            size += entry.file_size();
        return size;
    };
    auto add = [&](int n) { cache->addImage(solidImage(2), png, id(n)); };
    for (int n = 1; n <= 3; ++n)
        add(n);
    // Room for three and a half: each write past it sweeps to nine tenths.
    const std::uintmax_t three = folderSize();
    const std::uint64_t capacity = three + three / 6;
    cache->setDiskCapacity(capacity);

    // Read from disk, the first is used later than the second.
    cache->removeAllImages();
    ASSERT_TRUE(cache->imageWithIdentifier(id(1)));
    add(4);
    EXPECT_LE(folderSize(), capacity);
    EXPECT_TRUE(stored(1));
    EXPECT_FALSE(stored(2));
    EXPECT_TRUE(stored(3));
    EXPECT_TRUE(stored(4));

    add(5);
    add(6);
    EXPECT_LE(folderSize(), capacity);
    for (int n = 1; n <= 3; ++n)
        EXPECT_FALSE(stored(n)) << n;
    for (int n = 4; n <= 6; ++n)
        EXPECT_TRUE(stored(n)) << n;
}

}  // namespace
}  // namespace quarra
