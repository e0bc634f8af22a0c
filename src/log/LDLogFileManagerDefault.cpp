#include "log/LDLogFileManagerDefault.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/Diagnostics.h"
#include "quarra/Bundle.h"
#include "platform/Files.h"

namespace quarra {
namespace {

constexpr const char* kNamePattern = "yyyy'-'MM'-'dd'--'HH'-'mm'-'ss'-'SSS'";

bool endsWith(const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string withoutAll(std::string text, std::string_view part) {
    for (size_t at; (at = text.find(part)) != std::string::npos;)
        text.erase(at, part.size());
    return text;
}

}  // namespace

LDLogFileManagerDefault::LDLogFileManagerDefault(std::optional<std::filesystem::path> logsDirectory)
    : logsDirectory_(logsDirectory ? *logsDirectory : defaultLogsDirectory()) {}

LDLogFileManagerDefault::LDLogFileManagerDefault(std::optional<std::filesystem::path> logsDirectory,
                                                 const std::string& protectionLevel)
    : LDLogFileManagerDefault(std::move(logsDirectory)) {
    static const char* const kClasses[] = {
        "NSFileProtectionNone", "NSFileProtectionComplete", "NSFileProtectionCompleteUnlessOpen",
        "NSFileProtectionCompleteUntilFirstUserAuthentication"};
    for (const char* known : kClasses) {
        if (protectionLevel == known)
            defaultFileProtectionLevel_ = protectionLevel;
    }
}

std::filesystem::path LDLogFileManagerDefault::defaultLogsDirectory() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::filesystem::path base;
    if (cache && cache[0] == '/') {
        base = cache;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home ? home : "/tmp") / ".cache";
    }
    // The cache folder is shared by every program of the user: the host's own part of it.
    return base / applicationName() / "Logs";
}

const std::string& LDLogFileManagerDefault::applicationName() {
    // Never destroyed: a logger thread may still name a new log file while the process exits.
    static const std::string& name = *new std::string([] {
        std::string id = Bundle::main().bundleIdentifier();
        if (!id.empty())
            return id;
        return std::string(program_invocation_short_name ? program_invocation_short_name : "");
    }());
    return name;
}

const DateFormatter& LDLogFileManagerDefault::logFileDateFormatter() {
    // Never destroyed: the logger may still name files while the process exits.
    static const DateFormatterPtr& formatter =
        *new DateFormatterPtr(DateFormatter::make(kNamePattern, "en_US_POSIX", "GMT").value());
    return *formatter;
}

std::filesystem::path LDLogFileManagerDefault::logsDirectory() {
    std::error_code error;
    if (!std::filesystem::is_directory(logsDirectory_, error)) {
        ErrorPtr failed = files::createDirectories(logsDirectory_, 0700);
        // Told once until the folder can be made again: the report is a log line, and a log
        // without its folder would report again at each line.
        if (failed && !folderFailureReported_.exchange(true))
            reportDiagnostic(
                DiagnosticLevel::Error,
                "LDFileLogManagerDefault: Error creating logsDirectory: " + failed->description());
        if (!failed)
            folderFailureReported_ = false;
    }
    return logsDirectory_;
}

bool LDLogFileManagerDefault::isLogFile(const std::string& fileName) {
    std::string plain = withoutAll(fileName, ".archived");
    std::string prefix = applicationName() + " ";
    return plain.compare(0, prefix.size(), prefix) == 0 && endsWith(plain, ".log");
}

std::vector<std::filesystem::path> LDLogFileManagerDefault::unsortedLogFilePaths() {
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(logsDirectory(), error)) {
        if (isLogFile(entry.path().filename().string()))
            paths.push_back(entry.path());
    }
    return paths;
}

std::vector<std::string> LDLogFileManagerDefault::unsortedLogFileNames() {
    std::vector<std::string> names;
    for (const auto& path : unsortedLogFilePaths())
        names.push_back(path.filename().string());
    return names;
}

std::vector<LDLogFileInfoPtr> LDLogFileManagerDefault::unsortedLogFileInfos() {
    std::vector<LDLogFileInfoPtr> infos;
    for (const auto& path : unsortedLogFilePaths())
        infos.push_back(LDLogFileInfo::logFileWithPath(path));
    return infos;
}

namespace {

// A log file's name without its extensions, split into the name proper and the number a name that
// was taken already got ("App <date> 2.log": "App <date>" and 2; 1 for none).
struct NumberedName {
    std::string stem;
    unsigned long attempt = 1;
};

NumberedName splitLogFileName(const std::string& fileName) {
    NumberedName name{withoutAll(withoutAll(fileName, ".log"), ".archived")};
    const std::string& plain = name.stem;
    auto space = plain.rfind(' ');
    if (space == std::string::npos || space + 1 == plain.size() || plain.size() - space > 6 ||
        plain.find_first_not_of("0123456789", space + 1) != std::string::npos)
        return name;
    name.attempt = std::stoul(plain.substr(space + 1));
    name.stem.resize(space);
    return name;
}

}  // namespace

std::optional<Date> LDLogFileManagerDefault::dateInName(const std::string& fileName) {
    const std::string plain = splitLogFileName(fileName).stem;
    auto space = plain.rfind(' ');
    return logFileDateFormatter().dateFromString(
        space == std::string::npos ? plain : plain.substr(space + 1));
}

std::vector<LDLogFileInfoPtr> LDLogFileManagerDefault::sortedLogFileInfos() {
    struct Keyed {
        Date date;
        unsigned long attempt;
        LDLogFileInfoPtr info;
    };
    std::vector<Keyed> keyed;
    for (auto& info : unsortedLogFileInfos()) {
        Date date = dateInName(info->fileName()).value_or(info->creationDate().value_or(Date{}));
        unsigned long attempt = splitLogFileName(info->fileName()).attempt;
        keyed.push_back({date, attempt, std::move(info)});
    }
    // Files made in one millisecond are told apart by the number the later ones got.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return a.date != b.date ? a.date > b.date : a.attempt > b.attempt;
    });
    std::vector<LDLogFileInfoPtr> infos;
    for (auto& k : keyed)
        infos.push_back(std::move(k.info));
    return infos;
}

std::vector<std::filesystem::path> LDLogFileManagerDefault::sortedLogFilePaths() {
    std::vector<std::filesystem::path> paths;
    for (const auto& info : sortedLogFileInfos())
        paths.push_back(info->filePath());
    return paths;
}

std::vector<std::string> LDLogFileManagerDefault::sortedLogFileNames() {
    std::vector<std::string> names;
    for (const auto& info : sortedLogFileInfos())
        names.push_back(info->fileName());
    return names;
}

std::string LDLogFileManagerDefault::newLogFileName() {
    return applicationName() + " " +
           logFileDateFormatter().stringFromDate(std::chrono::system_clock::now()) + ".log";
}

std::optional<std::filesystem::path> LDLogFileManagerDefault::createNewLogFile() {
    std::string name = newLogFileName();
    std::filesystem::path folder = logsDirectory();
    std::string stem = name.substr(0, name.size() - 4);
    // A file made in the same millisecond, rolled or not, gets a higher number than every one
    // before it: the number orders them, and archiving must not replace one of them.
    unsigned long first = 1;
    for (const auto& existing : unsortedLogFilePaths()) {
        NumberedName taken = splitLogFileName(existing.filename().string());
        if (taken.stem == stem)
            first = std::max(first, taken.attempt + 1);
    }
    for (unsigned long attempt = first; attempt < first + 10000; ++attempt) {
        std::filesystem::path path =
            folder / (attempt == 1 ? name : stem + " " + std::to_string(attempt) + ".log");
        // Exclusive creation settles a collision with another process as well.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            // Another process may have made this name and rolled it since the folder was listed:
            // its archive would be replaced when this file rolls, so the name is not used. Once
            // made, the name cannot be rolled away any more without this file in its place.
            std::filesystem::path archived = path;
            archived.replace_extension(".archived.log");
            std::error_code error;
            if (std::filesystem::exists(std::filesystem::symlink_status(archived, error))) {
                ::unlink(path.c_str());
                continue;
            }
            deleteOldLogFiles();
            return path;
        }
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

void LDLogFileManagerDefault::deleteOldLogFiles() {
    auto infos = sortedLogFileInfos();
    std::optional<size_t> first;
    if (std::uint64_t quota = logFilesDiskQuota_) {
        std::uint64_t total = 0;
        for (size_t i = 0; i < infos.size(); ++i) {
            total += infos[i]->fileSize();
            if (total > quota) {
                first = i;
                break;
            }
        }
    }
    if (std::uint64_t count = maximumNumberOfLogFiles_) {
        first = first ? std::min<size_t>(*first, count) : static_cast<size_t>(count);
    }
    if (!first)
        return;
    // The newest unarchived file is the one being written: it stays.
    if (*first == 0 && !infos.empty() && !infos[0]->isArchived())
        first = 1;
    std::error_code ignored;
    for (size_t i = *first; i < infos.size(); ++i)
        std::filesystem::remove(infos[i]->filePath(), ignored);
}

}  // namespace quarra
