/*
 * Keeps thumbnails in two tiers: the inherited memory cache, and one encrypted file per image in
 * the owning user's thumbnail folder, named by the hex SHA-256 of its identifier. Every public
 * call first asks activeUsername, so a cache whose session generation has ended turns into a
 * no-op. Disk reads run inside a synchronous barrier on the storage queue, and writes and
 * deletions run inside asynchronous barriers, so a read waits for every write queued before it.
 * Each write or disk read stamps the file's modification time through markUsed, which makes that
 * time a strictly increasing use order. keepWithinCapacity keeps a per-user byte count in
 * diskUsage_, recounts the folder when the count would pass the capacity, and then evicts the
 * oldest files first.
 */
#include "core/TVKAutoPurgingImageCache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "core/TVKQuarraConfigurationManager.h"
#include "core/TVKSDKLimits.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "platform/Hex.h"
#include "quarra/TVKSDKApplicationDelegate.h"
#include "quarra/TVKErrors.h"
#include "sso/SSOTokenUtilities.h"
#include "storage/crypt/TVKQuarraCryptManager.h"

namespace quarra {
namespace fs = std::filesystem;

namespace {

// TVKCryptographyErrorDomain: the bytes are no message of the key.
constexpr long kDecryptionFailedCode = -4;

// Read only in the constructor; after that, diskCapacity_ changes only through setDiskCapacity.
std::uint64_t configuredDiskCapacity() {
    return static_cast<std::uint64_t>(sdklimits::limit(TVKSDKThumbnailDiskCapacityKey));
}

// One regular file in a user's folder, with its byte size and its modification time, which
// markUsed sets as the time of last use.
struct StoredFile {
    fs::path path;
    std::uint64_t size;
    std::timespec used;
};

// Strict weak order for std::sort: older seconds first, then older nanoseconds, then path order,
// so exact ties still sort the same way every time; e.g. {5 s, 10 ns} comes before {5 s, 20 ns}.
bool usedEarlier(const StoredFile& a, const StoredFile& b) {
    if (a.used.tv_sec != b.used.tv_sec)
        return a.used.tv_sec < b.used.tv_sec;
    if (a.used.tv_nsec != b.used.tv_nsec)
        return a.used.tv_nsec < b.used.tv_nsec;
    return a.path < b.path;
}

// The user's files (regular files only), by when they were last used; nothing when the folder
// cannot be read.
std::optional<std::vector<StoredFile>> storedFiles(const fs::path& folder) {
    std::vector<StoredFile> files;
    std::error_code ec;
    // The error_code overloads report failures in ec rather than throwing.
    fs::directory_iterator entries(folder, ec);
    if (ec) {
        // A folder that does not exist yet is an empty cache, because nothing has been written for
        // the user, not a failure.
        if (ec == std::errc::no_such_file_or_directory)
            return files;
        TVK_LOG_ERROR("Unexpected error reading thumbnail folder:" + ec.message());
        return std::nullopt;
    }
    // increment(ec) records a failed step in ec, which is checked after the loop.
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        struct stat info {};
        // lstat does not follow symlinks, so a link is not S_ISREG and is skipped, as are
        // directories; st_mtim carries the nanoseconds that markUsed writes.
        if (::lstat(entries->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            files.push_back({entries->path(), static_cast<std::uint64_t>(info.st_size),
                             info.st_mtim});
    }
    // A partial listing is discarded, so a sweep never works from an undercount.
    if (ec) {
        TVK_LOG_ERROR("Unexpected error reading thumbnail folder:" + ec.message());
        return std::nullopt;
    }
    // Oldest use first, because keepWithinCapacity deletes from the front.
    std::sort(files.begin(), files.end(), usedEarlier);
    return files;
}

}  // namespace

// An absent or empty user name leaves username_ empty, so activeUsername returns nothing and every
// lookup, addition and removal is a no-op for the cache's whole life.
TVKAutoPurgingImageCache::TVKAutoPurgingImageCache(TVKQuarraAuthManager::Session owner)
    : HTAutoPurgingImageCache(DefaultMemoryCapacity, DefaultPreferredMemoryUsageAfterPurge),
      username_(owner.user && !owner.user->username().empty()
                    ? std::optional<std::string>(owner.user->username())
                    : std::nullopt),
      generation_(owner.generation),
      syncStorageQueue_(DispatchQueue::concurrent(StorageQueueLabel)),
      diskCapacity_(configuredDiskCapacity()) {}

void TVKAutoPurgingImageCache::markUsed(const fs::path& file) {
    // Each use later than the last, though the clock may not have moved: the order of uses is
    // the order of eviction.
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The clock has not moved past the last stamp, or it has stepped back: the new stamp is the
    // last one plus 1 ns, carried into seconds. E.g. lastUse_ {100 s, 999999999 ns} becomes {101
    // s, 0 ns}.
    if (now.tv_sec < lastUse_.tv_sec ||
        (now.tv_sec == lastUse_.tv_sec && now.tv_nsec <= lastUse_.tv_nsec)) {
        now = lastUse_;
        if (++now.tv_nsec == 1'000'000'000) {
            now.tv_nsec = 0;
            ++now.tv_sec;
        }
    }
    lastUse_ = now;
    // Both access and modification times are set; storedFiles reads only the modification time.
    const std::timespec times[2] = {now, now};
    // A failure is only logged, so the file keeps its older time and may be evicted sooner than
    // its real use would suggest.
    if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        TVK_LOG_WARNING("Unexpected error marking thumbnail file used:" +
                        std::string(std::strerror(errno)));
}

void TVKAutoPurgingImageCache::keepWithinCapacity(const std::string& username,
                                                  std::uint64_t bytes) {
    auto folder =
        TVKQuarraConfigurationManager::sharedInstance().thumbnailsDirectoryForUsername(username,
                                                                                       false);
    // No folder path for this user means there is nothing to count or sweep.
    if (!folder)
        return;
    const std::uint64_t capacity = diskCapacity_;
    auto known = diskUsage_.find(username);
    // Fast path with no listing. With capacity 1000 and a known count of 900, a 50-byte file
    // stores 950; a 150-byte file reaches 1050 and falls through to a recount.
    if (known != diskUsage_.end() && known->second + bytes <= capacity) {
        known->second += bytes;
        return;
    }
    // Counted afresh: the first time for the user, and whenever the count says the folder is
    // full (files may have gone meanwhile, with the user's folder at a logout).
    auto files = storedFiles(*folder);
    if (!files) {
        // The stale count is dropped so that the next write lists the folder again.
        diskUsage_.erase(username);
        return;
    }
    // The recount already includes the file just written, so `bytes` is not added on this path.
    std::uint64_t usage = 0;
    for (const StoredFile& file : *files)
        usage += file.size;
    if (usage > capacity) {
        // Well below the capacity, so that the next writes do not each count the folder again.
        const std::uint64_t target = capacity / 10 * 9;
        for (const StoredFile& file : *files) {
            if (usage <= target)
                break;
            std::error_code ec;
            // remove returns false with no error when the file is already gone, and its bytes
            // still come off the count; a file that cannot be removed stays counted.
            if (fs::remove(file.path, ec) || !ec)
                usage -= file.size;
            else
                TVK_LOG_ERROR("Unexpected error removing thumbnail file:" + ec.message());
        }
    }
    // Stored even when failed removals leave the count above the target.
    diskUsage_[username] = usage;
}

void TVKAutoPurgingImageCache::removeFile(const std::string& username, const fs::path& file) {
    struct stat info {};
    // The size is taken before removal; if lstat fails, the count is left as it is.
    bool counted = ::lstat(file.c_str(), &info) == 0;
    std::error_code ec;
    // A file that is already gone (false with no error) still goes on to adjust the count.
    if (!fs::remove(file, ec) && ec) {
        TVK_LOG_ERROR("Unexpected error removing thumbnail file:" + ec.message());
        return;
    }
    auto known = diskUsage_.find(username);
    if (counted && known != diskUsage_.end())
        known->second -= std::min(known->second, static_cast<std::uint64_t>(info.st_size));
}

// The constructor is private, so every cache is created here and owned by a shared_ptr, which the
// shared_from_this calls in the asynchronous methods need.
std::shared_ptr<TVKAutoPurgingImageCache> TVKAutoPurgingImageCache::make(
    TVKQuarraAuthManager::Session owner) {
    std::shared_ptr<TVKAutoPurgingImageCache> cache(
        new TVKAutoPurgingImageCache(std::move(owner)));
    cache->observeMemoryWarnings();
    return cache;
}

std::optional<std::string> TVKAutoPurgingImageCache::activeUsername() const {
    // The generation's fate is asked on every call, not cached, so a logout or another user's
    // sign-in takes effect at the next operation.
    if (!username_ || TVKQuarraAuthManager::sharedInstance().sessionFate(generation_) ==
                          TVKQuarraAuthManager::SessionFate::Ended)
        return std::nullopt;
    return username_;
}

std::optional<fs::path> TVKAutoPurgingImageCache::fileForIdentifier(const std::string& identifier,
                                                                    const std::string& username) {
    // Hashed: an identifier is a URL, full of "/" and of any length.
    auto file = TVKQuarraConfigurationManager::sharedInstance().thumbnailURLForImageName(
        hexString(SSOTokenUtilities::sha256(identifier)), username);
    if (!file) {
        TVK_LOG_ERROR("Unexpected error finding thumbnail file:" + file.error()->description());
        return std::nullopt;
    }
    // Turns the result type into an optional; the error was logged above.
    return std::move(file).value();
}

ImagePtr TVKAutoPurgingImageCache::imageWithIdentifier(const std::string& identifier) {
    auto username = activeUsername();
    if (!username)
        return nullptr;
    // A memory hit returns without touching the disk or the file's use time.
    if (ImagePtr image = HTAutoPurgingImageCache::imageWithIdentifier(identifier))
        return image;
    auto file = fileForIdentifier(identifier, *username);
    if (!file)
        return nullptr;
    ImagePtr image;
    // The synchronous barrier waits for queued writes and deletions, so an image just added is
    // found on disk.
    syncStorageQueue_->syncBarrier([&] {
        std::error_code ec;
        // A file that does not exist is a plain miss and is not logged.
        if (!fs::exists(*file, ec))
            return;
        auto data = TVKQuarraCryptManager::sharedInstance().decryptContentsAtPath(*file);
        if (!data) {
            ErrorPtr error = data.error();
            TVK_LOG_ERROR("Unexpected error decrypting thumbnail image:" + error->description());
            // Only a file that is no message of this user's key is dropped: without a key or a
            // user it may still be read later.
            if (error->domain() == TVKCryptographyErrorDomain &&
                error->code() == kDecryptionFailedCode)
                removeFile(*username, *file);
            return;
        }
        auto decoded = Image::decode(*data);
        if (!decoded) {
            removeFile(*username, *file);
            return;
        }
        // Reading from disk counts as a use, so files that are still read survive sweeps.
        markUsed(*file);
        image = *decoded;
        // Puts the image back in the memory tier; the write this queues finds the file already
        // there and returns.
        addImage(image, *data, identifier);
    });
    return image;
}

void TVKAutoPurgingImageCache::addImage(ImagePtr image, const std::string& identifier) {
    // An image carrying its encoded bytes takes the path that also writes it to disk.
    if (image && image->encodedData()) {
        auto data = image->encodedData();
        addImage(std::move(image), *data, identifier);
        return;
    }
    // Memory only, and still gated on the tenure.
    if (activeUsername())
        HTAutoPurgingImageCache::addImage(std::move(image), identifier);
}

void TVKAutoPurgingImageCache::addImage(ImagePtr image, const Bytes& imageData,
                                        const std::string& identifier) {
    auto username = activeUsername();
    if (!username)
        return;
    // The memory tier is filled at once; the disk write comes later on the queue.
    HTAutoPurgingImageCache::addImage(std::move(image), identifier);
    // The block holds `self`, so the cache lives until the write runs; the identifier, name and
    // bytes are captured by value.
    auto self = std::static_pointer_cast<TVKAutoPurgingImageCache>(shared_from_this());
    syncStorageQueue_->asyncBarrier([self, identifier, username = *username, imageData] {
        // Encrypted with the key of the user signed in when it runs: never once the tenure ended.
        if (!self->activeUsername())
            return;
        auto file = fileForIdentifier(identifier, username);
        if (!file)
            return;
        std::error_code ec;
        // The same identifier always hashes to the same file, so an existing file is kept as it is
        // and not rewritten.
        if (fs::exists(*file, ec))
            return;
        // The folder is made on the first write; a user who never sees a thumbnail has none. The
        // name was accepted for `file` already, and a folder that cannot be made fails the write.
        (void)TVKQuarraConfigurationManager::sharedInstance().thumbnailsDirectoryForUsername(
            username, true);
        if (ErrorPtr error = TVKQuarraCryptManager::sharedInstance().createEncryptedFileAtPath(
                *file, ByteView(imageData), Json::object())) {
            TVK_LOG_ERROR("Unexpected error encrypting thumbnail image:" + error->description());
            return;
        }
        self->markUsed(*file);
        struct stat info {};
        // A file whose size cannot be read adds 0 to the count.
        self->keepWithinCapacity(username, ::lstat(file->c_str(), &info) == 0
                                               ? static_cast<std::uint64_t>(info.st_size)
                                               : 0);
    });
}

bool TVKAutoPurgingImageCache::removeImageWithIdentifier(const std::string& identifier) {
    auto username = activeUsername();
    if (!username)
        return false;
    // Without a memory entry, the file is left in place and the call reports false.
    if (!HTAutoPurgingImageCache::removeImageWithIdentifier(identifier))
        return false;
    auto self = std::static_pointer_cast<TVKAutoPurgingImageCache>(shared_from_this());
    syncStorageQueue_->asyncBarrier([self, identifier, username = *username] {
        // Deletion is queued behind any pending write of the same file.
        if (auto file = fileForIdentifier(identifier, username))
            self->removeFile(username, *file);
    });
    return true;
}

bool TVKAutoPurgingImageCache::removeAllImages() {
    // Files on disk and the diskUsage_ counts are left untouched.
    return HTAutoPurgingImageCache::removeAllImages();
}

}  // namespace quarra
