/*
 * Runs single sign-on for a user: a sign-in either reuses a stored authorization state of the same
 * user or presents a provider authorization flow in an external user agent, and then trades the
 * resulting token at a session endpoint. Each sign-in is a shared SignIn record stamped with a
 * generation number. beginSignIn ends the one before, and the callbacks check isLive, ended or a
 * generation under mutex_ before they send, store or tell anything. Two timers bound a sign-in:
 * one cancels provider requests until reachTokens marks it past its tokens, and the other cancels
 * the waiting browser flow. The state lives in authState_ and in the keychain item store, which
 * storeAuthState and forgetAuthState change together while holding storeMutex_, taken before
 * mutex_.
 */
#include "auth/TVKOAuthManager.h"

#include <strings.h>

#include "auth/KeychainItemStore.h"
#include "core/TVKQuarraManager.h"
#include "log/TVKQuarraLoggerInternal.h"
#include "platform/KeyedArchiver.h"
#include "quarra/Bundle.h"
#include "quarra/Dispatch.h"
#include "quarra/Result.h"
#include "quarra/TVKErrors.h"
#include "sso/SSOAuthorizationService.h"
#include "sso/SSOErrorUtilities.h"
#include "sso/SSOExternalUserAgentLinux.h"
#include "sso/SSOServiceDiscovery.h"
#include "sso/SSOURLSessionProvider.h"

namespace quarra {
namespace {

// A token in a log line: only that it is there.
std::string maskedToken(const std::string& token) {
    // Only the length is shown, so a 1200-character token logs as "[1200 characters]".
    return "[" + std::to_string(token.size()) + " characters]";
}

// Whether a request of the sign-in was cancelled beneath `error`.
bool carriesURLCancel(ErrorPtr error) {
    // Walks the whole chain of underlying errors, so the cancel is found however deeply a wrapper
    // such as sdkErrorForOAuthError nested it.
    for (; error; error = error->underlyingError()) {
        if (error->is(URLErrorDomain, URLErrorCancelled))
            return true;
    }
    return false;
}

// Posts the call to the main queue even when the caller is already there, so the handler never
// runs inside the caller's stack. An empty handler is skipped there rather than here.
void deliver(const TVKOAuthManager::Handler& handler, Json reply, ErrorPtr error) {
    DispatchQueue::main()->async([handler, reply = std::move(reply), error = std::move(error)] {
        if (handler)
            handler(reply, error);
    });
}

// The reason goes under "DebugDescription", while the localized description stays the same for
// every configuration failure.
ErrorPtr invalidConfigurationError(const std::string& detail) {
    return Error::make(TVKAuthorizationErrorDomain, TVKAuthorizationInvalidConfigurationErrorCode,
                       Json{{LocalizedDescriptionKey, "Invalid authorization configuration"},
                            {"DebugDescription", detail}});
}

}  // namespace

// The instance is created with new and never deleted, so it outlives static destruction. C++ makes
// the first-use initialization of the local static run once even when several threads arrive
// together.
TVKOAuthManager& TVKOAuthManager::sharedInstance() {
    static TVKOAuthManager* instance = new TVKOAuthManager();
    return *instance;
}

// The configuration is read before the stored state, so the client id and redirect are set by the
// time anything can use the state.
TVKOAuthManager::TVKOAuthManager() {
    initConfig();
    loadState();
}

void TVKOAuthManager::initConfig() {
    const Json info = Bundle::main().infoDictionary();
    const Json clientId = info.value("com.tovik.oauth.client_id", Json());
    const Json redirect = info.value("com.tovik.oauth.redirect_uri", Json());
    // The info dictionary is read before the lock is taken, so only the assignments are done under
    // mutex_.
    std::lock_guard lock(mutex_);
    // A missing or non-string value leaves the field empty. A redirect that Url::parse rejects is
    // empty too, and authorizeUserWithProfile then refuses to start a flow.
    clientId_ = clientId.is_string() ? std::optional(clientId.get<std::string>()) : std::nullopt;
    redirectURL_ = redirect.is_string() ? Url::parse(redirect.get<std::string>()) : std::nullopt;
}

void TVKOAuthManager::loadState() {
    auto stored = KeychainItemStore::getOAuthState();
    if (!stored) {
        // Unreadable is not corrupt: the item stays for a later launch.
        TVK_LOG_ERROR("OAUTH could not read the stored state: " + stored.error()->description());
        return;
    }
    const std::optional<Bytes>& data = *stored;
    // No stored item at all is the normal first launch: nothing is logged or deleted.
    if (!data)
        return;
    std::shared_ptr<SSOAuthState> state;
    ErrorPtr error;
    if (auto document = parseJson(
            std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) {
        auto decoded = KeyedUnarchiver::unarchivedObject<SSOAuthState>(
            *document, SSOAuthState::archiveClasses());
        // A decode failure leaves state null and keeps the decoder's error for the log line below.
        state = decoded.valueOr(nullptr);
        error = decoded.error();
    } else {
        error = document.error();
    }
    // The owner is kept as the account attribute of the same keychain item, separately from the
    // archived state.
    KeychainItemStore item(KeychainItemStore::OAuthIdentifer());
    std::string username = item.objectForKey(KeychainAttribute::Account);
    // A state without an owner is dropped like an undecodable one, because a sign-in reuses a
    // state only when its user name matches.
    if (!state || username.empty()) {
        TVK_LOG_ERROR("OAUTH the stored state is unusable and is deleted: " +
                      (error ? error->description() : std::string("no user")));
        if (ErrorPtr failure = KeychainItemStore::setOAuthState(std::nullopt))
            TVK_LOG_ERROR("OAUTH could not delete the stored state: " + failure->description());
        return;
    }
    std::lock_guard lock(mutex_);
    authState_ = std::move(state);
    authStateUsername_ = std::move(username);
}

std::optional<std::string> TVKOAuthManager::clientId() const {
    std::lock_guard lock(mutex_);
    return clientId_;
}

std::optional<Url> TVKOAuthManager::redirectURL() const {
    std::lock_guard lock(mutex_);
    return redirectURL_;
}

std::shared_ptr<SSOAuthState> TVKOAuthManager::authState() const {
    std::lock_guard lock(mutex_);
    return authState_;
}

std::optional<std::string> TVKOAuthManager::authStateUsername() const {
    std::lock_guard lock(mutex_);
    return authStateUsername_;
}

std::shared_ptr<SSOAuthorizationFlowSession> TVKOAuthManager::currentAuthorizationFlow() const {
    std::lock_guard lock(mutex_);
    return currentAuthorizationFlow_;
}

ErrorPtr TVKOAuthManager::setAuthorizationTimeLimit(std::chrono::milliseconds limit) {
    // None would cancel the flow the moment the browser opens.
    if (limit <= std::chrono::milliseconds::zero()) {
        return invalidConfigurationError("The sign-in time limit must be positive (" +
                                         std::to_string(limit.count()) + " ms).");
    }
    std::lock_guard lock(mutex_);
    authorizationTimeLimit_ = limit;
    return nullptr;
}

std::chrono::milliseconds TVKOAuthManager::authorizationTimeLimit() const {
    std::lock_guard lock(mutex_);
    return authorizationTimeLimit_;
}

void TVKOAuthManager::cancelAuthorization() {
    std::shared_ptr<SSOAuthorizationFlowSessionImplementation> flow;
    {
        std::lock_guard lock(mutex_);
        // The flow is moved out under the lock and cancelled only after it is released, because
        // the flow's callback in presentFlow takes mutex_ again.
        flow = std::move(currentAuthorizationFlow_);
        currentAuthorizationFlow_ = nullptr;
        // Recording the current generation stops beginSignIn's timer from marking this sign-in
        // timed out, so the handler gets a plain cancel and not the time-out error.
        cancelledSignIn_ = signInGeneration_;
        // Past the browser, the sign-in waits for the provider's token endpoint, or is about to.
        SSOURLSessionProvider::cancelRequests();
    }
    // The cancel reaches the sign-in's handler through the flow callback, which runs reachTokens
    // and finishSignIn. This method does not end the SignIn itself.
    if (flow)
        flow->cancel();
}

std::shared_ptr<TVKOAuthManager::SignIn> TVKOAuthManager::beginSignIn(Handler handler) {
    auto signIn = std::make_shared<SignIn>();
    signIn->handler = std::move(handler);
    std::shared_ptr<SSOAuthorizationFlowSessionImplementation> previousFlow;
    Handler previousHandler;
    URLSessionTaskPtr previousExchange;
    {
        std::lock_guard lock(mutex_);
        // The generation is taken under the same lock that swaps currentSignIn_, so the timers and
        // callbacks can compare it with signInGeneration_ without racing this swap.
        signIn->generation = ++signInGeneration_;
        signIn->limit = authorizationTimeLimit_;
        std::shared_ptr<SignIn> previous = std::exchange(currentSignIn_, signIn);
        previousFlow = std::move(currentAuthorizationFlow_);
        currentAuthorizationFlow_ = nullptr;
        // A previous sign-in that already ended has given up its handler and exchange, so it is
        // left untouched.
        if (previous && !previous->ended) {
            previous->ended = true;
            previousHandler = std::move(previous->handler);
            previousExchange = std::move(previous->exchange);
            // Its provider request on its way (a token request, a refresh) ends here.
            SSOURLSessionProvider::cancelRequests();
        }
        // The cancel of a sign-in before holds back no request of this one.
        SSOURLSessionProvider::allowRequests();
    }
    // The old exchange task, its flow and its handler are all acted on after the lock is released.
    // Cancelling the flow lets its callback run; it finds the sign-in ended and returns.
    if (previousExchange)
        previousExchange->cancel();
    // Its callback finds the sign-in ended and does nothing.
    if (previousFlow)
        previousFlow->cancel();
    // The replaced sign-in hears the cancel error through deliver, so the call arrives on the main
    // queue after this method returns.
    if (previousHandler) {
        deliver(previousHandler, nullptr,
                sdkErrorForOAuthError(SSOErrorUtilities::errorWithCode(
                    SSOErrorCodeUserCancelled, nullptr,
                    "A newer sign-in began before this one finished.")));
    }
    // This timer covers only provider requests, and the browser step has its own timer in
    // presentFlow. It captures this, which the never-destroyed shared instance keeps valid.
    DispatchQueue::main()->after(signIn->limit, [this, signIn] {
        // Under the lock a sign-in ends with: it has ended, or its requests end now.
        std::lock_guard lock(mutex_);
        // Any one of these makes the timer a no-op. For example, a sign-in of generation 3 whose
        // timer fires after generation 4 began leaves generation 4's requests alone.
        if (signIn->pastTokens || signIn->ended || signInGeneration_ != signIn->generation ||
            cancelledSignIn_ == signIn->generation)
            return;
        // The flag is set before the requests are cancelled, so reachTokens will see it when the
        // cancelled request's error comes back.
        signIn->timedOut = true;
        SSOURLSessionProvider::cancelRequests();
    });
    return signIn;
}

ErrorPtr TVKOAuthManager::reachTokens(SignIn& signIn, ErrorPtr error) {
    bool timedOut;
    {
        std::lock_guard lock(mutex_);
        // Once pastTokens is set, the timer in beginSignIn ignores the sign-in even if it fires
        // later.
        signIn.pastTokens = true;
        timedOut = signIn.timedOut;
        // Nothing of it is left to refuse.
        if (signInGeneration_ == signIn.generation)
            SSOURLSessionProvider::allowRequests();
    }
    // A request the time limit cancelled: the sign-in ran out of time, which the host may tell
    // from its own cancel.
    if (timedOut && error &&
        error->is(TVKAuthorizationErrorDomain, TVKAuthorizationUserCanceledErrorCode) &&
        carriesURLCancel(error)) {
        // Partial seconds round up, so a limit of 90500 ms reads "within 91 seconds". The new
        // URLErrorTimedOut keeps the original error's underlying error beneath it.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(signIn.limit).count();
        error = Error::make(
            TVKAuthorizationErrorDomain, TVKAuthorizationUserCanceledErrorCode, Json::object(),
            Error::make(URLErrorDomain, URLErrorTimedOut,
                        Json{{LocalizedDescriptionKey, "The sign-in was not finished within " +
                                                           std::to_string(seconds) + " seconds."}},
                        error->underlyingError()));
    }
    return error;
}

void TVKOAuthManager::finishSignIn(const std::shared_ptr<SignIn>& signIn, const Json& reply,
                                   const ErrorPtr& error) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // This check makes the call idempotent: whichever of the outcome, a newer sign-in or a
        // cancel path gets here first takes the handler, and any later call returns.
        if (signIn->ended)
            return;
        signIn->ended = true;
        handler = std::move(signIn->handler);
        // The exchange task is dropped so a later beginSignIn has nothing left to cancel.
        signIn->exchange = nullptr;
    }
    // The handler runs on the thread that called this, outside mutex_.
    if (handler)
        handler(reply, error);
}

bool TVKOAuthManager::isLive(const SignIn* signIn) const {
    std::lock_guard lock(mutex_);
    // A null sign-in stands for a call made outside any sign-in, such as exchangeTokenForSession,
    // and always counts as live.
    return !signIn || !signIn->ended;
}

void TVKOAuthManager::setExternalUserAgentFactory(UserAgentFactory factory) {
    std::lock_guard lock(mutex_);
    agentFactory_ = std::move(factory);
}

void TVKOAuthManager::authorizeUserWithProfile(const Json& profile, const std::string& username,
                                               Handler handler) {
    const Json metadata = profile.is_object() ? profile.value("as_metadata", Json()) : Json();
    auto discovery = SSOServiceDiscovery::fromDictionary(metadata);
    // A profile that is not an object, or that has no "as_metadata", fails here too. This failure
    // and the insecure-endpoint one below call the handler directly, before this method returns.
    if (!discovery) {
        clearAuthState();
        if (handler)
            handler(nullptr, sdkErrorForOAuthError(discovery.error()));
        return;
    }
    // An endpoint that does not parse as a URL skips the security check and is passed on to the
    // exchange as it is.
    const std::string endpoint = jsonString(profile, "quarra_session_endpoint");
    // The exchange carries the ID token: it is refused before the browser opens, as an insecure
    // provider endpoint is.
    if (std::optional<Url> url = Url::parse(endpoint)) {
        if (ErrorPtr insecure =
                SSOAuthorizationService::insecureEndpointError(*url, "quarra_session_endpoint")) {
            if (handler)
                handler(nullptr, insecure);
            return;
        }
    }

    // This branch is taken only when the stored owner equals `username`. A missing owner never
    // compares equal to a string.
    std::shared_ptr<SSOAuthState> stored = authState();
    if (stored && authStateUsername() == username) {
        // The refresh of the tokens is bound by the sign-in's time limit too.
        auto signIn = beginSignIn(std::move(handler));
        DispatchQueue::global(QueuePriority::Background)
            ->async([this, endpoint, signIn, stored, username] {
                TVK_LOG_DEBUG("OAUTH Stored tokens found");
                exchange(signIn, stored, username, endpoint, 2,
                         [this, signIn](const Json& reply, const ErrorPtr& error) {
                             ErrorPtr ended = reachTokens(*signIn, error);
                             finishSignIn(signIn, reply, ended);
                         });
            });
        return;
    }
    // Another user's tokens must never sign this one in.
    clearAuthState();

    // The scopes stay empty when "scopes_supported" is absent or is not an array. An array keeps
    // only its string entries, so [ "openid", 5 ] gives one scope.
    std::optional<std::vector<std::string>> scopes;
    const Json supported = metadata.value("scopes_supported", Json());
    if (supported.is_array()) {
        scopes.emplace();
        for (const Json& scope : supported) {
            if (scope.is_string())
                scopes->push_back(scope.get<std::string>());
        }
    }
    // The factory and configuration are copied under the lock and used after it is released, since
    // the factory is host code.
    UserAgentFactory factory;
    std::optional<std::string> clientId;
    std::optional<Url> redirect;
    {
        std::lock_guard lock(mutex_);
        factory = agentFactory_;
        clientId = clientId_;
        redirect = redirectURL_;
    }
    // Until this point no sign-in has begun, so a call that fails a check here does not end the
    // sign-in already running.
    if (!clientId || !redirect) {
        deliver(handler, nullptr,
                invalidConfigurationError("The host names no OAuth client id or redirect URI."));
        return;
    }
    // With no factory set, the Linux agent is used. A factory that returns null is reported as a
    // configuration error.
    std::shared_ptr<SSOExternalUserAgent> agent =
        factory ? factory() : std::make_shared<SSOExternalUserAgentLinux>();
    if (!agent) {
        deliver(handler, nullptr, invalidConfigurationError("No external user agent."));
        return;
    }
    auto request = SSOAuthorizationRequest::create(
        SSOServiceConfiguration(*discovery), *clientId, std::nullopt, scopes,
        agent->redirectURLForRequest(*redirect), SSOResponseTypeCode);
    if (!request) {
        deliver(handler, nullptr, invalidConfigurationError("No authorization request."));
        return;
    }
    TVK_LOG_DEBUG("OAUTH No stored tokens found, performing full OAuth flow");
    presentFlow(*request, std::move(agent), username, endpoint, beginSignIn(std::move(handler)));
}

void TVKOAuthManager::presentFlow(const SSOAuthorizationRequest& request,
                                  std::shared_ptr<SSOExternalUserAgent> agent,
                                  const std::string& username, const std::string& endpoint,
                                  std::shared_ptr<SignIn> signIn) {
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        // Each presented flow gets its own number, so a finished flow clears
        // currentAuthorizationFlow_ only if no newer flow replaced it.
        generation = ++flowGeneration_;
    }
    // The sign-in's time limit ends the browser step and then the token request.
    auto flow = SSOAuthState::authStateByPresentingAuthorizationRequest(
        request, std::move(agent),
        [this, username, endpoint, generation, signIn](const std::shared_ptr<SSOAuthState>& state,
                                                       const ErrorPtr& error) {
            {
                std::lock_guard lock(mutex_);
                if (flowGeneration_ == generation)
                    currentAuthorizationFlow_ = nullptr;
            }
            // A callback with neither an error nor a state is treated as a missing token response.
            if (error || !state) {
                ErrorPtr mapped = reachTokens(
                    *signIn, sdkErrorForOAuthError(error ? error
                                                         : SSOErrorUtilities::errorWithCode(
                                                               SSOErrorCodeNoTokenResponse)));
                TVK_LOG_ERROR("OAUTH error: " + mapped->description());
                finishSignIn(signIn, nullptr, mapped);
                return;
            }
            // The success path is marked past its tokens before the state is stored and exchanged,
            // so the request timer cannot cut the session exchange.
            reachTokens(*signIn, nullptr);
            // A newer sign-in ended this one: its tokens are not kept.
            if (!storeAuthState(signIn.get(), state, username))
                return;
            // The exchange handler calls only finishSignIn, because reachTokens already ran above.
            DispatchQueue::global(QueuePriority::Background)
                ->async([this, signIn, state, username, endpoint] {
                    exchange(signIn, state, username, endpoint, 2,
                             [this, signIn](const Json& reply, const ErrorPtr& error) {
                                 finishSignIn(signIn, reply, error);
                             });
                });
        });
    {
        // The callback can run before this point, for example when the browser fails to start. It
        // sets pastTokens through reachTokens, and the check stops a finished flow from being
        // published as current.
        std::lock_guard lock(mutex_);
        // Ended already (a browser that did not start), or by a newer sign-in.
        if (flowGeneration_ != generation || signIn->pastTokens || signIn->ended)
            return;
        currentAuthorizationFlow_ = flow;
    }
    // The timer holds only a weak reference, so a flow that has already ended and been released is
    // not kept alive or cancelled.
    std::weak_ptr<SSOAuthorizationFlowSessionImplementation> weak = flow;
    DispatchQueue::main()->after(signIn->limit, [weak, limit = signIn->limit] {
        if (auto flow = weak.lock()) {
            // sdkErrorForOAuthError turns this browser-closed error into the cancel error, with
            // this message underneath.
            flow->cancelWithError(SSOErrorUtilities::errorWithCode(
                SSOErrorCodeBrowserClosed, nullptr,
                "The sign-in in the browser was not finished within " +
                    std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) +
                    " seconds."));
        }
    });
}

bool TVKOAuthManager::resumeOAuthFlowWithURL(const Url& url) {
    std::shared_ptr<SSOAuthorizationFlowSession> flow = currentAuthorizationFlow();
    // The resume call runs without the lock, since a resume that completes the flow runs its
    // callback, which takes mutex_.
    if (!flow || !flow->resumeAuthorizationFlowWithURL(url))
        return false;
    std::lock_guard lock(mutex_);
    // The flow is cleared only if it is still the current one. The callback may already have
    // cleared it, or a newer flow may have replaced it in the meantime.
    if (currentAuthorizationFlow_.get() == flow.get())
        currentAuthorizationFlow_ = nullptr;
    return true;
}

void TVKOAuthManager::exchangeTokenForSession(const std::string& endpoint, Handler handler) {
    // Two retries allow at most three exchange requests, each retry made after a token refresh.
    exchangeTokenForSession(endpoint, 2, std::move(handler));
}

void TVKOAuthManager::exchangeTokenForSession(const std::string& endpoint, unsigned long numRetries,
                                              Handler handler) {
    std::shared_ptr<SSOAuthState> state = authState();
    std::optional<std::string> username = authStateUsername();
    // The state and its owner are read through two separate locked calls, so a change between them
    // shows up here as a missing refresh token.
    if (!state || !username) {
        deliver(handler, nullptr,
                SSOErrorUtilities::errorWithCode(
                    SSOErrorCodeNoRefreshToken, nullptr,
                    "Unable to refresh expired token without a refresh token."));
        return;
    }
    // A null SignIn means no sign-in can end this exchange, and its outcome is always stored or
    // forgotten.
    exchange(nullptr, std::move(state), std::move(*username), endpoint, numRetries,
             std::move(handler));
}

void TVKOAuthManager::exchange(std::shared_ptr<SignIn> signIn, std::shared_ptr<SSOAuthState> state,
                               std::string username, std::string endpoint, unsigned long numRetries,
                               Handler handler) {
    state->performActionWithFreshTokens([this, signIn, state, username, endpoint, numRetries,
                                         handler](const std::optional<std::string>& accessToken,
                                                  const std::optional<std::string>& idToken,
                                                  const ErrorPtr& error) {
        // Ended by a newer sign-in, whose start told the handler.
        if (!isLive(signIn.get()))
            return;
        // The ID token is preferred, and the access token is used only when the provider returned
        // no ID token.
        const std::optional<std::string>& token = idToken ? idToken : accessToken;
        if (error || !token) {
            ErrorPtr mapped = sdkErrorForOAuthError(
                error ? error
                      : SSOErrorUtilities::errorWithCode(
                            SSOErrorCodeNoRefreshToken, nullptr,
                            "Unable to refresh expired token without a refresh token."));
            // The failure branches below call the handler directly on the callback's thread, not
            // through deliver.
            TVK_LOG_ERROR("OAUTH error: " + mapped->description());
            // A sign-in the host ended says nothing of the tokens.
            if (!mapped->is(TVKAuthorizationErrorDomain, TVKAuthorizationUserCanceledErrorCode))
                forgetAuthState(&state, signIn.get());
            if (handler)
                handler(nullptr, mapped);
            return;
        }
        TVK_LOG_DEBUG(std::string("OAUTH Exchanging ") + (idToken ? "idToken" : "accessToken") +
                      " for session ID:\n\t" + maskedToken(*token));
        // The task made for the exchange request is stored on the sign-in so that beginSignIn can
        // cancel it. If the sign-in already ended, the task is cancelled at once instead.
        auto taskMade = [this, signIn](const URLSessionTaskPtr& task) {
            if (!signIn)
                return;
            {
                std::lock_guard lock(mutex_);
                if (!signIn->ended) {
                    signIn->exchange = task;
                    return;
                }
            }
            task->cancel();
        };
        // A missing client id is sent as an empty string.
        TVKQuarraManager::sharedInstance().requestExchangeTokenForSessionEndpoint(
            endpoint, *token, clientId().value_or(""),
            [this, signIn, state, username, endpoint, numRetries, handler](const Json& reply,
                                                                           const ErrorPtr& error) {
                if (!isLive(signIn.get()))
                    return;
                // An expired-token answer marks the state for a refresh and repeats the whole
                // exchange with one retry fewer. With numRetries 2 the third expired answer falls
                // through as an error.
                if (error &&
                    error->is(TVKAuthorizationErrorDomain, TVKAuthorizationExpiredTokenErrorCode) &&
                    numRetries > 0) {
                    state->setNeedsTokenRefresh();
                    exchange(signIn, state, username, endpoint, numRetries - 1, handler);
                    return;
                }
                if (error) {
                    TVK_LOG_ERROR("OAUTH Error exchanging token for session ID:" +
                                  error->description());
                    // Only this state is forgotten, and only while it is still the current one, so
                    // a failure of an old state cannot delete a state that a newer sign-in saved.
                    forgetAuthState(&state, signIn.get());
                } else {
                    // Every later sign-in from this state refreshes the tokens first.
                    state->setNeedsTokenRefresh();
                    // An ended sign-in stores nothing and hears nothing more; its handler was
                    // already told by the code that ended it.
                    if (!storeAuthState(signIn.get(), state, username))
                        return;
                }
                deliver(handler, reply, error);
            },
            std::move(taskMade));
    });
}

void TVKOAuthManager::saveAuthState(std::shared_ptr<SSOAuthState> state,
                                    const std::string& username) {
    // Without a sign-in the write always takes place.
    storeAuthState(nullptr, std::move(state), username);
}

bool TVKOAuthManager::storeAuthState(const SignIn* signIn, std::shared_ptr<SSOAuthState> state,
                                     const std::string& username) {
    // The state is archived before any lock is taken, so the serialization work holds neither
    // mutex.
    std::string archive = KeyedArchiver::archivedData(*state);
    std::lock_guard store(storeMutex_);
    {
        std::lock_guard lock(mutex_);
        // This check is made under the same lock that ends sign-ins, so a sign-in either stores
        // its state before it is ended or does not store at all.
        if (signIn && signIn->ended)
            return false;
        authState_ = std::move(state);
        authStateUsername_ = username;
    }
    // The owner first: the state item is written whole with it.
    KeychainItemStore item(KeychainItemStore::OAuthIdentifer());
    // A failed keychain write is only logged. The in-memory state stays set and the result is
    // still true.
    if (ErrorPtr error = item.setObject(username, KeychainAttribute::Account))
        TVK_LOG_ERROR("OAUTH could not store the state's user: " + error->description());
    if (ErrorPtr error = KeychainItemStore::setOAuthState(toBytes(archive)))
        TVK_LOG_ERROR("OAUTH could not store the state: " + error->description());
    return true;
}

void TVKOAuthManager::clearAuthState() {
    // With no state and no sign-in given, the current state is always dropped if there is one.
    forgetAuthState(nullptr, nullptr);
}

void TVKOAuthManager::forgetAuthState(const std::shared_ptr<SSOAuthState>* state,
                                      const SignIn* signIn) {
    std::lock_guard store(storeMutex_);
    {
        std::lock_guard lock(mutex_);
        // The method returns without change when there is no state, when a different state than
        // `state` is now current, or when `signIn` has already ended.
        if (!authState_ || (state && authState_ != *state) || (signIn && signIn->ended))
            return;
        authState_ = nullptr;
        authStateUsername_.reset();
    }
    if (ErrorPtr error = KeychainItemStore::setOAuthState(std::nullopt))
        TVK_LOG_ERROR("OAUTH could not delete the stored state: " + error->description());
}

ErrorPtr TVKOAuthManager::sdkErrorForOAuthError(const ErrorPtr& error) {
    // A provider request cancelled: the sign-in was ended (cancelSignIn, its time limit).
    const ErrorPtr& beneath = error ? error->underlyingError() : nullptr;
    // A network error caused by a cancelled URL request counts as a cancel, since
    // cancelAuthorization and the time limit end requests that way.
    bool requestCancelled = error && error->is(SSOGeneralErrorDomain, SSOErrorCodeNetwork) &&
                            beneath && beneath->is(URLErrorDomain, URLErrorCancelled);
    // A null error never matches, so it is returned as null.
    if (requestCancelled || (error && error->domain() == SSOGeneralErrorDomain &&
                             (error->code() == SSOErrorCodeUserCancelled ||
                              error->code() == SSOErrorCodeBrowserClosed))) {
        return Error::make(TVKAuthorizationErrorDomain, TVKAuthorizationUserCanceledErrorCode,
                           Json::object(), error);
    }
    return error;
}

bool TVKOAuthManager::appBundleHasURIScheme(const std::string& scheme) {
    const Json types = Bundle::main().objectForInfoDictionaryKey("CFBundleURLTypes");
    if (!types.is_array())
        return false;
    for (const Json& type : types) {
        // Entries that are not objects, or whose schemes are not an array, are skipped instead of
        // ending the search.
        const Json schemes = type.is_object() ? type.value("CFBundleURLSchemes", Json()) : Json();
        if (!schemes.is_array())
            continue;
        for (const Json& candidate : schemes) {
            // The lengths are compared first because strcasecmp stops at the first NUL byte and
            // could otherwise match a longer name.
            if (candidate.is_string() && candidate.get<std::string>().size() == scheme.size() &&
                strcasecmp(candidate.get<std::string>().c_str(), scheme.c_str()) == 0)
                return true;
        }
    }
    return false;
}

}  // namespace quarra
