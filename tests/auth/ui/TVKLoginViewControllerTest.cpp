/*
 * Tests drive the sign-in screen through its own members (fields, buttons, check box, lock
 * screens) against the test bed's servers, with the scheduler, biometrics, mail and browser
 * replaced by doubles. SetUp installs those shared services first and builds the test bed last;
 * show() then calls authenticateWithHandler and takes the screen the SDK put in the host's place
 * as the window's root. The helpers tap and type, wait for a request to end through the button's
 * enabled state, and advance the manual clock so that delayed step changes and passcode screens go
 * through. Most tests end by checking that the handler was called exactly once and that the host's
 * root is back.
 */
#include "auth/ui/TVKLoginViewController.h"

#include <gtest/gtest.h>

#include "auth/KeychainItemStore.h"
#include "auth/TVKOAuthManager.h"
#include "auth/TVKPasscodeManager.h"
#include "log/LDLog.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "platform/UserDefaults.h"
#include "quarra/Browser.h"
#include "quarra/Bundle.h"
#include "quarra/RunLoop.h"
#include "quarra/TVKErrors.h"
#include "quarra/TVKQuarraAuth.h"
#include "quarra/ui/AlertController.h"
#include "quarra/ui/Application.h"
#include "quarra/ui/Biometrics.h"
#include "quarra/ui/Keyboard.h"
#include "quarra/ui/MailComposer.h"
#include "quarra/ui/Scheduler.h"
#include "quarra/ui/Window.h"
#include "support/FailingKeychainStore.h"
#include "support/OpenIDTestProvider.h"
#include "support/ProviderTestDriver.h"
#include "support/SignInTestBed.h"

namespace quarra {
namespace {

using std::chrono::milliseconds;
using test::Outcome;
using test::SignInTestBed;

// Bounds every wait on the servers; a loaded machine is slow, not stuck.
constexpr auto kLimit = std::chrono::seconds(60);

// One accessor for the shared manager, so every helper and test reads the same instance's state:
// whether the login view is showing, the current user and the biometric setting.
TVKQuarraAuthManager& auth() {
    return TVKQuarraAuthManager::sharedInstance();
}

// Browser double that records each URL as text, in order, and reports success, so tests can
// compare the exact pages asked for. It is the shared browser unless a test installs another one.
struct RecordingBrowser : Browser {
    std::vector<std::string> opened;
    bool openURL(const Url& url) override {
        opened.push_back(url.string());
        return true;
    }
};

// A host with a window and its own root screen; the SDK's services replaced where a person or the
// desktop would answer (biometrics, mail, browser); real servers for everything else.
class LoginScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        // The bundle carries the test provider's client id and loopback redirect, so single
        // sign-on tests can finish a provider flow for this host.
        Bundle::setMainBundle(
            "com.example.host",
            {{"com.tovik.oauth.client_id", test::OpenIDTestProvider::NativeClient},
             {"com.tovik.oauth.redirect_uri", test::OpenIDTestProvider::LoopbackRedirect}});
        // The manual scheduler holds delayed work until the test calls advance. The 200 and 600 ms
        // advances below are what let each step change or passcode screen go through.
        ui::Scheduler::setShared(clock);
        ui::BiometricService::setShared(biometrics);
        ui::MailService::setShared(mail);
        Browser::setShared(browser);
        window->setRootViewController(host);
        window->makeKeyAndVisible();
        // The test bed is built after the shared services are installed, and it is built anew for
        // each test along with the fixture.
        bed = std::make_unique<SignInTestBed>();
    }
    // The shared services are cleared so a later test cannot reach this fixture's doubles. The
    // window and the test bed go away with the fixture object.
    void TearDown() override {
        ui::Scheduler::setShared(nullptr);
        ui::BiometricService::setShared(nullptr);
        ui::MailService::setShared(nullptr);
        Browser::setShared(nullptr);
    }

    // authenticateWithHandler as a host calls it; the screen it put in the root's place.
    std::shared_ptr<TVKLoginViewController> show() {
        // Registers the fixture's outcome as the handler. The screen is then read from the
        // window's root, because the SDK puts it in the host's place rather than presenting it
        // over the host.
        auth().authenticateWithHandler(outcome.userHandler());
        EXPECT_TRUE(runMainUntil([&] { return auth().isShowingLoginView(); }, kLimit));
        // Null when the root is not a login screen, in which case each caller's
        // ASSERT_TRUE(show()) stops the test.
        screen = std::dynamic_pointer_cast<TVKLoginViewController>(window->rootViewController());
        return screen;
    }
    // Taps first so the field takes the focus, then types one character at a time as a keyboard
    // would. It stops at the first key that is refused.
    void typeInto(const std::shared_ptr<TVKTextField>& field, const std::string& text) {
        ASSERT_TRUE(field->tap());
        for (char c : text)
            ASSERT_TRUE(field->typeText(std::string(1, c)));
    }
    // Waits until the request the screen started has answered.
    bool settle() {
        // The button is disabled while a request runs and enabled again once it answers, so its
        // state marks the end of the request. Returns false after kLimit.
        return runMainUntil([&] { return screen->nextLoginButton->isEnabled(); }, kLimit);
    }
    // Leaves the screen on the password step: it types the name, taps Next, waits for discovery,
    // then advances 200 ms so the delayed switch of steps finishes before the password field is
    // used.
    void reachPasswordStep(const std::string& username = SignInTestBed::Alice) {
        typeInto(screen->usernameTF, username);
        screen->nextLoginButton->tap();
        ASSERT_TRUE(settle());
        clock->advance(milliseconds(200));
    }
    std::string title() const { return screen->nextLoginButton->currentTitle(); }
    // The password field counts as shown only at full opacity; on the first step it is not.
    bool passwordShown() const { return screen->passwordTF->alpha() == 1; }
    // Null unless the screen is presenting a lock screen, which it does while a new passcode is
    // chosen.
    std::shared_ptr<LKLockScreenViewController> lockScreen() const {
        return std::dynamic_pointer_cast<LKLockScreenViewController>(
            screen->presentedViewController());
    }
    // Two rounds, the choice and then its confirmation. Each round needs a lock screen at its
    // start, and each ends with a 600 ms advance so that the next screen arrives or the result
    // goes through.
    void choosePasscode(const std::string& digits) {
        for (int round = 0; round < 2; ++round) {
            auto lock = lockScreen();
            ASSERT_TRUE(lock);
            for (char c : digits)
                lock->numberButtons.at(c - '0')->tap();
            clock->advance(milliseconds(600));
        }
    }
    // Alice signed in with the passcode 2580 stored, the state of a returning user. An error from
    // the store stops the test.
    void signInWithPasscode() {
        bed->signIn();
        ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
    }
    // Alice again, who chose biometric sign-in and has her password kept for it.
    void returnWithBiometrics(ui::BiometryType type) {
        // The order matters: biometrics are made available before enableBiometricAuthentication is
        // called, and then the user's choice and the kept password are stored as well.
        signInWithPasscode();
        biometrics->setAvailable(type);
        ASSERT_EQ(auth().enableBiometricAuthentication(true), nullptr);
        setUserSelected(true);
        ASSERT_EQ(KeychainItemStore::setPassword(SignInTestBed::AlicePassword), nullptr);
    }
    // Reads the choice through the screen's class, while setUserSelected writes it straight into
    // the user defaults under the manager's key. Used together, they check that both sides use the
    // same entry.
    static bool userSelected() {
        return TVKLoginViewController::biometricAuthenticationUserSelected();
    }
    static void setUserSelected(bool selected) {
        UserDefaults::standard().setBool(
            selected, auth().userDefaultsBiometricAuthenticationUserSelectedKey());
    }

    std::shared_ptr<ui::ManualScheduler> clock = std::make_shared<ui::ManualScheduler>();
    std::shared_ptr<ui::ScriptedBiometricService> biometrics =
        std::make_shared<ui::ScriptedBiometricService>();
    std::shared_ptr<ui::RecordingMailService> mail = std::make_shared<ui::RecordingMailService>();
    std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
    std::shared_ptr<ui::Window> window = ui::Window::make();
    std::shared_ptr<ui::ViewController> host = std::make_shared<ui::ViewController>();
    std::unique_ptr<SignInTestBed> bed;
    std::shared_ptr<TVKLoginViewController> screen;
    Outcome outcome;
};

TEST_F(LoginScreen, PasswordSignInTakesTwoStepsAndGivesTheRootBackAfterThePasscode) {
    ASSERT_TRUE(show());
    // The screen keeps the host's root as savedVC. The end of the test checks that the root is the
    // host again.
    EXPECT_EQ(screen->savedVC(), host);
    EXPECT_TRUE(screen->cancelButton.lock()->isHidden());
    EXPECT_EQ(title(), "Next");
    EXPECT_FALSE(passwordShown());
    // One screen at a time: a second call waits for it.
    Outcome second;
    // Called while the screen is up. Its handler stays silent until the first sign-in ends, then
    // hears the same user on a later turn of the main queue.
    auth().authenticateWithHandler(second.userHandler());

    // With an empty name the tap sends nothing; it only sets the error text.
    screen->nextLoginButton->tap();
    EXPECT_EQ(screen->errorLabel->text(), "Please enter a username");
    typeInto(screen->usernameTF, "alice");
    screen->nextLoginButton->tap();
    // While discovery runs, the button is disabled and the progress view is shown; settle waits on
    // this same button state.
    EXPECT_FALSE(screen->nextLoginButton->isEnabled());
    EXPECT_FALSE(screen->hudView->isHidden());
    EXPECT_EQ(screen->errorLabel->text(), "");
    // Return does nothing while the request runs.
    EXPECT_FALSE(screen->usernameTF->pressReturn());
    ASSERT_TRUE(settle());
    // The 200 ms advance lets the switch to the password step finish. Only after it are the Log in
    // title and a visible password field expected.
    clock->advance(milliseconds(200));
    EXPECT_EQ(bed->count("/auth/discovery"), 1u);
    EXPECT_TRUE(screen->hudView->isHidden());
    EXPECT_EQ(title(), "Log in");
    EXPECT_TRUE(passwordShown());
    EXPECT_EQ(auth().lastAttemptedLoginUsername(), "alice");

    screen->nextLoginButton->tap();
    EXPECT_EQ(screen->errorLabel->text(), "Please enter a password");
    typeInto(screen->passwordTF, "wrong");
    screen->nextLoginButton->tap();
    ASSERT_TRUE(settle());
    // Exactly one discovery request and one sign-in request reached the server. The wrong password
    // leaves an error text and no call to the handler.
    EXPECT_EQ(bed->count("/auth/api"), 1u);
    EXPECT_FALSE(screen->errorLabel->text().empty());
    EXPECT_EQ(outcome.calls, 0);

    // Cleared directly because typeInto appends; without this the right password would follow
    // "wrong" in the field.
    screen->passwordTF->setText("");
    typeInto(screen->passwordTF, SignInTestBed::AlicePassword);
    // Return in the password field submits as the button does, and reports that it was handled.
    EXPECT_TRUE(screen->passwordTF->pressReturn());
    // Signed in without a passcode: the screen hides while the passcode is chosen.
    ASSERT_TRUE(runMainUntil([&] { return lockScreen() != nullptr; }, kLimit));
    EXPECT_TRUE(screen->view()->isHidden());
    EXPECT_EQ(outcome.calls, 0);
    // The handler has not been called yet: it is called only after the passcode is confirmed, not
    // when the password is accepted.
    choosePasscode("1357");
    ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.user);
    EXPECT_EQ(outcome.user->username(), "alice");
    EXPECT_EQ(window->rootViewController(), host);
    EXPECT_FALSE(auth().isShowingLoginView());
    EXPECT_EQ(KeychainItemStore::getPasscodeForUsername("alice"), "1357");
    // The second caller is answered on a later turn of the main queue, so pending work runs before
    // its outcome is read.
    RunLoop::main().runPending();
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.user, outcome.user);
    EXPECT_FALSE(second.error);
}

TEST_F(LoginScreen, EditingTheUserNameReturnsToTheFirstStepAndDropsThePassword) {
    ASSERT_TRUE(show());
    reachPasswordStep();
    typeInto(screen->passwordTF, "typed");
    typeInto(screen->usernameTF, "x");
    // One character typed into the name is enough to mark it dirty, set the button back to Next,
    // hide the password field and empty it.
    EXPECT_TRUE(screen->usernameDirtyFlag());
    EXPECT_EQ(title(), "Next");
    EXPECT_FALSE(passwordShown());
    EXPECT_EQ(screen->passwordTF->text(), "");
    // The second change in the same step starts no second animation.
    std::size_t pending = clock->pending();
    typeInto(screen->usernameTF, "y");
    EXPECT_EQ(clock->pending(), pending);
}

TEST_F(LoginScreen, TheReservedUserNameOpensTheLogEmailInAnyCaseButNotWithSpaces) {
    // Writes and flushes a known line, then reads the log data itself, so the attachment can be
    // compared byte for byte with what the logger gives.
    TVK_LOG_ERROR("a line for the log e-mail");
    LDLog::sharedInstance().flushLog();
    std::optional<Bytes> expected;
    bool read = false;
    TVKQuarraLoggerInternal::sharedInstance().logDataWithCompletionHandler(
        [&](std::optional<Bytes> data) {
            // The copy is moved onto the main queue, the thread that runMainUntil polls on. The
            // locals captured by reference outlive the wait.
            DispatchQueue::main()->async([&, data] {
                expected = data;
                read = true;
            });
        });
    ASSERT_TRUE(runMainUntil([&] { return read; }, kLimit));
    ASSERT_TRUE(expected && !expected->empty());

    ASSERT_TRUE(show());
    // Mixed case: the reserved name matches whatever the case, and it opens the composer without
    // sending any discovery request.
    typeInto(screen->usernameTF, "RoreVADivov");
    screen->nextLoginButton->tap();
    ASSERT_TRUE(runMainUntil([&] { return screen->presentedViewController() != nullptr; }, kLimit));
    auto composer =
        std::dynamic_pointer_cast<ui::MailComposeViewController>(screen->presentedViewController());
    ASSERT_TRUE(composer);
    EXPECT_EQ(bed->count("/auth/discovery"), 0u);
    ASSERT_EQ(composer->message().attachments.size(), 1u);
    const auto& attachment = composer->message().attachments[0];
    EXPECT_EQ(attachment.data, *expected);
    EXPECT_EQ(attachment.mimeType, "text/plain");
    EXPECT_EQ(attachment.fileName, TVKLoginViewController::LogEmailFileName);
    EXPECT_FALSE(composer->message().subject.empty());
    // Sending dismisses the composer and hands the message to the recording service, whose copy
    // carries the same log bytes.
    composer->send();
    EXPECT_FALSE(screen->presentedViewController());
    ASSERT_EQ(mail->sent().size(), 1u);
    EXPECT_EQ(mail->sent()[0].attachments[0].data, *expected);

    // Without mail on the device: an alert says so.
    mail->setCanSendMail(false);
    // With mail unavailable, the same tap presents an alert instead of the composer. Choosing its
    // only action dismisses it, so the next tap can go ahead.
    screen->nextLoginButton->tap();
    ASSERT_TRUE(runMainUntil([&] { return screen->presentedViewController() != nullptr; }, kLimit));
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Email Setup Needed");
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0].title, "Ok");
    alert->chooseAction(0);

    // With a space around it the name is an ordinary one.
    screen->usernameTF->setText(" rorevadivov");
    // The leading space stops the name from matching, so it goes to discovery like any other user
    // name.
    screen->nextLoginButton->tap();
    ASSERT_TRUE(settle());
    EXPECT_EQ(bed->count("/auth/discovery"), 1u);
    EXPECT_FALSE(screen->presentedViewController());
}

TEST_F(LoginScreen, CancelIsOfferedOnlyToASignedInUserWithAPasscode) {
    // Each case is a pair of flags: signed in, and passcode stored. A passcode without a signed-in
    // user is not tried. All cases share one fixture, so each one undoes its own state before the
    // next starts.
    struct Case {
        bool signedIn, passcode;
    } cases[] = {{true, true}, {true, false}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signedIn) + std::to_string(c.passcode));
        if (c.signedIn)
            bed->signIn();
        if (c.passcode) {
            ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
        }
        // Reset so that each case's calls count from zero.
        outcome = {};
        ASSERT_TRUE(show());
        auto cancel = screen->cancelButton.lock();
        // Cancel is offered only when a passcode exists. In the second case the user is signed in
        // but has no passcode, so Cancel is hidden.
        EXPECT_EQ(TVKLoginViewController::cancelAllowed(), c.passcode);
        EXPECT_EQ(cancel->isHidden(), !c.passcode);
        if (c.signedIn) {
            // A returning user: the name is given, the password step is shown at once.
            EXPECT_EQ(screen->usernameTF->text(), "alice");
            EXPECT_FALSE(screen->usernameTF->isEnabled());
            EXPECT_TRUE(screen->forgotUsernameButton.lock()->isHidden());
            EXPECT_EQ(title(), "Log in");
        }
        if (c.passcode) {
            EXPECT_EQ(cancel->currentTitle(), "Cancel");
            cancel->tap();
            ASSERT_EQ(outcome.calls, 1);
            // Cancel calls the handler at once, with the cancel error and the user who is still
            // current, and puts the host's root back.
            EXPECT_TRUE(outcome.error->is(TVKAuthorizationErrorDomain, -5));
            EXPECT_EQ(outcome.user, auth().currentUser());
            EXPECT_EQ(window->rootViewController(), host);
            ASSERT_EQ(KeychainItemStore::resetPasscodeForUsername("alice"), nullptr);
        } else {
            // With no Cancel the screen stays as the root, so the test puts the host back by hand
            // before the next case.
            window->setRootViewController(host);
        }
        if (c.signedIn) {
            EXPECT_EQ(auth().logout(), nullptr);
        }
    }
}

TEST_F(LoginScreen, ForgottenLinksOpenTheSignInSitesPages) {
    ASSERT_TRUE(show());
    // The user name link is tapped on the first step and the password link on the second. Each tap
    // opens one page, in the order tapped.
    screen->forgotUsernameButton.lock()->tap();
    reachPasswordStep();
    screen->forgotPasswordButton.lock()->tap();
    EXPECT_EQ(browser->opened,
              (std::vector<std::string>{"https://login.quarra.com/auth/forgotusername",
                                        "https://login.quarra.com/auth/forgotpassword"}));
}

TEST_F(LoginScreen, BiometricOptInKeepsThePasswordOnlyWhileChecked) {
    // Biometrics are made available and enabled before show, so the opt-in box is offered; it
    // starts unchecked.
    biometrics->setAvailable(ui::BiometryType::TouchID);
    ASSERT_EQ(auth().enableBiometricAuthentication(true), nullptr);
    ASSERT_TRUE(show());
    auto box = screen->enabledBiometricAuthenticationCB;
    EXPECT_EQ(box->text(), "Sign in with the fingerprint reader");
    EXPECT_FALSE(box->checked());
    reachPasswordStep();
    EXPECT_EQ(box->alpha(), 1);
    // Tapping the box stores the choice at once, before any sign-in.
    box->didTapView();
    EXPECT_TRUE(userSelected());
    // With the passcode off, the sign-in finishes without a lock screen, and the kept password can
    // be read back right after.
    TVKPasscodeManager::sharedInstance().setEnabled(false);
    typeInto(screen->passwordTF, SignInTestBed::AlicePassword);
    screen->nextLoginButton->tap();
    ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(KeychainItemStore::getPassword(), "secret");

    // Unchecking withdraws the choice and the password kept for it.
    outcome = {};
    // The passcode makes Alice a returning user. The queued outcome answers any biometric prompt
    // with a user cancel, which leaves the password step shown with the box checked.
    ASSERT_EQ(KeychainItemStore::setPasscode("2580", SignInTestBed::Alice), nullptr);
    biometrics->queueOutcome(false, ui::BiometricErrorUserCancel);
    ASSERT_TRUE(show());
    ASSERT_TRUE(runMainUntil([&] { return passwordShown(); }, kLimit));
    EXPECT_TRUE(screen->enabledBiometricAuthenticationCB->checked());
    screen->enabledBiometricAuthenticationCB->didTapView();
    EXPECT_FALSE(userSelected());
    EXPECT_FALSE(*KeychainItemStore::getPassword());

    // Checking it without biometry on the device: unchecked again, with the reason.
    biometrics->setUnavailable(ui::BiometricErrorNotEnrolled);
    // With biometry now unavailable, checking the box is refused: the box goes back to unchecked,
    // no choice is stored, and an alert gives the reason.
    screen->enabledBiometricAuthenticationCB->didTapView();
    EXPECT_FALSE(screen->enabledBiometricAuthenticationCB->checked());
    EXPECT_FALSE(userSelected());
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(screen->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message(),
              "Biometric Authentication has not been enabled for this device. Please enable "
              "Biometric Authentication in Settings.");
}

TEST_F(LoginScreen, AReturningUserSignsInWithBiometricsOrTypesThePassword) {
    returnWithBiometrics(ui::BiometryType::FaceID);
    // The queued success answers the prompt, so the sign-in completes with the kept password and
    // nothing typed.
    biometrics->queueOutcome(true);
    ASSERT_TRUE(show());
    ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
    EXPECT_EQ(biometrics->prompts(),
              std::vector<std::string>{"Please sign in with the fingerprint reader"});
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(window->rootViewController(), host);

    // Biometry gone from the machine while the choice is still stored: the password step.
    biometrics->setUnavailable(ui::BiometricErrorNotAvailable);
    // The choice is still stored, but the service reports biometry as unavailable. The screen
    // opens straight on the password step, and no second prompt is recorded.
    outcome = {};
    ASSERT_TRUE(show());
    EXPECT_EQ(title(), "Log in");
    EXPECT_TRUE(passwordShown());
    EXPECT_EQ(biometrics->prompts().size(), 1u);
}

TEST_F(LoginScreen, AKeptPasswordThatCannotBeReadIsNeverSent) {
    returnWithBiometrics(ui::BiometryType::TouchID);
    const std::size_t signIns = bed->count("/auth/api");
    // Every keychain call fails while the failing store is in place. The real store is put back
    // before any assertion, so a failed ASSERT cannot leave it broken for later tests.
    auto real = Keychain::standard().store();
    Keychain::standard().setStore(
        std::make_shared<test::FailingKeychainStore>(real, test::FailingKeychainStore::Everything));
    biometrics->queueOutcome(true);
    ASSERT_TRUE(show());
    bool shown = runMainUntil([&] { return !screen->errorLabel->text().empty(); }, kLimit);
    Keychain::standard().setStore(real);
    ASSERT_TRUE(shown);
    // The store's failure text reaches the error label and the password step is shown. The count
    // of sign-in requests is the same as before show.
    EXPECT_EQ(screen->errorLabel->text(), "locked");
    EXPECT_TRUE(passwordShown());
    EXPECT_EQ(bed->count("/auth/api"), signIns);
    EXPECT_EQ(outcome.calls, 0);
}

TEST_F(LoginScreen, ASignInWithoutPasscodeScreenStillFinishesOnce) {
    // The passcode feature is off: no passcode screen will call back.
    TVKPasscodeManager::sharedInstance().setEnabled(false);
    ASSERT_TRUE(show());
    reachPasswordStep();
    typeInto(screen->passwordTF, SignInTestBed::AlicePassword);
    screen->nextLoginButton->tap();
    ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
    // An extra run of the main queue gives any second completion the chance to arrive; the count
    // must still be one.
    RunLoop::main().runPending();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(window->rootViewController(), host);
}

// Signed out while the passcode is being chosen: the sign-in ended with its session. Its caller
// hears so once, the host's root comes back, and the passcode confirmed on the old screen
// afterwards is stored for nobody.
TEST_F(LoginScreen, ASignOutBeforeThePasscodeIsChosenEndsTheSignIn) {
    ASSERT_TRUE(show());
    reachPasswordStep();
    typeInto(screen->passwordTF, SignInTestBed::AlicePassword);
    screen->nextLoginButton->tap();
    // The first round chooses 1357, and the 600 ms advance brings up the confirmation screen. The
    // logout then comes before the passcode is confirmed.
    ASSERT_TRUE(runMainUntil([&] { return lockScreen() != nullptr; }, kLimit));
    auto lock = lockScreen();
    for (char c : std::string("1357"))
        lock->numberButtons.at(c - '0')->tap();
    clock->advance(milliseconds(600));
    EXPECT_EQ(auth().logout(), nullptr);
    ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
    // The same lock screen object is tapped after the sign-in has ended. The passcode must not be
    // stored, and the handler must not be called again.
    for (char c : std::string("1357"))
        lock->numberButtons.at(c - '0')->tap();
    RunLoop::main().runPending();
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), -999);
    EXPECT_FALSE(outcome.user);
    EXPECT_EQ(window->rootViewController(), host);
    EXPECT_EQ(KeychainItemStore::getPasscodeForUsername("alice"), std::nullopt);
}

TEST_F(LoginScreen, SingleSignOnUserSignsInThroughTheProviderAndLosesTheBiometricChoice) {
    // The test provider serves the session exchange and the provider browser completes the flow.
    // The biometric choice and a kept password are stored beforehand, so the test can check that
    // this sign-in clears both.
    test::OpenIDTestProvider provider;
    bed->service.serveSessionExchange(bed->first, provider.issuer());
    bed->service.setSingleSignOnProfile(
        "alice", {{"as_metadata", provider.metadata()},
                  {"quarra_session_endpoint", bed->first.url("/oauth/session").string()}});
    Browser::setShared(std::make_shared<test::ProviderTestBrowser>());
    setUserSelected(true);
    ASSERT_EQ(KeychainItemStore::setPassword("kept"), nullptr);
    // With the passcode off, the handler is called right after the provider flow.
    TVKPasscodeManager::sharedInstance().setEnabled(false);
    ASSERT_TRUE(show());
    typeInto(screen->usernameTF, "alice");
    screen->nextLoginButton->tap();
    ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
    EXPECT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.user);
    EXPECT_EQ(outcome.user->username(), "alice");
    EXPECT_FALSE(userSelected());
    EXPECT_FALSE(*KeychainItemStore::getPassword());
    EXPECT_EQ(window->rootViewController(), host);
}

TEST_F(LoginScreen, TheFocusedFieldStaysAboveTheKeyboard) {
    ASSERT_TRUE(show());
    // Focusing the field shows the keyboard at its default height, and the screen records that
    // frame.
    ASSERT_TRUE(screen->usernameTF->tap());
    ui::Rect shown = screen->lastKeyboardFrame();
    EXPECT_EQ(shown.height(), ui::Keyboard::Height);
    // A tall keyboard covers the field: the form scrolls it into view above the keyboard.
    ui::Rect tall(0, 200, 375, 467);
    // A frame 467 high sets the bottom inset to 467 plus a 16 point margin, which is 483, and
    // scrolls the form down.
    ui::Keyboard::postFrameChange(tall);
    EXPECT_EQ(screen->scrollView->contentInset().bottom, 467 + 16);
    EXPECT_GT(screen->scrollView->contentOffset().y, 0);
    // The keyboard leaves the screen: no insets, back at the top.
    screen->view()->tap();
    // A tap on the background ends editing, and both the inset and the offset go back to zero.
    EXPECT_FALSE(screen->usernameTF->isFirstResponder());
    EXPECT_EQ(screen->scrollView->contentInset(), ui::EdgeInsets{});
    EXPECT_EQ(screen->scrollView->contentOffset().y, 0);
}

// Callers that need a sign-in while the screen is up: a second authenticateWithHandler and a
// request whose engine signs in first. Each hears the screen's outcome once: the request is sent
// after a sign-in and fails with the cancel error after a cancel.
TEST_F(LoginScreen, CallersWaitingOnTheScreenHearItsOutcomeOnce) {
    // With the passcode off, a sign-in ends without a lock screen. The loop runs the cancel case
    // first and then the sign-in case, in the same fixture.
    TVKPasscodeManager::sharedInstance().setEnabled(false);
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "signed in");
        outcome = Outcome();
        ASSERT_TRUE(show());
        Outcome second, request;
        auth().authenticateWithHandler(second.userHandler());
        // A quarra on the test bed's host. The request for its endpoint waits on the screen, as
        // the second handler does, because its engine signs in first.
        auto quarra = std::make_shared<TVKQuarra>(SignInTestBed::FirstQuarra, "First",
                                                  bed->service.host(SignInTestBed::FirstQuarra));
        TVKQuarraManager::sharedInstance().requestQuarraEndpoint(
            "objects/users/me", quarra, TVKQuarraRequestMethodGET, {},
            TVKQuarraParameterEncodingFormURL, request.requestHandler());
        // The engine asks for the sign-in on the main queue.
        RunLoop::main().runPending();
        if (cancel) {
            // Cancel goes through the public auth object rather than the button, and all three
            // waiting callers must be answered from this one call.
            TVKQuarraAuth::sharedInstance().cancelSignIn();
        } else {
            reachPasswordStep();
            typeInto(screen->passwordTF, SignInTestBed::AlicePassword);
            screen->nextLoginButton->tap();
        }
        ASSERT_TRUE(runMainUntil(
            [&] { return outcome.calls > 0 && second.calls > 0 && request.calls > 0; }, kLimit));
        RunLoop::main().runPending();
        for (const Outcome* waiting : {&outcome, &second, &request}) {
            EXPECT_EQ(waiting->calls, 1);
            if (cancel) {
                ASSERT_TRUE(waiting->error);
                EXPECT_TRUE(waiting->error->is(TVKAuthorizationErrorDomain, -5));
            } else {
                EXPECT_FALSE(waiting->error) << waiting->error->description();
            }
        }
        // Because the cancel case runs first, the count is 0 after it, and 1 after the one request
        // sent once the sign-in succeeds.
        EXPECT_EQ(bed->count("objects/users/me"), cancel ? 0u : 1u);
        EXPECT_EQ(window->rootViewController(), host);
    }
}

// A person who leaves the browser for good: the screen offers Cancel meanwhile, and Cancel ends the
// browser step as the host's cancel does.
TEST_F(LoginScreen, CancelEndsASingleSignOnWhoseBrowserNeverReturns) {
    // The shared browser stays the recording one here. It opens the page and never comes back, so
    // the flow is left pending.
    test::OpenIDTestProvider provider;
    bed->service.setSingleSignOnProfile(
        "alice", {{"as_metadata", provider.metadata()},
                  {"quarra_session_endpoint", bed->first.url("/oauth/session").string()}});
    ASSERT_TRUE(show());
    // Hidden at first: there is no passcode and no signed-in user.
    EXPECT_TRUE(screen->cancelButton.lock()->isHidden());
    typeInto(screen->usernameTF, "alice");
    screen->nextLoginButton->tap();
    ASSERT_TRUE(runMainUntil([&] { return !browser->opened.empty(); }, kLimit));
    auto cancel = screen->cancelButton.lock();
    EXPECT_FALSE(cancel->isHidden());
    // While the browser step is pending, Next is disabled, Cancel is offered, and the OAuth
    // manager holds a current flow.
    EXPECT_FALSE(screen->nextLoginButton->isEnabled());
    ASSERT_TRUE(TVKOAuthManager::sharedInstance().currentAuthorizationFlow());
    EXPECT_TRUE(cancel->tap());
    ASSERT_TRUE(runMainUntil([&] { return outcome.calls > 0; }, kLimit));
    RunLoop::main().runPending();
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(outcome.error->is(TVKAuthorizationErrorDomain, -5));
    // Cancel also clears the OAuth manager's current flow, as well as answering the handler.
    EXPECT_FALSE(TVKOAuthManager::sharedInstance().currentAuthorizationFlow());
    EXPECT_EQ(window->rootViewController(), host);
}

}  // namespace
}  // namespace quarra
