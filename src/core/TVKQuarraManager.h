#pragma once
// The request engine: the one object through which every server call of the SDK leaves the device.
// It builds and issues every request on one serial set-up queue, holds requests back without a
// network, signs in to another Quarra on its own (and once more after the server declared the
// session invalid), and maps replies to the SDK's errors (a reply names a failure by a type
// string, which becomes a domain, a code and a message of the SDK's own, with the server's message
// kept beside it). Handlers run on the main queue.
//
// Every member may be called from any thread. The error mapping has no state.
#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/TVKPendingTransfers.h"
#include "platform/URLSession.h"
#include "quarra/Dispatch.h"
#include "quarra/Error.h"
#include "quarra/HttpResponse.h"
#include "quarra/Image.h"
#include "quarra/Json.h"
#include "quarra/NotificationCenter.h"
#include "quarra/Progress.h"
#include "quarra/Result.h"
#include "quarra/TVKErrors.h"
#include "quarra/TVKQuarra.h"
#include "quarra/TVKQuarraRequestTypes.h"
#include "quarra/URLSessionTask.h"
#include "quarra/Url.h"
#include "quarra/UrlRequest.h"

namespace quarra {

class HTHTTPRequestSerializer;
class HTHTTPSessionManager;
class HTImageDownloader;
namespace ui {
class ImageView;
}  // namespace ui

class TVKQuarraManager {
  public:
    // The first call builds the session managers and starts watching the network.
    static TVKQuarraManager& sharedInstance();

    TVKQuarraManager(const TVKQuarraManager&) = delete;
    TVKQuarraManager& operator=(const TVKQuarraManager&) = delete;

    // Null when the network is reachable, else TVKNetworkErrorDomain -1 "No network connection".
    // Never waits: before the first network status has been delivered it asks the network itself.
    [[nodiscard]] ErrorPtr isConnectedToNetwork() const;

    // A request to the sign-in host ("auth/discovery", "auth/api"): form-encoded, no
    // "Authorization". `authDNS` is a host name, with ":port" when not the default.
    void requestAuthEndpoint(const std::string& endpoint, const std::string& authDNS,
                             unsigned long method, const Json& parameters,
                             TVKQuarraRequestHandler handler);
    // POST to the full URL `endpoint` with "Authorization: Bearer <idToken>" and "client_id",
    // trading an identity-provider token for a session. Sent without consulting the network gate.
    // `taskMade` gets the request's task before it is started (on a queue of the manager), so that
    // its caller can cancel it; one cancelled there is never sent, and the handler hears the
    // cancellation error.
    void requestExchangeTokenForSessionEndpoint(
        const std::string& endpoint, const std::string& idToken, const std::string& clientId,
        TVKQuarraRequestHandler handler,
        std::function<void(const URLSessionTaskPtr&)> taskMade = nullptr);
    // A request to `quarra`'s API. When `quarra` is not the signed-in user's current Quarra the
    // engine first signs in to it; when the server answers that the session is invalid it signs in
    // again and sends the request once more. After the handler a log upload is started.
    void requestQuarraEndpoint(const std::string& endpoint, TVKQuarraPtr quarra,
                               unsigned long method, const Json& parameters,
                               unsigned long parameterEncoding, TVKQuarraRequestHandler handler);
    // The same without implicit sign-in, resend or log upload ("auth", "objects/users/me",
    // "client/log"). "Authorization" carries the session id except for the sign-in endpoints.
    // With a session generation, the request goes out only while that session is current;
    // otherwise the handler hears the cancellation error. `taskMade` gets the request's task
    // before it is started, for its caller to mark (see cancelAllRequests).
    void requestQuarraEndpointInternal(
        const std::string& endpoint, TVKQuarraPtr quarra, unsigned long method,
        const Json& parameters, unsigned long parameterEncoding, TVKQuarraRequestHandler handler,
        std::optional<std::uint64_t> generation = std::nullopt,
        std::function<void(const URLSessionTaskPtr&)> taskMade = nullptr);

    // A reply on its way from the transport up to the caller, with the generation of the session
    // it belongs to: while it is a sending's, the session whose id the request carried (0: none);
    // once it is a call's (maybeDoImplicitLoginToQuarra), the session the call ended under. Every
    // layer passes it on as it is: the transport calls it once, and so does each layer above.
    using SessionReplyHandler =
        std::function<void(const Json& response, const ErrorPtr& error, std::uint64_t generation)>;
    // The implicit sign-in step. `requestEndpointBlock` sends the request with the completion it is
    // given, under the session of the generation it is given (see resumeUnderSession); it runs
    // after the network gate. The call belongs to the tenure current when it is made (or to the
    // one its own sign-in begins): a renewed session of the same user carries it on, and an
    // invalid-session reply to a session that has been renewed since is sent once more without a
    // sign-in; once the tenure has ended nothing more is sent, and whatever ends the call (a reply,
    // a failed sign-in, a closed network gate) reaches the caller as the cancellation error, naming
    // the URL of `endpoint` on `quarra`. A request that was sent starts a log upload when it is
    // finished, unless `startsLogUpload` is false (the upload's own requests).
    using RequestEndpointBlock =
        std::function<void(std::uint64_t generation, SessionReplyHandler completion)>;
    void maybeDoImplicitLoginToQuarra(TVKQuarraPtr quarra, const std::string& endpoint,
                                      RequestEndpointBlock requestEndpointBlock,
                                      SessionReplyHandler completeHandler,
                                      bool startsLogUpload = true);

    // Issues one request through `sessionManager` with `authorization` as its own
    // "Authorization" header (none: no such header) and delivers the outcome on the main queue,
    // with `sentUnder`, the generation of the session `authorization` is of (0: none). With a
    // session generation, only while that session is current (see resumeUnderSession).
    // `taskMade` gets the task before it is started.
    void requestUrl(const std::string& url, unsigned long method, const Json& parameters,
                    const std::shared_ptr<HTHTTPSessionManager>& sessionManager,
                    const std::optional<std::string>& authorization, SessionReplyHandler handler,
                    std::uint64_t sentUnder = 0,
                    std::optional<std::uint64_t> generation = std::nullopt,
                    const std::function<void(const URLSessionTaskPtr&)>& taskMade = nullptr);
    // Resumes a task made with the session of `generation`, or cancels it (its handler hears the
    // cancellation error) when that session's tenure has ended. Checked once the task exists: a
    // logout ends the tenure before it cancels the tasks, so the task is either cancelled by the
    // logout or never sent.
    static void resumeUnderSession(const URLSessionTaskPtr& task,
                                   std::optional<std::uint64_t> generation);

    // The reply as it may be written to the log: session ids masked, a successful reply about the
    // signed-in user reduced to its status.
    static Json redactedResponse(const Json& response, const std::string& url);
    // "https://<authDNS>/<endpoint>".
    static std::string urlForAuthEndpoint(const std::string& endpoint, const std::string& authDNS);
    // "https://<quarraDNS>/api/v<API version>/<endpoint>"; the endpoint is inserted as it is.
    static std::string urlForQuarraEndpoint(const std::string& endpoint,
                                            const std::string& quarraDNS);
    // False for exactly "auth", "auth/discovery" and "auth/api".
    static bool endpointRequiresAuthorization(std::string_view endpoint);
    // The host (with ":port" when it has one) requests to `quarra` go to.
    static std::string quarraDNS(const TVKQuarra& quarra);

    // The manager for an encoding code; null for other codes.
    std::shared_ptr<HTHTTPSessionManager> sessionManagerWithParameterEncoding(
        unsigned long parameterEncoding) const;
    std::shared_ptr<HTHTTPSessionManager> formURLEncodedSessionManager() const;
    std::shared_ptr<HTHTTPSessionManager> jsonEncodedSessionManager() const;
    // Null until this process runs the transfers.
    std::shared_ptr<HTHTTPSessionManager> backgroundSessionManager() const;
    const std::string& backgroundSessionIdentifier() const { return backgroundSessionIdentifier_; }
    const DispatchQueuePtr& sessionManagersQueue() const { return sessionManagersQueue_; }

    // --- Background transfers. Their results reach the caller's handler when the transfer ends in
    // this process; after a relaunch they reach the background result handlers below, once. A
    // transfer is recorded when asked for and forgotten only after its handler has returned: a
    // crash delivers its result at the next launch (a second time, with the same file and reply,
    // only when the crash came between the handler and the saved removal of its record).

    // Uploads the file at `fileURL` (decrypted first when `isEncrypted`) as the multipart part
    // "file" beside the form `parameters`, with "PUT" for method code 3 and "POST" otherwise.
    // Always signs in to `quarra` afresh first. The body is written to a file under the uploads
    // directory and sent from there by the background session. Refused before anything is signed
    // in or sent: no network, a file that cannot be read, a file above TVKMaximumUploadFileSize
    // (TVKAPIErrorDomain -1).
    void requestQuarraMultipartFormEndpoint(const std::string& endpoint, TVKQuarraPtr quarra,
                                            const Url& fileURL, bool isEncrypted,
                                            unsigned long method, const Json& parameters,
                                            TVKQuarraProgressHandler progressHandler,
                                            TVKQuarraUploadHandler completeHandler);
    // Downloads `endpoint` (a GET with `parameters` in the query) on the background session and
    // stores it at `fileURL`, encrypted with the signed-in user's key when `encrypt`. A plain
    // copy never replaces an existing file. A JSON server reply in place of the file is answered
    // as the SDK's error. `fileURL` must be a file URL (TVKAPIErrorDomain -1 "Invalid download
    // location").
    void requestQuarraDownloadFileEndpoint(const std::string& endpoint, TVKQuarraPtr quarra,
                                           const Url& fileURL, bool encrypt, const Json& parameters,
                                           TVKQuarraProgressHandler progressHandler,
                                           TVKQuarraDownloadHandler completionHandler);

    // Receive the results of transfers whose caller is gone (a relaunch); replaced by the next
    // call. Until one is set such results wait, with their files, in the pending records. Setting
    // one takes up the transfers (runTransfers) and gives its error: the handler is kept, and
    // hears results once this process runs them.
    [[nodiscard]] ErrorPtr setBackgroundUploadResultHandler(TVKQuarraUploadHandler handler);
    [[nodiscard]] ErrorPtr setBackgroundDownloadResultHandler(TVKQuarraDownloadHandler handler);
    // Keeps the system's handler for the engine's own background session and calls it once, on
    // the main queue, when that session has delivered its events; another identifier's handler
    // is neither kept nor called.
    void setCompletionHandler(std::function<void()> handler, const std::string& identifier);

    // The session a caller's transfer was begun under, and the endpoint (without its query) that
    // the caller hears named when that session has ended first.
    struct CallerTenure {
        std::uint64_t generation = 0;
        Url url;
    };
    // Delivers one task's result once: calls `handler` on the main queue, and only when it has
    // returned removes the record, then its file, then what the background session keeps of the
    // task. A task without (unclaimed) record was delivered before: nothing reaches `handler`.
    // With the caller's tenure, the result of a transfer begun in this process: once that tenure
    // has ended, the handler hears sessionEndedError() naming the endpoint and no stored file is
    // kept.
    void handleResponseForUploadTaskId(const Json& response, std::uint64_t taskId,
                                       const ErrorPtr& error, TVKQuarraUploadHandler handler,
                                       std::optional<CallerTenure> tenure = std::nullopt);
    void handleResponseForDownloadTaskId(const Json& response, std::uint64_t taskId,
                                         const ErrorPtr& error, TVKQuarraDownloadHandler handler);
    // A downloaded JSON file that is a server reply (an object with "responseStatus" or
    // "errors"): the reply, whose error errorFromResponse gives. Anything else (a JSON document
    // that is the file itself, a file too large to be a reply) is null: no reply, no error.
    static Json checkFileAtPath(const std::filesystem::path& path);

    TVKPendingTransfers& pendingTransfers() { return pendingTransfers_; }

    // Cancels every running task of the three managers and rebuilds them, and ends the thumbnail
    // downloads; returns when done. A task on its way that its owner marked finishesOnceSent is
    // let finish instead, on the session it was sent on.
    // REQUIRES: not called on the set-up queue.
    void cancelAllRequests();

    // The error a reply stands for, or null when it reports success. A reply whose "responseStatus"
    // is not "SUCCESS" and that names no known failure (including a reply of the wrong shape) gives
    // defaultError().
    static ErrorPtr errorFromResponse(const Json& response);

    // Each gives its error when the reply's failure type is its own, else null.
    static ErrorPtr errorIfInvalidUsernamePassword(const Json& response);
    static ErrorPtr errorIfInvalidSessionId(const Json& response);
    static ErrorPtr errorIfInsufficientAccess(const Json& response);
    static ErrorPtr errorIfUserLockedOut(const Json& response);
    static ErrorPtr errorIfOperationNotAllowed(const Json& response);
    static ErrorPtr errorIfAPIOperationNotSupported(const Json& response);
    static ErrorPtr errorIfDownForMaintenance(const Json& response);
    static ErrorPtr errorIfPasscodeChangeRequired(const Json& response);
    static ErrorPtr errorIfInactiveUser(const Json& response);
    static ErrorPtr errorIfNoActiveQuarras(const Json& response);
    static ErrorPtr errorIfSoleInactiveQuarra(const Json& response);
    static ErrorPtr errorIfConfigurationModeEnabled(const Json& response);
    static ErrorPtr errorIfIPRange(const Json& response);
    static ErrorPtr errorIfSoleProtectedTemplateQuarra(const Json& response);
    static ErrorPtr errorIfInvalidData(const Json& response);
    static ErrorPtr errorIfParameterRequired(const Json& response);
    static ErrorPtr errorIfMaxFileSizeExceeded(const Json& response);
    static ErrorPtr errorIfMethodNotSupported(const Json& response);
    static ErrorPtr errorIfInvalidToken(const Json& response);
    static ErrorPtr errorIfExpiredToken(const Json& response);
    static ErrorPtr errorIfInvalidConfiguration(const Json& response);
    static ErrorPtr errorIfMalformedURL(const Json& response);
    static ErrorPtr errorIfInvalidFilter(const Json& response);
    static ErrorPtr errorIfInvalidDocument(const Json& response);

    // The exception-domain error -1 for a reply that names no known failure; its description
    // carries the whole reply for diagnosis.
    static ErrorPtr defaultError(const Json& response);
    // An error of `domain` and `code` when the reply's type equals `type` exactly, else null.
    static ErrorPtr sdkErrorForQuarraErrorType(std::string_view type, const char* domain, long code,
                                               std::string_view localizedDescription,
                                               const Json& response);
    // "type" of the first element of "errors" when it is a non-empty string, else none.
    static std::optional<std::string> quarraErrorTypeFromResponse(const Json& response);
    // The server's message under TVKQuarraServerErrorMessageKey and `localizedDescription` under
    // the localized-description key, each only when not empty; an empty object when neither is.
    static Json userInfoWithLocalizedDescription(std::string_view localizedDescription,
                                                 const Json& response);

    // --- Document thumbnails

    // Shows the thumbnail of a document version of `quarra` in `imageView`: a cached one at once,
    // otherwise `placeholder` (when not null) until the download has succeeded; a failed download,
    // or one whose session has ended (not only renewed) by the time it arrives, leaves what the
    // view shows. Nobody signed in: nothing happens. The session id goes only to the Quarra it
    // belongs to (the current Quarra); a thumbnail of another Quarra is asked for without it.
    // Main thread.
    void setQuarraDocumentThumbnailWithImageView(const std::shared_ptr<ui::ImageView>& imageView,
                                                 ImagePtr placeholder, unsigned long documentId,
                                                 unsigned long majorVersion,
                                                 unsigned long minorVersion,
                                                 const TVKQuarraPtr& quarra);
    // Null once this process runs the transfers: it then holds the host's ownership of them and
    // has taken up the records, the files and the background session's tasks that earlier
    // processes left. Asked for by whatever touches transfer state (a transfer call, a background
    // result handler, the background events, a file cache's sweep); the error for such a call
    // otherwise: TVKAPITransfersRunElsewhereErrorCode while another process runs them, or why the
    // ownership could not be taken.
    [[nodiscard]] ErrorPtr runTransfers();

    // The downloader of thumbnails (FIFO, 4 at once, an encrypted per-user disk tier), made on the
    // first thumbnail call of a signed-in user's tenure and kept until it ends (a logout, another
    // user's sign-in); null before and after.
    static std::shared_ptr<HTImageDownloader> thumbnailImageDownloader();
    // Sets on `configuration` what every session of the SDK bounds (the background session then
    // trades the time limit for its stall limit): the reply body a request keeps, how slow a reply
    // may come, how long a request may go idle and take in all (the host's settings, see
    // TVKSDKApplicationDelegate::setSDKSettings), and that no redirect takes a body elsewhere.
    static void boundReplies(URLSessionConfiguration& configuration);
    // Empties the thumbnails' memory tier and the replies their session kept; the files stay. At
    // logout, so that the next user never sees an earlier user's thumbnails.
    static void clearThumbnailMemoryCache();
    // Ends the thumbnail downloader of the tenure: its queued and running downloads are cancelled
    // (their views hear the cancellation error) and nothing more goes out with its session.
    static void cancelThumbnailDownloads();

  private:
    // The session a request or transfer is sent with: none when nobody is signed in, an error when
    // the keychain cannot be read (sent without it, it would read as signed out and fail for a
    // reason that is not the true one). The generation is read after the id, so it is never older
    // than the session the id belongs to.
    struct Credential {
        std::optional<std::string> sessionId;
        std::uint64_t generation = 0;
    };
    static Result<Credential> signedInSession();
    TVKQuarraManager();

    enum class ManagerKind { FormURLEncoded, JSON, Background };

    void initSessionManagers();
    std::shared_ptr<HTHTTPSessionManager> makeSessionManager(ManagerKind kind);
    // REQUIRES: managersMutex_ held.
    std::shared_ptr<HTHTTPSessionManager>& managerSlot(ManagerKind kind);
    void setSharedHeaderFieldsForSessionManager(HTHTTPSessionManager& manager) const;
    // Runs `send` after the network gate; a closed gate answers `handler`, with `generation`.
    void afterGate(const SessionReplyHandler& handler, std::uint64_t generation,
                   const std::function<void()>& send);
    void sendQuarraRequest(const std::string& endpoint, const TVKQuarra& quarra,
                           unsigned long method, const Json& parameters,
                           unsigned long parameterEncoding, bool authorize,
                           SessionReplyHandler handler, std::optional<std::uint64_t> generation,
                           const std::function<void(const URLSessionTaskPtr&)>& taskMade = nullptr);
    // The steps of maybeDoImplicitLoginToQuarra, each holding the call.
    struct ImplicitCall;
    using ImplicitCallPtr = std::shared_ptr<ImplicitCall>;
    // Sends the call under its session once the network gate is open; a closed gate ends it.
    void sendCall(const ImplicitCallPtr& call, SessionReplyHandler completion);
    // Signs in to the call's Quarra (asking for a new session when `force`), then sends it; a
    // failed sign-in ends it.
    void signInAndSendCall(const ImplicitCallPtr& call, bool force);
    // The reply to the call's first sending: final, unless it declares invalid a session that is
    // still the user's, which is signed in to again (a renewed one is tried as it is) and sent once
    // more.
    void resendOnInvalidSession(const ImplicitCallPtr& call, const Json& response,
                                const ErrorPtr& error, std::uint64_t sentUnder);
    // The one place a call ends and its caller hears of it, once: as the cancellation error
    // when the session the call belongs to has ended.
    static void endCall(const ImplicitCall& call, const Json& response, const ErrorPtr& error);
    // The end of a call whose request was sent: a log upload follows, unless it is the upload's.
    static void endSentCall(const ImplicitCall& call, const Json& response, const ErrorPtr& error);

    // Transfers (TVKQuarraManagerTransfers.cpp).
    void setUpBackgroundManager(HTHTTPSessionManager& manager);
    void doRequestQuarraMultipartFormEndpoint(
        const std::string& key, const std::filesystem::path& bodyPath, const std::string& endpoint,
        TVKQuarraPtr quarra, const Url& fileURL, bool isEncrypted, unsigned long method,
        const Json& parameters, TVKQuarraProgressHandler progressHandler,
        TVKQuarraUploadHandler completeHandler, std::uint64_t generation);
    // A transfer task's state, shared with its completion: the live progress, the task's id and
    // why its record could not be written, once known.
    struct TransferTask {
        std::shared_ptr<ProgressPtr> progress = std::make_shared<ProgressPtr>();
        std::uint64_t taskId = 0;
        ErrorPtr unsaved;
    };
    using TransferTaskPtr = std::shared_ptr<TransferTask>;
    // Sets the signed-in session's id on `request`; the generation of that session.
    static Result<std::uint64_t> signRequest(UrlRequest& request);
    // The step uploads and downloads share, on the queue that replaces the sessions (no
    // invalidation comes between the task and its record, so its completion always finds the
    // task's id): `makeTask` makes the task on the background session, `record` names it in the
    // transfer's record, and the task runs under the session of `generation`. A task its record
    // does not name could not be delivered after a crash: it never runs, and its completion finds
    // why in `unsaved`.
    void startRecordedTask(
        std::function<URLSessionTaskPtr(HTHTTPSessionManager&, const TransferTaskPtr&)> makeTask,
        std::function<ErrorPtr(std::uint64_t taskId)> record, const char* recordedStep,
        std::uint64_t generation);
    // A download's request recorded, once the download may be made at all; its record's key.
    Result<std::string> recordDownloadRequest(const std::string& endpoint,
                                              const TVKQuarraPtr& quarra, const Url& fileURL,
                                              bool encrypt);
    // One sending of a download: the request signed with the session, the task started under
    // `generation`; `latestTask` learns its id.
    void sendDownload(const std::string& key, const std::string& url, const Json& parameters,
                      TVKQuarraProgressHandler progressHandler,
                      std::shared_ptr<std::atomic<std::uint64_t>> latestTask,
                      std::uint64_t generation, SessionReplyHandler completion);
    // A download task's outcome: a JSON reply in place of the file is the server's, mapped to its
    // error; an invalid session releases the task, so that a resend goes under one of its own.
    std::function<void(const HttpResponsePtr&, const std::any&, const ErrorPtr&)>
    downloadTaskCompletion(TransferTaskPtr task, SessionReplyHandler completion,
                           std::uint64_t sentUnder);
    // What the steps of an upload share once its sign-in is done.
    struct UploadRun {
        std::string key;
        std::string username;
        std::filesystem::path bodyPath;
        std::string url;
        TVKQuarraProgressHandler progressHandler;
        TVKQuarraUploadHandler completeHandler;
        // The session the upload belongs to.
        std::uint64_t generation = 0;
        CallerTenure tenure() const { return {generation, Url::parse(url).value_or(Url())}; }
    };
    // The upload's request, its file part streamed from the file (decrypted when `isEncrypted`).
    Result<UrlRequest> multipartRequest(HTHTTPRequestSerializer& serializer,
                                        const UploadRun& upload, const Url& fileURL,
                                        bool isEncrypted, unsigned long method,
                                        const Json& parameters);
    // Writes the body to its file and takes its digest, off the calling thread, then starts the
    // task; a body that could not be written whole or read back fails the upload.
    void writeUploadBody(HTHTTPRequestSerializer& serializer,
                         const std::shared_ptr<UploadRun>& upload, UrlRequest request);
    void startUploadTask(const std::shared_ptr<UploadRun>& upload, const UrlRequest& request,
                         const std::string& digest);
    // The task's outcome, delivered as that of the task its record names; failed from the record
    // of the request when the task was never recorded or never taken.
    void uploadTaskCompleted(const UploadRun& upload, const TransferTask& task,
                             const std::any& object, const ErrorPtr& error);
    // An upload that ends before its task does: the caller hears `error` from its request's record.
    void failUpload(const UploadRun& upload, ErrorPtr error);
    // Sets again the credential the background session does not keep on disk. A task is held
    // (left for a later launch) while its record or its owner's session cannot be read; one whose
    // record was lost to damage gets a record naming no file, and is not sent again.
    URLSessionConfiguration::AdoptedTaskDecision prepareAdoptedRequest(std::uint64_t taskId,
                                                                       URLSessionTaskKind kind,
                                                                       bool completed,
                                                                       UrlRequest& request);
    // Its three decisions. A task whose record is not among those loaded: held while the records
    // cannot be read, given a record naming no file when they were lost to damage, none when
    // there is nothing to decide. The owner's session set again, or the task held while it or its
    // user's keychain cannot be read. A prepared upload body held while it cannot be read, failed
    // when it no longer matches its digest (learnt later, off the calling thread); none when it
    // may be sent.
    std::optional<URLSessionConfiguration::AdoptedTaskDecision> adoptTaskOfLostRecord(
        std::uint64_t taskId, URLSessionTaskKind kind, bool completed);
    std::optional<URLSessionConfiguration::AdoptedTaskDecision> checkPreparedBody(
        std::uint64_t taskId, const TVKPendingUpload& upload);
    URLSessionConfiguration::AdoptedTaskDecision resumeOwnerSession(std::uint64_t taskId,
                                                                    const std::string& owner,
                                                                    UrlRequest& request);
    URLSessionConfiguration::AdoptedTaskDecision holdAdoptedTask(std::uint64_t taskId,
                                                                 const ErrorPtr& why);
    void didReceiveTaskCompleteNotification(const Notification& notification);
    void storeDownload(const TVKPendingDownload& record, std::function<void(ErrorPtr)> done);
    void keepTempFilePath(const Url& location, std::uint64_t taskId);
    // The host hears the result on the main queue once the record's count of deliveries is saved;
    // then the record, its file and the session's memory of the task go, in that order. With the
    // caller's tenure, the session is checked in the block that calls the handler (see
    // handleResponseForUploadTaskId).
    void deliverUpload(const TVKPendingUpload& record, const Json& response, ErrorPtr error,
                       TVKQuarraUploadHandler handler,
                       std::optional<CallerTenure> tenure = std::nullopt);
    void deliverDownload(const TVKPendingDownload& record, const Json& response, ErrorPtr error,
                         TVKQuarraDownloadHandler handler,
                         std::optional<CallerTenure> tenure = std::nullopt);
    void forgetBackgroundTask(std::uint64_t taskId);
    // Whether the count of deliveries saved before a result is heard could be written (`unsaved` is
    // its save's error): a result is heard only then, and is held otherwise, reported in the log
    // the first time (`reported`).
    bool deliveryCounted(const std::string& key, const ErrorPtr& unsaved, bool& reported);
    // Runs one result's settlement on the main queue behind those held before it; `attempt` counts
    // the delivery in the record, tells the host once and removes the record, and is false while it
    // must wait for a write that works. Held attempts run again when a result handler is set, when
    // another result is settled and on a slow timer. REQUIRES: main queue.
    void settle(std::function<bool()> attempt);
    void retryHeldSettlements();
    // When the transfers are taken up, before the background session exists (so that nothing it
    // adopts can land meanwhile): files that no record names go.
    void sweepFilesOfNoRecord();
    // The owner's start: the records earlier processes left, then the files none names.
    void loadRecordsAndSweep();
    // When the transfers are taken up: results of transfers an earlier process recorded but whose
    // task the background session no longer has wait for their handler.
    void recoverEarlierTransfers();
    // Results that arrived before a background result handler was set; delivered when one is.
    struct WaitingResult {
        std::uint64_t taskId = 0;
        Json response;
        ErrorPtr error;
        std::optional<TVKPendingUpload> upload;      // a claimed record without a task
        std::optional<TVKPendingDownload> download;  // likewise
    };
    void deliverWaitingUploads();
    void deliverWaitingDownloads();
    // The waiting downloads, then those an earlier process had finished but not stored.
    void deliverDownloadsOfEarlierProcesses();
    void backgroundEventsFinished();
    TVKQuarraUploadHandler backgroundUploadResultHandler() const;
    TVKQuarraDownloadHandler backgroundDownloadResultHandler() const;

    const DispatchQueuePtr sessionManagersQueue_;
    std::string backgroundSessionIdentifier_;
    std::atomic<bool> hasReceivedNetworkStatus_{false};

    TVKPendingTransfers pendingTransfers_;
    std::mutex runsTransfersMutex_;
    bool runsTransfers_ = false;  // GUARDED_BY(runsTransfersMutex_) after construction
    ObserverToken taskCompleteObserver_ = 0;
    mutable std::mutex transfersMutex_;
    TVKQuarraUploadHandler backgroundUploadResultHandler_;
    TVKQuarraDownloadHandler backgroundDownloadResultHandler_;
    std::function<void()> backgroundEventsCompletionHandler_;
    bool backgroundEventsFinished_ = false;
    std::vector<WaitingResult> waitingUploads_;
    std::vector<WaitingResult> waitingDownloads_;
    // Why the records loaded are not all there were: they could not be read (no transfer starts
    // then) or were damaged (code EBADMSG). GUARDED_BY(transfersMutex_)
    ErrorPtr recordsError_;
    // Tasks left in the background session's folder for a later launch. GUARDED_BY(transfersMutex_)
    std::set<std::uint64_t> heldTasks_;
    // Settlements waiting for a write that works. Main queue only.
    std::vector<std::function<bool()>> heldSettlements_;
    bool settlementRetryArmed_ = false;

    mutable std::mutex managersMutex_;
    std::shared_ptr<HTHTTPSessionManager> formURLEncodedSessionManager_;
    std::shared_ptr<HTHTTPSessionManager> jsonEncodedSessionManager_;
    std::shared_ptr<HTHTTPSessionManager> backgroundSessionManager_;
};

}  // namespace quarra
