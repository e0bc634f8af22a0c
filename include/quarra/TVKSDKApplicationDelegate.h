#pragma once
// Where the host forwards its application events. Call didFinishLaunchingWithOptions() from the
// host's own launch code, on the main thread, before any other SDK call:
//     quarra::TVKSDKApplicationDelegate::sharedInstance().didFinishLaunchingWithOptions();
#include <functional>
#include <string>

#include "quarra/Error.h"
#include "quarra/Json.h"
#include "quarra/Url.h"

namespace quarra {

inline constexpr const char* TVKSDKMaximumReplyLengthKey = "com.tovik.MaximumReplyLength";
inline constexpr long long TVKSDKDefaultMaximumReplyLength = 32LL * 1024 * 1024;
inline constexpr const char* TVKSDKThumbnailDiskCapacityKey = "com.tovik.ThumbnailDiskCapacity";
inline constexpr long long TVKSDKDefaultThumbnailDiskCapacity = 150LL * 1024 * 1024;
inline constexpr const char* TVKSDKRequestTimeLimitKey = "com.tovik.RequestTimeLimit";
inline constexpr long long TVKSDKDefaultRequestTimeLimit = 300;
inline constexpr const char* TVKSDKMinimumReplySpeedKey = "com.tovik.MinimumReplySpeed";
inline constexpr long long TVKSDKDefaultMinimumReplySpeed = 1024;
inline constexpr const char* TVKSDKTransferStallLimitKey = "com.tovik.TransferStallLimit";
inline constexpr long long TVKSDKDefaultTransferStallLimit = 60;
inline constexpr const char* TVKSDKExitWaitLimitKey = "com.tovik.ExitWaitLimit";
inline constexpr long long TVKSDKDefaultExitWaitLimit = 10;

class TVKSDKApplicationDelegate {
  public:
    // One instance per class: a host's subclass T gets its own with sharedInstance<T>().
    template <class T = TVKSDKApplicationDelegate>
    static T& sharedInstance() {
        static T* instance = new T();
        return *instance;
    }

    TVKSDKApplicationDelegate() = default;
    virtual ~TVKSDKApplicationDelegate() = default;
    TVKSDKApplicationDelegate(const TVKSDKApplicationDelegate&) = delete;
    TVKSDKApplicationDelegate& operator=(const TVKSDKApplicationDelegate&) = delete;

    // Lays `settings` over the SDK's own before launch, as the environment variable
    // QUARRA_SDK_INFO (a JSON object of the same keys) does:
    //     "com.tovik.QuarraUrl"    the sign-in host ("host" or "host:port")
    //     "com.tovik.APIVersion"   the server API version the requests name
    //     "com.tovik.MaximumReplyLength"   optional, a positive integer: the most bytes (after
    //                              content decoding) a request keeps of a reply body; a larger
    //                              reply fails with URLErrorDataLengthExceedsMaximum (default
    //                              TVKSDKDefaultMaximumReplyLength)
    //     "com.tovik.ThumbnailDiskCapacity"   optional, a positive integer: the most bytes of
    //                              encrypted thumbnail files kept per user; past it the least
    //                              recently used go (default TVKSDKDefaultThumbnailDiskCapacity)
    // and the time limits, each optional, a positive integer (0 turns the first two off); past
    // one a request fails with URLErrorTimedOut (the README's table of waits has them all):
    //     "com.tovik.RequestTimeLimit"     seconds a request (a call, a log upload, a single
    //                              sign-on request) may take in all (default 300)
    //     "com.tovik.MinimumReplySpeed"    bytes a second the server's reply must bring, from its
    //                              first byte, over the last 30 seconds (over the stall limit for
    //                              an upload or download) (default 1024)
    //     "com.tovik.TransferStallLimit"   seconds an upload or download may go without a byte
    //                              moving either way; it has no total time (default 60)
    //     "com.tovik.ExitWaitLimit"        seconds the process's exit may wait for the log (its
    //                              last lines written, a log upload's batch settled), from the
    //                              "will terminate" notification or the exit, whichever is
    //                              first; what is not done by then is left (default 10)
    // Such a value the limit does not take in QUARRA_SDK_INFO is logged, and the default
    // taken instead.
    // An error (TVKQuarraErrorDomain, TVKQuarraInvalidConfigurationErrorCode) for another key, a
    // value of another kind, or a call after didFinishLaunchingWithOptions.
    [[nodiscard]] static ErrorPtr setSDKSettings(const Json& settings);

    // Runs the pending upgrade tasks, then starts the SDK. False when the SDK cannot start because
    // its resources or settings are unusable (launchError() says why); the options are not read.
    virtual bool didFinishLaunchingWithOptions(const Json& launchOptions = Json::object());
    // Why the last didFinishLaunchingWithOptions returned false. After a launch that returned
    // true, what state it found unusable (the preferences damaged and set aside, or unreadable;
    // the keychain unreadable), which is held or set aside and not taken as empty; null when all
    // of it could be read.
    static ErrorPtr launchError();
    // True when the URL was the SDK's (a single sign-on redirect).
    virtual bool openURL(const Url& url, const Json& options = Json::object());
    // The host went to the background / is coming back to the foreground. Posts the platform's
    // life-cycle notifications (coming back starts a log upload).
    virtual void applicationDidEnterBackground();
    virtual void applicationWillEnterForeground();
    // The system woke the host for events of a background transfer session: the SDK calls
    // `completionHandler` once, on the main queue, when its own session has delivered them.
    virtual void handleEventsForBackgroundURLSession(const std::string& identifier,
                                                     std::function<void()> completionHandler);
};

}  // namespace quarra
