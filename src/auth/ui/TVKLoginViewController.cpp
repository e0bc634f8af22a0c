/*
 * The sign-in screen. It builds its views in code and runs two steps through the auth manager
 * singleton: first the user name and discovery, then either a password or single sign-on through
 * the browser. The screen takes the key window's root place in presentWithHandler, remembering the
 * root it replaced. dismissWithUser puts that root back and calls each collected handler once. The
 * biometric opt-in is kept in user defaults and the password for it in the keychain. Every
 * callback reaches the controller through a weak pointer, so a callback that arrives after the
 * controller is gone does nothing.
 */
#include "auth/ui/TVKLoginViewController.h"

#include <strings.h>
#include <syslog.h>

#include "auth/KeychainItemStore.h"
#include "auth/TVKBiometricAuthenticationManager.h"
#include "auth/TVKPasscodeManager.h"
#include "auth/ui/TVKCustomUI.h"
#include "auth/ui/TVKFirstResponder.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "platform/UserDefaults.h"
#include "quarra/Browser.h"
#include "quarra/Bundle.h"
#include "quarra/Dispatch.h"
#include "quarra/TVKErrorMessageExtensions.h"
#include "quarra/TVKErrors.h"
#include "quarra/ui/AlertController.h"
#include "quarra/ui/Application.h"
#include "quarra/ui/Keyboard.h"
#include "quarra/ui/Window.h"

namespace quarra {
namespace {

// Looks the text up in the SDK bundle, using the English text as the key.
std::string loginText(const std::string& key) {
    return Bundle::sdk().localizedString(key);
}

TVKQuarraAuthManager& auth() {
    return TVKQuarraAuthManager::sharedInstance();
}

const std::string& userSelectedKey() {
    return auth().userDefaultsBiometricAuthenticationUserSelectedKey();
}

// Unchecks the opt-in in user defaults and flushes it at once. A failed flush is only logged.
void clearUserSelectedFlag() {
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setBool(false, userSelectedKey());
    if (ErrorPtr error = defaults.synchronize())
        TVK_LOG_ERROR("Could not save the biometric choice: " + error->description());
}

// kCurrentStep and kOtherStep are the priorities handed to the two button-position constraints;
// the layout handler places the button by the one with the higher priority. kKeyboardMargin is
// added to the keyboard's height in the scroll view's bottom inset.
constexpr double kBodySize = 17, kCaptionSize = 12;
constexpr double kCurrentStep = 750, kOtherStep = 250;
constexpr double kAnimation = 0.2;
constexpr double kKeyboardMargin = 16;

// A top constraint with no second item. The layout handler reads its constant as a position, and
// the two step methods set its priority.
ui::LayoutConstraintPtr positionConstraint(const ui::ViewPtr& button, double constant) {
    return std::make_shared<ui::LayoutConstraint>(ui::LayoutConstraint{
        button, ui::LayoutAttribute::Top, {}, ui::LayoutAttribute::NotAnAttribute, 1, constant});
}

ui::LayoutConstraintPtr sizeConstraint(const ui::ViewPtr& view, ui::LayoutAttribute attribute,
                                       double constant) {
    return std::make_shared<ui::LayoutConstraint>(ui::LayoutConstraint{
        view, attribute, {}, ui::LayoutAttribute::NotAnAttribute, 1, constant});
}

// The "Login" storyboard: a scroll view holding the header image, the two captioned fields with
// their forgot links, the biometric checkbox, the error text and the action button, Cancel in the
// top corner and the busy spinner over everything; the connections of outlets and actions.
ui::ViewPtr loadLoginStoryboard(TVKLoginViewController& owner,
                                std::weak_ptr<TVKLoginViewController> weak) {
    // Sized to the screen at first; its layout handler then lays out every child from whatever
    // bounds the root gets.
    auto root = ui::View::make(ui::Application::shared().screenBounds());
    owner.scrollView = ui::View::make<ui::ScrollView>();
    root->addSubview(owner.scrollView);
    auto content = owner.scrollView;

    owner.imageHeaderView = ui::View::make<ui::ImageView>();
    content->addSubview(owner.imageHeaderView);
    owner.imageHeaderWidth = sizeConstraint(owner.imageHeaderView, ui::LayoutAttribute::Width, 0);
    owner.imageHeaderHeight = sizeConstraint(owner.imageHeaderView, ui::LayoutAttribute::Height, 0);
    owner.imageHeaderView->addConstraint(owner.imageHeaderWidth);
    owner.imageHeaderView->addConstraint(owner.imageHeaderHeight);

    // Wraps a member function as a control target that holds only a weak pointer. A tap after the
    // controller is freed does nothing, and the views never keep their controller alive.
    auto action = [weak](void (TVKLoginViewController::*method)()) {
        return [weak, method](ui::Control&) {
            if (auto controller = weak.lock())
                (controller.get()->*method)();
        };
    };
    // Captures by reference and is only used while this function runs.
    auto link = [&](void (TVKLoginViewController::*method)()) {
        auto button = ui::View::make<ui::Button>();
        button->addTarget(ui::ControlEventTouchUpInside, action(method));
        content->addSubview(button);
        return button;
    };
    owner.usernameLabel = ui::View::make<ui::Label>();
    owner.usernameTF = TVKTextField::make();
    auto forgotUsername = link(&TVKLoginViewController::didTapForgotUsernameButton);
    owner.passwordLabel = ui::View::make<ui::Label>();
    owner.passwordTF = TVKTextField::make();
    owner.passwordTF->setSecureTextEntry(true);
    auto forgotPassword = link(&TVKLoginViewController::didTapForgotPasswordButton);
    // The fields hold the forgot buttons weakly; the content view owns them, so initUI and the
    // step methods lock them before use.
    owner.forgotUsernameButton = forgotUsername;
    owner.forgotPasswordButton = forgotPassword;
    for (const ui::ViewPtr& view : std::initializer_list<ui::ViewPtr>{
             owner.usernameLabel, owner.usernameTF, owner.passwordLabel, owner.passwordTF}) {
        content->addSubview(view);
    }
    owner.enabledBiometricAuthenticationCB = TVKCheckbox::make();
    owner.enabledBiometricAuthenticationCB->addTarget(
        ui::ControlEventValueChanged,
        action(&TVKLoginViewController::didTapEnabledBiometricAuthenticationCheckbox));
    content->addSubview(owner.enabledBiometricAuthenticationCB);
    owner.errorLabel = ui::View::make<ui::Label>();
    owner.errorLabel->setTextColor(ui::Color::rgb(0.85, 0.1, 0.1));
    content->addSubview(owner.errorLabel);
    owner.nextLoginButton = ui::View::make<ui::Button>();
    owner.nextLoginButton->addTarget(ui::ControlEventTouchUpInside,
                                     action(&TVKLoginViewController::didTapNextLoginButton));
    content->addSubview(owner.nextLoginButton);
    // Both position constraints stay installed for good: only their priorities change between the
    // two steps.
    owner.nextButtonPosition = positionConstraint(owner.nextLoginButton, 330);
    owner.loginButtonPosition = positionConstraint(owner.nextLoginButton, 500);
    owner.nextLoginButton->addConstraint(owner.nextButtonPosition);
    owner.nextLoginButton->addConstraint(owner.loginButtonPosition);

    auto cancel = ui::View::make<ui::Button>();
    cancel->addTarget(ui::ControlEventTouchUpInside,
                      action(&TVKLoginViewController::didTapCancelButton));
    root->addSubview(cancel);
    owner.cancelButton = cancel;
    owner.hudView = TVKHUDView::make(ui::Rect(0, 0, 80, 80));
    root->addSubview(owner.hudView);

    // Every view placed here belongs to the root, which owns the handler.
    auto* scroll = owner.scrollView.get();
    auto* header = owner.imageHeaderView.get();
    auto* width = owner.imageHeaderWidth.get();
    auto* height = owner.imageHeaderHeight.get();
    auto* userCaption = owner.usernameLabel.get();
    auto* userField = owner.usernameTF.get();
    auto* userLink = forgotUsername.get();
    auto* passCaption = owner.passwordLabel.get();
    auto* passField = owner.passwordTF.get();
    auto* passLink = forgotPassword.get();
    auto* checkbox = owner.enabledBiometricAuthenticationCB.get();
    auto* error = owner.errorLabel.get();
    auto* button = owner.nextLoginButton.get();
    auto* next = owner.nextButtonPosition.get();
    auto* login = owner.loginButtonPosition.get();
    auto* cancelView = cancel.get();
    auto* hud = owner.hudView.get();
    // A fixed vertical grid below the header; the constraint objects only carry sizes and
    // priorities that this handler reads.
    root->setLayoutHandler([=](ui::View& view) {
        ui::Rect b = view.bounds();
        scroll->setFrame(b);
        double left = 32, fieldWidth = b.width() - 64;
        // With no custom header image both header constraints stay 0: the header frame gets zero
        // size, but 60 is still reserved for it.
        double headerHeight = height->constant > 0 ? height->constant : 60;
        header->setFrame(
            ui::Rect(b.midX() - width->constant / 2, 70, width->constant, height->constant));
        // Example: a 200×50 header image gives a header frame at (midX − 100, 70, 200, 50) and top
        // = 140; without an image, top = 150.
        double top = 90 + headerHeight;
        userCaption->setFrame(ui::Rect(left, top, fieldWidth, 22));
        userField->setFrame(ui::Rect(left, top + 24, fieldWidth, 36));
        userLink->setFrame(ui::Rect(left, top + 64, fieldWidth, 20));
        passCaption->setFrame(ui::Rect(left, top + 100, fieldWidth, 22));
        passField->setFrame(ui::Rect(left, top + 124, fieldWidth, 36));
        passLink->setFrame(ui::Rect(left, top + 164, fieldWidth, 20));
        checkbox->setFrame(ui::Rect(left, top + 196, fieldWidth, 28));
        // Two lines of the server's answer fit above the log-in button.
        error->setFrame(ui::Rect(left, top + 228, fieldWidth, 40));
        // Equal priorities favour the user-name step's place.
        const ui::LayoutConstraint* place = next->priority >= login->priority ? next : login;
        // Shifts the button by its constraint's constant, measured from 330. Example: the
        // user-name step (330) puts it at top + 100, in the hidden password's place; the password
        // step (500) puts it at top + 270, below the error text.
        button->setFrame(ui::Rect(left, top + place->constant - 330 + 100, fieldWidth, 44));
        cancelView->setFrame(ui::Rect(16, 28, 80, 30));
        // The 80×80 spinner is centred on the root.
        hud->setFrame(ui::Rect(b.midX() - 40, b.midY() - 40, 80, 80));
    });
    return root;
}

// The alert text for a biometric failure; none for the failures the person caused or knows of.
std::optional<std::string> biometricAlertMessage(const Error& error) {
    // An error from any other domain becomes code 0, which lands in the default case and logs the
    // error's own code.
    long code = error.domain() == ui::BiometricErrorDomain ? error.code() : 0;
    switch (code) {
        // A failed match gets an alert; cancelling, falling back to the password or an
        // interruption by the system only leave a log line.
        case ui::BiometricErrorAuthenticationFailed:
            return loginText("Authentication failed");
        case ui::BiometricErrorUserCancel:
            syslog(LOG_NOTICE, "User canceled login via Biometric Authentication");
            return std::nullopt;
        case ui::BiometricErrorUserFallback:
            syslog(LOG_NOTICE,
                   "User entered invalid biometric info and is falling back to password entry");
            return std::nullopt;
        case ui::BiometricErrorSystemCancel:
            syslog(LOG_NOTICE,
                   "Biometric Authentication login flow was interrupted by another app");
            return std::nullopt;
        case ui::BiometricErrorPasscodeNotSet:
            return std::nullopt;
        case ui::BiometricErrorNotAvailable:
        // These two raw codes get the same text as BiometricErrorNotAvailable.
        case -10:
        case -1004:
            return loginText("Biometric Authentication is not available for this device");
        case ui::BiometricErrorNotEnrolled:
            return loginText(
                "Biometric Authentication has not been enabled for this device. Please enable "
                "Biometric Authentication in Settings.");
        case ui::BiometricErrorLockout:
            return loginText("Biometric Authentication has been locked out");
        default:
            syslog(LOG_NOTICE, "ERROR CODE %ld", error.code());
            // showAlertForError replaces the "%@" with the error's localized description.
            return loginText("An error occurred enabling Biometric Authentication:%@");
    }
}

}  // namespace

// Must be owned by a shared_ptr from the start: self() relies on shared_from_this, which throws
// std::bad_weak_ptr on an object that no shared_ptr owns.
std::shared_ptr<TVKLoginViewController> TVKLoginViewController::loginViewController() {
    return std::shared_ptr<TVKLoginViewController>(new TVKLoginViewController());
}

// Valid only once a shared_ptr owns the controller, so it cannot be called from the constructor.
std::shared_ptr<TVKLoginViewController> TVKLoginViewController::self() {
    return std::static_pointer_cast<TVKLoginViewController>(shared_from_this());
}

bool TVKLoginViewController::biometricAuthenticationUserSelected() {
    return UserDefaults::standard().boolForKey(userSelectedKey());
}

// Removes the opt-in key instead of writing false, and returns the error of the flush.
ErrorPtr TVKLoginViewController::resetDefaults() {
    UserDefaults& defaults = UserDefaults::standard();
    defaults.removeObjectForKey(userSelectedKey());
    return defaults.synchronize();
}

// Cancel is offered only when a user is signed in and a passcode guards the app. Example: a
// signed-in user whose passcode cannot be read still gets Cancel.
bool TVKLoginViewController::cancelAllowed() {
    // A passcode that cannot be read may well be set.
    return auth().currentUser() &&
           TVKPasscodeManager::sharedInstance().isPasscodeSet().valueOr(true);
}

// Without a key window nothing is shown and false is returned. Handlers from an earlier showing
// are dropped, so only this call's handler waits. savedVC_ is what dismissWithUser restores.
bool TVKLoginViewController::presentWithHandler(TVKUserHandler handler) {
    auto window = ui::Application::shared().keyWindow();
    if (!window)
        return false;
    savedVC_ = window->rootViewController();
    handlers_.clear();
    addHandler(std::move(handler));
    shown_ = true;
    window->setRootViewController(self());
    return true;
}

// Null handlers are never stored, so dismissWithUser can call every stored one without checking.
void TVKLoginViewController::addHandler(TVKUserHandler handler) {
    if (handler)
        handlers_.push_back(std::move(handler));
}

// The handlers hear the current user, null when nobody is signed in, together with the
// user-cancelled error.
void TVKLoginViewController::cancelSignIn() {
    dismissWithUser(auth().currentUser(), Error::make(TVKAuthorizationErrorDomain,
                                                      TVKAuthorizationUserCanceledErrorCode));
}

// Only a readable keychain with no saved password, or an empty one, clears the opt-in. Example:
// getPassword yields nullopt, value_or("") gives "", so the box is unchecked and the flag cleared.
void TVKLoginViewController::clearUserDefaultsIfNecessary() {
    // An unreadable keychain says nothing of the saved password: the opt-in stays as it is.
    auto password = KeychainItemStore::getPassword();
    if (password && password->value_or("").empty()) {
        enabledBiometricAuthenticationCB->setChecked(false);
        clearUserSelectedFlag();
    }
}

// --- Building the screen

ui::ViewPtr TVKLoginViewController::loadView() {
    // The views get a weak pointer to this controller for their targets.
    return loadLoginStoryboard(*this, self());
}

// The delegates are set before initUI, which may already move focus or start a step. The tap
// recognizer holds the view weakly so the view does not keep itself alive. An empty keyboard frame
// means to showFrameAboveKeyboard that no keyboard is up.
void TVKLoginViewController::viewDidLoad() {
    for (const auto& field : {usernameTF, passwordTF})
        field->setDelegate(std::static_pointer_cast<ui::TextFieldDelegate>(self()));
    initUI();
    lastKeyboardFrame_ = {};
    std::weak_ptr<ui::View> weakView = view();
    view()->addTapRecognizer([weakView] {
        if (auto v = weakView.lock())
            v->endEditing();
    });
}

// The header constraints take the image's size; the layout handler reads them as the header's
// width and height.
void TVKLoginViewController::initUI() {
    if (auto image = TVKCustomUI::customHeaderImage()) {
        imageHeaderView->setImage(image);
        imageHeaderWidth->constant = image->size().width;
        imageHeaderHeight->constant = image->size().height;
    }
    view()->setBackgroundColor(TVKCustomUI::customBackgroundColor());
    errorLabel->setText("");
    ui::Color primary = TVKCustomUI::customPrimaryColor();
    ui::Color secondary = TVKCustomUI::customSecondaryColor();
    auto forgotUsername = forgotUsernameButton.lock();
    auto forgotPassword = forgotPasswordButton.lock();
    // The buttons of this UI layer draw their own titles: only the caption follows the focus.
    auto setUpField = [&](const std::shared_ptr<TVKTextField>& field,
                          const std::shared_ptr<ui::Label>& caption, const char* captionText) {
        field->setHeaderLabel(caption);
        caption->setText(loginText(captionText));
        field->setTextColor(secondary);
        field->setFocusColor(primary);
        field->setUnfocusedColor(secondary);
    };
    setUpField(usernameTF, usernameLabel, "USERNAME");
    setUpField(passwordTF, passwordLabel, "PASSWORD");

    nextLoginButton->layer()->setCornerRadius(10.0);
    nextLoginButton->layer()->setMasksToBounds(true);
    nextLoginButton->setBackgroundColor(primary);
    // The button's title takes the screen's background colour, or white when it has none.
    nextLoginButton->setTitleColor(view()->backgroundColor().value_or(ui::Color::white()),
                                   ui::ControlStateNormal);
    if (auto cancel = cancelButton.lock())
        cancel->setTitleColor(primary, ui::ControlStateNormal);
    if (forgotPassword) {
        forgotPassword->setTitle(loginText("Forgot password?"), ui::ControlStateNormal);
        forgotPassword->setTintColor(secondary);
        forgotPassword->setTitleColor(secondary, ui::ControlStateNormal);
        forgotPassword->setTitleFont(ui::Font::system(kCaptionSize));
    }
    if (forgotUsername) {
        forgotUsername->setTitle(loginText("Forgot username?"), ui::ControlStateNormal);
        forgotUsername->setTintColor(secondary);
        forgotUsername->setTitleColor(secondary, ui::ControlStateNormal);
        forgotUsername->setTitleFont(ui::Font::system(kCaptionSize));
    }
    setUpCheckbox();
    for (const auto& caption : {usernameLabel, passwordLabel})
        caption->setFont(ui::Font::system(kBodySize, true));
    usernameTF->setFont(ui::Font::system(kBodySize));
    passwordTF->setFont(ui::Font::system(kBodySize));
    errorLabel->setFont(ui::Font::system(kBodySize));
    enabledBiometricAuthenticationCB->setFont(ui::Font::system(kCaptionSize));

    // A signed-in user means a session refresh for that same name; nobody means the user-name
    // step, shown at once without animation.
    if (auto user = auth().currentUser())
        setUpSessionRefresh(user);
    else
        hidePasswordField(false);
}

// The checkbox gets its text only for Touch ID or Face ID. Any other type, or an unreadable one,
// returns before the box's state is touched.
void TVKLoginViewController::setUpCheckbox() {
    auto& biometrics = TVKBiometricAuthenticationManager::sharedInstance();
    long type = biometrics.getAuthTypeWithError().valueOr(TVKBiometryTypeNone);
    if (type == TVKBiometryTypeTouchID)
        enabledBiometricAuthenticationCB->setText(loginText("Enable Touch ID"));
    else if (type == TVKBiometryTypeFaceID)
        enabledBiometricAuthenticationCB->setText(loginText("Enable Face ID"));
    else
        return;
    enabledBiometricAuthenticationCB->setTextColor(TVKCustomUI::customSecondaryColor());
    if (!biometricAuthenticationUserSelected()) {
        enabledBiometricAuthenticationCB->setChecked(false);
        return;
    }
    // Biometry is asked for a second time. When none is present, the opt-in is withdrawn and the
    // error kept for viewDidAppear, which shows it as an alert.
    auto present = biometrics.getAuthTypeWithError();
    if (present.valueOr(TVKBiometryTypeNone) != TVKBiometryTypeNone) {
        enabledBiometricAuthenticationCB->setChecked(true);
    } else {
        errorToHandle_ = present.error();
        withdrawBiometricChoice();
    }
}

// The name is fixed and cannot be edited, and the forgot-username link is hidden. The biometric
// prompt comes only when the user opted in and Cancel is allowed; otherwise the password step is
// shown at once.
void TVKLoginViewController::setUpSessionRefresh(const TVKUserInternalPtr& user) {
    usernameTF->setText(user->username());
    usernameTF->setEnabled(false);
    if (auto link = forgotUsernameButton.lock())
        link->setHidden(true);
    if (biometricAuthenticationUserSelected() && cancelAllowed())
        promptForBiometricAuthentication();
    else
        showPasswordField(false);
}

// --- The two steps

void TVKLoginViewController::hidePasswordField(bool animated) {
    // The same change block runs either inline or inside the animation, and it holds the
    // controller only weakly.
    std::weak_ptr<TVKLoginViewController> weak = self();
    auto changes = [weak, animated] {
        auto c = weak.lock();
        if (!c)
            return;
        c->nextLoginButton->setTitle(loginText("Next"), ui::ControlStateNormal);
        for (const ui::ViewPtr& v : std::initializer_list<ui::ViewPtr>{
                 c->passwordTF, c->passwordLabel, c->forgotPasswordButton.lock(),
                 c->enabledBiometricAuthenticationCB}) {
            if (v)
                v->setAlpha(0);
        }
        // The password is emptied, so the next password step begins blank for whatever name is
        // typed now.
        c->passwordTF->setText("");
        // These priorities put the button in the user-name step's place; see the layout handler.
        c->nextButtonPosition->priority = kCurrentStep;
        c->loginButtonPosition->priority = kOtherStep;
        if (animated)
            c->scrollView->setContentOffset({0, 0}, false);
        c->view()->setNeedsLayout();
        c->layoutView();
    };
    if (!animated) {
        changes();
        return;
    }
    // Once the animation has finished, the user-name field is scrolled clear of the keyboard.
    ui::View::animate(kAnimation, changes, [weak](bool) {
        if (auto c = weak.lock())
            c->showFieldAboveKeyboard(c->usernameTF);
    });
}

void TVKLoginViewController::showPasswordField(bool animated) {
    std::weak_ptr<TVKLoginViewController> weak = self();
    auto changes = [weak] {
        auto c = weak.lock();
        if (!c)
            return;
        c->nextLoginButton->setTitle(loginText("Log in"), ui::ControlStateNormal);
        // The checkbox shows in the password step only while the manager has biometric
        // authentication enabled.
        c->enabledBiometricAuthenticationCB->setAlpha(
            auth().isBiometricAuthenticationEnabled() ? 1 : 0);
        for (const ui::ViewPtr& v : std::initializer_list<ui::ViewPtr>{
                 c->passwordTF, c->passwordLabel, c->forgotPasswordButton.lock()}) {
            if (v)
                v->setAlpha(1);
        }
        c->nextButtonPosition->priority = kOtherStep;
        c->loginButtonPosition->priority = kCurrentStep;
        c->view()->setNeedsLayout();
        c->layoutView();
    };
    // Without animation the scroll to the password field happens right after the change, not in a
    // completion.
    if (!animated) {
        changes();
        showFieldAboveKeyboard(passwordTF);
        return;
    }
    ui::View::animate(kAnimation, changes, [weak](bool) {
        if (auto c = weak.lock())
            c->showFieldAboveKeyboard(c->passwordTF);
    });
}

// --- Actions

void TVKLoginViewController::didTapNextLoginButton() {
    // The password field's alpha is the step state: 0 means the user-name step. focusCurrentStep
    // and viewDidAppear read it the same way.
    if (passwordTF->alpha() == 0)
        runUsernameFlow();
    else
        runPasswordFlow();
}

// The return key does nothing while busy, because setBusy disables the button. Return in the
// user-name field runs discovery again even during the password step.
bool TVKLoginViewController::textFieldShouldReturn(ui::TextField& field) {
    if (!nextLoginButton->isEnabled())
        return false;
    if (&field == usernameTF.get())
        runUsernameFlow();
    else if (&field == passwordTF.get())
        runPasswordFlow();
    return true;
}

void TVKLoginViewController::textFieldDidBeginEditing(ui::TextField&) {
    errorLabel->setText("");
}

// The first edit of the user name after a discovery goes back to the user-name step, animated.
// Example: typing in the name while the password shows hides the password once; further keystrokes
// do not animate again until runUsernameFlow resets the flag.
bool TVKLoginViewController::shouldChangeCharacters(ui::TextField& field, const std::string&) {
    if (&field == usernameTF.get() && !usernameDirtyFlag_) {
        usernameDirtyFlag_ = true;
        hidePasswordField(true);
    }
    return true;
}

// The button's enabled state doubles as the busy state for textFieldShouldReturn and
// viewDidAppear.
void TVKLoginViewController::setBusy(bool busy) {
    nextLoginButton->setEnabled(!busy);
    if (busy)
        hudView->startAnimating();
    else
        hudView->stopAnimating();
}

// During the browser step Cancel is shown even when cancelAllowed() is false.
void TVKLoginViewController::updateCancelButton(bool signingInInBrowser) {
    if (auto cancel = cancelButton.lock()) {
        bool shown = signingInInBrowser || cancelAllowed();
        if (shown)
            cancel->setTitle(loginText("Cancel"), ui::ControlStateNormal);
        cancel->setHidden(!shown);
    }
}

// The special name, compared without regard to case, opens the log e-mail instead of discovery;
// the check comes before the empty-name check.
void TVKLoginViewController::runUsernameFlow() {
    const std::string username = usernameTF->text();
    if (!username.empty() && strcasecmp(username.c_str(), LogEmailUsername) == 0) {
        presentLogEmailDialog();
        return;
    }
    if (username.empty()) {
        errorLabel->setText(loginText("Please enter a username"));
        return;
    }
    // Resetting the flag lets the next edit of the name go back to the user-name step.
    usernameDirtyFlag_ = false;
    errorLabel->setText("");
    setBusy(true);
    usernameTF->resignFirstResponder();
    // The name is stored before discovery, whatever discovery answers.
    auth().updateLastAttemptedLoginUsername(username);
    std::weak_ptr<TVKLoginViewController> weak = self();
    auth().checkAuthTypeForUsername(username,
                                    [weak](long type, const Json& profile, const ErrorPtr& error) {
                                        if (auto c = weak.lock())
                                            c->didDiscover(type, profile, error);
                                    });
}

// On error the field is focused first, then the error shown, because beginning to edit clears the
// error label. Password users leave the busy state here; single-sign-on users stay busy until the
// browser step answers.
void TVKLoginViewController::didDiscover(long type, const Json& profile, const ErrorPtr& error) {
    if (error) {
        focusCurrentStep();
        showErrorForInvalidLogin(error);
        setBusy(false);
        return;
    }
    if (type == TVKAuthTypePassword) {
        setBusy(false);
        showPasswordField(true);
        // Typing goes on in the password at once, before the field has moved into place.
        passwordTF->becomeFirstResponder();
    } else if (type == TVKAuthTypeSingleSignOn) {
        // A single-sign-on user has no password for biometrics to fill in.
        enabledBiometricAuthenticationCB->setChecked(false);
        withdrawBiometricChoice();
        // The person may leave the browser for good: Cancel must be at hand meanwhile.
        updateCancelButton(true);
        std::weak_ptr<TVKLoginViewController> weak = self();
        auth().authorizeOAuthUser(usernameTF->text(), profile,
                                  [weak](const TVKUserInternalPtr& user, const ErrorPtr& error) {
                                      auto c = weak.lock();
                                      if (!c)
                                          return;
                                      c->updateCancelButton(false);
                                      if (error && error->is(TVKAuthorizationErrorDomain, -5))
                                          c->setBusy(false);
                                      // Errors and success alike go through the common end, which
                                      // leaves the busy state on any error.
                                      c->finalizeAuthorization(user, error);
                                  });
    }
}

// The user-name field is checked again, since it may have been emptied during the password step.
void TVKLoginViewController::runPasswordFlow() {
    const std::string username = usernameTF->text();
    const std::string password = passwordTF->text();
    if (username.empty()) {
        errorLabel->setText(loginText("Please enter a username"));
        return;
    }
    if (password.empty()) {
        errorLabel->setText(loginText("Please enter a password"));
        return;
    }
    errorLabel->setText("");
    setBusy(true);
    std::weak_ptr<TVKLoginViewController> weak = self();
    auth().loginToAuthServerWithUsername(
        username, password, [weak](const TVKUserInternalPtr& user, const ErrorPtr& error) {
            if (auto c = weak.lock())
                c->finalizeAuthorization(user, error);
        });
}

// Success with a passcode set, or with one that cannot be read, dismisses at once. Otherwise the
// screen is hidden while the passcode manager asks for a new passcode, and is dismissed once one
// is chosen.
void TVKLoginViewController::finalizeAuthorization(const TVKUserInternalPtr& user,
                                                   const ErrorPtr& error) {
    if (error) {
        focusCurrentStep();
        showErrorForInvalidLogin(error);
        setBusy(false);
        return;
    }
    auto& passcode = TVKPasscodeManager::sharedInstance();
    // A passcode that cannot be read is not replaced: the sign-in has just proved who this is,
    // and the lock screen asks for the passcode once the keychain answers.
    if (passcode.isPasscodeSet().valueOr(true)) {
        dismissWithUser(user, nullptr);
        return;
    }
    view()->setHidden(true);
    // A strong reference keeps the controller alive until the passcode screen calls back.
    auto keep = self();
    bool willCallBack = passcode.resetPasscodeWithHandler([keep, user] {
        // Signed out, or replaced by another user, before a passcode was chosen: the sign-in
        // ended with its session.
        auto current = auth().currentUser();
        // The user is compared by name, so a sign-in of the same name made meanwhile still counts
        // as this one.
        if (current && current->username() == user->username())
            keep->dismissWithUser(user, nullptr);
        else
            keep->dismissWithUser(nullptr, TVKQuarraAuthManager::sessionEndedError());
    });
    // No passcode screen will come (the feature is off, or it cannot be shown): the sign-in is
    // done all the same, and the screen must not stay hidden.
    if (!willCallBack)
        dismissWithUser(user, nullptr);
}

void TVKLoginViewController::focusCurrentStep() {
    // The user-name field gave up the focus while the step ran; at a desktop nothing would take
    // the next key otherwise. Before the error shows: beginning to edit empties the error label.
    (passwordTF->alpha() == 0 ? usernameTF : passwordTF)->becomeFirstResponder();
}

// Cancels show nothing. A server error shows the server's message, or an empty label when it has
// none.
void TVKLoginViewController::showErrorForInvalidLogin(const ErrorPtr& error) {
    if (!error || isUserCanceledOperationError(*error))
        return;
    if (isQuarraServerError(*error))
        errorLabel->setText(quarraServerErrorMessage(*error).value_or(""));
    else
        errorLabel->setText(error->localizedDescription());
}

// shown_ makes every call after the first a no-op, so cancel and completion can both arrive and
// each handler still runs once. The root is restored only if the window still shows this screen,
// and keep holds the controller while it leaves the window.
void TVKLoginViewController::dismissWithUser(const TVKUserInternalPtr& user,
                                             const ErrorPtr& error) {
    if (!shown_)
        return;
    shown_ = false;
    auto keep = self();
    if (auto window = ui::Application::shared().keyWindow();
        window && window->rootViewController() == keep) {
        window->setRootViewController(savedVC_);
    }
    savedVC_.reset();
    // The handlers are taken out before any is called; a handler that shows the screen again then
    // starts with its own fresh list.
    std::vector<TVKUserHandler> handlers = std::move(handlers_);
    handlers_.clear();
    for (const TVKUserHandler& handler : handlers)
        handler(user, error);
}

void TVKLoginViewController::didTapCancelButton() {
    // The same cancel the host has: it ends a browser step too.
    auth().cancelSignIn();
}

// The page address is SignInWebSite followed by the path. A bad URL, or a browser that refuses it,
// is only logged.
void TVKLoginViewController::openSignInPage(const std::string& path) {
    auto url = Url::parse(std::string(SignInWebSite) + path);
    if (!url || !Browser::shared()->openURL(*url))
        TVK_LOG_ERROR("Could not open the page " + path + " in the browser");
}

void TVKLoginViewController::didTapForgotPasswordButton() {
    openSignInPage("/auth/forgotpassword");
}

void TVKLoginViewController::didTapForgotUsernameButton() {
    openSignInPage("/auth/forgotusername");
}

// --- Biometrics

void TVKLoginViewController::withdrawBiometricChoice() {
    // The box, the user-defaults flag and the kept password are all cleared together; a keychain
    // failure is only logged.
    enabledBiometricAuthenticationCB->setChecked(false);
    clearUserSelectedFlag();
    // The password was kept only for biometric sign-in.
    if (ErrorPtr error = KeychainItemStore::setPassword(""))
        TVK_LOG_ERROR("Could not delete the saved password: " + error->description());
}

// Runs after the box has toggled: checked() is its new state. Turning it on stores the opt-in only
// when biometry is present; otherwise it is withdrawn again and an alert explains why.
void TVKLoginViewController::didTapEnabledBiometricAuthenticationCheckbox() {
    if (!enabledBiometricAuthenticationCB->checked()) {
        withdrawBiometricChoice();
        return;
    }
    auto present = TVKBiometricAuthenticationManager::sharedInstance().getAuthTypeWithError();
    if (present.valueOr(TVKBiometryTypeNone) != TVKBiometryTypeNone) {
        UserDefaults::standard().setBool(true, userSelectedKey());
        return;
    }
    withdrawBiometricChoice();
    // Evaluable, but of no kind the SDK offers: as good as none.
    showAlertForError(present ? ui::biometricError(ui::BiometricErrorNotAvailable)
                              : present.error());
}

// Any outcome shows the password step and focuses it, so the password can always be typed. Success
// fills in the kept password and sends it; failure shows an alert.
void TVKLoginViewController::promptForBiometricAuthentication() {
    auto& biometrics = TVKBiometricAuthenticationManager::sharedInstance();
    long type = biometrics.getAuthTypeWithError().valueOr(TVKBiometryTypeNone);
    if (type == TVKBiometryTypeNone) {
        // Biometry has gone since the user chose it: the password still signs in.
        showPasswordField(false);
        return;
    }
    std::string reason =
        type == TVKBiometryTypeFaceID ? "Please login with Face ID" : "Please login with Touch ID";
    std::weak_ptr<TVKLoginViewController> weak = self();
    biometrics.evaluateBiometricPolicyWithLocalizedAuthReason(
        loginText(reason), [weak](bool success, const ErrorPtr& error) {
            auto c = weak.lock();
            if (!c)
                return;
            c->showPasswordField(false);
            c->passwordTF->becomeFirstResponder();
            if (success) {
                // A kept password that cannot be read is no wrong password to send.
                auto kept = KeychainItemStore::getPassword();
                // The keychain's error goes to the error label, and nothing is sent.
                if (!kept) {
                    c->showErrorForInvalidLogin(kept.error());
                    return;
                }
                // A missing kept password becomes an empty field, so runPasswordFlow stops at
                // "Please enter a password".
                c->passwordTF->setText(kept->value_or(""));
                c->runPasswordFlow();
            } else {
                c->showAlertForError(
                    error ? error : ui::biometricError(ui::BiometricErrorAuthenticationFailed));
            }
        });
}

// The error is always logged, but an alert follows only when biometricAlertMessage gives text.
// Only the first "%@" is replaced.
void TVKLoginViewController::showAlertForError(const ErrorPtr& error) {
    syslog(LOG_NOTICE, "Error:%s", error->description().c_str());
    auto message = biometricAlertMessage(*error);
    if (!message)
        return;
    if (auto at = message->find("%@"); at != std::string::npos)
        message->replace(at, 2, error->localizedDescription());
    auto alert = ui::AlertController::make("", *message, ui::AlertStyle::Alert);
    alert->addAction({loginText("OK"), ui::AlertActionStyle::Default, nullptr});
    presentViewController(alert, true);
}

// --- The log e-mail

void TVKLoginViewController::presentLogEmailDialog() {
    std::weak_ptr<TVKLoginViewController> weak = self();
    TVKQuarraLoggerInternal::sharedInstance().logDataWithCompletionHandler(
        [weak](std::optional<Bytes> data) {
            // The log data's handler hands all UI work to the main queue, where the controller is
            // looked up again.
            DispatchQueue::main()->async([weak, data = std::move(data)]() mutable {
                auto c = weak.lock();
                if (!c)
                    return;
                // No mail account comes first: that alert shows even when log data exists.
                if (!ui::MailComposeViewController::canSendMail()) {
                    c->showMailAlert(
                        "Email Setup Needed",
                        "Please set up an email account on this device before sending the log.");
                } else if (!data) {
                    c->showMailAlert("No Log File", "No log file found");
                } else {
                    auto composer = ui::MailComposeViewController::make();
                    composer->setSubject(LogEmailSubject);
                    composer->setMessageBody(LogEmailBody, false);
                    composer->addAttachmentData(std::move(*data), LogEmailMimeType,
                                                LogEmailFileName);
                    composer->setMailComposeDelegate(
                        std::static_pointer_cast<ui::MailComposeViewControllerDelegate>(c));
                    c->presentViewController(composer, true);
                }
            });
        });
}

void TVKLoginViewController::showMailAlert(const std::string& title, const std::string& message) {
    auto alert =
        ui::AlertController::make(loginText(title), loginText(message), ui::AlertStyle::Alert);
    alert->addAction({"Ok", ui::AlertActionStyle::Default, nullptr});
    presentViewController(alert, true);
}

// The composer is dismissed whatever the result or error.
void TVKLoginViewController::mailComposeControllerDidFinish(ui::MailComposeViewController& composer,
                                                            ui::MailComposeResult,
                                                            const ErrorPtr&) {
    composer.dismissViewController(true);
}

// --- Appearance and the keyboard

void TVKLoginViewController::viewWillAppear(bool animated) {
    // Any earlier observer is removed first, so each showing has exactly one keyboard observer.
    ViewController::viewWillAppear(animated);
    updateCancelButton(false);
    auto& center = NotificationCenter::defaultCenter();
    if (keyboardObserver_)
        center.removeObserver(keyboardObserver_);
    std::weak_ptr<TVKLoginViewController> weak = self();
    keyboardObserver_ = center.addObserver(ui::KeyboardWillChangeFrameNotification,
                                           [weak](const Notification& notification) {
                                               if (auto c = weak.lock())
                                                   c->keyboardWillChangeFrame(notification);
                                           });
}

// A screen that was already busy before it appeared starts its spinner here.
void TVKLoginViewController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    // A person at a keyboard types at once: the field of the step on show has the focus.
    const auto& field = passwordTF->alpha() > 0 ? passwordTF : usernameTF;
    if (field->isEnabled())
        field->becomeFirstResponder();
    if (!nextLoginButton->isEnabled())
        hudView->startAnimating();
    // Shows the error setUpCheckbox deferred, and only once.
    if (errorToHandle_) {
        ErrorPtr error = std::move(errorToHandle_);
        errorToHandle_ = nullptr;
        showAlertForError(error);
    }
}

void TVKLoginViewController::viewWillDisappear(bool animated) {
    ViewController::viewWillDisappear(animated);
    if (keyboardObserver_) {
        NotificationCenter::defaultCenter().removeObserver(keyboardObserver_);
        // 0 marks that no observer is registered, which viewWillAppear checks.
        keyboardObserver_ = 0;
    }
}

void TVKLoginViewController::viewDidLayoutSubviews() {
    ViewController::viewDidLayoutSubviews();
    view()->layoutIfNeeded();
}

// With a sign-in field focused, the target is the checkbox below both fields, so the fields and
// the checkbox all clear the keyboard. Another focused view is its own target; with no view
// focused, the target is the button.
void TVKLoginViewController::keyboardWillChangeFrame(const Notification& notification) {
    ui::ViewPtr target;
    auto responder = TVKFirstResponder::currentFirstResponder();
    if (responder && (responder == usernameTF || responder == passwordTF))
        target = enabledBiometricAuthenticationCB;
    else if (auto focused = std::dynamic_pointer_cast<ui::View>(responder))
        target = focused;
    else
        target = nextLoginButton;
    ui::Rect frame = target->convertRectToWindow(target->bounds());
    const ui::Rect* end = notification.value<ui::Rect>(ui::KeyboardFrameEndUserInfoKey);
    // A notification without an end frame counts as no keyboard.
    lastKeyboardFrame_ = end ? *end : ui::Rect();
    showFrameAboveKeyboard(frame, lastKeyboardFrame_);
}

void TVKLoginViewController::showFieldAboveKeyboard(const std::shared_ptr<ui::View>& field) {
    showFrameAboveKeyboard(field->convertRectToWindow(field->bounds()), lastKeyboardFrame_);
}

// Frames are in window coordinates. An empty frame is ignored. A keyboard whose top sits at the
// window's bottom edge, or an empty keyboard frame, resets the insets and scrolls to the top.
void TVKLoginViewController::showFrameAboveKeyboard(const ui::Rect& frame,
                                                    const ui::Rect& keyboard) {
    if (frame == ui::Rect())
        return;
    ui::Rect visible = view()->frame();
    visible.size.height -= keyboard.height();
    double testY = frame.y() + frame.height();
    auto window = ui::Application::shared().keyWindow();
    double windowHeight = window ? window->frame().height() : visible.height();
    if (keyboard.y() == windowHeight || keyboard == ui::Rect()) {
        scrollView->setContentInset({});
        scrollView->setScrollIndicatorInsets({});
        scrollView->setContentOffset({0, 0}, true);
        return;
    }
    // Only the bottom edge of the frame is tested. Example: an 800-high view with a 300-high
    // keyboard leaves 500 visible; a frame ending at 560 falls outside, so the bottom inset
    // becomes 316 and the frame is scrolled into view.
    bool contains = frame.x() >= visible.x() && frame.x() < visible.x() + visible.width() &&
                    testY >= visible.y() && testY < visible.y() + visible.height();
    if (!contains) {
        ui::EdgeInsets insets{0, 0, keyboard.height() + kKeyboardMargin, 0};
        scrollView->setContentInset(insets);
        scrollView->setScrollIndicatorInsets(insets);
        // The frame is in window coordinates; the scroll view wants it in its content's.
        ui::Rect inContent = frame;
        // The current scroll offset is added to turn the window y into content coordinates.
        inContent.origin.y += scrollView->contentOffset().y;
        scrollView->scrollRectToVisible(inContent, true);
    }
}

}  // namespace quarra
