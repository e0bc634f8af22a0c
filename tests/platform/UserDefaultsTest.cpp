/*
 * Tests a store of values kept in a JSON file. Instances on one path share data only through the
 * disk: each setter or synchronize saves by merging the instance's own changes into what the file
 * holds, and reload or a new instance reads it back. Typed getters give none, zero or false for a
 * missing key or a value of another type. A corrupt, unreadable, oversized or half-written file
 * must never cost earlier data, and writes that fail stay in memory until a synchronize succeeds.
 * Each test works in its own TempDir, except the one on the process-wide standard instance.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "support/TestSupport.h"

using namespace quarra;
using namespace quarra::test;

TEST(UserDefaultsTest, ValuesSurviveAReloadAndTypedReadsRefuseOtherTypes) {
    TempDir dir;
    {
        UserDefaults defaults(dir / "prefs.json");
        // Setters take the value first and the key second, so this stores "alice" under "user".
        defaults.setString("alice", "user");
        defaults.setBool(true, "flag");
        // 2^40 is 1,099,511,627,776, beyond 32 bits, so the reload must keep the full 64-bit
        // integer.
        defaults.setInteger(1LL << 40, "big");
        defaults.setObject(Json{{"k", "v"}}, "dict");
        defaults.setString("gone", "temp");
        defaults.removeObjectForKey("temp");
    }
    // The first instance is gone, so this one can only know what was saved to disk.
    UserDefaults defaults(dir / "prefs.json");
    EXPECT_EQ(defaults.stringForKey("user"), "alice");
    EXPECT_TRUE(defaults.boolForKey("flag"));
    EXPECT_EQ(defaults.integerForKey("big"), 1LL << 40);
    EXPECT_EQ(defaults.dictionaryForKey("dict"), (Json{{"k", "v"}}));
    EXPECT_TRUE(defaults.objectForKey("temp").is_null());
    // Wrong types answer "none", never throw.
    EXPECT_EQ(defaults.stringForKey("flag"), std::nullopt);
    EXPECT_EQ(defaults.dictionaryForKey("user"), std::nullopt);
    // An integer read of a string answers 0, as a missing bool answers false below.
    EXPECT_EQ(defaults.integerForKey("user"), 0);
    EXPECT_FALSE(defaults.boolForKey("missing"));
}

TEST(UserDefaultsTest, CorruptFileStartsEmptyAndIsKeptAsideAtTheFirstWrite) {
    TempDir dir;
    writeFile(dir / "prefs.json", "{not json");
    UserDefaults defaults(dir / "prefs.json");
    EXPECT_TRUE(defaults.objectForKey("anything").is_null());
    // The bad text survives the read and is moved to "prefs.json.corrupt" only when this write
    // replaces the file.
    defaults.setBool(true, "fresh");
    EXPECT_EQ(readFile(dir / "prefs.json.corrupt"), "{not json");
    EXPECT_TRUE(UserDefaults(dir / "prefs.json").boolForKey("fresh"));
}

TEST(UserDefaultsTest, FailedWriteIsKeptAndRetriedBySynchronize) {
    TempDir dir;
    // A file where the folder should be makes every write fail.
    writeFile(dir / "blocked", "");
    UserDefaults defaults(dir / "blocked" / "prefs.json");
    defaults.setString("v", "k");
    // The failed save does not drop the value from memory.
    EXPECT_EQ(defaults.stringForKey("k"), "v");
    EXPECT_NE(defaults.synchronize(), nullptr);
    // With the blocking file gone, the folder can be made, so this synchronize saves the kept
    // value and the new instance below finds it.
    std::filesystem::remove(dir / "blocked");
    EXPECT_EQ(defaults.synchronize(), nullptr);
    EXPECT_EQ(UserDefaults(dir / "blocked" / "prefs.json").stringForKey("k"), "v");
}

TEST(UserDefaultsTest, AFileItsReaderWouldRefuseIsNeverWritten) {
    TempDir dir;
    UserDefaults defaults(dir / "prefs.json");
    defaults.setString("kept", "small");
    // A value of StateFileSizeLimit bytes, plus its key and quotes, makes the JSON larger than the
    // limit.
    defaults.setString(std::string(files::StateFileSizeLimit, 'x'), "huge");
    ErrorPtr refused = defaults.synchronize();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), EFBIG);
    EXPECT_NE(refused->description().find("prefs.json"), std::string::npos);
    // What is on disk is what was saved before, and can still be read.
    UserDefaults reader(dir / "prefs.json");
    EXPECT_FALSE(reader.readError());
    EXPECT_EQ(reader.stringForKey("small"), "kept");
    EXPECT_TRUE(reader.objectForKey("huge").is_null());
    // Without the oversized value the file fits again, and synchronize returns no error.
    defaults.removeObjectForKey("huge");
    EXPECT_FALSE(defaults.synchronize());
}

TEST(UserDefaultsTest, ConcurrentWritersLoseNothing) {
    TempDir dir;
    UserDefaults defaults(dir / "prefs.json");
    std::vector<std::thread> threads;
    // Four threads write 20 keys each, "t.i" holding i, so all 80 must be found after the reload.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                defaults.setInteger(i, std::to_string(t) + "." + std::to_string(i));
        });
    }
    for (auto& thread : threads)
        thread.join();
    UserDefaults reloaded(dir / "prefs.json");
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(reloaded.integerForKey(std::to_string(t) + "." + std::to_string(i)), i);
        }
    }
}

TEST(UserDefaultsTest, StandardDefaultsLiveInTheHostFolder) {
    // The write comes first so that the file exists when checked; it sits two folders below
    // sandbox()/data.
    UserDefaults::standard().setBool(true, "x");
    EXPECT_EQ(UserDefaults::standard().file().parent_path().parent_path(), sandbox() / "data");
    EXPECT_TRUE(std::filesystem::exists(UserDefaults::standard().file()));
}

// Two objects on one file stand for two processes of the host: each holds its own memory.
TEST(UserDefaultsTest, TwoProcessesNeverDropEachOthersKeys) {
    TempDir dir;
    UserDefaults first(dir / "prefs.json");
    UserDefaults second(dir / "prefs.json");
    first.setString("first", "a");
    second.setString("second", "b");
    first.setString("first", "c");
    second.setString("first", "b");  // its own change wins over what it read
    second.removeObjectForKey("c");  // and so does its removal
    UserDefaults reloaded(dir / "prefs.json");
    // Only first wrote "a", yet it survives second's later saves: a save merges into the file
    // rather than writing out the instance's whole memory.
    EXPECT_EQ(reloaded.objectForKey("a"), "first");
    EXPECT_EQ(reloaded.objectForKey("b"), "first");
    EXPECT_TRUE(reloaded.objectForKey("c").is_null());
    // What the other saved since is seen at the next save or reload.
    EXPECT_EQ(first.objectForKey("c"), "first");
    ASSERT_EQ(first.reload(), nullptr);
    EXPECT_EQ(first.objectForKey("b"), "first");
    EXPECT_TRUE(first.objectForKey("c").is_null());
}

TEST(UserDefaultsTest, AnUnreadableFileIsNeverWrittenOver) {
    TempDir dir;
    UserDefaults defaults(dir / "prefs.json");
    defaults.setString("k", "kept");
    // A folder in its place reads as an error, not as an empty file.
    std::filesystem::rename(dir / "prefs.json", dir / "saved.json");
    std::filesystem::create_directory(dir / "prefs.json");
    defaults.setString("n", "new");
    EXPECT_NE(defaults.synchronize(), nullptr);
    EXPECT_NE(defaults.reload(), nullptr);
    std::filesystem::remove(dir / "prefs.json");
    std::filesystem::rename(dir / "saved.json", dir / "prefs.json");
    // The file is readable again, so the pending "new" is merged with "kept" from disk.
    EXPECT_EQ(defaults.synchronize(), nullptr);
    UserDefaults reloaded(dir / "prefs.json");
    EXPECT_EQ(reloaded.objectForKey("kept"), "k");
    EXPECT_EQ(reloaded.objectForKey("new"), "n");
}

TEST(UserDefaultsTest, APartialFileOfAKilledSaveIsRemoved) {
    TempDir dir;
    UserDefaults defaults(dir / "prefs.json");
    defaults.setString("v", "k");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves a partial file and kills itself with SIGKILL, so no destructor or
        // cleanup of AtomicFile runs.
        AtomicFile file(dir / "prefs.json");
        (void)file.write(R"({"k": "half)");
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto partials = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            count += files::isPartialFile(entry.path());
        return count;
    };
    // Exactly one partial file was left by the killed save; the committed prefs.json is not
    // counted.
    ASSERT_EQ(partials(), 1);
    ASSERT_EQ(defaults.removeLeftoverPartialFiles(), nullptr);
    EXPECT_EQ(partials(), 0);
    // Removing the partial left the committed file as it was, still holding "v" under "k".
    EXPECT_EQ(UserDefaults(dir / "prefs.json").objectForKey("k"), "v");
}
