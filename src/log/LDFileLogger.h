#pragma once
// A logger that appends each formatted message to the current log file of its file manager, and
// rolls to a new file by size, by age, when the file is deleted or moved away under it, or on
// request. Everything that touches the current file runs on the logger's queue
// ("log.dispatch.fileLogger"); the members marked "logger's queue" must be called there.
//
// A line that cannot be written (full disk, unwritable folder) is dropped and counted; logging goes
// on and the code that logged never hears of it. A folder in which no file can be made is tried
// again only now and then. A write that fails part way is cut back, so the file always ends where a
// line ends, and once lines can be written again the loss is reported.
//
// Several loggers, also of other processes, may write one folder: they append whole lines to the
// newest file, each batch in one write, and roll it by its real size, whoever wrote it. No write
// waits for another logger; rolls wait for nobody either: one that finds the folder busy leaves the
// full file unarchived and begins a new file.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "log/LDAbstractLogger.h"
#include "log/LDLogFileManager.h"
#include "platform/DispatchSource.h"

namespace quarra {

class LDFileLogger : public LDAbstractLogger {
  public:
    static constexpr std::uint64_t DefaultMaximumFileSize = 1024 * 1024;
    static constexpr double DefaultRollingFrequency = 24 * 60 * 60;
    // Lines written by one system call at most (and one line more), when messages come faster
    // than they are written.
    static constexpr std::uint64_t MaximumWriteBatch = 64 * 1024;
    // How long a folder in which no log file can be made is left alone.
    static constexpr std::chrono::seconds FolderRetryInterval{10};

    // A default file manager on its default folder.
    LDFileLogger();
    explicit LDFileLogger(LDLogFileManagerPtr logFileManager);
    ~LDFileLogger() override;

    const LDLogFileManagerPtr& logFileManager() const { return logFileManager_; }
    // 0: never by size.
    std::uint64_t maximumFileSize() const { return maximumFileSize_; }
    void setMaximumFileSize(std::uint64_t bytes);
    // Seconds; 0 or less: never by age.
    double rollingFrequency() const { return rollingFrequency_; }
    void setRollingFrequency(double seconds);
    // false: a new logger continues the newest unarchived file.
    bool doNotReuseLogFiles() const { return doNotReuseLogFiles_; }
    void setDoNotReuseLogFiles(bool value) { doNotReuseLogFiles_ = value; }
    bool automaticallyAppendNewlineForCustomFormatters() const { return appendNewline_; }
    void setAutomaticallyAppendNewlineForCustomFormatters(bool value) { appendNewline_ = value; }

    // Logger's queue: the file being written, chosen (or created) when there is none; null when no
    // file can be made.
    LDLogFileInfoPtr currentLogFileInfo();
    // Logger's queue: the descriptor open for appending to the current file, -1 when it cannot be
    // opened (the next message tries again).
    int currentLogFileHandle();

    // Rolls on the logger's queue (at once when called there); then `completion`, if any, runs on
    // the global queue of default priority.
    void rollLogFile() { rollLogFileWithCompletionBlock(nullptr); }
    void rollLogFileWithCompletionBlock(Block completion);
    // Logger's queue. Closes and archives the current file; nothing when no file is open.
    void rollLogFileNow();
    void maybeRollLogFileDueToAge();
    void maybeRollLogFileDueToSize();
    void scheduleTimerToRollLogFileDueToAge();
    // Whether the newest file, found at start, is to be archived instead of continued.
    virtual bool shouldArchiveRecentLogFileInfo(LDLogFileInfo& /*info*/) { return false; }
    virtual void willLogMessage() {}
    virtual void didLogMessage() { maybeRollLogFileDueToSize(); }

    void logMessage(const LDLogMessagePtr& message) override;
    void willLogMessages() override { inBatch_ = true; }
    void didLogMessages() override;
    void willRemoveLogger() override { rollLogFileNow(); }
    void flush() override;

    // Lines that could not be written since the logger was made.
    std::uint64_t droppedLines() const { return droppedLines_; }

  protected:
    // Logger's queue: around every roll, move or deletion of a file. A logger whose folder other
    // processes change as well tries a lock there, without waiting; false when another holds it,
    // and then nothing in the folder is moved or deleted (a later turn does it). The base's folder
    // is its own.
    virtual bool lockLogFolder() { return true; }
    virtual void unlockLogFolder() {}
    // Holds the folder for a scope; a hold inside another tries the lock once.
    class FolderHold {
      public:
        explicit FolderHold(LDFileLogger& logger) : logger_(logger) {
            if (logger_.folderHolds_++ == 0)
                logger_.folderHeld_ = logger_.lockLogFolder();
        }
        ~FolderHold() {
            if (--logger_.folderHolds_ == 0) {
                logger_.unlockLogFolder();
                logger_.folderHeld_ = false;
            }
        }
        FolderHold(const FolderHold&) = delete;
        FolderHold& operator=(const FolderHold&) = delete;
        bool held() const { return logger_.folderHeld_; }

      private:
        LDFileLogger& logger_;
    };
    // What a new log file begins with, written before its first line; none by default.
    virtual std::string_view fileHeader() const { return {}; }
    // Logger's queue: after the current file was closed and archived.
    virtual void didRollLogFile() {}
    // Logger's queue: closes off the file lines are written to (rolling it when it is open) so the
    // next line starts a new one, and returns it (its path as it is now); the newest log file when
    // none was chosen yet; null when there is no log file.
    LDLogFileInfoPtr detachCurrentLogFile();
    // Logger's queue: adds one line for the current file. Lines are written together while more
    // messages are queued right behind them, and at once when none is.
    void appendToCurrentFile(std::string_view line);
    // Logger's queue: writes the lines not written yet; false (and counted) when they could not be.
    bool writeBufferedLines();
    std::shared_ptr<LDFileLogger> sharedFileLogger() {
        return std::static_pointer_cast<LDFileLogger>(shared_from_this());
    }

  private:
    void closeCurrentFile();
    // Closes the file being written and archives it; a file another process took away meanwhile
    // is only let go. When the folder cannot be had now, the file is left as it is and a new one
    // begins; false (nothing done) when none can be made.
    bool archiveCurrentFile();
    // Around every write to the open file: held shared, without waiting, so that whoever takes a
    // log file away (an upload of another process) can wait for the writes that found it at its
    // path to end: it takes the file (exclusively) only after moving it away from there.
    void holdFileForWriting();
    void releaseFileForWriting();
    // Lets go of the open file when it is no longer at its path.
    void letGoOfFileTakenAway();
    // The open file, held for a write of `bytes`: at its path, and rolled first when the write
    // would take it past the maximum size (when the folder can be had); or just rolled by another
    // writer (`rolled`), which the write may still go to. -1 when there is none.
    int fileToWrite(std::uint64_t bytes, bool* rolled);
    // Whether the open file is at the name archiving gave its path (rolled, not taken away).
    bool openFileIsArchivedAtItsPath();
    // Whether the open file is still the one at the current file's path: another process may
    // have moved it away (to upload it) or deleted it.
    bool openFileIsAtItsPath();
    // Writes the buffered lines now when no message is right behind them, else after those.
    void writeSoon();
    // Runs `step` on the logger's queue after the messages queued so far.
    void afterMessagesQueuedNow(void (LDFileLogger::*step)());

    const LDLogFileManagerPtr logFileManager_;
    std::atomic<std::uint64_t> maximumFileSize_{DefaultMaximumFileSize};
    std::atomic<double> rollingFrequency_{DefaultRollingFrequency};
    std::atomic<bool> doNotReuseLogFiles_{false};
    std::atomic<bool> appendNewline_{true};
    std::atomic<std::uint64_t> droppedLines_{0};
    std::uint64_t droppedUnreported_ = 0;  // logger's queue only
    bool startsMidLine_ = false;  // a failed write left a part of a line that could not be cut
    // Logger's queue only.
    LDLogFileInfoPtr currentLogFileInfo_;
    int fd_ = -1;
    // Where the file ends once the buffered lines are written, as far as this logger knows: its
    // real size at the last write, whoever wrote it, and the buffered lines.
    std::uint64_t position_ = 0;
    std::string buffer_;
    std::uint64_t bufferedLines_ = 0;
    std::uint64_t lastLineSize_ = 0;  // the last of the buffered lines
    bool writeScheduled_ = false;
    bool inBatch_ = false;  // the lines of a batch are written together at its end
    int folderHolds_ = 0;
    bool folderHeld_ = false;
    // A folder in which no file can be made is tried again only from then; lines meanwhile are
    // dropped and counted.
    std::chrono::steady_clock::time_point folderRetryAt_{};
    DispatchSourcePtr fileWatch_;
    DispatchSourcePtr rollingTimer_;
};

}  // namespace quarra
