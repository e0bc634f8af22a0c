// Atomic replacement and the modes of what the SDK writes: a failed write leaves the old contents
// and no temporary file; the SDK's folders and files are the user's alone whatever the umask.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/Directories.h"
#include "platform/Files.h"
#include "platform/URLSessionStore.h"
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

using namespace quarra;
using namespace quarra::test;
namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(FilesTest, WriteFailingHalfWayKeepsTheOldContentsAndLeavesNoTemporaryFile) {
    TempDir dir;
    ASSERT_EQ(files::writeAtomically(dir / "file", "old"), nullptr);
    auto store = URLSessionStore::open(dir / "store");
    ASSERT_TRUE(store);
    URLSessionStore::Record record;
    record.identifier = 7;
    record.description = "first";
    ASSERT_EQ(store->save(record), nullptr);
    auto storeFiles = namesIn(dir / "store");

    // The file-size limit makes a write fail part way, like a full disk. Both the limit and the
    // signal's handling are the process's, and the tests after this one write large files.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const sighandler_t handledBefore = signal(SIGXFSZ, SIG_IGN);
    struct Restore {
        rlimit limit;
        sighandler_t handler;
        ~Restore() {
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, handler);
        }
    } restore{before, handledBefore};
    rlimit limit{4096, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string big(64 * 1024, 'x');

    ErrorPtr error = files::writeAtomically(dir / "file", big);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), PosixErrorDomain);
    EXPECT_EQ(error->code(), EFBIG);
    EXPECT_EQ(readFile(dir / "file"), "old");

    record.description = big;
    EXPECT_NE(store->save(record), nullptr);
    EXPECT_EQ(namesIn(dir / "store"), storeFiles);
    auto records = store->load();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].description, "first");

    std::vector<std::string> expected{"file", "store"};
    EXPECT_EQ(namesIn(dir.path()), expected);
}

TEST(FilesTest, AtomicFileDroppedUncommittedLeavesNothingAndTemporaryNamesDiffer) {
    TempDir dir;
    {
        AtomicFile first(dir / "file");
        AtomicFile second(dir / "file");
        ASSERT_EQ(first.error(), nullptr);
        ASSERT_EQ(second.error(), nullptr);
        EXPECT_NE(first.temporaryPath(), second.temporaryPath());
        EXPECT_TRUE(files::isPartialFile(first.temporaryPath()));
        EXPECT_EQ(first.write("partial"), nullptr);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FilesTest, TheSDKsFoldersAndFilesAreTheUsersAlone) {
    umask(022);
    UserDefaults::standard().setString("value", "key");
    EXPECT_EQ(UserDefaults::standard().synchronize(), nullptr);
    EXPECT_EQ(modeOf(hostDataDirectory() / "Preferences.json"), 0600u);
    EXPECT_EQ(modeOf(hostDataDirectory()), 0700u);

    TempDir dir;
    ASSERT_EQ(files::createDirectories(dir / "a" / "b"), nullptr);
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
    ASSERT_EQ(files::writeAtomically(dir / "a" / "file", "x"), nullptr);
    EXPECT_EQ(modeOf(dir / "a" / "file"), 0600u);
    ASSERT_TRUE(URLSessionStore::open(dir / "sessions" / "store"));
    EXPECT_EQ(modeOf(dir / "sessions"), 0700u);
    EXPECT_EQ(modeOf(dir / "sessions" / "store"), 0700u);
}

// A state file read at launch may be anything a disk, a cleanup tool or a user left: the read
// ends, and missing, a link to nothing, not a file and too large are told apart.
TEST(FilesTest, ReadTellsMissingFromDamagedAndEndsOnAnything) {
    TempDir dir;
    writeFile(dir / "small", "state");
    fs::create_directory(dir / "folder");
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    writeFile(dir / "large", std::string(4096, 'x'));
    struct Case {
        const char* name;
        int code;  // 0: read
        std::uint64_t limit = files::StateFileSizeLimit;
    };
    for (const Case& c : {Case{"small", 0}, Case{"missing", ENOENT}, Case{"dangling", ENOLINK},
                          Case{"folder", EISDIR}, Case{"zero", EINVAL}, Case{"fifo", EINVAL},
                          Case{"large", EFBIG, 4095}, Case{"large", 0, 4096}}) {
        SCOPED_TRACE(c.name);
        auto text = files::read(dir / c.name, c.limit);
        if (c.code == 0) {
            EXPECT_TRUE(text.ok());
        } else {
            ASSERT_FALSE(text.ok());
            EXPECT_EQ(text.error()->code(), c.code) << text.error()->description();
        }
    }
}

// Every state file is opened through one open: what is not a regular file is refused at once,
// naming what was found, and a write never makes a file where a link points.
TEST(FilesTest, OpenRefusesWhatIsNotARegularFileAndNeverWritesThroughALink) {
    TempDir dir;
    writeFile(dir / "file", "state");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    using files::Access;
    using files::Links;
    struct Case {
        const char* name;
        Access access;
        Links links;
        int code;           // 0: opened
        const char* found;  // what the error says was there
    };
    for (const Case& c : {
             Case{"file", Access::ReadWrite, Links::Refuse, 0, ""},
             Case{"new", Access::Create, Links::Refuse, 0, ""},
             Case{"missing", Access::ReadWrite, Links::Follow, ENOENT, ""},
             Case{"link", Access::Read, Links::Follow, 0, ""},
             Case{"link", Access::Create, Links::Refuse, ELOOP, "a link"},
             Case{"dangling", Access::Create, Links::Follow, ENOLINK, "a link to nothing"},
             Case{"dangling", Access::Create, Links::Refuse, ENOLINK, "a link to nothing"},
             Case{"fifo", Access::Read, Links::Follow, EINVAL, "a named pipe"},
             Case{"fifo", Access::Create, Links::Refuse, EINVAL, "a named pipe"},
             Case{"folder", Access::Read, Links::Follow, EISDIR, "a folder"},
             Case{"folder", Access::Create, Links::Refuse, EISDIR, ""},
         }) {
        SCOPED_TRACE(c.name);
        auto fd = files::open(dir / c.name, c.access, c.links);
        if (c.code == 0) {
            ASSERT_TRUE(fd.ok()) << fd.error()->description();
            continue;
        }
        ASSERT_FALSE(fd.ok());
        EXPECT_EQ(fd.error()->code(), c.code) << fd.error()->description();
        const std::string text = fd.error()->localizedDescription();
        EXPECT_NE(text.find((dir / c.name).string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.found), std::string::npos) << text;
    }
    EXPECT_EQ(modeOf(dir / "new"), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "nowhere")));
    auto folder = files::openFolder(dir / "file");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error()->code(), ENOTDIR);
    EXPECT_TRUE(files::openFolder(dir / "folder").ok());
}

// A task record the store cannot read stays for a later load, a damaged one is set aside; the
// files of either stay, and their identifiers are never handed out again.
TEST(FilesTest, SessionStoreKeepsWhatItCannotReadAndSetsAsideWhatIsDamaged) {
    TempDir dir;
    fs::create_directory(dir / "7.json");
    writeFile(dir / "7.partial", "half");
    writeFile(dir / "8.json", "{\"identifier\": 8, \"kind\"");
    writeFile(dir / "8.download", "whole");
    writeFile(dir / "9.partial", "no record");
    auto store = URLSessionStore::open(dir.path());
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->load().empty());
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"7.json", "7.partial", "8.download",
                                                             "8.json.corrupt", "lock"}));
    EXPECT_GT(store->reserveIdentifier(), 8u);
}
