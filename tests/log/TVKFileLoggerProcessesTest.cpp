// Processes of one host on one log folder: they log, roll and upload at once and every line
// reaches the server once; one stopped while it holds the folder holds nobody up; the live file
// rolls at its real size. The hosts are this program again, started with a part to play.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "auth/TVKQuarraAuthManager.h"
#include "log/LDAbstractLogger.h"
#include "log/LDLog.h"
#include "log/TVKFileLogger.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "platform/FileLock.h"
#include "quarra/RunLoop.h"
#include "quarra/TVKSDKApplicationDelegate.h"
#include "support/ClientLogEndpoint.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

using namespace quarra;
using namespace quarra::test;

namespace {

constexpr int kHostLines = 1500;
// The four writers' files and folder, small so that they roll and delete all the time.
constexpr std::uint64_t kRollSize = 256 * 1024;
constexpr std::uint64_t kFolderLimit = 1024 * 1024;
constexpr int kLinesPerUpload = 100;
constexpr int kWriterLines = 2000;
constexpr int kDiskLines = 1000;
constexpr int kExitLines = 300;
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

// A logger that never returns from its first message.
class HungLogger : public LDAbstractLogger {
  public:
    HungLogger() : LDAbstractLogger("test.hung") {}
    void logMessage(const LDLogMessagePtr&) override {
        entered.signal();
        DispatchSemaphore never;
        never.wait();
    }
    DispatchSemaphore entered;
};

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
    auto logger = TVKQuarraLoggerInternal::sharedInstance().fileLogger();
    ASSERT_TRUE(logger);
    if (part == "hungLogger") {
        // A logger whose write never returns (a hung network mount): the exit goes on without it.
        auto hung = std::make_shared<HungLogger>();
        LDLog::sharedInstance().addLogger(hung);
        TVK_LOG_INFO("the line the hung logger never finishes");
        ASSERT_TRUE(hung->entered.wait(std::chrono::seconds(60)));
        TVK_LOG_INFO("a line queued behind it");
        std::exit(0);
    }
    if (part == "hold") {
        // Holds the folder's lock, and the live file as a writer holds it mid-write, then waits to
        // be stopped.
        TVK_LOG_INFO("holder's line");
        LDLog::sharedInstance().flushLog();
        FileLock lock;
        ASSERT_FALSE(lock.acquire(logger->folderLockPath(), std::chrono::seconds(60)));
        auto live = logger->logFileManager()->sortedLogFileInfos();
        ASSERT_FALSE(live.empty());
        const int writing = ::open(live.front()->filePath().c_str(), O_RDWR | O_APPEND);
        ASSERT_GE(writing, 0);
        ASSERT_EQ(::flock(writing, LOCK_SH | LOCK_NB), 0);
        char byte = 1;
        ASSERT_EQ(::write(kReadyFd, &byte, 1), 1);
        // Never written: the test kills this process once it is done with it.
        if (::read(kGoFd, &byte, 1) < 0)
            _exit(1);
        _exit(0);
    }
    if (part == "write" || part.starts_with("roll")) {
        // Logs its lines, flushes and leaves through exit(), the host's ordinary way out.
        if (part.starts_with("roll")) {
            logger->setMaximumFileSize(kRollSize);
            const std::string limit = envValue("QUARRA_LOGHOST_LIMIT");
            logger->setLogFolderLimit(limit.empty() ? kFolderLimit : std::stoull(limit));
            char byte = 1;
            ASSERT_EQ(::write(kReadyFd, &byte, 1), 1);
            ::close(kReadyFd);
            ASSERT_EQ(::read(kGoFd, &byte, 1), 0);
        }
        for (int i = 0; i < kWriterLines; ++i)
            TVK_LOG_INFO(part + " line " + std::to_string(i) + " " + std::string(100, 'w'));
        LDLog::sharedInstance().flushLog();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    ASSERT_TRUE(auth.currentUser()) << "signed in as the first host left it";
    if (part == "exitMidUpload") {
        // Leaves through exit() while the server holds the reply to the first batch.
        logger->setBatchSize(100);
        for (int i = 0; i < kExitLines; ++i)
            TVK_LOG_INFO("exit line " + std::to_string(i));
        LDLog::sharedInstance().flushLog();
        logger->startUploadProcess();
        char byte = 1;
        ASSERT_EQ(::write(kReadyFd, &byte, 1), 1);
        ::close(kReadyFd);
        pollfd go{kGoFd, POLLIN, 0};
        ASSERT_TRUE(runMainUntil([&] { return ::poll(&go, 1, 0) == 1; }, std::chrono::seconds(90)));
        std::exit(0);
    }
    if (part == "fullDisk") {
        // Files larger than a batch, so that batches settle through the offset.
        logger->setBatchSize(100);
        for (int i = 0; i < 300; ++i)
            TVK_LOG_INFO("disk line " + std::to_string(i) + " " + std::string(100, 'd'));
        uploadAndWait(logger);
        for (int i = 300; i < kDiskLines; ++i)
            TVK_LOG_INFO("disk line " + std::to_string(i) + " " + std::string(100, 'd'));
        LDLog::sharedInstance().flushLog();
        writeFile(envValue("QUARRA_SHIM_FULL_DISK"), "");
        uploadAndWait(logger);
        // The upload freed its file's space; nothing is left to go again.
        EXPECT_FALSE(std::filesystem::exists(logger->uploadFilePath()));
        EXPECT_EQ(logger->droppedEntries(), 0u);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    // Small files: the hosts roll, take and delete files all the time. Every process of a host
    // rolls at one size, which the folder's limit counts a file being written at.
    logger->setMaximumFileSize(8 * 1024);
    if (part == "drain") {
        // What the writers left: their last files, an upload one of them did not finish.
        uploadAndWait(logger);
        uploadAndWait(logger);
        EXPECT_EQ(logger->droppedEntries(), 0u);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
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
    // Lines this host could not write, or left out of an upload, say where a loss came from.
    EXPECT_EQ(logger->droppedLines(), 0u);
    EXPECT_EQ(logger->droppedEntries(), 0u);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

namespace {

bool hostEndedWell(pid_t child) {
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Hosts started with its file actions tell it when they are ready, and wait until it opens.
class StartingGate {
  public:
    StartingGate() {
        EXPECT_EQ(::pipe2(ready_, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(go_, O_CLOEXEC), 0);
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_adddup2(&actions_, ready_[1], kReadyFd);
        posix_spawn_file_actions_adddup2(&actions_, go_[0], kGoFd);
    }
    ~StartingGate() {
        posix_spawn_file_actions_destroy(&actions_);
        for (int fd : {ready_[0], ready_[1], go_[0], go_[1]})
            closeOnce(fd);
    }
    StartingGate(const StartingGate&) = delete;
    StartingGate& operator=(const StartingGate&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    // Once every host is started: whether `count` of them got ready (none ended before).
    bool awaitReady(size_t count) {
        closeOnce(ready_[1]);
        closeOnce(go_[0]);
        size_t got = 0;
        char byte;
        while (got < count && ::read(ready_[0], &byte, 1) == 1)
            ++got;
        return got == count;
    }
    void open() { closeOnce(go_[1]); }

  private:
    static void closeOnce(int& fd) {
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
    }

    int ready_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    posix_spawn_file_actions_t actions_;
};

// A server with its log endpoint, and the data folder of hosts started with the parts they play.
struct SignedInHosts {
    SignInTestBed bed;
    ClientLogEndpoint endpoint{bed.service, SignInTestBed::FirstQuarra};
    TempDir data;
    std::vector<std::string> extra;  // more variables for every host

    pid_t start(const std::string& part, const posix_spawn_file_actions_t* actions = nullptr) {
        std::vector<std::string> variables = extra;
        variables.insert(
            variables.end(),
            {"QUARRA_LOGHOST_PART=" + part, "QUARRA_LOGHOST_DATA=" + data.path().string(),
             "QUARRA_LOGHOST_PORT=" + std::to_string(bed.first.port())});
        return spawnTestProcess("LogFolderHost.Play", "QUARRA_LOGHOST_", variables, actions);
    }
    // The first host signs in and leaves the user signed in for the others.
    bool signIn() { return hostEndedWell(start("signIn")); }
};

}  // namespace

TEST(LogFolderProcesses, TwoHostsLoggingAndUploadingAtOnceSendEveryLineOnce) {
    SignedInHosts hosts;
    ASSERT_TRUE(hosts.signIn());
    auto& [bed, endpoint, data, extra] = hosts;
    auto start = [&](const std::string& part, const posix_spawn_file_actions_t* actions = nullptr) {
        return hosts.start(part, actions);
    };

    // Both writers are under way before either logs its first line.
    StartingGate gate;
    const pid_t a = start("a", gate.actions());
    const pid_t b = start("b", gate.actions());
    ASSERT_TRUE(gate.awaitReady(2)) << "a host ended before it was ready";
    gate.open();
    // A host that lost lines says so, and the records below say where.
    EXPECT_TRUE(hostEndedWell(a));
    EXPECT_TRUE(hostEndedWell(b));
    EXPECT_TRUE(hostEndedWell(start("drain")));

    std::map<std::string, int> received;
    for (const Json& record : endpoint.acceptedRecords()) {
        const std::string message = record.value("message", "");
        if (message.starts_with("host "))
            ++received[message];
    }
    int once = 0;
    int twice = 0;
    int lost = 0;
    std::string missing;  // the first lines lost, to tell a lost file from lost writes
    for (const std::string host : {"a", "b"}) {
        for (int i = 0; i < kHostLines; ++i) {
            auto found = received.find("host " + host + " line " + std::to_string(i));
            int count = found == received.end() ? 0 : found->second;
            once += count == 1;
            twice += count > 1;
            lost += count == 0;
            if (count == 0 && lost <= 40)
                missing += " " + host + std::to_string(i);
        }
    }
    if (lost > 0) {
        // What the hosts said of their log, and where the lost lines are, if anywhere: a file the
        // hosts left, or none.
        for (const Json& record : endpoint.acceptedRecords()) {
            const std::string message = record.value("message", "");
            if (message.find("LDFileLogger") != std::string::npos ||
                message.find("log lines were lost") != std::string::npos ||
                message.find("Skipped a batch") != std::string::npos ||
                message.find("of another account") != std::string::npos)
                ADD_FAILURE() << message;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path())) {
            if (!entry.is_regular_file())
                continue;
            std::ifstream in(entry.path());
            int found = 0;
            for (std::string line; std::getline(in, line);) {
                const size_t at = line.find(" message: host ");
                found += at != std::string::npos &&
                         !received.contains(line.substr(at + std::string(" message: ").size()));
            }
            if (found > 0)
                ADD_FAILURE() << found << " lost lines are in " << entry.path().filename();
        }
    }
    RecordProperty("written", 2 * kHostLines);
    RecordProperty("once", once);
    RecordProperty("twice", twice);
    RecordProperty("lost", lost);
    EXPECT_EQ(once, 2 * kHostLines)
        << twice << " sent more than once, " << lost << " lost:" << missing;
}

namespace {

// Each of `count` lines "<prefix><i> ..." reached the server once; how many went once, more often
// or never are recorded.
void expectEachLineOnce(const ClientLogEndpoint& endpoint, const std::string& prefix, int count) {
    std::map<int, int> received;
    for (const Json& record : endpoint.acceptedRecords()) {
        const std::string message = record.value("message", "");
        if (message.starts_with(prefix))
            ++received[std::atoi(message.c_str() + prefix.size())];
    }
    int once = 0;
    int twice = 0;
    int lost = 0;
    for (int i = 0; i < count; ++i) {
        const int times = received.contains(i) ? received[i] : 0;
        once += times == 1;
        twice += times > 1;
        lost += times == 0;
    }
    ::testing::Test::RecordProperty("once", once);
    ::testing::Test::RecordProperty("twice", twice);
    ::testing::Test::RecordProperty("lost", lost);
    EXPECT_EQ(once, count) << twice << " sent more than once, " << lost << " lost";
}

}  // namespace

// An upload on a full disk settles its batches and frees its file's space: no line goes twice, in
// this process or the next.
TEST(LogFolderProcesses, AnUploadOnAFullDiskFreesItsFileAndSendsNoLineTwice) {
    SignedInHosts hosts;
    TempDir flags;
    const std::filesystem::path full = flags / "disk-full";
    // Writes that need a new block fail under the data folder while `full` exists.
    preloadFileSystemRules(hosts.extra, {"QUARRA_SHIM_FULL_DISK=" + full.string(),
                                         "QUARRA_SHIM_FULL_DISK_ROOT=" +
                                             std::filesystem::canonical(hosts.data.path()).string(),
                                         "QUARRA_SHIM_FULL_DISK_OVERWRITE=1"});
    ASSERT_TRUE(hosts.signIn());
    EXPECT_TRUE(hostEndedWell(hosts.start("fullDisk")));
    ASSERT_TRUE(std::filesystem::remove(full));
    EXPECT_TRUE(hostEndedWell(hosts.start("drain")));
    expectEachLineOnce(hosts.endpoint, "disk line ", kDiskLines);
}

// An exit while the server holds the reply to a batch it took, then a launch that uploads: no line
// goes twice.
TEST(LogFolderProcesses, ABatchSentBeforeAnExitIsNotSentAgainAtTheNextLaunch) {
    SignedInHosts hosts;
    ASSERT_TRUE(hosts.signIn());
    auto& [bed, endpoint, data, extra] = hosts;
    const std::string path = bed.service.apiPath("client/log");
    const size_t before = bed.first.requests(path).size();
    endpoint.holdNextReply();
    StartingGate gate;
    const pid_t host = hosts.start("exitMidUpload", gate.actions());
    ASSERT_TRUE(gate.awaitReady(1)) << "the host ended before its upload began";
    ASSERT_TRUE(runMainUntil([&] { return bed.first.requests(path).size() > before; },
                             std::chrono::seconds(90)));
    gate.open();
    EXPECT_TRUE(hostEndedWell(host));
    bed.first.releaseStalls();
    EXPECT_TRUE(hostEndedWell(hosts.start("drain")));

    expectEachLineOnce(endpoint, "exit line ", kExitLines);
}

// A logger whose write never returns holds the exit no longer than the exit's limit.
TEST(LogFolderProcesses, ALoggerThatNeverReturnsHoldsTheExitOnlyForItsLimit) {
    TempDir data;
    const auto began = std::chrono::steady_clock::now();
    const pid_t host = spawnTestProcess(
        "LogFolderHost.Play", "QUARRA_LOGHOST_",
        {"QUARRA_LOGHOST_PART=hungLogger", "QUARRA_LOGHOST_DATA=" + data.path().string(),
         std::string("QUARRA_SDK_INFO={\"") + TVKSDKExitWaitLimitKey + "\":1}"});
    // A host held for good is killed at this limit and fails here.
    const int status = waitForChild(host, std::chrono::seconds(100));
    RecordProperty(
        "exitSeconds",
        std::to_string(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeWaitStatus(status);
}

namespace {

// The log files under `data`, with their sizes.
std::map<std::filesystem::path, std::uint64_t> logFiles(const std::filesystem::path& data) {
    std::map<std::filesystem::path, std::uint64_t> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
        if (entry.is_regular_file() && entry.path().extension() == ".log" &&
            entry.path().parent_path().filename() == "logs")
            files[entry.path()] = entry.file_size();
    }
    return files;
}

// Whether the process is stopped (state "T" in its stat line).
bool isStopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'T';
}

}  // namespace

// A process stopped (a stopped job, a debugger) while it holds the log folder's lock costs the
// others nothing: another one logs, flushes and leaves while the first is still stopped.
TEST(LogFolderProcesses, AStoppedProcessHoldingTheFolderHoldsNobodyUp) {
    TempDir data;
    auto start = [&](const std::string& part, const posix_spawn_file_actions_t* actions = nullptr) {
        return spawnTestProcess(
            "LogFolderHost.Play", "QUARRA_LOGHOST_",
            {"QUARRA_LOGHOST_PART=" + part, "QUARRA_LOGHOST_DATA=" + data.path().string()},
            actions);
    };
    StartingGate gate;
    const pid_t holder = start("hold", gate.actions());
    ASSERT_TRUE(gate.awaitReady(1)) << "the holder ended before it held the folder";
    ASSERT_EQ(::kill(holder, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));

    const auto began = std::chrono::steady_clock::now();
    const pid_t writer = start("write");
    // A writer that waited on the stopped holder would be killed at the limit and fail here.
    const int written = waitForChild(writer, std::chrono::seconds(100));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const bool stillStopped = isStopped(holder);
    ::kill(holder, SIGKILL);
    waitpid(holder, &status, 0);
    RecordProperty("writerSeconds", std::to_string(seconds));
    EXPECT_TRUE(WIFEXITED(written) && WEXITSTATUS(written) == 0) << describeWaitStatus(written);
    EXPECT_TRUE(stillStopped) << "the writer finished only after the holder went on";

    // Every line of the writer is in its files.
    int lines = 0;
    for (const auto& [path, size] : logFiles(data.path())) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            lines += line.find(" message: write line ") != std::string::npos;
    }
    EXPECT_EQ(lines, kWriterLines);
}

// Four processes writing one live file at once: it rolls at its real size, whoever wrote it, and
// the folder, every writer's lines counted, stays within its limit.
TEST(LogFolderProcesses, FourWritersKeepTheRollSizeAndTheFolderLimit) {
    TempDir data;
    StartingGate gate;
    std::vector<pid_t> writers;
    for (int i = 0; i < 4; ++i) {
        writers.push_back(spawnTestProcess("LogFolderHost.Play", "QUARRA_LOGHOST_",
                                           {"QUARRA_LOGHOST_PART=roll" + std::to_string(i),
                                            "QUARRA_LOGHOST_DATA=" + data.path().string()},
                                           gate.actions()));
    }
    ASSERT_TRUE(gate.awaitReady(4)) << "a writer ended before it was ready";
    gate.open();
    for (pid_t writer : writers) {
        const int status = waitForChild(writer, std::chrono::seconds(100));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describeWaitStatus(status);
    }

    // A write of whole lines goes to a new file when it would take the file past the roll size
    // before its last line; other writers that found it just short of that at one moment may each
    // add a write (a batch of MaximumWriteBatch and one record at most) past it. The folder's
    // limit counts every file at least at the roll size while it is written: only those writes
    // can take it past the limit.
    constexpr std::uint64_t kRecord = 512;
    constexpr std::uint64_t kBatch = TVKFileLogger::MaximumWriteBatch + kRecord;
    std::uint64_t total = 0;
    std::uint64_t largest = 0;
    const auto files = logFiles(data.path());
    for (const auto& [path, size] : files) {
        total += size;
        largest = std::max(largest, size);
        EXPECT_LE(size, kRollSize + 3 * kBatch) << path;
    }
    RecordProperty("files", static_cast<int>(files.size()));
    RecordProperty("largestFile", std::to_string(largest));
    RecordProperty("folder", std::to_string(total));
    EXPECT_LE(total, kFolderLimit + 3 * kBatch);
    // It rolled, and the oldest files went.
    EXPECT_GE(files.size(), 2u);
}

// A process stopped while it holds the folder's lock, and the live file as a writer mid-write: the
// others roll their files at the roll size and hold the folder under its limit all the same, and
// an upload sends their lines, passing over the file the stopped one holds, which goes once it is
// gone. Under a limit that keeps every file, and one that deletes the oldest.
TEST(LogFolderProcesses, AStoppedHolderOfTheFolderCostsTheOthersNeitherTheirLimitsNorTheirUpload) {
    for (const std::uint64_t limit : {std::uint64_t{16} << 20, kFolderLimit}) {
        SCOPED_TRACE("folder limit " + std::to_string(limit));
        SignedInHosts hosts;
        ASSERT_TRUE(hosts.signIn());
        StartingGate holding;
        const pid_t holder = hosts.start("hold", holding.actions());
        ASSERT_TRUE(holding.awaitReady(1)) << "the holder ended before it held the folder";
        ASSERT_EQ(::kill(holder, SIGSTOP), 0);
        int status = 0;
        ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
        ASSERT_TRUE(WIFSTOPPED(status));

        hosts.extra = {"QUARRA_LOGHOST_LIMIT=" + std::to_string(limit)};
        StartingGate gate;
        std::vector<pid_t> writers;
        for (int i = 0; i < 2; ++i)
            writers.push_back(hosts.start("roll" + std::to_string(i), gate.actions()));
        ASSERT_TRUE(gate.awaitReady(writers.size())) << "a writer ended before it was ready";
        gate.open();
        for (pid_t writer : writers)
            EXPECT_TRUE(hostEndedWell(writer));

        // As with nobody stopped (see FourWritersKeepTheRollSizeAndTheFolderLimit).
        constexpr std::uint64_t kBatch = TVKFileLogger::MaximumWriteBatch + 512;
        std::uint64_t total = 0;
        bool heldFileLeft = false;
        std::set<std::string> waiting;  // the writers' lines in files the holder does not hold
        for (const auto& [path, size] : logFiles(hosts.data.path())) {
            total += size;
            EXPECT_LE(size, kRollSize + 2 * kBatch) << path;
            std::ifstream in(path);
            std::vector<std::string> lines;
            bool held = false;
            for (std::string line; std::getline(in, line);) {
                held = held || line.find("holder's line") != std::string::npos;
                const size_t at = line.find(" message: roll");
                if (at != std::string::npos)
                    lines.push_back(line.substr(at + std::string(" message: ").size()));
            }
            heldFileLeft = heldFileLeft || held;
            if (!held)
                waiting.insert(lines.begin(), lines.end());
        }
        EXPECT_LE(total, limit + 2 * kBatch);
        ASSERT_FALSE(waiting.empty());
        if (limit > kFolderLimit) {
            EXPECT_TRUE(heldFileLeft) << "nothing went for the limit";
        }

        EXPECT_TRUE(hostEndedWell(hosts.start("drain")));
        const bool stillStopped = isStopped(holder);
        std::map<std::string, int> received;
        for (const Json& record : hosts.endpoint.acceptedRecords())
            ++received[record.value("message", "")];
        int once = 0;
        for (const std::string& line : waiting)
            once += received[line] == 1;
        EXPECT_EQ(once, static_cast<int>(waiting.size()));
        EXPECT_TRUE(stillStopped) << "the upload ended only after the holder went on";

        // Once the holder is gone, its file goes too, when the limit left it.
        ::kill(holder, SIGKILL);
        waitpid(holder, &status, 0);
        EXPECT_TRUE(hostEndedWell(hosts.start("drain")));
        int holders = 0;
        for (const Json& record : hosts.endpoint.acceptedRecords())
            holders += record.value("message", "") == "holder's line";
        EXPECT_EQ(holders, heldFileLeft ? 1 : 0);
    }
}
