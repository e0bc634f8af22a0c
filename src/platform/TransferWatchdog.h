#pragma once
// Internal to the URL loading system: ends what a session's worker thread cannot. The worker keeps
// every deadline itself, between its calls into libcurl; but a peer can keep libcurl inside one
// call (a proxy answering CONNECT with an endless refusal is read there a byte at a time, and no
// deadline of curl's is looked at meanwhile). While the worker is inside such a call, this thread
// shuts the socket of each transfer whose deadline passes, which ends curl's read; the worker then
// fails those transfers, and the session's other transfers go on.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "quarra/Dispatch.h"

namespace quarra {

class TransferWatchdog {
  public:
    struct Watch {
        std::uint64_t transfer;
        int socket;
        Clock::time_point deadline;
    };

    // A call into curl returns within milliseconds unless a peer holds it there: one that comes
    // back sooner is the worker's own to judge, with the bytes it has just seen.
    static constexpr std::chrono::seconds HeldCall{1};

    TransferWatchdog();
    ~TransferWatchdog();
    TransferWatchdog(const TransferWatchdog&) = delete;
    TransferWatchdog& operator=(const TransferWatchdog&) = delete;

    // The worker goes into curl; these are its transfers' deadlines.
    void enter(std::vector<Watch> watches);
    // The worker is back: the transfers whose sockets were shut meanwhile.
    std::vector<std::uint64_t> leave();
    // curl is about to close `socket`: from now on its number may be another connection's.
    void forget(int socket);
    // curl is working on `transfer` (its progress callback runs): while the worker is held, that
    // transfer is the one holding it, and the others only wait for it.
    void busy(std::uint64_t transfer) { busy_.store(transfer, std::memory_order_relaxed); }

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool stopping_ = false;
    Clock::time_point enteredAt_;
    Clock::time_point wakeAt_ = Clock::time_point::max();  // of the watchdog's own wait
    std::vector<Watch> watches_;
    std::vector<std::uint64_t> shut_;
    static constexpr std::uint64_t None = UINT64_MAX;
    std::atomic<std::uint64_t> busy_{None};
    // One end of a pair whose other end is closed: put in a shut socket's place, so that curl's
    // next read of it ends at once, however much the peer has already sent.
    int ended_ = -1;
    std::thread thread_;
};

}  // namespace quarra
