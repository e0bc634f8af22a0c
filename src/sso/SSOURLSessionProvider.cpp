#include "sso/SSOURLSessionProvider.h"

#include <mutex>

#include "core/TVKQuarraManager.h"
#include "platform/URLError.h"
#include "quarra/Dispatch.h"

namespace quarra {
namespace {

// Never destroyed: the session's thread and its requests may outlive main().
std::mutex gProviderMutex;
std::shared_ptr<URLSession>& gSession = *new std::shared_ptr<URLSession>();
// Set by cancelRequests(). A request is made under the same lock as the cancel, so it either is on
// its way when the cancel lists the tasks, or sees this.
bool gRefusing = false;

std::shared_ptr<URLSession> sessionLocked() {
    if (!gSession) {
        // Bounded as the SDK's own sessions: the client's requests carry codes and tokens.
        auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
        TVKQuarraManager::boundReplies(configuration);
        gSession = URLSessionDataTasks::makeSession(std::move(configuration));
    }
    return gSession;
}

}  // namespace

std::shared_ptr<URLSession> SSOURLSessionProvider::session() {
    std::lock_guard lock(gProviderMutex);
    return sessionLocked();
}

void SSOURLSessionProvider::dataTask(UrlRequest request, URLSessionDataTasks::Completion completion,
                                     std::size_t maxBody) {
    std::lock_guard lock(gProviderMutex);
    if (gRefusing) {
        DispatchQueue::global()->async(
            [completion = std::move(completion),
             error = makeURLError(URLErrorCancelled, request.url, "the sign-in has ended")] {
                if (completion)
                    completion(std::nullopt, nullptr, error);
            });
        return;
    }
    URLSessionDataTasks::dataTask(sessionLocked(), std::move(request), std::move(completion),
                                  maxBody);
}

void SSOURLSessionProvider::cancelRequests() {
    std::lock_guard lock(gProviderMutex);
    gRefusing = true;
    if (!gSession)
        return;
    // Every task made before this call is listed, whichever thread made it.
    gSession->getTasks([](std::vector<URLSessionTaskPtr> dataTasks,
                          std::vector<URLSessionTaskPtr> uploadTasks,
                          std::vector<URLSessionTaskPtr> downloadTasks) {
        for (const auto* tasks : {&dataTasks, &uploadTasks, &downloadTasks}) {
            for (const URLSessionTaskPtr& task : *tasks)
                task->cancel();
        }
    });
}

void SSOURLSessionProvider::allowRequests() {
    std::lock_guard lock(gProviderMutex);
    gRefusing = false;
}

void SSOURLSessionProvider::setSession(std::shared_ptr<URLSession> session) {
    std::lock_guard lock(gProviderMutex);
    gSession = std::move(session);
}

}  // namespace quarra
