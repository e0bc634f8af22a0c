#include "platform/FileLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/Files.h"
#include "quarra/Dispatch.h"

namespace quarra {
namespace {

// A path replaced this often while its lock was being taken is being fought over, not cleaned.
constexpr int kLockReplacements = 8;

// A folder is held wherever its path leads (a data folder moved to another disk and linked back is
// the same folder); a lock file is never reached through a link, so one at its name is a
// replacement.
bool sameFile(int fd, const std::filesystem::path& path) {
    struct stat held = {}, named = {};
    if (::fstat(fd, &held) != 0)
        return false;
    const int found =
        S_ISDIR(held.st_mode) ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
    return found == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A file system without flock (some network and user-space ones) may still have byte-range locks:
// an open file description's lock of the whole file is held, and dropped, as flock's is. Like
// flock on NFS it needs a descriptor open for writing (EBADF otherwise).
bool flockUnsupported(int code) {
    return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS;
}

int lockOnce(int fd, bool& byteRange) {
    if (!byteRange) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (!flockUnsupported(errno))
            return errno;
        byteRange = true;
    }
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) == 0)
        return 0;
    return errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
}

// The one place a lock's target is opened, as every state file is: without blocking (a named pipe
// in its place must not hold the caller), a regular file or folder only, and never made through a
// link (a lock file made through a link to nothing would appear wherever the link points).
Result<int> openLockTarget(const std::filesystem::path& path, int flags) {
    auto opened = (flags & O_DIRECTORY) != 0
                      ? files::openFolder(path)
                      : files::open(path, files::Access::Create, files::Links::Refuse);
    if (!opened)
        return opened.error();
    return opened->release();
}

}  // namespace

FileLock::~FileLock() {
    release();
}

void FileLock::release() {
    if (fd_ >= 0)
        ::close(fd_);  // closing drops the lock
    fd_ = -1;
}

ErrorPtr FileLock::acquire(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    return acquire(path, O_RDWR | O_CREAT, timeout);
}

ErrorPtr FileLock::acquireFolder(const std::filesystem::path& path,
                                 std::chrono::milliseconds timeout) {
    return acquire(path, O_RDONLY | O_DIRECTORY, timeout);
}

bool FileLock::lockedOnlyForWriting(const ErrorPtr& error) {
    // NFS emulates flock with a byte-range lock, whose exclusive kind needs a descriptor open for
    // writing (flock(2)).
    return error && error->domain() == PosixErrorDomain && error->code() == EBADF;
}

bool FileLock::heldAt(const std::filesystem::path& path) const {
    return fd_ >= 0 && sameFile(fd_, path);
}

ErrorPtr FileLock::acquire(const std::filesystem::path& path, int openFlags,
                           std::chrono::milliseconds timeout) {
    if (fd_ >= 0)
        return nullptr;
    const auto deadline = Clock::now() + timeout;
    for (int replaced = 0;; ++replaced) {
        auto opened = openLockTarget(path, openFlags);
        if (!opened)
            return opened.error();
        int fd = *opened;
        bool byteRange = false;
        for (int code; (code = lockOnce(fd, byteRange)) != 0;) {
            if ((code != EWOULDBLOCK && code != EINTR) || Clock::now() >= deadline) {
                ::close(fd);
                return posixError(code == EINTR ? EWOULDBLOCK : code,
                                  "cannot lock " + path.string());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Whoever opens the path after a removal or a replacement locks another file: holding the
        // one no longer there would let both go on.
        if (sameFile(fd, path)) {
            fd_ = fd;
            return nullptr;
        }
        ::close(fd);
        if (replaced == kLockReplacements)
            return posixError(ESTALE, "cannot lock " + path.string() + ", replaced while locked");
    }
}

}  // namespace quarra
