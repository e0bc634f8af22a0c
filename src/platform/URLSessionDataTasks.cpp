/*
 * Gives data tasks a completion-handler form. The session's delegate is a URLSessionDataTasks,
 * which keeps, per task identifier, the body received so far and the completion to call. dataTask
 * registers that entry while the session makes the task, then resumes the task. didReceiveData
 * appends each chunk under the mutex, and didCompleteWithError takes the entry out and calls its
 * completion once.
 */
#include "platform/URLSessionDataTasks.h"

#include "quarra/URLSessionTask.h"

namespace quarra {

std::shared_ptr<URLSession> URLSessionDataTasks::makeSession(
    URLSessionConfiguration configuration) {
    return URLSession::make(std::move(configuration), std::make_shared<URLSessionDataTasks>());
}

URLSessionTaskPtr URLSessionDataTasks::dataTask(const std::shared_ptr<URLSession>& session,
                                                UrlRequest request, Completion completion,
                                                std::size_t maxBody) {
    // A failure before any task exists still reaches the completion, though later on the global
    // queue; the caller gets nullptr.
    auto failAsync = [&completion](ErrorPtr error) -> URLSessionTaskPtr {
        DispatchQueue::global()->async([completion = std::move(completion), error] {
            if (completion)
                completion(std::nullopt, nullptr, error);
        });
        return nullptr;
    };
    auto delegate =
        session ? std::dynamic_pointer_cast<URLSessionDataTasks>(session->delegate()) : nullptr;
    if (!delegate)
        return failAsync(makeURLError(URLErrorUnknown, request.url));
    // Registered before an invalidation that races this call can complete the task.
    auto made = session->dataTask(std::move(request), [&](const URLSessionTaskPtr& task) {
        // A maxBody at or above INT64_MAX, SIZE_MAX say, leaves the task's own limit untouched.
        if (maxBody < static_cast<std::size_t>(INT64_MAX))
            task->maximumBodyLength_ = static_cast<std::int64_t>(maxBody);
        std::lock_guard lock(delegate->mutex_);
        delegate->pending_[task->taskIdentifier()] = {Bytes(), std::move(completion)};
    });
    if (!made)
        return failAsync(made.error());
    (*made)->resume();
    return *made;
}

void URLSessionDataTasks::didReceiveData(URLSession&, const URLSessionTaskPtr& task,
                                         const Bytes& data) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(task->taskIdentifier());
    // Chunks of a task with no entry here, one not made through dataTask, are dropped.
    if (it != pending_.end())
        it->second.body.insert(it->second.body.end(), data.begin(), data.end());
}

void URLSessionDataTasks::didCompleteWithError(URLSession&, const URLSessionTaskPtr& task,
                                               const ErrorPtr& error) {
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(task->taskIdentifier());
        if (it == pending_.end())
            return;
        // The entry is taken out under the lock and the completion called after it is released, so
        // the completion runs without mutex_ held.
        pending = std::move(it->second);
        pending_.erase(it);
    }
    if (!pending.completion)
        return;
    HttpResponsePtr response = task->response();
    std::optional<Bytes> body;
    // On error the body stays empty even if bytes arrived, while the response, if any, is still
    // passed.
    if (!error)
        body = std::move(pending.body);
    pending.completion(body, response, error);
}

}  // namespace quarra
