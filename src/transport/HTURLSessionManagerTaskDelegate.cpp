/*
 * Carries one task's side of the session manager. The delegate turns the session's byte counts
 * into upload and download Progress objects that feed its progress blocks, collects a data task's
 * reply, and moves a finished download to the place its block names. On completion it parses the
 * reply and hands the result to the completion handler and then to the task-complete notification.
 * Progress objects are made lazily under progressMutex_, and their observers fire outside that
 * lock. Completion runs in the manager's completion group on its completion queue, or on the main
 * queue and a process-wide group when the manager has none, and large replies are parsed first on
 * a shared concurrent queue.
 */
#include "transport/HTURLSessionManagerTaskDelegate.h"

#include <errno.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/Files.h"
#include "platform/URLError.h"
#include "platform/URLSessionTaskTransitions.h"
#include "quarra/NotificationCenter.h"
#include "transport/HTURLResponseSerialization.h"
#include "transport/HTURLSessionManager.h"

namespace quarra {
namespace fs = std::filesystem;

// The body runs once per process however often this is called; from then on, each resume or
// suspend transition of any task posts the matching private notification with the task as its
// object.
void HTInstallTaskTransitionNotifications() {
    static std::once_flag once;
    std::call_once(once, [] {
        setURLSessionTaskTransitionHook(
            [](const URLSessionTaskPtr& task, URLSessionTaskTransition transition) {
                NotificationCenter::defaultCenter().post(
                    transition == URLSessionTaskTransition::Resume
                        ? HTURLSessionTaskDidResumePrivateNotification
                        : HTURLSessionTaskDidSuspendPrivateNotification,
                    task);
            });
    });
}

// Allocated once and never freed, so the queue stays usable by work still running while static
// objects are destroyed at exit; being concurrent, several large replies can be parsed at once.
const DispatchQueuePtr& HTURLSessionManagerProcessingQueue() {
    static const auto* queue = new DispatchQueuePtr(
        DispatchQueue::concurrent("com.tovik.transport.networking.session.manager.processing"));
    return *queue;
}

// The group that completion handlers join when the manager has none of its own; like the queue
// above, it is never destroyed.
const std::shared_ptr<DispatchGroup>& HTURLSessionManagerCompletionGroup() {
    static const auto* group =
        new std::shared_ptr<DispatchGroup>(std::make_shared<DispatchGroup>());
    return *group;
}

namespace {

// Replies up to this size are parsed on the delegate queue itself.
constexpr std::size_t kInlineProcessingLimit = 64 * 1024;

// Returns null on success, or when source and destination are the same file URL; otherwise a POSIX
// error describing the move.
ErrorPtr moveItem(const Url& from, const Url& to) {
    fs::path source = from.filePath(), destination = to.filePath();
    std::error_code ec;
    if (!to.isFileUrl())
        return posixError(EINVAL, "not a file URL: " + to.string());
    // Left where it is: the session keeps a file its task holds on to.
    if (from.isFileUrl() && source == destination)
        return nullptr;
    // An existing destination is refused with EEXIST rather than overwritten, even a symlink
    // pointing nowhere, since symlink_status does not follow it.
    if (fs::exists(fs::symlink_status(destination, ec)))
        return posixError(EEXIST, "cannot move " + source.string() + " to " + destination.string());
    fs::rename(source, destination, ec);
    // rename cannot cross file systems, so a move to another volume falls back to copy then
    // delete; if the delete fails, the copy stays and the error is still returned.
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        fs::copy_file(source, destination, ec);
        if (!ec)
            fs::remove(source, ec);
    }
    if (ec)
        return posixError(ec.value(),
                          "cannot move " + source.string() + " to " + destination.string());
    return nullptr;
}

}  // namespace

// A failure is not returned but announced: the notification has the task as its object and carries
// the error's own user-info entries plus the error itself.
void HTMoveDownloadedFile(const URLSessionTaskPtr& task, const Url& from, const Url& to) {
    ErrorPtr error = moveItem(from, to);
    if (!error)
        return;
    NotificationUserInfo userInfo;
    for (const auto& [key, value] : error->userInfo().items())
        userInfo[key] = Json(value);
    userInfo[HTNetworkingTaskDidCompleteErrorKey] = error;
    NotificationCenter::defaultCenter().post(HTURLSessionDownloadTaskDidFailToMoveFileNotification,
                                             task, std::move(userInfo));
}

// Built through a shared_ptr, so the weak_from_this and shared_from_this calls below work.
std::shared_ptr<HTURLSessionManagerTaskDelegate> HTURLSessionManagerTaskDelegate::make(
    const URLSessionTaskPtr& task) {
    std::shared_ptr<HTURLSessionManagerTaskDelegate> delegate(new HTURLSessionManagerTaskDelegate);
    delegate->task_ = task;
    return delegate;
}

// Only a side whose Progress was ever made has an observer to remove.
HTURLSessionManagerTaskDelegate::~HTURLSessionManagerTaskDelegate() {
    if (download_.progress)
        download_.progress->removeObserver(download_.observer);
    if (upload_.progress)
        upload_.progress->removeObserver(upload_.observer);
}

// Called with progressMutex_ held. The object starts at the side's last reported counts. Its
// cancel, pause and resume reach the task through a weak reference, so a Progress kept by a caller
// does not keep the task alive and does nothing once the task is gone.
ProgressPtr& HTURLSessionManagerTaskDelegate::makeProgress(ProgressSide& side, bool upload) const {
    auto progress = std::make_shared<Progress>(side.total);
    progress->setCompletedUnitCount(side.completed);
    std::weak_ptr<URLSessionTask> weakTask = task_;
    progress->setCancellable(true);
    progress->setCancellationHandler([weakTask] {
        if (auto task = weakTask.lock())
            task->cancel();
    });
    progress->setPausable(true);
    progress->setPausingHandler([weakTask] {
        if (auto task = weakTask.lock())
            task->suspend();
    });
    progress->setResumingHandler([weakTask] {
        if (auto task = weakTask.lock())
            task->resume();
    });
    std::weak_ptr<const HTURLSessionManagerTaskDelegate> weakSelf = weak_from_this();
    // The observer is added after the counts are set, so making the object fires no block. It
    // looks the block up at each change, so a block set later is still called, and it holds the
    // delegate weakly because the delegate owns this Progress.
    side.observer = progress->addObserver([weakSelf, upload](const Progress& progress) {
        auto self = weakSelf.lock();
        if (!self)
            return;
        const ProgressBlock& block =
            upload ? self->uploadProgressBlock : self->downloadProgressBlock;
        if (block)
            block(progress);
    });
    side.progress = std::move(progress);
    return side.progress;
}

// A task nobody watches never gets a Progress object.
ProgressPtr HTURLSessionManagerTaskDelegate::progress(ProgressSide& side, bool upload) const {
    std::lock_guard lock(progressMutex_);
    return side.progress ? side.progress : makeProgress(side, upload);
}

void HTURLSessionManagerTaskDelegate::report(ProgressSide& side, bool upload, std::int64_t total,
                                             std::int64_t completed) {
    ProgressPtr progress;
    {
        std::lock_guard lock(progressMutex_);
        // A block hears every change, so its object starts from the counts before this one.
        if (!side.progress && (upload ? uploadProgressBlock : downloadProgressBlock))
            makeProgress(side, upload);
        // The counts are stored even with no object, so one made later starts from them. For
        // example, with a download block set, no object yet, and a report of 500 of 2000, the
        // object is made at the old counts and then set to 2000 and 500, so the block hears both
        // changes.
        side.total = total;
        side.completed = completed;
        progress = side.progress;
    }
    // Observers run outside the lock: one may ask for the object again.
    if (progress) {
        progress->setTotalUnitCount(total);
        progress->setCompletedUnitCount(completed);
    }
}

void HTURLSessionManagerTaskDelegate::didReceiveData(const URLSessionTaskPtr& task,
                                                     const Bytes& data) {
    // Download progress follows the task's own counters on every chunk, even after the body is no
    // longer kept.
    report(download_, false, task->countOfBytesExpectedToReceive(), task->countOfBytesReceived());
    if (!mutableData_ || cutShort_)
        return;
    // Decided once, on the first chunk, when the response head is known; with no serializer, or
    // the manager gone, it stays false for the rest of the task.
    if (!refused_) {
        auto owner = manager.lock();
        auto serializer = owner ? owner->responseSerializer() : nullptr;
        HttpResponsePtr response = task->response();
        refused_ = serializer && response && serializer->refusesResponseHead(*response);
    }
    std::size_t keep = data.size();
    // The subtraction cannot wrap: once the buffer reaches the prefix size, cutShort_ is set and
    // later chunks return above. For example, 100 bytes short of the prefix, a 4096-byte chunk
    // keeps 100.
    if (*refused_)
        keep = std::min(keep, HTRefusedResponseBodyPrefix - mutableData_->size());
    mutableData_->insert(mutableData_->end(), data.begin(),
                         data.begin() + static_cast<std::ptrdiff_t>(keep));
    if (*refused_ && mutableData_->size() >= HTRefusedResponseBodyPrefix) {
        // The rest would only be read to be thrown away; the refusal goes out with what is in.
        cutShort_ = true;
        // This cancel reaches didCompleteWithError as URLErrorCancelled, which cutShort_ turns
        // into a normal completion.
        task->cancel();
    }
}

void HTURLSessionManagerTaskDelegate::didSendBodyData(const URLSessionTaskPtr& task) {
    report(upload_, true, task->countOfBytesExpectedToSend(), task->countOfBytesSent());
}

void HTURLSessionManagerTaskDelegate::didWriteData(std::int64_t totalBytesWritten,
                                                   std::int64_t totalBytesExpectedToWrite) {
    report(download_, false, totalBytesExpectedToWrite, totalBytesWritten);
}

void HTURLSessionManagerTaskDelegate::didResumeAtOffset(std::int64_t fileOffset,
                                                        std::int64_t expectedTotalBytes) {
    report(download_, false, expectedTotalBytes, fileOffset);
}

void HTURLSessionManagerTaskDelegate::didFinishDownloadingTo(URLSession& session,
                                                             const URLSessionTaskPtr& task,
                                                             const Url& location) {
    // Cleared first, so a task whose block is absent or returns no destination completes with its
    // data and leaves the file where the session put it.
    downloadFileURL_.reset();
    if (!downloadTaskDidFinishDownloading)
        return;
    downloadFileURL_ = downloadTaskDidFinishDownloading(session, task, location);
    if (!downloadFileURL_)
        return;
    // downloadFileURL_ stays set even when the move fails: the failure goes out only as a
    // notification, and completion still reports this URL.
    HTMoveDownloadedFile(task, location, *downloadFileURL_);
}

void HTURLSessionManagerTaskDelegate::didCompleteWithError(const URLSessionTaskPtr& task,
                                                           const ErrorPtr& error) {
    // The manager may be gone; every setting read from it then falls back to its default.
    std::shared_ptr<HTURLSessionManager> manager = this->manager.lock();
    // What the task-complete notification carries, made into its user info only when someone
    // listens for this task: a request's reply is seldom heard there.
    struct Outcome {
        std::shared_ptr<HTURLResponseSerialization> serializer;
        std::optional<Url> assetPath;
        std::optional<Bytes> data;  // none: a download, whose bytes went to the file
        ErrorPtr error;
    };
    // Shared by the handler step and the notification step, and filled in before the handler runs.
    auto outcome = std::make_shared<Outcome>();
    outcome->serializer = manager ? manager->responseSerializer() : nullptr;
    outcome->assetPath = downloadFileURL_;

    Bytes data;
    if (mutableData_) {
        data = std::move(*mutableData_);
        mutableData_.reset();
    }
    // A download with a destination reports the file, so its bytes are not passed on.
    bool keepData = !downloadFileURL_;

    DispatchQueuePtr queue = manager ? manager->completionQueue() : nullptr;
    if (!queue)
        queue = DispatchQueue::main();
    std::shared_ptr<DispatchGroup> group = manager ? manager->completionGroup() : nullptr;
    if (!group)
        group = HTURLSessionManagerCompletionGroup();

    // The handler and the notification hold the delegate (and so the task) until both have run.
    auto self = shared_from_this();
    // The handler runs first. The notification's user info is built afterwards, only if someone
    // observes this task, so the bytes and object can be moved into it, and it is posted on the
    // main queue.
    auto finish = [self, task, outcome, queue, group](std::any responseObject, ErrorPtr error) {
        group->async(queue, [self, task, outcome, responseObject = std::move(responseObject),
                             error = std::move(error)]() mutable {
            if (self->completionHandler)
                self->completionHandler(task->response(), responseObject, error);
            // Unheard, the notification would only wake the main thread.
            if (!NotificationCenter::defaultCenter().hasObservers(
                    HTNetworkingTaskDidCompleteNotification, task.get()))
                return;
            NotificationUserInfo userInfo;
            userInfo[HTNetworkingTaskDidCompleteResponseSerializerKey] = outcome->serializer;
            if (outcome->assetPath)
                userInfo[HTNetworkingTaskDidCompleteAssetPathKey] = *outcome->assetPath;
            // The reply's bytes and object go to the notification once nothing else needs them:
            // moved, not copied.
            if (outcome->data)
                userInfo[HTNetworkingTaskDidCompleteResponseDataKey] = std::move(*outcome->data);
            if (outcome->error)
                userInfo[HTNetworkingTaskDidCompleteErrorKey] = outcome->error;
            if (responseObject.has_value())
                userInfo[HTNetworkingTaskDidCompleteSerializedResponseKey] =
                    std::move(responseObject);
            DispatchQueue::main()->async([task, userInfo = std::move(userInfo)]() mutable {
                NotificationCenter::defaultCenter().post(HTNetworkingTaskDidCompleteNotification,
                                                         task, std::move(userInfo));
            });
        });
    };

    // A cancellation this delegate caused after refusing the reply is not treated as an error: the
    // kept prefix is parsed below like a full reply, so the serializer can report the refusal.
    if (error && !(cutShort_ && error->is(URLErrorDomain, URLErrorCancelled))) {
        ErrorPtr failure = error;
        // A reply too large to keep still came with a status, which the caller may act on.
        HttpResponsePtr response = task->response();
        if (response && error->is(URLErrorDomain, URLErrorDataLengthExceedsMaximum))
            failure = HTErrorWithFailingURLResponse(error, *response);
        if (keepData)
            outcome->data = std::move(data);
        outcome->error = failure;
        finish({}, failure);
        return;
    }
    // Replies up to kInlineProcessingLimit (64 KiB) are parsed on the delegate queue. A 200 KiB
    // reply, for example, goes to the shared processing queue so it does not hold up the manager's
    // other events.
    bool small = data.size() <= kInlineProcessingLimit;
    auto process = [self, task, outcome, keepData, data = std::move(data), finish]() mutable {
        ErrorPtr serializationError;
        std::any responseObject;
        if (outcome->serializer) {
            HTSerializedResponse answer =
                outcome->serializer->responseObjectForResponse(task->response(), data);
            responseObject = std::move(answer.responseObject);
            serializationError = std::move(answer.error);
        }
        if (keepData)
            outcome->data = std::move(data);
        // For a download with a destination, the URL replaces whatever the serializer returned,
        // while any serialization error is still passed on.
        if (self->downloadFileURL_)
            responseObject = *self->downloadFileURL_;
        outcome->error = serializationError;
        finish(std::move(responseObject), std::move(serializationError));
    };
    // A small reply is parsed right here: a hop to the processing queue costs more than the parse.
    if (small)
        process();
    else
        HTURLSessionManagerProcessingQueue()->async(std::move(process));
}

}  // namespace quarra
