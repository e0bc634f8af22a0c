// A signed-in host with an upload and a download on their way is killed; then one of its state
// files is damaged (a folder in its place, a link to a device, a link to nothing, garbage), the
// host is launched over it, the damage is undone, and it is launched once more. Every launch ends;
// each transfer reaches the host once over the two launches, never in silence; the sign-in
// survives when its own files are intact, and nothing but what a delivery settles is deleted. The
// hosts are this program again, started with a stage to play.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include "auth/TVKQuarraAuthManager.h"
#include "core/TVKPendingTransfers.h"
#include "core/TVKQuarraManager.h"
#include "platform/UserDefaults.h"
#include "quarra/Bundle.h"
#include "quarra/TVKQuarraAPI.h"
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
    return {{"kind", kind},
            {"file", fileURL ? fileURL->filePath().string() : ""},
            {"ok", !error},
            {"error", error ? error->description() : ""}};
}

TEST(LaunchDamageHost, StartsTransfersAndIsKilled) {
    if (!test::launchedAsStage("QUARRA_DAMAGE_", "start"))
        GTEST_SKIP() << "runs only as the first life of the damage test's host";
    auto quarra = test::signInAliceAt(test::envValue("QUARRA_DAMAGE_PORT"));
    ASSERT_TRUE(quarra);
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
    (void)api.setBackgroundDownloadResultHandler([](const Json&, const std::optional<Url>& fileURL,
                                              const std::string&, const std::optional<std::string>&,
                                              const ErrorPtr& error) {
        ++heardResults;
        damageNote(damageResult("download", fileURL, error));
    });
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
    damageNote({{"signedIn", user != nullptr}});
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// --- The test

enum class Damage { Folder, LinkToDevice, LinkToNothing, Garbage, Cut, FlippedByte, Gone };

const char* nameOf(Damage damage) {
    switch (damage) {
        case Damage::Folder:
            return "a folder in its place";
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
        default:
            return "cut in half";
    }
}

// Damages `path`; what it held goes to `kept`, to be put back.
void damage(const fs::path& path, Damage how, const fs::path& kept) {
    fs::rename(path, kept);
    switch (how) {
        case Damage::Folder:
            fs::create_directory(path);
            break;
        case Damage::LinkToDevice:
            fs::create_symlink("/dev/zero", path);
            break;
        case Damage::LinkToNothing:
            fs::create_symlink(path.string() + ".gone", path);
            break;
        case Damage::Gone:
            break;
        case Damage::Garbage:
            test::writeFile(path, "\x01\x7f garbage \xff");
            break;
        case Damage::Cut: {
            std::string text = test::readFile(kept);
            test::writeFile(path, text.substr(0, text.size() / 2));
            break;
        }
        case Damage::FlippedByte: {
            std::string text = test::readFile(kept);
            text[text.size() / 2] ^= 0x20;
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
                       // records, "body" the upload's prepared body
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
};

fs::path findFile(const fs::path& data, const std::string& name) {
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator();
         ++it) {
        if (name == "body" && it->path().parent_path().filename() == "uploads")
            return it->path();
        if (name == "session" && it->path().parent_path().filename() == "URLSessions")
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

TEST(LaunchDamage, ADamagedStateFileLosesNoTransferAndDeletesNothing) {
    const Row rows[] = {
        {"Preferences.json", Damage::Folder, 0, false, nullptr, true},
        {"Preferences.json", Damage::LinkToNothing, 0, false, nullptr, true},
        {"Preferences.json", Damage::Garbage, 2, true},
        {"Preferences.json.lock", Damage::Folder, 0, false, nullptr, true},
        // Where the download's file went cannot be recorded: the session keeps it for the next.
        {"Preferences.json.lock", Damage::Folder, 0, false, nullptr, true, true},
        {"task", Damage::LinkToDevice, 1, false, nullptr, true},
        {"task", Damage::Cut, 2},
        {"body", Damage::FlippedByte, 2, false, "prepared body was damaged"},
        {.file = "body",
         .damage = Damage::Folder,
         .delivered = 2,
         .uploadFails = "prepared body cannot be read",
         .older = true},
        {.file = "body",
         .damage = Damage::Gone,
         .delivered = 2,
         .uploadFails = "Code=-1100",
         .older = true},
        {"keychain", Damage::Folder, 0, false, nullptr, true},
        {"session", Damage::LinkToNothing, 0, false, nullptr, true},
    };
    SignInTestBed bed;
    // The first life of the host, published once it is spawned (the server may hear from it
    // first), and killed as its upload arrives: both transfers are then the session's.
    struct Host {
        std::mutex mutex;
        std::condition_variable known;
        pid_t pid = 0;
        bool killOnUpload = false;
        bool stallDownload = false;  // so that it is still on its way at the kill
        std::function<void()> damageOnRequest;
    };
    auto host = std::make_shared<Host>();
    bed.service.addEndpoint(
        SignInTestBed::FirstQuarra, kDamageDocuments,
        [host](const test::RecordedRequest&, const test::QuarraTestService::User&) {
            std::unique_lock lock(host->mutex);
            if (auto damageNow = std::exchange(host->damageOnRequest, nullptr))
                damageNow();
            if (std::exchange(host->killOnUpload, false) &&
                host->known.wait_for(lock, std::chrono::minutes(1), [&] { return host->pid > 0; }))
                ::kill(host->pid, SIGKILL);
            return test::QuarraTestService::success();
        });
    bed.service.addEndpoint(
        SignInTestBed::FirstQuarra, kDamageContent,
        [host](const test::RecordedRequest&, const test::QuarraTestService::User&) {
            test::Reply reply;
            reply.contentType = "application/pdf";
            reply.generatedLength = 64 << 10;
            std::lock_guard lock(host->mutex);
            if (auto damageNow = std::exchange(host->damageOnRequest, nullptr))
                damageNow();
            if (host->stallDownload)
                reply.stallAfter = 32 << 10;
            return reply;
        });
    std::ostringstream outcome;
    const std::string keychain = Bundle::main().bundleIdentifier() + ".json";
    for (const Row& row : rows) {
        std::string label = std::string(row.file) + ", " + nameOf(row.damage) +
                            (row.late ? " once the transfers are under way" : "");
        SCOPED_TRACE(label);
        test::TempDir data, files;
        test::writeFile(files / "notes.txt", test::QuarraTestServer::generatedBody(32 << 10));
        fs::path log = files / "heard.jsonl";
        std::vector<std::string> extra = {
            "QUARRA_DAMAGE_DATA=" + data.path().string(),
            "QUARRA_DAMAGE_LOG=" + log.string(),
            "QUARRA_DAMAGE_PORT=" + std::to_string(bed.first.port()),
            "QUARRA_DAMAGE_UPLOAD=" + (files / "notes.txt").string(),
            "QUARRA_DAMAGE_DOWNLOAD=" + (files / "report.pdf").string(),
        };
        auto run = [&](const char* stage, const char* test, std::vector<std::string> more,
                       bool publish = false) {
            more.insert(more.begin(), std::string("QUARRA_DAMAGE_STAGE=") + stage);
            more.insert(more.end(), extra.begin(), extra.end());
            pid_t child = test::spawnTestProcess(std::string("LaunchDamageHost.") + test,
                                                 "QUARRA_DAMAGE_", more);
            if (publish) {
                std::lock_guard lock(host->mutex);
                host->pid = child;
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
        }
        int first = run("start", "StartsTransfersAndIsKilled", {}, true);
        {
            std::lock_guard lock(host->mutex);
            host->stallDownload = false;
        }
        bed.first.releaseStalls();
        ASSERT_TRUE(first != -1 && WIFSIGNALED(first) && WTERMSIG(first) == SIGKILL);
        if (row.older) {
            fs::path preferences = findFile(data.path(), "Preferences.json");
            Json stored = *parseJson(test::readFile(preferences));
            for (auto& [kind, records] : stored.items()) {
                for (auto& [key, record] : records.items()) {
                    if (record.is_object())
                        record.erase(TVKUploadInfoBodyDigestKey);
                }
            }
            test::writeFile(preferences, stored.dump());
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

        int damaged =
            run("launch", "IsLaunched", {"QUARRA_DAMAGE_RESULTS=" + std::to_string(row.delivered)});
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
        std::size_t deliveredThen = atDamagedLaunch.size() - 1;
        // The sign-in lives in the keychain; with it unreadable nobody is signed in for now.
        EXPECT_EQ(atDamagedLaunch.back().value("signedIn", false),
                  row.file != std::string("keychain"));
        for (const std::string& path : before)
            EXPECT_TRUE(fs::exists(path)) << path << " was deleted";
        std::error_code ec;
        // A body goes with its delivery; any other damaged file stays, or is set aside.
        EXPECT_TRUE(row.file == std::string("body") || fs::exists(fs::symlink_status(target, ec)) ||
                    fs::exists(target.string() + ".corrupt"))
            << "the damaged file went";

        bool undone = row.damage != Damage::Garbage && row.damage != Damage::Cut &&
                      row.damage != Damage::FlippedByte;
        if (undone)
            undo(target, kept);
        int repaired = run("launch", "IsLaunched",
                           {"QUARRA_DAMAGE_RESULTS=" + std::to_string(2 - row.delivered)});
        ASSERT_TRUE(repaired != -1 && WIFEXITED(repaired) && WEXITSTATUS(repaired) == 0)
            << "heard: " << test::readFile(log);
        auto all = lines();
        EXPECT_TRUE(all.back().value("signedIn", false)) << "the sign-in was lost";
        std::vector<Json> results;
        for (const Json& line : all) {
            if (line.contains("kind"))
                results.push_back(line);
        }
        // Each transfer once, over the two launches.
        ASSERT_EQ(results.size(), 2u) << Json(results).dump();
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
                << (atDamagedLaunch.back().value("signedIn", false) ? "yes" : "no") << "\n";
    }
    std::cout << "Launches over damaged state files:\n" << outcome.str();
}

}  // namespace
}  // namespace quarra
