/*
 * Tests FileLock's refusals and its sense of which file it holds. Whatever is planted at the lock
 * path that is not a regular file, acquire fails with a POSIX code and a description naming both
 * the path and what was found, leaves the lock unheld and creates nothing where a link points.
 * After a successful acquire, heldAt stops reporting the lock once its file is removed or
 * replaced, and a second FileLock can then take the new file.
 */
#include "platform/FileLock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Whatever stands where a lock file belongs, it is never opened through a link nor taken for a
// lock file, and the error says where and what was found.
TEST(FileLock, OnlyARegularFileIsLockedAndNothingIsMadeThroughALink) {
    // Each case plants something at the lock path, perhaps aimed at a second path, and gives the
    // phrase and errno the error must carry.
    struct Case {
        const char* name;
        void (*place)(const fs::path& lock, const fs::path& target);
        const char* found;
        int code;
    } cases[] = {
        {"a link to nothing",
         [](const fs::path& lock, const fs::path& target) { fs::create_symlink(target, lock); },
         "a link to nothing", ENOLINK},
        {"a link to a file",
         [](const fs::path& lock, const fs::path& target) {
             // The target exists here, so the later check shows the link was refused without the
             // target being removed.
             test::writeFile(target, "");
             fs::create_symlink(target, lock);
         },
         "a link", ELOOP},
        {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); },
         "a folder", EISDIR},
        {"a named pipe",
         [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
         "a named pipe", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path lock = dir / "store.lock", target = dir / "elsewhere";
        // The comma operator plants first, then records whether the target exists, so a lock that
        // created it would be caught.
        const bool targetExisted = (c.place(lock, target), fs::exists(target));
        FileLock fileLock;
        // A zero wait makes acquire return at once instead of retrying.
        ErrorPtr error = fileLock.acquire(lock, std::chrono::milliseconds(0));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), PosixErrorDomain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_NE(error->description().find(lock.string()), std::string::npos)
            << error->description();
        EXPECT_NE(error->description().find(c.found), std::string::npos) << error->description();
        EXPECT_FALSE(fileLock.held());
        EXPECT_EQ(fs::exists(target), targetExisted);
    }
}

TEST(FileLock, KnowsWhenItsFileWasRemovedOrReplaced) {
    TempDir dir;
    const fs::path path = dir / "owner.lock";
    FileLock lock;
    // acquire returns a null ErrorPtr on success, so this asserts the lock was taken.
    ASSERT_FALSE(lock.acquire(path, std::chrono::milliseconds(0)));
    EXPECT_TRUE(lock.heldAt(path));
    fs::remove(path);
    EXPECT_FALSE(lock.heldAt(path));
    test::writeFile(path, "");
    // A new file at the same path is another file, so the old lock still does not count as held
    // there.
    EXPECT_FALSE(lock.heldAt(path));
    // Another lock of the new file is granted: the first holds the old one only.
    FileLock other;
    EXPECT_FALSE(other.acquire(path, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace quarra
