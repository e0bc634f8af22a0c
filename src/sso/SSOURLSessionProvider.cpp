#include "sso/SSOURLSessionProvider.h"

#include <mutex>

#include "core/TVKQuarraManager.h"
#include "platform/URLSessionDataTasks.h"

namespace quarra {
namespace {

// Never destroyed: the session's thread and its requests may outlive main().
std::mutex gProviderMutex;
std::shared_ptr<URLSession>& gSession = *new std::shared_ptr<URLSession>();

}  // namespace

std::shared_ptr<URLSession> SSOURLSessionProvider::session() {
    std::lock_guard lock(gProviderMutex);
    if (!gSession) {
        // Bounded as the SDK's own sessions: the client's requests carry codes and tokens.
        auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
        TVKQuarraManager::boundReplies(configuration);
        gSession = URLSessionDataTasks::makeSession(std::move(configuration));
    }
    return gSession;
}

void SSOURLSessionProvider::cancelRequests() {
    std::shared_ptr<URLSession> session;
    {
        std::lock_guard lock(gProviderMutex);
        session = gSession;
    }
    if (!session)
        return;
    // Every task made before this call is listed, whichever thread made it.
    session->getTasks([](std::vector<URLSessionTaskPtr> dataTasks,
                         std::vector<URLSessionTaskPtr> uploadTasks,
                         std::vector<URLSessionTaskPtr> downloadTasks) {
        for (const auto* tasks : {&dataTasks, &uploadTasks, &downloadTasks}) {
            for (const URLSessionTaskPtr& task : *tasks)
                task->cancel();
        }
    });
}

void SSOURLSessionProvider::setSession(std::shared_ptr<URLSession> session) {
    std::lock_guard lock(gProviderMutex);
    gSession = std::move(session);
}

}  // namespace quarra
