/*
 * Keeps the table of every wait the SDK has and the limits a host may set, and reads the value of
 * a limit that is in force. waits() hands out kWaits whole, in the README's order. kLimits is the
 * only list of settable keys; isLimitKey and isValidLimit check a host's settings with it before
 * launch. limit() reads the SDK bundle's info dictionary on every call and falls back to the row's
 * default when the key is absent or its value is refused. A refused value is logged once per key.
 */
#include "core/TVKSDKLimits.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>

#include "log/TVKQuarraLoggerInternal.h"
#include "platform/TransferWatchdog.h"
#include "quarra/Bundle.h"
#include "quarra/TVKSDKApplicationDelegate.h"
#include "transport/HTImageDownloader.h"

namespace quarra::sdklimits {
namespace {

// The shared text for every row whose waiting side is told the request timed out.
constexpr const char* kTimedOut = "`URLErrorTimedOut` (-1001)";

// Rows with a fixed wait take their value from the constant the SDK's code reads, so the row and
// the code cannot differ. Rows with a host setting show the default and that setting's key, and
// `off` repeats that limit's zeroTurnsOff from kLimits.
constexpr Wait kWaits[] = {
    {"Call idle (calls, log uploads, single sign-on requests)",
     "a request (or a redirect's) starts: its connection, a proxy's tunnel and TLS included",
     "a byte moves either way (an upload's bytes draining from the socket too)",
     "no byte moved for as long: the request ends", double(kCallIdleLimit.count()), "s", nullptr,
     false, kTimedOut},
    {"Reply speed floor",
     "the first byte of the server's final reply head (never a proxy's answer)",
     "slides: only the last window counts",
     "the last window (30 s for a call, the stall limit for a background transfer) brought fewer "
     "than the floor's bytes a second: the request ends",
     double(TVKSDKDefaultMinimumReplySpeed), "bytes/s", TVKSDKMinimumReplySpeedKey, true,
     kTimedOut},
    {"Request time in all (calls, log uploads, single sign-on requests)", "the task starts",
     "never (redirects included)", "the task ends", double(TVKSDKDefaultRequestTimeLimit), "s",
     TVKSDKRequestTimeLimitKey, true, kTimedOut},
    {"Transfer stall (background uploads and downloads; no time in all)",
     "a request starts: its connection, a proxy's tunnel and TLS included",
     "a byte moves either way", "no byte moved for as long: the transfer ends",
     double(TVKSDKDefaultTransferStallLimit), "s", TVKSDKTransferStallLimitKey, false, kTimedOut},
    {"Image view request idle (their own downloader), and its floor's window",
     "as a call's idle and floor", "as a call's", "as a call's (floor 1024 bytes/s)",
     HTImageDownloader::RequestTimeout, "s", nullptr, false, kTimedOut},
    {"Transfer held in the transport",
     "the session's transfer thread goes into the transport (which a peer can keep reading, as a "
     "proxy's endless refusal does)",
     "the transport returns",
     "a transfer's own deadline above passes once the call has lasted this long: its socket is "
     "shut and it ends; the session's other transfers go on",
     double(TransferWatchdog::HeldCall.count()), "s", nullptr, false,
     "that deadline's `URLErrorTimedOut`"},
    {"Logout's wait for the cancelled sessions", "logout cancels the sessions' tasks", "never",
     "logout goes on without them", double(kLogoutSessionsWait.count()), "s", nullptr, false,
     "logged"},
    {"Background session's folder", "a new owner makes the background session", "never",
     "the session is made without keeping its tasks", double(kBackgroundStorageWait.count()), "s",
     nullptr, false, "logged"},
    {"Cache database's lock",
     "a statement on a cache database finds it locked by another connection (another process, or "
     "the sweep of the file store)",
     "never", "the statement fails", double(kCacheDatabaseLockWait.count()), "s", nullptr, false,
     "the cache operation's `TVKCacheErrorDomain` -1 \"database is locked\""},
    {"Sign-in", "the single sign-on flow starts", "never",
     "the sign-in ends, its token or refresh request too", 300, "s",
     "TVKQuarraAuth::setSignInTimeLimit", false, "`TVKAuthorizationErrorDomain` -5"},
    {"Sign-in redirect's request head", "the browser connects to the loopback listener", "never",
     "the connection is closed", 10, "s", nullptr, false, "none (the browser may connect again)"},
    {"Keychain's lock",
     "a keychain read or write asks for the lock (this process's, then the file's)", "never",
     "the call fails", 10, "s", nullptr, false, "the keychain's read or write error"},
    {"Keyring call", "a call to the Secret Service", "never",
     "the call fails, and later calls at once until the keyring answers again (which brings a "
     "user the launch could not read back)",
     3, "s", nullptr, false, "the keychain's read error"},
    {"Keyring unlock prompt", "the keyring asks the user to unlock it", "never",
     "the call fails (on the main thread at the keyring call's limit; the prompt stays open, and "
     "its answer brings a user the launch could not read back)",
     60, "s", nullptr, false, "the keychain's read error"},
    {"Preferences file's lock", "a preferences read or write asks for the lock", "never",
     "the call fails", 10, "s", nullptr, false, "the preferences' read or write error"},
    {"Log exit", "the \"will terminate\" notification or the process's exit, whichever is first",
     "never",
     "every wait of the log at exit, its flush included, ends: what is not done by then is left",
     double(TVKSDKDefaultExitWaitLimit), "s", TVKSDKExitWaitLimitKey, false, "none"},
};

// One limit a host may set: its setting key, the value used when it is unset or refused, and
// whether 0 is accepted.
struct Limit {
    const char* key;
    long long defaultValue;
    bool zeroTurnsOff;  // where off is safe: another limit still bounds what this one does
};

// Only these keys are accepted as limits, besides the two string settings that setSDKSettings
// checks itself. Two of the six, the request time in all and the reply speed floor, accept 0.
constexpr Limit kLimits[] = {
    {TVKSDKMaximumReplyLengthKey, TVKSDKDefaultMaximumReplyLength, false},
    {TVKSDKRequestTimeLimitKey, TVKSDKDefaultRequestTimeLimit, true},
    {TVKSDKMinimumReplySpeedKey, TVKSDKDefaultMinimumReplySpeed, true},
    {TVKSDKTransferStallLimitKey, TVKSDKDefaultTransferStallLimit, false},
    {TVKSDKThumbnailDiskCapacityKey, TVKSDKDefaultThumbnailDiskCapacity, false},
    {TVKSDKExitWaitLimitKey, TVKSDKDefaultExitWaitLimit, false},
};

// A linear search comparing the key text with each row's key. It returns a pointer into kLimits,
// or nullptr for a key that is not a limit.
const Limit* find(const std::string& key) {
    auto it = std::find_if(std::begin(kLimits), std::end(kLimits),
                           [&key](const Limit& l) { return key == l.key; });
    return it == std::end(kLimits) ? nullptr : it;
}

// Worked cases: 0 for the request time limit is accepted (zeroTurnsOff); 0 for the maximum reply
// length is refused; -5 is refused; 5.0 and "5" are refused because they are not integers.
bool takes(const Limit& limit, const Json& value) {
    // A host's own Json holds a literal 5 as a signed number, the parser a read 5 as an unsigned.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() > 0 || limit.zeroTurnsOff;
    // Floats, strings, booleans and null end here as refused.
    if (!value.is_number_integer())
        return false;
    auto number = value.get<std::int64_t>();
    return number > 0 || (number == 0 && limit.zeroTurnsOff);
}

}  // namespace

std::span<const Wait> waits() {
    return kWaits;
}

bool isLimitKey(const std::string& key) {
    return find(key) != nullptr;
}

// An unknown key is refused before takes is reached, so takes always gets a real row.
bool isValidLimit(const std::string& key, const Json& value) {
    const Limit* known = find(key);
    return known && takes(*known, value);
}

// An unknown key yields 0, the same number a zero-off limit yields when the host turned it off.
long long limit(const char* key) {
    const Limit* known = find(key);
    if (!known)
        return 0;
    // The dictionary is read on every call, with nothing cached, so each call sees the bundle's
    // current values.
    const Json info = Bundle::sdk().infoDictionary();
    auto value = info.find(key);
    if (value == info.end())
        return known->defaultValue;
    // An accepted value is never negative, so reading it as unsigned is sound. Capping at
    // INT64_MAX keeps a large unsigned value from wrapping negative in long long; for example,
    // 2^64-1 becomes INT64_MAX.
    if (takes(*known, *value))
        return static_cast<long long>(
            std::min<std::uint64_t>(value->get<std::uint64_t>(), INT64_MAX));
    // Sessions are made again at each logout: the host hears of its mistake once.
    static std::mutex mutex;
    // Allocated and never freed, so a call made while statics are being destroyed still finds it.
    static std::set<std::string>& logged = *new std::set<std::string>();
    bool first;
    {
        std::lock_guard lock(mutex);
        // insert reports true only for the first refused value of this key. A later, different bad
        // value for the same key is not logged again. The log itself is written outside the lock.
        first = logged.insert(key).second;
    }
    if (first) {
        TVK_LOG_WARNING(std::string("The SDK setting ") + key + " must be " +
                        (known->zeroTurnsOff ? "0 or a positive integer" : "a positive integer") +
                        ", not " + value->dump() + "; " + std::to_string(known->defaultValue) +
                        " is taken instead");
    }
    // A refused value never takes effect; the row's default does, as the warning says.
    return known->defaultValue;
}

}  // namespace quarra::sdklimits
