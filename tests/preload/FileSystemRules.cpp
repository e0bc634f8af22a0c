// Preloaded into a test's host process to give it the rules of file systems users keep their
// homes on, which the test machine's own file system does not have:
//   QUARRA_SHIM_NFS_FLOCK=1       an exclusive flock needs a descriptor open for writing, as on
//                                 NFS, where flock is emulated with byte-range locks (EBADF);
//   QUARRA_SHIM_NO_FLOCK=1        flock is not supported at all (ENOLCK), as on file systems that
//                                 have byte-range locks only;
//   QUARRA_SHIM_FULL_DISK=<file>  while <file> exists, writes to regular files under
//   QUARRA_SHIM_FULL_DISK_ROOT    that folder fail with ENOSPC, as on a full disk;
//   QUARRA_SHIM_FULL_DISK_OVERWRITE=1  and a write that only overwrites bytes a file holds goes
//                                 through, as on a real full disk (it needs no new block).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>

namespace {

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// `at`: where the write goes, -1 for the descriptor's own position.
bool diskFull(int fd, size_t size, off_t at = -1) {
    static const char* flag = getenv("QUARRA_SHIM_FULL_DISK");
    static const char* root = getenv("QUARRA_SHIM_FULL_DISK_ROOT");
    if (!flag || !root || ::access(flag, F_OK) != 0)
        return false;
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return false;
    target[length] = '\0';
    if (strncmp(target, root, strlen(root)) != 0)
        return false;
    static const bool overwrite = getenv("QUARRA_SHIM_FULL_DISK_OVERWRITE") != nullptr;
    if (!overwrite)
        return true;
    if (at < 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        at = flags >= 0 && (flags & O_APPEND) == 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
    }
    return at < 0 || at + static_cast<off_t>(size) > status.st_size;
}

}  // namespace

extern "C" {

int flock(int fd, int operation) {
    static auto next = real<int (*)(int, int)>("flock");
    static const bool nfs = getenv("QUARRA_SHIM_NFS_FLOCK") != nullptr;
    static const bool none = getenv("QUARRA_SHIM_NO_FLOCK") != nullptr;
    if (none) {
        errno = ENOLCK;
        return -1;
    }
    if (nfs && (operation & LOCK_EX)) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
            errno = EBADF;
            return -1;
        }
    }
    return next(fd, operation);
}

ssize_t write(int fd, const void* data, size_t size) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (size > 0 && diskFull(fd, size)) {
        errno = ENOSPC;
        return -1;
    }
    return next(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
    static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (size > 0 && diskFull(fd, size, offset)) {
        errno = ENOSPC;
        return -1;
    }
    return next(fd, data, size, offset);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    static auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
    size_t size = 0;
    for (int i = 0; i < count; ++i)
        size += parts[i].iov_len;
    if (size > 0 && diskFull(fd, size)) {
        errno = ENOSPC;
        return -1;
    }
    return next(fd, parts, count);
}

}  // extern "C"
