// Two processes of one host on one log folder: both log, roll and upload at once, and every line
// reaches the server once. The hosts are this program again, started with a part to play.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "auth/TVKQuarraAuthManager.h"
#include "log/LDLog.h"
#include "log/TVKFileLogger.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "quarra/RunLoop.h"
#include "quarra/TVKSDKApplicationDelegate.h"
#include "support/ClientLogEndpoint.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

using namespace quarra;
using namespace quarra::test;

namespace {

constexpr int kHostLines = 1500;
constexpr int kLinesPerUpload = 100;
// Descriptors of a host: it writes a byte to the first once it is ready, and starts logging once
// the second has no writer left.
constexpr int kReadyFd = 3;
constexpr int kGoFd = 4;

// Launches the SDK on the test's data folder; the part this process plays, "" for none.
std::string launchHost() {
    std::string part = envValue("QUARRA_LOGHOST_PART");
    if (part.empty())
        return part;
    setenv("XDG_DATA_HOME", envValue("QUARRA_LOGHOST_DATA"), 1);
    TVKSDKApplicationDelegate::sharedInstance().didFinishLaunchingWithOptions();
    return part;
}

void uploadAndWait(const std::shared_ptr<TVKFileLogger>& logger) {
    logger->startUploadProcess();
    EXPECT_TRUE(runMainUntil([&] { return !logger->isUploading(); }, std::chrono::seconds(90)));
}

}  // namespace

TEST(LogFolderHost, Play) {
    const std::string part = launchHost();
    if (part.empty())
        GTEST_SKIP() << "runs only as a host of the two-process log test";
    auto& auth = TVKQuarraAuthManager::sharedInstance();
    if (part == "signIn") {
        auth.setAuthDNS(std::string("127.0.0.1:") + envValue("QUARRA_LOGHOST_PORT"));
        Outcome signedIn;
        auth.loginToAuthServerWithUsername(SignInTestBed::Alice, SignInTestBed::AlicePassword,
                                           signedIn.userHandler());
        EXPECT_TRUE(signedIn.wait());
        EXPECT_FALSE(signedIn.error);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ASSERT_TRUE(auth.currentUser()) << "signed in as the first host left it";
    auto logger = TVKQuarraLoggerInternal::sharedInstance().fileLogger();
    ASSERT_TRUE(logger);
    if (part == "drain") {
        // What the writers left: their last files, an upload one of them did not finish.
        uploadAndWait(logger);
        uploadAndWait(logger);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // Small files: the two hosts roll, take and delete files all the time.
    logger->setMaximumFileSize(8 * 1024);
    char byte = 1;
    ASSERT_EQ(::write(kReadyFd, &byte, 1), 1);
    ::close(kReadyFd);
    ASSERT_EQ(::read(kGoFd, &byte, 1), 0);
    for (int i = 0; i < kHostLines; ++i) {
        TVK_LOG_INFO("host " + part + " line " + std::to_string(i));
        if (i % kLinesPerUpload == kLinesPerUpload - 1)
            uploadAndWait(logger);
    }
    LDLog::sharedInstance().flushLog();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

namespace {

bool hostEndedWell(pid_t child) {
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(LogFolderProcesses, TwoHostsLoggingAndUploadingAtOnceSendEveryLineOnce) {
    SignInTestBed bed;
    ClientLogEndpoint endpoint(bed.service, SignInTestBed::FirstQuarra);
    TempDir data;
    auto start = [&](const std::string& part, const posix_spawn_file_actions_t* actions = nullptr) {
        return spawnTestProcess(
            "LogFolderHost.Play", "QUARRA_LOGHOST_",
            {"QUARRA_LOGHOST_PART=" + part, "QUARRA_LOGHOST_DATA=" + data.path().string(),
             "QUARRA_LOGHOST_PORT=" + std::to_string(bed.first.port())},
            actions);
    };
    ASSERT_TRUE(hostEndedWell(start("signIn")));

    // Both writers are under way before either logs its first line.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
    posix_spawn_file_actions_adddup2(&actions, go[0], kGoFd);
    const pid_t a = start("a", &actions);
    const pid_t b = start("b", &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    ::close(go[0]);
    char bytes[2];
    size_t got = 0;
    for (ssize_t n; got < 2 && (n = ::read(ready[0], bytes + got, 2 - got)) > 0;)
        got += static_cast<size_t>(n);
    ::close(go[1]);
    ::close(ready[0]);
    ASSERT_EQ(got, 2u) << "a host ended before it was ready";
    ASSERT_TRUE(hostEndedWell(a));
    ASSERT_TRUE(hostEndedWell(b));
    ASSERT_TRUE(hostEndedWell(start("drain")));

    std::map<std::string, int> received;
    for (const Json& record : endpoint.acceptedRecords()) {
        const std::string message = record.value("message", "");
        if (message.starts_with("host "))
            ++received[message];
    }
    int once = 0;
    int twice = 0;
    int lost = 0;
    for (const std::string host : {"a", "b"}) {
        for (int i = 0; i < kHostLines; ++i) {
            auto found = received.find("host " + host + " line " + std::to_string(i));
            int count = found == received.end() ? 0 : found->second;
            once += count == 1;
            twice += count > 1;
            lost += count == 0;
        }
    }
    RecordProperty("written", 2 * kHostLines);
    RecordProperty("once", once);
    RecordProperty("twice", twice);
    RecordProperty("lost", lost);
    EXPECT_EQ(once, 2 * kHostLines) << twice << " sent more than once, " << lost << " lost";
}
