/*
 * Keeps the SDK's signed-in user and session. It signs in at the auth host, by password or single
 * sign-on as a discovery request decides, and turns each reply into a user with its Quarras. It
 * stores the credentials in the keychain, moves the user between Quarras by exchanging the session
 * id, and logs out. A generation counter guarded by mutex_ grows with every session begun, and
 * tenureBegan_ marks the first generation of the present user. With these, sessionFate tells an
 * asynchronous reply whether the session it was sent under is current, renewed for the same user,
 * or ended. sessionChangeMutex_ serializes storing a sign-in, logging out and clearing, and every
 * replacement of the user is reported to the passcode manager and the logger.
 */
#include "auth/TVKQuarraAuthManager.h"

#include <syslog.h>

#include <cerrno>

#include "auth/KeychainItemStore.h"
#include "auth/TVKBiometricAuthenticationManager.h"
#include "auth/TVKOAuthManager.h"
#include "auth/TVKPasscodeManager.h"
#include "quarra/TVKErrors.h"
#include "auth/ui/TVKLoginViewController.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "core/TVKQuarraEMMManager.h"
#include "core/TVKQuarraManager.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "quarra/Bundle.h"
#include "quarra/Dispatch.h"
#include "platform/Files.h"
#include "platform/Keychain.h"
#include "platform/KeychainValue.h"
#include "platform/URLError.h"
#include "platform/URLSession.h"
#include "platform/UserDefaults.h"
#include "quarra/ui/Application.h"
#include "quarra/ui/Window.h"
#include "sso/SSOErrorUtilities.h"
#include "storage/crypt/TVKQuarraCryptManager.h"

namespace quarra {
namespace {

// How many re-authentications a switch may take before it gives up on the Quarra.
constexpr unsigned long kSwitchRetries = 3;

std::string sdkText(const std::string& key) {
    return Bundle::sdk().localizedString(key);
}

// A null handler is skipped, so callers may pass an empty TVKUserHandler anywhere.
void call(const TVKUserHandler& handler, const TVKUserInternalPtr& user, const ErrorPtr& error) {
    if (handler)
        handler(user, error);
}

// For the callers that do not care under which session the work ended.
TVKQuarraAuthManager::SessionHandler withoutGeneration(TVKUserHandler handler) {
    return [handler = std::move(handler)](const TVKUserInternalPtr& user, const ErrorPtr& error,
                                          std::uint64_t) { call(handler, user, error); };
}

ErrorPtr authenticationRequiredError() {
    return Error::make(TVKAuthorizationErrorDomain, TVKAuthorizationAuthenticationRequiredErrorCode,
                       sdkText("The operation requires the user to authenticate"));
}

ErrorPtr noDefaultQuarraError() {
    // Not looked up in the string table, as earlier versions did.
    return Error::make(TVKQuarraErrorDomain, TVKQuarraUnavailableErrorCode,
                       "No default quarra could be determined");
}

// False for a null user or a user without a current Quarra, so callers need no checks of their
// own.
bool isCurrentQuarra(const TVKUserInternalPtr& user, std::uint64_t Id) {
    return user && user->currentQuarra() && user->currentQuarra()->Id() == Id;
}

// The Quarra's answer that the session it was given is not (or no longer) good. Only such an
// answer may send the user back to the sign-in; a failure to reach the Quarra says nothing about
// the session.
bool isSessionRejection(const ErrorPtr& error) {
    // Network, keychain and session-ended errors all give false here, so switchCurrentQuarra hands
    // them to its caller instead of asking for a sign-in.
    return error && error->domain() == TVKAuthorizationErrorDomain &&
           (error->code() == TVKAuthorizationInvalidUsernamePasswordErrorCode ||
            error->code() == TVKAuthorizationInvalidSessionErrorCode);
}

// A lock screen belongs to the user it was shown for: the passcode manager hears of every change.
void userReplaced(const TVKUserInternalPtr& before, const TVKUserInternalPtr& after) {
    // An empty name stands for nobody. The passcode manager compares the two names, so a renewal
    // that keeps the username dismisses no lock screen.
    TVKPasscodeManager::sharedInstance().signedInUserChanged(before ? before->username() : "",
                                                             after ? after->username() : "");
}

}  // namespace

// Allocated once and never deleted, so the instance outlives static destruction and callbacks that
// arrive late still find it.
TVKQuarraAuthManager& TVKQuarraAuthManager::sharedInstance() {
    static TVKQuarraAuthManager* instance = new TVKQuarraAuthManager();
    return *instance;
}

// The auth host comes from the SDK bundle's Info dictionary and can later be replaced through
// setAuthDNS. The settings keys below carry the framework id as a prefix, so each framework id
// keeps its own biometric and last-user settings.
TVKQuarraAuthManager::TVKQuarraAuthManager()
    : authDNS_(jsonString(Bundle::sdk().infoDictionary(), "com.tovik.QuarraUrl")) {
    const std::string& frameworkId = TVKQuarraConfigurationManager::sharedInstance().frameworkId();
    biometricUserSelectedKey_ = frameworkId + ".touch_id_user_selected_key";
    biometricEnabledKey_ = frameworkId + ".touch_id_is_enabled_key";
    lastAttemptedUsernameKey_ = frameworkId + ".last_attempted_login_username_key";
}

// A failure to read the device's biometry type counts as none, so biometrics are then turned off,
// and turning them off also blanks a kept password. The stored user is restored only after that.
void TVKQuarraAuthManager::initAuthenticationState() {
    bool offered =
        TVKBiometricAuthenticationManager::sharedInstance().getAuthTypeWithError().valueOr(
            TVKBiometryTypeNone) != TVKBiometryTypeNone;
    if (ErrorPtr error = enableBiometricAuthentication(
            offered && TVKQuarraEMMManager::sharedInstance().isBiometricAuthenticationVisible())) {
        TVK_LOG_ERROR("Could not apply the biometric setting: " + error->description());
    }
    restoreStoredUser();
}

void TVKQuarraAuthManager::restoreStoredUser() {
    // The Result has three outcomes: an error when the keychain cannot be read, an empty optional
    // when nobody is stored, and the username otherwise.
    auto username = KeychainItemStore::getUsername();
    if (!username) {
        // Nobody is signed in for now. A keyring that answers late (the first seconds of a desktop
        // session, an unlock prompt still open) brings the user back in this run, unless somebody
        // signed in or out meanwhile.
        TVK_LOG_ERROR("The keychain cannot be read: " + username.error()->description());
        // The generation seen now lets the later retry notice any sign-in or logout in between,
        // since each of those begins a new generation.
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex_);
            generation = sessionGeneration_;
        }
        whenKeychainAnswersAgain([this, generation] {
            // Moved to the main queue before the state is checked again. The retry is given up
            // when the generation moved or a user has appeared meanwhile.
            DispatchQueue::main()->async([this, generation] {
                whenKeychainAnswersAgain(nullptr);
                {
                    std::lock_guard lock(mutex_);
                    if (sessionGeneration_ != generation || currentUser_)
                        return;
                }
                restoreStoredUser();
            });
        });
    } else if (*username) {
        // When the archived user cannot be read, the code still calls setCurrentUser with null.
        // That begins a new generation and tells the listeners that nobody is signed in.
        auto user = TVKQuarraConfigurationManager::sharedInstance().readUserForUsername(**username);
        if (!user)
            TVK_LOG_ERROR("Could not read the stored user: " + user.error()->description());
        setCurrentUser(std::move(user).valueOr(nullptr));
    }
}

// The shared pointer is copied under the lock, so the caller keeps a usable user even if another
// thread replaces it right after.
TVKUserInternalPtr TVKQuarraAuthManager::currentUser() const {
    std::lock_guard lock(mutex_);
    return currentUser_;
}

void TVKQuarraAuthManager::setCurrentUser(TVKUserInternalPtr user) {
    TVKUserInternalPtr before;
    {
        std::lock_guard lock(mutex_);
        // A new object with the same username counts as the same user. Example: with tenureBegan_
        // 5 and the generation at 7, storing a fresh "ann" over "ann" moves the generation to 8
        // and leaves the tenure at 5, so replies sent under 5 to 7 are judged Renewed. Null on
        // either side is always another user.
        const bool sameUser = user && currentUser_ && user->username() == currentUser_->username();
        before = std::exchange(currentUser_, user);
        beginSessionLocked(!sameUser);
    }
    // Both notifications run after mutex_ is released, with the new user already in place.
    userReplaced(before, user);
    accountChanged();
}

// The caller must hold mutex_. Every call starts a generation, and only a change of user moves the
// tenure's start to it.
void TVKQuarraAuthManager::beginSessionLocked(bool otherUser) {
    ++sessionGeneration_;
    if (otherUser)
        tenureBegan_ = sessionGeneration_;
}

TVKQuarraAuthManager::SessionFate TVKQuarraAuthManager::sessionFate(
    std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return sessionFateLocked(generation);
}

TVKQuarraAuthManager::SessionFate TVKQuarraAuthManager::sessionFateLocked(
    std::uint64_t generation) const {
    // Example: with tenureBegan_ 5 and sessionGeneration_ 8, generation 8 is Current, 5 to 7 are
    // Renewed, and 4 or lower is Ended. A number above 8, which no session has had yet, is also
    // Ended.
    if (generation == sessionGeneration_)
        return SessionFate::Current;
    // Generations only grow: one at or after the tenure's first is a session of the same user.
    return generation >= tenureBegan_ && generation < sessionGeneration_ ? SessionFate::Renewed
                                                                         : SessionFate::Ended;
}

void TVKQuarraAuthManager::accountChanged() {
    TVKQuarraLoggerInternal::sharedInstance().refreshAccountFields();
}

// The user and the generation are read under one lock, so the pair always describes the same
// session.
TVKQuarraAuthManager::Session TVKQuarraAuthManager::currentSession() const {
    std::lock_guard lock(mutex_);
    return {currentUser_, sessionGeneration_};
}

std::uint64_t TVKQuarraAuthManager::sessionGeneration() const {
    std::lock_guard lock(mutex_);
    return sessionGeneration_;
}

// Given as a cancelled URL error, outside the authorization domain, so isSessionRejection never
// mistakes an ended session for a rejection that would mark the live one invalid.
ErrorPtr TVKQuarraAuthManager::sessionEndedError(const Url& url) {
    return makeURLError(URLErrorCancelled, url, "the session it was made under has ended");
}

Result<std::optional<std::string>> TVKQuarraAuthManager::sessionId() const {
    // The wrapper is made on first use and never destroyed; every call asks it for the value.
    static auto* stored = new KeychainValue([] { return KeychainItemStore::getSessionId(); });
    return stored->get();
}

std::string TVKQuarraAuthManager::authDNS() const {
    // Guarded like the session state, because request callbacks on other threads read the host
    // while setAuthDNS may replace it.
    std::lock_guard lock(mutex_);
    return authDNS_;
}

void TVKQuarraAuthManager::setAuthDNS(std::string authDNS) {
    std::lock_guard lock(mutex_);
    authDNS_ = std::move(authDNS);
}

// --- Signing in

void TVKQuarraAuthManager::requireAuthentication(TVKUserHandler handler, TVKUserInternalPtr user) {
    // With no handler there is nothing to tell, so nothing is dispatched.
    if (!handler)
        return;
    // Always answered later on the main queue, even when the caller is already on it.
    DispatchQueue::main()->async([handler = std::move(handler), user = std::move(user)] {
        handler(user, authenticationRequiredError());
    });
}

void TVKQuarraAuthManager::presentLoginView(TVKUserHandler handler, TVKUserInternalPtr user) {
    // If the sign-in screen is not presented, the caller still gets an answer: the
    // authentication-required error, carrying the user it was given.
    if (!TVKLoginViewController::loginViewController()->presentWithHandler(handler))
        requireAuthentication(std::move(handler), std::move(user));
}

void TVKQuarraAuthManager::authenticateWithHandler(TVKUserHandler handler) {
    // One screen at a time: the one on show answers every caller when it ends.
    if (auto screen = shownLoginView()) {
        // The joined handler is answered with that screen's outcome, whoever it signs in.
        screen->addHandler(std::move(handler));
        return;
    }
    auto user = currentUser();
    // With nobody signed in there is no name to look up, so the sign-in screen opens straight
    // away.
    if (!user) {
        presentLoginView(std::move(handler), nullptr);
        return;
    }
    // Discovery for the signed-in name chooses the flow. The single sign-on and unknown branches
    // report currentUser() at the time of the answer, which may differ from the user captured
    // here.
    checkAuthTypeForUsername(user->username(), [this, handler = std::move(handler), user](
                                                   long type, const Json& profile,
                                                   const ErrorPtr& error) {
        if (error) {
            call(handler, user, error);
        } else if (type == TVKAuthTypeSingleSignOn) {
            authorizeOAuthUser(user->username(), profile,
                               [this, handler](const TVKUserInternalPtr&, const ErrorPtr& error) {
                                   call(handler, currentUser(), error);
                               });
        } else if (type == TVKAuthTypePassword) {
            presentLoginView(handler, currentUser());
        } else {
            call(handler, currentUser(), authenticationRequiredError());
        }
    });
}

void TVKQuarraAuthManager::cancelSignIn() {
    // Both ways of signing in are stopped, whichever is running: the OAuth authorization and any
    // sign-in screen on show.
    TVKOAuthManager::sharedInstance().cancelAuthorization();
    if (auto screen = shownLoginView())
        screen->cancelSignIn();
}

void TVKQuarraAuthManager::checkAuthTypeForUsername(const std::string& username,
                                                    AuthTypeHandler handler) {
    TVKQuarraManager::sharedInstance().requestAuthEndpoint(
        "auth/discovery", authDNS(), TVKQuarraRequestMethodPOST, {{"username", username}},
        [handler = std::move(handler)](const Json& response, const ErrorPtr& requestError) {
            // These defaults hold when the request fails: type unknown, profile null and the
            // request's own error.
            long type = TVKAuthTypeUnknown;
            Json profile;
            ErrorPtr error = requestError;
            if (!error) {
                type = authTypeFromResponse(response);
                if (type == TVKAuthTypeSingleSignOn)
                    profile = oauthProfileFromResponse(response);
                // A request that succeeds but names no usable flow becomes an
                // invalid-configuration error. The raw response is kept in the error for
                // diagnosis.
                if (type == TVKAuthTypeUnknown) {
                    error = Error::make(TVKAuthorizationErrorDomain,
                                        TVKAuthorizationInvalidConfigurationErrorCode,
                                        Json{{LocalizedDescriptionKey,
                                              sdkText("Invalid authorization configuration")},
                                             {TVKInvalidServerResponseKey, response}});
                    TVK_LOG_ERROR("Error retrieving security profile: " + error->description());
                }
            }
            if (handler) {
                // The handler is always called on the main queue, whatever thread the request
                // finished on.
                DispatchQueue::main()->async([handler, type, profile = std::move(profile), error] {
                    handler(type, profile, error);
                });
            }
        });
}

long TVKQuarraAuthManager::authTypeFromResponse(const Json& response) {
    const std::string type = jsonString(response.value("data", Json()), "auth_type");
    if (type == "password")
        return TVKAuthTypePassword;
    // "sso" counts only with a usable profile. Example: auth_type "sso" with an empty
    // auth_profiles array gives Unknown, which discovery turns into a configuration error.
    if (type == "sso" && !oauthProfileFromResponse(response).is_null())
        return TVKAuthTypeSingleSignOn;
    return TVKAuthTypeUnknown;
}

// Returns the first object profile whose "as_metadata" is present and not null. It gives Json null
// for a non-object response, for a type other than "sso", or when no profile qualifies.
Json TVKQuarraAuthManager::oauthProfileFromResponse(const Json& response) {
    if (!response.is_object())
        return nullptr;
    const Json data = response.value("data", Json());
    if (jsonString(data, "auth_type") != "sso")
        return nullptr;
    const Json profiles = data.value("auth_profiles", Json());
    if (!profiles.is_array())
        return nullptr;
    for (const Json& profile : profiles) {
        if (profile.is_object() && !profile.value("as_metadata", Json()).is_null())
            return profile;
    }
    return nullptr;
}

void TVKQuarraAuthManager::loginToAuthServerWithUsername(const std::string& username,
                                                         const std::string& password,
                                                         TVKUserHandler handler) {
    // The short form asks to keep the password; whether it is kept still depends on the user's
    // biometric opt-in.
    loginToAuthServerWithUsername(username, password, true, std::move(handler));
}

void TVKQuarraAuthManager::loginToAuthServerWithUsername(const std::string& username,
                                                         const std::string& password,
                                                         bool savePassword,
                                                         TVKUserHandler handler) {
    // Decided now: a change of the user's choice while the request runs does not count.
    bool keep = savePassword && biometricAuthenticationUserSelected();
    // The typed password goes both as the secret sent to the server and as the password that may
    // be stored.
    signInAtAuthServer(username, password, password, keep, std::move(handler));
}

// `secret` is what the server checks, while `password` is what may be kept. A re-sign-in with the
// session id passes nullopt, so nothing is kept. The generation is noted at send time so
// finalizeAuthorization can drop a reply whose session has ended.
void TVKQuarraAuthManager::signInAtAuthServer(const std::string& username,
                                              const std::string& secret,
                                              std::optional<std::string> password,
                                              bool savePassword, TVKUserHandler handler) {
    TVKQuarraManager::sharedInstance().requestAuthEndpoint(
        "auth/api", authDNS(), TVKQuarraRequestMethodPOST,
        {{"username", username}, {"password", secret}},
        [this, username, password = std::move(password), savePassword,
         generation = sessionGeneration(),
         url = Url::parse(TVKQuarraManager::urlForAuthEndpoint("auth/api", authDNS()))
                   .value_or(Url()),
         handler = std::move(handler)](const Json& response, const ErrorPtr& error) {
            // A request error reaches the handler at once, without passing through
            // finalizeAuthorization.
            if (error) {
                call(handler, nullptr, error);
                return;
            }
            // beginsSession is true, so a successful password sign-in always starts a new
            // generation, even for the same user.
            finalizeAuthorization(authServerResponseToQuarraServerResponse(response), nullptr,
                                  username, password, savePassword, generation, true,
                                  withoutGeneration(handler), url);
        });
}

Json TVKQuarraAuthManager::authServerResponseToQuarraServerResponse(const Json& response) {
    // Any status but SUCCESS is returned unchanged, for updateSessionInfo to reject.
    if (jsonString(response, "responseStatus") != "SUCCESS")
        return response;
    Json converted = Json::object();
    Json quarraIds = Json::array();
    const Json defaultUrl = response.value("defaultUrl", Json());
    const Json quarras = response.value("quarras", Json());
    // A "quarras" value that is not an array is treated as empty. Entries without a usable
    // quarraID are left out.
    for (const Json& quarra : quarras.is_array() ? quarras : Json::array()) {
        auto Id = quarra.is_object() ? identifierFromJson(quarra.value("quarraID", Json()))
                                     : std::nullopt;
        if (!Id)
            continue;
        // Example: {"quarraID":7,"name":"A","dnsName":"a.host"} becomes
        // {"id":7,"name":"A","url":"a.host"}. It also sets quarraId to 7 when defaultUrl is
        // "a.host".
        quarraIds.push_back({{"id", *Id},
                             {"name", jsonString(quarra, "name")},
                             {"url", jsonString(quarra, "dnsName")}});
        // When several Quarras carry the default host, the last one wins.
        if (defaultUrl.is_string() && quarra.value("dnsName", Json()) == defaultUrl)
            converted["quarraId"] = *Id;
    }
    converted["quarraIds"] = std::move(quarraIds);
    // The server's lowercase "sessionid" is renamed to the "sessionId" that updateSessionInfo
    // reads.
    if (response.contains("sessionid"))
        converted["sessionId"] = response["sessionid"];
    converted["responseStatus"] = response["responseStatus"];
    return converted;
}

void TVKQuarraAuthManager::finalizeAuthorization(const Json& response, const ErrorPtr& authError,
                                                 const std::string& username,
                                                 const std::optional<std::string>& password,
                                                 bool savePassword, std::uint64_t generation,
                                                 bool beginsSession, const SessionHandler& handler,
                                                 const Url& url) {
    // Captures the handler by reference, which is safe only because it is called before this
    // method returns.
    auto answer = [&handler](const TVKUserInternalPtr& user, const ErrorPtr& error,
                             std::uint64_t generation) {
        if (handler)
            handler(user, error, generation);
    };
    // A reply that lands after a logout or another user's sign-in is none of the present
    // session's business, not even as a failure (a rejection would spoil that session).
    if (sessionFate(generation) == SessionFate::Ended) {
        TVK_LOG_DEBUG("A sign-in reply arrived after its session had ended; it is dropped");
        answer(nullptr, sessionEndedError(url), generation);
        return;
    }
    // The ended-session check comes first, so even a failure of an old session stays away from the
    // present one's handlers' judgement.
    if (authError) {
        answer(nullptr, authError, generation);
        return;
    }
    Json reply = response;
    const Json quarraIds = reply.value("quarraIds", Json());
    // Only when no default was named: the first entry of a non-empty quarraIds array is then taken
    // as the default.
    if (reply.is_object() && !reply.contains("quarraId") && quarraIds.is_array() &&
        !quarraIds.empty() && quarraIds.front().is_object()) {
        reply["quarraId"] = quarraIds.front().value("id", Json());
        TVK_LOG_DEBUG(
            "No default quarra in auth response (presumably this is a Corvaline "
            "user)--using first quarra in auth response as default quarra (quarraId=" +
            reply["quarraId"].dump() + ")");
    }
    auto stored =
        updateSessionInfo(username, password, savePassword, reply, generation, beginsSession, url);
    if (!stored) {
        const ErrorPtr& error = stored.error();
        // A reply without a usable default Quarra also signs the present user out. Other storage
        // failures leave the session as it was.
        if (error->is(TVKQuarraErrorDomain, TVKQuarraUnavailableErrorCode)) {
            if (ErrorPtr logoutError = logout())
                TVK_LOG_ERROR("Could not log out: " + logoutError->description());
        }
        answer(nullptr, error, generation);
        return;
    }
    auto& crypt = TVKQuarraCryptManager::sharedInstance();
    // A file key that could not be made is only logged; the sign-in still counts.
    if (ErrorPtr keyError = crypt.generateFileEncryptionKeyForUsernameIfNeeded(username))
        TVK_LOG_ERROR("Could not make the file key of the user: " + keyError->description());
    crypt.encryptedUsername(username);
    // The answer carries the generation the stored session now has, which may be newer than the
    // one the request was sent under.
    answer(stored->user, nullptr, stored->generation);
}

Result<TVKQuarraAuthManager::Session> TVKQuarraAuthManager::updateSessionInfo(
    const std::string& username, const std::optional<std::string>& password, bool savePassword,
    const Json& response, std::uint64_t generation, bool beginsSession, const Url& url) {
    // Everything is checked before anything is stored: a reply that cannot make a whole session
    // leaves the stored one as it was.
    const Json sessionId = response.value("sessionId", Json());
    // The session id must be a non-empty string. A reply without one stores nothing and gives a
    // default error built from a redacted copy of the response.
    if (!sessionId.is_string() || sessionId.get_ref<const std::string&>().empty())
        return TVKQuarraManager::defaultError(TVKQuarraManager::redactedResponse(response, ""));
    std::vector<TVKQuarraPtr> quarras = quarrasFromResponse(response.value("quarraIds", Json()));
    auto currentId = identifierFromJson(response.value("quarraId", Json()));
    TVKQuarraPtr currentQuarra;
    for (const auto& quarra : quarras) {
        if (currentId && quarra->Id() == *currentId) {
            currentQuarra = quarra;
            break;
        }
    }
    // A quarraId that matches none of the parsed Quarras fails the same way as a missing one.
    if (!currentQuarra)
        return noDefaultQuarraError();
    // A missing or unreadable userId becomes 0 and does not fail the sign-in.
    std::uint64_t userId = identifierFromJson(response.value("userId", Json())).value_or(0);

    auto user = std::make_shared<TVKUserInternal>(username, std::move(quarras),
                                                  std::move(currentQuarra), userId);
    TVKUserInternalPtr before;
    {
        // Held across the checks, the keychain writes, the swap of the user and the archive write,
        // so a logout or clearing cannot fall in between.
        std::lock_guard change(sessionChangeMutex_);
        {
            std::lock_guard lock(mutex_);
            // Checked again under the lock, because a logout may have ended the session after
            // finalizeAuthorization's first check.
            if (sessionFateLocked(generation) == SessionFate::Ended)
                return sessionEndedError(url);
            // Before the keychain changes: a request of the previous user that reads the new
            // session id must find its tenure gone by the time it is sent.
            const bool otherUser = !currentUser_ || currentUser_->username() != username;
            // A Quarra switch of the same user (beginsSession false) keeps its generation. A
            // different username always begins a generation and a tenure. Example: generation 4
            // with user "ann", and "bob" signs in: both become 5, so "ann"'s replies under 4 are
            // Ended.
            if (beginsSession || otherUser)
                beginSessionLocked(otherUser);
            // From here on, `generation` is the one the stored session has, and it is the one
            // returned.
            generation = sessionGeneration_;
        }
        // If the credentials cannot be stored, the method returns before currentUser_ is swapped,
        // so the user is not replaced.
        if (ErrorPtr error = updateAuthCredentials(username, password, savePassword,
                                                   sessionId.get<std::string>())) {
            return error;
        }
        {
            std::lock_guard lock(mutex_);
            before = std::exchange(currentUser_, user);
        }
        // The passcode manager hears of the swap while sessionChangeMutex_ is still held, before
        // the archive is written.
        userReplaced(before, user);
        if (ErrorPtr archiveError =
                TVKQuarraConfigurationManager::sharedInstance().writeUser(*user, username)) {
            // The session works for this run; only the restore after a restart is lost.
            TVK_LOG_ERROR("Could not store the signed-in user: " + archiveError->description());
        }
    }
    accountChanged();
    return Session{std::move(user), generation};
}

ErrorPtr TVKQuarraAuthManager::updateAuthCredentials(const std::string& username,
                                                     const std::optional<std::string>& password,
                                                     bool savePassword,
                                                     const std::string& sessionId) {
    // A password stays only beside the user who typed it and chose to keep it.
    auto stored = KeychainItemStore::getUsername();
    // An unreadable keychain stops the method before anything is written, so no mixed state is
    // left.
    if (!stored)
        return stored.error();
    // An empty optional never equals a name, so a first sign-in counts as another user.
    bool otherUser = *stored != username;
    ErrorPtr error = KeychainItemStore::setUsername(username);
    // The password is kept only when one was given and the caller chose to keep it.
    if (!error && password && savePassword) {
        error = KeychainItemStore::setPassword(*password);
    } else if (!error && (password || otherUser)) {
        error = KeychainItemStore::setPassword("");
    }
    // The session id is written last, after the username and password.
    if (!error)
        error = KeychainItemStore::setSessionId(sessionId);
    if (error) {
        // Half a session (a user name without its session, or the last user's session under the
        // new name) must not stay behind to be taken for a sign-in.
        TVK_LOG_ERROR("Could not store the session: " + error->description());
        if (ErrorPtr resetError = KeychainItemStore::resetAuthData())
            TVK_LOG_ERROR("Could not remove the session: " + resetError->description());
        return error;
    }
    // A freshly stored session id clears the mark that switchCurrentQuarra set on a rejection.
    sessionIsInvalid_ = false;
    return nullptr;
}

// Returns an empty list for a non-array. Entries without a usable "id" are skipped; the rest keep
// their order.
std::vector<TVKQuarraPtr> TVKQuarraAuthManager::quarrasFromResponse(const Json& quarraIds) {
    std::vector<TVKQuarraPtr> quarras;
    if (!quarraIds.is_array())
        return quarras;
    for (const Json& entry : quarraIds) {
        auto Id = entry.is_object() ? identifierFromJson(entry.value("id", Json())) : std::nullopt;
        if (Id) {
            quarras.push_back(std::make_shared<TVKQuarra>(*Id, jsonString(entry, "name"),
                                                          jsonString(entry, "url")));
        }
    }
    return quarras;
}

void TVKQuarraAuthManager::authorizeOAuthUser(const std::string& username, const Json& authProfile,
                                              TVKUserHandler handler) {
    std::shared_ptr<PendingSingleSignOn> pending;
    {
        std::lock_guard lock(mutex_);
        // A second sign-on for the same user joins the one in flight, so only one authorization
        // runs. A different user replaces the pending record, and the older flow still answers its
        // own handlers.
        if (singleSignOn_ && singleSignOn_->username == username) {
            singleSignOn_->handlers.push_back(std::move(handler));
            return;
        }
        pending = std::make_shared<PendingSingleSignOn>();
        pending->username = username;
        pending->handlers.push_back(std::move(handler));
        singleSignOn_ = pending;
    }
    // Two retries on an invalid grant, so at most three authorizations are tried.
    authorizeOAuthUser(username, authProfile, 2,
                       [this, pending](const TVKUserInternalPtr& user, const ErrorPtr& error) {
                           std::vector<TVKUserHandler> handlers;
                           {
                               std::lock_guard lock(mutex_);
                               // Cleared only if no newer record has replaced this one. The
                               // handlers are moved out under the lock and called outside it.
                               if (singleSignOn_ == pending)
                                   singleSignOn_ = nullptr;
                               handlers = std::move(pending->handlers);
                           }
                           for (const TVKUserHandler& waiting : handlers)
                               call(waiting, user, error);
                       });
}

void TVKQuarraAuthManager::authorizeOAuthUser(const std::string& username, const Json& authProfile,
                                              unsigned long numRetries, TVKUserHandler handler) {
    TVKOAuthManager::sharedInstance().authorizeUserWithProfile(
        authProfile, username,
        [this, username, authProfile, numRetries, generation = sessionGeneration(),
         handler = std::move(handler)](const Json& reply, const ErrorPtr& error) {
            if (error && error->is(SSOOAuthTokenErrorDomain, SSOOAuthErrorInvalidGrant) &&
                numRetries > 0) {
                authorizeOAuthUser(username, authProfile, numRetries - 1, handler);
                return;
            }
            // Single sign-on keeps no password and always begins a session, like a password
            // sign-in.
            finalizeAuthorization(reply, error, username, std::nullopt, false, generation, true,
                                  withoutGeneration(handler));
        });
}

bool TVKQuarraAuthManager::resumeOAuthFlowWithURL(const Url& url) {
    return TVKOAuthManager::sharedInstance().resumeOAuthFlowWithURL(url);
}

bool TVKQuarraAuthManager::isShowingLoginView() const {
    return shownLoginView() != nullptr;
}

// The sign-in screen counts as shown only when it is the key window's root controller; one
// presented elsewhere is not found.
std::shared_ptr<TVKLoginViewController> TVKQuarraAuthManager::shownLoginView() const {
    auto window = ui::Application::shared().keyWindow();
    return window ? std::dynamic_pointer_cast<TVKLoginViewController>(window->rootViewController())
                  : nullptr;
}

// --- Quarras, session and logout

void TVKQuarraAuthManager::loginToQuarraServer(TVKQuarraPtr quarra, bool forceRefreshSession,
                                               std::uint64_t generation, SessionHandler handler) {
    auto session = currentSession();
    // An ended session's caller gets the ended error without a URL, and nothing is requested.
    if (sessionFate(generation) == SessionFate::Ended) {
        if (handler)
            handler(nullptr, sessionEndedError(), generation);
        return;
    }
    // Nobody is signed in, so a sign-in comes first. The switch then runs under the generation of
    // whoever signed in.
    if (!session.user) {
        authenticateWithHandler(
            [this, quarra = std::move(quarra), generation, handler = std::move(handler)](
                const TVKUserInternalPtr& user, const ErrorPtr& error) {
                if (error) {
                    if (handler)
                        handler(nullptr, error, generation);
                    return;
                }
                // Nobody was signed in: whoever signed in now carries the work on.
                auto now = currentSession();
                if (quarra && !isCurrentQuarra(now.user, quarra->Id())) {
                    switchCurrentQuarra(quarra, kSwitchRetries, now.generation, handler);
                } else if (handler) {
                    handler(user, nullptr, now.generation);
                }
            });
        return;
    }
    // Already on the requested Quarra and no refresh forced: the answer comes at once, with no
    // request. A null `quarra` always goes on to the switch.
    if (!forceRefreshSession && quarra && isCurrentQuarra(session.user, quarra->Id())) {
        if (handler)
            handler(session.user, nullptr, session.generation);
        return;
    }
    // The caller's generation is passed along, not the current one, so a session that was renewed
    // meanwhile is still accepted.
    switchCurrentQuarra(std::move(quarra), kSwitchRetries, generation, std::move(handler));
}

void TVKQuarraAuthManager::switchCurrentQuarra(TVKQuarraPtr quarra, unsigned long numRetries,
                                               std::uint64_t generation, SessionHandler handler) {
    // `handler` is captured by reference, so this is used only on the synchronous early exits
    // below.
    auto answer = [&handler, generation](const TVKUserInternalPtr& user, const ErrorPtr& error) {
        if (handler)
            handler(user, error, generation);
    };
    // A null `quarra` asks for Id 0, which quarraWithId looks up among the user's Quarras like any
    // other Id.
    const std::uint64_t targetId = quarra ? quarra->Id() : 0;
    if (sessionFate(generation) == SessionFate::Ended) {
        answer(nullptr, sessionEndedError());
        return;
    }
    // Each rejection, retry or re-sign-in lowers numRetries. Example: from kSwitchRetries 3, three
    // rejections in a row reach 0 and end with the unavailable error, with the user still signed
    // in.
    if (numRetries == 0) {
        answer(currentUser(), quarraUnavailableErrorForQuarraId(targetId));
        return;
    }
    auto stored = KeychainItemStore::getSessionId();
    if (!stored) {
        // The session may well be there: the user stays signed in and the caller hears why.
        answer(currentUser(), stored.error());
        return;
    }
    std::optional<std::string> sessionId = std::move(*stored);
    // Read after the session id, which a sign-in stores only after its generation began: a
    // rejection of this id is of this session or of an older one.
    const std::uint64_t sentUnder = sessionGeneration();
    // No stored session at all while the code runs: the user is logged out and asked to
    // authenticate.
    if (!sessionId) {
        auto user = currentUser();
        TVK_LOG_ERROR("Unexpected nil sessionId for username:" +
                      (user ? user->username() : std::string("(null)")));
        if (ErrorPtr logoutError = logout())
            TVK_LOG_ERROR("Could not log out: " + logoutError->description());
        answer(nullptr, authenticationRequiredError());
        return;
    }
    auto found = quarraWithId(targetId);
    if (!found) {
        answer(currentUser(), found.error());
        return;
    }
    TVKQuarraPtr target = *found;
    // A session already known to be refused is not sent again; the user signs in first.
    if (sessionIsInvalid_) {
        reauthenticateAndSwitch(std::move(quarra), numRetries, generation, std::move(handler));
        return;
    }
    auto user = currentUser();
    std::string username;
    // Without a user in memory, the stored username is used; an empty optional becomes an empty
    // name.
    if (user) {
        username = user->username();
    } else {
        auto storedName = KeychainItemStore::getUsername();
        if (!storedName) {
            answer(nullptr, storedName.error());
            return;
        }
        username = storedName->value_or("");
    }
    // The session id goes as the password, form-encoded, to the target Quarra's "auth" endpoint.
    TVKQuarraManager::sharedInstance().requestQuarraEndpointInternal(
        "auth", target, TVKQuarraRequestMethodPOST,
        {{"username", username}, {"password", *sessionId}}, TVKQuarraParameterEncodingFormURL,
        [this, quarra = std::move(quarra), targetId, numRetries, generation, sentUnder,
         handler = std::move(handler), username,
         url = Url::parse(TVKQuarraManager::urlForQuarraEndpoint(
                              "auth", TVKQuarraManager::quarraDNS(*target)))
                   .value_or(Url())](const Json& response, const ErrorPtr& requestError) {
            // beginsSession false: a switch of the same user keeps the generation, and
            // updateSessionInfo begins a new one only when the reply names another user.
            finalizeAuthorization(
                response, requestError, username, std::nullopt, false, generation, false,
                [this, quarra, targetId, numRetries, sentUnder, handler](
                    const TVKUserInternalPtr& user, const ErrorPtr& error,
                    std::uint64_t generation) {
                    if (isSessionRejection(error)) {
                        // The user signed in again since the exchange went out: the new session
                        // is tried, with no second sign-in.
                        if (sessionFate(sentUnder) == SessionFate::Renewed) {
                            switchCurrentQuarra(quarra, numRetries - 1, generation, handler);
                            return;
                        }
                        // Otherwise the session is marked refused, so later switches skip the
                        // exchange until a sign-in stores a new one.
                        sessionIsInvalid_ = true;
                        reauthenticateAndSwitch(quarra, numRetries, generation, handler);
                        return;
                    }
                    if (!handler)
                        return;
                    // A successful reply that left the user on another Quarra still gives the
                    // user, but with the unavailable error for the Id asked for.
                    if (!error && !isCurrentQuarra(user, targetId)) {
                        // The Quarra signed the user in elsewhere: not the one asked for.
                        handler(user, quarraUnavailableErrorForQuarraId(targetId), generation);
                        return;
                    }
                    handler(user, error, generation);
                },
                url);
        },
        generation);
}

// Asks for a sign-in, then goes on with whatever session it produced, or stops when that session
// has ended.
void TVKQuarraAuthManager::reauthenticateAndSwitch(TVKQuarraPtr quarra, unsigned long numRetries,
                                                   std::uint64_t generation,
                                                   SessionHandler handler) {
    const std::uint64_t targetId = quarra ? quarra->Id() : 0;
    authenticateWithHandler(
        [this, quarra = std::move(quarra), targetId, numRetries, generation,
         handler = std::move(handler)](const TVKUserInternalPtr& user, const ErrorPtr& error) {
            if (error) {
                if (handler)
                    handler(user, error, generation);
                return;
            }
            // The sign-in the user just made carries the work on, unless it signed in someone else.
            auto now = currentSession();
            // A failed check of the session or no user after the sign-in both answer with the
            // ended error.
            if (!now.user || sessionFate(generation) == SessionFate::Ended) {
                if (handler)
                    handler(nullptr, sessionEndedError(), generation);
            } else if (isCurrentQuarra(now.user, targetId)) {
                if (handler)
                    handler(user, nullptr, now.generation);
            } else {
                // Continues under the new generation with one fewer retry. Example: entered with
                // 3, this switch gets 2.
                switchCurrentQuarra(quarra, numRetries - 1, now.generation, handler);
            }
        });
}

// Searches only the signed-in user's Quarras. With nobody signed in, or an Id they lack, it gives
// the insufficient-access error.
Result<TVKQuarraPtr> TVKQuarraAuthManager::quarraWithId(std::uint64_t Id) const {
    if (auto user = currentUser()) {
        for (const auto& quarra : user->quarras()) {
            if (quarra->Id() == Id)
                return quarra;
        }
    }
    return Error::make(TVKAuthorizationErrorDomain, TVKAuthorizationInsufficientAccessErrorCode,
                       sdkText("Could not switch quarras: Insufficient access"));
}

ErrorPtr TVKQuarraAuthManager::quarraUnavailableErrorForQuarraId(std::uint64_t Id) {
    return Error::make(
        TVKQuarraErrorDomain, TVKQuarraUnavailableErrorCode,
        Json{{LocalizedDescriptionKey, sdkText("The selected quarra is unavailable")},
             {TVKQuarraRequestedQuarraIDKey, Id}});
}

void TVKQuarraAuthManager::isRemotelyAuthenticatedWithHandler(RemoteAuthenticationHandler handler) {
    auto user = currentUser();
    // Nobody signed in: false, with no user and no error, and nothing is sent.
    if (!user) {
        if (handler)
            handler(false, nullptr, nullptr);
        return;
    }
    TVKQuarraManager::sharedInstance().requestQuarraEndpointInternal(
        "objects/users/me", user->currentQuarra(), TVKQuarraRequestMethodGET,
        {{"exclude_app_licensing", "true"}, {"exclude_quarra_membership", "true"}},
        TVKQuarraParameterEncodingFormURL,
        [this, handler = std::move(handler)](const Json&, const ErrorPtr& error) {
            if (!handler)
                return;
            // A refused session answers false with no error, so callers see it as "not signed in"
            // rather than as a failure. Other errors come with false and the error.
            bool rejected = error && error->is(TVKAuthorizationErrorDomain,
                                               TVKAuthorizationInvalidSessionErrorCode);
            // The user reported is the one signed in when the reply arrives.
            handler(!error, currentUser(), rejected ? nullptr : error);
        });
}

void TVKQuarraAuthManager::refreshUserWithHandler(TVKUserHandler handler) {
    if (!currentUser()) {
        call(handler, nullptr, authenticationRequiredError());
        return;
    }
    isRemotelyAuthenticatedWithHandler(
        [this, handler = std::move(handler)](bool authenticated, const TVKUserInternalPtr& user,
                                             const ErrorPtr& error) {
            // Keychain errors pass straight through, without a sign-in screen.
            if (error && error->domain() == KeychainErrorDomain) {
                // The session could not be read: no reason to ask the user to sign in again.
                call(handler, user, error);
            } else if (authenticated && user) {
                auto sessionId = KeychainItemStore::getSessionId();
                // An empty optional asks for authentication, while a read error is passed on as it
                // is.
                if (!sessionId || !*sessionId) {
                    // Never an empty secret sent in place of one that could not be read.
                    call(handler, user,
                         sessionId ? authenticationRequiredError() : sessionId.error());
                    return;
                }
                // The live session signs in at the sign-in host; it is no password to keep.
                signInAtAuthServer(user->username(), **sessionId, std::nullopt, false, handler);
            } else {
                // Every other outcome asks for a sign-in, a refused session included.
                authenticateWithHandler(handler);
            }
        });
}

ErrorPtr TVKQuarraAuthManager::logout() {
    // Only one logout runs at a time: a call made while one is in progress does nothing and
    // returns no error.
    if (isLoggingOut_.exchange(true))
        return nullptr;
    TVKUserInternalPtr user;
    ErrorPtr error;
    {
        std::lock_guard change(sessionChangeMutex_);
        user = currentUser();
        // Nobody is signed in, yet leftover credentials are removed. The flag is cleared by hand
        // because this path returns early.
        if (!user) {
            // What an earlier logout could not delete (the keychain was locked) goes now. Nobody
            // is told of a sign-out: there was none.
            error = KeychainItemStore::resetAuthData();
            isLoggingOut_ = false;
            return error;
        }
        // Ended before anything is cancelled: what was on its way finds its session gone, and a
        // sign-in reply already waiting to be applied changes nothing.
        {
            std::lock_guard lock(mutex_);
            // A new generation and tenure begin before anything is cancelled or cleared, so every
            // callback still in flight is judged Ended.
            beginSessionLocked(true);
        }
        TVKQuarraManager::sharedInstance().cancelAllRequests();
        error = clearSessionState();
    }
    // The handler runs after sessionChangeMutex_ is released and the guard is cleared. It receives
    // the user who was signed out.
    isLoggingOut_ = false;
    if (auto handler = logoutHandler())
        handler(user);
    return error;
}

void TVKQuarraAuthManager::setLogoutHandler(LogoutHandler handler) {
    // Stored under mutex_ and copied out by logoutHandler(), so the handler is always called
    // without the lock held.
    std::lock_guard lock(mutex_);
    logoutHandler_ = std::move(handler);
}

TVKQuarraAuthManager::LogoutHandler TVKQuarraAuthManager::logoutHandler() const {
    std::lock_guard lock(mutex_);
    return logoutHandler_;
}

// Clears like a logout but cancels no requests, skips the reentrancy guard and calls no logout
// handler. The new generation comes only from setCurrentUser inside.
ErrorPtr TVKQuarraAuthManager::clearCurrentUser() {
    std::lock_guard change(sessionChangeMutex_);
    return clearSessionState();
}

ErrorPtr TVKQuarraAuthManager::clearSessionState() {
    // Every step is tried whatever the others did; the first failure is the answer.
    ErrorPtr first;
    // Logs each failure and keeps only the first, so later steps still run after an early failure.
    auto keep = [&first](const char* what, ErrorPtr error) {
        if (!error)
            return;
        TVK_LOG_ERROR(std::string("Could not ") + what + " at logout: " + error->description());
        if (!first)
            first = std::move(error);
    };
    if (auto user = currentUser()) {
        // No archive at all (its write had failed) is no failure.
        ErrorPtr error =
            TVKQuarraConfigurationManager::sharedInstance().deleteTransientInfoForUsername(
                user->username());
        // ENOENT means the user's archive was never written, so it is not counted as a failure.
        if (error && !error->is(PosixErrorDomain, ENOENT))
            keep("remove the stored user", std::move(error));
    }
    // The OAuth state goes before the keychain credentials.
    TVKOAuthManager::sharedInstance().clearAuthState();
    keep("remove the session", KeychainItemStore::resetAuthData());
    UserDefaults& defaults = UserDefaults::standard();
    // Removing the stored opt-in withdraws the user's biometric choice for the next user.
    defaults.removeObjectForKey(biometricUserSelectedKey_);
    keep("save the settings", defaults.synchronize());
    // Begins a new generation and tenure and tells the passcode manager that nobody is signed in.
    setCurrentUser(nullptr);
    // Thumbnails are cached by URL alone: the next user must not be shown this user's.
    TVKQuarraManager::clearThumbnailMemoryCache();
    // Nor sent this session's cookies.
    HTTPCookieStorage::removeAllCookies();
    return first;
}

void TVKQuarraAuthManager::invalidateSession() {
    // Only with someone signed in: a fixed value is written over the stored session id. The user
    // and the generation stay as they are, and a failed write is only logged.
    if (currentUser()) {
        syslog(LOG_NOTICE, "Invalidating session");
        if (ErrorPtr error = KeychainItemStore::setSessionId("5038271946"))
            TVK_LOG_ERROR("Could not invalidate the session: " + error->description());
        accountChanged();
    } else {
        syslog(LOG_NOTICE, "Ignoring invalidate session: not logged in");
    }
}

// --- Settings

ErrorPtr TVKQuarraAuthManager::enableBiometricAuthentication(bool enabled) {
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setBool(enabled, biometricEnabledKey_);
    // Turning biometrics on only writes and saves the setting; the opt-in and the kept password
    // are untouched.
    if (enabled)
        return defaults.synchronize();
    // Turning biometrics off withdraws the user's opt-in too, and with it the password that was
    // kept only for biometric sign-in.
    defaults.setBool(false, biometricUserSelectedKey_);
    ErrorPtr error = defaults.synchronize();
    // A password read error is reported too. A stored password is blanked, while an absent one is
    // left alone.
    auto kept = KeychainItemStore::getPassword();
    ErrorPtr passwordError =
        !kept ? kept.error() : (*kept ? KeychainItemStore::setPassword("") : nullptr);
    // A failure to save the defaults takes precedence over a password error.
    return error ? error : passwordError;
}

bool TVKQuarraAuthManager::isBiometricAuthenticationEnabled() const {
    return UserDefaults::standard().boolForKey(biometricEnabledKey_);
}

bool TVKQuarraAuthManager::biometricAuthenticationUserSelected() const {
    // Answered by the sign-in screen's own rule, not by the key this class keeps for the opt-in.
    return TVKLoginViewController::biometricAuthenticationUserSelected();
}

// The lock screen calls below are handed on to the passcode manager's single instance.
bool TVKQuarraAuthManager::showLockScreen() {
    return TVKPasscodeManager::sharedInstance().showLockScreen();
}

bool TVKQuarraAuthManager::isShowingLockScreen() const {
    return TVKPasscodeManager::sharedInstance().isShowingLockScreen();
}

void TVKQuarraAuthManager::setPasscodeDelegate(std::weak_ptr<TVKPasscodeManagerDelegate> delegate) {
    TVKPasscodeManager::sharedInstance().setPasscodeDelegate(std::move(delegate));
}

std::shared_ptr<TVKPasscodeManagerDelegate> TVKQuarraAuthManager::passcodeDelegate() const {
    return TVKPasscodeManager::sharedInstance().passcodeDelegate();
}

void TVKQuarraAuthManager::updateLastAttemptedLoginUsername(const std::string& username) {
    UserDefaults& defaults = UserDefaults::standard();
    // An empty name removes the entry instead of storing an empty string.
    if (username.empty()) {
        defaults.removeObjectForKey(lastAttemptedUsernameKey_);
    } else {
        defaults.setString(username, lastAttemptedUsernameKey_);
    }
    if (ErrorPtr error = defaults.synchronize())
        TVK_LOG_ERROR("Could not save the last user name tried: " + error->description());
    // The logger's account fields are refreshed even when saving the settings failed.
    accountChanged();
}

std::optional<std::string> TVKQuarraAuthManager::lastAttemptedLoginUsername() const {
    // Empty when no name was ever stored or the last one was removed.
    return UserDefaults::standard().stringForKey(lastAttemptedUsernameKey_);
}

}  // namespace quarra
