/*
 * Decides from a header field's name alone whether its value may be a credential, and builds a
 * JSON copy of the headers with those values replaced.
 */
#include "platform/HeaderSecrets.h"

#include <cctype>
#include <string>

#include "quarra/Json.h"

namespace quarra {

bool headerFieldMayHoldSecret(std::string_view field) {
    std::string lower;
    for (char c : field) {
        // Matching ignores case by lowering a copy; the unsigned char cast keeps tolower defined
        // for bytes above 127.
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* word : {"auth", "cookie", "token", "session", "key", "secret", "password"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

Json headersWithSecretsRedacted(const HttpHeaders& headers) {
    Json fields = Json::object();
    for (const auto& [field, value] : headers) {
        fields[field] = headerFieldMayHoldSecret(field) ? std::string(RedactedHeaderValue) : value;
    }
    return fields;
}

}  // namespace quarra
