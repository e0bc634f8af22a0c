#include "platform/TransferWatchdog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace quarra {
TransferWatchdog::TransferWatchdog() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        ::close(pair[1]);
        ended_ = pair[0];
    }
    thread_ = std::thread([this] { run(); });
}

TransferWatchdog::~TransferWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (ended_ >= 0) {
        ::close(ended_);
    }
}

void TransferWatchdog::enter(std::vector<Watch> watches) {
    bool sooner;
    {
        std::lock_guard lock(mutex_);
        inside_ = true;
        enteredAt_ = Clock::now();
        busy_.store(None, std::memory_order_relaxed);
        watches_ = std::move(watches);
        Clock::time_point first = Clock::time_point::max();
        for (const Watch& w : watches_) {
            first = std::min(first, std::max(w.deadline, enteredAt_ + HeldCall));
        }
        // The worker goes in and out of curl all the time: the watchdog wakes for it only when
        // it would otherwise look too late.
        sooner = first < wakeAt_;
    }
    if (sooner) {
        changed_.notify_all();
    }
}

std::vector<std::uint64_t> TransferWatchdog::leave() {
    std::lock_guard lock(mutex_);
    inside_ = false;
    watches_.clear();
    return std::exchange(shut_, {});
}

void TransferWatchdog::forget(int socket) {
    std::lock_guard lock(mutex_);
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                  [socket](const Watch& w) { return w.socket == socket; }),
                   watches_.end());
}

void TransferWatchdog::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!inside_ || watches_.empty()) {
            wakeAt_ = Clock::time_point::max();
            changed_.wait(lock);
            continue;
        }
        // The transfer curl is working on holds the worker; the others only wait behind it. When
        // none has said so since the worker went in, each whose deadline passed may be the one.
        const std::uint64_t busy = busy_.load(std::memory_order_relaxed);
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        bool waitingForTheHolder = false;
        for (auto it = watches_.begin(); it != watches_.end();) {
            Clock::time_point due = std::max(it->deadline, enteredAt_ + HeldCall);
            if (busy != None && it->transfer != busy) {
                if (now >= due) {
                    waitingForTheHolder = true;
                } else {
                    next = std::min(next, due);
                }
                ++it;
                continue;
            }
            if (now < due) {
                next = std::min(next, due);
                ++it;
                continue;
            }
            // Still curl's socket (it is forgotten under this lock before it is closed). The
            // number stays open, as curl expects, on a connection that has ended.
            ::shutdown(it->socket, SHUT_RDWR);
            if (ended_ >= 0) {
                ::dup3(ended_, it->socket, O_CLOEXEC);
            }
            shut_.push_back(it->transfer);
            it = watches_.erase(it);
            // The worker comes back at once now, having run the others' turns on its way out;
            // a transfer left holding it gets a held call's time again before it is judged.
            enteredAt_ = now;
            busy_.store(None, std::memory_order_relaxed);
        }
        // Past a deadline but not holding the worker: which transfer holds it is looked at again
        // now and then, as curl says nothing when it turns to another.
        if (waitingForTheHolder) {
            next = std::min(next, now + std::chrono::milliseconds(100));
        }
        wakeAt_ = std::max(next, now);
        changed_.wait_until(lock, wakeAt_);
    }
}

}  // namespace quarra
