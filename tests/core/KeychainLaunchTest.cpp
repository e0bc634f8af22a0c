// A host launched where the keychain's store cannot be what was asked for (a marker of the Secret
// Service beside QUARRA_KEYCHAIN=file, a value nobody knows, encrypted data while no Secret Service
// answers) finishes its launch, says so in its log, and is told what its keychain cannot do. The
// host is this program again, started with a case to play; it reports one line of JSON.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/TVKQuarraConfigurationManager.h"
#include "log/LDLog.h"
#include "log/LDLogFileManagerDefault.h"
#include "platform/Directories.h"
#include "quarra/Bundle.h"
#include "quarra/Json.h"
#include "quarra/TVKSDKApplicationDelegate.h"
#include "storage/crypt/TVKQuarraCryptManager.h"
#include "support/SecretServiceSession.h"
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

}  // namespace
}  // namespace quarra
