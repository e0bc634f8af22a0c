// The request engine's background uploads and downloads, the task-complete observer that delivers
// their results after a relaunch, and the system's background-events handler.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "auth/KeychainItemStore.h"
#include "auth/TVKQuarraAuthManager.h"
#include "core/TVKMIMEType.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "core/TVKQuarraManager.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "platform/Directories.h"
#include "platform/FileDigest.h"
#include "platform/Files.h"
#include "quarra/Bundle.h"
#include "quarra/Result.h"
#include "quarra/TVKErrors.h"
#include "storage/crypt/TVKCryptStream.h"
#include "storage/crypt/TVKQuarraCryptManager.h"
#include "transport/HTHTTPSessionManager.h"
#include "transport/HTURLSessionManagerTaskDelegate.h"

namespace quarra {
namespace fs = std::filesystem;
namespace {

// A transfer's request is made by the form serializer, whose time-out is that of a call: the
// background session's stall limit, not a call's, decides how long its bytes may stop, either way.
UrlRequest underStallLimit(UrlRequest request, const HTHTTPSessionManager& background) {
    request.timeoutInterval = background.session()->configuration().timeoutIntervalForRequest;
    return request;
}

// A downloaded JSON file larger than this is a document, never a server's error reply.
constexpr std::uintmax_t kLargestServerReply = 1 << 20;
// How often results held for a record that could not be saved are tried again, besides whenever
// a result handler is set or another transfer ends.
constexpr std::chrono::seconds kSettlementRetryInterval{30};

ErrorPtr apiError(const std::string& description, ErrorPtr underlying = nullptr,
                  long code = TVKAPITransferFailedErrorCode) {
    return Error::make(TVKAPIErrorDomain, code, Bundle::sdk().localizedString(description),
                       std::move(underlying));
}

std::optional<std::string> transferUsername() {
    auto user = TVKQuarraAuthManager::sharedInstance().currentUser();
    return user ? std::optional<std::string>(user->username()) : std::nullopt;
}

std::string extensionOf(const std::string& fileName) {
    auto dot = fileName.rfind('.');
    return dot == std::string::npos ? std::string() : fileName.substr(dot + 1);
}

std::string mimeTypeOf(const std::optional<Url>& url) {
    return contentTypeForPathExtension(url ? extensionOf(url->lastPathComponent()) : "");
}

std::optional<Url> fileUrlOf(const std::string& path) {
    return path.empty() ? std::nullopt : std::optional<Url>(Url::fileUrl(path));
}

// Only a file URL of an absolute path names a place to store a download; a file reference URL
// ("/.file/id=...") names a file that may move.
bool isValidDownloadLocation(const Url& url) {
    if (!url.isFileUrl())
        return false;
    std::string path = url.filePath().string();
    return !path.empty() && path.front() == '/' && !path.starts_with("/.file/id=");
}

std::string uuidText() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::uint64_t high = random(), low = random();
    high = (high & ~0xF000ULL) | 0x4000ULL;                       // version 4
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 1
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                  static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

// The file name a reply suggests (Content-Disposition, else the URL's last component), reduced
// to a plain base name: a server never chooses where in the file system the download lands.
std::string suggestedFileName(const HttpResponsePtr& response, const UrlRequest& request) {
    std::string name;
    if (response) {
        std::string disposition =
            response->valueForHTTPHeaderField("Content-Disposition").value_or(std::string());
        auto extended = disposition.find("filename*=");
        auto plain = disposition.find("filename=");
        if (extended != std::string::npos) {
            std::string value = disposition.substr(extended + 10);
            value = value.substr(0, value.find(';'));
            auto quote = value.find("''");
            name = Url::percentDecode(quote == std::string::npos ? value : value.substr(quote + 2));
        } else if (plain != std::string::npos) {
            std::string value = disposition.substr(plain + 9);
            if (!value.empty() && value.front() == '"') {
                value = value.substr(1, value.find('"', 1) == std::string::npos
                                            ? std::string::npos
                                            : value.find('"', 1) - 1);
            } else {
                value = value.substr(0, value.find(';'));
            }
            name = value;
        }
        if (name.empty())
            name = response->url.lastPathComponent();
    }
    if (name.empty())
        name = request.url.lastPathComponent();
    auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    std::string clean;
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            clean += c;
    }
    if (clean.empty() || clean == "." || clean == "..")
        clean = "download";
    return clean.substr(0, 200);
}

// Copies `from` to a new file `to`; an existing `to` is an error and stays as it was, and so does
// whatever is at `to` when `from` is missing (it may be what an earlier delivery stored).
ErrorPtr copyWithoutReplacing(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (from.empty())
        return posixError(ENOENT, "no downloaded file");
    struct stat found = {};
    if (::stat(from.c_str(), &found) != 0)
        return posixError(errno, "cannot read the downloaded file " + from.string());
    // The temporary file is ours to give away: a hard link moves it without copying a byte.
    if (::link(from.c_str(), to.c_str()) == 0)
        return nullptr;
    if (errno == EEXIST) {
        // Linked by a process that ended before it could deliver: the download is in place.
        struct stat source = {}, target = {};
        if (::stat(from.c_str(), &source) == 0 && ::lstat(to.c_str(), &target) == 0 &&
            source.st_dev == target.st_dev && source.st_ino == target.st_ino)
            return nullptr;
        return posixError(EEXIST, "cannot copy to " + to.string());
    }
    if (!fs::copy_file(from, to, fs::copy_options::none, ec)) {
        ErrorPtr error = posixError(ec.value(), "cannot copy to " + to.string());
        if (ec.value() != EEXIST)
            fs::remove(to, ec);
        return error;
    }
    return nullptr;
}

// Hands the live progress object to `handler` on the main queue, never queueing a second call
// while one is waiting.
HTURLSessionManager::ProgressBlock progressBlock(TVKQuarraProgressHandler handler,
                                                 std::shared_ptr<ProgressPtr> progress) {
    if (!handler)
        return nullptr;
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    return [handler = std::move(handler), progress, waiting](const Progress&) {
        if (waiting->exchange(true))
            return;
        DispatchQueue::main()->async([handler, progress, waiting] {
            waiting->store(false);
            if (*progress)
                handler(*progress);
        });
    };
}

// The SHA-256 of the file (hex), read as a regular file only. As long as the file is large:
// never on the main thread.
Result<std::string> bodyDigestOf(const fs::path& path) {
    auto fd = files::open(path, files::Access::Read);
    if (!fd)
        return fd.error();
    return files::sha256Hex(*fd, path);
}

// The result of a transfer whose record was lost to damage: what it was for is not known.
ErrorPtr lostRecordError(ErrorPtr damage = nullptr) {
    return apiError("The transfer's record was damaged; its result cannot be used",
                    std::move(damage));
}

// An adopted task that is not sent again, but completes with `error`.
URLSessionConfiguration::AdoptedTaskDecision taskEndedBy(ErrorPtr error) {
    URLSessionConfiguration::AdoptedTaskDecision ended;
    ended.end = std::move(error);
    return ended;
}

ErrorPtr interruptedError() {
    return apiError("The transfer was interrupted before it completed");
}

std::optional<std::string> optionalName(const std::string& name) {
    return name.empty() ? std::nullopt : std::optional<std::string>(name);
}

// Files in `folder` that `named` does not list.
void sweepFolder(const fs::path& folder, const std::set<fs::path>& named) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (named.count(entry.path()))
            continue;
        TVK_LOG_DEBUG("Removing a file no transfer names:" + entry.path().filename().string());
        fs::remove_all(entry.path(), ec);
    }
}

// Whether the tenure a transfer was begun under (none: a result of an earlier process, which goes
// to the background result handlers with its user's name) has ended.
bool sessionEnded(const std::optional<TVKQuarraManager::CallerTenure>& tenure) {
    return tenure && TVKQuarraAuthManager::sharedInstance().sessionFate(tenure->generation) ==
                         TVKQuarraAuthManager::SessionFate::Ended;
}

// A download stored for a caller whose tenure ended before it heard of it: nobody is told where
// it is, so it goes.
void removeDeliveredFile(const std::string& path) {
    std::error_code ec;
    if (!fs::remove(path, ec) && ec)
        TVK_LOG_ERROR("Cannot remove a download nobody will hear of:" + ec.message());
}

// The error a downloaded server reply reports; none for a successful reply or a file that is no
// reply at all.
ErrorPtr replyError(const Json& reply) {
    return reply.is_null() ? nullptr : TVKQuarraManager::errorFromResponse(reply);
}

}  // namespace

// --- Background session

void TVKQuarraManager::setUpBackgroundManager(HTHTTPSessionManager& manager) {
    // Every finished download of a pending record, the adopted ones of earlier processes too,
    // lands in the downloads directory under a name the record holds before the file is moved.
    manager.setDownloadTaskDidFinishDownloadingBlock(
        [this](URLSession&, const URLSessionTaskPtr& task,
               const Url& location) -> std::optional<Url> {
            std::uint64_t taskId = task->taskIdentifier();
            if (!pendingTransfers_.pendingDownload(taskId))
                return std::nullopt;
            fs::path folder = TVKQuarraConfigurationManager::sharedInstance().downloadsDirectory();
            if (files::createDirectories(folder, 0700))
                return std::nullopt;
            fs::path path = folder / (suggestedFileName(task->response(), task->originalRequest()) +
                                      "-" + uuidText());
            if (ErrorPtr unsaved = pendingTransfers_.setTempFilePath(path.string(), taskId)) {
                // Moved where no saved record names it, the file would be swept at the next
                // launch: left where it is, the session keeps it and hands it on again then.
                TVK_LOG_ERROR("The download of task " + std::to_string(taskId) +
                              " is left for a later launch:" + unsaved->description());
                std::lock_guard lock(transfersMutex_);
                heldTasks_.insert(taskId);
                return location;
            }
            return Url::fileUrl(path);
        });
    manager.setDidFinishEventsForBackgroundURLSessionBlock(
        [this](URLSession&) { backgroundEventsFinished(); });
}

void TVKQuarraManager::setCompletionHandler(std::function<void()> handler,
                                            const std::string& identifier) {
    if (identifier != backgroundSessionIdentifier_ || !handler)
        return;
    if (runTransfers()) {
        // Another process runs the session: none of its events reach this one.
        DispatchQueue::main()->async(std::move(handler));
        return;
    }
    if (auto background = backgroundSessionManager(); !background->session()->keepsTasks()) {
        // Its folder could not be used: it has no events to deliver, now or later.
        TVK_LOG_ERROR(
            "The background session's tasks cannot be reached; they stay for a later "
            "launch");
        DispatchQueue::main()->async(std::move(handler));
        return;
    }
    std::lock_guard lock(transfersMutex_);
    if (backgroundEventsFinished_) {
        // The session was done before the host handed its handler over.
        backgroundEventsFinished_ = false;
        DispatchQueue::main()->async(std::move(handler));
        return;
    }
    backgroundEventsCompletionHandler_ = std::move(handler);
}

void TVKQuarraManager::backgroundEventsFinished() {
    std::function<void()> handler;
    {
        std::lock_guard lock(transfersMutex_);
        handler = std::exchange(backgroundEventsCompletionHandler_, nullptr);
        backgroundEventsFinished_ = !handler;
    }
    if (!handler)
        return;
    TVK_LOG_DEBUG(
        "Finished processing background tasks. Invoking iOS system provided background session "
        "handler to finalize.");
    handler();
}

ErrorPtr TVKQuarraManager::setBackgroundUploadResultHandler(TVKQuarraUploadHandler handler) {
    const bool asks = handler != nullptr;
    {
        std::lock_guard lock(transfersMutex_);
        backgroundUploadResultHandler_ = std::move(handler);
    }
    // The host asks for the results earlier processes left, which only the owner has.
    ErrorPtr notOwner = asks ? runTransfers() : nullptr;
    DispatchQueue::main()->async([this] {
        deliverWaitingUploads();
        retryHeldSettlements();
    });
    return notOwner;
}

void TVKQuarraManager::deliverWaitingUploads() {
    auto handler = backgroundUploadResultHandler();
    if (!handler)
        return;
    std::vector<WaitingResult> waiting;
    {
        std::lock_guard lock(transfersMutex_);
        waiting.swap(waitingUploads_);
    }
    for (WaitingResult& result : waiting) {
        if (result.upload)
            deliverUpload(*result.upload, result.response, result.error, handler);
        else
            handleResponseForUploadTaskId(result.response, result.taskId, result.error, handler);
    }
}

void TVKQuarraManager::deliverWaitingDownloads() {
    auto handler = backgroundDownloadResultHandler();
    if (!handler)
        return;
    std::vector<WaitingResult> waiting;
    {
        std::lock_guard lock(transfersMutex_);
        waiting.swap(waitingDownloads_);
    }
    for (WaitingResult& result : waiting) {
        if (result.download)
            deliverDownload(*result.download, result.response, result.error, handler);
        else
            handleResponseForDownloadTaskId(result.response, result.taskId, result.error, handler);
    }
}

void TVKQuarraManager::forgetBackgroundTask(std::uint64_t taskId) {
    if (auto background = backgroundSessionManager())
        background->session()->forgetTask(taskId);
}

URLSessionConfiguration::AdoptedTaskDecision TVKQuarraManager::holdAdoptedTask(
    std::uint64_t taskId, const ErrorPtr& why) {
    TVK_LOG_ERROR("Task " + std::to_string(taskId) +
                  " is left for a later launch:" + why->description());
    {
        std::lock_guard lock(transfersMutex_);
        heldTasks_.insert(taskId);
    }
    URLSessionConfiguration::AdoptedTaskDecision held;
    held.hold = true;
    return held;
}

URLSessionConfiguration::AdoptedTaskDecision TVKQuarraManager::prepareAdoptedRequest(
    std::uint64_t taskId, URLSessionTaskKind kind, bool completed, UrlRequest& request) {
    auto upload = pendingTransfers_.pendingUpload(taskId);
    auto download = pendingTransfers_.pendingDownload(taskId);
    if (!upload && !download) {
        if (auto decision = adoptTaskOfLostRecord(taskId, kind, completed))
            return *decision;
    }
    if (completed)
        return {};
    std::string owner = upload ? upload->username : download ? download->username : "";
    auto decision = resumeOwnerSession(taskId, owner, request);
    // Held for its user, a body is checked at the launch that sends it.
    if (upload && !decision.hold)
        return checkPreparedBody(taskId, *upload).value_or(decision);
    return decision;
}

std::optional<URLSessionConfiguration::AdoptedTaskDecision> TVKQuarraManager::adoptTaskOfLostRecord(
    std::uint64_t taskId, URLSessionTaskKind kind, bool completed) {
    ErrorPtr recordsError;
    {
        std::lock_guard lock(transfersMutex_);
        recordsError = recordsError_;
    }
    if (!recordsError)
        return std::nullopt;
    // Its record may be in the file that cannot be read now: a later launch has it.
    if (recordsError->code() != EBADMSG)
        return holdAdoptedTask(taskId, recordsError);
    // Its record was lost with the file: one that names no file delivers its result once.
    ErrorPtr unsaved;
    if (kind == URLSessionTaskKind::Upload) {
        auto key = pendingTransfers_.addRequestedUpload("", "", "");
        unsaved = key ? pendingTransfers_.setUploadTask(*key, taskId, "") : key.error();
    } else {
        auto key = pendingTransfers_.addRequestedDownload("", false, "");
        unsaved = key ? pendingTransfers_.setDownloadTask(*key, taskId, "") : key.error();
    }
    if (unsaved)
        return holdAdoptedTask(taskId, unsaved);
    // Sent without knowing whose it was, it could only fail or go under the wrong session.
    if (!completed)
        return taskEndedBy(lostRecordError(recordsError));
    return URLSessionConfiguration::AdoptedTaskDecision{};
}

std::optional<URLSessionConfiguration::AdoptedTaskDecision> TVKQuarraManager::checkPreparedBody(
    std::uint64_t taskId, const TVKPendingUpload& upload) {
    // A body that is there but cannot be read now is held like any unreadable state; a missing
    // one is the session's to report, or, with a digest kept, damage. A record of an earlier
    // release keeps no digest to check.
    auto unreadable =
        [this, taskId](
            const ErrorPtr& error) -> std::optional<URLSessionConfiguration::AdoptedTaskDecision> {
        if (error && error->code() != ENOENT)
            return holdAdoptedTask(taskId, error);
        return std::nullopt;
    };
    if (upload.bodyDigest.empty())
        return unreadable(files::open(upload.multipartPath, files::Access::Read).error());
    // Read whole, a large body would hold the thread that first takes the transfers up, often the
    // main one: the session sends or ends the task once the digest is known.
    URLSessionConfiguration::AdoptedTaskDecision checked;
    checked.later = [unreadable, path = upload.multipartPath, expected = upload.bodyDigest] {
        transferStep("upload.bodyChecking");
        auto digest = bodyDigestOf(path);
        if (auto held = unreadable(digest.error()))
            return *held;
        if (!digest || *digest != expected) {
            return taskEndedBy(apiError("The upload's prepared body was damaged; it was not sent",
                                        digest.error()));
        }
        return URLSessionConfiguration::AdoptedTaskDecision{};
    };
    return checked;
}

URLSessionConfiguration::AdoptedTaskDecision TVKQuarraManager::resumeOwnerSession(
    std::uint64_t taskId, const std::string& owner, UrlRequest& request) {
    // The session keeps no credential on disk: its owner's session goes on again, if it is still
    // the one signed in.
    if (owner.empty())
        return {};
    auto& auth = TVKQuarraAuthManager::sharedInstance();
    std::optional<std::string> session;
    if (auto user = auth.currentUser(); user && user->username() == owner) {
        session = user->sessionId();
    } else {
        // A keychain that cannot be read now is not one with nobody signed in.
        auto stored = KeychainItemStore::getUsername();
        if (!stored)
            return holdAdoptedTask(taskId, stored.error());
        if (*stored == owner) {
            auto id = auth.sessionId();
            if (!id)
                return holdAdoptedTask(taskId, id.error());
            session = *id;
        } else if (*stored && !(*stored)->empty()) {
            // Sent under nobody's session it could only fail: it waits for its own user.
            return holdAdoptedTask(taskId,
                                   apiError("The transfer's user is not the one signed in"));
        }
    }
    if (session)
        request.setValue(session, "Authorization");
    return {};
}

void TVKQuarraManager::recoverEarlierTransfers() {
    auto background = backgroundSessionManager();
    // Without its folder the session knows nothing of the tasks: none is taken as gone.
    if (!background->session()->keepsTasks())
        return;
    const auto& adopted = background->session()->adoptedTaskIdentifiers();
    std::set<std::uint64_t> tasks = background->session()->unreadTaskIdentifiers();
    const bool unreadTasks = !tasks.empty();
    tasks.insert(adopted.begin(), adopted.end());
    bool recordsDamaged;
    {
        std::lock_guard lock(transfersMutex_);
        recordsDamaged = recordsError_ && recordsError_->code() == EBADMSG;
    }
    // A task the session could not read may send any body: then none is taken as lost.
    if (recordsDamaged && !unreadTasks) {
        std::size_t recovered = pendingTransfers_.recoverUploadsOfBodies(
            TVKQuarraConfigurationManager::sharedInstance().uploadsDirectory(),
            background->session()->adoptedBodyFiles());
        if (recovered > 0)
            TVK_LOG_ERROR(std::to_string(recovered) +
                          " uploads are delivered as failures: their records were lost");
    }
    {
        std::lock_guard lock(transfersMutex_);
        tasks.insert(heldTasks_.begin(), heldTasks_.end());
        for (TVKPendingUpload& upload : pendingTransfers_.claimUploadsWithoutTask(tasks)) {
            // Never handed to the session, or its task is gone: it was not sent.
            WaitingResult result;
            result.response = Json::object();
            // One naming no file is what was left of a damaged record.
            result.error = upload.filePath.empty() ? lostRecordError() : interruptedError();
            result.upload = std::move(upload);
            waitingUploads_.push_back(std::move(result));
        }
        for (TVKPendingDownload& download : pendingTransfers_.claimDownloadsWithoutTask(tasks)) {
            WaitingResult result;
            result.error = download.filePath.empty() ? lostRecordError() : interruptedError();
            result.download = std::move(download);
            waitingDownloads_.push_back(std::move(result));
        }
    }
}

void TVKQuarraManager::loadRecordsAndSweep() {
    pendingTransfers_.initPendingUploads();
    pendingTransfers_.initPendingDownloads();
    ErrorPtr recordsError = UserDefaults::standard().readError();
    {
        std::lock_guard lock(transfersMutex_);
        recordsError_ = recordsError;
    }
    // Transfers that had no task yet are known only from what is left of their records.
    if (recordsError && recordsError->code() == EBADMSG) {
        std::size_t recovered = pendingTransfers_.recoverRecordsWithoutTask(
            UserDefaults::standard().takeDamagedContents(),
            TVKQuarraConfigurationManager::sharedInstance().uploadsDirectory());
        if (recovered > 0)
            TVK_LOG_ERROR(std::to_string(recovered) +
                          " transfers are delivered as failures: their records were damaged");
    }
    if (recordsError) {
        // The files may be named by records this process does not know.
        TVK_LOG_ERROR("The transfer records cannot be read; no file is swept:" +
                      recordsError->description());
    } else {
        sweepFilesOfNoRecord();
    }
    if (ErrorPtr error = UserDefaults::standard().removeLeftoverPartialFiles())
        TVK_LOG_ERROR("Cannot sweep the preferences' folder:" + error->description());
}

ErrorPtr TVKQuarraManager::runTransfers() {
    std::lock_guard lock(runsTransfersMutex_);
    // Asked again at every touch: where the lock file alone decides, an owner whose file was
    // removed under it learns here whether it still owns.
    auto owner = TVKQuarraConfigurationManager::sharedInstance().claimTransferOwnership();
    if (!owner)
        return owner.error();
    if (!*owner) {
        return apiError("Another process of the application runs the transfers", nullptr,
                        TVKAPITransfersRunElsewhereErrorCode);
    }
    if (runsTransfers_) {
        // A record saved now would write over the ones that could not be read.
        std::lock_guard recordsLock(transfersMutex_);
        return recordsError_ && recordsError_->code() != EBADMSG
                   ? apiError("The transfer records cannot be read", recordsError_)
                   : nullptr;
    }
    // The records of a process that ran them and has ended, saved since this one read them, and
    // the tasks of its background session are this one's now. Only the owner opens that session,
    // so its tasks are never split from their records.
    if (ErrorPtr error = UserDefaults::standard().reload())
        return error;
    loadRecordsAndSweep();
    auto background = makeSessionManager(ManagerKind::Background);
    {
        std::lock_guard managersLock(managersMutex_);
        backgroundSessionManager_ = std::move(background);
    }
    recoverEarlierTransfers();
    runsTransfers_ = true;
    DispatchQueue::main()->async([this] {
        deliverWaitingUploads();
        deliverDownloadsOfEarlierProcesses();
    });
    return nullptr;
}

void TVKQuarraManager::sweepFilesOfNoRecord() {
    std::set<fs::path> named = pendingTransfers_.filesNamed();
    auto& configuration = TVKQuarraConfigurationManager::sharedInstance();
    sweepFolder(configuration.uploadsDirectory(), named);
    sweepFolder(configuration.downloadsDirectory(), named);
    // Where the transport puts adopted downloads nobody claims: none of ours is ever left there.
    sweepFolder(applicationSupportDirectory() / "com.tovik.transport.downloads", named);
}

ErrorPtr TVKQuarraManager::setBackgroundDownloadResultHandler(TVKQuarraDownloadHandler handler) {
    const bool asks = handler != nullptr;
    {
        std::lock_guard lock(transfersMutex_);
        backgroundDownloadResultHandler_ = std::move(handler);
    }
    // The host asks for the results earlier processes left, which only the owner has.
    ErrorPtr notOwner = asks ? runTransfers() : nullptr;
    DispatchQueue::main()->async([this] {
        deliverDownloadsOfEarlierProcesses();
        retryHeldSettlements();
    });
    return notOwner;
}

void TVKQuarraManager::deliverDownloadsOfEarlierProcesses() {
    deliverWaitingDownloads();
    auto handler = backgroundDownloadResultHandler();
    if (!handler)
        return;
    // A download whose file an earlier process had but did not store (it ended while storing)
    // may have no task left to report it: it is delivered from its record.
    for (std::uint64_t taskId : pendingTransfers_.takeDownloadsFinishedEarlier()) {
        auto record = pendingTransfers_.pendingDownload(taskId);
        std::error_code ec;
        if (!record || !fs::exists(record->tempFilePath, ec))
            continue;
        Json reply = checkFileAtPath(record->tempFilePath);
        handleResponseForDownloadTaskId(reply, taskId, replyError(reply), handler);
    }
}

TVKQuarraUploadHandler TVKQuarraManager::backgroundUploadResultHandler() const {
    std::lock_guard lock(transfersMutex_);
    return backgroundUploadResultHandler_;
}

TVKQuarraDownloadHandler TVKQuarraManager::backgroundDownloadResultHandler() const {
    std::lock_guard lock(transfersMutex_);
    return backgroundDownloadResultHandler_;
}

// --- Downloads

void TVKQuarraManager::requestQuarraDownloadFileEndpoint(
    const std::string& endpoint, TVKQuarraPtr quarra, const Url& fileURL, bool encrypt,
    const Json& parameters, TVKQuarraProgressHandler progressHandler,
    TVKQuarraDownloadHandler completionHandler) {
    auto key = recordDownloadRequest(endpoint, quarra, fileURL, encrypt);
    if (!key) {
        if (completionHandler) {
            DispatchQueue::main()->async(
                [completionHandler, fileURL, error = key.error(), username = transferUsername()] {
                    completionHandler(nullptr, fileURL, mimeTypeOf(fileURL), username, error);
                });
        }
        return;
    }
    // What a cancellation for an ended session names.
    const Url endpointUrl =
        Url::parse(urlForQuarraEndpoint(endpoint, quarraDNS(*quarra))).value_or(Url());
    // The latest task of this call: a resend after an invalid session makes a new one.
    auto latestTask = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto send = [this, key = *key, url = urlForQuarraEndpoint(endpoint, quarraDNS(*quarra)),
                 parameters, progressHandler,
                 latestTask](std::uint64_t generation, SessionReplyHandler completion) {
        sendDownload(key, url, parameters, progressHandler, latestTask, generation,
                     std::move(completion));
    };
    auto finish = [this, key = *key, latestTask, completionHandler, endpointUrl](
                      const Json& response, const ErrorPtr& error, std::uint64_t generation) {
        std::uint64_t taskId = latestTask->load();
        auto record = taskId != 0 ? pendingTransfers_.claimPendingDownload(taskId) : std::nullopt;
        // No task, or one whose session was invalid and that no resend followed: the record
        // still holds what the caller asked for.
        if (!record)
            record = pendingTransfers_.claimRequestedDownload(key);
        if (record)
            deliverDownload(*record, response, error, completionHandler,
                            CallerTenure{generation, endpointUrl});
    };
    maybeDoImplicitLoginToQuarra(std::move(quarra), endpoint, std::move(send), std::move(finish));
}

Result<std::string> TVKQuarraManager::recordDownloadRequest(const std::string& endpoint,
                                                            const TVKQuarraPtr& quarra,
                                                            const Url& fileURL, bool encrypt) {
    if (endpoint.empty() || !quarra || !isValidDownloadLocation(fileURL))
        return apiError("Invalid download location");
    if (ErrorPtr error = runTransfers())
        return error;
    // Recorded before the sign-in and the task, so that a crash cannot lose it.
    auto recorded = pendingTransfers_.addRequestedDownload(fileURL.filePath().string(), encrypt,
                                                           transferUsername().value_or(""));
    if (recorded)
        transferStep("download.requested");
    return recorded;
}

void TVKQuarraManager::sendDownload(const std::string& key, const std::string& url,
                                    const Json& parameters,
                                    TVKQuarraProgressHandler progressHandler,
                                    std::shared_ptr<std::atomic<std::uint64_t>> latestTask,
                                    std::uint64_t generation, SessionReplyHandler completion) {
    auto fail = [&completion, generation](ErrorPtr error) {
        DispatchQueue::main()->async([completion, error = std::move(error), generation] {
            completion(nullptr, error, generation);
        });
    };
    auto request =
        sessionManagerWithParameterEncoding(TVKQuarraParameterEncodingFormURL)
            ->requestSerializer()
            ->requestWithMethod("GET", url, parameters.is_null() ? Json::object() : parameters);
    if (!request) {
        fail(request.error());
        return;
    }
    auto user = TVKQuarraAuthManager::sharedInstance().currentUser();
    auto sentUnder = signRequest(*request);
    if (!sentUnder) {
        fail(sentUnder.error());
        return;
    }
    startRecordedTask(
        [this, request = std::move(*request), progressHandler, completion, sentUnder = *sentUnder](
            HTHTTPSessionManager& background, const TransferTaskPtr& task) {
            return background.downloadTaskWithRequest(
                underStallLimit(request, background),
                progressBlock(progressHandler, task->progress), nullptr,
                downloadTaskCompletion(task, completion, sentUnder));
        },
        [this, key, latestTask,
         username = user ? user->username() : std::string()](std::uint64_t taskId) {
            latestTask->store(taskId);
            return pendingTransfers_.setDownloadTask(key, taskId, username);
        },
        "download.taskRecorded", generation);
}

std::function<void(const HttpResponsePtr&, const std::any&, const ErrorPtr&)>
TVKQuarraManager::downloadTaskCompletion(TransferTaskPtr task, SessionReplyHandler completion,
                                         std::uint64_t sentUnder) {
    return [this, task, completion, sentUnder](const HttpResponsePtr& response,
                                               const std::any& object, const ErrorPtr& error) {
        ErrorPtr outcome = task->unsaved ? task->unsaved : error;
        Json reply;
        if (const Url* location = std::any_cast<Url>(&object))
            keepTempFilePath(*location, task->taskId);
        auto temporary = pendingTransfers_.tempFilePathForPendingDownload(task->taskId);
        if (response && response->mimeType == "application/json" && temporary) {
            reply = checkFileAtPath(*temporary);
            if (ErrorPtr mapped = replyError(reply)) {
                outcome = mapped;
                // The resend, if one follows, goes under a task of its own.
                if (mapped->is(TVKAuthorizationErrorDomain,
                               TVKAuthorizationInvalidSessionErrorCode)) {
                    pendingTransfers_.releaseDownloadTask(task->taskId);
                    forgetBackgroundTask(task->taskId);
                }
            }
        }
        completion(reply, outcome, sentUnder);
    };
}

Result<std::uint64_t> TVKQuarraManager::signRequest(UrlRequest& request) {
    auto session = signedInSession();
    if (!session)
        return session.error();
    request.setValue(session->sessionId, "Authorization");
    return session->generation;
}

void TVKQuarraManager::startRecordedTask(
    std::function<URLSessionTaskPtr(HTHTTPSessionManager&, const TransferTaskPtr&)> makeTask,
    std::function<ErrorPtr(std::uint64_t taskId)> record, const char* recordedStep,
    std::uint64_t generation) {
    sessionManagersQueue_->async([this, makeTask = std::move(makeTask), record = std::move(record),
                                  recordedStep, generation] {
        auto background = backgroundSessionManager();
        auto state = std::make_shared<TransferTask>();
        URLSessionTaskPtr task = makeTask(*background, state);
        if (!task)
            return;  // the session is being replaced; the completion hears of the cancellation
        *state->progress = task->kind() == URLSessionTaskKind::Download
                               ? background->downloadProgressForTask(task)
                               : background->uploadProgressForTask(task);
        state->taskId = task->taskIdentifier();
        // A task its record does not name could not be delivered after a crash: it never runs.
        if ((state->unsaved = record(state->taskId))) {
            task->cancel();
            return;
        }
        transferStep(recordedStep);
        resumeUnderSession(task, generation);
    });
}

void TVKQuarraManager::handleResponseForDownloadTaskId(const Json& response, std::uint64_t taskId,
                                                       const ErrorPtr& error,
                                                       TVKQuarraDownloadHandler handler) {
    auto record = pendingTransfers_.claimPendingDownload(taskId);
    if (!record) {
        TVK_LOG_DEBUG("Task " + std::to_string(taskId) + " already handled");
        // Delivered by an earlier process that ended before the session forgot the task.
        if (!pendingTransfers_.pendingDownload(taskId))
            forgetBackgroundTask(taskId);
        return;
    }
    deliverDownload(*record, response, error, std::move(handler));
}

void TVKQuarraManager::keepTempFilePath(const Url& location, std::uint64_t taskId) {
    // The path the session was given, which its record already names.
    if (ErrorPtr unsaved = pendingTransfers_.setTempFilePath(location.filePath().string(), taskId))
        TVK_LOG_ERROR("Cannot record the downloaded file:" + unsaved->description());
}

void TVKQuarraManager::deliverDownload(const TVKPendingDownload& record, const Json& response,
                                       ErrorPtr error, TVKQuarraDownloadHandler handler,
                                       std::optional<CallerTenure> tenure) {
    if (record.taskId) {
        std::lock_guard lock(transfersMutex_);
        // Its file stayed with the session, which hands it to a later launch: delivered then,
        // it stays claimed until then.
        if (heldTasks_.count(*record.taskId)) {
            TVK_LOG_ERROR("The result of " + record.key + " is delivered at a later launch");
            return;
        }
    }
    std::optional<Url> fileURL = fileUrlOf(record.filePath);
    std::string mimeType = mimeTypeOf(fileURL);
    std::optional<std::string> username = optionalName(record.username);
    // Made for a task whose record was lost: there is nowhere to store its file.
    if (record.filePath.empty() && !error)
        error = lostRecordError();
    // Nor for a caller whose tenure has ended: the file would be another user's to find.
    if (!error && sessionEnded(tenure))
        error = TVKQuarraAuthManager::sessionEndedError(tenure->url);
    auto done = [this, record, response, fileURL, mimeType, username, handler,
                 tenure](ErrorPtr stored) {
        transferStep("download.stored");
        auto heard = std::make_shared<bool>(false);
        auto held = std::make_shared<bool>(false);
        auto attempt = [=, this] {
            if (!*heard) {
                if (!deliveryCounted(record.key,
                                     pendingTransfers_.countDownloadDelivery(record.key), *held))
                    return false;
                ErrorPtr outcome = stored;
                Json reply = response;
                // Checked where the handler runs: a logout may have come while it was stored.
                if (sessionEnded(tenure)) {
                    if (!outcome)
                        removeDeliveredFile(record.filePath);
                    outcome = TVKQuarraAuthManager::sessionEndedError(tenure->url);
                    reply = nullptr;
                }
                if (handler)
                    handler(reply, fileURL, mimeType, username, outcome);
                *heard = true;
                transferStep("download.handled");
            }
            if (ErrorPtr removal = pendingTransfers_.removePendingDownload(record.key))
                TVK_LOG_ERROR("Error removing file:" + removal->description());
            // A record that could not go is tried again; a launch before then delivers it again,
            // from the task too.
            if (pendingTransfers_.hasDownload(record.key))
                return false;
            if (record.taskId)
                forgetBackgroundTask(*record.taskId);
            return true;
        };
        DispatchQueue::main()->async([this, attempt] { settle(attempt); });
    };
    if (error) {
        done(std::move(error));
        return;
    }
    storeDownload(record, std::move(done));
}

void TVKQuarraManager::storeDownload(const TVKPendingDownload& record,
                                     std::function<void(ErrorPtr)> done) {
    if (record.encrypt) {
        TVKQuarraCryptManager::sharedInstance().createEncryptedFileAtPath(
            record.filePath, record.tempFilePath, Json::object(), [done](ErrorPtr error) {
                if (error)
                    TVK_LOG_ERROR("Error encrypting file:" + error->description());
                done(std::move(error));
            });
        return;
    }
    done(copyWithoutReplacing(record.tempFilePath, record.filePath));
}

Json TVKQuarraManager::checkFileAtPath(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec || size > kLargestServerReply)
        return nullptr;
    auto contents = files::read(path);
    if (!contents)
        return nullptr;
    auto parsed = parseJson(*contents);
    if (!parsed) {
        TVK_LOG_ERROR("Unexpected error opening download file:" + path.filename().string());
        return nullptr;
    }
    Json reply = std::move(*parsed);
    if (!reply.is_object() || (!reply.contains("responseStatus") && !reply.contains("errors")))
        return nullptr;
    return reply;
}

// --- Uploads

void TVKQuarraManager::requestQuarraMultipartFormEndpoint(const std::string& endpoint,
                                                          TVKQuarraPtr quarra, const Url& fileURL,
                                                          bool isEncrypted, unsigned long method,
                                                          const Json& parameters,
                                                          TVKQuarraProgressHandler progressHandler,
                                                          TVKQuarraUploadHandler completeHandler) {
    auto refuse = [&](ErrorPtr error) {
        if (completeHandler) {
            DispatchQueue::main()->async(
                [completeHandler, fileURL, error, username = transferUsername()] {
                    completeHandler(Json::object(), fileURL, username, error);
                });
        }
    };
    if (ErrorPtr error = isConnectedToNetwork()) {
        refuse(std::move(error));
        return;
    }
    if (!quarra) {
        refuse(Error::make(TVKQuarraErrorDomain, TVKInvalidRequestErrorCode, "No quarra given"));
        return;
    }
    // A file that is not there must not become an upload without its file part.
    struct stat status = {};
    fs::path path = fileURL.isFileUrl() ? fileURL.filePath() : fs::path();
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        ::access(path.c_str(), R_OK) != 0) {
        int code = path.empty() ? EINVAL : (errno ? errno : EISDIR);
        refuse(apiError("The file to upload cannot be read",
                        posixError(code, "cannot read " + path.string()),
                        TVKAPIFileUnreadableErrorCode));
        return;
    }
    if (static_cast<std::uint64_t>(status.st_size) > TVKMaximumUploadFileSize) {
        refuse(apiError("File size exceeds allowable size", nullptr, TVKAPIFileTooLargeErrorCode));
        return;
    }
    if (ErrorPtr error = runTransfers()) {
        refuse(std::move(error));
        return;
    }
    // Recorded before anything a crash could interrupt: the sign-in, the body, the task.
    fs::path folder = TVKQuarraConfigurationManager::sharedInstance().uploadsDirectory();
    if (ErrorPtr folderError = files::createDirectories(folder, 0700)) {
        refuse(std::move(folderError));
        return;
    }
    static thread_local std::mt19937 random{std::random_device{}()};
    fs::path bodyPath = folder / (std::to_string(random()) + "l_" + fileURL.lastPathComponent());
    auto recorded = pendingTransfers_.addRequestedUpload(bodyPath.string(), path.string(),
                                                         transferUsername().value_or(""));
    if (!recorded) {
        refuse(recorded.error());
        return;
    }
    std::string key = *recorded;
    transferStep("upload.requested");
    // The sign-in runs on the main thread, where the session lives; the upload belongs to the
    // session current now.
    auto generation = TVKQuarraAuthManager::sharedInstance().sessionGeneration();
    auto endpointUrl =
        Url::parse(urlForQuarraEndpoint(endpoint, quarraDNS(*quarra))).value_or(Url());
    DispatchQueue::main()->async([=, this] {
        TVKQuarraAuthManager::sharedInstance().loginToQuarraServer(
            quarra, true, generation,
            [=, this](const TVKUserInternalPtr& user, const ErrorPtr& error,
                      std::uint64_t signedIn) {
                if (error) {
                    if (auto record = pendingTransfers_.claimRequestedUpload(key)) {
                        if (user)
                            record->username = user->username();
                        deliverUpload(*record, Json::object(), error, completeHandler,
                                      CallerTenure{signedIn, endpointUrl});
                    }
                    return;
                }
                doRequestQuarraMultipartFormEndpoint(key, bodyPath, endpoint, quarra, fileURL,
                                                     isEncrypted, method, parameters,
                                                     progressHandler, completeHandler, signedIn);
            });
    });
}

void TVKQuarraManager::doRequestQuarraMultipartFormEndpoint(
    const std::string& key, const fs::path& bodyPath, const std::string& endpoint,
    TVKQuarraPtr quarra, const Url& fileURL, bool isEncrypted, unsigned long method,
    const Json& parameters, TVKQuarraProgressHandler progressHandler,
    TVKQuarraUploadHandler completeHandler, std::uint64_t generation) {
    auto user = TVKQuarraAuthManager::sharedInstance().currentUser();
    auto upload = std::make_shared<UploadRun>();
    upload->key = key;
    upload->username = user ? user->username() : std::string();
    upload->bodyPath = bodyPath;
    upload->url = urlForQuarraEndpoint(endpoint, quarraDNS(*quarra));
    upload->progressHandler = std::move(progressHandler);
    upload->completeHandler = std::move(completeHandler);
    upload->generation = generation;
    auto serializer = formURLEncodedSessionManager()->requestSerializer();
    auto request = multipartRequest(*serializer, *upload, fileURL, isEncrypted, method, parameters);
    if (!request) {
        failUpload(*upload, request.error());
        return;
    }
    if (auto signedIn = signRequest(*request); !signedIn) {
        failUpload(*upload, signedIn.error());
        return;
    }
    writeUploadBody(*serializer, upload, std::move(*request));
}

Result<UrlRequest> TVKQuarraManager::multipartRequest(HTHTTPRequestSerializer& serializer,
                                                      const UploadRun& upload, const Url& fileURL,
                                                      bool isEncrypted, unsigned long method,
                                                      const Json& parameters) {
    fs::path path = fileURL.filePath();
    std::string fileName = fileURL.lastPathComponent();
    ErrorPtr partError;
    auto request = serializer.multipartFormRequestWithMethod(
        method == TVKQuarraRequestMethodPUT ? "PUT" : "POST", upload.url,
        parameters.is_null() ? Json::object() : parameters, [&](HTMultipartFormData& form) {
            if (isEncrypted) {
                std::error_code ec;
                auto size = fs::file_size(path, ec);
                form.appendPartWithInputStream(
                    TVKQuarraCryptManager::sharedInstance().streamFromEncryptedFileAtPath(path),
                    "file", fileName, ec ? 0 : static_cast<std::int64_t>(size),
                    contentTypeForPathExtension(extensionOf(fileName)));
            } else if ((partError = form.appendPartWithFileURL(fileURL, "file"))) {
                TVK_LOG_ERROR("Error requesting URL:" + upload.url +
                              "  error:" + partError->description());
            }
        });
    if (partError)
        return partError;
    return request;
}

void TVKQuarraManager::writeUploadBody(HTHTTPRequestSerializer& serializer,
                                       const std::shared_ptr<UploadRun>& upload,
                                       UrlRequest request) {
    // Sent from the body file: the same request without its body stream.
    UrlRequest withoutBody = request;
    withoutBody.httpBodyStream = nullptr;
    (void)serializer.requestWithMultipartFormRequest(
        request, Url::fileUrl(upload->bodyPath),
        [this, upload, withoutBody = std::move(withoutBody)](const ErrorPtr& writeError) {
            // A body that could not be written whole (a short write, a source that could not be
            // read or decrypted) is never sent; the writer has removed what it wrote.
            if (writeError) {
                TVK_LOG_ERROR("Error writing upload body:" + writeError->description());
                failUpload(*upload, writeError);
                return;
            }
            transferStep("upload.bodyWritten");
            // Read whole, a large body would hold the thread for long: not the main one, nor the
            // set-up queue that every request passes.
            DispatchQueue::global()->async([this, upload, withoutBody] {
                // Kept with the record: a body damaged on disk is never sent again after a launch.
                auto digest = bodyDigestOf(upload->bodyPath);
                if (!digest) {
                    failUpload(*upload, digest.error());
                    return;
                }
                transferStep("upload.bodyDigested");
                startUploadTask(upload, withoutBody, *digest);
            });
        });
}

void TVKQuarraManager::startUploadTask(const std::shared_ptr<UploadRun>& upload,
                                       const UrlRequest& request, const std::string& digest) {
    startRecordedTask(
        [this, upload, request](HTHTTPSessionManager& background, const TransferTaskPtr& task) {
            return background.uploadTaskWithRequest(
                underStallLimit(request, background), Url::fileUrl(upload->bodyPath),
                progressBlock(upload->progressHandler, task->progress),
                [this, upload, task](const HttpResponsePtr&, const std::any& object,
                                     const ErrorPtr& error) {
                    uploadTaskCompleted(*upload, *task, object, error);
                });
        },
        [this, upload, digest](std::uint64_t taskId) {
            return pendingTransfers_.setUploadTask(upload->key, taskId, upload->username, digest);
        },
        "upload.taskRecorded", upload->generation);
}

void TVKQuarraManager::uploadTaskCompleted(const UploadRun& upload, const TransferTask& task,
                                           const std::any& object, const ErrorPtr& error) {
    if (task.unsaved) {
        failUpload(upload, task.unsaved);
        return;
    }
    const Json* reply = std::any_cast<Json>(&object);
    Json response = reply ? *reply : Json();
    ErrorPtr outcome = error ? error : errorFromResponse(response);
    TVK_LOG_DEBUG("Response for endpoint:" + upload.url +
                  "  taskId:" + std::to_string(task.taskId) +
                  "  response:" + redactedResponse(response, upload.url).dump() +
                  "  error:" + (outcome ? outcome->description() : "(null)"));
    if (task.taskId == 0) {
        // The session never took the task.
        failUpload(upload, outcome);
        return;
    }
    handleResponseForUploadTaskId(response, task.taskId, outcome, upload.completeHandler,
                                  upload.tenure());
}

void TVKQuarraManager::failUpload(const UploadRun& upload, ErrorPtr error) {
    if (auto record = pendingTransfers_.claimRequestedUpload(upload.key)) {
        record->username = upload.username;
        deliverUpload(*record, Json::object(), std::move(error), upload.completeHandler,
                      upload.tenure());
    }
}

void TVKQuarraManager::handleResponseForUploadTaskId(const Json& response, std::uint64_t taskId,
                                                     const ErrorPtr& error,
                                                     TVKQuarraUploadHandler handler,
                                                     std::optional<CallerTenure> tenure) {
    auto record = pendingTransfers_.claimPendingUpload(taskId);
    if (!record) {
        TVK_LOG_WARNING("Task " + std::to_string(taskId) + " already handled");
        // Delivered by an earlier process that ended before the session forgot the task.
        if (!pendingTransfers_.pendingUpload(taskId).has_value())
            forgetBackgroundTask(taskId);
        return;
    }
    Json reply = response.is_object() ? response : Json::object();
    deliverUpload(*record, reply, error ? error : errorFromResponse(reply), std::move(handler),
                  std::move(tenure));
}

void TVKQuarraManager::deliverUpload(const TVKPendingUpload& record, const Json& response,
                                     ErrorPtr error, TVKQuarraUploadHandler handler,
                                     std::optional<CallerTenure> tenure) {
    transferStep("upload.settling");
    auto heard = std::make_shared<bool>(false);
    auto held = std::make_shared<bool>(false);
    auto attempt = [this, record, response, error, handler, tenure, heard, held] {
        if (!*heard) {
            if (!deliveryCounted(record.key, pendingTransfers_.countUploadDelivery(record.key),
                                 *held))
                return false;
            // Where the handler runs: a logout queued before this block ends the caller's tenure.
            const bool ended = sessionEnded(tenure);
            if (handler)
                handler(ended ? Json::object() : response, fileUrlOf(record.filePath),
                        optionalName(record.username),
                        ended ? TVKQuarraAuthManager::sessionEndedError(tenure->url) : error);
            *heard = true;
            transferStep("upload.handled");
            if (handler && !error && !ended)
                TVKQuarraLoggerInternal::sharedInstance().startUploadProcessAfterRequest();
        }
        TVK_LOG_DEBUG("Finished uploading:" + record.key +
                      "  removing file at:" + record.multipartPath);
        if (ErrorPtr removal = pendingTransfers_.removePendingUpload(record.key))
            TVK_LOG_ERROR("Error removing file:" + removal->description());
        // A record that could not go is tried again; a launch before then delivers it again, from
        // the task too.
        if (pendingTransfers_.hasUpload(record.key))
            return false;
        if (record.taskId)
            forgetBackgroundTask(*record.taskId);
        return true;
    };
    DispatchQueue::main()->async([this, attempt] { settle(attempt); });
}

bool TVKQuarraManager::deliveryCounted(const std::string& key, const ErrorPtr& unsaved,
                                       bool& reported) {
    if (!unsaved)
        return true;
    // Heard now, it would be heard again at the next launch: it waits, claimed, for a write that
    // works. A host waiting for it learns why once.
    if (!std::exchange(reported, true)) {
        TVK_LOG_ERROR("The result of " + key +
                      " is held until its record can be saved:" + unsaved->description());
        transferStep("settlement.held");
    }
    return false;
}

void TVKQuarraManager::settle(std::function<bool()> attempt) {
    // Behind every result held before it: results are heard in the order they came.
    heldSettlements_.push_back(std::move(attempt));
    retryHeldSettlements();
}

void TVKQuarraManager::retryHeldSettlements() {
    for (auto& attempt : std::exchange(heldSettlements_, {})) {
        if (!attempt())
            heldSettlements_.push_back(std::move(attempt));
    }
    if (heldSettlements_.empty() || settlementRetryArmed_)
        return;
    settlementRetryArmed_ = true;
    DispatchQueue::main()->after(kSettlementRetryInterval, [this] {
        settlementRetryArmed_ = false;
        retryHeldSettlements();
    });
}

// --- Results after a relaunch

void TVKQuarraManager::didReceiveTaskCompleteNotification(const Notification& notification) {
    auto task = std::static_pointer_cast<URLSessionTask>(notification.sender);
    auto background = backgroundSessionManager();
    // Only the background session's tasks are transfers; other sessions number theirs alike.
    if (!task || task->kind() == URLSessionTaskKind::Data || !background ||
        task->taskDescription() != background->taskDescriptionForSessionTasks()) {
        return;
    }
    const ErrorPtr* errorValue = notification.value<ErrorPtr>(HTNetworkingTaskDidCompleteErrorKey);
    ErrorPtr error = errorValue ? *errorValue : nullptr;
    std::uint64_t taskId = task->taskIdentifier();
    if (task->isUploadTask()) {
        const Json* reply =
            notification.value<Json>(HTNetworkingTaskDidCompleteSerializedResponseKey);
        auto handler = backgroundUploadResultHandler();
        if (!handler)
            TVK_LOG_WARNING("WARNING: no background upload task completion handler set.");
        if (!handler && pendingTransfers_.pendingUpload(taskId).has_value()) {
            // Kept until a handler is set (the session keeps it on disk, too).
            std::lock_guard lock(transfersMutex_);
            waitingUploads_.push_back({taskId, reply ? *reply : Json(), error, {}, {}});
            return;
        }
        TVK_LOG_DEBUG("Received notification for upload task:" + std::to_string(taskId));
        handleResponseForUploadTaskId(reply ? *reply : Json(), taskId, error, handler);
        return;
    }
    TVK_LOG_DEBUG("Received notification for download task:" + std::to_string(taskId));
    if (const Url* asset = notification.value<Url>(HTNetworkingTaskDidCompleteAssetPathKey))
        keepTempFilePath(*asset, taskId);
    Json response;
    auto temporary = pendingTransfers_.tempFilePathForPendingDownload(taskId);
    auto head = task->response();
    if (head && head->mimeType == "application/json" && temporary) {
        Json reply = checkFileAtPath(*temporary);
        if (ErrorPtr mapped = replyError(reply)) {
            response = reply;
            error = mapped;
        }
    }
    auto handler = backgroundDownloadResultHandler();
    if (!handler)
        TVK_LOG_WARNING("WARNING: no background download task completion handler set.");
    if (!handler && pendingTransfers_.pendingDownload(taskId)) {
        std::lock_guard lock(transfersMutex_);
        waitingDownloads_.push_back({taskId, response, error, {}, {}});
        return;
    }
    handleResponseForDownloadTaskId(response, taskId, error, handler);
}

}  // namespace quarra
