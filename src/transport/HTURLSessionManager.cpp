/*
 * Wraps a URLSession so that each task carries a delegate of its own, holding its completion
 * handler, progress blocks and download destination, while optional manager-wide blocks can steer
 * session events. Tasks are registered in registrations_, keyed by task identifier, from inside
 * the session's setup callback, before any event for them can arrive. Session callbacks look the
 * delegate up, let it act, then call the matching manager block, and completion drops the
 * registration. start() must run once a shared_ptr owns the manager: it adds the state-change
 * observers, builds the session with the manager as its delegate and adopts tasks the session
 * already had. Settings go through block() and store(), registrations_ through lock_.
 */
#include "transport/HTURLSessionManager.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "platform/Directories.h"
#include "platform/Files.h"
#include "platform/URLError.h"
#include "transport/HTJSONResponseSerializer.h"
#include "transport/HTMultipartBodyStream.h"
#include "transport/HTNetworkReachabilityManager.h"
#include "transport/HTSecurityPolicy.h"

namespace quarra {
namespace fs = std::filesystem;
namespace {

// Formats the pointer with %p; snprintf truncates rather than overrun the 32 bytes. The manager's
// own address becomes taskDescription_, which marks the tasks it registers.
std::string addressText(const void* address) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", address);
    return text;
}

// Where an adopted download goes when nobody is left to name a destination: kept, so that its
// task-complete notification can still hand it to whoever handles background results.
std::optional<Url> defaultDownloadDestination(const URLSessionTaskPtr& task) {
    // Downloads land in a fixed subfolder of the application support directory, created for the
    // owner only (mode 0700).
    fs::path folder = applicationSupportDirectory() / "com.tovik.transport.downloads";
    // A true result from createDirectories is taken as failure, and the download then gets no
    // destination.
    if (files::createDirectories(folder, 0700))
        return std::nullopt;
    std::string name = task->originalRequest().url.lastPathComponent();
    // Slashes and control characters become underscores, so the name stays inside the folder and
    // holds no unprintable bytes: "a/b" gives "a_b".
    for (char& c : name) {
        if (c == '/' || std::iscntrl(static_cast<unsigned char>(c)))
            c = '_';
    }
    // A name that is empty or that names a directory, such as ".." from a URL ending in it, falls
    // back to "download".
    if (name.empty() || name == "." || name == "..")
        name = "download";
    // The task identifier prefix keeps names of different tasks apart: task 7 fetching report.pdf
    // gets "7-report.pdf".
    std::string stem = std::to_string(task->taskIdentifier()) + "-";
    fs::path path = folder / (stem + name);
    std::error_code ec;
    // symlink_status counts any link, even a dangling one, as taken; each clash tries the next
    // number, so the next file is "7-2-report.pdf", then "7-3-report.pdf".
    for (int n = 2; fs::exists(fs::symlink_status(path, ec)); ++n)
        path = folder / (stem + std::to_string(n) + "-" + name);
    return Url::fileUrl(path);
}

// Only these settings are archived; identifier and backgroundStorageDirectory are written only
// when set, and every other field of the configuration is left out.
Json configurationJson(const URLSessionConfiguration& configuration) {
    Json json = {{"timeoutIntervalForRequest", configuration.timeoutIntervalForRequest},
                 {"timeoutIntervalForResource", configuration.timeoutIntervalForResource},
                 {"httpMaximumConnectionsPerHost", configuration.httpMaximumConnectionsPerHost},
                 {"httpAdditionalHeaders", Json::object()}};
    for (const auto& [field, value] : configuration.httpAdditionalHeaders)
        json["httpAdditionalHeaders"][field] = value;
    if (configuration.identifier)
        json["identifier"] = *configuration.identifier;
    if (!configuration.backgroundStorageDirectory.empty())
        json["backgroundStorageDirectory"] = configuration.backgroundStorageDirectory.string();
    return json;
}

// Reverses configurationJson. The three numeric settings and httpAdditionalHeaders are required,
// identifier and backgroundStorageDirectory optional; fields not in the JSON keep the value of a
// default-constructed configuration.
std::optional<URLSessionConfiguration> configurationFromJson(const Json& json) {
    try {
        URLSessionConfiguration configuration;
        if (json.contains("identifier"))
            configuration.identifier = json.at("identifier").get<std::string>();
        configuration.timeoutIntervalForRequest =
            json.at("timeoutIntervalForRequest").get<double>();
        configuration.timeoutIntervalForResource =
            json.at("timeoutIntervalForResource").get<double>();
        configuration.httpMaximumConnectionsPerHost =
            json.at("httpMaximumConnectionsPerHost").get<long>();
        for (const auto& [field, value] : json.at("httpAdditionalHeaders").items())
            configuration.httpAdditionalHeaders[field] = value.get<std::string>();
        if (json.contains("backgroundStorageDirectory"))
            configuration.backgroundStorageDirectory =
                json.at("backgroundStorageDirectory").get<std::string>();
        return configuration;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// What a task's delegate keeps of the blocks it was made with.
HTURLSessionManager::ConfigureDelegate withUploadProgress(
    HTURLSessionManager::ProgressBlock progress) {
    // mutable so that the block is moved, not copied, into the delegate.
    return [progress = std::move(progress)](HTURLSessionManagerTaskDelegate& delegate) mutable {
        delegate.uploadProgressBlock = std::move(progress);
    };
}

HTURLSessionManager::ConfigureDelegate forDownload(
    HTURLSessionManager::ProgressBlock progress,
    HTURLSessionManager::DestinationBlock destination) {
    // Unlike withUploadProgress, this lambda is not mutable, so the progress block is copied into
    // the delegate.
    return [progress = std::move(progress),
            destination = std::move(destination)](HTURLSessionManagerTaskDelegate& delegate) {
        // Without a destination block the delegate keeps its own handling of the finished file.
        if (destination) {
            delegate.downloadTaskDidFinishDownloading =
                [destination](URLSession&, const URLSessionTaskPtr& task, const Url& location) {
                    // The destination block sees the temporary location and the task's response,
                    // so it can choose the file from status or headers.
                    return destination(location, task->response());
                };
        }
        delegate.downloadProgressBlock = progress;
    };
}

}  // namespace

// The manager must be owned by a shared_ptr: start(), addDelegateForTask and the notification
// observers call shared_from_this or weak_from_this.
std::shared_ptr<HTURLSessionManager> HTURLSessionManager::make(
    std::optional<URLSessionConfiguration> configuration, DispatchQueuePtr operationQueue) {
    return create<HTURLSessionManager>(std::move(configuration), std::move(operationQueue));
}

// Each setting left out falls back: the default session configuration, a serial operation queue of
// the manager's own, a JSON response serializer, the default security policy and the shared
// reachability manager.
HTURLSessionManager::HTURLSessionManager(std::optional<URLSessionConfiguration> configuration,
                                         DispatchQueuePtr operationQueue)
    : configuration_(configuration ? std::move(*configuration)
                                   : URLSessionConfiguration::defaultSessionConfiguration()),
      operationQueue_(
          operationQueue ? std::move(operationQueue)
                         : DispatchQueue::serial("com.tovik.transport.networking.session.manager")),
      taskDescription_(addressText(this)),
      responseSerializer_(HTJSONResponseSerializer::serializer()),
      securityPolicy_(HTSecurityPolicy::defaultPolicy()),
      reachabilityManager_(HTNetworkReachabilityManager::sharedManager()) {}

// Needs a shared_ptr to own the manager already. session_ is first created here, so the task and
// event methods rely on start() having run.
void HTURLSessionManager::start() {
    HTInstallTaskTransitionNotifications();
    // Observers hold only a weak reference, so they never keep the manager alive, and once it is
    // gone its notifications are dropped.
    std::weak_ptr<HTURLSessionManager> weakSelf = shared_from_this();
    // Captures by reference only while building each observer; the observer's own lambda copies
    // weakSelf and publicName.
    auto observe = [&](const char* name, const char* publicName) {
        return NotificationCenter::defaultCenter().addObserver(
            name, [weakSelf, publicName](const Notification& notification) {
                if (auto self = weakSelf.lock())
                    self->taskDidChangeState(notification, publicName);
            });
    };
    resumeObserver_ = observe(HTURLSessionTaskDidResumePrivateNotification,
                              HTNetworkingTaskDidResumeNotification);
    suspendObserver_ = observe(HTURLSessionTaskDidSuspendPrivateNotification,
                               HTNetworkingTaskDidSuspendNotification);
    // The session is built after the observers, with the manager as its delegate and
    // operationQueue_ as the queue it answers on.
    session_ = URLSession::make(configuration_, shared_from_this(), operationQueue_);
    // The session lets the events of adopted tasks through only after this answer has run, so
    // every adopted task has its delegate before its completion arrives.
    session_->getTasks([weakSelf](std::vector<URLSessionTaskPtr> data,
                                  std::vector<URLSessionTaskPtr> upload,
                                  std::vector<URLSessionTaskPtr> download) {
        // If the manager is gone when the session answers, its earlier tasks stay unadopted.
        auto self = weakSelf.lock();
        if (!self)
            return;
        self->adoptTasks(data);
        self->adoptTasks(upload);
        self->adoptTasks(download);
    });
}

// The two observers added in start() are removed from the same default center.
HTURLSessionManager::~HTURLSessionManager() {
    NotificationCenter::defaultCenter().removeObserver(resumeObserver_);
    NotificationCenter::defaultCenter().removeObserver(suspendObserver_);
}

// ---- Settings

std::shared_ptr<HTURLResponseSerialization> HTURLSessionManager::responseSerializer() const {
    // Like every setting below, read through block() and written through store(), never touched
    // directly.
    return block(responseSerializer_);
}

void HTURLSessionManager::setResponseSerializer(
    std::shared_ptr<HTURLResponseSerialization> serializer) {
    store(responseSerializer_, std::move(serializer));
}

std::shared_ptr<HTSecurityPolicy> HTURLSessionManager::securityPolicy() const {
    return block(securityPolicy_);
}

void HTURLSessionManager::setSecurityPolicy(std::shared_ptr<HTSecurityPolicy> policy) {
    store(securityPolicy_, std::move(policy));
}

std::shared_ptr<HTNetworkReachabilityManager> HTURLSessionManager::reachabilityManager() const {
    return block(reachabilityManager_);
}

void HTURLSessionManager::setReachabilityManager(
    std::shared_ptr<HTNetworkReachabilityManager> manager) {
    store(reachabilityManager_, std::move(manager));
}

// A null queue means the main queue when createTask reports a failure.
DispatchQueuePtr HTURLSessionManager::completionQueue() const {
    return block(completionQueue_);
}

void HTURLSessionManager::setCompletionQueue(DispatchQueuePtr queue) {
    store(completionQueue_, std::move(queue));
}

// A null group means HTURLSessionManagerCompletionGroup() when createTask reports a failure.
std::shared_ptr<DispatchGroup> HTURLSessionManager::completionGroup() const {
    return block(completionGroup_);
}

void HTURLSessionManager::setCompletionGroup(std::shared_ptr<DispatchGroup> group) {
    store(completionGroup_, std::move(group));
}

// Upload retries happen only when this is set and the configuration has an identifier; see
// uploadTaskWithRequest from a file.
bool HTURLSessionManager::attemptsToRecreateUploadTasksForBackgroundSessions() const {
    return block(attemptsToRecreateUploadTasks_);
}

void HTURLSessionManager::setAttemptsToRecreateUploadTasksForBackgroundSessions(bool value) {
    store(attemptsToRecreateUploadTasks_, value);
}

// Each generated setter takes the member's own type and stores it like the other settings; a null
// block puts back the behaviour each event method has without one.
#define HT_BLOCK_SETTER(Setter, member)                        \
    void HTURLSessionManager::Setter(decltype(member) block) { \
        store(member, std::move(block));                       \
    }
HT_BLOCK_SETTER(setSessionDidBecomeInvalidBlock, sessionDidBecomeInvalid_)
HT_BLOCK_SETTER(setSessionDidReceiveAuthenticationChallengeBlock,
                sessionDidReceiveAuthenticationChallenge_)
HT_BLOCK_SETTER(setDidFinishEventsForBackgroundURLSessionBlock,
                didFinishEventsForBackgroundURLSession_)
HT_BLOCK_SETTER(setTaskWillPerformHTTPRedirectionBlock, taskWillPerformHTTPRedirection_)
HT_BLOCK_SETTER(setTaskDidReceiveAuthenticationChallengeBlock,
                taskDidReceiveAuthenticationChallenge_)
HT_BLOCK_SETTER(setTaskNeedNewBodyStreamBlock, taskNeedNewBodyStream_)
HT_BLOCK_SETTER(setTaskDidSendBodyDataBlock, taskDidSendBodyData_)
HT_BLOCK_SETTER(setTaskDidCompleteBlock, taskDidComplete_)
HT_BLOCK_SETTER(setDataTaskDidReceiveResponseBlock, dataTaskDidReceiveResponse_)
HT_BLOCK_SETTER(setDataTaskWillCacheResponseBlock, dataTaskWillCacheResponse_)
HT_BLOCK_SETTER(setDataTaskDidBecomeDownloadTaskBlock, dataTaskDidBecomeDownloadTask_)
HT_BLOCK_SETTER(setDataTaskDidReceiveDataBlock, dataTaskDidReceiveData_)
HT_BLOCK_SETTER(setDownloadTaskDidFinishDownloadingBlock, downloadTaskDidFinishDownloading_)
HT_BLOCK_SETTER(setDownloadTaskDidWriteDataBlock, downloadTaskDidWriteData_)
HT_BLOCK_SETTER(setDownloadTaskDidResumeBlock, downloadTaskDidResume_)
#undef HT_BLOCK_SETTER

// ---- Tasks

URLSessionTaskPtr HTURLSessionManager::createTask(const MakeTask& make,
                                                  const ConfigureDelegate& configure,
                                                  CompletionHandler completionHandler) {
    // The delegate is in place before any event of the task, its completion included, can arrive:
    // an invalidation that lists the task the moment it exists still finds whom to tell.
    Result<URLSessionTaskPtr> made = make([&](const URLSessionTaskPtr& task) {
        // Runs inside make, with the new task, before make returns. The handler is moved into the
        // delegate here, so the failure branch below still has it when make failed without calling
        // this.
        auto delegate = addDelegateForTask(task, std::move(completionHandler));
        if (configure)
            configure(*delegate);
    });
    // On success the delegate already holds the completion handler, which runs when the task
    // completes.
    if (made)
        return *made;
    // A task that could not be made still gets its handler called once: null task, empty response
    // object, the error.
    if (completionHandler) {
        ErrorPtr error = made.error();
        DispatchQueuePtr queue = completionQueue();
        // Delivered on the completion queue, or main when none is set, inside the completion group
        // or the default group, so code waiting on that group sees the failure too.
        std::shared_ptr<DispatchGroup> group = completionGroup();
        (group ? group : HTURLSessionManagerCompletionGroup())
            ->async(queue ? queue : DispatchQueue::main(),
                    [completionHandler = std::move(completionHandler), error] {
                        completionHandler(nullptr, {}, error);
                    });
    }
    // The caller gets null and learns the reason only through the handler.
    return nullptr;
}

URLSessionTaskPtr HTURLSessionManager::dataTaskWithRequest(UrlRequest request,
                                                           CompletionHandler completionHandler) {
    // No progress blocks: the delegate only reports completion.
    return dataTaskWithRequest(std::move(request), nullptr, nullptr, std::move(completionHandler));
}

URLSessionTaskPtr HTURLSessionManager::dataTaskWithRequest(UrlRequest request,
                                                           ProgressBlock uploadProgress,
                                                           ProgressBlock downloadProgress,
                                                           CompletionHandler completionHandler) {
    // Both lambdas run before createTask returns, which is why they may capture the arguments by
    // reference.
    return createTask(
        [&](const URLSession::TaskSetup& setup) { return session_->dataTask(request, setup); },
        [&](HTURLSessionManagerTaskDelegate& delegate) {
            delegate.uploadProgressBlock = std::move(uploadProgress);
            delegate.downloadProgressBlock = std::move(downloadProgress);
        },
        std::move(completionHandler));
}

URLSessionTaskPtr HTURLSessionManager::uploadTaskWithRequest(UrlRequest request,
                                                             const Url& fromFile,
                                                             ProgressBlock uploadProgress,
                                                             CompletionHandler completionHandler) {
    // A declared length that differs from the file (a part read through a decrypting stream, say)
    // would leave the server waiting for bytes that never come, or cut the body short.
    std::error_code ec;
    // With an error_code the size query does not throw; a file whose size can't be read leaves ec
    // set.
    std::uintmax_t size = fs::file_size(fromFile.filePath(), ec);
    // A 2048-byte file sends Content-Length "2048"; when the size can't be read, nullopt is passed
    // for the field instead of a number.
    request.setValue(ec ? std::nullopt : std::optional(std::to_string(size)), "Content-Length");
    // Recreating is tried only when the setting is on and the configuration carries an identifier.
    bool retry = attemptsToRecreateUploadTasksForBackgroundSessions() && configuration_.identifier;
    return createTask(
        [&](const URLSession::TaskSetup& setup) {
            auto task = session_->uploadTask(request, fromFile.filePath(), setup);
            // A null task is retried at most three more times, so uploadTask is called up to four
            // times before the failure is reported.
            for (int attempt = 0; !task && retry && attempt < 3; ++attempt)
                task = session_->uploadTask(request, fromFile.filePath(), setup);
            return task;
        },
        withUploadProgress(std::move(uploadProgress)), std::move(completionHandler));
}

URLSessionTaskPtr HTURLSessionManager::uploadTaskWithRequest(UrlRequest request, Bytes fromData,
                                                             ProgressBlock uploadProgress,
                                                             CompletionHandler completionHandler) {
    return createTask(
        [&](const URLSession::TaskSetup& setup) {
            // fromData is handed to the session by move.
            return session_->uploadTask(request, std::move(fromData), setup);
        },
        withUploadProgress(std::move(uploadProgress)), std::move(completionHandler));
}

URLSessionTaskPtr HTURLSessionManager::uploadTaskWithStreamedRequest(
    UrlRequest request, ProgressBlock uploadProgress, CompletionHandler completionHandler) {
    return createTask(
        [&](const URLSession::TaskSetup& setup) {
            // The body comes from the request's body stream; needNewBodyStream supplies a fresh
            // one when the session asks.
            return session_->uploadTaskWithStreamedRequest(request, setup);
        },
        withUploadProgress(std::move(uploadProgress)), std::move(completionHandler));
}

URLSessionTaskPtr HTURLSessionManager::downloadTaskWithRequest(
    UrlRequest request, ProgressBlock downloadProgress, DestinationBlock destination,
    CompletionHandler completionHandler) {
    return createTask(
        [&](const URLSession::TaskSetup& setup) { return session_->downloadTask(request, setup); },
        forDownload(std::move(downloadProgress), std::move(destination)),
        std::move(completionHandler));
}

// Unlike the other task makers this bypasses createTask: a failure comes back in the Result, and
// nothing here calls the completion handler for it.
Result<URLSessionTaskPtr> HTURLSessionManager::downloadTaskWithResumeData(
    const Bytes& resumeData, ProgressBlock downloadProgress, DestinationBlock destination,
    CompletionHandler completionHandler) {
    ConfigureDelegate configure = forDownload(std::move(downloadProgress), std::move(destination));
    // The setup callback registers and configures the delegate before the session can deliver
    // events for the task.
    return session_->downloadTaskWithResumeData(resumeData, [&](const URLSessionTaskPtr& task) {
        configure(*addDelegateForTask(task, std::move(completionHandler)));
    });
}

HTURLSessionManagerTaskDelegatePtr HTURLSessionManager::addDelegateForTask(
    const URLSessionTaskPtr& task, CompletionHandler completionHandler) {
    // The delegate keeps only a weak reference to the manager, so a live task does not keep its
    // manager alive.
    auto delegate = HTURLSessionManagerTaskDelegate::make(task);
    delegate->manager = weak_from_this();
    delegate->completionHandler = std::move(completionHandler);
    // The description marks the task as this manager's for taskDidChangeState.
    task->setTaskDescription(taskDescription_);
    // Registering replaces any delegate already stored under the same task identifier.
    setDelegate(delegate, task);
    return delegate;
}

void HTURLSessionManager::setDelegate(const HTURLSessionManagerTaskDelegatePtr& delegate,
                                      const URLSessionTaskPtr& task) {
    std::lock_guard lock(lock_);
    // One registration per task identifier; the task is kept beside its delegate so tasksForList
    // can read states without asking the session.
    registrations_[task->taskIdentifier()] = Registration{task, delegate};
}

HTURLSessionManagerTaskDelegatePtr HTURLSessionManager::delegateForTask(
    const URLSessionTaskPtr& task) const {
    std::lock_guard lock(lock_);
    auto it = registrations_.find(task->taskIdentifier());
    // Null for tasks this manager never registered or has already completed.
    return it == registrations_.end() ? nullptr : it->second.delegate;
}

void HTURLSessionManager::removeDelegateForTask(const URLSessionTaskPtr& task) {
    std::lock_guard lock(lock_);
    // Erasing an identifier that isn't registered does nothing.
    registrations_.erase(task->taskIdentifier());
}

void HTURLSessionManager::adoptTasks(const std::vector<URLSessionTaskPtr>& tasks) {
    for (const URLSessionTaskPtr& task : tasks) {
        // Tasks registered meanwhile, by a task maker or a resume-data call, keep their own
        // delegate and handler.
        if (delegateForTask(task))
            continue;
        // Adopted tasks get no completion handler.
        auto delegate = addDelegateForTask(task, nullptr);
        // Download tasks get the default destination, so their file is kept in the downloads
        // folder for background handling.
        if (task->isDownloadTask()) {
            delegate->downloadTaskDidFinishDownloading =
                [](URLSession&, const URLSessionTaskPtr& task, const Url&) {
                    return defaultDownloadDestination(task);
                };
        }
    }
}

// Null for a task with no delegate here, such as one already completed.
ProgressPtr HTURLSessionManager::uploadProgressForTask(const URLSessionTaskPtr& task) const {
    auto delegate = delegateForTask(task);
    return delegate ? delegate->uploadProgress() : nullptr;
}

ProgressPtr HTURLSessionManager::downloadProgressForTask(const URLSessionTaskPtr& task) const {
    auto delegate = delegateForTask(task);
    return delegate ? delegate->downloadProgress() : nullptr;
}

// On the operation queue the answer comes from the manager's own registrations, elsewhere from the
// session; the first lists only tasks registered here that are not Completed.
std::vector<URLSessionTaskPtr> HTURLSessionManager::tasksForList(TaskList list) const {
    std::vector<URLSessionTaskPtr> lists[3];
    if (operationQueue_->isCurrent()) {
        // The session answers on this very queue, so waiting for it here would never end.
        std::lock_guard lock(lock_);
        for (const auto& [identifier, registration] : registrations_) {
            // The task kind's value is the index, read by the switch below as 0 data, 1 upload, 2
            // download.
            if (registration.task->state() != URLSessionTaskState::Completed)
                lists[static_cast<int>(registration.task->kind())].push_back(registration.task);
        }
    } else {
        // Off the operation queue the caller blocks until the session's answer signals; lists is
        // captured by reference, so the wait has to end before this returns.
        DispatchSemaphore answered;
        session_->getTasks([&](std::vector<URLSessionTaskPtr> data,
                               std::vector<URLSessionTaskPtr> upload,
                               std::vector<URLSessionTaskPtr> download) {
            lists[0] = std::move(data);
            lists[1] = std::move(upload);
            lists[2] = std::move(download);
            answered.signal();
        });
        answered.wait();
    }
    switch (list) {
        case TaskList::Data:
            return lists[0];
        case TaskList::Upload:
            return lists[1];
        case TaskList::Download:
            return lists[2];
        case TaskList::All:
            break;
    }
    // All puts data tasks first, then upload, then download tasks.
    std::vector<URLSessionTaskPtr> all = std::move(lists[0]);
    all.insert(all.end(), lists[1].begin(), lists[1].end());
    all.insert(all.end(), lists[2].begin(), lists[2].end());
    return all;
}

std::vector<URLSessionTaskPtr> HTURLSessionManager::tasks() const {
    return tasksForList(TaskList::All);
}
std::vector<URLSessionTaskPtr> HTURLSessionManager::dataTasks() const {
    return tasksForList(TaskList::Data);
}
std::vector<URLSessionTaskPtr> HTURLSessionManager::uploadTasks() const {
    return tasksForList(TaskList::Upload);
}
std::vector<URLSessionTaskPtr> HTURLSessionManager::downloadTasks() const {
    return tasksForList(TaskList::Download);
}

void HTURLSessionManager::invalidateSessionCancelingTasks(bool cancelPendingTasks) {
    // true cancels the running tasks; false lets them finish before the session is invalidated.
    if (cancelPendingTasks)
        session_->invalidateAndCancel();
    else
        session_->finishTasksAndInvalidate();
}

std::string HTURLSessionManager::description() const {
    // Shows the manager's address (its task description), the session's address and the operation
    // queue's label.
    return "<HTURLSessionManager: " + taskDescription_ +
           ", session: <URLSession: " + addressText(session_.get()) +
           ">, operationQueue: " + operationQueue_->label() + ">";
}

// Only the configuration carries over: the copy gets a new operation queue of its own, the default
// serializer, policy and reachability manager, and none of the blocks.
std::shared_ptr<HTURLSessionManager> HTURLSessionManager::copy() const {
    return make(configuration_);
}

void HTURLSessionManager::encodeWithCoder(KeyedArchiver& coder) const {
    // Only the configuration is archived, under "sessionConfiguration"; decodeConfiguration reads
    // it back.
    coder.encodeJson(configurationJson(configuration_), "sessionConfiguration");
}

// An empty outer optional means decoding failed; an empty inner one means nothing was archived,
// and the manager is then made with the default configuration.
std::optional<std::optional<URLSessionConfiguration>> HTURLSessionManager::decodeConfiguration(
    KeyedUnarchiver& coder) {
    std::optional<Json> json = coder.decodeJson("sessionConfiguration");
    // A missing key is not a failure unless the coder already holds an error.
    if (!json)
        return coder.error() ? std::nullopt
                             : std::optional(std::optional<URLSessionConfiguration>());
    std::optional<URLSessionConfiguration> configuration = configurationFromJson(*json);
    // A configuration that is present but malformed fails the whole archive as corrupt, so the
    // caller learns why.
    if (!configuration) {
        coder.failWithError(Error::make(KeyedArchiveErrorDomain, KeyedArchiveCorrupt,
                                        "the session configuration is damaged"));
        return std::nullopt;
    }
    return configuration;
}

std::shared_ptr<HTURLSessionManager> HTURLSessionManager::initWithCoder(KeyedUnarchiver& coder) {
    auto configuration = decodeConfiguration(coder);
    // Null when decoding failed; the coder then holds the error.
    return configuration ? make(std::move(*configuration)) : nullptr;
}

void HTURLSessionManager::taskDidChangeState(const Notification& notification,
                                             const char* publicName) {
    auto task = std::static_pointer_cast<URLSessionTask>(notification.sender);
    // Only tasks stamped with this manager's description and still registered are forwarded; a
    // null sender is dropped.
    if (!task || task->taskDescription() != taskDescription_ || !delegateForTask(task))
        return;
    // Unheard, the notification would only wake the main thread.
    if (!NotificationCenter::defaultCenter().hasObservers(publicName))
        return;
    // Posted again on the main queue under the public name, with the task as sender.
    DispatchQueue::main()->async(
        [task, publicName] { NotificationCenter::defaultCenter().post(publicName, task); });
}

// ---- Session events

AuthChallengeDisposition HTURLSessionManager::evaluateChallenge(
    URLSession& session, const URLSessionTaskPtr& task, const AuthChallenge& challenge,
    std::optional<UrlCredential>* credential) {
    // A per-task challenge block wins over the session-wide one, and whichever is set decides
    // alone, trust evaluation included.
    ChallengeBlock override = block(taskDidReceiveAuthenticationChallenge_);
    if (!override)
        override = block(sessionDidReceiveAuthenticationChallenge_);
    if (override)
        return override(session, task, challenge, credential);
    const ProtectionSpace& space = challenge.protectionSpace;
    // Without a block, only server trust challenges that carry a trust are judged here; every
    // other challenge gets default handling.
    if (space.authenticationMethod != AuthenticationMethodServerTrust || !space.serverTrust)
        return AuthChallengeDisposition::PerformDefaultHandling;
    std::shared_ptr<HTSecurityPolicy> policy = securityPolicy();
    // A missing policy refuses the server just as a failed evaluation does.
    if (!policy || !policy->evaluateServerTrust(*space.serverTrust, space.host))
        return AuthChallengeDisposition::CancelAuthenticationChallenge;
    *credential = UrlCredential::forTrust(space.serverTrust);
    // Reached only once the policy accepted the trust for this host, with the credential made from
    // that trust.
    return AuthChallengeDisposition::UseCredential;
}

void HTURLSessionManager::didReceiveChallenge(URLSession& session, const URLSessionTaskPtr& task,
                                              const AuthChallenge& challenge,
                                              ChallengeCompletion completion) {
    // Stays empty unless a block or the server trust path fills it.
    std::optional<UrlCredential> credential;
    AuthChallengeDisposition disposition = evaluateChallenge(session, task, challenge, &credential);
    completion(disposition, std::move(credential));
}

void HTURLSessionManager::willPerformHTTPRedirection(
    URLSession& session, const URLSessionTaskPtr& task, const HttpResponsePtr& response,
    UrlRequest proposed, std::function<void(std::optional<UrlRequest>)> completion) {
    // The block's answer, nullopt included, goes to the session as it is; without a block the
    // proposed request is followed.
    if (auto redirection = block(taskWillPerformHTTPRedirection_))
        completion(redirection(session, task, response, proposed));
    else
        completion(std::move(proposed));
}

void HTURLSessionManager::needNewBodyStream(URLSession& session, const URLSessionTaskPtr& task,
                                            std::function<void(InputStreamPtr)> completion) {
    // A block's stream, even a null one, is final.
    if (auto needStream = block(taskNeedNewBodyStream_)) {
        completion(needStream(session, task));
        return;
    }
    // A multipart body can be read again from its start; any other stream only once.
    auto body =
        std::dynamic_pointer_cast<HTMultipartBodyStream>(task->originalRequest().httpBodyStream);
    // For any other stream, or none, null is passed and the session gets no new body.
    completion(body ? body->copy() : nullptr);
}

void HTURLSessionManager::didSendBodyData(URLSession& session, const URLSessionTaskPtr& task,
                                          std::int64_t bytesSent, std::int64_t totalBytesSent,
                                          std::int64_t totalBytesExpectedToSend) {
    // The task's delegate updates its upload progress before the manager-wide block runs.
    if (auto delegate = delegateForTask(task))
        delegate->didSendBodyData(task);
    auto sent = block(taskDidSendBodyData_);
    if (!sent)
        return;
    std::int64_t expected = totalBytesExpectedToSend;
    // When the session doesn't know the total, the request's declared Content-Length stands in:
    // "4096" gives 4096.
    if (expected == URLSessionTransferSizeUnknown) {
        if (auto length = task->originalRequest().valueForHTTPHeaderField("Content-Length")) {
            try {
                // stoll reads a leading number, so "12abc" gives 12; a value with no digits or out
                // of range throws, and the total stays unknown.
                expected = std::stoll(*length);
            } catch (const std::exception&) {
            }
        }
    }
    sent(session, task, bytesSent, totalBytesSent, expected);
}

void HTURLSessionManager::didReceiveResponse(
    URLSession& session, const URLSessionTaskPtr& task, const HttpResponsePtr& response,
    std::function<void(URLSessionResponseDisposition)> completion) {
    auto decide = block(dataTaskDidReceiveResponse_);
    // Without a block every response is allowed.
    completion(decide ? decide(session, task, response) : URLSessionResponseDisposition::Allow);
}

bool HTURLSessionManager::mayTurnDataTasksIntoDownloads() const {
    // Only the response block can answer anything but Allow, so without it no data task is turned
    // into a download.
    return block(dataTaskDidReceiveResponse_) != nullptr;
}

void HTURLSessionManager::didBecomeDownloadTask(URLSession& session,
                                                const URLSessionTaskPtr& dataTask,
                                                const URLSessionTaskPtr& downloadTask) {
    // The same delegate, with its one completion handler, goes on under the download task.
    if (auto delegate = delegateForTask(dataTask)) {
        removeDelegateForTask(dataTask);
        setDelegate(delegate, downloadTask);
    }
    // Posted only when someone listens, from the main queue, with the download task under
    // HTNetworkingTaskBecameDownloadTaskKey.
    if (NotificationCenter::defaultCenter().hasObservers(
            HTNetworkingTaskDidBecomeDownloadNotification)) {
        DispatchQueue::main()->async([dataTask, downloadTask] {
            NotificationCenter::defaultCenter().post(
                HTNetworkingTaskDidBecomeDownloadNotification, dataTask,
                {{HTNetworkingTaskBecameDownloadTaskKey, downloadTask}});
        });
    }
    if (auto became = block(dataTaskDidBecomeDownloadTask_))
        became(session, dataTask, downloadTask);
}

void HTURLSessionManager::willCacheResponse(URLSession& session, const URLSessionTaskPtr& task,
                                            const CachedURLResponsePtr& proposed,
                                            std::function<void(CachedURLResponsePtr)> completion) {
    auto decide = block(dataTaskWillCacheResponse_);
    // Without a block the proposed cached response is passed on unchanged.
    completion(decide ? decide(session, task, proposed) : proposed);
}

void HTURLSessionManager::didReceiveData(URLSession& session, const URLSessionTaskPtr& task,
                                         const Bytes& data) {
    // As in the other events here, the task's delegate is told before the manager-wide block.
    if (auto delegate = delegateForTask(task))
        delegate->didReceiveData(task, data);
    if (auto received = block(dataTaskDidReceiveData_))
        received(session, task, data);
}

void HTURLSessionManager::didResumeAtOffset(URLSession& session, const URLSessionTaskPtr& task,
                                            std::int64_t fileOffset,
                                            std::int64_t expectedTotalBytes) {
    if (auto delegate = delegateForTask(task))
        delegate->didResumeAtOffset(fileOffset, expectedTotalBytes);
    if (auto resumed = block(downloadTaskDidResume_))
        resumed(session, task, fileOffset, expectedTotalBytes);
}

void HTURLSessionManager::didWriteData(URLSession& session, const URLSessionTaskPtr& task,
                                       std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                       std::int64_t totalBytesExpectedToWrite) {
    if (auto delegate = delegateForTask(task))
        delegate->didWriteData(totalBytesWritten, totalBytesExpectedToWrite);
    if (auto written = block(downloadTaskDidWriteData_))
        written(session, task, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

void HTURLSessionManager::didFinishDownloadingTo(URLSession& session, const URLSessionTaskPtr& task,
                                                 const Url& location) {
    auto delegate = delegateForTask(task);
    // A manager-wide destination block comes before each task's own. When it names a destination
    // the file is moved there, and the delegate only records the URL.
    if (auto finished = block(downloadTaskDidFinishDownloading_)) {
        if (std::optional<Url> destination = finished(session, task, location)) {
            if (delegate)
                delegate->setDownloadFileURL(destination);
            HTMoveDownloadedFile(task, location, *destination);
            return;
        }
    }
    // Without that block, or when it returns nullopt, the delegate decides: its destination from
    // forDownload or adoptTasks, or its own handling.
    if (delegate)
        delegate->didFinishDownloadingTo(session, task, location);
}

void HTURLSessionManager::didCompleteWithError(URLSession& session, const URLSessionTaskPtr& task,
                                               const ErrorPtr& error) {
    if (auto delegate = delegateForTask(task)) {
        // The delegate delivers the completion before its registration is dropped; later events
        // for this identifier find no delegate.
        delegate->didCompleteWithError(task, error);
        removeDelegateForTask(task);
    }
    // The manager-wide block runs after the task's own completion.
    if (auto completed = block(taskDidComplete_))
        completed(session, task, error);
}

void HTURLSessionManager::didBecomeInvalid(URLSession& session, const ErrorPtr& error) {
    // The block runs first, then the notification is posted with the session as sender.
    if (auto invalid = block(sessionDidBecomeInvalid_))
        invalid(session, error);
    NotificationCenter::defaultCenter().post(HTURLSessionDidInvalidateNotification,
                                             session.shared_from_this());
}

void HTURLSessionManager::didFinishEventsForBackgroundURLSession(URLSession& session) {
    if (auto finished = block(didFinishEventsForBackgroundURLSession_)) {
        // Run on the main queue, with a shared_ptr holding the session until the block has run.
        DispatchQueue::main()->async(
            [finished, session = session.shared_from_this()] { finished(*session); });
    }
}

}  // namespace quarra
