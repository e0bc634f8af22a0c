/*
 * Tests of the LDLog dispatcher: level masks, duplicate and repeated registrations, synchronous
 * against asynchronous delivery, ordering across threads, flushing, the bounded backlog, formatter
 * swaps, queue identity, message context, per-class levels, flush on termination, messages whose
 * release logs again, and floods. RecordingLogger and OrderCheckingLogger are registered with the
 * shared LDLog, and what the dispatcher delivers to them on their own queues is then inspected
 * from the test thread. RecordingLogger can be held at a semaphore gate, so a test controls when
 * its queue moves on. Tests that add loggers end by removing them all, so none outlives its test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "log/LDAbstractLogger.h"
#include "log/LDLog.h"
#include "quarra/NotificationCenter.h"
#include "quarra/RunLoop.h"
#include "support/TestSupport.h"

using namespace quarra;
using namespace std::chrono_literals;

namespace {

// Each test starts without the loggers earlier ones left registered.
class LDLogTest : public testing::Test {
    test::LoggersSetAside setAside_;
};

// Keeps what it receives; may hold each message until the test lets it go.
class RecordingLogger : public LDAbstractLogger {
  public:
    explicit RecordingLogger(std::string name = "test.recording")
        : LDAbstractLogger(std::move(name)) {}

    // The order matters: `entered` is signalled before waiting at `gate`, so a test learns the
    // logger is occupied while it is still blocked.
    void logMessage(const LDLogMessagePtr& message) override {
        if (entered) {
            entered->signal();
        }
        if (gate) {
            gate->wait();
        }
        // A formatter may return nullopt, as PrefixFormatter does for "drop"; then no text is
        // kept, but the flag is still recorded.
        std::optional<std::string> text = message->message();
        if (logFormatter_) {
            text = logFormatter_->formatLogMessage(*message);
        }
        // Sticky: once any message arrives off the logger's own queue, this stays false.
        onQueue = onQueue && isOnInternalLoggerQueue();
        std::lock_guard lock(mutex);
        if (text) {
            texts.push_back(*text);
        }
        flags.push_back(message->flag());
    }
    // True only when the queue handed in is the logger's own and the call already runs on it.
    void didAddLoggerInQueue(const DispatchQueuePtr& queue) override {
        added = queue.get() == loggerQueue().get() && isOnInternalLoggerQueue();
    }
    void willRemoveLogger() override { removed = true; }
    void flush() override { ++flushes; }

    // Both getters return copies taken under the lock, because the logger's queue may still be
    // appending.
    std::vector<std::string> recordedTexts() {
        std::lock_guard lock(mutex);
        return texts;
    }
    std::vector<std::uint64_t> recordedFlags() {
        std::lock_guard lock(mutex);
        return flags;
    }

    // When set, every message waits here, so the test must signal once per message it expects
    // through, as the synchronous test does twice.
    std::shared_ptr<DispatchSemaphore> gate;
    std::shared_ptr<DispatchSemaphore> entered;
    // Atomics, because they are written on the logger's queue and read on the test thread.
    std::atomic<bool> added{false}, removed{false}, onQueue{true};
    std::atomic<int> flushes{0};

  private:
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<std::uint64_t> flags;
};

// Prefixes each text, filters "drop" by returning nullopt, and counts how often it is attached and
// detached.
class PrefixFormatter : public LDLogFormatter {
  public:
    explicit PrefixFormatter(std::string prefix) : prefix_(std::move(prefix)) {}
    std::optional<std::string> formatLogMessage(const LDLogMessage& message) override {
        if (message.message() == "drop") {
            return std::nullopt;
        }
        return prefix_ + message.message();
    }
    void didAddToLogger(LDLogger&, const DispatchQueuePtr&) override { ++adds; }
    void willRemoveFromLogger(LDLogger&) override { ++removes; }
    std::atomic<int> adds{0}, removes{0};

  private:
    std::string prefix_;
};

// Builds a message at level All with the given flag (Debug by default), carrying this file's
// static name, so no copy of the file string is asked for.
LDLogMessagePtr message(std::string text, std::uint64_t flag = LDLogFlagDebug) {
    return std::make_shared<const LDLogMessage>(std::move(text), LDLogLevelAll, flag, 0, __FILE__,
                                                __PRETTY_FUNCTION__, __LINE__, nullptr, 0);
}

}  // namespace

// The expected lists amount to this rule: a flag is delivered when it shares a bit with the mask.
// So flag 0 reaches no logger, 32 gets through only under LDLogLevelAll, and the bare Info flag
// used as a mask admits only 4.
TEST_F(LDLogTest, LevelMaskSelectsTheFlagsItCovers) {
    const std::vector<std::uint64_t> flags = {
        LDLogFlagError, LDLogFlagWarning, LDLogFlagInfo, LDLogFlagDebug, LDLogFlagVerbose, 32, 0};
    struct Case {
        std::uint64_t mask;
        std::vector<std::uint64_t> received;
    };
    const Case cases[] = {
        {LDLogLevelOff, {}},
        {LDLogLevelError, {1}},
        {LDLogLevelWarning, {1, 2}},
        {LDLogLevelInfo, {1, 2, 4}},
        {LDLogLevelDebug, {1, 2, 4, 8}},
        {LDLogLevelVerbose, {1, 2, 4, 8, 16}},
        {LDLogLevelAll, {1, 2, 4, 8, 16, 32}},
        {LDLogFlagInfo, {4}},
    };
    auto& log = LDLog::sharedInstance();
    for (const auto& c : cases) {
        auto logger = std::make_shared<RecordingLogger>();
        log.addLogger(logger, c.mask);
        for (auto flag : flags) {
            // Synchronous, so each message has reached the logger before it is removed.
            log.log(false, message("m", flag));
        }
        log.removeLogger(logger);
        log.flushLog();
        EXPECT_EQ(logger->recordedFlags(), c.received) << "mask " << c.mask;
    }
}

// The same logger added twice with the same mask counts once; with a different mask it becomes a
// second registration.
TEST_F(LDLogTest, SameLoggerWithAnotherMaskIsASecondRegistration) {
    auto& log = LDLog::sharedInstance();
    auto logger = std::make_shared<RecordingLogger>();
    log.addLogger(logger, LDLogLevelError);
    log.addLogger(logger, LDLogLevelError);
    EXPECT_EQ(log.allLoggers().size(), 1u);

    log.addLogger(logger, LDLogLevelDebug);
    ASSERT_EQ(log.allLoggers().size(), 2u);
    log.log(false, message("both", LDLogFlagError));
    log.log(false, message("second only", LDLogFlagDebug));
    // The Error message matches both masks and arrives twice; the Debug one matches only the
    // second.
    EXPECT_EQ(logger->recordedTexts(), (std::vector<std::string>{"both", "both", "second only"}));

    // Only the first registration goes.
    log.removeLogger(logger);
    auto left = log.allLoggersWithLevel();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].level, LDLogLevelDebug);
    EXPECT_EQ(left[0].logger, logger);

    log.removeAllLoggers();
    EXPECT_TRUE(log.allLoggers().empty());
    log.flushLog();
    // The removal callback is awaited by running the main loop for up to 60 s, instead of being
    // assumed done on return.
    EXPECT_TRUE(runMainUntil([&] { return logger->removed.load(); }, 60s));
    // Set when the logger was added, and true only if that callback ran on the logger's own queue.
    EXPECT_TRUE(logger->added);
}

TEST_F(LDLogTest, NullLoggersAndUnknownLoggersAreIgnored) {
    auto& log = LDLog::sharedInstance();
    log.addLogger(nullptr);
    log.removeLogger(nullptr);
    log.removeLogger(std::make_shared<RecordingLogger>());
    EXPECT_TRUE(log.allLoggers().empty());
}

TEST_F(LDLogTest, SynchronousLogWaitsForTheLoggersAsynchronousDoesNot) {
    auto& log = LDLog::sharedInstance();
    auto slow = std::make_shared<RecordingLogger>("test.slow");
    auto other = std::make_shared<RecordingLogger>("test.other");
    // A count of zero, so the slow logger stops at its first message until signalled.
    slow->gate = std::make_shared<DispatchSemaphore>(0);
    log.addLogger(slow);
    log.addLogger(other);

    // Asynchronous: returns while the logger is still held at its gate.
    log.log(true, message("async"));
    // The asynchronous call came back while the logger is still held, so nothing has been
    // recorded.
    EXPECT_TRUE(slow->recordedTexts().empty());

    std::atomic<bool> returned{false};
    std::thread syncCaller([&] {
        log.log(false, message("sync"));
        returned = true;
    });
    // Gives the synchronous call time to reach the held logger; it must still be blocked behind
    // "async".
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);  // still waiting for the held logger
    // One signal releases "async" and the second releases "sync".
    slow->gate->signal();
    slow->gate->signal();
    syncCaller.join();
    EXPECT_EQ(slow->recordedTexts(), (std::vector<std::string>{"async", "sync"}));
    EXPECT_EQ(other->recordedTexts(), (std::vector<std::string>{"async", "sync"}));
    EXPECT_TRUE(slow->onQueue);
    log.removeAllLoggers();
}

TEST_F(LDLogTest, MessagesArriveInQueueOrderAndFlushWaitsForThem) {
    auto& log = LDLog::sharedInstance();
    auto first = std::make_shared<RecordingLogger>("test.first");
    auto second = std::make_shared<RecordingLogger>("test.second");
    log.addLogger(first);
    log.addLogger(second, LDLogLevelError);

    // Each text is t*10000+i, which encodes sender and sequence; odd i are errors and even i are
    // debug messages.
    constexpr int kThreads = 4, kPerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                log.log(true, message(std::to_string(t * 10000 + i),
                                      i % 2 ? LDLogFlagError : LDLogFlagDebug));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    log.flushLog();
    // One flushLog reaches each logger's flush exactly once.
    EXPECT_EQ(first->flushes, 1);
    EXPECT_EQ(second->flushes, 1);

    auto all = first->recordedTexts();
    ASSERT_EQ(all.size(), size_t{kThreads * kPerThread});
    std::vector<int> last(kThreads, -1);
    std::vector<std::string> errors;
    for (const auto& text : all) {
        int value = std::stoi(text);
        // Within one sender, numbers must rise strictly; interleaving between senders is allowed.
        EXPECT_GT(value % 10000, last[value / 10000]);
        last[value / 10000] = value % 10000;
        // Odd sequence numbers are the Error messages, the only ones the Error-masked second
        // logger takes.
        if ((value % 10000) % 2) {
            errors.push_back(text);
        }
    }
    // Both loggers see the messages that concern them in the same order.
    EXPECT_EQ(second->recordedTexts(), errors);
    log.removeAllLoggers();
}

TEST_F(LDLogTest, FormatterChangesInStepWithTheMessageStream) {
    auto& log = LDLog::sharedInstance();
    auto logger = std::make_shared<RecordingLogger>();
    auto a = std::make_shared<PrefixFormatter>("a:");
    auto b = std::make_shared<PrefixFormatter>("b:");
    log.addLogger(logger);
    logger->setLogFormatter(a);
    // Message "1" is formatted with `a` even though `b` is set right after the asynchronous call,
    // because the swap takes its place in the message stream.
    log.log(true, message("1"));
    logger->setLogFormatter(b);
    EXPECT_EQ(logger->logFormatter(), b);
    log.log(true, message("2"));
    log.log(true, message("drop"));
    log.flushLog();
    EXPECT_EQ(logger->recordedTexts(), (std::vector<std::string>{"a:1", "b:2"}));
    // Swapping out `a` detaches it once; `b` stays attached, so it has no removal.
    EXPECT_EQ(a->adds, 1);
    EXPECT_EQ(a->removes, 1);
    EXPECT_EQ(b->adds, 1);
    EXPECT_EQ(b->removes, 0);
    log.removeAllLoggers();
}

TEST_F(LDLogTest, LoggerQueueKeysAnswerWhereCodeRuns) {
    auto logger = std::make_shared<RecordingLogger>();
    EXPECT_FALSE(logger->isOnGlobalLoggingQueue());
    EXPECT_FALSE(logger->isOnInternalLoggerQueue());
    bool onLogging = false, onOwn = false;
    LDLog::loggingQueue()->sync([&] { onLogging = logger->isOnGlobalLoggingQueue(); });
    logger->loggerQueue()->sync([&] { onOwn = logger->isOnInternalLoggerQueue(); });
    EXPECT_TRUE(onLogging);
    EXPECT_TRUE(onOwn);
    // The global queue carries this fixed label; a logger's own queue takes the name given to its
    // constructor.
    EXPECT_EQ(LDLog::loggingQueue()->label(), "log.dispatch");
    EXPECT_EQ(logger->loggerQueue()->label(), "test.recording");

    // A logger moved to another queue is at home there, and no longer on the old one.
    auto old = logger->loggerQueue();
    // After the move, membership is judged against the new queue only.
    logger->setLoggerQueue(DispatchQueue::serial("test.moved"));
    bool onNew = false, onOld = true;
    logger->loggerQueue()->sync([&] { onNew = logger->isOnInternalLoggerQueue(); });
    old->sync([&] { onOld = logger->isOnInternalLoggerQueue(); });
    EXPECT_TRUE(onNew);
    EXPECT_FALSE(onOld);
}

// A caller never waits for a stuck logger: beyond the backlog's bound messages are dropped and
// counted, and the loggers hear of the drop once they catch up.
TEST_F(LDLogTest, TheBacklogIsBoundedAndWhatIsDroppedIsCounted) {
    auto& log = LDLog::sharedInstance();
    auto logger = std::make_shared<RecordingLogger>();
    logger->gate = std::make_shared<DispatchSemaphore>();
    log.addLogger(logger);
    const std::string big(1024 * 1024, 'm');
    // The number of 1 MiB messages the backlog can hold; were the bound 64 MiB, fits would be 64.
    const size_t fits = LDLog::MaximumBacklogBytes / big.size();
    // The first message stops in the logger; the next ones fill the backlog and then overflow it.
    logger->entered = std::make_shared<DispatchSemaphore>();
    log.log(true, message("first"));
    // Waits until "first" occupies the logger, so everything after it piles up in the backlog.
    ASSERT_TRUE(logger->entered->wait(60s));
    // Eight more than fit are sent, so at least eight must be dropped.
    for (size_t i = 0; i < fits + 8; ++i) {
        log.log(true, message(big));
    }
    std::uint64_t dropped = log.droppedMessages();
    EXPECT_GE(dropped, 8u);
    // Enough signals for "first", every kept message and the drop report, with some spare.
    for (size_t i = 0; i < fits + 16; ++i) {
        logger->gate->signal();
    }
    log.flushLog();
    auto texts = logger->recordedTexts();
    const std::string report = std::to_string(dropped) +
                               " log messages were dropped: they came faster than the loggers "
                               "could take them";
    size_t bigs = std::count(texts.begin(), texts.end(), big);
    // Kept messages are those sent minus those dropped: with fits=4, 12 sent and 8 dropped, 4
    // remain, and the texts come to 6 with "first" and the report.
    EXPECT_EQ(bigs, fits + 8 - dropped);
    EXPECT_EQ(texts.size(), 1 + bigs + 1);
    EXPECT_TRUE(!texts.empty() && texts.front() == "first");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), report), 1);
    log.removeAllLoggers();
}

TEST_F(LDLogTest, FormattedLogMakesTheTextAndANullFormatLogsNothing) {
    auto& log = LDLog::sharedInstance();
    auto logger = std::make_shared<RecordingLogger>();
    log.addLogger(logger);
    // The printf-style format yields "n=42"; the second call, with a null format and null file and
    // function, records nothing.
    log.logWithFormat(false, LDLogLevelInfo, LDLogFlagInfo, 0, "/x/File.cpp", "fn", 7, nullptr,
                      "%s=%d", "n", 42);
    log.logWithFormat(false, LDLogLevelInfo, LDLogFlagInfo, 0, nullptr, nullptr, 7, nullptr,
                      nullptr);
    EXPECT_EQ(logger->recordedTexts(), (std::vector<std::string>{"n=42"}));
    log.removeAllLoggers();
}

TEST_F(LDLogTest, MessageTakesItsContextFromTheCaller) {
    auto before = std::chrono::system_clock::now();
    char file[] = "/x/y/TVKFileLogger.cpp";
    LDLogMessage shared("t", 1, 1, 5, file, "f", 3, nullptr, 0);
    LDLogMessage copied("t", 1, 1, 5, file, "f", 3, nullptr, LDLogMessageCopyFile);
    // Rewriting the caller's buffer after construction shows which message refers to it and which
    // kept its own copy.
    std::strcpy(file, "/changed/Other.cpp    ");
    // Without LDLogMessageCopyFile the message points at the caller's buffer itself.
    EXPECT_EQ(shared.file().data(), file);
    EXPECT_EQ(copied.file(), "/x/y/TVKFileLogger.cpp");
    EXPECT_EQ(copied.fileName(), "TVKFileLogger");
    // A copied message keeps the file name derived from its own stored copy.
    LDLogMessage copyOfCopy = copied;
    EXPECT_EQ(copyOfCopy.fileName(), "TVKFileLogger");
    EXPECT_GE(copied.timestamp(), before);
    EXPECT_LE(copied.timestamp(), std::chrono::system_clock::now());
    EXPECT_FALSE(copied.threadID().empty());

    // An explicit timestamp replaces the clock reading taken at construction.
    auto fixed = LDLogTimestamp(std::chrono::seconds(1000));
    std::string label;
    auto queue = DispatchQueue::serial("test.maker");
    queue->sync([&] {
        LDLogMessage onQueue("t", 1, 1, 0, "", "", 0, nullptr, 0, fixed);
        // The label is that of the queue the message was created on.
        label = onQueue.queueLabel();
        EXPECT_EQ(onQueue.timestamp(), fixed);
    });
    EXPECT_EQ(label, "test.maker");
}

TEST_F(LDLogTest, FileNameWithoutExtension) {
    // Only the last dot of the final path component is stripped: dots in directories are ignored,
    // ".profile" becomes empty, and a trailing slash gives an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/LDLog.m", "LDLog"}, {"LDLog", "LDLog"}, {"/a.d/file", "file"}, {"", ""},
        {"a.b.m", "a.b"},          {".profile", ""},   {"dir/", ""},          {"a.b/c", "c"},
    };
    for (auto [path, name] : cases) {
        EXPECT_EQ(LDExtractFileNameWithoutExtension(path), name) << path;
    }
    EXPECT_EQ(LDExtractFileNameWithoutExtension(static_cast<const char*>(nullptr)), std::nullopt);
}

TEST_F(LDLogTest, PerClassLevelsOnlyForRegisteredClasses) {
    // An unregistered class reports All, and setting its level has no effect.
    EXPECT_EQ(LDLog::levelForClassWithName("Unknown"), LDLogLevelAll);
    LDLog::setLevelForClassWithName(LDLogLevelError, "Unknown");
    EXPECT_FALSE(LDLog::isRegisteredClass("Unknown"));

    // Static, so the captureless getter and setter lambdas can reach it.
    static std::uint64_t level = LDLogLevelDebug;
    LDLog::registerClass(
        "Known", [] { return level; }, [](std::uint64_t l) { level = l; });
    EXPECT_TRUE(LDLog::isRegisteredClass("Known"));
    EXPECT_EQ(LDLog::registeredClassNames(), std::vector<std::string>{"Known"});
    LDLog::setLevelForClassWithName(LDLogLevelWarning, "Known");
    EXPECT_EQ(LDLog::levelForClassWithName("Known"), LDLogLevelWarning);
}

TEST_F(LDLogTest, TerminationFlushesEveryLogger) {
    auto& log = LDLog::sharedInstance();
    auto logger = std::make_shared<RecordingLogger>();
    log.addLogger(logger);
    // The flush happens within the post itself, since it is checked immediately after.
    NotificationCenter::defaultCenter().post("UIApplicationWillTerminateNotification");
    EXPECT_EQ(logger->flushes, 1);
    log.removeAllLoggers();
}

TEST_F(LDLogTest, AMessageWhoseReleaseLogsAgainNeitherDeadlocksNorGetsLost) {
    auto& log = LDLog::sharedInstance();
    auto logger = std::make_shared<RecordingLogger>();
    log.addLogger(logger);
    // Exceeds the dispatcher's release store, so some releases happen inside later log calls.
    constexpr int kCount = 600;  // more than the dispatcher keeps for release
    for (int i = 0; i < kCount; ++i) {
        // The tag owns a heap int, and its deleter logs again while being released.
        LDLogTag tag(new int(i), [&log](const void* value) {
            delete static_cast<const int*>(value);
            log.log(true, message("released"));
        });
        log.log(true, std::make_shared<const LDLogMessage>("logged", LDLogLevelAll, LDLogFlagInfo,
                                                           0, "", "", 0, tag, 0));
    }
    // Every tagged message is released at the latest by the next calls; keep logging until the
    // releases have all been logged in turn.
    auto count = [&](const std::string& text) {
        auto texts = logger->recordedTexts();
        return std::count(texts.begin(), texts.end(), text);
    };
    // Up to 100 rounds of flushing and nudging, so every pending release gets its turn to run and
    // log.
    for (int round = 0; round < 100 && count("released") < kCount; ++round) {
        log.flushLog();
        log.log(true, message("nudge"));
    }
    log.flushLog();
    EXPECT_EQ(count("logged"), kCount);
    EXPECT_EQ(count("released"), kCount);
    log.removeAllLoggers();
}

namespace {

// Counts what it receives and checks that each sender's numbered messages come in order.
class OrderCheckingLogger : public LDAbstractLogger {
  public:
    OrderCheckingLogger() : LDAbstractLogger("test.order") {}
    // Texts without a space, such as "synchronous", are counted but not checked for order.
    void logMessage(const LDLogMessagePtr& message) override {
        received.fetch_add(1, std::memory_order_relaxed);
        const std::string& text = message->message();
        auto space = text.find(' ');
        if (space == std::string::npos) {
            return;
        }
        long number = std::stol(text.substr(space + 1));
        // A new sender starts at -1, so its first number 0 is in order.
        long& last = lastBySender.try_emplace(text.substr(0, space), -1).first->second;
        // A repeated number counts as out of order, just as a smaller one does.
        if (number <= last) {
            outOfOrder.fetch_add(1, std::memory_order_relaxed);
        }
        last = number;
    }
    // The number of the last message of `sender` received.
    long lastOf(const std::string& sender) {
        long last = -1;
        loggerQueue()->sync([&] {
            auto found = lastBySender.find(sender);
            last = found == lastBySender.end() ? -1 : found->second;
        });
        return last;
    }
    std::atomic<std::uint64_t> received{0};
    std::atomic<int> outOfOrder{0};

  private:
    std::map<std::string, long> lastBySender;  // only touched on the logger's queue
};

// Threads that log as fast as they can until stopped.
class Flood {
  public:
    // Each thread logs "flood<t> <i>" asynchronously; stop_ is checked on every iteration, and the
    // destructor sets it and joins every thread.
    explicit Flood(int threads) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, t] {
                for (long i = 0; !stop_; ++i) {
                    LDLog::sharedInstance().log(true, message("flood" + std::to_string(t) + " " +
                                                              std::to_string(i)));
                }
            });
        }
    }
    ~Flood() {
        stop_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace

// However long a flood goes on, a flush, a synchronous message and a change of the loggers each
// get their turn: they wait for what was queued before them, not for the flood to end.
TEST_F(LDLogTest, AFloodHoldsNeitherFlushNorSynchronousMessagesNorChanges) {
    auto& log = LDLog::sharedInstance();
    auto logger = std::make_shared<OrderCheckingLogger>();
    log.addLogger(logger);
    Flood flood(8);
    // Waits until the flood is under way before anything is tested against it.
    while (logger->received < 1000) {
        std::this_thread::yield();
    }
    // Each flush must return while the flood keeps going.
    for (int round = 0; round < 3; ++round) {
        log.flushLog();
    }
    auto late = std::make_shared<RecordingLogger>("test.late");
    // A logger added mid-flood must receive a synchronous message sent after it was added.
    log.addLogger(late);
    // Synchronous, so it is already recorded when read on the next line.
    log.log(false, message("synchronous"));
    auto texts = late->recordedTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "synchronous"), texts.end());
    log.removeLogger(late);
    log.flushLog();
    EXPECT_EQ(logger->outOfOrder, 0);
    log.removeAllLoggers();
}

// While loggers come and go, a thread's synchronous message never overtakes its own asynchronous
// ones queued before it.
TEST_F(LDLogTest, AThreadsMessagesKeepTheirOrderWhileLoggersChange) {
    auto& log = LDLog::sharedInstance();
    auto logger = std::make_shared<OrderCheckingLogger>();
    log.addLogger(logger);
    std::atomic<bool> done{false};
    std::thread changer([&] {
        while (!done) {
            auto other = std::make_shared<RecordingLogger>("test.other");
            log.addLogger(other);
            log.removeLogger(other);
            // Paced by the logging queue, so changes do not pile up on it without end.
            log.allLoggers();
        }
    });
    constexpr long kMessages = 60000;
    for (long i = 0; i < kMessages; ++i) {
        // Every seventh message, starting with number 0, is synchronous; the rest are
        // asynchronous.
        log.log(i % 7 != 0, message("sender " + std::to_string(i)));
    }
    done = true;
    changer.join();
    log.flushLog();
    // All 60000 arrived and the last one, 59999, came last.
    EXPECT_EQ(logger->lastOf("sender"), kMessages - 1);
    EXPECT_EQ(logger->outOfOrder, 0);
    log.removeAllLoggers();
}
