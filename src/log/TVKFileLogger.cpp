#include "log/TVKFileLogger.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "auth/TVKQuarraAuthManager.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "core/TVKQuarraManager.h"
#include "log/LDLog.h"
#include "log/LDLogFileManagerDefault.h"
#include "log/TVKLogFileFormatter.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "platform/Diagnostics.h"
#include "platform/Files.h"
#include "platform/Hex.h"
#include "platform/URLError.h"
#include "platform/Utf8.h"
#include "quarra/Application.h"
#include "quarra/TVKErrors.h"
#include "quarra/URLSessionTask.h"

namespace quarra {
namespace {

constexpr size_t kTimestampLength = 23;  // "yyyy/MM/dd HH:mm:ss:SSS"

// A line that holds an entry begins with "dddd/dd/dd dd:dd:dd:ddd".
bool startsWithTimestamp(std::string_view line) {
    static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd:ddd";
    if (line.size() < kTimestampLength)
        return false;
    for (size_t i = 0; i < kTimestampLength; ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == 'd' ? !digit : line[i] != shape[i])
            return false;
    }
    return true;
}

std::shared_ptr<LDLogFileManagerDefault> folderLogFileManager(const std::filesystem::path& folder) {
    auto manager = std::make_shared<LDLogFileManagerDefault>(folder);
    // The logger holds the folder under its own limit, the upload file included.
    manager->setMaximumNumberOfLogFiles(0);
    manager->setLogFilesDiskQuota(0);
    return manager;
}

// Whether the batch could not be made into a request: nothing was sent.
bool isUnsendable(const Error& error) {
    return error.domain() == HTURLRequestSerializationErrorDomain;
}

// Whether the server answered with a refusal: a failure to reach it is none, and neither is a
// batch that was never sent.
bool isRefusal(const Error& error) {
    return error.domain() != URLErrorDomain && error.domain() != TVKNetworkErrorDomain &&
           !isUnsendable(error);
}

// Whether the file at `path` begins with this release's header.
bool hasLogFileHeader(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string start(TVKFileLogger::LogFileHeader.size(), '\0');
    return in.read(start.data(), static_cast<std::streamsize>(start.size())) &&
           start == TVKFileLogger::LogFileHeader;
}

// The form of a log file without this release's header. The release before this one's wrote one
// escaped line per entry without a header; the one before that wrote the text as it came. Only an
// escaped file has every line begin with a timestamp, no control character, only valid UTF-8, and
// a backslash only where it made an escape; a file that holds no backslash reads alike either way.
TVKLogEntry::Form headerlessForm(const std::filesystem::path& path) {
    auto text = files::read(path);
    if (!text || text->find('\\') == std::string::npos || !isValidUtf8(*text))
        return TVKLogEntry::Form::Raw;
    const std::string_view all = *text;
    for (size_t line = 0; line < all.size();) {
        size_t end = all.find('\n', line);
        if (end == std::string_view::npos)
            end = all.size();
        const std::string_view body = all.substr(line, end - line);
        if (!startsWithTimestamp(body))
            return TVKLogEntry::Form::Raw;
        for (size_t i = 0; i < body.size(); ++i) {
            const auto c = static_cast<unsigned char>(body[i]);
            if (c < 0x20 || c == 0x7F)
                return TVKLogEntry::Form::Raw;
            if (c != '\\')
                continue;
            const std::string_view escape = body.substr(i + 1, 3);
            if (escape.starts_with('\\') || escape.starts_with('n') || escape.starts_with('r') ||
                escape.starts_with('t')) {
                ++i;
            } else if (escape.size() == 3 && escape[0] == 'x' &&
                       (escape.substr(1) == "7F" ||
                        ((escape[1] == '0' || escape[1] == '1') &&
                         std::isxdigit(static_cast<unsigned char>(escape[2])) &&
                         !std::islower(static_cast<unsigned char>(escape[2]))))) {
                i += 3;
            } else {
                return TVKLogEntry::Form::Raw;
            }
        }
        line = end + 1;
    }
    return TVKLogEntry::Form::Escaped;
}

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How the lines of a signed-in user name the account: its Quarra, and the user by id once it is
// known, by name before.
struct Account {
    std::string quarraId;
    std::string byId;
    std::string byName;
};

std::optional<Account> accountOf(const TVKUserInternalPtr& user) {
    if (!user || !user->currentQuarra())
        return std::nullopt;
    Account account;
    account.quarraId = std::to_string(user->currentQuarra()->Id());
    account.byName = TVKLogFileFormatter::redactSecuredFieldsFromFormattedMessage(
        TVKQuarraLoggerInternal::usernameField(user->username()));
    account.byId = user->userId() != 0 ? std::to_string(user->userId()) : account.byName;
    return account;
}

// The file keeping the lines of the account whose lines carry these fields, for its next upload:
// named by a digest, as the fields may hold anything.
std::filesystem::path keptFilePath(const std::filesystem::path& folder, std::string_view quarraId,
                                   std::string_view username) {
    const std::string key = std::string(quarraId) + "\n" + std::string(username);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return folder / ("kept " + hexString(std::span<const std::uint8_t>(digest, 8)) + ".log");
}

bool isKeptFile(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return name.starts_with("kept ") && name.ends_with(".log");
}

}  // namespace

TVKFileLogger::TVKFileLogger()
    : TVKFileLogger([] {
          std::filesystem::path folder =
              TVKQuarraConfigurationManager::sharedInstance().logDirectory();
          moveLogsFromLegacyDirToDir(folder);
          return folderLogFileManager(folder);
      }()) {}

TVKFileLogger::TVKFileLogger(LDLogFileManagerPtr logFileManager)
    : LDFileLogger(std::move(logFileManager)), directory_(this->logFileManager()->logsDirectory()) {
    logFormatter_ = std::make_shared<TVKLogFileFormatter>();
    setMaximumFileSize(MaximumLogFileSize);
    setRollingFrequency(MaximumLogFileAge);
    setDoNotReuseLogFiles(false);
}

TVKFileLogger::~TVKFileLogger() {
    if (foregroundObserver_)
        NotificationCenter::defaultCenter().removeObserver(foregroundObserver_);
    if (terminateObserver_)
        NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
    if (uploadFile_)
        std::fclose(uploadFile_);
}

void TVKFileLogger::didAddLoggerInQueue(const DispatchQueuePtr& queue) {
    LDFileLogger::didAddLoggerInQueue(queue);
    if (foregroundObserver_)
        return;
    // The observer holds the logger weakly: a logger that is gone is not woken.
    std::weak_ptr<TVKFileLogger> weak = self();
    foregroundObserver_ = NotificationCenter::defaultCenter().addObserver(
        ApplicationWillEnterForegroundNotification, [weak](const Notification&) {
            if (auto logger = weak.lock())
                logger->startUploadProcess();
        });
    terminateObserver_ = NotificationCenter::defaultCenter().addObserver(
        ApplicationWillTerminateNotification, [weak](const Notification&) {
            if (auto logger = weak.lock())
                logger->markBatchInFlightAtExit();
        });
    Application::postWillTerminateAtExit();
}

void TVKFileLogger::markBatchInFlightAtExit() {
    exiting_ = true;
    // Its reply would come through the main queue, which the exit holds: it is not waited for.
    auto done = std::make_shared<DispatchSemaphore>();
    DispatchQueue::global()->async([self = self(), done] {
        {
            std::lock_guard lock(self->inFlightMutex_);
            if (self->inFlight_) {
                const BatchSpan& span = *self->inFlight_;
                (void)self->saveFileOffset(span.from, span.refusals, span.from + span.numBytes);
            }
        }
        done->signal();
    });
    // A disk that never answers holds the global queue's thread, not the exit.
    (void)done->wait(std::max(LDLog::exitDeadline() - Clock::now(), Clock::duration::zero()));
}

void TVKFileLogger::logMessage(const LDLogMessagePtr& message) {
    static constexpr std::string_view kContext = "[bundleID:";
    if (!message || message->message().starts_with(kContext)) {
        LDFileLogger::logMessage(message);
        return;
    }
    auto field = [](std::string_view value) {
        return value.empty() || value.find_first_of(" \t\n") != std::string_view::npos
                   ? std::string("(null)")
                   : std::string(value);
    };
    // Not the session's values: they are read where a line is made, never on the logger's queue.
    std::string text =
        std::string(kContext) + TVKQuarraLoggerInternal::sdkBundleId() +
        " sessionId:(null) quarraId:0 username:(null) file:" + field(message->fileName()) +
        " function:" + field(message->function()) + " line:" + std::to_string(message->line()) +
        "] " +
        std::string(TVKQuarraLoggerInternal::dispatcherFlagToQuarraLogLevel(message->flag())) +
        " message: " + message->message();
    LDFileLogger::logMessage(std::make_shared<const LDLogMessage>(message->withMessage(text)));
}

void TVKFileLogger::didLogMessage() {
    linesWritten_.fetch_add(1, std::memory_order_relaxed);
    LDFileLogger::didLogMessage();
}

bool TVKFileLogger::shouldArchiveRecentLogFileInfo(LDLogFileInfo& info) {
    return info.fileSize() > 0 && !hasLogFileHeader(info.filePath());
}

void TVKFileLogger::moveLogsFromLegacyDirToDir(const std::filesystem::path& directory) {
    std::filesystem::path legacy = LDLogFileManagerDefault::defaultLogsDirectory();
    std::error_code error;
    if (legacy == directory || !std::filesystem::is_directory(legacy, error))
        return;
    for (const auto& entry : std::filesystem::directory_iterator(legacy, error)) {
        std::filesystem::path target = directory / entry.path().filename();
        reportDiagnostic(DiagnosticLevel::Info,
                         "Moving existing log file from legacy location:" + entry.path().string() +
                             " to location:" + target.string());
        std::error_code ignored;
        std::filesystem::rename(entry.path(), target, ignored);
    }
}

std::filesystem::path TVKFileLogger::uploadFilePath() const {
    return directory_ / "upload.log";
}

std::filesystem::path TVKFileLogger::offsetFilePath() const {
    return directory_ / "offset";
}

std::filesystem::path TVKFileLogger::uploadLockPath() const {
    return directory_ / "upload.lock";
}

std::filesystem::path TVKFileLogger::folderLockPath() const {
    return directory_ / "folder.lock";
}

bool TVKFileLogger::lockLogFolder() {
    folderLock_ = std::make_unique<FileLock>();
    // Never waited for: a process stopped while it holds the lock must cost the others nothing.
    // Lines are written without it; a roll, a move or a deletion waits for a later turn.
    if (folderLock_->acquire(folderLockPath(), std::chrono::milliseconds(0)))
        folderLock_.reset();
    return folderLock_ != nullptr;
}

void TVKFileLogger::unlockLogFolder() {
    folderLock_.reset();
}

namespace {

// The "offset" file: the offset, the refusals of the batch there, and where that batch ends when
// it went out before an exit that did not hear its reply, 8 bytes each in native order. A shorter
// file (an earlier version's) lacks the later words: they read as 0, and such a version reads the
// words it knows.
std::uint64_t readOffsetWord(const std::filesystem::path& path, size_t index) {
    auto bytes = files::read(path);
    if (!bytes || bytes->size() <= index * 8)
        return 0;
    unsigned char raw[8] = {};
    std::memcpy(raw, bytes->data() + index * 8, std::min<size_t>(bytes->size() - index * 8, 8));
    std::uint64_t value;
    std::memcpy(&value, raw, sizeof value);
    return value;
}

// The file, for reading, when it is a regular one (a device in its place would never end); null
// with errno set otherwise. Open for writing too where it may be, as an exclusive lock over NFS
// needs.
FILE* openRegularFile(const std::filesystem::path& path) {
    auto fd = files::open(path, files::Access::ReadWrite);
    if (!fd && (fd.error()->code() == EACCES || fd.error()->code() == EROFS))
        fd = files::open(path, files::Access::Read);
    if (!fd) {
        errno = static_cast<int>(fd.error()->code());
        return nullptr;
    }
    FILE* file = ::fdopen(fd->get(), "rb");
    if (file)
        (void)fd->release();
    return file;
}

}  // namespace

std::uint64_t TVKFileLogger::readFileOffset() const {
    return readOffsetWord(offsetFilePath(), 0);
}

std::uint64_t TVKFileLogger::readRefusals() const {
    return readOffsetWord(offsetFilePath(), 1);
}

std::uint64_t TVKFileLogger::readInFlightEnd() const {
    return readOffsetWord(offsetFilePath(), 2);
}

bool TVKFileLogger::saveFileOffset(std::uint64_t offset, std::uint64_t refusals,
                                   std::uint64_t inFlightEnd) const {
    char raw[3 * sizeof offset];
    std::memcpy(raw, &offset, sizeof offset);
    std::memcpy(raw + sizeof offset, &refusals, sizeof refusals);
    std::memcpy(raw + 2 * sizeof offset, &inFlightEnd, sizeof inFlightEnd);
    // Overwritten in place, never replaced: on a full disk the upload that would free the space
    // must still settle its batches, and the 16 bytes of a file that holds them need no new block.
    // One write within a sector is whole after a crash: a reader sees the old pair or the new.
    auto fd = files::open(offsetFilePath(), files::Access::Create, files::Links::Refuse, 0600);
    if (!fd)
        return false;
    ssize_t written;
    do
        written = ::pwrite(fd->get(), raw, sizeof raw, 0);
    while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(sizeof raw) && ::fdatasync(fd->get()) == 0;
}

void TVKFileLogger::startUploadProcess() {
    if (!TVKQuarraAuthManager::sharedInstance().currentUser())
        return;
    {
        std::lock_guard turns(uploadLockTurns_);
        if (uploading_.exchange(true))
            return;
        // One process at a time: another one's upload sends what the folder holds.
        auto lock = std::make_unique<FileLock>();
        if (lock->acquire(uploadLockPath(), std::chrono::milliseconds(0))) {
            uploading_ = false;
            return;
        }
        uploadLock_ = std::move(lock);
    }
    // Only the process that uploads writes the offset: one killed while saving it left its
    // temporary behind, and none of the lock's holder can be live.
    files::removePartialFiles(directory_, offsetFilePath().filename().string());
    liveFileTaken_ = false;
    uploadNextBatch();
}

void TVKFileLogger::startUploadProcessAfterRequest() {
    if (uploading_.load(std::memory_order_relaxed) ||
        linesWritten_.load(std::memory_order_relaxed) ==
            linesTaken_.load(std::memory_order_relaxed) ||
        steadyNow() < retryAfter_.load(std::memory_order_relaxed))
        return;
    startUploadProcess();
}

void TVKFileLogger::uploadNextBatch() {
    // Through the logging queue, so every line logged before now is in the file first.
    LDLog::loggingQueue()->async(
        [self = self()] { self->loggerQueue()->async([self] { self->batchStep(); }); });
}

void TVKFileLogger::batchStep() {
    if (!uploadFile_) {
        // Files are taken while no other process renames or deletes one, when the folder can be
        // had. When it cannot (its holder may be stopped for good), a file is taken all the same:
        // a rename is whole, and one that another process's move or deletion came first to fails
        // and ends this upload.
        FolderHold hold(*this);
        openUploadFile();
    }
    if (!uploadFile_)
        return;
    if (exiting_) {
        // A batch sent now could not be heard of, nor marked.
        endUpload(false);
        return;
    }
    std::uint64_t bytes = 0;
    auto entries = readLogEntries(batchSize_, &bytes);
    if (!entries) {
        // Nothing more in this file; the next one (the live file last) follows.
        closeAndRemoveUploadFile();
        if (liveFileTaken_)
            endUpload(true);
        else
            uploadNextBatch();
        return;
    }
    doUploadNextBatch(std::move(*entries), bytes);
}

void TVKFileLogger::openUploadFile() {
    if (uploadFile_)
        return;
    std::error_code error;
    if (!std::filesystem::exists(uploadFilePath(), error)) {
        moveOldestLogFileToUploadFilePath();
        return;
    }
    // Left by an upload that did not finish: it goes on from the saved offset.
    uploadFile_ = openRegularFile(uploadFilePath());
    if (!uploadFile_) {
        // Set aside, so that the lines after it still go; it may be read some other way.
        const int code = errno;
        std::filesystem::path aside = uploadFilePath().string() + ".unreadable";
        std::filesystem::remove_all(aside, error);
        std::filesystem::rename(uploadFilePath(), aside, error);
        reportDiagnostic(DiagnosticLevel::Error,
                         "The log file being uploaded cannot be read (" +
                             std::string(std::strerror(code)) + ")" +
                             (error ? ", nor set aside; the upload stops" : "; it is set aside"));
        if (error) {
            endUpload(false);
            return;
        }
        std::filesystem::remove(offsetFilePath(), error);
        moveOldestLogFileToUploadFilePath();
        return;
    }
    // A writer that found this file at its log path before it was moved here may still be
    // writing it (see LDFileLogger::fileToWrite); once this lock was had, none can write it any
    // more. One that cannot be had now (a writer mid-write, or stopped there) leaves the file to
    // a later upload: nothing waits for it.
    if (::flock(::fileno(uploadFile_), LOCK_EX | LOCK_NB) != 0) {
        closeUploadFile();
        // One this upload has just moved goes back under its name, and the upload goes on with
        // the others; a later upload takes it.
        std::error_code error;
        if (!uploadSource_.empty() && !std::filesystem::exists(uploadSource_, error)) {
            std::filesystem::rename(uploadFilePath(), uploadSource_, error);
            if (!error) {
                skipped_.insert(std::exchange(uploadSource_, {}));
                moveOldestLogFileToUploadFilePath();
                return;
            }
        }
        endUpload(false);
        return;
    }
    if (offsetUnsaved_) {
        // The offset of this process is ahead of the file's: it is saved now or the upload waits,
        // so that a later process does not send the delivered entries again.
        if (!saveFileOffset(fileOffset_, refusals_)) {
            endUpload(false);
            return;
        }
        offsetUnsaved_ = false;
    } else {
        fileOffset_ = readFileOffset();
        refusals_ = readRefusals();
        const std::uint64_t inFlightEnd = readInFlightEnd();
        if (inFlightEnd > fileOffset_) {
            // Sent before the last exit, which did not wait for the reply: the server has most
            // likely taken it, and sending it again would put every line in twice.
            TVK_LOG_INFO("Took " + std::to_string(inFlightEnd - fileOffset_) +
                         " bytes of log entries sent at the last exit as delivered; their reply "
                         "never came");
            fileOffset_ = inFlightEnd;
            refusals_ = 0;
            if (!saveFileOffset(fileOffset_, 0)) {
                offsetUnsaved_ = true;
                endUpload(false);
                return;
            }
        }
    }
    uploadForm_ = hasLogFileHeader(uploadFilePath()) ? TVKLogEntry::Form::Escaped
                                                     : headerlessForm(uploadFilePath());
    if (fseeko(uploadFile_, static_cast<off_t>(fileOffset_), SEEK_SET) != 0)
        endUpload(false);
}

void TVKFileLogger::moveOldestLogFileToUploadFilePath() {
    // The signed-in account's lines that another account's upload kept go first.
    if (auto account = accountOf(TVKQuarraAuthManager::sharedInstance().currentUser())) {
        std::error_code error;
        for (const std::string& quarraId : {account->quarraId, std::string("0")}) {
            for (const std::string& username : {account->byId, account->byName}) {
                const std::filesystem::path kept = keptFilePath(directory_, quarraId, username);
                if (std::filesystem::exists(kept, error)) {
                    moveToUploadFilePath(kept);
                    return;
                }
            }
        }
    }
    auto sorted = logFileManager()->sortedLogFileInfos();
    LDLogFileInfoPtr current = sorted.empty() ? nullptr : sorted.front();
    // Oldest first, past the files a stopped writer holds.
    LDLogFileInfoPtr oldest;
    for (auto it = sorted.rbegin(); !oldest && it != sorted.rend(); ++it) {
        if (!skipped_.contains((*it)->filePath()))
            oldest = *it;
    }
    if (!oldest && !sorted.empty()) {
        endUpload(false);
        return;
    }
    if (!oldest || (oldest == current && !oldest->isArchived())) {
        if (liveFileTaken_) {
            endUpload(true);
            return;
        }
        // The live file is closed off and renamed in one step on the logger's queue: no line can
        // come between, every line before is in it, every line after goes to a new file.
        linesAtRoll_ = linesWritten_;
        liveFileTaken_ = true;
        oldest = detachCurrentLogFile();
    }
    std::error_code error;
    if (!oldest || !std::filesystem::exists(oldest->filePath(), error)) {
        endUpload(true);
        return;
    }
    moveToUploadFilePath(oldest->filePath());
}

void TVKFileLogger::moveToUploadFilePath(const std::filesystem::path& source) {
    std::error_code error;
    // The offset of the file uploaded before is set back first: the file that follows starts at
    // 0 whenever a crash comes. The offset file stays, so settling a batch never needs a new
    // block of the disk.
    if (std::filesystem::exists(offsetFilePath(), error) && !saveFileOffset(0, 0)) {
        std::filesystem::remove(offsetFilePath(), error);
        if (error) {
            endUpload(false);
            return;
        }
    }
    std::filesystem::rename(source, uploadFilePath(), error);
    if (error) {
        endUpload(false);
        return;
    }
    uploadSource_ = source;
    fileOffset_ = 0;
    refusals_ = 0;
    offsetUnsaved_ = false;
    uploadNextBatch();
}

std::optional<std::vector<TVKLogEntry>> TVKFileLogger::readLogEntries(std::uint64_t limit,
                                                                      std::uint64_t* bytesRead) {
    const TVKLogEntry::Form form = uploadForm_;
    std::uint64_t consumed = 0;
    std::vector<TVKLogEntry> entries;
    // The previous release's entry being gathered: its first line and the lines that follow.
    std::string gathered;
    auto takeGathered = [&] {
        if (gathered.empty())
            return;
        // The log holds UTF-8; a damaged byte must not stop the upload, so it is replaced.
        TVKLogEntry entry(repairedUtf8(gathered), form);
        if (entry.isValid())
            entries.push_back(std::move(entry));
        gathered.clear();
    };
    char* buffer = nullptr;
    size_t capacity = 0;
    while (entries.size() < limit) {
        ssize_t length = getline(&buffer, &capacity, uploadFile_);
        if (length <= 0) {
            takeGathered();
            break;
        }
        std::string_view raw(buffer, static_cast<size_t>(length));
        const bool starts = startsWithTimestamp(raw);
        if (form == TVKLogEntry::Form::Escaped) {
            // One line is one entry: the formatter escapes line breaks inside a message. A line
            // that is no entry (the header, a damaged file) is passed over.
            consumed += static_cast<std::uint64_t>(length);
            if (starts) {
                gathered.assign(raw);
                takeGathered();
            }
            continue;
        }
        // The previous release's form: an entry ends where the next one starts, which is only
        // known once that line is read. The batch ends before it when it is full.
        if (starts) {
            takeGathered();
            if (entries.size() == limit) {
                if (fseeko(uploadFile_, -static_cast<off_t>(length), SEEK_CUR) != 0)
                    consumed += static_cast<std::uint64_t>(length);
                break;
            }
            gathered.assign(raw);
        } else if (!gathered.empty()) {
            gathered.append(raw);
        }
        consumed += static_cast<std::uint64_t>(length);
    }
    std::free(buffer);
    if (bytesRead)
        *bytesRead = consumed;
    if (entries.empty())
        return std::nullopt;
    return entries;
}

void TVKFileLogger::doUploadNextBatch(std::vector<TVKLogEntry> entries, std::uint64_t numBytes) {
    const BatchSpan span{fileOffset_, numBytes, refusals_};
    TVKQuarraAuthManager::sharedInstance().isRemotelyAuthenticatedWithHandler(
        [self = self(), entries = std::move(entries), numBytes, span](
            bool authenticated, const TVKUserInternalPtr&, const ErrorPtr& error) mutable {
            // Read once: the lines are chosen for this user and go under this session alone.
            const auto session = TVKQuarraAuthManager::sharedInstance().currentSession();
            const TVKUserInternalPtr& user = session.user;
            const std::optional<Account> account = accountOf(user);
            if (!authenticated || error || !account) {
                self->loggerQueue()->async([self] { self->endUpload(false); });
                return;
            }
            // The user of the session and the Quarra the entries go to: only their own entries
            // travel. The others stay for their own account's upload.
            std::vector<TVKLogEntry> own;
            std::vector<TVKLogEntry> others;
            own.reserve(entries.size());
            for (auto& entry : entries) {
                const Json& fields = *entry.clientFields();
                const Json& username = fields["username"];
                const bool thisUser = username == account->byId || username == account->byName;
                // A line written while nobody was signed in (no Quarra, no session) belongs to no
                // account: it goes with the next user's upload. One of a session without a Quarra
                // belongs to that session's user.
                const bool noAccount =
                    fields["quarra_id"] == "0" && fields["session_id"] == "(null)";
                if ((fields["quarra_id"] == account->quarraId && thisUser) ||
                    (fields["quarra_id"] == "0" && (noAccount || thisUser)))
                    own.push_back(std::move(entry));
                else
                    others.push_back(std::move(entry));
            }
            self->postBatch(std::move(own), std::move(others), span, user->currentQuarra(),
                            session.generation);
        });
}

void TVKFileLogger::postBatch(std::vector<TVKLogEntry> entries, std::vector<TVKLogEntry> others,
                              BatchSpan span, TVKQuarraPtr quarra, std::uint64_t generation) {
    const std::uint64_t numBytes = span.numBytes;
    auto kept = std::make_shared<std::vector<TVKLogEntry>>(std::move(others));
    if (entries.empty()) {
        loggerQueue()->async(
            [self = self(), numBytes, kept] { self->handleBatchResult(nullptr, numBytes, *kept); });
        return;
    }
    Json records = Json::array();
    for (auto& entry : entries) {
        if (auto record = entry.serverFields())
            records.push_back(std::move(*record));
    }
    {
        std::lock_guard lock(inFlightMutex_);
        inFlight_ = span;
    }
    // A logout before it goes out cancels it, so it never carries these lines under the next
    // user's session; one after it is sent lets its reply settle the batch, as its task is marked.
    TVKQuarraManager::sharedInstance().requestQuarraEndpointInternal(
        "client/log", std::move(quarra), TVKQuarraRequestMethodPOST, records,
        TVKQuarraParameterEncodingJSON,
        [self = self(), numBytes, kept](const Json&, const ErrorPtr& error) {
            self->loggerQueue()->async(
                [self, error, numBytes, kept] { self->handleBatchResult(error, numBytes, *kept); });
        },
        generation, [](const URLSessionTaskPtr& task) { task->setFinishesOnceSent(true); });
}

void TVKFileLogger::handleBatchResult(const ErrorPtr& error, std::uint64_t numBytes,
                                      std::vector<TVKLogEntry>& others) {
    {
        std::lock_guard lock(inFlightMutex_);
        inFlight_.reset();
    }
    if (!error) {
        if (keepOthersAndDeleteLogEntries(numBytes, others))
            finalizeBatchUpload();
        return;
    }
    const Json& info = error->userInfo();
    auto message = info.find(TVKQuarraServerErrorMessageKey);
    // An entry the request cannot carry is found by halving the batch, like one too large.
    bool tooLarge =
        isUnsendable(*error) ||
        (error->code() == TVKQuarraOperationNotAllowedErrorCode && message != info.end() &&
         message->is_string() && message->get<std::string>() == PayloadLimitMessage);
    if (!tooLarge) {
        if (!isRefusal(*error)) {
            // Not delivered (no network): the batch waits for the next upload.
            endUpload(false);
            return;
        }
        refusals_ += 1;
        if (refusals_ < MaximumRefusals) {
            // Counted across processes: a batch refused in every run is skipped all the same.
            if (saveFileOffset(fileOffset_, refusals_))
                offsetUnsaved_ = false;
            else
                offsetUnsaved_ = true;
            endUpload(false);
            return;
        }
        std::uint64_t skipped = batchSize_;
        TVK_LOG_WARNING("Skipped a batch of up to " + std::to_string(skipped) +
                        " log entries the server refused " + std::to_string(refusals_) +
                        " times: " + error->description());
        droppedEntries_ += 1;
        if (keepOthersAndDeleteLogEntries(numBytes, others))
            finalizeBatchUpload();
        return;
    }
    std::uint64_t size = batchSize_;
    if (size > 1) {
        batchSize_ = size / 2;
        if (fseeko(uploadFile_, static_cast<off_t>(fileOffset_), SEEK_SET) != 0) {
            endUpload(false);
            return;
        }
        finalizeBatchUpload();
        return;
    }
    // One entry alone is over the limit or cannot be sent: it can never be delivered.
    batchSize_ = DefaultBatchSize;
    droppedEntries_ += 1;
    if (keepOthersAndDeleteLogEntries(numBytes, others))
        finalizeBatchUpload();
}

bool TVKFileLogger::keepOthersAndDeleteLogEntries(std::uint64_t bytes,
                                                  std::vector<TVKLogEntry>& others) {
    // Kept before the batch is settled: a crash between the two may keep them twice, never lose
    // them.
    std::map<std::filesystem::path, std::pair<std::string, size_t>> lines;
    for (auto& entry : others) {
        const Json& fields = *entry.clientFields();
        auto& [text, count] = lines[keptFilePath(directory_, fields["quarra_id"].get<std::string>(),
                                                 fields["username"].get<std::string>())];
        std::string_view line = entry.logString();
        if (line.ends_with('\n'))
            line.remove_suffix(1);
        if (uploadForm_ == TVKLogEntry::Form::Escaped)
            text += line;
        else
            TVKLogFileFormatter::appendEscapedLogText(text, line);
        text += '\n';
        ++count;
    }
    for (const auto& [path, kept] : lines) {
        if (!appendToKeptFile(path, kept.first)) {
            droppedEntries_ += kept.second;
            TVK_LOG_ERROR("Dropped " + std::to_string(kept.second) +
                          " log entries of another account: they could not be kept for its next "
                          "upload");
        }
    }
    return deleteLogEntriesWithTotalBytes(bytes);
}

bool TVKFileLogger::appendToKeptFile(const std::filesystem::path& path, std::string_view text) {
    auto fd = files::open(path, files::Access::Create, files::Links::Refuse, 0600);
    if (!fd)
        return false;
    struct stat st;
    if (::fstat(fd->get(), &st) != 0)
        return false;
    std::string all = st.st_size == 0 ? std::string(LogFileHeader) : std::string();
    all += text;
    // Cut back to where it ended when the write fails part way: the file holds whole lines.
    std::string_view rest = all;
    off_t at = st.st_size;
    while (!rest.empty()) {
        ssize_t n = ::pwrite(fd->get(), rest.data(), rest.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            (void)!::ftruncate(fd->get(), st.st_size);
            return false;
        }
        rest.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return true;
}

bool TVKFileLogger::deleteLogEntriesWithTotalBytes(std::uint64_t bytes) {
    fileOffset_ += bytes;
    refusals_ = 0;
    // A batch that ends its file settles by deleting the file: that frees its space, where a
    // full disk may refuse even the offset.
    if (isUploadFileEOF() && removeUploadFile()) {
        offsetUnsaved_ = false;
        return true;
    }
    if (saveFileOffset(fileOffset_, 0)) {
        offsetUnsaved_ = false;
        return true;
    }
    // Going on would let a later process send these entries again: the upload stops here and the
    // next one saves the offset before it sends anything.
    offsetUnsaved_ = true;
    TVK_LOG_ERROR("The log upload stopped: its offset could not be saved");
    endUpload(false);
    return false;
}

void TVKFileLogger::finalizeBatchUpload() {
    if (isUploadFileEOF()) {
        closeAndRemoveUploadFile();
        if (liveFileTaken_) {
            endUpload(true);
            return;
        }
    }
    uploadNextBatch();
}

bool TVKFileLogger::isUploadFileEOF() {
    if (!uploadFile_)
        return true;
    int c = std::fgetc(uploadFile_);
    if (c == EOF)
        return true;
    std::ungetc(c, uploadFile_);
    return false;
}

void TVKFileLogger::closeUploadFile() {
    if (uploadFile_) {
        std::fclose(uploadFile_);
        uploadFile_ = nullptr;
    }
}

void TVKFileLogger::closeAndRemoveUploadFile() {
    removeUploadFile();
    offsetUnsaved_ = false;
}

bool TVKFileLogger::removeUploadFile() {
    FolderHold hold(*this);
    closeUploadFile();
    uploadSource_.clear();
    // The offset it leaves is set back before another file takes the name.
    std::error_code error;
    std::filesystem::remove(uploadFilePath(), error);
    return !error;
}

void TVKFileLogger::endUpload(bool delivered) {
    closeUploadFile();
    // A file a stopped writer holds is still to go.
    if (!skipped_.empty())
        delivered = false;
    skipped_.clear();
    uploadSource_.clear();
    if (delivered) {
        linesTaken_ = linesAtRoll_;
        failures_ = 0;
        retryAfter_ = 0;
    } else {
        // 30 s after the first failure, doubling up to an hour.
        unsigned failures = std::min(failures_.fetch_add(1) + 1, 8u);
        auto wait = std::min<std::int64_t>(std::int64_t{30} << (failures - 1), 3600);
        retryAfter_ = steadyNow() + wait * 1'000'000'000;
    }
    uploadLock_.reset();
    // Told once this step has let go of everything, the folder's lock among them: whoever waits
    // for the end (a teardown too) finds the logger's queue done with the upload.
    loggerQueue()->async([self = self()] { self->uploading_ = false; });
}

void TVKFileLogger::didRollLogFile() {
    enforceFolderLimit();
}

void TVKFileLogger::enforceFolderLimit() {
    std::uint64_t limit = logFolderLimit_;
    if (limit == 0)
        return;
    struct File {
        std::filesystem::path path;
        std::uint64_t size;  // what it counts: a file being written, as much as it may grow to
    };
    // Oldest first: the upload file, then the log files by age. Every file counts; the upload file
    // is not removed while an upload reads it, the others go first then.
    std::vector<File> files;
    std::error_code error;
    // Lines kept for another account's upload go first.
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
        if (!isKeptFile(entry.path()))
            continue;
        std::error_code unread;
        const std::uint64_t size = entry.file_size(unread);
        if (!unread)
            files.push_back({entry.path(), size});
    }
    // Another process's upload reads it while that process holds the upload lock.
    const bool uploadFileInUse = [&] {
        std::lock_guard turns(uploadLockTurns_);
        return uploading_ ||
               FileLock().acquire(uploadLockPath(), std::chrono::milliseconds(0)) != nullptr;
    }();
    if (std::filesystem::exists(uploadFilePath(), error))
        files.push_back({uploadFilePath(), std::filesystem::file_size(uploadFilePath(), error)});
    // A file not archived is being written (by another process, which made it while this one made
    // its own): it grows to the maximum size before it rolls.
    auto sorted = logFileManager()->sortedLogFileInfos();
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
        const std::uint64_t size = (*it)->fileSize();
        files.push_back(
            {(*it)->filePath(), (*it)->isArchived() ? size : std::max(size, maximumFileSize())});
    }
    // The lines that follow go to a new file, which grows to the maximum size before it rolls:
    // room is kept for it.
    std::uint64_t total = std::min(maximumFileSize(), limit);
    for (const auto& file : files)
        total += file.size;
    // The newest file, just rolled, stays.
    for (size_t i = 0; i + 1 < files.size() && total > limit; ++i) {
        const bool isUploadFile = files[i].path == uploadFilePath();
        if (isUploadFile && uploadFileInUse)
            continue;
        // A file gone since the listing (another process's check of the limit removed it) counts
        // as removed: still counted, it would take a newer file with it.
        const bool removed = std::filesystem::remove(files[i].path, error);
        if (removed || !error)
            total -= files[i].size;
        if (removed && isUploadFile)
            std::filesystem::remove(offsetFilePath(), error);
    }
}

void TVKFileLogger::logDataWithCompletionHandler(
    std::function<void(std::optional<Bytes>)> handler) {
    if (!handler)
        return;
    LDLog::loggingQueue()->async([self = self(), handler = std::move(handler)]() mutable {
        self->loggerQueue()->async([self, handler = std::move(handler)]() mutable {
            self->writeBufferedLines();
            std::optional<Bytes> bytes;
            auto sorted = self->logFileManager()->sortedLogFileInfos();
            if (!sorted.empty() && !sorted.front()->isArchived()) {
                if (auto text = files::read(sorted.front()->filePath())) {
                    // The lines only: the header is for the log's own reader.
                    std::string_view lines = *text;
                    if (lines.starts_with(LogFileHeader))
                        lines.remove_prefix(LogFileHeader.size());
                    bytes = toBytes(lines);
                }
            }
            DispatchQueue::global()->async(
                [handler = std::move(handler), bytes = std::move(bytes)] { handler(bytes); });
        });
    });
}

}  // namespace quarra
