/*
 * Builds the error values and JSON that response serializers return. It makes a redacted summary
 * of a failing reply, and copies of an error with that summary or an underlying error attached. It
 * also searches an error's underlying chain and drops null members from decoded JSON.
 */
#include "transport/HTURLResponseSerialization.h"

#include "quarra/Json.h"
#include "platform/HeaderSecrets.h"
#include "platform/URLError.h"

namespace quarra {

Json HTFailingURLResponseInfo(const HttpResponse& response) {
    return {{"url", response.url.string()},
            {"statusCode", response.statusCode},
            {"headers", headersWithSecretsRedacted(response.headers)}};
}

ErrorPtr HTErrorWithFailingURLResponse(const ErrorPtr& error, const HttpResponse& response) {
    Json info = error->userInfo();
    info[HTNetworkingOperationFailingURLResponseErrorKey] = HTFailingURLResponseInfo(response);
    // The error is rebuilt, not changed: domain, code and underlying error carry over, and only
    // the user info gains the reply, replacing any earlier entry under that key.
    return Error::make(error->domain(), error->code(), std::move(info), error->underlyingError());
}

ErrorPtr HTErrorWithUnderlyingError(const ErrorPtr& error, const ErrorPtr& underlying) {
    if (!error)
        return underlying;
    // An error that already has an underlying one keeps it, and `underlying` is dropped rather
    // than chained below it.
    if (!underlying || error->underlyingError())
        return error;
    return Error::make(error->domain(), error->code(), error->userInfo(), underlying);
}

bool HTErrorOrUnderlyingErrorHasCodeInDomain(const ErrorPtr& error) {
    // Walks the underlying chain to its end, so the match may sit at any depth; a null error gives
    // false.
    for (const Error* e = error.get(); e; e = e->underlyingError().get()) {
        if (e->is(HTURLResponseSerializationErrorDomain, URLErrorCannotDecodeContentData))
            return true;
    }
    return false;
}

Json HTJSONObjectByRemovingKeysWithNullValues(const Json& object) {
    if (object.is_array()) {
        Json result = Json::array();
        for (const auto& element : object) {
            result.push_back(HTJSONObjectByRemovingKeysWithNullValues(element));
        }
        return result;
    }
    if (object.is_object()) {
        Json result = Json::object();
        for (const auto& [key, value] : object.items()) {
            if (!value.is_null())
                result[key] = HTJSONObjectByRemovingKeysWithNullValues(value);
        }
        return result;
    }
    // Strings, numbers, booleans and a top-level null come back unchanged.
    return object;
}

}  // namespace quarra
