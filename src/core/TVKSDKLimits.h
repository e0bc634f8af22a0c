#pragma once
// The limits a host may set on the SDK's requests and stores (quarra/TVKSDKApplicationDelegate.h): which
// settings they are, the values they take, and the value in force.
#include <string>

#include "quarra/Json.h"

namespace quarra::sdklimits {

// Whether `key` is one of the limits.
bool isLimitKey(const std::string& key);
// Whether a limit takes `value`: a positive integer.
bool isValidLimit(const Json& value);
// The limit `key` in the SDK's settings, or its default when unset. A value the limit does not
// take is logged (once per key) with the default taken instead.
long long limit(const char* key);

}  // namespace quarra::sdklimits
