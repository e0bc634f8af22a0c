/*
 * Builds immutable, shared error values that carry a domain, a numeric code, a JSON object of
 * extra details and an optional underlying error. make() puts a plain description into the details
 * under LocalizedDescriptionKey. localizedDescription() reads that description back, or falls back
 * to a generic sentence. description() renders the whole chain, recursing into each underlying
 * error, with binary values shown only as their byte count.
 */
#include "quarra/Error.h"

#include "quarra/Json.h"

namespace quarra {

// A userInfo that is not an object is replaced by an empty object, so the find and empty() calls
// made later always see an object.
Error::Error(std::string domain, long code, Json userInfo, ErrorPtr underlying)
    : domain_(std::move(domain)),
      code_(code),
      userInfo_(std::make_shared<const Json>(userInfo.is_object() ? std::move(userInfo)
                                                                  : Json::object())),
      underlying_(std::move(underlying)) {}

ErrorPtr Error::make(std::string domain, long code, std::string_view description,
                     ErrorPtr underlying) {
    Json info = Json::object();
    // An empty description leaves the details empty, so localizedDescription() falls back to the
    // generic sentence and description() adds no UserInfo part.
    if (!description.empty()) {
        info[LocalizedDescriptionKey] = std::string(description);
    }
    return std::make_shared<const Error>(std::move(domain), code, std::move(info),
                                         std::move(underlying));
}

ErrorPtr Error::make(std::string domain, long code, Json userInfo, ErrorPtr underlying) {
    return std::make_shared<const Error>(std::move(domain), code, std::move(userInfo),
                                         std::move(underlying));
}

std::string Error::localizedDescription() const {
    std::string text = jsonString(*userInfo_, LocalizedDescriptionKey);
    if (!text.empty()) {
        return text;
    }
    // For example, domain "X" with code 2 gives "The operation couldn’t be completed. (X error
    // 2.)".
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
           std::to_string(code_) + ".)";
}

namespace {

// Bytes (a reply's body) show as their count: as numbers they would make a line several times
// their size, and a log line of every description that holds them.
Json withBytesCounted(const Json& value) {
    if (value.is_binary())
        return "<" + std::to_string(value.get_binary().size()) + " bytes>";
    if (!value.is_structured())
        return value;
    Json copy = value;
    for (auto& item : copy)
        item = withBytesCounted(item);
    return copy;
}

}  // namespace

std::string Error::description() const {
    std::string text = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                       localizedDescription() + "\"";
    if (!userInfo_->empty()) {
        // An indent of -1 keeps the dump on one line, and the replace handler substitutes invalid
        // UTF-8 instead of throwing in the middle of an error report.
        text += " UserInfo=" +
                withBytesCounted(*userInfo_).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (underlying_) {
        // Each level of the chain nests one more pair of braces.
        text += " Underlying={" + underlying_->description() + "}";
    }
    return text;
}

}  // namespace quarra
