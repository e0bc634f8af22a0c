/*
 * Runs the sign-in's OAuth HTTP requests (discovery, token and dynamic registration) and starts
 * authorization sessions. The token and registration requests first refuse an endpoint that is
 * neither https nor loopback http. Every request is sent through send() with the kMaxReply limit.
 * Each completion turns the transport result, the status and the body into either a response or an
 * error. Every callback, refusals included, runs later on the main queue. Errors are layered: a
 * general SSO code on top, with the HTTP, parser or transport error beneath.
 */
#include "sso/SSOAuthorizationService.h"

#include "log/TVKQuarraLoggerInternal.h"
#include "platform/HeaderSecrets.h"
#include "platform/URLError.h"
#include "quarra/Dispatch.h"
#include "sso/SSOErrorUtilities.h"
#include "sso/SSOExternalUserAgentLinux.h"
#include "sso/SSOURLSessionProvider.h"

namespace quarra {
namespace {

// Replies larger than this are no provider's metadata, tokens or registration.
constexpr size_t kMaxReply = 1 << 20;

// Asynchronous, so a callback never runs inside the call that started the request.
template <class F>
void onMain(F&& block) {
    DispatchQueue::main()->async(std::forward<F>(block));
}

// An oversize reply gets the same "not JSON" code as a body that cannot be parsed.
ErrorPtr replyTooLarge() {
    return SSOErrorUtilities::errorWithCode(SSOErrorCodeReplyNotJSON, nullptr,
                                            "The reply is too large.");
}

// The reply's JSON; general -7 (with the parser's error beneath) when the body is not JSON, too
// large or nested deeper than the parser follows.
Result<Json> parseReply(const Bytes& body) {
    // Checked before parsing, so parseJson never sees more than kMaxReply bytes.
    if (body.size() > kMaxReply)
        return replyTooLarge();
    auto reply =
        parseJson(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!reply) {
        // The parser's error is kept beneath, and its description becomes the message.
        return SSOErrorUtilities::errorWithCode(SSOErrorCodeReplyNotJSON, reply.error(),
                                                reply.error()->localizedDescription());
    }
    return reply;
}

// Every request of the client: the reply is refused as it arrives once it outgrows kMaxReply.
void send(UrlRequest request, URLSessionDataTasks::Completion completion) {
    // The third argument caps the reply's size. Going past it is reported as
    // URLErrorDataLengthExceedsMaximum, which transportFailure maps to -7.
    SSOURLSessionProvider::dataTask(std::move(request), std::move(completion), kMaxReply);
}

// No reply: general -5 with the transport's error beneath and its description; -7 for a reply
// that outgrew the limit.
ErrorPtr transportFailure(const ErrorPtr& transportError) {
    // transportError can be null when only the body or the response is missing; that gives -5 with
    // an empty description.
    if (transportError && transportError->is(URLErrorDomain, URLErrorDataLengthExceedsMaximum))
        return replyTooLarge();
    return SSOErrorUtilities::errorWithCode(
        SSOErrorCodeNetwork, transportError,
        transportError ? transportError->localizedDescription() : std::string());
}

std::string responseDescription(const HttpResponsePtr& response) {
    if (!response)
        return "(null)";
    // The headers are logged as JSON with their secrets redacted.
    return "<HTTPResponse: URL: " + response->url.string() +
           ", status: " + std::to_string(response->statusCode) +
           ", headers: " + headersWithSecretsRedacted(response->headers).dump() + ">";
}

// A reply that is no success: the OAuth error of `domain` when the status is one that carries an
// OAuth error body and the body has "error"; otherwise general -6 with the HTTP error beneath.
ErrorPtr failedReplyError(const HttpResponse& response, const Bytes& body, const char* domain,
                          std::initializer_list<int> oauthStatuses) {
    // The HTTP error is built once and ends up beneath either the OAuth error or the general -6.
    ErrorPtr httpError = SSOErrorUtilities::HTTPErrorWithHTTPResponse(response, body);
    // Only the listed statuses are read as OAuth errors: a 400 whose body has "error" becomes an
    // OAuth error of `domain`, while a 500 with the same body stays general -6.
    for (int status : oauthStatuses) {
        if (response.statusCode != status)
            continue;
        // A body that is no JSON is no OAuth error: the HTTP error below says what came back.
        auto reply = parseReply(body);
        if (reply && reply->is_object() && reply->contains(SSOOAuthErrorFieldError))
            return SSOErrorUtilities::OAuthErrorWithDomain(domain, *reply, httpError);
    }
    return SSOErrorUtilities::errorWithCode(SSOErrorCodeServer, httpError);
}

// Delivers `error` to a request's callback as its reply would be: later, on the main queue.
template <class Callback, class Reply>
void refuse(Callback callback, const ErrorPtr& error) {
    // The callback is moved into the block, and a null callback is skipped. The response is passed
    // as null.
    onMain([callback = std::move(callback), error] {
        if (callback)
            callback(std::shared_ptr<Reply>(), error);
    });
}

}  // namespace

ErrorPtr SSOAuthorizationService::insecureEndpointError(const Url& endpoint,
                                                        std::string_view field) {
    // https is accepted for any host and plain http only for a loopback address; both give a null
    // error. Anything else, such as plain http to a public host, gives -2.
    if (endpoint.scheme() == "https" || SSOExternalUserAgentLinux::isLoopbackRedirect(endpoint))
        return nullptr;
    return SSOErrorUtilities::errorWithCode(
        SSOErrorCodeInvalidMetadata, nullptr,
        "Insecure URL: " + std::string(field) + " (" + endpoint.string() +
            ") is neither https nor http to a loopback address, and what the sign-in sends there "
            "would travel in clear.");
}

void SSOAuthorizationService::discoverServiceConfigurationForIssuer(
    const Url& issuerURL, SSODiscoveryCallback completion) {
    // The suffix is added as path components after the issuer's own path, so an issuer with a path
    // keeps that path.
    discoverServiceConfigurationForDiscoveryURL(issuerURL.appendingPathComponent(".well-known")
                                                    .appendingPathComponent("openid-configuration"),
                                                std::move(completion));
}

void SSOAuthorizationService::discoverServiceConfigurationForDiscoveryURL(
    const Url& discoveryURL, SSODiscoveryCallback completion) {
    send(
        UrlRequest(discoveryURL),
        [completion = std::move(completion)](const std::optional<Bytes>& body,
                                             const HttpResponsePtr& response,
                                             const ErrorPtr& transportError) {
            std::optional<SSOServiceConfiguration> configuration;
            ErrorPtr error;
            // A missing body or response counts as a failure even when there is no transport
            // error.
            if (transportError || !body || !response) {
                error = transportFailure(transportError);
                // Every failure of discovery is -5; what went wrong is beneath.
                if (error->code() != SSOErrorCodeNetwork)
                    error = SSOErrorUtilities::errorWithCode(SSOErrorCodeNetwork, error);
            } else if (response->statusCode != 200) {
                error = SSOErrorUtilities::errorWithCode(
                    SSOErrorCodeNetwork,
                    SSOErrorUtilities::HTTPErrorWithHTTPResponse(*response, body));
            } else {
                // Size is checked here because fromJSONData parses the body directly rather than
                // through parseReply.
                auto discovery = body->size() > kMaxReply
                                     ? Result<SSOServiceDiscovery>(replyTooLarge())
                                     : SSOServiceDiscovery::fromJSONData(*body);
                if (discovery) {
                    configuration.emplace(*discovery);
                } else {
                    error =
                        SSOErrorUtilities::errorWithCode(SSOErrorCodeNetwork, discovery.error());
                }
            }
            // Exactly one of the configuration and the error is set when the completion runs.
            onMain([completion, configuration = std::move(configuration), error] {
                if (completion)
                    completion(configuration, error);
            });
        });
}

// The session is created and started before it is returned. A start that fails has already run the
// callback by the time this returns.
std::shared_ptr<SSOAuthorizationFlowSessionImplementation>
SSOAuthorizationService::presentAuthorizationRequest(const SSOAuthorizationRequest& request,
                                                     std::shared_ptr<SSOExternalUserAgent> agent,
                                                     SSOAuthorizationCallback callback) {
    TVK_LOG_DEBUG("OAUTH Initiating auth request:" + request.description());
    auto session = std::make_shared<SSOAuthorizationFlowSessionImplementation>(request);
    session->presentAuthorizationWithExternalUserAgent(std::move(agent), std::move(callback));
    return session;
}

void SSOAuthorizationService::performTokenRequest(const SSOTokenRequest& request,
                                                  SSOTokenCallback callback) {
    // The description masks the code, the verifier and the refresh token; the secret travels in a
    // header it leaves out.
    TVK_LOG_DEBUG("OAUTH Initiating token request:" + request.description());
    // Checked before sending, so the code and the secrets never leave in clear. The callback still
    // gets the error later, on the main queue.
    if (ErrorPtr insecure =
            insecureEndpointError(request.configuration().tokenEndpoint(), "token_endpoint")) {
        refuse<SSOTokenCallback, SSOTokenResponse>(std::move(callback), insecure);
        return;
    }
    send(
        request.URLRequest(), [request, callback = std::move(callback)](
                                  const std::optional<Bytes>& body, const HttpResponsePtr& response,
                                  const ErrorPtr& transportError) {
            TVK_LOG_DEBUG("OAUTH Received token response:" + responseDescription(response) +
                          "  for request:" + request.description());
            std::shared_ptr<SSOTokenResponse> tokenResponse;
            ErrorPtr error;
            if (transportError || !body || !response) {
                error = transportFailure(transportError);
            } else if (response->statusCode == 200) {
                auto reply = parseReply(*body);
                if (!reply) {
                    error = reply.error();
                } else if (reply->is_object()) {
                    tokenResponse = std::make_shared<SSOTokenResponse>(request, *reply);
                } else {
                    error = SSOErrorUtilities::errorWithCode(SSOErrorCodeNoTokenResponse);
                }
            } else {
                // 401 too: a wrong client secret is "invalid_client" with 401 (RFC 6749 section
                // 5.2), and the caller must learn the OAuth error, not a bare server failure.
                error =
                    failedReplyError(*response, *body, SSOOAuthTokenErrorDomain, {400, 401, 429});
            }
            onMain([callback, tokenResponse, error] {
                if (callback)
                    callback(tokenResponse, error);
            });
        });
}

void SSOAuthorizationService::performRegistrationRequest(const SSORegistrationRequest& request,
                                                         SSORegistrationCompletion completion) {
    // The registration endpoint is optional. When it is absent there is no check, and URLRequest
    // decides what is sent.
    const std::optional<Url>& endpoint = request.configuration().registrationEndpoint();
    if (ErrorPtr insecure =
            endpoint ? insecureEndpointError(*endpoint, "registration_endpoint") : nullptr) {
        refuse<SSORegistrationCompletion, SSORegistrationResponse>(std::move(completion), insecure);
        return;
    }
    // URLRequest is empty when the request cannot be serialized. That error, too, arrives on the
    // main queue.
    std::optional<UrlRequest> urlRequest = request.URLRequest();
    if (!urlRequest) {
        onMain([completion = std::move(completion)] {
            if (completion) {
                completion(nullptr, SSOErrorUtilities::errorWithCode(
                                        SSOErrorCodeRequestNotSerializable, nullptr,
                                        "The registration request could not be serialized as "
                                        "JSON."));
            }
        });
        return;
    }
    send(
        std::move(*urlRequest),
        [request, completion = std::move(completion)](const std::optional<Bytes>& body,
                                                      const HttpResponsePtr& response,
                                                      const ErrorPtr& transportError) {
            std::shared_ptr<SSORegistrationResponse> registration;
            ErrorPtr error;
            if (transportError || !body || !response) {
                error = transportFailure(transportError);
            } else if (response->statusCode == 200 || response->statusCode == 201) {
                auto reply = parseReply(*body);
                // create is tried only for a JSON object, and gives nullopt when the reply is not
                // an acceptable registration.
                auto made = reply && reply->is_object()
                                ? SSORegistrationResponse::create(request, *reply)
                                : std::nullopt;
                // A parse error is reported first. A JSON array, or an object that create rejects,
                // gives the no-registration-response error.
                if (!reply) {
                    error = reply.error();
                } else if (made) {
                    registration = std::make_shared<SSORegistrationResponse>(std::move(*made));
                } else {
                    error = SSOErrorUtilities::errorWithCode(SSOErrorCodeNoRegistrationResponse);
                }
            } else {
                // Unlike the token request, 429 is not in this list, so a 429 whose body has
                // "error" is still general -6.
                error =
                    failedReplyError(*response, *body, SSOOAuthRegistrationErrorDomain, {400, 401});
            }
            onMain([completion, registration, error] {
                if (completion)
                    completion(registration, error);
            });
        });
}

}  // namespace quarra
