#pragma once
// The one URL session through which provider metadata, token and registration requests travel.
// Replace it before the first request (a session with its own trust or limits); a replacement
// must be made with URLSessionDataTasks::makeSession, since every request of the client waits for
// its whole reply. Replacing it does not cancel tasks already started on the previous one.
// Safe to call from any thread.
#include <cstddef>
#include <memory>

#include "platform/URLSession.h"
#include "platform/URLSessionDataTasks.h"

namespace quarra {

class SSOURLSessionProvider {
  public:
    SSOURLSessionProvider() = delete;

    // The process-wide session; made on first use, bounded as the SDK's own sessions are (reply
    // size, speed floor, idle time-out, time in all, no redirect that takes a body elsewhere).
    static std::shared_ptr<URLSession> session();
    // Starts a data task on the session (URLSessionDataTasks::dataTask). While requests are
    // refused it starts none and completes with URLErrorCancelled, asynchronously on a global
    // queue.
    static void dataTask(UrlRequest request, URLSessionDataTasks::Completion completion,
                         std::size_t maxBody);
    // Cancels the session's requests on their way (those of a sign-in that ended): they complete
    // with URLErrorCancelled. Requests made after it are refused until allowRequests(): a sign-in
    // ended in the step before its next request never sends that request.
    static void cancelRequests();
    static void allowRequests();
    // Null makes the next session() call make a default one again.
    static void setSession(std::shared_ptr<URLSession> session);
};

}  // namespace quarra
