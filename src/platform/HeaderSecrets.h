#pragma once
// Which HTTP header fields may carry a credential (a cookie, a token, a password), so that their
// values stay out of whatever the SDK writes down: resume data, error descriptions, log lines.
#include <string_view>

#include "quarra/JsonFwd.h"
#include "quarra/UrlRequest.h"

namespace quarra {

inline constexpr const char* RedactedHeaderValue = "<redacted>";

// By its name: "Cookie", "Set-Cookie", "Authorization", "X-Auth-Token", "X-Api-Key" and the like.
bool headerFieldMayHoldSecret(std::string_view field);
// The fields as a JSON object, with RedactedHeaderValue for every value that may be a secret.
Json headersWithSecretsRedacted(const HttpHeaders& headers);

}  // namespace quarra
