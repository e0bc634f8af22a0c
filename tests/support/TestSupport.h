#pragma once
// Helpers shared by every test program. The test main gives each process a private sandbox: HOME,
// XDG_DATA_HOME and TMPDIR point into a fresh folder that is removed when the process ends.
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "log/LDLog.h"
#include "quarra/Error.h"

namespace quarra::test {

// The process's sandbox folder.
const std::filesystem::path& sandbox();

// A fresh empty folder inside the sandbox, removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// The source tree's root, for fixtures checked into tests/.
std::filesystem::path sourceDir();

// While it lives, the platform's diagnostics (and the database's lines) are kept here instead of
// reaching the log. One at a time.
class DiagnosticsRecorder {
  public:
    DiagnosticsRecorder();
    ~DiagnosticsRecorder();
    DiagnosticsRecorder(const DiagnosticsRecorder&) = delete;
    DiagnosticsRecorder& operator=(const DiagnosticsRecorder&) = delete;

    // Every message so far, each followed by a newline.
    std::string text() const;
};

// While it lives, the log dispatcher (one per process) has none of the loggers registered before
// it; they are registered again, as they were, when it goes, and those added meanwhile go.
class LoggersSetAside {
  public:
    LoggersSetAside();
    ~LoggersSetAside();
    LoggersSetAside(const LoggersSetAside&) = delete;
    LoggersSetAside& operator=(const LoggersSetAside&) = delete;

  private:
    std::vector<LDLoggerInformation> found_;
};

// Whole-file helpers for fixtures.
// Whether `error` or one beneath it is `code` of `domain`.
bool carriesError(ErrorPtr error, std::string_view domain, long code);

std::string readFile(const std::filesystem::path& path);

// The words of `text` joined, each starting upper-case ("a link to /dev/zero" -> "ALinkToDevZero"):
// a name a test of a table's row can take.
std::string wordsAsName(std::string_view text);
void writeFile(const std::filesystem::path& path, const std::string& contents);

// The value of an environment variable, "" when it is not set.
const char* envValue(const char* name);

// Appends `line` and a newline to `path` in one write: a process killed meanwhile leaves whole
// lines only.
void appendLine(const std::filesystem::path& path, const std::string& line);

// Starts this test program again with `arguments`, in the environment `envp`. -1 when it cannot be
// started.
pid_t spawnSelf(const std::vector<std::string>& arguments, char* const* envp,
                const posix_spawn_file_actions_t* actions = nullptr);

// Starts this test program again to run the test `filter` names ("Suite.Test"), in this process's
// environment without the variables whose names begin with `dropPrefix`, plus `extra`
// ("NAME=value"). -1 when it cannot be started.
pid_t spawnTestProcess(const std::string& filter, std::string_view dropPrefix,
                       const std::vector<std::string>& extra,
                       const posix_spawn_file_actions_t* actions = nullptr);

// Waits for `child` to end, killing it (SIGKILL) once `limit` has passed: a child that hangs fails
// its test instead of holding up the suite. Its wait status; -1 when it cannot be waited for.
int waitForChild(pid_t child, std::chrono::milliseconds limit);

// Runs each test that `filters` names ("Suite.Test") in a process of its own, with `variable` set
// there (a test that is only a host skips itself without it), and fails for each one that does
// not end with success. For tests of what a process does once, at its start.
void expectEachPassesInAProcessOfItsOwn(const std::vector<std::string>& filters,
                                        const char* variable);
// In a test that is only a host: whether this process is one, that is whether the test above
// started it with `variable` set. One that is not skips itself, and says so with hostOnly, naming
// the test (`starter`, "Suite.Test") that runs it.
bool runsAsHost(const char* variable);
std::string hostOnly(std::string_view starter);

// Adds to `extra` what preloads into a host the rules of a file system users keep their homes on
// (NFS's locks, a full disk), which the test machine's own may not have, and the `rules`
// ("QUARRA_SHIM_...=value", see tests/preload/FileSystemRules.cpp) that turn them on.
void preloadFileSystemRules(std::vector<std::string>& extra, const std::vector<std::string>& rules);

// Whether process `pid` holds the client's end of a TCP connection from `port` of this machine:
// a request the test server records names its client's port, so while the sender lives this tells
// which process sent it, however late the server gets to it.
bool holdsConnectionFrom(pid_t pid, int port);

// "exit status N", "killed by <signal>" or "not started" (-1), for a test's failure message.
std::string describeWaitStatus(int status);

}  // namespace quarra::test
