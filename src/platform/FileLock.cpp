#include "platform/FileLock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "quarra/Dispatch.h"
#include "platform/Files.h"

namespace quarra {
namespace {

// A path replaced this often while its lock was being taken is being fought over, not cleaned.
constexpr int kLockReplacements = 8;

bool sameFile(int fd, const std::filesystem::path& path) {
    struct stat held = {}, named = {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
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

ErrorPtr FileLock::acquire(const std::filesystem::path& path, int openFlags,
                           std::chrono::milliseconds timeout) {
    if (fd_ >= 0)
        return nullptr;
    const auto deadline = Clock::now() + timeout;
    for (int replaced = 0;; ++replaced) {
        int fd = ::open(path.c_str(), openFlags | O_CLOEXEC, 0600);
        if (fd < 0)
            return posixError(errno, "cannot open " + path.string());
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int code = errno;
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
