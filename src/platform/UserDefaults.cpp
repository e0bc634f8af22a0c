/*
 * Keeps a JSON object of settings in memory and mirrors it to one file that several processes
 * share, with every access under mutex_. Each change adds its key to changed_ and saves at once. A
 * save takes the file lock, re-reads the file, lays only the changed_ keys over it, checks the
 * size, writes atomically, and then adopts the merged object as values_. reload() runs the same
 * merge without writing. A damaged file is kept in damagedContents_ and moved aside by the next
 * save that gets past its re-read.
 */
#include "platform/UserDefaults.h"

#include <errno.h>

#include <chrono>
#include <utility>

#include "platform/Directories.h"
#include "platform/FileLock.h"
#include "platform/Files.h"

namespace quarra {
namespace {

// Another process holds the file only for one read and one write.
constexpr std::chrono::seconds kPreferencesLockTimeout{10};

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults* instance = new UserDefaults(hostDataDirectory() / "Preferences.json");
    return *instance;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    auto text = files::read(file_);
    if (!text) {
        // A missing file is an empty start, not an error; any other read failure is kept so
        // readError() can report it.
        if (text.error()->code() != ENOENT)
            readError_ = text.error();
        return;
    }
    // Text that fails to parse becomes null, and null, like an array or a number, is not an
    // object, so it is set aside as damaged.
    Json values = parseJson(*text).valueOr(Json());
    if (values.is_object()) {
        values_ = std::move(values);
    } else {
        // No lock is taken here, because no other thread can reach the object before the
        // constructor returns.
        markDamagedLocked(std::move(*text));
    }
}

void UserDefaults::markDamagedLocked(std::string contents) {
    corrupt_ = true;
    damagedContents_ = std::move(contents);
    readError_ = posixError(EBADMSG, file_.string() + " is damaged; its values are set aside");
}

std::string UserDefaults::takeDamagedContents() {
    std::lock_guard lock(mutex_);
    return std::exchange(damagedContents_, std::string());
}

ErrorPtr UserDefaults::readError() const {
    std::lock_guard lock(mutex_);
    return readError_;
}

Json UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? Json() : *it;
}

void UserDefaults::setObject(const Json& value, const std::string& key) {
    std::lock_guard lock(mutex_);
    if (value.is_null()) {
        // Removing a missing key or storing an equal value changes nothing, so no write happens.
        if (values_.erase(key) == 0)
            return;
    } else {
        auto it = values_.find(key);
        if (it != values_.end() && *it == value)
            return;
        values_[key] = value;
    }
    // If the save fails, the key stays in changed_ and is written again by synchronize() or the
    // next change; values_ already holds the new value either way.
    changed_.insert(key);
    (void)saveLocked();
}

void UserDefaults::removeObjectForKey(const std::string& key) {
    setObject(Json(), key);
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    Json value = objectForKey(key);
    if (!value.is_string())
        return std::nullopt;
    return value.get<std::string>();
}

std::optional<Json> UserDefaults::dictionaryForKey(const std::string& key) const {
    Json value = objectForKey(key);
    if (!value.is_object())
        return std::nullopt;
    return value;
}

bool UserDefaults::boolForKey(const std::string& key) const {
    Json value = objectForKey(key);
    if (value.is_boolean())
        return value.get<bool>();
    // Any non-zero number counts as true, so 0.5 gives true.
    if (value.is_number())
        return value.get<double>() != 0;
    return false;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    Json value = objectForKey(key);
    // Only integral JSON numbers count, so a stored 2.5 gives 0, not 2.
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    return 0;
}

ErrorPtr UserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    return changed_.empty() ? nullptr : saveLocked();
}

ErrorPtr UserDefaults::reload() {
    std::lock_guard lock(mutex_);
    FileLock fileLock;
    // The file lock is held until fileLock goes out of scope when the function returns.
    auto merged = mergedWithFileLocked(fileLock);
    if (!merged) {
        readError_ = merged.error();
        return merged.error();
    }
    values_ = std::move(*merged);
    // Values lost to damage stay lost for this process: that is still worth telling.
    if (!readError_ || readError_->code() != EBADMSG)
        readError_ = nullptr;
    return nullptr;
}

ErrorPtr UserDefaults::removeLeftoverPartialFiles() {
    std::lock_guard lock(mutex_);
    FileLock fileLock;
    if (ErrorPtr error = fileLock.acquire(file_.string() + ".lock", kPreferencesLockTimeout))
        return error;
    // Every writer holds the file lock while its temporary exists: one found now is a dead one's.
    (void)files::removePartialFiles(file_.parent_path(), file_.filename().string());
    return nullptr;
}

Result<Json> UserDefaults::mergedWithFileLocked(FileLock& fileLock) {
    if (ErrorPtr error = fileLock.acquire(file_.string() + ".lock", kPreferencesLockTimeout))
        return error;
    Json merged = values_;
    if (auto text = files::read(file_)) {
        Json stored = parseJson(*text).valueOr(Json());
        if (stored.is_object()) {
            merged = std::move(stored);
        } else {
            markDamagedLocked(std::move(*text));
        }
    } else if (text.error()->code() != ENOENT) {
        // Unreadable is not empty: writing now would drop every key another process saved.
        return text.error();
    } else {
        merged = Json::object();
    }
    // A changed key that is absent from values_ was removed here, so it is erased from the merge
    // too. Example: this process set a to 1 while another saved b as 2; the file reads {b:2} and
    // the merge gives {a:1, b:2}.
    for (const std::string& key : changed_) {
        auto ours = values_.find(key);
        if (ours == values_.end())
            merged.erase(key);
        else
            merged[key] = *ours;
    }
    return merged;
}

ErrorPtr UserDefaults::saveLocked() {
    // The lock file sits in the same folder as the file, so the folder must exist before the lock
    // can be taken.
    if (ErrorPtr error = files::createDirectories(file_.parent_path()))
        return error;
    FileLock fileLock;
    auto merged = mergedWithFileLocked(fileLock);
    if (!merged)
        return merged.error();
    if (corrupt_) {
        std::error_code ec;
        // This runs while the file lock from the merge is held. corrupt_ is cleared whatever the
        // rename's outcome, though a later merge sets it again if the file is still damaged.
        std::filesystem::rename(file_, file_.string() + ".corrupt", ec);
        corrupt_ = false;
    }
    std::string text = merged->dump(2);
    // Written past what the reader takes, the file would lock every later read out for good.
    if (text.size() > files::StateFileSizeLimit) {
        return posixError(EFBIG, "cannot save " + file_.string() + ", " +
                                     std::to_string(text.size()) +
                                     " bytes would be more than can be read back");
    }
    ErrorPtr error = files::writeAtomically(file_, text);
    if (error)
        return error;
    // Adopting the merge brings in keys other processes saved. On any earlier return, values_ and
    // changed_ stay as they were, so the change is retried.
    values_ = std::move(*merged);
    changed_.clear();
    return nullptr;
}

}  // namespace quarra
