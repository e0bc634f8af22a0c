/*
 * Exercises the Keychain facade over both of its stores: a JSON file kept at mode 0600, and a
 * Secret Service keyring reached through one shared test session. The parameterized fixture runs
 * the same checks on each kind: add, find, update and delete, reads of an unreadable store, lock
 * time-outs, concurrent writers and injected failures. The plain tests cover four more areas:
 * corrupt or misplaced key files, how Keychain::standardStore chooses a store from
 * QUARRA_KEYCHAIN, the session bus and marker files, recovery after the keyring restarts, and
 * leftovers of a killed write. Throughout, a store that cannot be read yields
 * KeychainReadFailedError and is never written over. Tests that change the environment finish by
 * setting QUARRA_KEYCHAIN to "file" and putting the saved bus address back.
 */
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/Directories.h"
#include "platform/Files.h"
#include "platform/Keychain.h"
#include "platform/SecretServiceKeychainStore.h"
#include "quarra/Bundle.h"
#include "support/FailingKeychainStore.h"
#include "support/SecretServiceSession.h"
#include "support/TestSupport.h"

using namespace quarra;
using namespace quarra::test;

namespace {

// The generic field copies the service, so an item read back can be compared whole against one
// built here, and a later check can see that an update left generic alone.
KeychainItem item(std::string service, std::string account, std::string data) {
    KeychainItem i;
    i.service = std::move(service);
    i.account = std::move(account);
    i.generic = i.service;
    i.data = toBytes(data);
    return i;
}

// Sets only the service on a default-constructed query; every other field keeps its default value.
KeychainQuery byService(std::string service) {
    KeychainQuery query;
    query.service = std::move(service);
    return query;
}

// Masks st_mode with 0777, so the result holds only the permission bits and compares directly with
// 0600 or 0700. A failed stat records a test failure and returns 0 from the zeroed struct.
mode_t fileModeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

}  // namespace

// The tests below run on both stores: the 0600 file and a private Secret Service.
enum class StoreKind { File, SecretService };

class KeychainStores : public testing::TestWithParam<StoreKind> {
  protected:
    // The keyring variant needs the shared session. If it did not come up, the test stops here
    // with the session's own failure text rather than failing later inside the store.
    void SetUp() override {
        if (GetParam() == StoreKind::SecretService) {
            SecretServiceSession& session = SecretServiceSession::shared();
            ASSERT_TRUE(session.ok()) << session.failure();
        }
    }
    // makeUnreadable locks the shared keyring. Unlocking after every keyring test keeps a locked
    // keyring from making later tests fail their reads. An empty string means the unlock
    // succeeded.
    void TearDown() override {
        if (GetParam() == StoreKind::SecretService) {
            EXPECT_EQ(SecretServiceSession::shared().unlock(), "");
        }
    }
    bool onFile() const { return GetParam() == StoreKind::File; }

    // A store over the same items each time: the file, or this test's own name in the keyring.
    std::shared_ptr<KeychainStore> makeStore(
        std::chrono::milliseconds lockTimeout = std::chrono::seconds(10)) {
        // Both kinds take the same lock timeout, defaulting to ten seconds. The keyring store is
        // given the key file's path plus ".lock" as its lock file, so for either kind a test can
        // flock that same path itself.
        if (onFile())
            return std::make_shared<FileKeychainStore>(file, lockTimeout);
        return std::make_shared<SecretServiceKeychainStore>(name, file.string() + ".lock",
                                                            lockTimeout);
    }
    // What makes a store unreadable: a torn file; a locked keyring whose unlock prompt is
    // dismissed (the test bus has no prompter).
    void makeUnreadable() {
        if (onFile()) {
            // Keeping only the first 10 bytes leaves a truncated JSON text, which the file store
            // can no longer parse.
            writeFile(file, readFile(file).substr(0, 10));
        } else {
            // Locking is enough here: the store's unlock request gets no answer on the test bus,
            // so reads cannot succeed.
            ASSERT_EQ(SecretServiceSession::shared().lock(), "");
        }
    }

    TempDir dir;
    // The "keys" folder does not exist beforehand, so adding an item must create it. The mode
    // check at the end expects 0700 on that folder.
    const std::filesystem::path file = dir / "keys" / "host.json";
    // The test name plus the process id keeps each test's keyring items apart from other tests and
    // other runs, since keyring items outlive the TempDir.
    const std::string name = std::string("test.") +
                             testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
                             std::to_string(::getpid());
};

// The empty prefix and the name generator give test names that end in /File or /SecretService.
INSTANTIATE_TEST_SUITE_P(, KeychainStores,
                         testing::Values(StoreKind::File, StoreKind::SecretService),
                         [](const auto& info) {
                             return info.param == StoreKind::File ? "File" : "SecretService";
                         });

TEST_P(KeychainStores, ItemsAddFindUpdateAndDelete) {
    Keychain keychain(makeStore());

    // On an empty store the lookup succeeds and holds no item; this is the "no item" answer that
    // later tests contrast with an error.
    EXPECT_EQ(keychain.copyMatching(byService("s")), std::nullopt);
    ASSERT_EQ(keychain.add(item("s", "alice", "secret")), nullptr);
    // A second add with the same service and account is a duplicate even though its data differs.
    EXPECT_TRUE(
        isKeychainError(keychain.add(item("s", "alice", "again")), KeychainDuplicateItemError));
    ASSERT_EQ(keychain.add(item("s", "bob", "other")), nullptr);

    KeychainQuery alice = byService("s");
    alice.account = "alice";
    auto found = keychain.copyMatching(alice);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(toString((*found)->data), "secret");

    KeychainChanges changes;
    // Nine bytes with a NUL in the middle show that data is stored as bytes and not cut off at the
    // NUL.
    changes.data = toBytes(std::string("new\0bytes", 9));
    changes.label = "label";
    // update returns how many items it changed; here exactly one item matches both service and
    // account.
    ASSERT_EQ(keychain.update(alice, changes), 1u);
    // A second object on the same store sees the change: nothing is cached in memory.
    Keychain reopened(makeStore());
    found = reopened.copyMatching(alice);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->data, toBytes(std::string("new\0bytes", 9)));
    EXPECT_EQ((*found)->label, "label");
    // The changes did not name generic, so it keeps the value item() copied from the service.
    EXPECT_EQ((*found)->generic, "s");

    auto all = keychain.copyAllMatching(byService("s"));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].account, "alice") << "in the order they were added";
    EXPECT_EQ((*all)[1].account, "bob");
    KeychainQuery prefixed;
    // The predicate matches only bob. remove then returns 1, a repeat returns 0, and an update
    // that matches nothing returns 0 rather than an error.
    prefixed.where = [](const KeychainItem& i) { return i.account.starts_with("b"); };
    ASSERT_EQ(keychain.remove(prefixed), 1u);
    EXPECT_EQ(keychain.remove(prefixed), 0u);
    EXPECT_EQ(keychain.update(prefixed, changes), 0u);
    // A default query has no conditions, so it matches every item.
    all = keychain.copyAllMatching(KeychainQuery{});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u);

    // Changing what names an item moves it; nothing is left under the old name.
    KeychainChanges rename;
    rename.account = "carol";
    ASSERT_EQ(keychain.update(alice, rename), 1u);
    // Both the rename and this lookup go through separate store objects, so the change must have
    // reached the store itself.
    EXPECT_EQ(reopened.copyMatching(alice), std::nullopt);
    all = reopened.copyAllMatching(KeychainQuery{});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].account, "carol");

    if (onFile()) {
        // The permission checks apply only to the file kind; the keyring has no files to inspect.
        EXPECT_EQ(fileModeOf(file), 0600u);
        EXPECT_EQ(fileModeOf(file.parent_path()), 0700u);
    }
}

TEST_P(KeychainStores, UnreadableStoreIsAnErrorNeverNoItemAndIsNotWritten) {
    Keychain keychain(makeStore());
    ASSERT_EQ(keychain.add(item("s", "a", "v")), nullptr);
    makeUnreadable();

    EXPECT_TRUE(
        isKeychainError(keychain.copyMatching(byService("s")).error(), KeychainReadFailedError));
    // Even a service that was never stored gives an error, because an unreadable store cannot show
    // that an item is absent.
    EXPECT_TRUE(isKeychainError(keychain.copyMatching(byService("missing")).error(),
                                KeychainReadFailedError));
    // A write must not replace what it could not read.
    EXPECT_TRUE(isKeychainError(keychain.add(item("t", "a", "v")), KeychainReadFailedError));
    EXPECT_TRUE(isKeychainError(keychain.remove(byService("s")).error(), KeychainReadFailedError));

    // Only on the keyring can the failed add and remove be shown to have left nothing behind.
    // After unlocking, exactly the original item remains.
    if (!onFile()) {
        ASSERT_EQ(SecretServiceSession::shared().unlock(), "");
        auto all = keychain.copyAllMatching(KeychainQuery{});
        ASSERT_TRUE(all);
        ASSERT_EQ(all->size(), 1u);
        EXPECT_EQ((*all)[0], item("s", "a", "v"));
    }
}

TEST(KeychainTest, CorruptFileIsAnErrorNeverNoItem) {
    TempDir dir;
    const auto file = dir / "host.json";
    Keychain keychain(std::make_shared<FileKeychainStore>(file));
    ASSERT_EQ(keychain.add(item("s", "a", "v")), nullptr);

    // Four contents that must all fail to read: broken syntax, a number where a string belongs, a
    // data value the store cannot read, and an array in place of the top-level object.
    for (const std::string& bad :
         {std::string("{broken"), std::string(R"({"items": [{"service": 5}]})"),
          std::string(R"({"items": [{"data": "%%%"}]})"), std::string("[]")}) {
        writeFile(file, bad);
        EXPECT_TRUE(
            isKeychainError(keychain.copyMatching(byService("s")).error(), KeychainReadFailedError))
            << bad;
        EXPECT_TRUE(isKeychainError(keychain.add(item("t", "a", "v")), KeychainReadFailedError));
        // The failed add left the bad bytes exactly as they were.
        EXPECT_EQ(readFile(file), bad);
    }
    // A folder in place of the file cannot be read either, nor a device.
    std::filesystem::remove(file);
    // A directory at the key file's path.
    std::filesystem::create_directory(file);
    EXPECT_TRUE(
        isKeychainError(keychain.copyMatching(byService("s")).error(), KeychainReadFailedError));
    std::filesystem::remove(file);
    // A link to a device that yields zeros without end.
    std::filesystem::create_symlink("/dev/zero", file);
    EXPECT_TRUE(
        isKeychainError(keychain.copyMatching(byService("s")).error(), KeychainReadFailedError));
    // A link to nothing is not an empty keychain: a new secret written through it would leave
    // the user's files encrypted under a key that is gone.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(dir / "elsewhere.json", file);
    EXPECT_TRUE(
        isKeychainError(keychain.copyMatching(byService("s")).error(), KeychainReadFailedError));
    EXPECT_TRUE(isKeychainError(keychain.add(item("t", "a", "v")), KeychainReadFailedError));
    // Writing through the dangling link would have created its target; the add was refused, so the
    // target does not exist and the link is still in place.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.json"));
    EXPECT_TRUE(std::filesystem::is_symlink(file));
}

TEST_P(KeychainStores, StoreLockedByAnotherHolderTimesOutAsReadFailure) {
    // With a 100 ms timeout, the wait for a lock held elsewhere ends quickly.
    Keychain keychain(makeStore(std::chrono::milliseconds(100)));
    ASSERT_EQ(keychain.add(item("s", "a", "v")), nullptr);

    // The add above left the lock file in place for both kinds. O_RDWR without O_CREAT makes this
    // open fail if the lock file were missing.
    int fd = ::open((file.string() + ".lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // flock locks taken through separate open() calls conflict even within one process. This
    // exclusive lock therefore blocks the store until its timeout, and the read then reports a
    // read failure, not "no item".
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_TRUE(
        isKeychainError(keychain.copyMatching(byService("s")).error(), KeychainReadFailedError));
    ::close(fd);
    // Once close releases the lock, the same Keychain reads normally again.
    EXPECT_TRUE(keychain.copyMatching(byService("s")));
}

TEST_P(KeychainStores, WritersInSeveralThreadsAndProcessesLoseNoItem) {
    // The file store is shared with a child process. Keyring clients do not survive a fork, so
    // there a store object of its own per thread stands in for the other process: only the lock
    // file orders them.
    const int perWriter = onFile() ? 25 : 8;
    auto addMany = [&](const std::string& prefix) {
        Keychain keychain(makeStore());
        for (int i = 0; i < perWriter; ++i) {
            // Each item has its own service name under the writer's prefix, so no add can be a
            // duplicate. Any error ends that writer with false.
            if (keychain.add(item(prefix + std::to_string(i), "", "x")))
                return false;
        }
        return true;
    };
    pid_t child = -1;
    if (onFile()) {
        // The fork happens before any thread starts, so the child copies a single-threaded
        // process.
        child = ::fork();
        ASSERT_GE(child, 0);
        // _exit skips the atexit handlers and test framework state that the child inherited from
        // the parent.
        if (child == 0)
            _exit(addMany("child") ? 0 : 1);
    }
    std::thread a([&] { EXPECT_TRUE(addMany("a")); });
    std::thread b([&] { EXPECT_TRUE(addMany("b")); });
    // Thread c writes only on the keyring, where it stands in for the child process.
    std::thread c([&] {
        if (!onFile()) {
            EXPECT_TRUE(addMany("c"));
        }
    });
    a.join();
    b.join();
    c.join();
    if (child > 0) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child's exit status carries its addMany result: 0 means every add succeeded.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    Keychain keychain(makeStore());
    auto all = keychain.copyAllMatching(KeychainQuery{});
    ASSERT_TRUE(all);
    // Any lost update, such as one writer's save overwriting another's, would leave fewer than 3 ×
    // perWriter items.
    EXPECT_EQ(all->size(), 3u * perWriter);
}

TEST(KeychainTest, SecretServiceItemsOfAnotherHostAreNotSeen) {
    ASSERT_TRUE(SecretServiceSession::shared().ok()) << SecretServiceSession::shared().failure();
    TempDir dir;
    Keychain mine(
        std::make_shared<SecretServiceKeychainStore>("com.example.mine", dir / "mine.lock"));
    Keychain theirs(
        std::make_shared<SecretServiceKeychainStore>("com.example.theirs", dir / "theirs.lock"));
    ASSERT_EQ(mine.add(item("s", "a", "mine")), nullptr);
    // Stores with different host names share one keyring but do not see each other's items.
    EXPECT_EQ(theirs.copyMatching(byService("s")), std::nullopt);
    ASSERT_EQ(theirs.add(item("s", "a", "theirs")), nullptr);
    // Removing everything through theirs removes only its own item; mine's item is still found
    // below.
    EXPECT_EQ(theirs.remove(KeychainQuery{}), 1u);
    auto found = mine.copyMatching(byService("s"));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(toString((*found)->data), "mine");
}

TEST(KeychainTest, UnlockPromptLeftUnansweredIsAReadFailure) {
    SecretServiceSession& session = SecretServiceSession::shared();
    ASSERT_TRUE(session.ok()) << session.failure();
    TempDir dir;
    // The fourth argument is the time to wait for an unlock. The lock timeout stays at ten
    // seconds.
    auto store = [&](std::chrono::milliseconds unlockTimeout) {
        return std::make_shared<SecretServiceKeychainStore>(
            "test.unanswered", dir / "lock", std::chrono::seconds(10), unlockTimeout);
    };
    // This keychain is used only while the keyring is unlocked, so its 60 s unlock wait never
    // comes into play.
    Keychain keychain(store(std::chrono::seconds(60)));
    ASSERT_EQ(keychain.add(item("s", "a", "v")), nullptr);
    ASSERT_EQ(session.lock(), "");
    {
        SecretServiceSession::SilentPrompter prompter;
        // An empty failure string means the prompter was set up.
        ASSERT_EQ(prompter.failure(), "");
        // Whatever the time-out, waiting on a prompt nobody answers ends as unreadable.
        Keychain impatient(store(std::chrono::milliseconds(300)));
        // The 300 ms unlock wait runs out, and the result is a read failure even for a service
        // that was never stored.
        EXPECT_TRUE(isKeychainError(impatient.copyMatching(byService("missing")).error(),
                                    KeychainReadFailedError));
        EXPECT_TRUE(isKeychainError(impatient.add(item("t", "a", "v")), KeychainReadFailedError));
    }
    // After the prompter's scope ends, unlocking shows the refused add wrote nothing: only the
    // first item is there.
    ASSERT_EQ(session.unlock(), "");
    auto all = keychain.copyAllMatching(KeychainQuery{});
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0], item("s", "a", "v"));
}

// A desktop session restarts a keyring daemon that crashed; a host that keeps running must find
// the new one, through reads and writes alike, without being restarted itself.
TEST(KeychainTest, AKeyringRestartedUnderARunningHostAnswersAgain) {
    SecretServiceSession& session = SecretServiceSession::shared();
    ASSERT_TRUE(session.ok()) << session.failure();
    TempDir dir;
    Keychain keychain(std::make_shared<SecretServiceKeychainStore>("test.restarted", dir / "lock"));
    ASSERT_EQ(keychain.add(item("s", "a", "v")), nullptr);

    // The same Keychain object, created before the restart, must reach the new keyring daemon on
    // its very next call, a read.
    ASSERT_EQ(session.restartKeyring(), "");
    auto found = keychain.copyMatching(byService("s"));
    ASSERT_TRUE(found) << found.error()->description();
    ASSERT_TRUE(*found);
    EXPECT_EQ(toString((*found)->data), "v");

    // After a second restart, the first call is a write, covering the write path as well.
    ASSERT_EQ(session.restartKeyring(), "");
    ASSERT_EQ(keychain.add(item("t", "a", "w")), nullptr);
    auto all = keychain.copyAllMatching(KeychainQuery{});
    ASSERT_TRUE(all) << all.error()->description();
    EXPECT_EQ(all->size(), 2u);
    // The removal also cleans up both items from the shared keyring.
    EXPECT_EQ(keychain.remove(KeychainQuery{}), 2u);
}

TEST(KeychainTest, StandardStoreIsTheSecretServiceWhenOneAnswersUnlessForced) {
    // Each case gives the forced value, whether a bus address is set, and whether a keyring store
    // is expected. Unset picks the keyring only when a bus exists; "file" always gives the file;
    // "secret-service" gives the keyring even without a bus; an unknown value such as "other"
    // falls back to the unforced choice.
    struct Case {
        const char* forced;  // QUARRA_KEYCHAIN, or none
        bool sessionBus;
        bool secretService;
    } cases[] = {
        {nullptr, true, true},          {nullptr, false, false},         {"file", true, false},
        {"secret-service", true, true}, {"secret-service", false, true}, {"other", true, true},
    };
    ASSERT_TRUE(SecretServiceSession::shared().ok()) << SecretServiceSession::shared().failure();
    // The saved address is restored in each case that has a bus, and again after the loop.
    const std::string address = getenv("DBUS_SESSION_BUS_ADDRESS");
    // The bus a desktop session keeps in its runtime folder must not count here.
    unsetenv("XDG_RUNTIME_DIR");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.forced ? c.forced : "(unset)") +
                     (c.sessionBus ? " with a bus" : " without a bus"));
        if (c.forced)
            setenv("QUARRA_KEYCHAIN", c.forced, 1);
        else
            unsetenv("QUARRA_KEYCHAIN");
        if (c.sessionBus)
            setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        auto store = Keychain::standardStore();
        // The store's dynamic type tells which kind standardStore chose.
        EXPECT_EQ(std::dynamic_pointer_cast<SecretServiceKeychainStore>(store) != nullptr,
                  c.secretService);
    }
    // Leaves the bus address and the "file" setting in place for the tests that follow.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("QUARRA_KEYCHAIN", "file", 1);
}

TEST(KeychainTest, AnInstallationKeepsTheStoreThatHoldsItsSecrets) {
    ASSERT_TRUE(SecretServiceSession::shared().ok()) << SecretServiceSession::shared().failure();
    const std::string address = getenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("QUARRA_KEYCHAIN");
    auto busUp = [&](bool up) {
        if (up)
            setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    };
    // In this folder a host's keyring marker is named host plus ".secret-service", and its file
    // store host plus ".json".
    const auto folder = dataHomeDirectory() / "keychains";
    const std::string keyringHost = "com.example.keyring-" + std::to_string(getpid());
    const std::string fileHost = "com.example.file-" + std::to_string(getpid());

    // Once the Secret Service held the secrets, its absence is an error, never the file store.
    Bundle::setMainBundle(keyringHost);
    ASSERT_EQ(Keychain(Keychain::standardStore()).add(item("s", "a", "v")), nullptr);
    // The first write through the keyring leaves a marker file with mode 0600.
    EXPECT_EQ(fileModeOf(folder / (keyringHost + ".secret-service")), 0600u);
    busUp(false);
    // With the bus gone, the marker keeps standardStore on the keyring. Reads and writes then fail
    // and say the keyring is unavailable, rather than starting an empty file store.
    Keychain orphaned(Keychain::standardStore());
    auto read = orphaned.copyMatching(byService("s"));
    ASSERT_FALSE(read);
    EXPECT_TRUE(isKeychainError(read.error(), KeychainReadFailedError));
    EXPECT_NE(read.error()->localizedDescription().find("The keyring is unavailable"),
              std::string::npos);
    EXPECT_TRUE(isKeychainError(orphaned.add(item("t", "a", "v")), KeychainReadFailedError));
    // The refused add created no JSON file beside the marker.
    EXPECT_FALSE(std::filesystem::exists(folder / (keyringHost + ".json")));
    busUp(true);
    auto back = Keychain(Keychain::standardStore()).copyMatching(byService("s"));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->data, toBytes("v"));

    // Once the file held them, a Secret Service that turns up later does not take over.
    Bundle::setMainBundle(fileHost);
    busUp(false);
    // With no bus, the add goes to a new file store.
    ASSERT_EQ(Keychain(Keychain::standardStore()).add(item("s", "a", "v")), nullptr);
    busUp(true);
    // When the bus returns, the existing file keeps this host on the file store, and no marker is
    // written.
    EXPECT_TRUE(std::dynamic_pointer_cast<FileKeychainStore>(Keychain::standardStore()));
    EXPECT_FALSE(std::filesystem::exists(folder / (fileHost + ".secret-service")));

    setenv("QUARRA_KEYCHAIN", "file", 1);
}

// Where the secrets may be elsewhere, no store starts afresh with a new file key: the choice
// stays with the Secret Service (which says it is unavailable until it answers), or is refused.
TEST(KeychainTest, NoNewFileKeyWhileTheSecretServiceMayHoldTheSecrets) {
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    // The bus may have been unset to begin with; the optional records that, so the address is put
    // back only if there was one.
    const std::optional<std::string> address = bus ? std::optional<std::string>(bus) : std::nullopt;
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no Secret Service answers
    TempDir data;
    const auto folder = dataHomeDirectory() / "keychains";
    std::filesystem::create_directories(folder);
    // A marker that links to its own path plus ".gone", which never exists.
    auto danglingLink = [](const std::filesystem::path& marker) {
        std::filesystem::create_symlink(marker.string() + ".gone", marker);
    };
    auto plainMarker = [](const std::filesystem::path& marker) {
        writeFile(marker, "secret-service\n");
    };
    enum Outcome { NewFile, SecretService, Refused };
    // Traced through the table: nothing anywhere gives a new file. Sealed user data alone, a
    // dangling marker or an unreadable name keeps the keyring. Forcing "file" is refused beside
    // any marker or an unreadable name, and succeeds only when there is no marker at all.
    struct Case {
        const char* name;
        const char* forced;
        std::function<void(const std::filesystem::path& marker)> arrange;
        bool dependentData;
        bool unreadableName;  // a host name too long for a file name: no path can be looked at
        Outcome outcome;
    } cases[] = {
        {"a new installation: the users' folder is empty", nullptr, nullptr, false, false, NewFile},
        {"the users' data without marker or file", nullptr, nullptr, true, false, SecretService},
        {"a dangling link as the marker", nullptr, danglingLink, false, false, SecretService},
        {"a marker that cannot be looked at", nullptr, nullptr, false, true, SecretService},
        {"the file forced beside a marker", "file", plainMarker, false, false, Refused},
        {"the file forced beside a dangling marker", "file", danglingLink, true, false, Refused},
        {"the file forced without a marker", "file", nullptr, true, false, NewFile},
        {"the file forced beside a marker that cannot be looked at", "file", nullptr, false, true,
         Refused},
    };
    // n is incremented while the host name is built, so case 0 gets a host ending "-0" and the
    // users folder "1". Each case has its own host and its own folder.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string host = "com.example.choice-" + std::to_string(getpid()) + "-" +
                                 std::to_string(n++) +
                                 (c.unreadableName ? std::string(300, 'x') : std::string());
        Bundle::setMainBundle(host);
        const auto marker = folder / (host + ".secret-service");
        const auto file = folder / (host + ".json");
        if (c.arrange)
            c.arrange(marker);
        const auto users = data / std::to_string(n);
        std::filesystem::create_directories(users);
        // A sealed file in the users folder stands for data that may depend on a key held
        // elsewhere.
        if (c.dependentData)
            writeFile(users / "alice.sealed", "ciphertext");
        // Each call replaces the previous case's dependent folders.
        Keychain::setDependentData({users});
        if (c.forced)
            setenv("QUARRA_KEYCHAIN", c.forced, 1);
        else
            unsetenv("QUARRA_KEYCHAIN");

        auto store = Keychain::standardStore();
        EXPECT_EQ(std::dynamic_pointer_cast<FileKeychainStore>(store) != nullptr,
                  c.outcome == NewFile);
        EXPECT_EQ(std::dynamic_pointer_cast<SecretServiceKeychainStore>(store) != nullptr,
                  c.outcome == SecretService);
        Keychain keychain(store);
        auto read = keychain.copyMatching(byService("s"));
        if (c.outcome == NewFile) {
            // A new file store must read as empty without an error. Nothing more is checked in
            // this case.
            EXPECT_TRUE(read);
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_TRUE(isKeychainError(read.error(), KeychainReadFailedError));
        const std::string said = read.error()->localizedDescription();
        // (A name too long for a file fails the lock file first.)
        if (!c.unreadableName) {
            EXPECT_NE(said.find("The keyring is unavailable"), std::string::npos) << said;
        }
        if (c.outcome == Refused) {
            // Only what is known: a marker that cannot be looked at may not be there at all.
            EXPECT_NE(said.find(c.unreadableName ? "marks a Secret Service cannot be told"
                                                 : "keeps its secrets in the Secret Service"),
                      std::string::npos)
                << said;
        }
        // The add is refused too, and no JSON file appears. The error_code overload of exists lets
        // the over-long name fail quietly instead of throwing.
        EXPECT_TRUE(isKeychainError(keychain.add(item("s", "a", "v")), KeychainReadFailedError));
        std::error_code unreadable;
        EXPECT_FALSE(std::filesystem::exists(file, unreadable));
    }
    // Clears the dependent folders so later tests start without them.
    Keychain::setDependentData({});
    if (address)
        setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    setenv("QUARRA_KEYCHAIN", "file", 1);
}

TEST_P(KeychainStores, StoreFailuresReachTheCallerAndChangeNothing) {
    Keychain keychain(makeStore());
    // The wrapper forwards to the real store until its failing mode says otherwise.
    auto failing = std::make_shared<FailingKeychainStore>(keychain.store());
    keychain.setStore(failing);

    failing->failing = FailingKeychainStore::Writes;
    // A failed write reaches the caller as a write error, and the following lookup shows nothing
    // was stored.
    EXPECT_TRUE(isKeychainError(keychain.add(item("s", "a", "v")), KeychainWriteFailedError));
    failing->failing = FailingKeychainStore::None;
    EXPECT_EQ(keychain.copyMatching(byService("s")), std::nullopt);
    ASSERT_EQ(keychain.add(item("s", "a", "v")), nullptr);
    failing->failing = FailingKeychainStore::Everything;
    // When everything fails, the read reports a read failure, not "no item".
    EXPECT_TRUE(
        isKeychainError(keychain.copyMatching(byService("s")).error(), KeychainReadFailedError));
    failing->failing = FailingKeychainStore::None;
    EXPECT_TRUE(keychain.copyMatching(byService("s")));
}

TEST(KeychainTest, ACopyOfTheSecretsThatAKilledWriteLeftIsGoneAtTheNextUse) {
    TempDir dir;
    const auto file = dir / "host.json";
    {
        Keychain keychain(std::make_shared<FileKeychainStore>(file));
        ASSERT_EQ(keychain.add(item("session", "alice", "old secret")), nullptr);
    }
    // The writer dies after the new version is written beside the file, before it replaces it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new contents go to a partial file beside the target. SIGKILL ends the child before
        // the replace, and no destructor or cleanup runs.
        AtomicFile copy(file);
        (void)copy.write(R"({"version": 1, "items": [{"data": "bmV3IHNlY3JldA=="}]})");
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Lists the entries in the folder that files::isPartialFile recognises as unfinished writes.
    auto copies = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (files::isPartialFile(entry.path()))
                names.push_back(entry.path().filename().string());
        }
        return names;
    };
    // The killed write left exactly one partial copy.
    ASSERT_EQ(copies().size(), 1u);
    // The next launch's first look at its keychain.
    Keychain keychain(std::make_shared<FileKeychainStore>(file));
    auto found = keychain.copyMatching(byService("session"));
    ASSERT_TRUE(found);
    // The first read by a new store removed the leftover copy.
    EXPECT_EQ(copies(), std::vector<std::string>());
}

namespace {

// A lock file this user may not open, in a keychain folder it may write: the error says so, and
// never that the folder is read-only (nor does a change read past the lock). Root opens any file,
// so the store is used by a child that is another user.
TEST(KeychainTest, ALockFileThatCannotBeOpenedIsNamedAndTheFolderIsNotCalledReadOnly) {
    // Root opens any file, so only a child that has changed to another user can meet the denied
    // lock file.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to be another user in a child";
    char made[] = "/tmp/quarra-keychain-XXXXXX";
    ASSERT_TRUE(::mkdtemp(made));
    const std::filesystem::path folder = made;
    // The folder is handed to uid and gid nobody, so the child may write in it.
    const uid_t nobody = 65534;
    ASSERT_EQ(::chown(made, nobody, nobody), 0);
    // The lock file stays owned by root with mode 0, so the child cannot open it even though the
    // folder is writable.
    test::writeFile(folder / "host.json.lock", "");
    ASSERT_EQ(::chmod((folder / "host.json.lock").c_str(), 0), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The gid must be set first: once the uid is no longer root, the process can no longer
        // change its gid. Exit code 2 marks a failed setup.
        if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
            _exit(2);
        // A zero timeout makes the lock attempt fail at once rather than wait.
        FileKeychainStore store(folder / "host.json", std::chrono::milliseconds(0));
        ErrorPtr error = store.transact([](std::vector<KeychainItem>&) { return true; });
        const std::string said = error ? error->description() : "";
        // The check passes only if it is a read failure whose text names the lock and the
        // permission error, and never says read-only.
        const bool right = isKeychainError(error, KeychainReadFailedError) &&
                           said.find("lock cannot be taken") != std::string::npos &&
                           said.find("Permission denied") != std::string::npos &&
                           said.find("read-only") == std::string::npos;
        _exit(right ? 0 : 1);
    }
    // The wait is bounded at 60 s. The folder is removed before the result is checked, so it goes
    // away even when the check fails.
    int status = test::waitForChild(child, std::chrono::seconds(60));
    std::filesystem::remove_all(folder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::describeWaitStatus(status);
}

}  // namespace
