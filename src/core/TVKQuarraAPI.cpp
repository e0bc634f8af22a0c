/*
 * A thin front over the shared request engine, holding no state of its own besides its single
 * instance. Each call is handed to the engine's singleton, and the document calls also fix the
 * endpoint path, HTTP method and form-URL encoding. A call that carries a file goes through the
 * engine's multipart upload, and its completion, which also gets a file URL and user name, is
 * narrowed back to reply and error so it answers like the other document calls. The background
 * result setters wrap the host's handler before passing it on, so an empty handler is accepted.
 */
#include "quarra/TVKQuarraAPI.h"

#include "core/TVKQuarraManager.h"
#include "quarra/Dispatch.h"

namespace quarra {
namespace {

// The base path of the document calls; a call for one document appends "/" and the id.
constexpr const char* kDocuments = "objects/documents";

// Every call below reaches the engine through here, so all of them share the one manager and its
// state.
TVKQuarraManager& engine() {
    return TVKQuarraManager::sharedInstance();
}

// For id 42 this gives "objects/documents/42"; the id is written in decimal with no padding.
std::string documentEndpoint(std::uint64_t documentId) {
    return std::string(kDocuments) + "/" + std::to_string(documentId);
}

// The document calls with a file answer like the other document calls: reply and error.
TVKQuarraUploadHandler requestHandlerForUpload(TVKQuarraRequestHandler handler) {
    // An empty handler stays empty, so the engine sees no completion at all rather than a wrapper
    // that does nothing.
    if (!handler)
        return nullptr;
    return [handler](const Json& response, const std::optional<Url>&,
                     const std::optional<std::string>&,
                     const ErrorPtr& error) { handler(response, error); };
}

}  // namespace

// Made on first use, which C++ makes thread-safe for a function-local static, and never deleted,
// so the reference stays valid for the whole run.
TVKQuarraAPI& TVKQuarraAPI::sharedInstance() {
    static TVKQuarraAPI* instance = new TVKQuarraAPI();
    return *instance;
}

std::string TVKQuarraAPI::backgroundSessionIdentifier() const {
    return engine().backgroundSessionIdentifier();
}

// Passed through unchanged; method and encoding are the engine's numeric constants.
void TVKQuarraAPI::requestQuarraEndpoint(const std::string& endpoint, TVKQuarraPtr quarra,
                                         unsigned long method, const Json& parameters,
                                         unsigned long parameterEncoding,
                                         TVKQuarraRequestHandler completionHandler) {
    engine().requestQuarraEndpoint(endpoint, std::move(quarra), method, parameters,
                                   parameterEncoding, std::move(completionHandler));
}

void TVKQuarraAPI::requestQuarraMultipartFormEndpoint(const std::string& endpoint,
                                                      TVKQuarraPtr quarra, const Url& fileURL,
                                                      bool isEncrypted, unsigned long method,
                                                      const Json& parameters,
                                                      TVKQuarraProgressHandler progressHandler,
                                                      TVKQuarraUploadHandler completionHandler) {
    engine().requestQuarraMultipartFormEndpoint(endpoint, std::move(quarra), fileURL, isEncrypted,
                                                method, parameters, std::move(progressHandler),
                                                std::move(completionHandler));
}

void TVKQuarraAPI::requestQuarraDownloadFileEndpoint(const std::string& endpoint,
                                                     TVKQuarraPtr quarra, const Url& fileURL,
                                                     bool encrypt, const Json& parameters,
                                                     TVKQuarraProgressHandler progressHandler,
                                                     TVKQuarraDownloadHandler completionHandler) {
    engine().requestQuarraDownloadFileEndpoint(endpoint, std::move(quarra), fileURL, encrypt,
                                               parameters, std::move(progressHandler),
                                               std::move(completionHandler));
}

void TVKQuarraAPI::createDocumentWithFields(const Json& fields, TVKQuarraPtr quarra,
                                            TVKQuarraRequestHandler completeHandler) {
    // Creates a document without a file as a form-URL encoded POST to the base path.
    engine().requestQuarraEndpoint(kDocuments, std::move(quarra), TVKQuarraRequestMethodPOST,
                                   fields, TVKQuarraParameterEncodingFormURL,
                                   std::move(completeHandler));
}

void TVKQuarraAPI::createDocumentWithFields(const Json& fields, TVKQuarraPtr quarra,
                                            const Url& fileURL, bool fileIsEncrypted,
                                            TVKQuarraProgressHandler progressHandler,
                                            TVKQuarraRequestHandler completeHandler) {
    // With a file the fields travel as multipart form parts next to the file; the file URL and
    // user name the upload reports are dropped by the adapter.
    engine().requestQuarraMultipartFormEndpoint(
        kDocuments, std::move(quarra), fileURL, fileIsEncrypted, TVKQuarraRequestMethodPOST, fields,
        std::move(progressHandler), requestHandlerForUpload(std::move(completeHandler)));
}

void TVKQuarraAPI::updateDocument(std::uint64_t documentId, const Json& fields, TVKQuarraPtr quarra,
                                  TVKQuarraRequestHandler completeHandler) {
    // An update without a file is a PUT to the document's own path.
    engine().requestQuarraEndpoint(documentEndpoint(documentId), std::move(quarra),
                                   TVKQuarraRequestMethodPUT, fields,
                                   TVKQuarraParameterEncodingFormURL, std::move(completeHandler));
}

void TVKQuarraAPI::updateDocument(std::uint64_t documentId, const Json& fields, TVKQuarraPtr quarra,
                                  const Url& fileURL, bool fileIsEncrypted,
                                  TVKQuarraProgressHandler progressHandler,
                                  TVKQuarraRequestHandler completeHandler) {
    // The file variant posts multipart to the same document path; fileIsEncrypted is handed on for
    // the engine to act on.
    engine().requestQuarraMultipartFormEndpoint(
        documentEndpoint(documentId), std::move(quarra), fileURL, fileIsEncrypted,
        TVKQuarraRequestMethodPOST, fields, std::move(progressHandler),
        requestHandlerForUpload(std::move(completeHandler)));
}

void TVKQuarraAPI::getDocument(std::uint64_t documentId, TVKQuarraPtr quarra,
                               TVKQuarraRequestHandler completeHandler) {
    // A GET with an empty parameter object, so nothing is added to the path.
    engine().requestQuarraEndpoint(documentEndpoint(documentId), std::move(quarra),
                                   TVKQuarraRequestMethodGET, Json::object(),
                                   TVKQuarraParameterEncodingFormURL, std::move(completeHandler));
}

void TVKQuarraAPI::getDocumentType(const std::string& type, TVKQuarraPtr quarra,
                                   TVKQuarraRequestHandler completeHandler) {
    // A name is one path segment, whatever it holds ("/", "?", "#", spaces).
    engine().requestQuarraEndpoint(
        "metadata/objects/documents/types/" + Url::percentEncodedPathSegment(type),
        std::move(quarra), TVKQuarraRequestMethodGET, Json::object(),
        TVKQuarraParameterEncodingFormURL, std::move(completeHandler));
}

void TVKQuarraAPI::getDocumentProperties(std::uint64_t documentId, TVKQuarraPtr quarra,
                                         TVKQuarraRequestHandler completeHandler) {
    // The id goes in the query string of the endpoint itself, e.g. "...properties?docIds=42", and
    // the parameter object stays empty.
    engine().requestQuarraEndpoint(
        "metadata/objects/documents/properties?docIds=" + std::to_string(documentId),
        std::move(quarra), TVKQuarraRequestMethodGET, Json::object(),
        TVKQuarraParameterEncodingFormURL, std::move(completeHandler));
}

void TVKQuarraAPI::query(const TVKQuarraServerRequest& request,
                         TVKQuarraRequestHandler completeHandler) {
    // Goes through this class's own forwarder, so a prepared request and a direct call reach the
    // engine the same way.
    requestQuarraEndpoint(request.endpoint(), request.quarra(), request.method(),
                          request.parameters(), request.parameterEncoding(),
                          std::move(completeHandler));
}

// The engine calls these on the main queue already, and forgets a result only once the call has
// returned: a further hop would let a crash lose the result before the host heard it.
ErrorPtr TVKQuarraAPI::setBackgroundUploadResultHandler(TVKQuarraUploadHandler handler) {
    // The engine always gets a callable wrapper; the engine's error, if any, is returned unchanged
    // to the caller.
    return engine().setBackgroundUploadResultHandler(
        [handler](const Json& response, const std::optional<Url>& fileURL,
                  const std::optional<std::string>& username, const ErrorPtr& error) {
            // A host that set an empty handler simply hears nothing, and the engine still treats
            // the result as delivered once the wrapper returns.
            if (handler)
                handler(response, fileURL, username, error);
        });
}

ErrorPtr TVKQuarraAPI::setBackgroundDownloadResultHandler(TVKQuarraDownloadHandler handler) {
    // The same wrapping for downloads; the MIME type is passed on as the engine reports it.
    return engine().setBackgroundDownloadResultHandler(
        [handler](const Json& response, const std::optional<Url>& fileURL,
                  const std::string& mimeType, const std::optional<std::string>& username,
                  const ErrorPtr& error) {
            if (handler)
                handler(response, fileURL, mimeType, username, error);
        });
}

}  // namespace quarra
