#include "log/LDFileLogger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "log/LDLog.h"
#include "log/LDLogFileFormatterDefault.h"
#include "log/LDLogFileManagerDefault.h"
#include "platform/Diagnostics.h"

namespace quarra {
namespace {

// Failures are reported ten times per process, then silence: a broken disk must not turn
// every log line into console noise.
void reportWriteFailure(const std::string& what) {
    static std::atomic<int> reported{0};
    int count = ++reported;
    if (count > 10)
        return;
    reportDiagnostic(DiagnosticLevel::Error, "LDFileLogger.logMessage: " + what);
    if (count == 10)
        reportDiagnostic(DiagnosticLevel::Error,
                         "LDFileLogger.logMessage: Too many exceptions -- will not log any more of "
                         "them.");
}

// The name archiving gives a log file: the mark before the extension ("x.log" -> "x.archived.log").
std::filesystem::path archivedPath(std::filesystem::path path) {
    const std::string extension = path.extension().string();
    return path.replace_extension(".archived" + extension);
}

// `written`, when given, counts the bytes that went before a failure.
bool writeAll(int fd, std::string_view bytes, std::uint64_t* written = nullptr) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            reportWriteFailure(std::strerror(errno));
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        if (written)
            *written += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

LDFileLogger::LDFileLogger() : LDFileLogger(std::make_shared<LDLogFileManagerDefault>()) {}

LDFileLogger::LDFileLogger(LDLogFileManagerPtr logFileManager)
    : LDAbstractLogger("log.dispatch.fileLogger"), logFileManager_(std::move(logFileManager)) {
    logFormatter_ = std::make_shared<LDLogFileFormatterDefault>();
}

LDFileLogger::~LDFileLogger() {
    // Only to a file already open, and still the log's: nothing can be chosen or watched for an
    // object going away.
    if (fd_ >= 0 && !buffer_.empty()) {
        holdFileForWriting();
        if (!openFileIsAtItsPath() || !writeAll(fd_, buffer_))
            droppedLines_ += bufferedLines_;
    }
    if (fileWatch_)
        fileWatch_->cancel();
    if (rollingTimer_)
        rollingTimer_->cancel();
    if (fd_ >= 0)
        ::close(fd_);
}

void LDFileLogger::setMaximumFileSize(std::uint64_t bytes) {
    maximumFileSize_ = bytes;
    afterMessagesQueuedNow(&LDFileLogger::maybeRollLogFileDueToSize);
}

void LDFileLogger::setRollingFrequency(double seconds) {
    rollingFrequency_ = seconds;
    afterMessagesQueuedNow(&LDFileLogger::maybeRollLogFileDueToAge);
}

void LDFileLogger::afterMessagesQueuedNow(void (LDFileLogger::*step)()) {
    // Set while the logger is being made there is nothing to check yet.
    auto self = std::static_pointer_cast<LDFileLogger>(weak_from_this().lock());
    if (!self)
        return;
    LDLog::loggingQueue()->async(
        [self, step] { self->loggerQueue()->async([self, step] { ((*self).*step)(); }); });
}

LDLogFileInfoPtr LDFileLogger::currentLogFileInfo() {
    if (currentLogFileInfo_)
        return currentLogFileInfo_;
    FolderHold hold(*this);
    auto sorted = logFileManager_->sortedLogFileInfos();
    if (!sorted.empty()) {
        LDLogFileInfoPtr newest = sorted.front();
        bool archive = false;
        if (!newest->isArchived()) {
            archive = shouldArchiveRecentLogFileInfo(*newest) ||
                      (maximumFileSize_ > 0 && newest->fileSize() >= maximumFileSize_) ||
                      (rollingFrequency_ > 0 && newest->age() >= rollingFrequency_);
        }
        if (!doNotReuseLogFiles_ && !newest->isArchived() && !archive) {
            currentLogFileInfo_ = newest;
        } else if (archive && hold.held()) {
            newest->setIsArchived(true);
            if (logFileManager_->implementsDidArchiveLogFile())
                logFileManager_->didArchiveLogFile(newest->filePath());
        }
    }
    if (!currentLogFileInfo_) {
        if (auto path = logFileManager_->createNewLogFile())
            currentLogFileInfo_ = LDLogFileInfo::logFileWithPath(*path);
    }
    return currentLogFileInfo_;
}

int LDFileLogger::currentLogFileHandle() {
    if (fd_ >= 0)
        return fd_;
    // A folder in which no file could be made is left alone for a while: neither a system call
    // nor a report a line.
    if (std::chrono::steady_clock::now() < folderRetryAt_)
        return -1;
    LDLogFileInfoPtr info;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        info = currentLogFileInfo();
        if (!info) {
            folderRetryAt_ = std::chrono::steady_clock::now() + FolderRetryInterval;
            return -1;
        }
        // Open for reading as well: a shared lock over NFS needs it (see holdFileForWriting). One
        // rolled by another writer since it was chosen is written all the same (see fileToWrite).
        fd = ::open(info->filePath().c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT)
            fd = ::open(archivedPath(info->filePath()).c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd < 0) {
            currentLogFileInfo_.reset();
            // Taken away by another process since it was chosen: the file after it is chosen.
            if (errno != ENOENT || attempt == 3)
                return -1;
        }
    }
    struct stat st;
    std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::string_view header = fileHeader();
    if (size == 0 && !header.empty()) {
        if (!writeAll(fd, header)) {
            // Tried again with the next line; a part of the header must not stay.
            if (::ftruncate(fd, 0) != 0)
                reportWriteFailure(std::strerror(errno));
            ::close(fd);
            return -1;
        }
        size = header.size();
    }
    fd_ = fd;
    folderRetryAt_ = {};
    position_ = size + buffer_.size();
    scheduleTimerToRollLogFileDueToAge();
    std::weak_ptr<LDFileLogger> weak = sharedFileLogger();
    // An unwatched file is still written and still rolled by size and age; the logger has no one
    // to tell.
    fileWatch_ = DispatchSource::fileWatch(fd, info->filePath(),
                                           DispatchVnodeDelete | DispatchVnodeRename, loggerQueue())
                     .valueOr(nullptr);
    if (fileWatch_) {
        // Only let go of: whoever moved it away rolled it, and the next line goes to the file
        // at the log's path then.
        fileWatch_->setEventHandler([weak] {
            if (auto self = weak.lock())
                self->letGoOfFileTakenAway();
        });
        fileWatch_->resume();
    }
    return fd_;
}

void LDFileLogger::appendToCurrentFile(std::string_view line) {
    buffer_.append(line);
    lastLineSize_ = line.size();
    ++bufferedLines_;
    position_ += line.size();
    if (buffer_.size() >= MaximumWriteBatch) {
        writeBufferedLines();
        return;
    }
    if (!inBatch_)
        writeSoon();
}

void LDFileLogger::didLogMessages() {
    inBatch_ = false;
    writeSoon();
}

void LDFileLogger::writeSoon() {
    if (buffer_.empty())
        return;
    if (!LDLog::sharedInstance().hasUndeliveredMessages()) {
        writeBufferedLines();
        return;
    }
    // The messages behind this one may all be for other loggers: a write queued behind them makes
    // sure the lines do not wait for the next message of this logger.
    if (!writeScheduled_) {
        writeScheduled_ = true;
        std::weak_ptr<LDFileLogger> weak = sharedFileLogger();
        LDLog::loggingQueue()->async([weak, queue = loggerQueue()] {
            queue->async([weak] {
                if (auto self = weak.lock()) {
                    self->writeScheduled_ = false;
                    self->writeBufferedLines();
                }
            });
        });
    }
}

bool LDFileLogger::openFileIsAtItsPath() {
    struct stat open;
    struct stat named;
    return currentLogFileInfo_ && ::fstat(fd_, &open) == 0 &&
           ::stat(currentLogFileInfo_->filePath().c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool LDFileLogger::openFileIsArchivedAtItsPath() {
    if (!currentLogFileInfo_)
        return false;
    const std::filesystem::path archived = archivedPath(currentLogFileInfo_->filePath());
    struct stat open;
    struct stat named;
    return ::fstat(fd_, &open) == 0 && ::stat(archived.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void LDFileLogger::holdFileForWriting() {
    // Refused only while the file is being taken, after it was moved away: the check of its path
    // that follows finds it gone.
    if (fd_ >= 0)
        ::flock(fd_, LOCK_SH | LOCK_NB);
}

void LDFileLogger::releaseFileForWriting() {
    if (fd_ >= 0)
        ::flock(fd_, LOCK_UN);
}

void LDFileLogger::letGoOfFileTakenAway() {
    if (fd_ >= 0 && !openFileIsAtItsPath()) {
        closeCurrentFile();
        currentLogFileInfo_.reset();
    }
}

int LDFileLogger::fileToWrite(std::uint64_t bytes, bool* rolled) {
    *rolled = false;
    // Another process may take the file away (to upload it) or roll it at any time; it takes a
    // file only after moving it away from its path, and then waits for every write that held the
    // file before. A file found away from its path is let go of, and the next try opens the file
    // now at the log's path.
    constexpr int kLastAttempt = 3;
    for (int attempt = 0; attempt <= kLastAttempt; ++attempt) {
        int fd = currentLogFileHandle();
        if (fd < 0)
            return -1;
        holdFileForWriting();
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            letGoOfFileTakenAway();
            continue;
        }
        if (!openFileIsAtItsPath()) {
            // Rolled by another writer since it was opened, and not taken yet: the lines go there
            // all the same (it is uploaded like any rolled file), and the next ones to the file
            // now at the log's path. Another writer filling and rolling every new file this one
            // opens cannot keep its lines out.
            if (openFileIsArchivedAtItsPath()) {
                *rolled = true;
                return fd;
            }
            letGoOfFileTakenAway();
            continue;
        }
        // Rolled by its real size, whoever wrote it: the last line of a write may take the file
        // past the maximum (it is rolled then), a write that would take it further goes to a new
        // file. Where the folder is busy, or other writers filled every new file first, it goes
        // here all the same (and the roll is tried again with the next write): lines are never
        // dropped for the size.
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t limit = maximumFileSize_;
        if (limit == 0 || size <= fileHeader().size() || attempt == kLastAttempt ||
            size + bytes - std::min(bytes, lastLineSize_) < limit || !archiveCurrentFile())
            return fd;
    }
    return -1;
}

bool LDFileLogger::writeBufferedLines() {
    if (buffer_.empty())
        return true;
    std::uint64_t lines = std::exchange(bufferedLines_, 0);
    bool rolled = false;
    int fd = fileToWrite(buffer_.size(), &rolled);
    if (fd < 0 && std::chrono::steady_clock::now() >= folderRetryAt_)
        reportWriteFailure("cannot open the log file");
    struct stat st;
    // A part of a line left by a failed write that could not be cut back is ended first, so the
    // next line does not run on from it.
    if (fd >= 0 && startsMidLine_ && writeAll(fd, "\n"))
        startsMidLine_ = false;
    std::uint64_t part = 0;
    bool written = fd >= 0 && !startsMidLine_ && writeAll(fd, buffer_, &part);
    if (!written) {
        droppedLines_ += lines;
        droppedUnreported_ += lines;
        // The file ends where its last whole line ends: what the failed write added is cut off.
        // Appends leave the offset where they ended; only when nobody appended after it is this
        // logger's part the end to cut (another process's lines are never cut).
        const off_t ended = part > 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
        if (ended >= static_cast<off_t>(part) && ::fstat(fd, &st) == 0 && st.st_size == ended &&
            ::ftruncate(fd, ended - static_cast<off_t>(part)) != 0)
            startsMidLine_ = true;
    }
    // The size the file has, whoever else appended to it: rolling follows it.
    position_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    releaseFileForWriting();
    if (rolled)
        letGoOfFileTakenAway();
    // Full: rolled now, so that the next line does not wait for it (when the folder is busy, the
    // next write rolls it).
    const std::uint64_t limit = maximumFileSize_;
    if (written && limit > 0 && position_ >= limit)
        archiveCurrentFile();
    if (written && droppedUnreported_ > 0) {
        // Reported through the log once it can be written again, so the loss shows in it. The
        // report itself may be lost in turn: the loss in all says what every report missed.
        reportDiagnostic(DiagnosticLevel::Warning,
                         std::to_string(std::exchange(droppedUnreported_, 0)) +
                             " log lines were lost: the log file could not be written (" +
                             std::to_string(droppedLines_.load()) + " lost in all)");
    }
    buffer_.clear();
    if (buffer_.capacity() > 4 * MaximumWriteBatch)
        buffer_.shrink_to_fit();
    return written;
}

void LDFileLogger::logMessage(const LDLogMessagePtr& message) {
    std::string text;
    bool formatted = false;
    if (logFormatter_) {
        auto result = logFormatter_->formatLogMessage(*message);
        if (!result)
            return;
        text = std::move(*result);
        formatted = true;
    } else {
        text = message->message();
    }
    if ((!formatted || appendNewline_) && (text.empty() || text.back() != '\n'))
        text += '\n';
    willLogMessage();
    appendToCurrentFile(text);
    didLogMessage();
}

void LDFileLogger::flush() {
    writeBufferedLines();
    if (fd_ >= 0)
        ::fdatasync(fd_);
}

void LDFileLogger::closeCurrentFile() {
    if (fileWatch_) {
        fileWatch_->cancel();
        fileWatch_.reset();
    }
    if (rollingTimer_) {
        rollingTimer_->cancel();
        rollingTimer_.reset();
    }
    // Closed without waiting for the disk: a rolled file is read back (or uploaded) through the
    // page cache, and a wait per roll would stall every line behind it. flush() is what waits.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // The next file starts empty.
    position_ = buffer_.size();
}

void LDFileLogger::rollLogFileNow() {
    FolderHold hold(*this);
    const LDLogFileInfoPtr rolling = currentLogFileInfo_;
    writeBufferedLines();
    // A file rolled meanwhile (by the write, when it filled it, or by another process) or taken
    // away is rolled already: the file the lines went to instead is a new one.
    if (!rolling || currentLogFileInfo_ == rolling)
        archiveCurrentFile();
}

bool LDFileLogger::archiveCurrentFile() {
    if (fd_ < 0)
        return true;
    FolderHold hold(*this);
    if (!openFileIsAtItsPath()) {
        letGoOfFileTakenAway();
        return true;
    }
    if (!hold.held()) {
        // The folder is another process's (one stopped while it holds it keeps it for good): the
        // full file stays where it is, not archived, and the lines go on in a new file of this
        // logger's own, which nothing but an exclusive creation makes. So no file grows past its
        // size, whoever holds the folder.
        auto path = logFileManager_->createNewLogFile();
        if (!path)
            return false;
        closeCurrentFile();
        currentLogFileInfo_ = LDLogFileInfo::logFileWithPath(*path);
        didRollLogFile();
        return true;
    }
    closeCurrentFile();
    LDLogFileInfoPtr info = std::move(currentLogFileInfo_);
    currentLogFileInfo_.reset();
    info->setIsArchived(true);
    if (logFileManager_->implementsDidRollAndArchiveLogFile())
        logFileManager_->didRollAndArchiveLogFile(info->filePath());
    didRollLogFile();
    return true;
}

LDLogFileInfoPtr LDFileLogger::detachCurrentLogFile() {
    writeBufferedLines();
    LDLogFileInfoPtr info = currentLogFileInfo_;
    if (fd_ >= 0)
        rollLogFileNow();
    currentLogFileInfo_.reset();
    if (!info) {
        auto sorted = logFileManager_->sortedLogFileInfos();
        if (!sorted.empty())
            info = sorted.front();
    }
    return info;
}

void LDFileLogger::rollLogFileWithCompletionBlock(Block completion) {
    auto roll = [self = sharedFileLogger(), completion = std::move(completion)] {
        self->rollLogFileNow();
        if (completion)
            DispatchQueue::global()->async(completion);
    };
    if (isOnInternalLoggerQueue()) {
        roll();
        return;
    }
    LDLog::loggingQueue()->async(
        [queue = loggerQueue(), roll = std::move(roll)] { queue->async(roll); });
}

void LDFileLogger::maybeRollLogFileDueToAge() {
    double frequency = rollingFrequency_;
    if (frequency > 0 && currentLogFileInfo_ && currentLogFileInfo_->age() >= frequency) {
        rollLogFileNow();
    } else {
        scheduleTimerToRollLogFileDueToAge();
    }
}

void LDFileLogger::maybeRollLogFileDueToSize() {
    // Lines held back count as well: a burst rolls the file as it would line by line. They are
    // written first, and the write rolls a file it filled.
    std::uint64_t limit = maximumFileSize_;
    if (limit == 0 || position_ < limit)
        return;
    if (!buffer_.empty())
        writeBufferedLines();
    else if (fd_ >= 0)
        rollLogFileNow();
}

void LDFileLogger::scheduleTimerToRollLogFileDueToAge() {
    if (rollingTimer_) {
        rollingTimer_->cancel();
        rollingTimer_.reset();
    }
    double frequency = rollingFrequency_;
    if (!currentLogFileInfo_ || frequency <= 0)
        return;
    auto created = currentLogFileInfo_->creationDate();
    if (!created)
        return;
    double remaining = frequency - currentLogFileInfo_->age();
    auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, remaining)));
    rollingTimer_ = DispatchSource::timer(loggerQueue());
    std::weak_ptr<LDFileLogger> weak = sharedFileLogger();
    rollingTimer_->setEventHandler([weak] {
        if (auto self = weak.lock())
            self->maybeRollLogFileDueToAge();
    });
    rollingTimer_->setTimer(delay, std::nullopt, std::chrono::seconds(1));
    rollingTimer_->resume();
}

}  // namespace quarra
