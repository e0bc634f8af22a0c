#include "support/TestSupport.h"
#include "platform/Diagnostics.h"
#include "platform/MemoryPressure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>

#include <cerrno>
#include <cstdio>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quarra::test {
namespace {

std::filesystem::path& sandboxPath() {
    static std::filesystem::path path;
    return path;
}

}  // namespace

pid_t spawnSelf(const std::vector<std::string>& arguments, char* const* envp,
                const posix_spawn_file_actions_t* actions) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> words{self};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, self.c_str(), actions, nullptr, argv.data(), envp) != 0)
        return -1;
    return child;
}

const std::filesystem::path& sandbox() {
    return sandboxPath();
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = sandbox() / ("tmp" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path sourceDir() {
    const char* dir = getenv("QUARRA_TEST_SOURCE_DIR");
    return dir ? dir : std::filesystem::current_path();
}

namespace {

std::mutex& recordedMutex() {
    static std::mutex& mutex = *new std::mutex();
    return mutex;
}
std::string& recorded() {
    static std::string& text = *new std::string();
    return text;
}
DiagnosticHandler replacedHandler = nullptr;

void record(DiagnosticLevel, std::string_view message, const std::source_location&) {
    std::lock_guard lock(recordedMutex());
    recorded().append(message).push_back('\n');
}

}  // namespace

DiagnosticsRecorder::DiagnosticsRecorder() {
    {
        std::lock_guard lock(recordedMutex());
        recorded().clear();
    }
    replacedHandler = setDiagnosticHandler(&record);
}

DiagnosticsRecorder::~DiagnosticsRecorder() {
    setDiagnosticHandler(replacedHandler);
}

std::string DiagnosticsRecorder::text() const {
    std::lock_guard lock(recordedMutex());
    return recorded();
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

const char* envValue(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

void appendLine(const std::filesystem::path& path, const std::string& line) {
    std::string text = line + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

std::string wordsAsName(std::string_view text) {
    std::string name;
    bool wordStarts = true;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            wordStarts = true;
            continue;
        }
        name += wordStarts ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        wordStarts = false;
    }
    return name;
}

pid_t spawnTestProcess(const std::string& filter, std::string_view dropPrefix,
                       const std::vector<std::string>& extra,
                       const posix_spawn_file_actions_t* actions) {
    std::vector<std::string> variables;
    for (char** v = environ; *v; ++v) {
        if (!std::string_view(*v).starts_with(dropPrefix))
            variables.emplace_back(*v);
    }
    variables.insert(variables.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    return spawnSelf({"--gtest_filter=" + filter}, envp.data(), actions);
}

bool holdsConnectionFrom(pid_t pid, int port) {
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    // The sockets whose local end is on `port`, as their descriptors name them.
    std::set<std::string> sockets;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::ifstream in(process / table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
            std::istringstream fields(line);
            std::string slot, local, skipped, inode;
            fields >> slot >> local;
            for (int i = 0; i < 7; ++i)
                fields >> skipped;
            fields >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || inode.empty() || inode == "0")
                continue;
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
                sockets.insert("socket:[" + inode + "]");
        }
    }
    if (sockets.empty())
        return false;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(process / "fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code unreadable;
        auto target = std::filesystem::read_symlink(it->path(), unreadable);
        if (!unreadable && sockets.count(target.string()))
            return true;
    }
    return false;
}

LoggersSetAside::LoggersSetAside() : found_(LDLog::sharedInstance().allLoggersWithLevel()) {
    LDLog::sharedInstance().removeAllLoggers();
}

LoggersSetAside::~LoggersSetAside() {
    auto& log = LDLog::sharedInstance();
    log.removeAllLoggers();
    for (const LDLoggerInformation& registered : found_)
        log.addLogger(registered.logger, registered.level);
}

void expectEachPassesInAProcessOfItsOwn(const std::vector<std::string>& filters,
                                        const char* variable) {
    // A name that matches no test would start a process that runs nothing, and passes.
    std::set<std::string> known;
    const testing::UnitTest& tests = *testing::UnitTest::GetInstance();
    for (int i = 0; i < tests.total_test_suite_count(); ++i) {
        const testing::TestSuite& suite = *tests.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j)
            known.insert(std::string(suite.name()) + "." + suite.GetTestInfo(j)->name());
    }
    for (const std::string& filter : filters) {
        EXPECT_TRUE(known.count(filter)) << filter << " names no test";
        const pid_t host = spawnTestProcess(filter, variable, {std::string(variable) + "=1"});
        EXPECT_GE(host, 0) << filter;
        const int status = waitForChild(host, std::chrono::seconds(60));
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << filter << ": " << describeWaitStatus(status);
    }
}

bool runsAsHost(const char* variable) {
    return *envValue(variable) != '\0';
}

std::string hostOnly(std::string_view starter) {
    return "runs only in a process of its own, started by " + std::string(starter);
}

int waitForChild(pid_t child, std::chrono::milliseconds limit) {
    if (child <= 0)
        return -1;
    // The child's end is the event waited for; the limit only tells a hang from a slow machine.
    int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    pollfd exited{ended, POLLIN, 0};
    int waited = -1;
    while (ended >= 0 && (waited = poll(&exited, 1, static_cast<int>(limit.count()))) < 0 &&
           errno == EINTR) {
    }
    if (waited != 1)
        kill(child, SIGKILL);
    if (ended >= 0)
        close(ended);
    int status = 0;
    while (waitpid(child, &status, 0) != child) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

void preloadFileSystemRules(std::vector<std::string>& extra,
                            const std::vector<std::string>& rules) {
    // In a sanitizer build the sanitizer's runtime must come first among the preloaded libraries.
    std::string runtime;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; runtime.empty() && std::getline(maps, line);) {
        auto path = line.find('/');
        if (path != std::string::npos && line.find("/libasan.so", path) != std::string::npos)
            runtime = line.substr(path) + ":";
    }
    extra.emplace_back("LD_PRELOAD=" + runtime + QUARRA_FILE_SYSTEM_RULES);
    extra.insert(extra.end(), rules.begin(), rules.end());
}

std::string describeWaitStatus(int status) {
    if (status == -1)
        return "not started";
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

bool carriesError(ErrorPtr error, std::string_view domain, long code) {
    for (; error; error = error->underlyingError()) {
        if (error->is(domain, code))
            return true;
    }
    return false;
}

}  // namespace quarra::test

namespace {

// A filter that names one test ("Suite.Test"), as ctest and the tests' own host processes give.
bool namesOneTest(const std::string& filter) {
    return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

// The tests `filter` selects, as the program itself lists them ("Suite.Test", parameters' notes
// dropped); nullopt when the listing failed.
std::optional<std::vector<std::string>> listTests(std::vector<std::string> arguments,
                                                  const std::string& filter) {
    // Into a file in memory, read once the listing has ended: a listing that never ends is
    // stopped at the limit, and one of any length is read whole.
    const int output = memfd_create("test-list", MFD_CLOEXEC);
    if (output < 0)
        return std::nullopt;
    arguments.push_back("--gtest_list_tests");
    arguments.push_back("--gtest_filter=" + filter);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    const pid_t child = quarra::test::spawnSelf(arguments, environ, &actions);
    posix_spawn_file_actions_destroy(&actions);
    const int status = quarra::test::waitForChild(child, std::chrono::seconds(60));
    std::ifstream in("/proc/self/fd/" + std::to_string(output));
    close(output);
    if (!in || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    std::vector<std::string> tests;
    std::string suite;
    for (std::string line; std::getline(in, line);) {
        const std::string name = line.substr(0, line.find("  #"));
        if (name.empty())
            continue;
        if (name[0] != ' ')
            suite = name;
        else
            tests.push_back(suite + name.substr(name.find_first_not_of(' ')));
    }
    return tests;
}

// Run whole (more than one test selected), the program runs each test in a process of its own, as
// ctest does: the SDK keeps its state per process (the signed-in user, the keychain store, the
// resource folder, the loggers), and every test is written to start from a fresh one. The
// processes that tests start of this program (suites ending in Host) are not run on their own.
int runEachInAProcessOfItsOwn(const std::vector<std::string>& arguments, std::string filter) {
    filter += filter.find('-') == std::string::npos ? "-*Host.*" : ":*Host.*";
    const auto tests = listTests(arguments, filter);
    if (!tests) {
        std::fprintf(stderr, "the tests could not be listed\n");
        return 2;
    }
    std::vector<std::string> failed;
    for (const std::string& test : *tests) {
        std::vector<std::string> own = arguments;
        own.push_back("--gtest_filter=" + test);
        std::fflush(stdout);
        // As long as ctest gives a test: only a hang is stopped.
        const int status = quarra::test::waitForChild(quarra::test::spawnSelf(own, environ),
                                                      std::chrono::seconds(120));
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed.push_back(test + " (" + quarra::test::describeWaitStatus(status) + ")");
    }
    std::printf("[==========] %zu tests, each in a process of its own: %zu passed, %zu failed\n",
                tests->size(), tests->size() - failed.size(), failed.size());
    for (const std::string& test : failed)
        std::printf("[  FAILED  ] %s\n", test.c_str());
    return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        if (!std::string_view(argv[i]).starts_with("--gtest_filter="))
            arguments.emplace_back(argv[i]);
    }
    testing::InitGoogleTest(&argc, argv);
    const std::string filter = GTEST_FLAG_GET(filter);
    if (!GTEST_FLAG_GET(list_tests) && !namesOneTest(filter))
        return runEachInAProcessOfItsOwn(arguments, filter);

    const char* tmp = getenv("TMPDIR");
    const fs::path base = tmp && *tmp ? tmp : "/tmp";
    // A test program that crashed or was killed left its sandbox: those of programs no longer
    // running go first.
    std::error_code swept;
    for (const auto& entry : fs::directory_iterator(base, swept)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("quarra-test-", 0) != 0)
            continue;
        // Only names of this form ("quarra-test-<pid>-<random>"): another naming's random part
        // must never read as the number of a dead process.
        char* end = nullptr;
        long pid = strtol(name.c_str() + 12, &end, 10);
        if (pid > 0 && *end == '-' && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            fs::remove_all(entry.path(), swept);
    }
    std::string pattern = (base / ("quarra-test-" + std::to_string(getpid()) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        return 2;
    }
    quarra::test::sandboxPath() = pattern;
    fs::create_directories(fs::path(pattern) / "data");
    fs::create_directories(fs::path(pattern) / "tmp");
    setenv("HOME", pattern.c_str(), 1);
    setenv("XDG_DATA_HOME", (fs::path(pattern) / "data").c_str(), 1);
    setenv("TMPDIR", (fs::path(pattern) / "tmp").c_str(), 1);
    // Never the desktop's own keyring: tests that want a Secret Service start a private one.
    setenv("QUARRA_KEYCHAIN", "file", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // A busy machine's memory stalls would empty the caches that tests look into: memory warnings
    // come only from the tests themselves.
    quarra::watchMemoryPressure(quarra::MemoryPressureWatch::Sources{});

    int result = RUN_ALL_TESTS();
    std::error_code ec;
    if (!getenv("QUARRA_KEEP_SANDBOX"))
        fs::remove_all(pattern, ec);
    return result;
}
