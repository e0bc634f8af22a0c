/*
 * Provides POSIX file helpers. They build errors in PosixErrorDomain with the strerror text, open
 * regular files and folders while telling links, pipes and devices apart in their errors, read
 * with a size limit and create folder chains. AtomicFile writes to a hidden temporary file beside
 * the destination, and commit() renames it over the destination. Temporary names carry
 * PartialFileMarker, and an optional journal entry records the writing process's id and the
 * temporary's path before the temporary exists, so sweepPartialFiles() can remove the leftovers of
 * processes that are gone. An AtomicFile is used by constructing it, checking error(), calling
 * write() as often as needed, then commit(); any failure or destruction discards the temporary and
 * the journal entry.
 */
#include "platform/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace quarra {

ErrorPtr posixError(int code, std::string_view what) {
    // The message reads "<what>: <strerror text>".
    return Error::make(PosixErrorDomain, code, std::string(what) + ": " + strerror(code));
}

std::optional<mode_t> posixPermissions(const Json& attributes) {
    if (!attributes.is_object()) {
        return std::nullopt;
    }
    auto it = attributes.find(FilePosixPermissionsKey);
    // A missing key or a value that is not an integer yields nullopt, so the caller keeps its own
    // default.
    if (it == attributes.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    // Masking keeps the permission bits plus setuid, setgid and sticky: 0100644 becomes 0644.
    return static_cast<mode_t>(it->get<std::int64_t>() & 07777);
}

namespace files {
namespace {

// Writes all of `data`, retrying short writes and interrupted calls.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short write advances past the bytes written, and the loop sends the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// What is at `path` when it is not what was looked for.
std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a link";
    return "a regular file";
}

// Why `path` could not be opened, `code` being open's errno: a link is told apart from the
// file it points to.
ErrorPtr openError(const std::filesystem::path& path, int code, Links links) {
    const std::string what = "cannot open " + path.string();
    struct stat link {};
    // O_NOFOLLOW on a link fails with ELOOP, and a link to a missing target fails with ENOENT, so
    // lstat is needed to see that a link is there.
    if ((code == ENOENT || code == ELOOP) && ::lstat(path.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
        struct stat target {};
        // The link's target is missing, so the error says so rather than reporting the link's own
        // path as absent.
        if (::stat(path.c_str(), &target) != 0 && errno == ENOENT)
            return posixError(ENOLINK, what + ", a link to nothing");
        if (code == ELOOP && links == Links::Refuse)
            return posixError(ELOOP, what + ", a link and not a regular file");
    }
    // Opened for writing, a folder fails before it can be looked at.
    if (code == EISDIR)
        return posixError(EISDIR, what + ", a folder and not a regular file");
    return posixError(code, what);
}

}  // namespace

Result<FileDescriptor> open(const std::filesystem::path& path, Access access, Links links,
                            mode_t mode) {
    // O_NONBLOCK keeps open() from hanging on a named pipe at the path; it is cleared again once
    // the file is known to be regular.
    const int flags = O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0) |
                      (access == Access::Read ? O_RDONLY : O_RDWR);
    FileDescriptor fd;
    // Made only where nothing is, not even a link (O_EXCL): one made by another process between
    // the two calls is opened as found.
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        fd = FileDescriptor(::open(path.c_str(), flags));
        if (fd)
            break;
        int code = errno;
        // Only Access::Create retries after ENOENT; every other failure is described and returned.
        if (code != ENOENT || access != Access::Create)
            return openError(path, code, links);
        // A dangling link also gives ENOENT, and it is reported as ENOLINK instead of creating a
        // file through it.
        if (ErrorPtr dangling = openError(path, code, links); dangling->code() == ENOLINK)
            return dangling;
        // O_EXCL fails with EEXIST when another process created the file in the meantime; the next
        // attempt then opens that file as found.
        fd = FileDescriptor(::open(path.c_str(), flags | O_CREAT | O_EXCL, mode));
        if (!fd && errno != EEXIST)
            return posixError(errno, "cannot create " + path.string());
    }
    // Eight rounds of vanishing and reappearing files end here with EEXIST.
    if (!fd)
        return posixError(EEXIST, "cannot open " + path.string() + ", replaced while opened");
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        return posixError(errno, "cannot open " + path.string());
    // A folder yields EISDIR, and any other non-regular file yields EINVAL, with the message
    // naming what was found.
    if (!S_ISREG(status.st_mode)) {
        return posixError(S_ISDIR(status.st_mode) ? EISDIR : EINVAL,
                          "cannot open " + path.string() + ", " + kindOf(status.st_mode) +
                              " and not a regular file");
    }
    // Writes to a regular file block as they always do.
    int statusFlags = ::fcntl(fd.get(), F_GETFL);
    if (statusFlags >= 0)
        (void)::fcntl(fd.get(), F_SETFL, statusFlags & ~O_NONBLOCK);
    return fd;
}

Result<FileDescriptor> openFolder(const std::filesystem::path& path, Links links) {
    // An empty path opens the current folder.
    FileDescriptor fd(::open(path.empty() ? "." : path.c_str(),
                             O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECTORY |
                                 (links == Links::Refuse ? O_NOFOLLOW : 0)));
    if (fd)
        return fd;
    int code = errno;
    struct stat found {};
    // stat follows links, so the message names what the path finally leads to (for example "a
    // regular file is there").
    if (code == ENOTDIR && ::stat(path.c_str(), &found) == 0)
        return posixError(ENOTDIR, "cannot open the folder " + path.string() + ", " +
                                       kindOf(found.st_mode) + " is there");
    return openError(path, code, links);
}

Result<std::string> read(const std::filesystem::path& path, std::uint64_t limit) {
    auto fd = open(path, Access::Read);
    if (!fd)
        return fd.error();
    struct stat status {};
    if (::fstat(fd->get(), &status) != 0)
        return posixError(errno, "cannot read " + path.string());
    // The size is checked before reading: with a limit of 1024, a 2000-byte file fails with EFBIG
    // without a byte being read.
    if (static_cast<std::uint64_t>(status.st_size) > limit)
        return posixError(EFBIG, "cannot read " + path.string());
    std::string contents;
    contents.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return posixError(errno, "cannot read " + path.string());
        }
        if (n == 0)
            break;
        // It may grow while it is read.
        if (contents.size() + static_cast<std::uint64_t>(n) > limit)
            return posixError(EFBIG, "cannot read " + path.string());
        contents.append(buffer, static_cast<size_t>(n));
    }
    return contents;
}

ErrorPtr writeAtomically(const std::filesystem::path& path, std::string_view contents,
                         mode_t mode) {
    // Any failure in write() or commit() discards the temporary, so the destination is either the
    // old contents or all of the new ones.
    AtomicFile file(path);
    if (file.error())
        return file.error();
    if (ErrorPtr error = file.write(contents))
        return error;
    return file.commit(mode);
}

bool isPartialFile(const std::filesystem::path& path) {
    // The marker may appear anywhere in the file name, not only as a prefix.
    return path.filename().string().find(PartialFileMarker) != std::string::npos;
}

std::size_t sweepPartialFiles(const std::filesystem::path& journal) {
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(journal, ec)) {
        // Unreadable entries and entries without a newline are left in place.
        auto text = read(entry.path());
        if (!text)
            continue;
        // "<pid>\n<path>"
        auto newline = text->find('\n');
        if (newline == std::string::npos)
            continue;
        // strtol stops at the newline; an entry whose pid does not parse gives 0, and such an
        // entry is swept.
        long pid = std::strtol(text->c_str(), nullptr, 10);
        std::filesystem::path partial = text->substr(newline + 1);
        // kill with signal 0 only probes for the process: success or EPERM (a process owned by
        // someone else) means it is still alive. An entry naming this process itself is swept too.
        if (pid > 0 && pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            continue;  // still being written
        // The partial file is removed only when its name carries the marker, so an entry that
        // points elsewhere removes nothing but itself.
        if (isPartialFile(partial) && ::unlink(partial.c_str()) == 0)
            ++removed;
        ::unlink(entry.path().c_str());
    }
    return removed;
}

// With of = "state.json", only names starting with "." + "state.json" + PartialFileMarker match;
// an empty of matches every partial file in the folder.
std::size_t removePartialFiles(const std::filesystem::path& folder, std::string_view of) {
    const std::string prefix =
        of.empty() ? std::string() : "." + std::string(of) + PartialFileMarker;
    std::size_t removed = 0;
    std::error_code ec;
    // A folder that cannot be listed leaves ec set, and the loop runs zero times, so the result is
    // 0.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (isPartialFile(entry.path()) && name.starts_with(prefix) &&
            ::unlink(entry.path().c_str()) == 0)
            ++removed;
    }
    return removed;
}

ErrorPtr createDirectories(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path partial;
    // For "/a/b", the mkdir calls run on "/a" and then "/a/b", and EEXIST is ignored at each step.
    for (const auto& part : path) {
        partial /= part;
        // The root has nothing to create, and mkdir on it would fail with something other than
        // EEXIST on some systems.
        if (partial.empty() || partial == partial.root_path())
            continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
            return posixError(errno, "cannot create folder " + partial.string());
        }
    }
    struct stat st {};
    // EEXIST could have come from a regular file, so a final stat checks that the path really is a
    // folder.
    if (::stat(path.c_str(), &st) != 0)
        return posixError(errno, "cannot create folder " + path.string());
    if (!S_ISDIR(st.st_mode))
        return posixError(ENOTDIR, "cannot create folder " + path.string());
    return nullptr;
}

}  // namespace files

namespace {

std::string randomSuffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device device;
    char text[32];
    // Eight hex digits from random_device, then four from a per-process counter, so two calls in
    // one process differ even if the random values repeat.
    std::snprintf(text, sizeof text, "%08x%04x", device(), counter++ & 0xffff);
    return text;
}

}  // namespace

AtomicFile::AtomicFile(std::filesystem::path destination,
                       std::optional<std::filesystem::path> journal)
    : destination_(std::move(destination)) {
    const std::filesystem::path folder = destination_.parent_path();
    // Each attempt takes a fresh suffix; only an EEXIST collision leads to another attempt.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string suffix = randomSuffix();
        // The temporary sits in the destination's own folder, because rename() only replaces a
        // file on the same file system.
        temporary_ = folder / ("." + destination_.filename().string() + PartialFileMarker + suffix);
        if (journal) {
            // Listed before it exists, so a crash at any point leaves nothing unlisted.
            journalEntry_ = *journal / suffix;
            // The journal entry is itself written atomically and durably, so it is complete on
            // disk before the temporary it names is created.
            AtomicFile entry(journalEntry_);
            ErrorPtr failure = entry.error();
            if (!failure)
                failure = entry.write(std::to_string(::getpid()) + "\n" + temporary_.string());
            if (!failure)
                failure = entry.commit(0600, /*durable=*/true);
            if (failure) {
                // On a journal failure, nothing has been created: the paths are cleared so
                // discard() removes nothing, and error_ keeps the cause for write() and commit().
                journalEntry_.clear();
                temporary_.clear();
                error_ = failure;
                return;
            }
        }
        fd_ = FileDescriptor(
            ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd_)
            return;
        int code = errno;
        // The journal entry for a temporary that was never created is removed before the next
        // suffix is tried.
        if (!journalEntry_.empty())
            ::unlink(journalEntry_.c_str());
        journalEntry_.clear();
        if (code != EEXIST) {
            error_ = posixError(code, "cannot create " + temporary_.string());
            temporary_.clear();
            return;
        }
    }
    error_ = posixError(EEXIST, "cannot create a temporary file beside " + destination_.string());
    temporary_.clear();
}

AtomicFile::~AtomicFile() {
    discard();
}

// Safe to call repeatedly, because each path is cleared after its unlink.
void AtomicFile::discard() {
    fd_ = FileDescriptor();
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
    temporary_.clear();
    if (!journalEntry_.empty())
        ::unlink(journalEntry_.c_str());
    journalEntry_.clear();
}

ErrorPtr AtomicFile::write(std::string_view data) {
    if (!fd_)
        return error_ ? error_ : posixError(EBADF, "cannot write " + destination_.string());
    if (!files::writeAll(fd_.get(), data)) {
        ErrorPtr failure = posixError(errno, "cannot write " + destination_.string());
        // A failed write drops the temporary, so a later commit() cannot rename a truncated file
        // into place.
        discard();
        return failure;
    }
    return nullptr;
}

ErrorPtr AtomicFile::commit(std::optional<mode_t> mode, bool durable) {
    if (!fd_)
        return error_ ? error_ : posixError(EBADF, "cannot write " + destination_.string());
    if (!mode) {
        struct stat existing {};
        // Without an explicit mode, the destination's current permission bits are kept, and a new
        // destination gets 0600.
        mode = ::stat(destination_.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0600;
    }
    // fchmod, not the open mode: the umask must neither widen nor narrow what was asked.
    bool ok = ::fchmod(fd_.get(), *mode) == 0 && (!durable || ::fsync(fd_.get()) == 0);
    // errno is saved here because close() below may overwrite it.
    int code = errno;
    // A close error counts only when the earlier steps succeeded, so the first failure's code is
    // the one reported.
    if (::close(fd_.release()) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (ok && ::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        discard();
        return posixError(code, "cannot write " + destination_.string());
    }
    // The temporary's name no longer exists after the rename; clearing it keeps discard() from
    // unlinking whatever later takes that name.
    temporary_.clear();
    if (durable) {
        // The rename itself is durable only once the folder is synced.
        std::filesystem::path folder = destination_.parent_path();
        auto dir = files::openFolder(folder);
        ErrorPtr unsynced = !dir ? dir.error()
                            : ::fsync(dir->get()) != 0
                                ? posixError(errno, "cannot sync the folder of " +
                                                        destination_.string())
                                : nullptr;
        // The rename has already taken effect at this point; discard() now removes only the
        // journal entry, and the error reports that durability is not assured.
        if (unsynced) {
            discard();
            return unsynced;
        }
    }
    // Only the journal entry is left to remove.
    discard();  // the journal entry
    return nullptr;
}

}  // namespace quarra
