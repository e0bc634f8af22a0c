// The request engine's document thumbnails: the request to the Quarra and the downloader, with
// its encrypted per-user cache, that the SDK keeps for them.
#include <mutex>

#include "auth/TVKQuarraAuthManager.h"
#include "core/TVKAutoPurgingImageCache.h"
#include "core/TVKQuarraManager.h"
#include "quarra/HTImageViewTransport.h"
#include "transport/HTHTTPSessionManager.h"
#include "transport/HTImageDownloader.h"
#include "transport/HTImageResponseSerializer.h"

namespace quarra {

namespace {

// The downloader of one tenure (see TVKQuarraAuthManager), with a session of that tenure.
struct ThumbnailDownloader {
    HTImageDownloaderPtr downloader;
    std::uint64_t generation = 0;
};

std::mutex& thumbnailMutex() {
    static std::mutex mutex;
    return mutex;
}

ThumbnailDownloader& thumbnailDownloader() {
    // Never destroyed: its downloads may still finish while the process exits.
    static ThumbnailDownloader& downloader = *new ThumbnailDownloader();
    return downloader;
}

HTImageDownloaderPtr makeThumbnailDownloader(const TVKQuarraAuthManager::Session& owner) {
    auto configuration = HTImageDownloader::defaultURLSessionConfiguration();
    // A thumbnail is kept whole, and its bytes beside its image: a server's reply is bounded
    // here as for every other request of the SDK.
    TVKQuarraManager::boundReplies(configuration);
    auto manager = HTHTTPSessionManager::make(std::nullopt, configuration);
    auto serializer = HTImageResponseSerializer::serializer();
    // The cache writes each downloaded thumbnail's own bytes to its encrypted file.
    serializer->setKeepsEncodedData(true);
    manager->setResponseSerializer(serializer);
    return HTImageDownloader::make(manager, HTImageDownloadPrioritization::FIFO, 4,
                                   TVKAutoPurgingImageCache::make(owner));
}

// Nothing more of it is sent: its queued and running downloads end cancelled, and what it kept
// in memory goes (its files stay for the user's next session).
void retire(const HTImageDownloaderPtr& downloader) {
    if (!downloader)
        return;
    if (sharedImageDownloader<ui::ImageView>() == downloader)
        setSharedImageDownloader<ui::ImageView>(nullptr);
    downloader->sessionManager()->invalidateSessionCancelingTasks(true);
    if (const auto& cache = downloader->imageCache())
        (void)cache->removeAllImages();
    if (const auto& replies = downloader->sessionManager()->session()->configuration().urlCache)
        replies->removeAllCachedResponses();
}

// The downloader of the signed-in user's tenure, made on its first thumbnail: a reply is stored
// only for the user who asked for it, and a logout or another user's sign-in ends its downloads.
HTImageDownloaderPtr downloaderForSession(const TVKQuarraAuthManager::Session& session) {
    auto& auth = TVKQuarraAuthManager::sharedInstance();
    HTImageDownloaderPtr ended;
    HTImageDownloaderPtr current;
    {
        std::lock_guard lock(thumbnailMutex());
        ThumbnailDownloader& slot = thumbnailDownloader();
        if (slot.downloader && auth.sessionFate(slot.generation) !=
                                   TVKQuarraAuthManager::SessionFate::Ended)
            return slot.downloader;
        ended = std::exchange(slot.downloader, makeThumbnailDownloader(session));
        slot.generation = session.generation;
        current = slot.downloader;
    }
    retire(ended);
    setSharedImageDownloader<ui::ImageView>(current);
    return current;
}

}  // namespace

void TVKQuarraManager::setQuarraDocumentThumbnailWithImageView(
    const std::shared_ptr<ui::ImageView>& imageView, ImagePtr placeholder, unsigned long documentId,
    unsigned long majorVersion, unsigned long minorVersion, const TVKQuarraPtr& quarra) {
    auto& auth = TVKQuarraAuthManager::sharedInstance();
    const auto session = auth.currentSession();
    const TVKUserInternalPtr& user = session.user;
    if (!user || !imageView)
        return;
    downloaderForSession(session);

    const std::string endpoint = "objects/documents/" + std::to_string(documentId) + "/versions/" +
                                 std::to_string(majorVersion) + "/" + std::to_string(minorVersion) +
                                 "/thumbnail";
    const std::string host = quarra ? quarraDNS(*quarra) : std::string();
    UrlRequest request;
    if (auto url = Url::parse(urlForQuarraEndpoint(endpoint, host)); url && !host.empty())
        request.url = *url;
    // A session belongs to the Quarra it was opened with: another server never sees it.
    const TVKQuarraPtr& current = user->currentQuarra();
    if (!host.empty() && current && quarraDNS(*current) == host) {
        if (auto sessionId = auth.sessionId())
            request.setValue(*sessionId, "Authorization");
    }
    // A reply already in when the session ends has its block queued on the main queue: the
    // picture goes only into a view of the session it was asked under, or of its renewal.
    std::weak_ptr<ui::ImageView> weakView = imageView;
    auto show = [weakView, generation = session.generation](
                    const UrlRequest&, const HttpResponsePtr&, const ImagePtr& image) {
        auto view = weakView.lock();
        if (view && image &&
            TVKQuarraAuthManager::sharedInstance().sessionFate(generation) !=
                TVKQuarraAuthManager::SessionFate::Ended)
            view->setImage(image);
    };
    setImageWithURLRequest(imageView, request, std::move(placeholder), show);
}

std::shared_ptr<HTImageDownloader> TVKQuarraManager::thumbnailImageDownloader() {
    std::lock_guard lock(thumbnailMutex());
    return thumbnailDownloader().downloader;
}

void TVKQuarraManager::cancelThumbnailDownloads() {
    HTImageDownloaderPtr ended;
    {
        std::lock_guard lock(thumbnailMutex());
        ended = std::exchange(thumbnailDownloader().downloader, nullptr);
    }
    retire(ended);
}

void TVKQuarraManager::clearThumbnailMemoryCache() {
    auto downloader = thumbnailImageDownloader();
    if (!downloader)
        return;
    if (const auto& cache = downloader->imageCache())
        (void)cache->removeAllImages();
    // The replies the downloader's session kept answer without a server check.
    if (const auto& session = downloader->sessionManager()->session())
        if (const auto& replies = session->configuration().urlCache)
            replies->removeAllCachedResponses();
}

}  // namespace quarra
