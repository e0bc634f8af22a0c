/*
 * Tests the console logger in two layers: colour mode is checked as a pure function of a stubbed
 * environment and a terminal flag, and the console's written output is checked in host tests.
 * EachConsoleTestRunsInAProcessOfItsOwn runs each host test in a child process with
 * kTtyHostVariable set, and every host test skips when that variable is absent. Each host test
 * keeps a fixed order: it sets the environment, then redirects standard error with
 * StandardErrorCapture, then adds the shared console to LDLog, logs with logSync, and compares
 * what drain returns.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "log/LDLog.h"
#include "log/LDTTYLogger.h"
#include "support/TestSupport.h"

using namespace quarra;

namespace {

// Marks a process as a console host; expectEachPassesInAProcessOfItsOwn passes it to the children,
// and runsAsHost checks it.
constexpr const char* kTtyHostVariable = "QUARRA_TTYHOST";
// Named in the skip message so a skipped host test points to the test that starts it.
constexpr const char* kTtyHostStarter = "LDTTYLoggerTest.EachConsoleTestRunsInAProcessOfItsOwn";

// Puts standard error on a fresh terminal (a pseudo-terminal in raw mode) or a pipe and reads
// back what was written to it. Lasts for the test's process: the console logger examines
// standard error once.
class StandardErrorCapture {
  public:
    // The pseudo-terminal's master becomes readEnd_ and its slave becomes standard error; O_NOCTTY
    // keeps the slave from becoming the process's controlling terminal.
    explicit StandardErrorCapture(bool terminal) {
        int writeEnd = -1;
        if (terminal) {
            readEnd_ = posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(readEnd_, 0);
            EXPECT_EQ(grantpt(readEnd_), 0);
            EXPECT_EQ(unlockpt(readEnd_), 0);
            writeEnd = open(ptsname(readEnd_), O_RDWR | O_NOCTTY);
            termios mode{};
            tcgetattr(writeEnd, &mode);
            // Raw mode turns off output processing, so a written "\n" arrives as "\n" and not
            // "\r\n", which the exact expected strings rely on.
            cfmakeraw(&mode);
            tcsetattr(writeEnd, TCSANOW, &mode);
        } else {
            int fds[2];
            EXPECT_EQ(pipe(fds), 0);
            readEnd_ = fds[0];
            writeEnd = fds[1];
        }
        // Once fd 2 refers to the write end, the original descriptor is closed; fd 2 alone keeps
        // the slave or the pipe's write end open.
        dup2(writeEnd, 2);
        close(writeEnd);
    }

    // Everything written to standard error up to now.
    std::string drain() {
        // The marker goes through standard error itself, so it arrives after everything written
        // before it; reading up to it never blocks on output that was never written.
        static constexpr std::string_view kEnd = "\x01end\x01";
        EXPECT_EQ(write(2, kEnd.data(), kEnd.size()), static_cast<ssize_t>(kEnd.size()));
        std::string text;
        // Reads until the collected text ends with the marker, however the bytes are split across
        // reads.
        while (text.size() < kEnd.size() ||
               text.compare(text.size() - kEnd.size(), kEnd.size(), kEnd) != 0) {
            char buffer[8192];
            ssize_t n = read(readEnd_, buffer, sizeof buffer);
            // End of file or an error on the read end stops the loop and fails the test instead of
            // spinning.
            if (n <= 0) {
                ADD_FAILURE() << "standard error closed";
                break;
            }
            text.append(buffer, n);
        }
        // Strips the marker; std::min keeps the cut in range when the loop broke off before the
        // marker arrived.
        return text.substr(0, text.size() - std::min(text.size(), kEnd.size()));
    }

  private:
    int readEnd_ = -1;
};

// Unsets all four colour variables first, so each test sees only the values it names, whatever the
// parent process had set.
void setEnvironment(const std::map<std::string, const char*>& values) {
    for (const char* name : {"TERM", "COLORTERM", "NO_COLOR", "XcodeColors"}) {
        unsetenv(name);
    }
    for (const auto& [name, value] : values) {
        setenv(name.c_str(), value, 1);
    }
}

// Context 0 and an empty tag are the defaults the profile test treats as the case with no context
// and no tag.
void logSync(std::string text, std::uint64_t flag, std::int64_t context = 0, LDLogTag tag = {}) {
    LDLog::sharedInstance().log(false, std::move(text), LDLogLevelAll, flag, context, __FILE__,
                                __func__, __LINE__, std::move(tag));
}

// Adds the console to LDLog before turning colours on; ProfileChoiceByTagFlagAndContext does these
// steps by hand so it can set profiles while colours are still off.
const std::shared_ptr<LDTTYLogger>& consoleWithColors() {
    const auto& console = LDTTYLogger::sharedInstance();
    LDLog::sharedInstance().addLogger(console);
    console->setColorsEnabled(true);
    return console;
}

// Formatter that returns the same text for every message, so tests can compare exact bytes;
// std::nullopt is used to check that a message then writes nothing.
class ReturnsText : public LDLogFormatter {
  public:
    explicit ReturnsText(std::optional<std::string> text) : text_(std::move(text)) {}
    std::optional<std::string> formatLogMessage(const LDLogMessage&) override { return text_; }

  private:
    std::optional<std::string> text_;
};

}  // namespace

// Cases in the table show that the TERM match ignores case and that an empty NO_COLOR does not
// turn colour off. COLORTERM=truecolor raises plain xterm to 256 colours, but TERM=dumb still
// gives no colour. A pipe gives no colour whatever TERM says, and NO_COLOR overrides XcodeColors.
TEST(LDTTYLoggerTest, ColourModeFollowsTheTerminalAndItsEnvironment) {
    struct Case {
        std::map<std::string, const char*> environment;
        bool terminal;
        LDTTYColorMode mode;
    };
    const Case cases[] = {
        {{{"TERM", "xterm-256color"}}, true, LDTTYColorMode::Color256},
        {{{"TERM", "XTERM-256COLOR"}}, true, LDTTYColorMode::Color256},
        {{{"TERM", "xterm-color"}}, true, LDTTYColorMode::Color16},
        {{{"TERM", "xterm"}}, true, LDTTYColorMode::None},
        {{}, true, LDTTYColorMode::None},
        {{{"TERM", "xterm-256color"}}, false, LDTTYColorMode::None},
        {{{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, true, LDTTYColorMode::None},
        {{{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, true, LDTTYColorMode::Color256},
        {{{"TERM", "xterm"}, {"COLORTERM", "truecolor"}}, true, LDTTYColorMode::Color256},
        {{{"TERM", "xterm"}, {"COLORTERM", "1"}}, true, LDTTYColorMode::Color16},
        {{{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, true, LDTTYColorMode::None},
        {{{"TERM", "xterm"}, {"XcodeColors", "YES"}}, true, LDTTYColorMode::XcodeColors},
        {{{"TERM", "xterm-256color"}, {"XcodeColors", "yes"}}, true, LDTTYColorMode::Color256},
        {{{"XcodeColors", "YES"}, {"NO_COLOR", "1"}}, true, LDTTYColorMode::None},
    };
    for (const Case& c : cases) {
        // Shadows getenv with a lookup in the case's own map, returning nullptr for an absent
        // name, so the real environment is never read.
        auto getenv = [&](const char* name) -> const char* {
            auto it = c.environment.find(name);
            return it == c.environment.end() ? nullptr : it->second;
        };
        // Builds a label such as "TERM=xterm NO_COLOR=1 terminal" for the failure message.
        std::string where;
        for (const auto& [name, value] : c.environment) {
            where += name + "=" + value + " ";
        }
        EXPECT_EQ(LDTTYLogger::colorModeForEnvironment(getenv, c.terminal), c.mode)
            << where << (c.terminal ? "terminal" : "pipe");
    }
}

// The console examines standard error once, and there is one per process: each test of what it
// writes runs in a process of its own, on a standard error of its own.
TEST(LDTTYLoggerTest, EachConsoleTestRunsInAProcessOfItsOwn) {
    // Each listed host test must pass in a child process of its own, started with kTtyHostVariable
    // set.
    test::expectEachPassesInAProcessOfItsOwn(
        {"LDTTYLoggerHost.DefaultLineOn256ColourTerminalIsColouredByFlag",
         "LDTTYLoggerHost.SixteenColourTerminalUsesItsNearestCodes",
         "LDTTYLoggerHost.XcodeColoursWriteTheComponents",
         "LDTTYLoggerHost.NoCodesWhenStandardErrorIsNoTerminal",
         "LDTTYLoggerHost.ProfileChoiceByTagFlagAndContext",
         "LDTTYLoggerHost.NewlinesFormattersAndLongText",
         "LDTTYLoggerHost.OnlyOneSharedConsoleLogger"},
        kTtyHostVariable);
}

TEST(LDTTYLoggerHost, DefaultLineOn256ColourTerminalIsColouredByFlag) {
    if (!test::runsAsHost(kTtyHostVariable))
        GTEST_SKIP() << test::hostOnly(kTtyHostStarter);
    setEnvironment({{"TERM", "xterm-256color"}});
    StandardErrorCapture capture(true);
    consoleWithColors();
    logSync("disk on fire", LDLogFlagError);
    logSync("disk warm", LDLogFlagWarning);
    logSync("ünïcode ✓", LDLogFlagInfo);
    std::string out = capture.drain();

    // The default line prefix is a millisecond timestamp, the program's short name, then the pid
    // and a number of up to eight digits in brackets.
    std::string line = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} )" +
                       std::string(program_invocation_short_name) + R"(\[)" +
                       std::to_string(getpid()) + R"(:\d{1,8}\] )";
    // Errors get 256-colour code 124 and warnings code 130, and info stays uncoloured. The reset
    // comes after the newline, so the newline is written in colour. The multibyte info text must
    // pass through unchanged.
    std::regex expected("\x1b\\[38;5;124m" + line + "disk on fire\n\x1b\\[0m" +
                        "\x1b\\[38;5;130m" + line + "disk warm\n\x1b\\[0m" + line +
                        "ünïcode ✓\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(LDTTYLoggerHost, SixteenColourTerminalUsesItsNearestCodes) {
    if (!test::runsAsHost(kTtyHostVariable))
        GTEST_SKIP() << test::hostOnly(kTtyHostStarter);
    setEnvironment({{"TERM", "xterm-color"}});
    StandardErrorCapture capture(true);
    const auto& console = consoleWithColors();
    console->setLogFormatter(std::make_shared<ReturnsText>("x"));
    logSync("", LDLogFlagError);
    logSync("", LDLogFlagWarning);
    // On a 16-colour terminal the defaults become 31 (error) and 33 (warning).
    EXPECT_EQ(capture.drain(), "\x1b[31mx\n\x1b[0m\x1b[33mx\n\x1b[0m");
}

TEST(LDTTYLoggerHost, XcodeColoursWriteTheComponents) {
    if (!test::runsAsHost(kTtyHostVariable))
        GTEST_SKIP() << test::hostOnly(kTtyHostStarter);
    setEnvironment({{"TERM", "xterm"}, {"XcodeColors", "YES"}});
    // XcodeColors output is coloured even on a pipe. The error default is written as its RGB
    // components (214,57,30), the info profile writes a foreground and a background code, and each
    // line ends with the "\x1b[;" reset.
    StandardErrorCapture capture(false);  // that console is no terminal
    const auto& console = consoleWithColors();
    console->setLogFormatter(std::make_shared<ReturnsText>("x"));
    console->setForegroundColor(CLIColor::colorWithRGB255(1, 2, 3),
                                CLIColor::colorWithRGB255(250, 251, 252), LDLogFlagInfo);
    logSync("", LDLogFlagError);
    logSync("", LDLogFlagInfo);
    EXPECT_EQ(capture.drain(),
              "\x1b[fg214,57,30;x\n\x1b[;\x1b[fg1,2,3;\x1b[bg250,251,252;x\n\x1b[;");
}

TEST(LDTTYLoggerHost, NoCodesWhenStandardErrorIsNoTerminal) {
    if (!test::runsAsHost(kTtyHostVariable))
        GTEST_SKIP() << test::hostOnly(kTtyHostStarter);
    setEnvironment({{"TERM", "xterm-256color"}});
    // A pipe gets no codes even though TERM names a 256-colour terminal.
    StandardErrorCapture capture(false);
    const auto& console = consoleWithColors();
    console->setLogFormatter(std::make_shared<ReturnsText>("plain"));
    logSync("", LDLogFlagError);
    EXPECT_EQ(capture.drain(), "plain\n");
}

TEST(LDTTYLoggerHost, ProfileChoiceByTagFlagAndContext) {
    if (!test::runsAsHost(kTtyHostVariable))
        GTEST_SKIP() << test::hostOnly(kTtyHostStarter);
    setEnvironment({{"TERM", "xterm-color"}});
    StandardErrorCapture capture(true);
    const auto& console = LDTTYLogger::sharedInstance();
    LDLog::sharedInstance().addLogger(console);
    console->setLogFormatter(std::make_shared<ReturnsText>("x"));
    // The trailing comments give the nearest 16-colour code each RGB value is written as.
    const auto red = CLIColor::colorWithRGB255(194, 54, 33);     // code 31m
    const auto green = CLIColor::colorWithRGB255(37, 188, 36);   // 32m
    const auto blue = CLIColor::colorWithRGB255(73, 46, 225);    // 34m
    const auto cyan = CLIColor::colorWithRGB255(51, 187, 200);   // 36m
    // Two distinct tag objects; only the first gets a profile.
    auto tag = std::make_shared<int>(1);
    auto tagWithout = std::make_shared<int>(2);

    // Profiles exist before colours are on: no defaults are loaded, and nothing is coloured yet.
    console->setForegroundColor(red, std::nullopt, LDLogFlagWarning);
    console->setForegroundColor(green, std::nullopt, LDLogFlagWarning, 7);
    console->setForegroundColor(blue, std::nullopt, LDLogFlagInfo, 7);
    console->setForegroundColor(red, std::nullopt, LDLogFlagInfo);
    console->setForegroundColorForTag(cyan, std::nullopt, tag);
    // Logged while colours are still off, so it writes plain "x\n", the first part of expected.
    logSync("", LDLogFlagWarning, 7);
    console->setColorsEnabled(true);
    EXPECT_TRUE(console->colorsEnabled());
    struct Case {
        std::uint64_t flag;
        std::int64_t context;
        LDLogTag tag;
        const char* code;
    };
    // Each case adds its code wrapped with a reset, or plain text when code is nullptr.
    const Case cases[] = {
        {LDLogFlagWarning, 7, {}, "32m"},         // exact context after all-contexts
        {LDLogFlagInfo, 7, {}, "34m"},            // exact context ends the scan first
        {LDLogFlagWarning, 3, {}, "31m"},         // all contexts
        {LDLogFlagError, 7, {}, nullptr},         // no profile for the flag
        {LDLogFlagError, 0, tag, "36m"},          // the tag wins over the flag
        {LDLogFlagWarning, 7, tagWithout, "32m"}, // a tag without profile falls back
    };
    std::string expected = "x\n";
    for (const Case& c : cases) {
        logSync("", c.flag, c.context, c.tag);
        expected += c.code ? "\x1b[" + std::string(c.code) + "x\n\x1b[0m" : "x\n";
    }
    EXPECT_EQ(capture.drain(), expected);

    // Clearing without a context leaves the all-contexts profile; with it, the profile goes.
    console->clearColorsForFlag(LDLogFlagWarning);
    logSync("", LDLogFlagWarning, 3);
    console->clearColorsForFlag(LDLogFlagWarning, LDTTYLogger::kAllContexts);
    logSync("", LDLogFlagWarning, 3);
    console->clearColorsForTag(tag);
    logSync("", LDLogFlagError, 0, tag);
    console->setColorsEnabled(false);
    logSync("", LDLogFlagInfo, 7);
    EXPECT_EQ(capture.drain(), "\x1b[31mx\n\x1b[0mx\nx\nx\n");

    // Clearing every flag profile and switching colours on again brings the defaults back.
    console->clearAllColors();
    console->setColorsEnabled(true);
    logSync("", LDLogFlagError);
    EXPECT_EQ(capture.drain(), "\x1b[31mx\n\x1b[0m");
}

TEST(LDTTYLoggerHost, NewlinesFormattersAndLongText) {
    if (!test::runsAsHost(kTtyHostVariable))
        GTEST_SKIP() << test::hostOnly(kTtyHostStarter);
    setEnvironment({});
    StandardErrorCapture capture(false);
    const auto& console = LDTTYLogger::sharedInstance();
    LDLog::sharedInstance().addLogger(console);

    // A message that already ends in a newline does not get a second one.
    logSync("ends in newline\n", LDLogFlagInfo);
    std::string out = capture.drain();
    EXPECT_EQ(out.substr(out.find("] ")), "] ends in newline\n");

    // The 3-byte euro sign replaces three x's, so the text stays 4096 bytes and must come out
    // whole.
    std::string longText(4096, 'x');
    longText.replace(100, 3, "€");
    logSync(longText, LDLogFlagInfo);
    out = capture.drain();
    EXPECT_EQ(out.substr(out.find("] ") + 2), longText + "\n");

    // The first "bare" gets a newline appended, the second has none, and the nullopt formatter
    // writes nothing, giving "bare\nbare".
    console->setLogFormatter(std::make_shared<ReturnsText>("bare"));
    logSync("", LDLogFlagInfo);
    console->setAutomaticallyAppendNewlineForCustomFormatters(false);
    logSync("", LDLogFlagInfo);
    console->setLogFormatter(std::make_shared<ReturnsText>(std::nullopt));
    logSync("", LDLogFlagInfo);
    EXPECT_EQ(capture.drain(), "bare\nbare");
}

TEST(LDTTYLoggerHost, OnlyOneSharedConsoleLogger) {
    if (!test::runsAsHost(kTtyHostVariable))
        GTEST_SKIP() << test::hostOnly(kTtyHostStarter);
    // The first make() returns a new logger, distinct from the shared instance; a second call
    // returns nullptr.
    auto own = LDTTYLogger::make();
    EXPECT_NE(own, nullptr);
    EXPECT_NE(own, LDTTYLogger::sharedInstance());
    EXPECT_EQ(LDTTYLogger::make(), nullptr);
    EXPECT_EQ(LDTTYLogger::sharedInstance()->loggerName(), "log.dispatch.ttyLogger");
}
