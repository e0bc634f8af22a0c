// A signed-in host with an upload and a download on their way is killed; then one of its state
// files is damaged (a folder, a named pipe, a link to a device or to nothing in its place,
// garbage, another installation's keychain), the host is launched over it, the damage is undone,
// and it is launched once more. Every launch and call ends;
// each transfer reaches the host once over the two launches, never in silence; the sign-in
// survives when its own files are intact, and nothing but what a delivery settles is deleted. The
// hosts are this program again, started with a stage to play.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include "auth/TVKQuarraAuthManager.h"
#include "core/TVKPendingTransfers.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "core/TVKQuarraManager.h"
#include "platform/UserDefaults.h"
#include "quarra/Bundle.h"
#include "quarra/TVKQuarraAPI.h"
#include "quarra/TVKQuarraFileCache.h"
#include "quarra/TVKSDKApplicationDelegate.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

namespace quarra {
namespace {

namespace fs = std::filesystem;
using test::SignInTestBed;

constexpr const char* kDamageContent = "objects/documents/11/content";
constexpr const char* kDamageDocuments = "objects/documents";

void damageNote(const Json& line) {
    test::appendLine(test::envValue("QUARRA_DAMAGE_LOG"), line.dump());
}

int heardResults = 0;

Json damageResult(const char* kind, const std::optional<Url>& fileURL, const ErrorPtr& error) {
    std::error_code ec;
    auto bodies = fs::directory_iterator(
        TVKQuarraConfigurationManager::sharedInstance().uploadsDirectory(), ec);
    return {{"kind", kind},
            {"file", fileURL ? fileURL->filePath().string() : ""},
            {"ok", !error},
            {"error", error ? error->description() : ""},
            // Prepared bodies still there as the host hears the result.
            {"bodies", ec ? 0 : std::distance(bodies, fs::directory_iterator())}};
}

// The user's file cache, with its database made and a file in its store, so that opening the
// cache reads the database.
void fillFileCache(const TVKQuarraPtr& quarra) {
    auto cache = TVKQuarraFileCache::openCacheWithQuarra(quarra);
    ASSERT_TRUE(cache);
    bool done = false;
    cache->removeAllEntries([&](const ErrorPtr& error) {
        EXPECT_FALSE(error) << error->description();
        done = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return done; }));
    auto store = TVKQuarraConfigurationManager::sharedInstance().cacheFileStoreDirectoryForUsername(
        SignInTestBed::Alice, true);
    ASSERT_TRUE(store);
    test::writeFile(*store / "2f1c0d3e-0000-4000-8000-000000000001", "cached");
}

// Opens the file cache and clears it; what the call reported.
std::string useFileCache() {
    auto quarra = TVKQuarraAuthManager::sharedInstance()
                      .quarraWithId(SignInTestBed::FirstQuarra)
                      .valueOr(nullptr);
    if (!quarra)
        return "no Quarra";
    auto cache = TVKQuarraFileCache::openCacheWithQuarra(quarra);
    if (!cache)
        return "no cache";
    ErrorPtr failure;
    bool done = false;
    cache->removeAllEntries([&](const ErrorPtr& error) {
        failure = error;
        done = true;
    });
    if (!runMainUntil([&] { return done; }, std::chrono::seconds(30)))
        return "the call never ended";
    return failure ? failure->localizedDescription() : "";
}

// Another installation's host, signed in as another user: its keychain is copied over.
TEST(LaunchDamageHost, SignsInAnotherUser) {
    if (!test::launchedAsStage("QUARRA_DAMAGE_", "other"))
        GTEST_SKIP() << "runs only as the other installation of the damage test";
    auto& auth = TVKQuarraAuthManager::sharedInstance();
    auth.setAuthDNS(std::string("127.0.0.1:") + test::envValue("QUARRA_DAMAGE_PORT"));
    test::Outcome signIn;
    auth.loginToAuthServerWithUsername(SignInTestBed::Bob, "hunter2", signIn.userHandler());
    EXPECT_TRUE(signIn.wait());
    EXPECT_TRUE(signIn.user);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(LaunchDamageHost, StartsTransfersAndIsKilled) {
    if (!test::launchedAsStage("QUARRA_DAMAGE_", "start"))
        GTEST_SKIP() << "runs only as the first life of the damage test's host";
    auto quarra = test::signInAliceAt(test::envValue("QUARRA_DAMAGE_PORT"));
    ASSERT_TRUE(quarra);
    if (*test::envValue("QUARRA_DAMAGE_CACHE"))
        fillFileCache(quarra);
    auto& api = TVKQuarraAPI::sharedInstance();
    api.requestQuarraDownloadFileEndpoint(kDamageContent, quarra,
                                          Url::fileUrl(test::envValue("QUARRA_DAMAGE_DOWNLOAD")),
                                          false, {}, nullptr, nullptr);
    api.requestQuarraMultipartFormEndpoint(kDamageDocuments, quarra,
                                           Url::fileUrl(test::envValue("QUARRA_DAMAGE_UPLOAD")),
                                           false, TVKQuarraRequestMethodPOST, {}, nullptr, nullptr);
    // The server kills it once the upload has reached it.
    runMainUntil([] { return false; }, std::chrono::seconds(90));
    // Alive here means the kill never came: the test that started this one fails.
    _exit(0);
}

// Waits for as many results as QUARRA_DAMAGE_RESULTS says, and for every record to be settled
// when that is all of them.
TEST(LaunchDamageHost, IsLaunched) {
    if (!test::launchedAsStage("QUARRA_DAMAGE_", "launch"))
        GTEST_SKIP() << "runs only as a later life of the damage test's host";
    auto& api = TVKQuarraAPI::sharedInstance();
    (void)api.setBackgroundUploadResultHandler([](const Json&, const std::optional<Url>& fileURL,
                                                  const std::optional<std::string>&,
                                                  const ErrorPtr& error) {
        ++heardResults;
        damageNote(damageResult("upload", fileURL, error));
    });
    (void)api.setBackgroundDownloadResultHandler(
        [](const Json&, const std::optional<Url>& fileURL, const std::string&,
           const std::optional<std::string>&, const ErrorPtr& error) {
            ++heardResults;
            damageNote(damageResult("download", fileURL, error));
        });
    if (*test::envValue("QUARRA_DAMAGE_CACHE"))
        damageNote({{"cache", useFileCache()}});
    auto& engine = TVKQuarraManager::sharedInstance();
    int events = 0;
    TVKSDKApplicationDelegate::sharedInstance().handleEventsForBackgroundURLSession(
        engine.backgroundSessionIdentifier(), [&] { ++events; });
    ASSERT_TRUE(runMainUntil([&] { return events > 0; }, std::chrono::seconds(90)));
    const int expected = std::atoi(test::envValue("QUARRA_DAMAGE_RESULTS"));
    auto& records = engine.pendingTransfers();
    auto& defaults = UserDefaults::standard();
    EXPECT_TRUE(runMainUntil(
        [&] {
            return heardResults >= expected &&
                   (expected < 2 ||
                    (defaults.objectForKey(records.userDefaultsUploadTaskInfoKey()).is_null() &&
                     defaults.objectForKey(records.userDefaultsDownloadTaskInfoKey()).is_null()));
        },
        std::chrono::seconds(90)));
    for (int round = 0; round < 3; ++round) {
        bool drained = false;
        DispatchQueue::main()->async([&] { drained = true; });
        runMainUntil([&] { return drained; });
    }
    auto user = TVKQuarraAuthManager::sharedInstance().currentUser();
    ErrorPtr launch = TVKSDKApplicationDelegate::launchError();
    damageNote({{"signedIn", user != nullptr},
                {"launchError", launch ? launch->localizedDescription() : ""}});
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// --- The test

enum class Damage {
    Folder,
    Pipe,
    LinkToDevice,
    LinkToNothing,
    Garbage,
    Cut,
    FlippedByte,
    FirstByteFlipped,
    Emptied,
    // The disk of the data folder, a small one, filled and then freed by less than the download
    // still has to write.
    NoRoom,
    Gone,
    OtherUser
};

// A keychain file of another installation, signed in as another user.
fs::path foreignKeychain;

const char* nameOf(Damage damage) {
    switch (damage) {
        case Damage::Folder:
            return "a folder in its place";
        case Damage::Pipe:
            return "a named pipe in its place";
        case Damage::FirstByteFlipped:
            return "its first byte flipped";
        case Damage::OtherUser:
            return "another installation's, of another user";
        case Damage::LinkToDevice:
            return "a link to /dev/zero";
        case Damage::LinkToNothing:
            return "a link to nothing";
        case Damage::Garbage:
            return "garbage";
        case Damage::FlippedByte:
            return "a flipped byte";
        case Damage::Gone:
            return "removed";
        case Damage::Emptied:
            return "emptied";
        case Damage::NoRoom:
            return "filled then freed by less than the download";
        default:
            return "cut in half";
    }
}

constexpr off_t kRoomLeft = 16 << 10;

// Fills the disk `filler` is made on, but for kRoomLeft.
void fillLeavingLittle(const fs::path& filler) {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(64 << 10, 'f');
    off_t written = 0;
    for (ssize_t n; (n = ::write(fd, chunk.data(), chunk.size())) > 0;)
        written += n;
    const int full = errno;
    EXPECT_EQ(full, ENOSPC);
    EXPECT_EQ(::ftruncate(fd, std::max<off_t>(0, written - kRoomLeft)), 0);
    ::close(fd);
}

// Damages `path`; what it held goes to `kept`, to be put back.
void damage(const fs::path& path, Damage how, const fs::path& kept) {
    if (how != Damage::NoRoom)
        fs::rename(path, kept);
    switch (how) {
        case Damage::NoRoom:
            fillLeavingLittle(path / "filler");
            break;
        case Damage::Folder:
            fs::create_directory(path);
            break;
        case Damage::Pipe:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Damage::OtherUser:
            fs::copy_file(foreignKeychain, path);
            break;
        case Damage::LinkToDevice:
            fs::create_symlink("/dev/zero", path);
            break;
        case Damage::LinkToNothing:
            fs::create_symlink(path.string() + ".gone", path);
            break;
        case Damage::Gone:
            break;
        case Damage::Emptied:
            test::writeFile(path, "");
            break;
        case Damage::Garbage:
            test::writeFile(path, "\x01\x7f garbage \xff");
            break;
        case Damage::Cut: {
            std::string text = test::readFile(kept);
            test::writeFile(path, text.substr(0, text.size() / 2));
            break;
        }
        case Damage::FlippedByte:
        case Damage::FirstByteFlipped: {
            std::string text = test::readFile(kept);
            text[how == Damage::FlippedByte ? text.size() / 2 : 0] ^= 0x20;
            test::writeFile(path, text);
            break;
        }
    }
}

void undo(const fs::path& path, const fs::path& kept) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::rename(kept, path);
}

// Every file under `folder`, but those a delivery may settle or a save replaces.
std::set<std::string> lastingFiles(const fs::path& folder) {
    std::set<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         it != fs::recursive_directory_iterator(); ++it) {
        std::string path = it->path().string();
        if (!it->is_regular_file() || path.find("URLSessions") != std::string::npos ||
            path.find("/uploads") != std::string::npos ||
            path.find("/downloads") != std::string::npos ||
            path.find("transport.downloads") != std::string::npos ||
            path.find("Preferences") != std::string::npos ||
            path.find("/logs") != std::string::npos)
            continue;
        found.insert(path);
    }
    return found;
}

struct Row {
    const char* file;  // the name of the damaged file, found under the data folder; "task" is the
                       // session's record of the upload task, "session" the folder of the session's
                       // records, "body" the upload's prepared body, "partial" the download's
                       // partial file, "cache database" the user's cache database, "disk" the
                       // data folder, on a disk of its own
    Damage damage;
    // How many results the damaged launch delivers; those it cannot deliver yet are kept for
    // the launch after the damage is undone (damage that makes a file unreadable can be undone,
    // damaged contents cannot).
    std::size_t delivered;
    // Their records were lost with the file: they name no file, and fail saying why.
    bool lost = false;
    // The upload fails, saying this.
    const char* uploadFails = nullptr;
    // Both succeed, the download byte for byte.
    bool ok = false;
    // Damaged only once the launch has taken its transfers on, as the server first hears of one.
    bool late = false;
    // The records are as an earlier release left them, with no digest of the upload's body.
    bool older = false;
    // The download fails, saying this.
    const char* downloadFails = nullptr;
    // The records are all there is of the transfers: the host was killed before their tasks were
    // made (the session's records of them are removed, and the records' task identifiers).
    bool recordOnly = false;
    // The launches use the file cache, and its call reports nothing (cacheFails null) or this.
    bool cache = false;
    const char* cacheFails = nullptr;
    // The transfers there are to hear of: a download without a task leaves nothing but its record.
    std::size_t known = 2;
};

fs::path findFile(const fs::path& data, const std::string& name) {
    if (name == "disk")
        return data;
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator();
         ++it) {
        if (name == "body" && it->path().parent_path().filename() == "uploads")
            return it->path();
        if (name == "session" && it->path().parent_path().filename() == "URLSessions")
            return it->path();
        if (name == "partial" && it->path().extension() == ".partial" &&
            it->path().parent_path().parent_path().filename() == "URLSessions")
            return it->path();
        if (name == "cache database" && it->path().filename().string().ends_with("_cache.db"))
            return it->path();
        if (name == "task"
                ? it->path().extension() == ".json" &&
                      it->path().parent_path().parent_path().filename() == "URLSessions" &&
                      test::readFile(it->path()).find("\"upload\"") != std::string::npos
                : it->path().filename() == name)
            return it->path();
    }
    return {};
}

const Row kRows[] = {
    {"Preferences.json", Damage::Folder, 0, false, nullptr, true},
    {"Preferences.json", Damage::LinkToNothing, 0, false, nullptr, true},
    {"Preferences.json", Damage::Garbage, 2, true},
    {"Preferences.json.lock", Damage::Folder, 0, false, nullptr, true},
    // Where the download's file went cannot be recorded: the session keeps it for the next.
    {"Preferences.json.lock", Damage::Folder, 0, false, nullptr, true, true},
    {"task", Damage::LinkToDevice, 1, false, nullptr, true},
    {"task", Damage::Cut, 2},
    {"body", Damage::FlippedByte, 2, false, "prepared body was damaged"},
    // A body that cannot be read is held for a launch that can read it.
    {.file = "body", .damage = Damage::Folder, .delivered = 1, .ok = true, .older = true},
    {.file = "body", .damage = Damage::LinkToDevice, .delivered = 1, .ok = true},
    {.file = "body",
     .damage = Damage::Gone,
     .delivered = 2,
     .uploadFails = "Code=-1100",
     .older = true},
    {"keychain", Damage::Folder, 0, false, nullptr, true},
    {"keychain", Damage::Pipe, 0, false, nullptr, true},
    // Held for their own user, never sent without a session.
    {"keychain", Damage::OtherUser, 0, false, nullptr, true},
    {"session", Damage::LinkToNothing, 0, false, nullptr, true},
    {.file = "partial", .damage = Damage::Pipe, .delivered = 2, .downloadFails = "named pipe"},
    {.file = "partial",
     .damage = Damage::LinkToNothing,
     .delivered = 2,
     .downloadFails = "link to nothing"},
    {.file = "cache database",
     .damage = Damage::Pipe,
     .delivered = 2,
     .ok = true,
     .cache = true,
     .cacheFails = "named pipe"},
    {.file = "Preferences.json",
     .damage = Damage::FirstByteFlipped,
     .delivered = 2,
     .lost = true,
     .recordOnly = true},
    {.file = "Preferences.json",
     .damage = Damage::Emptied,
     .delivered = 1,
     .lost = true,
     .recordOnly = true,
     .known = 1},
    // The download's partial file, kept, would take the room every result's record needs.
    {.file = "disk", .damage = Damage::NoRoom, .delivered = 2, .downloadFails = "No space left on device"},
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.file << ", " << nameOf(row.damage);
}

// A name of words for a test of each row, as ctest lists them.
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name =
        test::wordsAsName(info.param.file) + "_" + test::wordsAsName(nameOf(info.param.damage));
    if (info.param.late)
        name += "_Late";
    return name;
}

// A test of its own for each row: each gets the whole time a test has, and the rows run side by
// side.
class LaunchDamage : public ::testing::TestWithParam<Row> {};

TEST_P(LaunchDamage, ADamagedStateFileLosesNoTransferAndDeletesNothing) {
    const Row& row = GetParam();
    SignInTestBed bed;
    // The launch of the host now running, published once it is spawned (the server may hear from
    // it first). The first life is killed as its upload arrives once its download has been asked
    // for: both transfers are then the session's. The server records a request only after its
    // reply is chosen, so that upload may be recorded after the next launch has begun: each
    // transfer request is told by the process that holds its connection as it is answered, never
    // by when it was recorded.
    struct Host {
        std::mutex mutex;
        std::condition_variable known;
        pid_t pid = 0;
        int life = 0;           // 1 the first, 2 the launch over the damage, 3 the one after
        bool spawning = false;  // its process is started but not yet published
        bool killOnUpload = false;
        bool stallDownload = false;  // so that it is still on its way at the kill
        bool downloadAsked = false;
        std::function<void()> damageOnRequest;
        // Of each transfer request, the life that sent it; 0 when no launch running held its
        // connection.
        std::vector<int> senders;
        std::vector<int> uploadSenders;
        std::size_t downloadLength = 64 << 10;

        void noteSender(std::unique_lock<std::mutex>& lock, const test::RecordedRequest& request) {
            known.wait_for(lock, std::chrono::minutes(1), [&] { return !spawning; });
            senders.push_back(pid > 0 && test::holdsConnectionFrom(pid, request.clientPort) ? life
                                                                                            : 0);
        }
    };
    auto host = std::make_shared<Host>();
    bed.service.addEndpoint(
        SignInTestBed::FirstQuarra, kDamageDocuments,
        [host](const test::RecordedRequest& request, const test::QuarraTestService::User&) {
            std::unique_lock lock(host->mutex);
            host->noteSender(lock, request);
            host->uploadSenders.push_back(host->senders.back());
            if (auto damageNow = std::exchange(host->damageOnRequest, nullptr))
                damageNow();
            if (std::exchange(host->killOnUpload, false) &&
                host->known.wait_for(lock, std::chrono::minutes(1),
                                     [&] { return host->pid > 0 && host->downloadAsked; }))
                ::kill(host->pid, SIGKILL);
            return test::QuarraTestService::success();
        });
    bed.service.addEndpoint(
        SignInTestBed::FirstQuarra, kDamageContent,
        [host](const test::RecordedRequest& request, const test::QuarraTestService::User&) {
            test::Reply reply;
            reply.contentType = "application/pdf";
            std::unique_lock lock(host->mutex);
            reply.generatedLength = host->downloadLength;
            host->noteSender(lock, request);
            if (auto damageNow = std::exchange(host->damageOnRequest, nullptr))
                damageNow();
            if (host->stallDownload) {
                reply.stallAfter = 32 << 10;
                host->downloadAsked = true;
                host->known.notify_all();
            }
            return reply;
        });
    std::ostringstream outcome;
    const std::string keychain = Bundle::main().bundleIdentifier() + ".json";
    test::TempDir otherInstallation;
    if (row.damage == Damage::OtherUser) {
        pid_t other = test::spawnTestProcess(
            "LaunchDamageHost.SignsInAnotherUser", "QUARRA_DAMAGE_",
            {"QUARRA_DAMAGE_STAGE=other", "QUARRA_DAMAGE_DATA=" + otherInstallation.path().string(),
             "QUARRA_DAMAGE_PORT=" + std::to_string(bed.first.port())});
        int status = 0;
        ASSERT_TRUE(other > 0 && waitpid(other, &status, 0) == other && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0);
        foreignKeychain = findFile(otherInstallation.path(), keychain);
        ASSERT_FALSE(foreignKeychain.empty());
    }
    {
        std::string label = std::string(row.file) + ", " + nameOf(row.damage) +
                            (row.late ? " once the transfers are under way" : "");
        SCOPED_TRACE(label);
        test::TempDir data, files;
        struct Disk {
            fs::path mounted;
            ~Disk() {
                if (!mounted.empty())
                    ::umount2(mounted.c_str(), MNT_DETACH);
            }
        } disk;
        if (row.damage == Damage::NoRoom) {
            if (::mount("tmpfs", data.path().c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
                GTEST_SKIP() << "cannot mount a small disk: " << std::strerror(errno);
            disk.mounted = data.path();
            // Far more than whatever a launch frees besides its partial file.
            std::lock_guard lock(host->mutex);
            host->downloadLength = 2 << 20;
        }
        test::writeFile(files / "notes.txt", test::QuarraTestServer::generatedBody(32 << 10));
        fs::path log = files / "heard.jsonl";
        std::vector<std::string> extra = {
            "QUARRA_DAMAGE_DATA=" + data.path().string(),
            "QUARRA_DAMAGE_LOG=" + log.string(),
            "QUARRA_DAMAGE_PORT=" + std::to_string(bed.first.port()),
            "QUARRA_DAMAGE_UPLOAD=" + (files / "notes.txt").string(),
            "QUARRA_DAMAGE_DOWNLOAD=" + (files / "report.pdf").string(),
            std::string("QUARRA_DAMAGE_CACHE=") + (row.cache ? "1" : ""),
        };
        auto run = [&](const char* stage, const char* test, int life,
                       std::vector<std::string> more) {
            more.insert(more.begin(), std::string("QUARRA_DAMAGE_STAGE=") + stage);
            more.insert(more.end(), extra.begin(), extra.end());
            {
                std::lock_guard lock(host->mutex);
                host->spawning = true;
            }
            pid_t child = test::spawnTestProcess(std::string("LaunchDamageHost.") + test,
                                                 "QUARRA_DAMAGE_", more);
            {
                std::lock_guard lock(host->mutex);
                host->pid = std::max(child, 0);
                host->life = life;
                host->spawning = false;
                host->known.notify_all();
            }
            int status = 0;
            int ended = child > 0 && waitpid(child, &status, 0) == child ? status : -1;
            std::lock_guard lock(host->mutex);
            host->pid = 0;
            return ended;
        };
        {
            std::lock_guard lock(host->mutex);
            host->killOnUpload = host->stallDownload = true;
            host->downloadAsked = false;
        }
        int first = run("start", "StartsTransfersAndIsKilled", 1, {});
        {
            std::lock_guard lock(host->mutex);
            host->stallDownload = false;
        }
        bed.first.releaseStalls();
        ASSERT_TRUE(first != -1 && WIFSIGNALED(first) && WTERMSIG(first) == SIGKILL);
        if (row.older || row.recordOnly) {
            fs::path preferences = findFile(data.path(), "Preferences.json");
            Json stored = *parseJson(test::readFile(preferences));
            for (auto& [kind, records] : stored.items()) {
                for (auto& [key, record] : records.items()) {
                    if (!record.is_object())
                        continue;
                    record.erase(TVKUploadInfoBodyDigestKey);
                    if (row.recordOnly) {
                        record.erase(TVKUploadInfoTaskIdKey);
                        record.erase(TVKDownloadInfoTaskIdKey);
                    }
                }
            }
            test::writeFile(preferences, stored.dump(2));
        }
        if (row.recordOnly) {
            for (const auto& entry : fs::directory_iterator(findFile(data.path(), "session")))
                fs::remove_all(entry.path());
        }
        fs::path target =
            findFile(data.path(), row.file == std::string("keychain") ? keychain : row.file);
        ASSERT_FALSE(target.empty()) << "no " << row.file;
        std::set<std::string> before = lastingFiles(data.path());
        fs::path kept = files / "kept";
        if (row.late) {
            std::lock_guard lock(host->mutex);
            host->damageOnRequest = [&] { damage(target, row.damage, kept); };
        } else {
            damage(target, row.damage, kept);
        }

        int damaged = run("launch", "IsLaunched", 2,
                          {"QUARRA_DAMAGE_RESULTS=" + std::to_string(row.delivered)});
        // Sent by the launch over the damage, or by no launch that was running: never by the
        // first life, however late its requests are recorded.
        std::size_t sentThen;
        std::string senders;
        {
            std::lock_guard lock(host->mutex);
            sentThen = std::count_if(host->senders.begin(), host->senders.end(),
                                     [](int life) { return life != 1; });
            for (int life : host->senders)
                senders += " " + std::to_string(life);
        }
        bool undamaged;
        {
            std::lock_guard lock(host->mutex);
            undamaged = std::exchange(host->damageOnRequest, nullptr) != nullptr;
        }
        ASSERT_TRUE(damaged != -1 && WIFEXITED(damaged) && WEXITSTATUS(damaged) == 0)
            << "the launch over the damage did not end well; heard: " << test::readFile(log);
        ASSERT_FALSE(undamaged) << "the launch asked the server for nothing";
        auto lines = [&] {
            std::vector<Json> found;
            std::istringstream in(test::readFile(log));
            for (std::string line; std::getline(in, line);)
                found.push_back(*parseJson(line));
            return found;
        };
        auto atDamagedLaunch = lines();
        auto resultsIn = [](const std::vector<Json>& found) {
            return static_cast<std::size_t>(
                std::count_if(found.begin(), found.end(),
                              [](const Json& line) { return line.contains("kind"); }));
        };
        std::size_t deliveredThen = resultsIn(atDamagedLaunch);
        // Held transfers are not sent.
        if (row.delivered == 0 && !row.late) {
            EXPECT_EQ(sentThen, 0u) << "the lives that sent the transfer requests:" << senders;
        }
        // Nothing is made where a link to nothing points.
        EXPECT_FALSE(row.damage == Damage::LinkToNothing &&
                     fs::exists(fs::symlink_status(target.string() + ".gone")))
            << "written through a link to nothing";
        std::string cacheReport;
        for (const Json& line : atDamagedLaunch) {
            if (line.contains("cache"))
                cacheReport = line["cache"].get<std::string>();
        }
        if (row.cacheFails) {
            EXPECT_NE(cacheReport.find(row.cacheFails), std::string::npos) << cacheReport;
        }
        // The launch tells the host of preferences or a keychain it could not use.
        const bool setAside =
            !row.late && (row.file == std::string("Preferences.json") ||
                          (row.file == std::string("keychain") && row.damage != Damage::OtherUser));
        EXPECT_EQ(atDamagedLaunch.back().value("launchError", "") != "", setAside)
            << atDamagedLaunch.back().dump();
        // The sign-in lives in the keychain; with it unreadable nobody is signed in for now.
        EXPECT_EQ(atDamagedLaunch.back().value("signedIn", false),
                  row.file != std::string("keychain"));
        for (const std::string& path : before)
            EXPECT_TRUE(fs::exists(path)) << path << " was deleted";
        std::error_code ec;
        // A body goes with its delivery; any other damaged file stays, or is set aside.
        EXPECT_TRUE(row.file == std::string("body") || row.file == std::string("partial") ||
                    fs::exists(fs::symlink_status(target, ec)) ||
                    fs::exists(target.string() + ".corrupt"))
            << "the damaged file went";

        bool undone = row.damage != Damage::Garbage && row.damage != Damage::Cut &&
                      row.damage != Damage::FlippedByte && row.damage != Damage::FirstByteFlipped &&
                      row.damage != Damage::Emptied;
        if (row.damage == Damage::NoRoom)
            fs::remove(target / "filler");
        else if (undone)
            undo(target, kept);
        int repaired = run("launch", "IsLaunched", 3,
                           {"QUARRA_DAMAGE_RESULTS=" + std::to_string(row.known - row.delivered)});
        ASSERT_TRUE(repaired != -1 && WIFEXITED(repaired) && WEXITSTATUS(repaired) == 0)
            << "heard: " << test::readFile(log);
        auto all = lines();
        EXPECT_TRUE(all.back().value("signedIn", false)) << "the sign-in was lost";
        if (row.cache) {
            auto last = std::find_if(all.rbegin(), all.rend(),
                                     [](const Json& line) { return line.contains("cache"); });
            EXPECT_TRUE(last != all.rend() && (*last)["cache"] == "") << "the repaired cache fails";
        }
        std::vector<Json> results;
        for (const Json& line : all) {
            if (line.contains("kind"))
                results.push_back(line);
        }
        // The upload went out again at most once after the kill, however full the disk.
        {
            std::lock_guard lock(host->mutex);
            EXPECT_LE(std::count_if(host->uploadSenders.begin(), host->uploadSenders.end(),
                                    [](int life) { return life != 1; }),
                      1);
        }
        // Each transfer once, over the two launches.
        ASSERT_EQ(results.size(), row.known) << Json(results).dump();
        EXPECT_EQ(std::count_if(results.begin(), results.end(),
                                [](const Json& r) { return r["kind"] == "upload"; }),
                  1);
        EXPECT_EQ(deliveredThen, row.delivered);
        for (const Json& r : results) {
            if (row.lost) {
                // Nothing tells which file it was for: a failure that says why.
                EXPECT_EQ(r["file"], "");
                EXPECT_FALSE(r["ok"].get<bool>());
                EXPECT_NE(r["error"].get<std::string>().find("damaged"), std::string::npos)
                    << r.dump();
                // Its prepared body is kept until the host has heard.
                if (row.recordOnly && r["kind"] == "upload") {
                    EXPECT_GE(r["bodies"].get<int>(), 1);
                }
            } else {
                EXPECT_NE(r["file"], "") << r.dump();
            }
            if (row.ok) {
                EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
                if (r["kind"] == "download") {
                    EXPECT_TRUE(fs::exists(files / "report.pdf") &&
                                test::readFile(files / "report.pdf") ==
                                    test::QuarraTestServer::generatedBody(64 << 10));
                }
            }
            if (row.downloadFails && r["kind"] == "download") {
                EXPECT_FALSE(r["ok"].get<bool>());
                EXPECT_NE(r["error"].get<std::string>().find(row.downloadFails), std::string::npos)
                    << r.dump();
            }
            if (row.uploadFails && r["kind"] == "upload") {
                EXPECT_FALSE(r["ok"].get<bool>());
                EXPECT_NE(r["error"].get<std::string>().find(row.uploadFails), std::string::npos)
                    << r.dump();
            }
        }
        outcome << "  " << label << ": launch ended, delivered " << deliveredThen << " then "
                << results.size() - deliveredThen << ", outcomes";
        for (const Json& r : results)
            outcome << " " << r["kind"].get<std::string>() << "="
                    << (r["ok"].get<bool>() ? "ok" : "failed");
        outcome << ", signed in "
                << (atDamagedLaunch.back().value("signedIn", false) ? "yes" : "no")
                << ", sent at the damaged launch " << sentThen << ", transfer requests by launch";
        {
            std::lock_guard lock(host->mutex);
            for (int life : host->senders)
                outcome << " " << life;
        }
        if (row.cache)
            outcome << ", cache call: " << cacheReport;
        outcome << "\n";
    }
    std::cout << "Launch over a damaged state file:\n" << outcome.str();
}

INSTANTIATE_TEST_SUITE_P(StateFiles, LaunchDamage, ::testing::ValuesIn(kRows), rowName);

}  // namespace
}  // namespace quarra
