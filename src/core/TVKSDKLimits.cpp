#include "core/TVKSDKLimits.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>

#include "log/TVKQuarraLoggerInternal.h"
#include "quarra/Bundle.h"
#include "quarra/TVKSDKApplicationDelegate.h"

namespace quarra::sdklimits {
namespace {

struct Limit {
    const char* key;
    long long defaultValue;
};

constexpr Limit kLimits[] = {
    {TVKSDKMaximumReplyLengthKey, TVKSDKDefaultMaximumReplyLength},
    {TVKSDKRequestTimeLimitKey, TVKSDKDefaultRequestTimeLimit},
    {TVKSDKMinimumReplySpeedKey, TVKSDKDefaultMinimumReplySpeed},
    {TVKSDKTransferStallLimitKey, TVKSDKDefaultTransferStallLimit},
    {TVKSDKThumbnailDiskCapacityKey, TVKSDKDefaultThumbnailDiskCapacity},
    {TVKSDKExitWaitLimitKey, TVKSDKDefaultExitWaitLimit},
};

const Limit* find(const std::string& key) {
    auto it = std::find_if(std::begin(kLimits), std::end(kLimits),
                           [&key](const Limit& l) { return key == l.key; });
    return it == std::end(kLimits) ? nullptr : it;
}

}  // namespace

bool isLimitKey(const std::string& key) {
    return find(key) != nullptr;
}

bool isValidLimit(const Json& value) {
    // A host's own Json holds a literal 5 as a signed number, the parser a read 5 as an unsigned.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() > 0;
    return value.is_number_integer() && value.get<std::int64_t>() > 0;
}

long long limit(const char* key) {
    const Limit* known = find(key);
    if (!known)
        return 0;
    const Json info = Bundle::sdk().infoDictionary();
    auto value = info.find(key);
    if (value == info.end())
        return known->defaultValue;
    if (isValidLimit(*value))
        return static_cast<long long>(
            std::min<std::uint64_t>(value->get<std::uint64_t>(), INT64_MAX));
    // Sessions are made again at each logout: the host hears of its mistake once.
    static std::mutex mutex;
    static std::set<std::string>& logged = *new std::set<std::string>();
    bool first;
    {
        std::lock_guard lock(mutex);
        first = logged.insert(key).second;
    }
    if (first) {
        TVK_LOG_WARNING(std::string("The SDK setting ") + key +
                        " must be a positive integer, not " + value->dump() + "; " +
                        std::to_string(known->defaultValue) + " is taken instead");
    }
    return known->defaultValue;
}

}  // namespace quarra::sdklimits
