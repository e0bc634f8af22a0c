#pragma once
// An exclusive advisory lock (flock(2), or a byte-range lock of the whole file where the file
// system has no flock) on a lock file or a folder, held for the object's lifetime: serialises
// read-modify-write cycles of several processes on one store, or makes one of them the only one
// that works on it.
#include <chrono>
#include <filesystem>

#include "quarra/Error.h"

namespace quarra {

class FileLock {
  public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool held() const { return fd_ >= 0; }
    // Lets the lock go; it may be acquired again.
    void release();

    // Creates the file (mode 0600) when missing and waits up to `timeout` for the lock (a zero
    // timeout tries once). Null once held, also when it already was; a PosixErrorDomain error
    // (EWOULDBLOCK after the time-out) otherwise, after which it may be tried again. What is held
    // is the file at `path` when the lock was granted: one replaced meanwhile is locked anew. The
    // file is opened for reading and writing, as every file system's exclusive lock allows, and
    // never through a link: a link (even one to nothing) or anything but a regular file at `path`
    // is refused with an error naming the path and what is there.
    [[nodiscard]] ErrorPtr acquire(const std::filesystem::path& path,
                                   std::chrono::milliseconds timeout);
    // The same on an existing folder, which is not made. A lock on the folder itself cannot be
    // split by anything done to the files in it. A file system that grants an exclusive lock only
    // to a descriptor open for writing (NFS) has none for a folder: lockedOnlyForWriting() tells
    // its error.
    [[nodiscard]] ErrorPtr acquireFolder(const std::filesystem::path& path,
                                         std::chrono::milliseconds timeout);
    static bool lockedOnlyForWriting(const ErrorPtr& error);

    // Whether `path` still names what is held; false once it was removed or replaced, or when
    // nothing is held.
    bool heldAt(const std::filesystem::path& path) const;

  private:
    ErrorPtr acquire(const std::filesystem::path& path, int openFlags,
                     std::chrono::milliseconds timeout);

    int fd_ = -1;
};

}  // namespace quarra
