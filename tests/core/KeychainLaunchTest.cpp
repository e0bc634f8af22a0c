// A host launched where the keychain's store cannot be what was asked for (a marker of the Secret
// Service beside QUARRA_KEYCHAIN=file, a value nobody knows, encrypted data while no Secret Service
// answers) finishes its launch, says so in its log, and is told what its keychain cannot do. The
// host is this program again, started with a case to play; it reports one line of JSON.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "auth/TVKQuarraAuthManager.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "log/LDLog.h"
#include "log/LDLogFileManagerDefault.h"
#include "platform/Directories.h"
#include "platform/FileDescriptor.h"
#include "quarra/Bundle.h"
#include "quarra/Json.h"
#include "quarra/TVKSDKApplicationDelegate.h"
#include "storage/crypt/TVKQuarraCryptManager.h"
#include "support/SecretServiceSession.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

namespace fs = std::filesystem;
using test::envValue;

// Unset when the host's value is "-".
void setOrUnset(const char* name, const char* value) {
    if (std::string_view(value) == "-")
        unsetenv(name);
    else
        setenv(name, value, 1);
}

std::string logText(const fs::path& folder) {
    std::string text;
    std::error_code unreadable;
    for (fs::directory_iterator it(folder, unreadable), end; !unreadable && it != end;
         it.increment(unreadable)) {
        if (it->path().extension() == ".log")
            text += test::readFile(it->path());
    }
    return text;
}

TEST(KeychainLaunchHost, LaunchesAndMakesAKey) {
    const std::string report = envValue("QUARRA_LAUNCH_REPORT");
    if (report.empty())
        GTEST_SKIP() << "runs only as the host of the keychain launch test";
    setenv("XDG_DATA_HOME", envValue("QUARRA_LAUNCH_DATA"), 1);
    setOrUnset("QUARRA_KEYCHAIN", envValue("QUARRA_LAUNCH_KEYCHAIN"));
    setOrUnset("DBUS_SESSION_BUS_ADDRESS", envValue("QUARRA_LAUNCH_BUS"));
    setenv("XDG_CACHE_HOME", envValue("QUARRA_LAUNCH_CACHE"), 1);
    // The bus a desktop session keeps in its runtime folder must not count here.
    unsetenv("XDG_RUNTIME_DIR");

    const bool launched =
        TVKSDKApplicationDelegate::sharedInstance().didFinishLaunchingWithOptions();
    // What a sign-in makes for a user who has none.
    ErrorPtr keyless =
        TVKQuarraCryptManager::sharedInstance().generateFileEncryptionKeyForUsernameIfNeeded(
            "alice");
    LDLog::sharedInstance().flushLog();
    test::appendLine(
        report,
        Json{{"launched", launched},
             {"key", keyless ? keyless->localizedDescription() : ""},
             {"log", logText(TVKQuarraConfigurationManager::sharedInstance().logDirectory())}}
            .dump());
}

TEST(KeychainLaunch, ALaunchEndsAndSaysWhatItsKeychainCannotDo) {
    auto& configuration = TVKQuarraConfigurationManager::sharedInstance();
    // The host's folders in a data home of its own: the layout is this process's, moved over.
    auto inside = [&](const fs::path& data, const fs::path& folder) {
        return data / fs::relative(folder, dataHomeDirectory());
    };
    const std::string markerName = Bundle::main().bundleIdentifier() + ".secret-service";
    const std::string keychainName = Bundle::main().bundleIdentifier() + ".json";
    // A log in the folder of earlier versions: moving it is reported while the log is being made.
    enum Data { Nothing, UsersData, CacheOnly, UsersDataAndOldLog };
    struct Case {
        const char* name;
        const char* keychain;  // QUARRA_KEYCHAIN, "-" for unset
        bool marker;
        Data data;
        const char* logged;
        const char* keyError;  // "" when the key is made
    } cases[] = {
        {"a Secret Service marker beside QUARRA_KEYCHAIN=file", "file", true, Nothing,
         "keeps its secrets in the Secret Service", "The keyring is unavailable"},
        {"an unknown QUARRA_KEYCHAIN", "kwallet", false, Nothing,
         "QUARRA_KEYCHAIN=kwallet is neither", ""},
        {"users' data while no Secret Service answers", "-", false, UsersData,
         "no Secret Service answers", "The keyring is unavailable"},
        {"caches but no users while no Secret Service answers", "-", false, CacheOnly,
         "no Secret Service answers", "The keyring is unavailable"},
        {"users' data and an old log while no Secret Service answers", "-", false,
         UsersDataAndOldLog, "no Secret Service answers", "The keyring is unavailable"},
    };
    struct Launch {
        test::TempDir data;
        fs::path report;
        pid_t pid = -1;
    };
    std::vector<Launch> launches(std::size(cases));
    // All hosts run at once: one limit covers them, however many hang.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Launch& launch = launches[i];
        const fs::path& data = launch.data.path();
        // Not a new installation: its first keychain use comes with the launch's first log line.
        fs::create_directories(inside(data, configuration.usersDirectory()));
        if (c.data == UsersData || c.data == UsersDataAndOldLog) {
            fs::create_directories(inside(data, configuration.usersDirectory()) / "alice");
            test::writeFile(inside(data, configuration.usersDirectory()) / "alice" / "auth_user",
                            "archived user");
        }
        if (c.data == CacheOnly) {
            fs::create_directories(inside(data, configuration.cacheDirectory()) / "alice");
            test::writeFile(
                inside(data, configuration.cacheDirectory()) / "alice" / "quarra1_cache.db",
                "encrypted pages");
        }
        if (c.data == UsersDataAndOldLog) {
            const fs::path old =
                data / "cache-home" / LDLogFileManagerDefault::applicationName() / "Logs";
            fs::create_directories(old);
            test::writeFile(old / "old.log", "a line of an earlier version\n");
        }
        if (c.marker) {
            fs::create_directories(data / "keychains");
            test::writeFile(data / "keychains" / markerName, "secret-service\n");
        }
        launch.report = data / "report";
        launch.pid = test::spawnTestProcess(
            "KeychainLaunchHost.LaunchesAndMakesAKey", "QUARRA_LAUNCH_",
            {"QUARRA_LAUNCH_REPORT=" + launch.report.string(),
             "QUARRA_LAUNCH_DATA=" + data.string(),
             "QUARRA_LAUNCH_CACHE=" + (data / "cache-home").string(),
             std::string("QUARRA_LAUNCH_KEYCHAIN=") + c.keychain,
             // A bus address where nothing listens: no Secret Service answers.
             "QUARRA_LAUNCH_BUS=unix:path=" + (data / "no-bus").string()});
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        Launch& launch = launches[i];
        SCOPED_TRACE(c.name);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            limit - std::chrono::steady_clock::now());
        int status = test::waitForChild(launch.pid, std::max(left, std::chrono::milliseconds(0)));
        ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << test::describeWaitStatus(status);
        auto heard = parseJson(test::readFile(launch.report));
        ASSERT_TRUE(heard && heard->is_object());
        EXPECT_TRUE(heard->value("launched", false));
        const std::string log = heard->value("log", "");
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        const std::string keyError = heard->value("key", "?");
        if (*c.keyError) {
            EXPECT_NE(keyError.find(c.keyError), std::string::npos) << keyError;
            // No new store starts with a new key beside the data the old keys encrypt.
            EXPECT_FALSE(fs::exists(launch.data / "keychains" / keychainName));
        } else {
            EXPECT_EQ(keyError, "");
        }
    }
}

// A keyring daemon that has stopped keeps its name on the bus and never answers. The launch does
// not wait on it call after call: the first call gives up within seconds, every later one fails at
// once, and what the host is told names the cause.
TEST(KeychainLaunch, AKeyringThatNeverAnswersEndsTheLaunchWithinSecondsAndSaysSo) {
    auto& session = test::SecretServiceSession::shared();
    if (!session.ok())
        GTEST_SKIP() << session.failure();
    test::TempDir data;
    const fs::path report = data.path() / "report";
    // Not a new installation, whose keychain wipe would be the first call.
    auto& configuration = TVKQuarraConfigurationManager::sharedInstance();
    fs::create_directories(data.path() / fs::relative(configuration.usersDirectory(),
                                                      dataHomeDirectory()));
    test::SecretServiceSession::Pause stopped(session);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = test::spawnTestProcess(
        "KeychainLaunchHost.LaunchesAndMakesAKey", "QUARRA_LAUNCH_",
        {"QUARRA_LAUNCH_REPORT=" + report.string(), "QUARRA_LAUNCH_DATA=" + data.path().string(),
         "QUARRA_LAUNCH_CACHE=" + (data.path() / "cache-home").string(),
         "QUARRA_LAUNCH_KEYCHAIN=secret-service", "QUARRA_LAUNCH_BUS=" + session.address()});
    int status = test::waitForChild(pid, std::chrono::seconds(120));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << test::describeWaitStatus(status);
    // One call's limit (three seconds) and the process's own start, with room for a busy machine;
    // D-Bus's own limit would take 25 seconds for each call.
    EXPECT_LT(took, std::chrono::seconds(20));
    auto heard = parseJson(test::readFile(report));
    ASSERT_TRUE(heard && heard->is_object());
    EXPECT_TRUE(heard->value("launched", false));
    const std::string keyError = heard->value("key", "");
    EXPECT_NE(keyError.find("the keyring does not answer"), std::string::npos) << keyError;
}

// Signs in on the keyring (first life), or launches with a keyring that does not answer yet and
// tells the test, through a named pipe, who is signed in once the launch is done; then waits for
// the user to come back (second life).
TEST(KeychainLaunchHost, SignsInOrWaitsForTheKeyring) {
    const std::string stage = envValue("QUARRA_LATE_STAGE");
    if (stage.empty())
        GTEST_SKIP() << "runs only as the host of the late keyring test";
    setenv("XDG_DATA_HOME", envValue("QUARRA_LATE_DATA"), 1);
    setenv("XDG_CACHE_HOME", envValue("QUARRA_LATE_CACHE"), 1);
    setenv("QUARRA_KEYCHAIN", "secret-service", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", envValue("QUARRA_LATE_BUS"), 1);
    unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(TVKSDKApplicationDelegate::sharedInstance().didFinishLaunchingWithOptions());
    auto& auth = TVKQuarraAuthManager::sharedInstance();
    if (stage == "signin") {
        auth.setAuthDNS(std::string("127.0.0.1:") + envValue("QUARRA_LATE_PORT"));
        test::Outcome signedIn;
        auth.loginToAuthServerWithUsername(
            test::SignInTestBed::Alice, test::SignInTestBed::AlicePassword, signedIn.userHandler());
        ASSERT_TRUE(signedIn.wait());
        ASSERT_FALSE(signedIn.error) << signedIn.error->description();
        return;
    }
    const bool alone = !auth.currentUser();
    {
        std::ofstream told(envValue("QUARRA_LATE_PIPE"));
        told << (alone ? "alone" : "signed in") << std::endl;
    }
    // The keyring is resumed once the test has heard; the user comes back in this run.
    ASSERT_TRUE(
        runMainUntil([&] { return auth.currentUser() != nullptr; }, std::chrono::seconds(60)));
    EXPECT_EQ(auth.currentUser()->username(), test::SignInTestBed::Alice);
}

// A keyring that answers only after the launch's limit (the first seconds of a desktop session):
// nobody is signed in at the launch's end, and the stored user comes back in the same run as soon
// as the keyring answers.
TEST(KeychainLaunch, AKeyringThatAnswersLateBringsTheUserBackInTheSameRun) {
    auto& session = test::SecretServiceSession::shared();
    if (!session.ok())
        GTEST_SKIP() << session.failure();
    test::SignInTestBed bed;
    test::TempDir data;
    const fs::path pipe = data.path() / "told";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::vector<std::string> extra = {
        "QUARRA_LATE_DATA=" + data.path().string(),
        "QUARRA_LATE_CACHE=" + (data.path() / "cache-home").string(),
        "QUARRA_LATE_BUS=" + session.address(), "QUARRA_LATE_PIPE=" + pipe.string(),
        "QUARRA_LATE_PORT=" + std::to_string(bed.first.port())};
    auto life = [&](const char* stage) {
        std::vector<std::string> variables = extra;
        variables.push_back(std::string("QUARRA_LATE_STAGE=") + stage);
        return test::spawnTestProcess("KeychainLaunchHost.SignsInOrWaitsForTheKeyring",
                                      "QUARRA_LATE_", variables);
    };
    int status = test::waitForChild(life("signin"), std::chrono::seconds(90));
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << test::describeWaitStatus(status);

    pid_t late = -1;
    std::string told;
    {
        test::SecretServiceSession::Pause stopped(session);
        // Opened before the host is: the host's word, or its end, whichever comes first.
        FileDescriptor hearing(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(hearing);
        late = life("late");
        ASSERT_GT(late, 0);
        FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, late, 0)));
        ASSERT_TRUE(ended);
        while (told.find('\n') == std::string::npos) {
            pollfd either[] = {{hearing.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
            if (::poll(either, 2, -1) < 0 && errno != EINTR)
                break;
            char buffer[64];
            ssize_t got = ::read(hearing.get(), buffer, sizeof buffer);
            if (got > 0)
                told.append(buffer, static_cast<std::size_t>(got));
            else if (either[1].revents & POLLIN)
                break;  // the host ended without a word
        }
    }
    if (!told.empty() && told.back() == '\n')
        told.pop_back();
    status = test::waitForChild(late, std::chrono::seconds(90));
    EXPECT_EQ(told, "alone");
    ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << test::describeWaitStatus(status);
}

}  // namespace
}  // namespace quarra
