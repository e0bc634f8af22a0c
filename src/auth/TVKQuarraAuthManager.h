#pragma once
// The session singleton: who is signed in, in which Quarra, with which session. It asks the
// sign-in host how a user signs in, signs in with user name and password, turns every successful
// sign-in reply into stored state (keychain items, the user archive, the user's file key), switches
// Quarras, checks and refreshes the session and logs out. The stored state survives a restart:
// initAuthenticationState() brings the user back.
//
// Call the operations from the main thread; their handlers run on the main queue (some at once,
// as said). currentUser() may be read from any thread: the user is swapped under a lock, so a
// reader holds either the old or the new record, never a torn one.
//
// Every sign-in (password, single sign-on, refresh, re-authentication, restore) begins a session
// with a generation of its own; a Quarra switch carries the session on under the generation it
// has. The sessions of one user between two changes of user (a logout, another user's sign-in)
// make one tenure. Work notes the generation it was begun under and asks sessionFate() what became
// of it: within the tenure it goes on, across a renewal too; once the tenure has ended its reply
// changes nothing (no user, no keychain item, no current Quarra) and its handler hears
// sessionEndedError().
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/TVKUserInternal.h"
#include "quarra/Error.h"
#include "quarra/Json.h"
#include "quarra/Url.h"
#include "quarra/Result.h"

namespace quarra {

// How a user signs in, as discovery answers it.
enum TVKAuthType : long {
    TVKAuthTypeUnknown = 0,  // always comes with an error
    TVKAuthTypePassword = 1,
    TVKAuthTypeSingleSignOn = 2,
};

using TVKUserHandler = std::function<void(const TVKUserInternalPtr& user, const ErrorPtr& error)>;

class TVKPasscodeManagerDelegate;
class TVKLoginViewController;

class TVKQuarraAuthManager {
  public:
    using AuthTypeHandler = std::function<void(long type, const Json& profile, const ErrorPtr&)>;
    using RemoteAuthenticationHandler =
        std::function<void(bool authenticated, const TVKUserInternalPtr& user, const ErrorPtr&)>;
    using LogoutHandler = std::function<void(const TVKUserPtr& user)>;

    static TVKQuarraAuthManager& sharedInstance();

    TVKQuarraAuthManager(const TVKQuarraAuthManager&) = delete;
    TVKQuarraAuthManager& operator=(const TVKQuarraAuthManager&) = delete;

    // Start-up: biometric unlock enabled when the device offers biometry and the managed
    // configuration shows it (off otherwise), then the user named in the keychain restored from
    // that user's archive, when there is one.
    void initAuthenticationState();

    // The signed-in user, null when nobody is signed in.
    TVKUserInternalPtr currentUser() const;
    // Sign-in, restore and logout replace the user; the replacement begins a new session, and a
    // new tenure unless the user stays the same.
    void setCurrentUser(TVKUserInternalPtr user);

    // The signed-in user (null: nobody) and the generation of that session, read together.
    struct Session {
        TVKUserInternalPtr user;
        std::uint64_t generation = 0;
    };
    Session currentSession() const;
    std::uint64_t sessionGeneration() const;
    // What became of the session of `generation`: the one rule for every piece of work begun under
    // a session (a call, a transfer, a sign-in, a switch, a thumbnail).
    enum class SessionFate {
        Current,  // still the session signed in
        Renewed,  // the same user signed in again since: the work goes on under the new session
        Ended,    // a logout or another user's sign-in came since: the work is cancelled
    };
    SessionFate sessionFate(std::uint64_t generation) const;
    // URLErrorDomain -999, as for any cancelled request: the tenure the work was begun under has
    // ended (a logout, or another user's sign-in) before it could send or apply its result.
    static ErrorPtr sessionEndedError(const Url& url = Url());
    // The handler of work begun under a session, with the generation it ended under: the one it
    // was begun under, or that of the sign-in it had to wait for.
    using SessionHandler = std::function<void(const TVKUserInternalPtr& user, const ErrorPtr& error,
                                              std::uint64_t generation)>;
    // The stored session id as the keychain holds it now; the keychain is read again only after it
    // has changed, so this is cheap enough for every request. nullopt when none is stored, an
    // error when the keychain could not be read (never an empty secret).
    Result<std::optional<std::string>> sessionId() const;

    // Host name of the sign-in server (with ":port" when not the default); initially the SDK
    // bundle's "com.tovik.QuarraUrl".
    std::string authDNS() const;
    void setAuthDNS(std::string authDNS);

    // --- Signing in

    // Makes sure somebody is signed in. With nobody signed in, or a user who signs in with a
    // password, the sign-in screen takes the key window's root place and the handler hears its
    // outcome. Without a key window no screen can ask: the handler receives
    // TVKAuthorizationErrorDomain -20 "The operation requires the user to authenticate". A
    // single-sign-on user signs in again through the provider (authorizeOAuthUser). Errors of
    // discovery reach the handler with the current user. While the sign-in screen is on show
    // the handler waits for it and hears its outcome. The handler is called once, on the main
    // queue.
    void authenticateWithHandler(TVKUserHandler handler);
    // Ends the sign-in in progress: the browser step of single sign-on and the sign-in screen.
    // Their handlers, and every request that waits on them, get TVKAuthorizationErrorDomain -5.
    void cancelSignIn();

    // Discovery: asks the sign-in host how `username` signs in. The handler receives (type,
    // profile or null, error) asynchronously on the main queue; an unusable reply is
    // TVKAuthorizationErrorDomain -6 with the reply under TVKInvalidServerResponseKey.
    void checkAuthTypeForUsername(const std::string& username, AuthTypeHandler handler);
    static long authTypeFromResponse(const Json& response);
    // The first single-sign-on profile with "as_metadata"; null when none (or a password user).
    static Json oauthProfileFromResponse(const Json& response);

    // Password sign-in at the sign-in host. The password is kept in the keychain only when
    // `savePassword` and the user chose biometric unlock; otherwise a password kept earlier is
    // deleted. A failure leaves the signed-in user and the stored state as they were.
    void loginToAuthServerWithUsername(const std::string& username, const std::string& password,
                                       TVKUserHandler handler);
    void loginToAuthServerWithUsername(const std::string& username, const std::string& password,
                                       bool savePassword, TVKUserHandler handler);
    // The "auth/api" reply in the shape of a Quarra's "auth" reply ("sessionId", "quarraIds",
    // "quarraId"); a reply that is no success is returned as it is.
    static Json authServerResponseToQuarraServerResponse(const Json& response);

    // The common end of every sign-in and switch, begun under the session of `generation`
    // (`beginsSession`: a sign-in of its own, false for a Quarra switch): with `authError`,
    // handler(null, error) and nothing stored; once that session's tenure has ended,
    // sessionEndedError(url) and nothing stored (`url`: the endpoint that gave the reply, without
    // its query; empty for a reply the OpenID sign-in relays, whose endpoint it keeps). A reply
    // that names no usable current Quarra is TVKQuarraErrorDomain -13 and logs the user out.
    // Otherwise the session is stored, the user's file key made when missing and
    // handler(currentUser, null, the generation now current) called.
    void finalizeAuthorization(const Json& response, const ErrorPtr& authError,
                               const std::string& username,
                               const std::optional<std::string>& password, bool savePassword,
                               std::uint64_t generation, bool beginsSession,
                               const SessionHandler& handler, const Url& url = Url());
    // Stores the session of a Quarra reply and makes its user the current one, with the generation
    // it is current under. Nothing is stored, and the -13 error returned, when the reply names no
    // current Quarra among its Quarras; nor, with sessionEndedError(url), once the tenure of
    // `generation` has ended. A keychain that refuses the session gives its error, and no user is
    // made current.
    Result<Session> updateSessionInfo(const std::string& username,
                                      const std::optional<std::string>& password, bool savePassword,
                                      const Json& response, std::uint64_t generation,
                                      bool beginsSession, const Url& url = Url());
    // Null once the user name, password choice and session are all stored; otherwise the
    // keychain's error, and none of them is left stored.
    [[nodiscard]] ErrorPtr updateAuthCredentials(const std::string& username,
                                                 const std::optional<std::string>& password,
                                                 bool savePassword, const std::string& sessionId);
    // One Quarra per entry of "quarraIds" ("id", "name", "url"), in order; entries without a
    // usable id are left out.
    static std::vector<TVKQuarraPtr> quarrasFromResponse(const Json& quarraIds);

    // Single sign-on through the profile's identity provider (TVKOAuthManager), then the session
    // stored like any sign-in. A refresh token the provider no longer accepts starts the sign-in
    // again, at most `numRetries` times (2 without a count). The handler is called once. Without a
    // count, a call for the user whose sign-in is running joins it and hears its outcome.
    void authorizeOAuthUser(const std::string& username, const Json& authProfile,
                            TVKUserHandler handler);
    void authorizeOAuthUser(const std::string& username, const Json& authProfile,
                            unsigned long numRetries, TVKUserHandler handler);
    // Hands a redirect URL to a pending single sign-on; false: not the SDK's URL.
    bool resumeOAuthFlowWithURL(const Url& url);
    // Whether the sign-in screen is the key window's root view controller.
    bool isShowingLoginView() const;

    // --- Quarras, session and logout

    // Makes `quarra` the current Quarra with a valid session, for work begun under the session of
    // `generation`. Without `forceRefreshSession` a request for the current Quarra answers at once;
    // otherwise the Quarra's "auth" exchange runs. Once that session's tenure has ended the handler
    // hears sessionEndedError() and nothing is sent or stored. A sign-in the user makes on the way
    // (nobody was signed in, or the Quarra rejected the session) carries the work on under its own
    // generation, unless it signed in another user.
    void loginToQuarraServer(TVKQuarraPtr quarra, bool forceRefreshSession,
                             std::uint64_t generation, SessionHandler handler);
    // Signs in to `quarra` with the current session, for work begun under `generation`;
    // `numRetries` bounds the re-authentications and renewed tries that leave another Quarra
    // current (0 answers -13 at once).
    void switchCurrentQuarra(TVKQuarraPtr quarra, unsigned long numRetries,
                             std::uint64_t generation, SessionHandler handler);
    // The signed-in user's Quarra with that id; null (and, when asked, the -3 error) when none.
    Result<TVKQuarraPtr> quarraWithId(std::uint64_t Id) const;
    // TVKQuarraErrorDomain -13 "The selected quarra is unavailable" naming the id under
    // TVKQuarraRequestedQuarraIDKey.
    static ErrorPtr quarraUnavailableErrorForQuarraId(std::uint64_t Id);
    // Asks the current Quarra whether the session is alive. A rejected session answers
    // (false, user, null); other failures keep their error. Nobody signed in: (false, null, null)
    // at once.
    void isRemotelyAuthenticatedWithHandler(RemoteAuthenticationHandler handler);
    // A fresh session, Quarra list and default Quarra from the sign-in host while the session is
    // alive; otherwise the user is asked to authenticate.
    void refreshUserWithHandler(TVKUserHandler handler);

    // Cancels every request, deletes the session state (the user's passcode, file key, folders
    // and caches stay) and calls the logout handler with the user that was signed in. Does nothing
    // while a logout is already running. The user is signed out of this process either way; the
    // error says what could not be deleted (a locked keychain keeps the session and any kept
    // password). With nobody signed in it only deletes such leftovers, so a logout that failed is
    // finished by calling it again once the keychain answers.
    [[nodiscard]] ErrorPtr logout();
    void setLogoutHandler(LogoutHandler handler);
    LogoutHandler logoutHandler() const;
    // Deletes what it can of the session state and forgets the user; the first failure.
    [[nodiscard]] ErrorPtr clearCurrentUser();
    // Stores a session id the server will reject (a test aid for hosts); only when signed in.
    void invalidateSession();

    bool sessionIsInvalid() const { return sessionIsInvalid_; }
    bool isLoggingOut() const { return isLoggingOut_; }

    // --- Settings

    // Off also withdraws the user's opt-in and deletes the password kept for biometric sign-in;
    // the error says what could not be stored or deleted.
    [[nodiscard]] ErrorPtr enableBiometricAuthentication(bool enabled);
    bool isBiometricAuthenticationEnabled() const;
    // Whether the user chose, on the sign-in screen, to unlock with biometrics.
    bool biometricAuthenticationUserSelected() const;
    // --- The application passcode (answered by the passcode manager)

    bool showLockScreen();
    bool isShowingLockScreen() const;
    void setPasscodeDelegate(std::weak_ptr<TVKPasscodeManagerDelegate> delegate);
    std::shared_ptr<TVKPasscodeManagerDelegate> passcodeDelegate() const;

    // Stores the name last typed on the sign-in screen; an empty name removes it.
    void updateLastAttemptedLoginUsername(const std::string& username);
    std::optional<std::string> lastAttemptedLoginUsername() const;

    const std::string& userDefaultsBiometricAuthenticationUserSelectedKey() const {
        return biometricUserSelectedKey_;
    }
    const std::string& userDefaultsBiometricAuthenticationEnabledKey() const {
        return biometricEnabledKey_;
    }
    const std::string& userDefaultsLastAttemptedLoginUsernameKey() const {
        return lastAttemptedUsernameKey_;
    }

  private:
    TVKQuarraAuthManager();
    // The sign-in screen when it is the key window's root view controller.
    std::shared_ptr<TVKLoginViewController> shownLoginView() const;

    // The sign-in screen with `handler`; -20 when there is no window to show it in.
    void presentLoginView(TVKUserHandler handler, TVKUserInternalPtr user);
    // The user must sign in again and no screen can ask: -20 on the main queue.
    static void requireAuthentication(TVKUserHandler handler, TVKUserInternalPtr user);
    // Posts "auth/api" with `secret` and finalises with `password` as the one to keep or drop.
    void signInAtAuthServer(const std::string& username, const std::string& secret,
                            std::optional<std::string> password, bool savePassword,
                            TVKUserHandler handler);
    // Re-authentication inside a switch, then the switch again with one retry less.
    // REQUIRES: numRetries > 0.
    void reauthenticateAndSwitch(TVKQuarraPtr quarra, unsigned long numRetries,
                                 std::uint64_t generation, SessionHandler handler);
    // REQUIRES: mutex_ held.
    SessionFate sessionFateLocked(std::uint64_t generation) const;
    // A new session, and a new tenure when `otherUser`. REQUIRES: mutex_ held.
    void beginSessionLocked(bool otherUser);
    // Tells the log what its lines say of the account now.
    static void accountChanged();
    // Deletes the session state and forgets the user. REQUIRES: sessionChangeMutex_ held.
    [[nodiscard]] ErrorPtr clearSessionState();

    // A single sign-on in progress and the handlers that wait for it.
    struct PendingSingleSignOn {
        std::string username;
        std::vector<TVKUserHandler> handlers;
    };

    // The user named in the keychain, from that user's archive; read again once a keychain that
    // could not be read answers.
    void restoreStoredUser();

    std::string biometricUserSelectedKey_;
    std::string biometricEnabledKey_;
    std::string lastAttemptedUsernameKey_;
    std::atomic<bool> sessionIsInvalid_{false};
    std::atomic<bool> isLoggingOut_{false};

    // Held while a session is stored and while a logout runs, so that neither sees half of the
    // other. Never held by the sending of a request.
    std::mutex sessionChangeMutex_;
    mutable std::mutex mutex_;
    std::string authDNS_;
    TVKUserInternalPtr currentUser_;
    std::uint64_t sessionGeneration_ = 0;
    // The generation the present tenure began with.
    std::uint64_t tenureBegan_ = 0;
    LogoutHandler logoutHandler_;
    std::shared_ptr<PendingSingleSignOn> singleSignOn_;
};

}  // namespace quarra
