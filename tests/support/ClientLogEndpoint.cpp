/*
 * Stands in for the "client/log" endpoint of one Quarra on a QuarraTestService and keeps
 * everything it sees in one mutex-guarded State that the endpoint's reply lambda shares. Each
 * request body is recorded as a batch, then answered from the queue filled by queueReplies. Once
 * that queue is empty, the request is answered with success, and holdNextReply decides whether
 * that success stalls. The readers copy the lists under the same mutex, so a test thread can read
 * them while uploads are still arriving.
 */
#include "support/ClientLogEndpoint.h"

#include <utility>

namespace quarra::test {

ClientLogEndpoint::ClientLogEndpoint(QuarraTestService& service, std::uint64_t quarraId) {
    // The lambda holds its own copy of the shared pointer, so State outlives this object for as
    // long as the service keeps the handler.
    service.addEndpoint(quarraId, "client/log",
                        [state = state_](const RecordedRequest& request,
                                         const QuarraTestService::User&) {
                            // Parsing with exceptions off turns a malformed body into a discarded
                            // value instead of throwing, and that value is still recorded as a
                            // batch.
                            Json batch = Json::parse(request.body, nullptr, false);
                            std::lock_guard lock(state->mutex);
                            state->batches.push_back(batch);
                            // A queued reply wins over everything else, so a batch answered from
                            // the queue never reaches the accepted records, even when the queued
                            // reply is a success.
                            if (!state->replies.empty()) {
                                Reply reply = std::move(state->replies.front());
                                state->replies.pop_front();
                                return reply;
                            }
                            if (batch.is_array()) {
                                for (const Json& record : batch)
                                    state->accepted.push_back(record);
                            }
                            Reply reply = QuarraTestService::success();
                            // The exchange clears the flag as it reads it, so only the first
                            // success after holdNextReply stalls.
                            reply.stallBeforeHead = std::exchange(state->holdNext, false);
                            return reply;
                        });
}

void ClientLogEndpoint::queueReplies(std::vector<Reply> replies) {
    std::lock_guard lock(state_->mutex);
    for (auto& reply : replies)
        state_->replies.push_back(std::move(reply));
}

void ClientLogEndpoint::holdNextReply() {
    std::lock_guard lock(state_->mutex);
    state_->holdNext = true;
}

Reply ClientLogEndpoint::payloadTooLarge() {
    return QuarraTestService::failure("OPERATION_NOT_ALLOWED", "payload length exceeds 2MB limit");
}

std::vector<Json> ClientLogEndpoint::batches() const {
    std::lock_guard lock(state_->mutex);
    return state_->batches;
}

std::vector<Json> ClientLogEndpoint::acceptedRecords() const {
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::size_t ClientLogEndpoint::batchCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->batches.size();
}

}  // namespace quarra::test
