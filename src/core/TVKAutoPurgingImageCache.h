#pragma once
// The image cache of document thumbnails: the purging memory cache in front of a per-user tier of
// encrypted image files. Files live in the signed-in user's "thumbnails" folder under the SHA-256
// (hex) of the identifier, so no identifier can name a path, and hold the image's encoded bytes in
// the SDK's encrypted file format with the user's file key. A downloaded image that carries its
// encoded bytes (Image::encodedData) is written to disk as it enters the cache; an existing file
// is never rewritten.
//
// A user's files take at most diskCapacity bytes: a write that passes it removes that user's
// least recently used files (written or read from disk) until the rest take no more than
// nine tenths of it.
//
// A cache belongs to the user it was made for, for the tenure it was made in (that user's
// sessions until a logout or another user's sign-in; see TVKQuarraAuthManager): once the tenure has
// ended, or for a cache made while nobody was signed in, lookups miss and additions and removals do
// nothing. So a reply that lands late is never stored for, or shown to, another user. File operations run one at
// a time on the storage queue: writes and deletions asynchronously, reads synchronously.
//
// Safe to use from any thread.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "auth/TVKQuarraAuthManager.h"
#include "quarra/Dispatch.h"
#include "transport/HTAutoPurgingImageCache.h"

namespace quarra {

class TVKAutoPurgingImageCache : public HTAutoPurgingImageCache {
  public:
    static constexpr const char* StorageQueueLabel =
        "com.tovik.quarra_mobile_sdk.thumbnails_storage_queue";

    static std::shared_ptr<TVKAutoPurgingImageCache> make(TVKQuarraAuthManager::Session owner);

    const DispatchQueuePtr& syncStorageQueue() const { return syncStorageQueue_; }

    // Bytes of files kept per user; TVKSDKThumbnailDiskCapacityKey of the SDK's settings when the
    // cache is made. A lower capacity takes effect at the next write.
    std::uint64_t diskCapacity() const { return diskCapacity_; }
    void setDiskCapacity(std::uint64_t bytes) { diskCapacity_ = bytes; }

    // Memory tier, then the user's file (decrypted, decoded and put in the memory tier). A file
    // that cannot be decrypted or decoded is a miss; it is deleted, so that the next download of
    // the image can store it afresh.
    ImagePtr imageWithIdentifier(const std::string& identifier) override;
    // Memory tier; an image carrying its encoded bytes also goes to disk.
    void addImage(ImagePtr image, const std::string& identifier) override;
    // Memory tier, then an encrypted file of `imageData` unless one exists.
    void addImage(ImagePtr image, const Bytes& imageData, const std::string& identifier);
    // Memory tier, then the file, only when the memory tier held the image; true in that case.
    bool removeImageWithIdentifier(const std::string& identifier) override;
    // The memory tier only: files stay for the user's next session.
    bool removeAllImages() override;

    // The file of `identifier` for `username`; nothing for a refused user name.
    static std::optional<std::filesystem::path> fileForIdentifier(const std::string& identifier,
                                                                  const std::string& username);

    using HTAutoPurgingImageCache::addImage;

  private:
    explicit TVKAutoPurgingImageCache(TVKQuarraAuthManager::Session owner);
    // The owner's user name while the tenure lasts; nothing otherwise.
    std::optional<std::string> activeUsername() const;

    const std::optional<std::string> username_;
    const std::uint64_t generation_;

    // On the storage queue, in a barrier block. Marks `file` as used now, later than any other use.
    void markUsed(const std::filesystem::path& file);
    // Counts a file of `bytes` just written for `username` and, past the capacity, sweeps.
    void keepWithinCapacity(const std::string& username, std::uint64_t bytes);
    // Removes a file of the user's, and its bytes from the count.
    void removeFile(const std::string& username, const std::filesystem::path& file);

    const DispatchQueuePtr syncStorageQueue_;
    std::atomic<std::uint64_t> diskCapacity_;
    // On the storage queue only: the bytes of each user's files as last counted (a user not yet
    // written to in this process is counted at the first write), and the last use marked.
    std::map<std::string, std::uint64_t> diskUsage_;
    std::timespec lastUse_{};
};

using TVKAutoPurgingImageCachePtr = std::shared_ptr<TVKAutoPurgingImageCache>;

}  // namespace quarra
