/*
 * Validates a response against optional sets of acceptable status codes (200 through 299 by
 * default) and MIME types, and answers with the raw body plus validationError's result.
 * validateResponse builds localized errors whose info holds the failing URL, the response and the
 * start of the body. refusesResponseHead applies the same tests to a response head before any body
 * exists. Subclasses use copyInto and decodeInto to carry the two sets through copying and
 * unarchiving.
 */
#include "transport/HTHTTPResponseSerializer.h"

#include <algorithm>
#include <numeric>

#include "platform/HttpStatus.h"
#include "platform/URLError.h"
#include "transport/HTLocalizedString.h"

namespace quarra {
namespace {

// The body is cut to at most HTRefusedResponseBodyPrefix bytes; a shorter body is kept whole.
Json failureInfo(const HttpResponse& response, const Bytes& data, std::string description) {
    return {{LocalizedDescriptionKey, std::move(description)},
            {FailingURLErrorKey, response.url.string()},
            {HTNetworkingOperationFailingURLResponseErrorKey, HTFailingURLResponseInfo(response)},
            {HTNetworkingOperationFailingURLResponseDataErrorKey,
             Json::binary(Bytes(data.begin(),
                                data.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                   data.size(), HTRefusedResponseBodyPrefix))))}};
}

// Fills placeholders left to right, one per value: "%ld" spans three characters and any other '%'
// spans two. For example, "Request failed: %@ (%ld)" with {"Not Found", "404"} gives "Request
// failed: Not Found (404)". Values beyond the last placeholder are dropped.
std::string format(std::string text, std::initializer_list<std::string> values) {
    // The translated texts keep the "%@" and "%ld" places of the English ones.
    for (const auto& value : values) {
        size_t place = text.find('%');
        if (place == std::string::npos)
            break;
        size_t end = text.compare(place, 3, "%ld") == 0 ? place + 3 : place + 2;
        text.replace(place, end - place, value);
    }
    return text;
}

}  // namespace

// Status codes 200 through 299 inclusive are accepted, which is 100 codes.
HTHTTPResponseSerializer::HTHTTPResponseSerializer() {
    std::set<int> codes;
    for (int code = 200; code < 300; ++code)
        codes.insert(code);
    statusCodes_ = std::move(codes);
}

std::shared_ptr<HTHTTPResponseSerializer> HTHTTPResponseSerializer::serializer() {
    return std::make_shared<HTHTTPResponseSerializer>();
}

std::shared_ptr<HTHTTPResponseSerializer> HTHTTPResponseSerializer::copy() const {
    auto copy = serializer();
    copyInto(*copy);
    return copy;
}

// Only the two acceptable sets are copied; callers build the object itself.
void HTHTTPResponseSerializer::copyInto(HTHTTPResponseSerializer& copy) const {
    copy.statusCodes_ = statusCodes_;
    copy.contentTypes_ = contentTypes_;
}

void HTHTTPResponseSerializer::encodeWithCoder(KeyedArchiver& coder) const {
    // An unset set writes no key, so decodeInto reads it back as unset, meaning no restriction.
    if (statusCodes_)
        coder.encodeJson(Json(*statusCodes_), "acceptableStatusCodes");
    if (contentTypes_)
        coder.encodeJson(Json(*contentTypes_), "acceptableContentTypes");
}

bool HTHTTPResponseSerializer::decodeInto(HTHTTPResponseSerializer& serializer,
                                          KeyedUnarchiver& coder) {
    // A value of the wrong JSON shape throws from get. The catch turns that into a corrupt-archive
    // failure, and the result reports any coder error, including an earlier one.
    try {
        auto codes = coder.decodeJson("acceptableStatusCodes");
        auto types = coder.decodeJson("acceptableContentTypes");
        serializer.statusCodes_ = codes ? std::optional(codes->get<std::set<int>>()) : std::nullopt;
        serializer.contentTypes_ =
            types ? std::optional(types->get<std::set<std::string>>()) : std::nullopt;
    } catch (const Json::exception&) {
        coder.failWithError(
            Error::make(KeyedArchiveErrorDomain, KeyedArchiveCorrupt,
                        "acceptable status codes or content types of the wrong type"));
    }
    return !coder.error();
}

std::shared_ptr<HTHTTPResponseSerializer> HTHTTPResponseSerializer::initWithCoder(
    KeyedUnarchiver& coder) {
    auto serializer = HTHTTPResponseSerializer::serializer();
    return decodeInto(*serializer, coder) ? serializer : nullptr;
}

Result<bool> HTHTTPResponseSerializer::validateResponse(const HttpResponsePtr& response,
                                                        const Bytes& data) const {
    if (!response)
        return true;
    bool acceptable = true;
    ErrorPtr failure;
    bool hasUrl = !response->url.empty();

    // A response with no MIME type and an empty body passes. A mismatch becomes an error only when
    // there is a body and a URL; otherwise the response is just marked unacceptable.
    if (contentTypes_ && !contentTypes_->count(response->mimeType) &&
        !(response->mimeType.empty() && data.empty())) {
        acceptable = false;
        if (!data.empty() && hasUrl) {
            failure = Error::make(
                HTURLResponseSerializationErrorDomain, URLErrorCannotDecodeContentData,
                failureInfo(
                    *response, data,
                    format(HTLocalizedString("Request failed: unacceptable content-type: %@"),
                           {response->mimeType})));
        }
    }
    if (statusCodes_ && !statusCodes_->count(response->statusCode) && hasUrl) {
        acceptable = false;
        auto statusError =
            Error::make(HTURLResponseSerializationErrorDomain, URLErrorBadServerResponse,
                        failureInfo(*response, data,
                                    format(HTLocalizedString("Request failed: %@ (%ld)"),
                                           {localizedStringForStatusCode(response->statusCode),
                                            std::to_string(response->statusCode)})));
        // The content-type error, which may be null, becomes the underlying error of the status
        // error, so the status reason is the outer one.
        failure = HTErrorWithUnderlyingError(statusError, failure);
    }
    // An unacceptable response without an error, such as one with no URL or with a mismatched type
    // and an empty body, yields false instead of an error.
    if (failure)
        return failure;
    return acceptable;
}

bool HTHTTPResponseSerializer::refusesResponseHead(const HttpResponse& response) const {
    if (response.url.empty())
        return false;
    // An empty MIME type passes here, because the body can't be checked yet.
    return (statusCodes_ && !statusCodes_->count(response.statusCode)) ||
           (contentTypes_ && !response.mimeType.empty() &&
            !contentTypes_->count(response.mimeType));
}

HTSerializedResponse HTHTTPResponseSerializer::responseObjectForResponse(
    const HttpResponsePtr& response, const Bytes& data) const {
    return {data, validationError(response, data)};
}

}  // namespace quarra
