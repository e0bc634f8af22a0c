#pragma once
// Every wait of the SDK in one table: when each starts, what starts it again, how it ends, its
// default and the setting (quarra/TVKSDKApplicationDelegate.h) that changes it, if any. The
// README's table of waits is this one. The limits a host may set are read here too: which settings
// they are, the values they take, and the value in force.
//
// A new wait is a row of kWaits (TVKSDKLimits.cpp); a fixed one the SDK's code reads is also a
// constant below, which both the row and the code use.
#include <chrono>
#include <span>
#include <string>

#include "quarra/Json.h"

namespace quarra::sdklimits {

// A call's connection may go this long without a byte moving either way (its reply's speed floor
// is judged over as long). A log upload and a single sign-on request are calls.
inline constexpr std::chrono::seconds kCallIdleLimit{30};
// Logout waits this long for the sessions it cancels to wind down.
inline constexpr std::chrono::seconds kLogoutSessionsWait{10};
// A new owner of the background session waits this long for its folder, which an owner that has
// just ended may still hold.
inline constexpr std::chrono::seconds kBackgroundStorageWait{5};
// A statement on a cache database waits this long for a lock another connection (another process)
// holds.
inline constexpr std::chrono::seconds kCacheDatabaseLockWait{10};

struct Wait {
    const char* name;   // what waits
    const char* start;  // when its clock starts
    const char* reset;  // what starts it again
    const char* end;    // what happens at the limit
    double value;       // the default
    const char* unit;
    const char* setting;  // the host's setting (0 turns it off where `off` says so), or null
    bool off;
    const char* error;  // what the waiting side is told (as the README writes it)
};

// The table, in the README's order.
std::span<const Wait> waits();

// Whether `key` is one of the limits.
bool isLimitKey(const std::string& key);
// Whether the limit `key` takes `value`: a positive integer, or 0 for a limit that 0 turns off.
bool isValidLimit(const std::string& key, const Json& value);
// The limit `key` in the SDK's settings, or its default when unset. A value the limit does not
// take is logged (once per key) with the default taken instead.
long long limit(const char* key);

}  // namespace quarra::sdklimits
