/*
 * Drives the SDK's passcode lock screen end to end through a fixture that installs a manual clock,
 * scripted biometrics and a host view controller in a key window, then signs the test user in.
 * Tests tap digit buttons on whatever the host presents and advance the manual clock past the
 * pauses the screen schedules. They then check the keychain, the signed-in user, the delegate's
 * unlock count and what is still presented. A failing keychain store can be swapped in mid-test to
 * make reads, writes or both fail, and TearDown puts back the real store and clears the shared
 * scheduler and biometric service.
 */
#include "auth/TVKPasscodeManager.h"

#include <gtest/gtest.h>

#include <thread>

#include "auth/KeychainItemStore.h"
#include "auth/TVKQuarraAuthManager.h"
#include "core/TVKQuarraEMMManager.h"
#include "platform/UserDefaults.h"
#include "quarra/Bundle.h"
#include "quarra/RunLoop.h"
#include "quarra/TVKQuarraAuth.h"
#include "quarra/ui/Application.h"
#include "quarra/ui/Biometrics.h"
#include "quarra/ui/Scheduler.h"
#include "quarra/ui/Window.h"
#include "support/FailingKeychainStore.h"
#include "support/SignInTestBed.h"

namespace quarra {
namespace {

using std::chrono::milliseconds;
using test::FailingKeychainStore;
using test::SignInTestBed;

// Counts each unlockWasSuccessful call, so tests can compare unlocks with how many times a lock
// screen was actually passed.
struct HostDelegate : TVKPasscodeManagerDelegate {
    int unlocks = 0;
    void unlockWasSuccessful() override { ++unlocks; }
};

// A host with a window, the SDK's passcode manager and, once signed in, Alice.
class Passcode : public ::testing::Test {
  protected:
    // realStore is set only by failKeychain, so the real keychain store is restored only when a
    // test replaced it.
    void TearDown() override {
        if (realStore)
            Keychain::standard().setStore(realStore);
        // Clearing the shared scheduler and biometric service keeps this test's manual clock and
        // scripted outcomes from reaching the next test.
        ui::Scheduler::setShared(nullptr);
        ui::BiometricService::setShared(nullptr);
    }

    // Names the host with `info` and creates the manager, as the SDK's start-up does.
    void start(Json info = Json::object(), bool signIn = true) {
        // The bundle info is set before anything else so configuration keys such as the attempt
        // limit or the enabled flag are already in place.
        Bundle::setMainBundle("com.example.host", std::move(info));
        // With the manual clock shared, delayed steps of the lock screen run only when a test
        // calls clock->advance.
        ui::Scheduler::setShared(clock);
        ui::BiometricService::setShared(biometrics);
        // The lock screen is presented on host, and lockScreen() finds it through
        // host->presentedViewController, so the window must show host first.
        window->setRootViewController(host);
        window->makeKeyAndVisible();
        // A fresh bed on each start; signIn with no arguments signs Alice in, whose passcode
        // storedPasscode reads.
        bed = std::make_unique<SignInTestBed>();
        if (signIn)
            bed->signIn();
        // The delegate is attached after sign-in, and its count starts at zero for every test.
        manager().setPasscodeDelegate(delegate);
    }

    static TVKPasscodeManager& manager() { return TVKPasscodeManager::sharedInstance(); }
    // An empty optional means no passcode is stored for Alice; tests compare the result directly
    // with a string or std::nullopt.
    static Result<std::optional<std::string>> storedPasscode() {
        return KeychainItemStore::getPasscodeForUsername(SignInTestBed::Alice);
    }
    // The cast yields null when nothing is presented or the presented controller is not a lock
    // screen, which is how tests assert that the screen went away.
    std::shared_ptr<LKLockScreenViewController> lockScreen() const {
        return std::dynamic_pointer_cast<LKLockScreenViewController>(
            host->presentedViewController());
    }
    // An ASSERT failure here returns only from this helper; the calling test goes on. Each
    // character indexes numberButtons by c - '0', so only '0' to '9' are valid and at() throws on
    // anything else.
    void type(const std::string& digits) {
        auto screen = lockScreen();
        ASSERT_TRUE(screen);
        for (char c : digits)
            screen->numberButtons.at(c - '0')->tap();
    }
    // Chooses a passcode on a lock screen in mode 1: typed, confirmed after the slide.
    void choose(const std::string& digits) {
        // The 600 ms gap lets the screen finish moving to its confirmation step before the same
        // digits are typed a second time.
        type(digits);
        clock->advance(milliseconds(600));
        type(digits);
    }
    // From now on the keychain fails as `failing` says until told otherwise.
    std::shared_ptr<FailingKeychainStore> failKeychain(FailingKeychainStore::Failing failing) {
        // The real store is kept so TearDown can restore it, and the failing store wraps it so
        // setting `failing` to None later lets calls through again.
        realStore = Keychain::standard().store();
        auto store = std::make_shared<FailingKeychainStore>(realStore, failing);
        Keychain::standard().setStore(store);
        return store;
    }
    // A wrong entry and the pause after it.
    void fail() {
        // "0000" is never a stored passcode in these tests, so it always counts as wrong; 500 ms
        // covers the pause after a wrong entry.
        type("0000");
        clock->advance(milliseconds(500));
    }

    // gtest builds a new fixture for each test, so each test gets its own clock, window, host and
    // delegate.
    std::shared_ptr<ui::ManualScheduler> clock = std::make_shared<ui::ManualScheduler>();
    std::shared_ptr<ui::ScriptedBiometricService> biometrics =
        std::make_shared<ui::ScriptedBiometricService>();
    std::shared_ptr<ui::Window> window = ui::Window::make();
    std::shared_ptr<ui::ViewController> host = std::make_shared<ui::ViewController>();
    std::shared_ptr<HostDelegate> delegate = std::make_shared<HostDelegate>();
    std::unique_ptr<SignInTestBed> bed;
    std::shared_ptr<KeychainStore> realStore;
};

// Subtitle the lock screen shows while the stored passcode cannot be read.
constexpr const char* kKeychainLocked = "The keychain is locked. Unlock it to go on.";

// A signed-in user with no passcode gets a choose-a-passcode screen over the full screen; choosing
// stores it, counts one unlock and leaves zero failures.
TEST_F(Passcode, LaunchWithoutPasscodeAsksForOneAndStoresIt) {
    start();
    ui::Application::shared().finishLaunching();
    ASSERT_TRUE(lockScreen());
    EXPECT_EQ(lockScreen()->lockScreenMode(), LKLockScreenModeNew);
    EXPECT_EQ(lockScreen()->modalPresentationStyle(), ui::ModalPresentationStyle::OverFullScreen);
    choose("2580");
    EXPECT_FALSE(lockScreen());
    EXPECT_EQ(storedPasscode(), "2580");
    EXPECT_EQ(delegate->unlocks, 1);
    EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 0u);
}

// Coming back to the foreground while a lock screen is already up must not stack a second one.
TEST_F(Passcode, ForegroundAsksForThePasscodeOnlyOnce) {
    start();
    ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
    ui::Application::shared().enterBackground();
    ui::Application::shared().enterForeground();
    auto first = lockScreen();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->lockScreenMode(), LKLockScreenModeNormal);
    EXPECT_TRUE(TVKQuarraAuth::sharedInstance().isShowingLockScreen());
    // Away and back again while the lock screen still shows.
    ui::Application::shared().enterBackground();
    ui::Application::shared().enterForeground();
    // showLockScreen returns false because a screen is already showing, and the existing screen
    // stays with nothing presented over it.
    EXPECT_FALSE(TVKQuarraAuth::sharedInstance().showLockScreen());
    EXPECT_EQ(lockScreen(), first);
    EXPECT_FALSE(first->presentedViewController());

    type("2580");
    EXPECT_FALSE(lockScreen());
    EXPECT_EQ(TVKQuarraAuth::sharedInstance().passcodeDelegate(), delegate);
    EXPECT_EQ(delegate->unlocks, 1);
}

TEST_F(Passcode, TooManyFailuresSignTheUserOutBeforeTheAlert) {
    // An attempt limit of 3 from the host's bundle info.
    start({{"com.tovik.MaxAllowedUnlockAttempts", 3}});
    ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
    ASSERT_TRUE(manager().showLockScreen());
    fail();
    fail();
    EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 2u);
    // A right passcode starts the count again.
    type("2580");
    EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 0u);

    ASSERT_TRUE(manager().showLockScreen());
    // The screen is captured now because after sign-out the alert is checked on this same screen.
    auto screen = lockScreen();
    fail();
    fail();
    // This third wrong entry reaches the limit of 3 and triggers sign-out.
    type("0000");
    // Passcode and session are gone together, while the alert still asks to continue.
    EXPECT_EQ(storedPasscode(), std::nullopt);
    EXPECT_FALSE(TVKQuarraAuth::sharedInstance().currentUser());
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message(),
              "You have exceeded the number of unlock attempts allowed. Please login again and "
              "reset your pin code.");
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0].title, "Continue");
    // Choosing the single action dismisses the alert and the lock screen; unlocks stays at 1 from
    // the earlier correct entry.
    EXPECT_TRUE(alert->chooseAction(0));
    EXPECT_FALSE(host->presentedViewController());
    EXPECT_EQ(delegate->unlocks, 1);
}

TEST_F(Passcode, UnreadableKeychainKeepsTheScreenLockedAndJudgesNothing) {
    start();
    ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
    // From here every keychain call fails, so the passcode just stored cannot be read back.
    auto keychain = failKeychain(FailingKeychainStore::Everything);
    ui::Application::shared().enterBackground();
    ui::Application::shared().enterForeground();
    auto screen = lockScreen();
    ASSERT_TRUE(screen);
    // Asked for the passcode it cannot read, never to choose a new one.
    EXPECT_EQ(screen->lockScreenMode(), LKLockScreenModeNormal);
    EXPECT_EQ(screen->titleLabel->text(), "Enter Passcode");
    EXPECT_EQ(screen->subtitleLabel->text(), kKeychainLocked);
    // Past the attempt limit, and the right passcode too: nothing unlocks, counts or signs out.
    for (int i = 0; i < 6; ++i)
        fail();
    type("2580");
    clock->advance(milliseconds(500));
    EXPECT_EQ(lockScreen(), screen);
    EXPECT_EQ(screen->subtitleLabel->text(), kKeychainLocked);
    EXPECT_EQ(delegate->unlocks, 0);
    EXPECT_TRUE(TVKQuarraAuth::sharedInstance().currentUser());

    // Once the keychain answers again, the same screen accepts the right passcode and the failure
    // count reads 0.
    keychain->failing = FailingKeychainStore::None;
    type("2580");
    EXPECT_FALSE(lockScreen());
    EXPECT_EQ(delegate->unlocks, 1);
    EXPECT_EQ(storedPasscode(), "2580");
    EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 0u);
}

// A read-only data home: the passcode is read, a failed attempt cannot be counted. That is no
// reason to sign out, and no reason to check guesses uncounted either.
TEST_F(Passcode, AnAttemptThatCannotBeCountedIsNotTheLimitAndNothingIsCheckedUntilItIs) {
    // Limit 2, so a test that ends in sign-out needs little typing.
    start({{"com.tovik.MaxAllowedUnlockAttempts", 2}});
    ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
    ASSERT_TRUE(manager().showLockScreen());
    auto screen = lockScreen();
    // Writes fail but reads still work: the passcode is readable while a failed attempt cannot be
    // stored.
    auto keychain = failKeychain(FailingKeychainStore::Writes);
    const std::string uncounted =
        "Failed attempts cannot be counted now, so no passcode is checked. Try again later.";
    fail();
    EXPECT_EQ(screen->subtitleLabel->text(), uncounted);
    EXPECT_FALSE(screen->presentedViewController());
    // Even the right passcode is not accepted while failures cannot be counted.
    type("2580");
    clock->advance(milliseconds(500));
    EXPECT_EQ(lockScreen(), screen);
    EXPECT_EQ(delegate->unlocks, 0);
    EXPECT_TRUE(TVKQuarraAuth::sharedInstance().currentUser());
    EXPECT_EQ(storedPasscode(), "2580");

    // Counted once the keychain takes it; the next wrong entry reaches the limit of two.
    keychain->failing = FailingKeychainStore::None;
    // With writes allowed again, this one wrong entry is expected to sign Alice out, delete her
    // passcode and present the alert.
    fail();
    EXPECT_EQ(storedPasscode(), std::nullopt);
    EXPECT_FALSE(TVKQuarraAuth::sharedInstance().currentUser());
    EXPECT_TRUE(std::dynamic_pointer_cast<ui::AlertController>(screen->presentedViewController()));
}

TEST_F(Passcode, AKeychainThatAnswersAgainWithoutAPasscodeAsksForOne) {
    start();
    // The keychain fails before the screen is shown, so the manager cannot tell whether a passcode
    // exists and shows normal mode.
    auto keychain = failKeychain(FailingKeychainStore::Everything);
    ASSERT_TRUE(manager().showLockScreen());
    EXPECT_EQ(lockScreen()->lockScreenMode(), LKLockScreenModeNormal);
    keychain->failing = FailingKeychainStore::None;
    // Once the keychain answers and holds no passcode, an entry switches the screen to choosing a
    // new one instead of counting a failure.
    type("1234");
    ASSERT_TRUE(lockScreen());
    EXPECT_EQ(lockScreen()->lockScreenMode(), LKLockScreenModeNew);
    EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 0u);
    EXPECT_EQ(delegate->unlocks, 0);
}

TEST_F(Passcode, APasscodeTheKeychainRefusesIsNotChosen) {
    start();
    int handled = 0;
    // Reset presents a choose-a-passcode screen; the handler is to run once a new passcode is
    // stored.
    ASSERT_TRUE(manager().resetPasscodeWithHandler([&] { ++handled; }));
    auto keychain = failKeychain(FailingKeychainStore::Writes);
    // Writes fail, so the confirmed passcode is refused and the screen is shown again in New mode
    // with the save-failure subtitle.
    choose("2580");
    auto again = lockScreen();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->lockScreenMode(), LKLockScreenModeNew);
    EXPECT_EQ(again->subtitleLabel->text(), "The passcode could not be saved. Try again.");
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(delegate->unlocks, 0);

    keychain->failing = FailingKeychainStore::None;
    choose("1397");
    EXPECT_FALSE(lockScreen());
    EXPECT_EQ(storedPasscode(), "1397");
    // With the keychain working, the choice is stored, the handler runs once and the delegate
    // hears one unlock.
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(delegate->unlocks, 1);

    // A passcode the keychain cannot delete is not replaced.
    keychain->failing = FailingKeychainStore::Everything;
    // Reset returns false and shows nothing when the stored passcode cannot be deleted, and the
    // handler is not run.
    EXPECT_FALSE(manager().resetPasscodeWithHandler([&] { ++handled; }));
    EXPECT_FALSE(lockScreen());
    keychain->failing = FailingKeychainStore::None;
    EXPECT_EQ(storedPasscode(), "1397");
    EXPECT_EQ(handled, 1);
}

TEST_F(Passcode, FailuresCountAcrossLaunches) {
    start();
    ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
    // What four failures of an earlier launch leave in the keychain.
    ASSERT_EQ(KeychainItemStore::setNumFailedUnlockAttempts(4), nullptr);
    ui::Application::shared().finishLaunching();
    type("0000");
    EXPECT_EQ(storedPasscode(), std::nullopt);
    EXPECT_FALSE(TVKQuarraAuth::sharedInstance().currentUser());
    EXPECT_TRUE(
        std::dynamic_pointer_cast<ui::AlertController>(lockScreen()->presentedViewController()));
}

TEST_F(Passcode, MismatchWhileChoosingIsNotCounted) {
    start();
    ui::Application::shared().finishLaunching();
    // "1111" then "2222" do not match during choosing; the screen stays in New mode, stores
    // nothing and counts no failure.
    type("1111");
    clock->advance(milliseconds(600));
    type("2222");
    clock->advance(milliseconds(500));
    EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 0u);
    EXPECT_EQ(storedPasscode(), std::nullopt);
    EXPECT_EQ(lockScreen()->lockScreenMode(), LKLockScreenModeNew);
}

TEST_F(Passcode, AttemptLimitFromTheHostIsAtLeastOne) {
    start();
    // Absent gives 5, 3 stays 3, 0 and -2 are raised to 1, 2.7 becomes 2, and a string "7" is
    // ignored, giving 5.
    const std::pair<Json, unsigned long> cases[] = {{nullptr, 5}, {3, 3},   {0, 1},
                                                    {-2, 1},      {2.7, 2}, {"7", 5}};
    for (const auto& [value, limit] : cases) {
        // SCOPED_TRACE prints the case's JSON value with any failure inside the loop.
        SCOPED_TRACE(value.dump());
        Json info = Json::object();
        if (!value.is_null())
            info["com.tovik.MaxAllowedUnlockAttempts"] = value;
        Bundle::setMainBundle("com.example.host", info);
        // initConfig reads the bundle again, so each case sees only its own info.
        manager().initConfig();
        EXPECT_EQ(manager().maxFailedAttempts(), limit);
    }
}

TEST_F(Passcode, DisabledFeatureShowsNothingAndResetsAtOnce) {
    // With the feature disabled nothing is ever presented, and reset returns false yet runs its
    // handler right away.
    start({{"com.tovik.PasscodeEnabled", false}});
    ui::Application::shared().finishLaunching();
    ui::Application::shared().enterBackground();
    ui::Application::shared().enterForeground();
    EXPECT_FALSE(lockScreen());
    int handled = 0;
    EXPECT_FALSE(manager().resetPasscodeWithHandler([&] { ++handled; }));
    EXPECT_EQ(handled, 1);
    EXPECT_FALSE(lockScreen());
}

TEST_F(Passcode, NobodySignedInShowsNothing) {
    // Nobody signed in: nothing is shown, reset returns false without running the handler, and no
    // passcode counts as set.
    start(Json::object(), false);
    ui::Application::shared().finishLaunching();
    EXPECT_FALSE(lockScreen());
    int handled = 0;
    EXPECT_FALSE(manager().resetPasscodeWithHandler([&] { ++handled; }));
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(manager().isPasscodeSet(), false);
}

TEST_F(Passcode, ResetAsksForANewPasscodeAndRunsTheHandlerOnce) {
    start();
    ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
    int handled = 0;
    // Reset deletes the stored passcode before the new one is chosen.
    ASSERT_TRUE(manager().resetPasscodeWithHandler([&] { ++handled; }));
    EXPECT_EQ(storedPasscode(), std::nullopt);
    EXPECT_EQ(lockScreen()->lockScreenMode(), LKLockScreenModeNew);
    choose("1397");
    EXPECT_EQ(storedPasscode(), "1397");
    EXPECT_EQ(handled, 1);
    // After it has run, the handler is cleared, so a later unlock does not run it again and
    // unlocks reaches 2.
    EXPECT_FALSE(manager().resetHandler());
    // The next unlock runs no handler.
    ASSERT_TRUE(manager().showLockScreen());
    type("1397");
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(delegate->unlocks, 2);
}

TEST_F(Passcode, ResetButtonSignsTheUserOut) {
    start();
    ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
    ASSERT_TRUE(manager().showLockScreen());
    // The cancel button acts as reset: it signs the user out and deletes her passcode without
    // counting an unlock.
    lockScreen()->cancelButton->tap();
    EXPECT_FALSE(lockScreen());
    EXPECT_EQ(storedPasscode(), std::nullopt);
    EXPECT_FALSE(TVKQuarraAuth::sharedInstance().currentUser());
    EXPECT_EQ(delegate->unlocks, 0);
}

// A lock screen belongs to the user it was shown for: alice's goes when she is signed out or bob
// signs in in her place, and nothing pressed or typed on it afterwards touches bob. Its reset
// button neither signs him out nor deletes his passcode; her passcode typed on it unlocks nothing
// and a wrong one counts no failure.
TEST_F(Passcode, LockScreenGoesWithItsUserAndActsOnNoOtherOne) {
    start();
    auto& auth = TVKQuarraAuthManager::sharedInstance();
    // Both orders are covered: Alice signed out before Bob signs in, and Bob signing in while she
    // is still signed in.
    for (bool logoutFirst : {true, false}) {
        SCOPED_TRACE(logoutFirst ? "logout, then bob signs in" : "bob signs in in her place");
        // Each pass signs Alice in again, because the logout at the end of the previous pass left
        // nobody signed in.
        bed->signIn();
        ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
        ASSERT_EQ(KeychainItemStore::setPasscode("1397", SignInTestBed::Bob), nullptr);
        ASSERT_TRUE(manager().showLockScreen());
        auto screen = lockScreen();
        ASSERT_TRUE(screen);
        if (logoutFirst) {
            EXPECT_EQ(auth.logout(), nullptr);
            EXPECT_FALSE(lockScreen());
        }
        bed->signIn(SignInTestBed::Bob, "hunter2");
        EXPECT_FALSE(lockScreen());

        // Typed on the captured screen, which is no longer presented: Alice's passcode, then five
        // wrong entries, enough to reach the default limit.
        for (const char* digits : {"2580", "0000", "0000", "0000", "0000", "0000"}) {
            for (const char* c = digits; *c; ++c)
                screen->numberButtons.at(*c - '0')->tap();
            clock->advance(milliseconds(500));
        }
        screen->cancelButton->tap();
        // Runs queued main-queue work so anything the taps scheduled has happened before the
        // checks.
        RunLoop::main().runPending();
        auto user = auth.currentUser();
        ASSERT_TRUE(user);
        EXPECT_EQ(user->username(), SignInTestBed::Bob);
        EXPECT_EQ(KeychainItemStore::getPasscodeForUsername(SignInTestBed::Bob), "1397");
        EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 0u);
        EXPECT_EQ(delegate->unlocks, 0);
        EXPECT_FALSE(host->presentedViewController());
        EXPECT_EQ(auth.logout(), nullptr);
    }
}

// A choose-a-passcode screen whose first entry alice typed and whose confirmation comes after bob
// signed in stores no passcode for either of them and unlocks nothing; the reset that asked for it
// hears that it ended, once, and bob's own choice later is his alone.
TEST_F(Passcode, PasscodeConfirmedAfterAnotherUserSignedInIsNotStored) {
    start();
    int handled = 0;
    ASSERT_TRUE(manager().resetPasscodeWithHandler([&] { ++handled; }));
    auto screen = lockScreen();
    ASSERT_TRUE(screen);
    ASSERT_EQ(screen->lockScreenMode(), LKLockScreenModeNew);
    type("2580");
    // Alice's first entry moves the screen to confirmation; Bob then signs in and her screen is
    // dismissed.
    clock->advance(milliseconds(600));
    bed->signIn(SignInTestBed::Bob, "hunter2");
    EXPECT_FALSE(lockScreen());
    RunLoop::main().runPending();
    // The handler of Alice's reset has run once by the time pending main-queue work is done.
    EXPECT_EQ(handled, 1);

    // The confirmation typed on the dismissed screen must store nothing for either user.
    for (char c : std::string("2580"))
        screen->numberButtons.at(c - '0')->tap();
    RunLoop::main().runPending();
    EXPECT_EQ(KeychainItemStore::getPasscodeForUsername(SignInTestBed::Bob), std::nullopt);
    EXPECT_EQ(storedPasscode(), std::nullopt);
    EXPECT_EQ(delegate->unlocks, 0);
    EXPECT_EQ(handled, 1);

    // Bob gets his own choose-a-passcode screen, and his choice runs no second handler.
    ASSERT_TRUE(manager().showLockScreen());
    ASSERT_EQ(lockScreen()->lockScreenMode(), LKLockScreenModeNew);
    choose("1397");
    EXPECT_EQ(KeychainItemStore::getPasscodeForUsername(SignInTestBed::Bob), "1397");
    EXPECT_EQ(delegate->unlocks, 1);
    EXPECT_EQ(handled, 1);
}

TEST_F(Passcode, ShowingFromAnotherThreadPresentsOnTheMainQueue) {
    start();
    ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
    bool answer = false;
    // Called off the main thread, the call returns true at once, but nothing is presented until
    // the main run loop processes it.
    std::thread([&] { answer = manager().showLockScreenWithMode(LKLockScreenModeNormal); }).join();
    EXPECT_TRUE(answer);
    EXPECT_FALSE(lockScreen());
    // runMainUntil runs main-queue work until the lock screen appears.
    ASSERT_TRUE(runMainUntil([&] { return lockScreen() != nullptr; }));
    EXPECT_EQ(lockScreen()->lockScreenMode(), LKLockScreenModeNormal);
}

TEST_F(Passcode, BiometricUnlockCountsAsUnlock) {
    start();
    ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
    ASSERT_EQ(KeychainItemStore::setNumFailedUnlockAttempts(2), nullptr);
    // Touch ID is available and the next biometric prompt is scripted to succeed.
    biometrics->setAvailable(ui::BiometryType::TouchID);
    biometrics->queueOutcome(true);
    // The user's own choice on the sign-in screen.
    UserDefaults::standard().setBool(true,
                                     TVKQuarraAuthManager::sharedInstance()
                                         .userDefaultsBiometricAuthenticationUserSelectedKey());
    ASSERT_TRUE(manager().showLockScreen());
    EXPECT_EQ(lockScreen()->titleLabel->text(), "Fingerprint or Enter Passcode");
    // Waits until the biometric success has scheduled a step on the manual clock; advancing 400 ms
    // runs it, unlocking and resetting the stored failure count from 2 to 0.
    ASSERT_TRUE(runMainUntil([&] { return clock->pending() > 0; }));
    clock->advance(milliseconds(400));
    EXPECT_FALSE(lockScreen());
    EXPECT_EQ(delegate->unlocks, 1);
    EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 0u);
}

TEST_F(Passcode, StartUpWithoutBiometricsDeletesTheKeptPassword) {
    start(Json::object(), false);
    auto& auth = TVKQuarraAuthManager::sharedInstance();
    ASSERT_EQ(KeychainItemStore::setUsername(SignInTestBed::Alice, SignInTestBed::AlicePassword),
              nullptr);
    biometrics->setAvailable(ui::BiometryType::TouchID);
    // With biometrics available, start-up keeps the stored password.
    auth.initAuthenticationState();
    EXPECT_EQ(KeychainItemStore::getPassword(), SignInTestBed::AlicePassword);

    biometrics->setUnavailable(ui::BiometricErrorNotEnrolled);
    // Once biometrics are not enrolled, start-up deletes the password but keeps the username.
    auth.initAuthenticationState();
    EXPECT_EQ(KeychainItemStore::getPassword(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getUsername(), SignInTestBed::Alice);
}

TEST_F(Passcode, StartUpEnablesBiometricsOnlyWhereOffered) {
    start(Json::object(), false);
    auto& auth = TVKQuarraAuthManager::sharedInstance();
    biometrics->setUnavailable(ui::BiometricErrorNotEnrolled);
    // The biometric flag follows availability: off when not enrolled, on when Face ID is offered.
    auth.initAuthenticationState();
    EXPECT_FALSE(auth.isBiometricAuthenticationEnabled());

    biometrics->setAvailable(ui::BiometryType::FaceID);
    auth.initAuthenticationState();
    EXPECT_TRUE(auth.isBiometricAuthenticationEnabled());

    // The managed configuration may hide it all the same.
    UserDefaults::standard().setObject({{TVKBiometricAuthenticationVisibleKey, "notvisible"}},
                                       TVKManagedConfigurationKey);
    // A managed configuration marking biometrics as "notvisible" turns the flag off even though
    // Face ID is available.
    auth.initAuthenticationState();
    EXPECT_FALSE(auth.isBiometricAuthenticationEnabled());
}

}  // namespace
}  // namespace quarra
