#pragma once
// Single sign-on for the session manager. From the authentication profile that discovery returned
// for a user it builds an OpenID Connect authorization-code request with PKCE, lets an external
// user agent show the identity provider's pages, takes the redirect back, keeps the resulting
// authorization state in the keychain and trades the ID token (the access token when the provider
// issued none) for a Quarra session. A stored state of the same user skips the browser and goes
// straight to the exchange, refreshing the tokens first when they are stale.
//
// The stored state belongs to the user who signed in with it: another user name never reuses it.
// Handlers are called exactly once, on the main queue. Safe to call from any thread. One sign-in at
// a time: a new one ends the one before at whatever step it is (its browser step, its provider
// request, its session exchange), whose request is cancelled, whose handler hears the cancel error
// at once, and of which nothing is stored afterwards. A browser step that is not finished within
// the time limit ends with the cancel error too, so a person who closes the tab never leaves a
// sign-in (and its listener) behind.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quarra/Error.h"
#include "quarra/Json.h"
#include "quarra/URLSessionTask.h"
#include "quarra/Url.h"
#include "sso/SSOAuthState.h"
#include "sso/SSOAuthorizationFlowSessionImplementation.h"
#include "sso/SSOExternalUserAgent.h"

namespace quarra {

class TVKOAuthManager {
  public:
    // The exchange reply (the server's sign-in reply), or the error.
    using Handler = std::function<void(const Json& reply, const ErrorPtr& error)>;
    // Makes the agent of one flow.
    using UserAgentFactory = std::function<std::shared_ptr<SSOExternalUserAgent>()>;

    // Made on first use: reads the host's configuration, then the stored state.
    static TVKOAuthManager& sharedInstance();
    TVKOAuthManager(const TVKOAuthManager&) = delete;
    TVKOAuthManager& operator=(const TVKOAuthManager&) = delete;

    // The host's "com.tovik.oauth.client_id" and "com.tovik.oauth.redirect_uri".
    void initConfig();
    // The stored state, when the keychain holds one that reads back; a stored state that does not
    // is deleted.
    void loadState();

    std::optional<std::string> clientId() const;
    std::optional<Url> redirectURL() const;
    std::shared_ptr<SSOAuthState> authState() const;
    // The user the state belongs to.
    std::optional<std::string> authStateUsername() const;
    // The flow that waits for its redirect; null when none, also once a flow has ended.
    std::shared_ptr<SSOAuthorizationFlowSession> currentAuthorizationFlow() const;

    // How long later sign-ins may take up to their tokens (the browser step, then the provider's
    // token request, or the refresh of stored tokens); five minutes unless set. A sign-in it ends
    // gets the cancel error, with URLErrorTimedOut beneath when it ended a provider request. A
    // limit that is not positive is refused with TVKAuthorizationErrorDomain -6, and the one
    // before stays.
    [[nodiscard]] ErrorPtr setAuthorizationTimeLimit(std::chrono::milliseconds limit);
    std::chrono::milliseconds authorizationTimeLimit() const;
    // Ends the waiting browser step and the provider requests on their way or about to be made:
    // the sign-in's handler gets the cancel error (TVKAuthorizationErrorDomain -5). Nothing when
    // none waits.
    void cancelAuthorization();

    // The agent of later flows; by default the desktop's browser (SSOExternalUserAgentLinux).
    void setExternalUserAgentFactory(UserAgentFactory factory);

    // Signs `username` in through the profile's provider ("as_metadata") and exchanges the token at
    // its "quarra_session_endpoint". Invalid metadata clears the stored state and reaches the
    // handler before this returns, as does a session endpoint that is neither https nor http to a
    // loopback address (general error -2, SSOAuthorizationService::insecureEndpointError); a
    // provider endpoint of that kind fails the sign-in with that error before the browser opens. A
    // cancelled browser step is TVKAuthorizationErrorDomain -5.
    void authorizeUserWithProfile(const Json& profile, const std::string& username,
                                  Handler handler);
    // Hands a redirect to the waiting flow; true when it was the flow's (the flow is then
    // forgotten), false for any other URL or when no flow waits.
    bool resumeOAuthFlowWithURL(const Url& url);

    // The exchange of the stored state's token, with up to two resends after an expired-token
    // answer, each after a refresh. Any failure but a cancel clears the stored state.
    void exchangeTokenForSession(const std::string& endpoint, Handler handler);
    void exchangeTokenForSession(const std::string& endpoint, unsigned long numRetries,
                                 Handler handler);

    // Keeps the state in memory and in the keychain, as `username`'s.
    void saveAuthState(std::shared_ptr<SSOAuthState> state, const std::string& username);
    // Forgets the state in memory and deletes the keychain item.
    void clearAuthState();

    // A cancelled browser step becomes TVKAuthorizationErrorDomain -5 with the error beneath;
    // anything else stays as it is.
    static ErrorPtr sdkErrorForOAuthError(const ErrorPtr& error);
    // Whether the host's "CFBundleURLTypes" register `scheme` (letter case ignored).
    static bool appBundleHasURIScheme(const std::string& scheme);

  private:
    TVKOAuthManager();
    // One sign-in, from its start to its handler. Its fields are guarded by mutex_.
    struct SignIn {
        std::uint64_t generation = 0;
        std::chrono::milliseconds limit{0};
        // The host's; taken by whatever ends the sign-in first (its own outcome, a newer sign-in).
        Handler handler;
        // Its handler has been taken: nothing more of it is sent, stored or told.
        bool ended = false;
        // It has its tokens, or failed to get them: its time limit no longer applies.
        bool pastTokens = false;
        // Its time limit ended its provider requests.
        bool timedOut = false;
        // Its session exchange, once made, for a newer sign-in to cancel.
        URLSessionTaskPtr exchange;
    };
    void presentFlow(const SSOAuthorizationRequest& request,
                     std::shared_ptr<SSOExternalUserAgent> agent, const std::string& username,
                     const std::string& endpoint, std::shared_ptr<SignIn> signIn);
    // Starts a sign-in and its time limit, which ends its provider requests (those on their way
    // and those about to be made) unless it is past its tokens by then, was cancelled or another
    // sign-in began. The sign-in before, if it has not ended, ends here: its waiting browser step,
    // its provider requests and its session exchange are cancelled, and its handler hears the
    // cancel error.
    std::shared_ptr<SignIn> beginSignIn(Handler handler);
    // Marks `signIn` past its tokens; returns the error its handler gets (the time-out, when its
    // time limit cancelled its request).
    ErrorPtr reachTokens(SignIn& signIn, ErrorPtr error);
    // Hands the outcome to the handler, unless the sign-in has ended already.
    void finishSignIn(const std::shared_ptr<SignIn>& signIn, const Json& reply,
                      const ErrorPtr& error);
    // Whether `signIn` (none: a call outside any sign-in) has not ended.
    bool isLive(const SignIn* signIn) const;
    // Refreshes `state`'s tokens when stale and exchanges them at `endpoint`, on behalf of
    // `signIn` (may be null): once that has ended nothing more is sent, stored or told.
    void exchange(std::shared_ptr<SignIn> signIn, std::shared_ptr<SSOAuthState> state,
                  std::string username, std::string endpoint, unsigned long numRetries,
                  Handler handler);
    // saveAuthState for `signIn` (may be null); nothing once it has ended. False then.
    bool storeAuthState(const SignIn* signIn, std::shared_ptr<SSOAuthState> state,
                        const std::string& username);
    // Forgets the state (only `state` when given) unless `signIn` has ended.
    void forgetAuthState(const std::shared_ptr<SSOAuthState>* state, const SignIn* signIn);

    mutable std::mutex mutex_;
    // Held (before mutex_) across a change of the stored state and its keychain write, so that
    // the keychain's order is that of the changes: a sign-in that ends while its state is being
    // written is written before the newer one.
    std::mutex storeMutex_;
    std::optional<std::string> clientId_;
    std::optional<Url> redirectURL_;
    std::shared_ptr<SSOAuthorizationFlowSessionImplementation> currentAuthorizationFlow_;
    // Counts presented flows, so that a flow's end forgets only itself.
    std::uint64_t flowGeneration_ = 0;
    // Counts sign-ins, so that a time limit ends only its own sign-in.
    std::uint64_t signInGeneration_ = 0;
    // The last sign-in begun; a newer one ends it.
    std::shared_ptr<SignIn> currentSignIn_;
    // The last sign-in the host's cancel ended.
    std::uint64_t cancelledSignIn_ = 0;
    std::chrono::milliseconds authorizationTimeLimit_ = std::chrono::minutes(5);
    std::shared_ptr<SSOAuthState> authState_;
    std::optional<std::string> authStateUsername_;
    UserAgentFactory agentFactory_;
};

}  // namespace quarra
