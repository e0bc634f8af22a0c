/*
 * Keeps the records of pending uploads and downloads as two JSON maps, each mirrored to
 * UserDefaults under a key derived from the framework id, so that transfers outlive the process. A
 * record is added before its task exists, under a random "upload-" or "download-" id. It is then
 * bound to a task id and user, counted on each delivery, and finally removed, followed by its
 * file. Every mutation saves the whole map through saveLocked, and adding, removing and setting a
 * temp path restore the in-memory map when that save fails. One mutex guards both maps, the
 * claimed sets and finishedEarlier_; the claimed sets ensure each record is handed to at most one
 * delivery in this process. The recovery methods rebuild records from damaged stored text or from
 * bodies left in the uploads folder, and the step hook lets a registered callback observe named
 * steps.
 */
#include "core/TVKPendingTransfers.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <random>
#include <utility>

#include "log/TVKQuarraLoggerInternal.h"
#include "platform/Files.h"

namespace quarra {
namespace fs = std::filesystem;
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t id = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must be decimal digits: "", "12a", "+5" and values past 2^64-1 all give
    // nothing.
    if (status != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return id;
}

// Only maps of records survive loading: anything else in the entry is of no use to a delivery.
Json loadMap(const Json& stored) {
    // Entries with an empty key are dropped as well, so the empty string that keyOf returns for
    // "not found" never names a real record.
    Json map = Json::object();
    if (!stored.is_object())
        return map;
    for (const auto& [key, value] : stored.items()) {
        if (value.is_object() && !key.empty())
            map[key] = value;
    }
    return map;
}

std::string text(const Json& record, const char* key) {
    auto it = record.find(key);
    // An absent or non-string field reads as "", so callers treat "" as missing.
    return it == record.end() || !it->is_string() ? std::string() : it->get<std::string>();
}

// Records of earlier versions are keyed by their task; later ones name it in a field.
std::optional<std::uint64_t> taskIdOf(const std::string& key, const Json& record,
                                      const char* field) {
    auto it = record.find(field);
    // A field that is present but not an unsigned number, such as the null that
    // releaseDownloadTask writes, gives nothing and does not fall back to the key. E.g. key "17"
    // with no field gives 17, and key "17" with a null field gives nothing.
    if (it != record.end())
        return it->is_number_unsigned() ? std::optional(it->get<std::uint64_t>()) : std::nullopt;
    return number(key);
}

std::string keyOf(const Json& map, std::uint64_t taskId, const char* field) {
    // Linear scan that returns the first match; a record with no task never equals taskId, and no
    // match returns "".
    for (const auto& [key, record] : map.items()) {
        if (taskIdOf(key, record, field) == taskId)
            return key;
    }
    return {};
}

TVKPendingUpload uploadOf(const std::string& key, const Json& r) {
    return {key,
            taskIdOf(key, r, TVKUploadInfoTaskIdKey),
            text(r, TVKUploadInfoMultipartPathKey),
            text(r, TVKUploadInfoFilePathKey),
            text(r, TVKUploadInfoUsernameKey),
            text(r, TVKUploadInfoBodyDigestKey)};
}

TVKPendingDownload downloadOf(const std::string& key, const Json& r) {
    // encrypt is true only for a stored boolean true; a missing or non-boolean value reads as
    // false.
    auto encrypt = r.find(TVKDownloadInfoEncryptKey);
    return {key,
            taskIdOf(key, r, TVKDownloadInfoTaskIdKey),
            text(r, TVKDownloadInfoFilePathKey),
            encrypt != r.end() && encrypt->is_boolean() && encrypt->get<bool>(),
            text(r, TVKDownloadInfoUsernameKey),
            text(r, TVKDownloadInfoTempFilePathKey)};
}

ErrorPtr removeFile(const std::string& path) {
    // An empty path means the record names no file.
    if (path.empty())
        return nullptr;
    std::error_code ec;
    fs::remove(path, ec);
    // A file that is already gone is not an error, so repeated removals are harmless.
    if (ec && ec.value() != ENOENT)
        return posixError(ec.value(), "cannot remove " + path);
    return nullptr;
}

std::mutex stepHookMutex;
// Lets transferStep skip the mutex when no hook is set.
std::atomic<bool> stepHookSet{false};
std::function<void(std::string_view)>& stepHook() {
    // Allocated once and never deleted, so the function object stays valid even during static
    // destruction.
    static auto* hook = new std::function<void(std::string_view)>();
    return *hook;
}

}  // namespace

void setTransferStepHook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(stepHookMutex);
    // An empty function clears the flag.
    stepHookSet = static_cast<bool>(hook);
    stepHook() = std::move(hook);
}

void transferStep(std::string_view step) {
    if (!stepHookSet.load())
        return;
    // The hook is copied under the lock and called outside it, so a hook may call
    // setTransferStepHook without deadlocking on the non-recursive mutex.
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(stepHookMutex);
        hook = stepHook();
    }
    if (hook)
        hook(step);
}

TVKPendingTransfers::TVKPendingTransfers(const std::string& frameworkId, UserDefaults& defaults)
    : defaults_(defaults),
      uploadKey_(frameworkId + ".upload_task_info_key"),
      downloadKey_(frameworkId + ".download_task_info_key") {}

// Replaces the in-memory map with the stored one and discards any unsaved changes.
void TVKPendingTransfers::initPendingUploads() {
    std::lock_guard lock(mutex_);
    uploads_ = loadMap(defaults_.objectForKey(uploadKey_));
    TVK_LOG_DEBUG("Initializing pending upload tasks:" + uploads_.dump());
}

void TVKPendingTransfers::initPendingDownloads() {
    std::lock_guard lock(mutex_);
    downloads_ = loadMap(defaults_.objectForKey(downloadKey_));
    // Collects every task whose stored record already names a temp file;
    // takeDownloadsFinishedEarlier hands these out once.
    finishedEarlier_.clear();
    for (const auto& [key, record] : downloads_.items()) {
        auto taskId = taskIdOf(key, record, TVKDownloadInfoTaskIdKey);
        if (taskId && !text(record, TVKDownloadInfoTempFilePathKey).empty())
            finishedEarlier_.push_back(*taskId);
    }
    TVK_LOG_DEBUG("Initializing pending download tasks:" + downloads_.dump());
}

// The caller must hold mutex_. An empty map removes the key instead of storing {}.
ErrorPtr TVKPendingTransfers::saveLocked(const std::string& key, const Json& map) {
    if (map.empty())
        defaults_.removeObjectForKey(key);
    else
        defaults_.setObject(map, key);
    ErrorPtr error = defaults_.synchronize();
    if (error)
        TVK_LOG_ERROR("Cannot save pending transfers:" + error->description());
    // The label is chosen by comparing addresses, so callers must pass the member key itself,
    // never a copy.
    TVK_LOG_DEBUG(std::string(&key == &uploadKey_ ? "Updated pending upload tasks to:"
                                                  : "Updated pending download tasks to:") +
                  map.dump());
    return error;
}

ErrorPtr TVKPendingTransfers::savePendingUploads() {
    std::lock_guard lock(mutex_);
    return saveLocked(uploadKey_, uploads_);
}

ErrorPtr TVKPendingTransfers::savePendingDownloads() {
    std::lock_guard lock(mutex_);
    return saveLocked(downloadKey_, downloads_);
}

Result<std::string> TVKPendingTransfers::addLocked(Json& map, const std::string& key,
                                                   const char* prefix, Json record) {
    // One generator per thread, seeded once; the loop below draws again on the rare id collision.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::string id;
    do {
        id = prefix + std::to_string(random());
    } while (map.contains(id));
    map[id] = std::move(record);
    if (ErrorPtr error = saveLocked(key, map)) {
        // Rolls back memory and saves again, so the stored copy no longer holds the failed id; the
        // second save's error is ignored and the first one is returned.
        map.erase(id);
        (void)saveLocked(key, map);
        return error;
    }
    return id;
}

Result<std::string> TVKPendingTransfers::addRequestedUpload(const std::string& multipartPath,
                                                            const std::string& filePath,
                                                            const std::string& username) {
    std::lock_guard lock(mutex_);
    // The new record has no task field yet.
    return addLocked(uploads_, uploadKey_, "upload-",
                     {{TVKUploadInfoMultipartPathKey, multipartPath},
                      {TVKUploadInfoUsernameKey, username},
                      {TVKUploadInfoFilePathKey, filePath}});
}

Result<std::string> TVKPendingTransfers::addRequestedDownload(const std::string& filePath,
                                                              bool encrypt,
                                                              const std::string& username) {
    std::lock_guard lock(mutex_);
    return addLocked(downloads_, downloadKey_, "download-",
                     {{TVKDownloadInfoUsernameKey, username},
                      {TVKDownloadInfoFilePathKey, filePath},
                      {TVKDownloadInfoEncryptKey, encrypt}});
}

std::size_t TVKPendingTransfers::recoverRecordsWithoutTask(std::string_view damaged,
                                                          const fs::path& uploadsFolder) {
    std::size_t recovered = 0;
    // A record is an object holding no other: each is tried alone, so damage elsewhere in the
    // file costs only the record it falls in. One pass, each character read once or twice.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        // Each '{' restarts the candidate, so only innermost objects are parsed; e.g. in
        // {"a":{"b":1}} only {"b":1} is tried.
        if (damaged[i] == '{') {
            start = i;
            continue;
        }
        // A '}' with no open candidate, or any other character, is skipped.
        if (damaged[i] != '}' || start == std::string_view::npos)
            continue;
        // Text that does not parse becomes a null Json and is skipped below.
        Json record = parseJson(damaged.substr(start, i + 1 - start)).valueOr(Json());
        start = std::string_view::npos;
        if (!record.is_object())
            continue;
        // One with a task is the session's to report.
        if (record.contains(TVKUploadInfoMultipartPathKey) &&
            !record.contains(TVKUploadInfoTaskIdKey)) {
            fs::path body = fs::path(text(record, TVKUploadInfoMultipartPathKey)).lexically_normal();
            // Both sides are normalized, so "dir/./x" and "dir/x" share a parent; a body outside
            // the uploads folder is recovered with an empty path and is never named.
            bool ours = !body.empty() && body.parent_path() == uploadsFolder.lexically_normal();
            // ok() converts to 0 or 1, so only additions that saved are counted.
            recovered += addRequestedUpload(ours ? body.string() : "", "", "").ok();
        } else if (record.contains(TVKDownloadInfoFilePathKey) &&
                   !record.contains(TVKDownloadInfoTaskIdKey)) {
            // A recovered download keeps none of the damaged record's fields.
            recovered += addRequestedDownload("", false, "").ok();
        }
    }
    return recovered;
}

std::size_t TVKPendingTransfers::recoverUploadsOfBodies(const fs::path& uploadsFolder,
                                                       const std::set<fs::path>& sent) {
    std::set<fs::path> named;
    // filesNamed takes the mutex itself, and its paths are normalized here to match the entries
    // below.
    for (const fs::path& path : filesNamed())
        named.insert(path.lexically_normal());
    std::size_t recovered = 0;
    std::error_code ec;
    // If the folder cannot be opened, the iterator starts at end and nothing is recovered.
    for (const auto& entry : fs::directory_iterator(uploadsFolder, ec)) {
        fs::path body = entry.path().lexically_normal();
        // A writer's temporary file is no body.
        if (!entry.is_regular_file(ec) || files::isPartialFile(body) || named.count(body) ||
            sent.count(body))
            continue;
        // The recovered upload has a body but no file path or user.
        recovered += addRequestedUpload(body.string(), "", "").ok();
    }
    return recovered;
}

ErrorPtr TVKPendingTransfers::setTaskLocked(Json& map, const std::string& key,
                                            const std::string& id, const char* taskField,
                                            const char* userField, std::uint64_t taskId,
                                            const std::string& username) {
    // An unknown id changes and saves nothing.
    auto it = map.find(id);
    if (it == map.end())
        return nullptr;
    // A record an earlier process left under the same task is of a transfer long gone.
    for (std::string other = keyOf(map, taskId, taskField); !other.empty() && other != id;
         other = keyOf(map, taskId, taskField))
        map.erase(other);
    // Looked up again after the erases; the save result is returned with no rollback.
    it = map.find(id);
    (*it)[taskField] = taskId;
    (*it)[userField] = username;
    return saveLocked(key, map);
}

ErrorPtr TVKPendingTransfers::setUploadTask(const std::string& key, std::uint64_t taskId,
                                            const std::string& username,
                                            const std::string& bodyDigest) {
    std::lock_guard lock(mutex_);
    // An empty digest leaves any stored digest in place.
    if (auto it = uploads_.find(key); it != uploads_.end() && !bodyDigest.empty())
        (*it)[TVKUploadInfoBodyDigestKey] = bodyDigest;
    return setTaskLocked(uploads_, uploadKey_, key, TVKUploadInfoTaskIdKey,
                         TVKUploadInfoUsernameKey, taskId, username);
}

ErrorPtr TVKPendingTransfers::setDownloadTask(const std::string& key, std::uint64_t taskId,
                                              const std::string& username) {
    std::string replaced;
    {
        std::lock_guard lock(mutex_);
        auto it = downloads_.find(key);
        if (it == downloads_.end())
            return nullptr;
        // The earlier temp file's path is taken out and the claim is released, so the record can
        // be claimed again for the new task.
        replaced = text(*it, TVKDownloadInfoTempFilePathKey);
        it->erase(TVKDownloadInfoTempFilePathKey);
        claimedDownloads_.erase(key);
        // Unsaved, the record on disk may still name the earlier file: it stays for the sweep.
        if (ErrorPtr error = setTaskLocked(downloads_, downloadKey_, key, TVKDownloadInfoTaskIdKey,
                                           TVKDownloadInfoUsernameKey, taskId, username))
            return error;
    }
    (void)removeFile(replaced);
    return nullptr;
}

void TVKPendingTransfers::releaseDownloadTask(std::uint64_t taskId) {
    std::string released;
    {
        std::lock_guard lock(mutex_);
        // Found by task; an unknown task does nothing.
        auto it = downloads_.find(keyOfDownload(taskId));
        if (it == downloads_.end())
            return;
        released = text(*it, TVKDownloadInfoTempFilePathKey);
        // A null task field makes taskIdOf give nothing, so the record is no longer found by task
        // and claimDownloadsWithoutTask treats it as having none.
        it->erase(TVKDownloadInfoTempFilePathKey);
        (*it)[TVKDownloadInfoTaskIdKey] = nullptr;
        (void)saveLocked(downloadKey_, downloads_);
    }
    (void)removeFile(released);
}

// Callers must hold mutex_.
std::string TVKPendingTransfers::keyOfUpload(std::uint64_t taskId) const {
    return keyOf(uploads_, taskId, TVKUploadInfoTaskIdKey);
}

std::string TVKPendingTransfers::keyOfDownload(std::uint64_t taskId) const {
    return keyOf(downloads_, taskId, TVKDownloadInfoTaskIdKey);
}

ErrorPtr TVKPendingTransfers::removeRecord(Json& map, std::set<std::string>& claimed,
                                           const std::string& key, const std::string& id,
                                           const char* fileKey, const char* what,
                                           const char* step) {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        auto it = map.find(id);
        // An unknown id is already removed, so this returns no error.
        if (it == map.end())
            return nullptr;
        path = text(*it, fileKey);
        Json record = std::move(*it);
        map.erase(id);
        // Unsaved, the record on disk still names the file, and a later launch delivers it again
        // from there: it stays, claimed, so that this process does not.
        if (ErrorPtr error = saveLocked(key, map)) {
            map[id] = std::move(record);
            return error;
        }
        // The claim is released only once the removal is saved.
        claimed.erase(id);
    }
    // The file goes after its record: a crash in between leaves a file that no record names,
    // which the next launch sweeps, never a record whose file is gone.
    transferStep(step);
    TVK_LOG_DEBUG(std::string("Removed ") + what + " " + id + "  removing file at:" + path);
    // The file is the multipart body for uploads and the temp file for downloads.
    return removeFile(path);
}

ErrorPtr TVKPendingTransfers::removePendingUpload(const std::string& key) {
    return removeRecord(uploads_, claimedUploads_, uploadKey_, key, TVKUploadInfoMultipartPathKey,
                        "upload", "upload.recordRemoved");
}

ErrorPtr TVKPendingTransfers::removePendingDownload(const std::string& key) {
    return removeRecord(downloads_, claimedDownloads_, downloadKey_, key,
                        TVKDownloadInfoTempFilePathKey, "download", "download.recordRemoved");
}

ErrorPtr TVKPendingTransfers::countLocked(Json& map, const std::string& mapKey,
                                          const std::string& id, const char* field) {
    auto it = map.find(id);
    if (it == map.end())
        return nullptr;
    // A new value every time: a count already on disk must not make the save a no-op.
    auto count = it->find(field);
    (*it)[field] =
        (count != it->end() && count->is_number_unsigned() ? count->get<std::uint64_t>() : 0) + 1;
    return saveLocked(mapKey, map);
}

ErrorPtr TVKPendingTransfers::countUploadDelivery(const std::string& key) {
    std::lock_guard lock(mutex_);
    return countLocked(uploads_, uploadKey_, key, TVKUploadInfoDeliveriesKey);
}

ErrorPtr TVKPendingTransfers::countDownloadDelivery(const std::string& key) {
    std::lock_guard lock(mutex_);
    return countLocked(downloads_, downloadKey_, key, TVKDownloadInfoDeliveriesKey);
}

ErrorPtr TVKPendingTransfers::setTempFilePath(const std::optional<std::string>& path,
                                              std::uint64_t taskId) {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(keyOfDownload(taskId));
    if (it == downloads_.end())
        return nullptr;
    Json before = *it;
    // An absent or empty path clears the field instead of storing "".
    if (path && !path->empty())
        (*it)[TVKDownloadInfoTempFilePathKey] = *path;
    else
        it->erase(TVKDownloadInfoTempFilePathKey);
    ErrorPtr error = saveLocked(downloadKey_, downloads_);
    if (error)
        *it = std::move(before);
    return error;
}

bool TVKPendingTransfers::hasUpload(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return uploads_.contains(key);
}

bool TVKPendingTransfers::hasDownload(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return downloads_.contains(key);
}

std::optional<TVKPendingUpload> TVKPendingTransfers::pendingUpload(std::uint64_t taskId) const {
    std::lock_guard lock(mutex_);
    std::string key = keyOfUpload(taskId);
    // at() cannot miss, because the key was just found under the same lock.
    return key.empty() ? std::nullopt : std::optional(uploadOf(key, uploads_.at(key)));
}

std::optional<TVKPendingDownload> TVKPendingTransfers::pendingDownload(std::uint64_t taskId) const {
    std::lock_guard lock(mutex_);
    std::string key = keyOfDownload(taskId);
    return key.empty() ? std::nullopt : std::optional(downloadOf(key, downloads_.at(key)));
}

// clang-format off
std::optional<std::string> TVKPendingTransfers::multipartPathForPendingUpload(std::uint64_t id) const {
    // Each accessor below copies the whole record through pendingUpload or pendingDownload, taking
    // the lock once.
    auto r = pendingUpload(id); return r ? std::optional(r->multipartPath) : std::nullopt; }
std::optional<std::string> TVKPendingTransfers::usernameForPendingUpload(std::uint64_t id) const {
    auto r = pendingUpload(id); return r ? std::optional(r->username) : std::nullopt; }
std::optional<std::string> TVKPendingTransfers::filePathForPendingUpload(std::uint64_t id) const {
    auto r = pendingUpload(id); return r ? std::optional(r->filePath) : std::nullopt; }
std::optional<std::string> TVKPendingTransfers::filePathForPendingDownload(std::uint64_t id) const {
    auto r = pendingDownload(id); return r ? std::optional(r->filePath) : std::nullopt; }
std::optional<std::string> TVKPendingTransfers::usernameForPendingDownload(std::uint64_t id) const {
    auto r = pendingDownload(id); return r ? std::optional(r->username) : std::nullopt; }
bool TVKPendingTransfers::encryptForPendingDownload(std::uint64_t id) const {
    // Also false when no record has this task.
    auto r = pendingDownload(id); return r && r->encrypt; }
// clang-format on

std::optional<std::string> TVKPendingTransfers::tempFilePathForPendingDownload(
    std::uint64_t taskId) const {
    auto download = pendingDownload(taskId);
    // An empty stored path reads as no temp file.
    if (!download || download->tempFilePath.empty())
        return std::nullopt;
    return download->tempFilePath;
}

std::optional<TVKPendingUpload> TVKPendingTransfers::claimRequestedUpload(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(key);
    // insert().second is false for a key that is already claimed, so a second claim gets nothing;
    // the claim lasts until the record is removed or rebound by setDownloadTask.
    if (it == uploads_.end() || !claimedUploads_.insert(key).second)
        return std::nullopt;
    return uploadOf(key, *it);
}

std::optional<TVKPendingDownload> TVKPendingTransfers::claimRequestedDownload(
    const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(key);
    if (it == downloads_.end() || !claimedDownloads_.insert(key).second)
        return std::nullopt;
    return downloadOf(key, *it);
}

std::optional<TVKPendingUpload> TVKPendingTransfers::claimPendingUpload(std::uint64_t taskId) {
    std::string key;
    {
        std::lock_guard lock(mutex_);
        key = keyOfUpload(taskId);
    }
    // The lock is dropped between lookup and claim; if the record goes in between, the claim finds
    // nothing.
    return key.empty() ? std::nullopt : claimRequestedUpload(key);
}

std::optional<TVKPendingDownload> TVKPendingTransfers::claimPendingDownload(std::uint64_t taskId) {
    std::string key;
    {
        std::lock_guard lock(mutex_);
        key = keyOfDownload(taskId);
    }
    return key.empty() ? std::nullopt : claimRequestedDownload(key);
}

std::vector<TVKPendingUpload> TVKPendingTransfers::claimUploadsWithoutTask(
    const std::set<std::uint64_t>& tasks) {
    std::lock_guard lock(mutex_);
    std::vector<TVKPendingUpload> orphans;
    for (const auto& [key, record] : uploads_.items()) {
        auto taskId = taskIdOf(key, record, TVKUploadInfoTaskIdKey);
        // Takes records with no task or a task missing from `tasks`, skipping any that are already
        // claimed, and claims them all in one locked pass.
        if ((!taskId || !tasks.count(*taskId)) && claimedUploads_.insert(key).second)
            orphans.push_back(uploadOf(key, record));
    }
    return orphans;
}

std::vector<TVKPendingDownload> TVKPendingTransfers::claimDownloadsWithoutTask(
    const std::set<std::uint64_t>& tasks) {
    std::lock_guard lock(mutex_);
    std::vector<TVKPendingDownload> orphans;
    for (const auto& [key, record] : downloads_.items()) {
        auto taskId = taskIdOf(key, record, TVKDownloadInfoTaskIdKey);
        if ((!taskId || !tasks.count(*taskId)) &&
            text(record, TVKDownloadInfoTempFilePathKey).empty() &&
            claimedDownloads_.insert(key).second)
            orphans.push_back(downloadOf(key, record));
    }
    return orphans;
}

std::set<fs::path> TVKPendingTransfers::filesNamed() const {
    std::lock_guard lock(mutex_);
    std::set<fs::path> named;
    // Records without a file add "", and paths are stored exactly as written in the records.
    for (const auto& [key, record] : uploads_.items())
        named.insert(text(record, TVKUploadInfoMultipartPathKey));
    for (const auto& [key, record] : downloads_.items())
        named.insert(text(record, TVKDownloadInfoTempFilePathKey));
    return named;
}

// Static, reading straight from the defaults rather than from an instance's map; the key must
// match the one the constructor builds.
std::set<fs::path> TVKPendingTransfers::downloadDestinations(const UserDefaults& defaults,
                                                             const std::string& frameworkId) {
    std::set<fs::path> destinations;
    Json map = loadMap(defaults.objectForKey(frameworkId + ".download_task_info_key"));
    for (const auto& [key, record] : map.items()) {
        std::string path = text(record, TVKDownloadInfoFilePathKey);
        if (!path.empty())
            destinations.insert(fs::path(path).lexically_normal());
    }
    return destinations;
}

std::vector<std::uint64_t> TVKPendingTransfers::takeDownloadsFinishedEarlier() {
    std::lock_guard lock(mutex_);
    // Leaves the list empty, so each task is handed out once per initPendingDownloads.
    return std::exchange(finishedEarlier_, {});
}

}  // namespace quarra
