/*
 * Implements the downloader's request path. downloadImageForURLRequest either joins an existing
 * merged task for the URL, answers from the image cache, or makes a data task whose completion
 * hops to the response queue and then into handleCompletion. mergedTasks_, queuedMergedTasks_ and
 * activeRequestCount_ are touched only inside blocks on the serial synchronization queue, while
 * success and failure blocks are always posted to the main queue. handleCompletion removes the
 * merged task, fans the result out to its handlers, frees its slot and starts the next queued
 * task. cancelTaskForImageDownloadReceipt drops one handler and cancels a never-resumed task that
 * nobody waits for.
 */
#include "transport/HTImageDownloader.h"

#include <algorithm>
#include <stdexcept>

#include "platform/URLError.h"
#include "platform/Uuid.h"
#include "transport/HTImageResponseSerializer.h"

namespace quarra {

namespace {

// Gives receipt identifiers, merged-task identifiers and queue-name suffixes; throws
// std::runtime_error when uuidString yields nothing, so callers never see an empty optional.
std::string newUuid() {
    // Without a random source there is no safe identifier at all.
    auto uuid = uuidString();
    if (!uuid)
        throw std::runtime_error("HTImageDownloader: the system's random source failed");
    return *uuid;
}

}  // namespace

void HTImageDownloaderMergedTask::removeResponseHandler(
    const HTImageDownloaderResponseHandlerPtr& handler) {
    // Matches by pointer, not by uuid, and erases only the first match.
    auto it = std::find(responseHandlers_.begin(), responseHandlers_.end(), handler);
    if (it != responseHandlers_.end())
        responseHandlers_.erase(it);
}

URLCachePtr HTImageDownloader::defaultURLCache() {
    // 20 * 1024 * 1024 = 20,971,520 bytes.
    return URLCache::make(20 * 1024 * 1024);
}

URLSessionConfiguration HTImageDownloader::defaultURLSessionConfiguration() {
    auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
    configuration.timeoutIntervalForRequest = RequestTimeout;
    configuration.urlCache = defaultURLCache();
    // An image is held whole, first as the reply's bytes: a server may not make them more than
    // this, nor keep the request open with a trickle.
    configuration.maximumResponseBodyLength = MaximumImageReplyLength;
    configuration.lowSpeedLimit = LowSpeedLimit;
    // The speed floor's window equals the request time-out, truncated to whole seconds: with 60 s
    // and 1024 B/s, a reply moving fewer than 1024 bytes a second over 60 s is abandoned.
    configuration.lowSpeedTime = static_cast<long>(configuration.timeoutIntervalForRequest);
    return configuration;
}

std::shared_ptr<HTImageDownloader> HTImageDownloader::make() {
    return make(defaultURLSessionConfiguration());
}

std::shared_ptr<HTImageDownloader> HTImageDownloader::make(
    const URLSessionConfiguration& configuration) {
    auto manager = HTHTTPSessionManager::make(std::nullopt, configuration);
    // handleCompletion gets an image only if this serializer leaves an ImagePtr in the
    // completion's std::any.
    manager->setResponseSerializer(HTImageResponseSerializer::serializer());
    return make(std::move(manager), HTImageDownloadPrioritization::FIFO, 4,
                HTAutoPurgingImageCache::make());
}

std::shared_ptr<HTImageDownloader> HTImageDownloader::make(
    HTHTTPSessionManagerPtr sessionManager, HTImageDownloadPrioritization downloadPrioritization,
    long maximumActiveDownloads, std::shared_ptr<HTImageRequestCache> imageCache) {
    if (!sessionManager)
        throw std::invalid_argument("HTImageDownloader: no session manager");
    // startMergedTask runs only while activeRequestCount_ < maximumActiveDownloads_, so a maximum
    // of 0 would leave every task queued forever.
    if (maximumActiveDownloads < 1)
        throw std::invalid_argument("HTImageDownloader: at least one download must be allowed");
    // The constructor is private, so std::make_shared cannot reach it. The object must be owned by
    // a shared_ptr because weak_from_this is used in each task's completion.
    return std::shared_ptr<HTImageDownloader>(
        new HTImageDownloader(std::move(sessionManager), downloadPrioritization,
                              maximumActiveDownloads, std::move(imageCache)));
}

const std::shared_ptr<HTImageDownloader>& HTImageDownloader::defaultInstance() {
    // Never destroyed: its downloads may still finish while the process exits.
    static const auto& instance = *new std::shared_ptr<HTImageDownloader>(make());
    return instance;
}

HTImageDownloader::HTImageDownloader(HTHTTPSessionManagerPtr sessionManager,
                                     HTImageDownloadPrioritization prioritization,
                                     long maximumActiveDownloads,
                                     std::shared_ptr<HTImageRequestCache> imageCache)
    : sessionManager_(std::move(sessionManager)),
      prioritization_(prioritization),
      maximumActiveDownloads_(maximumActiveDownloads),
      imageCache_(std::move(imageCache)),
      synchronizationQueue_(DispatchQueue::serial(
          "com.tovik.transport.imagedownloader.synchronizationqueue-" + newUuid())),
      responseQueue_(DispatchQueue::concurrent(
          "com.tovik.transport.imagedownloader.responsequeue-" + newUuid())) {}

long HTImageDownloader::activeRequestCount() const {
    return synchronizationQueue_->syncResult([&] { return activeRequestCount_; });
}

HTImageDownloadReceiptPtr HTImageDownloader::downloadImageForURLRequest(const UrlRequest& request,
                                                                        SuccessBlock success,
                                                                        FailureBlock failure) {
    return downloadImageForURLRequest(request, newUuid(), std::move(success), std::move(failure));
}

HTImageDownloadReceiptPtr HTImageDownloader::downloadImageForURLRequest(
    const UrlRequest& request, const std::string& receiptID, SuccessBlock success,
    FailureBlock failure) {
    // The URL string alone is the merge key: two requests for one URL with different headers or
    // cache policies share one task and its reply.
    const std::string URLIdentifier = request.url.string();
    if (URLIdentifier.empty()) {
        if (failure) {
            auto error = makeURLError(URLErrorBadURL, request.url);
            DispatchQueue::main()->async(
                [failure, request, error] { failure(request, nullptr, error); });
        }
        return nullptr;
    }

    URLSessionTaskPtr attached;
    synchronizationQueue_->sync([&] {
        // A joining requester skips the cache check and gets a receipt for the shared task.
        if (auto it = mergedTasks_.find(URLIdentifier); it != mergedTasks_.end()) {
            it->second->addResponseHandler(
                std::make_shared<HTImageDownloaderResponseHandler>(receiptID, success, failure));
            attached = it->second->task();
            return;
        }

        // Only these three policies consult the image cache; any other policy goes to the network
        // even when the image is cached.
        switch (request.cachePolicy) {
            case UrlRequestCachePolicy::UseProtocolCachePolicy:
            case UrlRequestCachePolicy::ReturnCacheDataElseLoad:
            case UrlRequestCachePolicy::ReturnCacheDataDontLoad:
                if (imageCache_) {
                    if (ImagePtr cached = imageCache_->imageforRequest(request, std::nullopt)) {
                        if (success)
                            DispatchQueue::main()->async(
                                [success, request, cached] { success(request, nullptr, cached); });
                        // attached stays null here, so the caller gets no receipt for a cache hit.
                        return;
                    }
                }
                break;
            default:
                break;
        }

        // handleCompletion compares this identifier, so a late completion cannot remove a newer
        // task for the same URL.
        const std::string mergedTaskIdentifier = newUuid();
        // A weak pointer keeps a pending task from keeping the downloader alive; the queue is
        // copied so the closure never needs the downloader just to hop queues.
        std::weak_ptr<HTImageDownloader> weak = weak_from_this();
        auto responseQueue = responseQueue_;
        URLSessionTaskPtr task = sessionManager_->dataTaskWithRequest(
            request,
            [weak, responseQueue, request, URLIdentifier, mergedTaskIdentifier](
                const HttpResponsePtr& response, const std::any& object, const ErrorPtr& error) {
                // The pointer form of any_cast yields null when the object is not an ImagePtr,
                // such as on an error, so image is then null.
                const ImagePtr* decoded = std::any_cast<ImagePtr>(&object);
                ImagePtr image = decoded ? *decoded : nullptr;
                responseQueue->async(
                    [weak, request, URLIdentifier, mergedTaskIdentifier, response, image, error] {
                        // If the downloader is gone, the reply is dropped and no handler is
                        // called.
                        if (auto self = weak.lock())
                            self->handleCompletion(request, URLIdentifier, mergedTaskIdentifier,
                                                   response, image, error);
                    });
            });
        if (!task) {
            // The session is gone; its own cancellation error reaches nobody else, so tell the
            // requester here.
            if (failure) {
                auto error = makeURLError(URLErrorCancelled, request.url);
                DispatchQueue::main()->async(
                    [failure, request, error] { failure(request, nullptr, error); });
            }
            return;
        }

        auto mergedTask = std::make_shared<HTImageDownloaderMergedTask>(URLIdentifier,
                                                                        mergedTaskIdentifier, task);
        mergedTask->addResponseHandler(
            std::make_shared<HTImageDownloaderResponseHandler>(receiptID, success, failure));
        // Reached only when no entry exists for the URL, so nothing is overwritten.
        mergedTasks_[URLIdentifier] = mergedTask;
        // Example: with maximum 4 and 4 running, a fifth task waits in queuedMergedTasks_ until a
        // completion frees a slot.
        if (activeRequestCount_ < maximumActiveDownloads_)
            startMergedTask(mergedTask);
        else
            enqueueMergedTask(mergedTask);
        attached = task;
    });
    // Null when the cache answered or no task could be made.
    if (!attached)
        return nullptr;
    return std::make_shared<HTImageDownloadReceipt>(receiptID, attached);
}

void HTImageDownloader::handleCompletion(const UrlRequest& request,
                                         const std::string& URLIdentifier,
                                         const std::string& mergedTaskIdentifier,
                                         const HttpResponsePtr& response, const ImagePtr& image,
                                         const ErrorPtr& error) {
    HTImageDownloaderMergedTaskPtr mergedTask;
    // Taking and erasing the entry in one block means a request for this URL arriving after this
    // point starts a fresh task instead of joining a finished one.
    synchronizationQueue_->sync([&] {
        auto it = mergedTasks_.find(URLIdentifier);
        // A later task for the same URL is not this one's business.
        if (it == mergedTasks_.end() || it->second->identifier() != mergedTaskIdentifier)
            return;
        mergedTask = it->second;
        mergedTasks_.erase(it);
    });

    if (mergedTask) {
        // The lambda returns the vector by value, so the loops below work on a copy that a
        // concurrent cancellation cannot change.
        const auto handlers =
            synchronizationQueue_->syncResult([&] { return mergedTask->responseHandlers(); });
        if (error) {
            for (const auto& handler : handlers) {
                if (auto failure = handler->failureBlock())
                    DispatchQueue::main()->async(
                        [failure, request, response, error] { failure(request, response, error); });
            }
        } else {
            // Runs even when every requester has cancelled, so a finished download still fills the
            // cache.
            if (imageCache_ && imageCache_->shouldCacheImage(image, request, std::nullopt))
                imageCache_->addImage(image, request, std::nullopt);
            for (const auto& handler : handlers) {
                if (auto success = handler->successBlock())
                    DispatchQueue::main()->async(
                        [success, request, response, image] { success(request, response, image); });
            }
        }
    }

    // Runs even when no merged task matched, so a stale completion still lets a queued task start.
    synchronizationQueue_->sync([&] {
        // Only a task that was started holds a slot: the completion of a waiting task that was
        // cancelled must not free a slot that a running task still uses.
        if (mergedTask && mergedTask->isStarted() && activeRequestCount_ > 0)
            --activeRequestCount_;
        safelyStartNextTaskIfNecessary();
    });
}

// Callers are on the synchronization queue; the mark tells handleCompletion that this task holds
// one of the counted slots.
void HTImageDownloader::startMergedTask(const HTImageDownloaderMergedTaskPtr& mergedTask) {
    mergedTask->markStarted();
    mergedTask->task()->resume();
    ++activeRequestCount_;
}

void HTImageDownloader::enqueueMergedTask(const HTImageDownloaderMergedTaskPtr& mergedTask) {
    // Tasks are taken from the front: queuing A, B, C starts A first under FIFO and C first under
    // LIFO.
    if (prioritization_ == HTImageDownloadPrioritization::FIFO)
        queuedMergedTasks_.push_back(mergedTask);
    else
        queuedMergedTasks_.push_front(mergedTask);
}

void HTImageDownloader::safelyStartNextTaskIfNecessary() {
    // At most one task starts per call, matching the one slot a completion frees.
    if (activeRequestCount_ >= maximumActiveDownloads_)
        return;
    while (!queuedMergedTasks_.empty()) {
        auto next = queuedMergedTasks_.front();
        queuedMergedTasks_.pop_front();
        // A queued task that is no longer Suspended is dropped and the next one tried, so it never
        // takes a slot.
        if (next->task()->state() == URLSessionTaskState::Suspended) {
            startMergedTask(next);
            break;
        }
    }
}

void HTImageDownloader::cancelTaskForImageDownloadReceipt(
    const HTImageDownloadReceiptPtr& receipt) {
    if (!receipt || !receipt->task())
        return;
    // The key is rebuilt from the task's original request, the same string used when the task was
    // made.
    const UrlRequest& request = receipt->task()->originalRequest();
    const std::string URLIdentifier = request.url.string();
    synchronizationQueue_->sync([&] {
        auto it = mergedTasks_.find(URLIdentifier);
        if (it == mergedTasks_.end())
            return;
        const auto mergedTask = it->second;
        // Another task for the same URL may have taken the place of the receipt's: only the
        // receipt's own task can lose its requester.
        if (mergedTask->task() != receipt->task())
            return;
        const auto& handlers = mergedTask->responseHandlers();
        auto found = std::find_if(handlers.begin(), handlers.end(), [&](const auto& handler) {
            return handler->uuid() == receipt->receiptID();
        });
        // When the handler is absent, such as after an earlier cancellation with this receipt, no
        // second failure is sent.
        if (found != handlers.end()) {
            auto handler = *found;
            mergedTask->removeResponseHandler(handler);
            if (auto failure = handler->failureBlock()) {
                auto error =
                    Error::make(URLErrorDomain, URLErrorCancelled,
                                Json{{LocalizedFailureReasonKey,
                                      "ImageDownloader cancelled URL request: " + URLIdentifier},
                                     {URLErrorFailingURLStringKey, URLIdentifier}});
                DispatchQueue::main()->async(
                    [failure, request, error] { failure(request, nullptr, error); });
            }
        }
        if (mergedTask->responseHandlers().empty() &&
            mergedTask->task()->state() == URLSessionTaskState::Suspended) {
            // Only a never-resumed task is cancelled. Its completion later finds no map entry and
            // no started mark, so no slot is returned, and its deque entry is skipped once it is
            // no longer Suspended.
            mergedTask->task()->cancel();
            mergedTasks_.erase(URLIdentifier);
        }
    });
}

}  // namespace quarra
