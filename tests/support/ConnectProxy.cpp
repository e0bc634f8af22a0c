/*
 * A loopback proxy that accepts only CONNECT requests. The constructor binds an unnamed port,
 * because the zeroed address asks the kernel for a free one, and then starts serve on its own
 * thread. serve hands each accepted socket to a worker thread that runs handle. handle reads the
 * request head, then either refuses or opens a tunnel, which relays bytes both ways. Every socket
 * in use sits in open_ under mutex_, and changed_ wakes the waiters whenever active_ or
 * refusalBytes_ changes. The destructor sets stopping_ first, so no new work starts, and then
 * shuts the sockets down to unblock every thread before joining it.
 */
#include "support/ConnectProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace quarra::test {

ConnectProxy::ConnectProxy(Options options) : options_(options) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// Shutting the sockets down under the lock wakes any recv, poll or send that a worker is blocked
// in. Shutting down the listener then makes accept4 fail, which ends serve. thread_ is joined
// before workers_, so serve can no longer add to the list while it is being walked.
ConnectProxy::~ConnectProxy() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (std::thread& worker : workers_)
        worker.join();
    ::close(listener_);
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::size_t ConnectProxy::tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
}

bool ConnectProxy::waitForRefusalBytes(std::uint64_t bytes,
                                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return refusalBytes_ >= bytes; });
}

bool ConnectProxy::waitForConnectionsEnded(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return active_ == 0; });
}

void ConnectProxy::serve() {
    for (;;) {
        // A failed accept, such as after the destructor's shutdown, ends the loop.
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        std::lock_guard lock(mutex_);
        // A connection that arrives after stopping_ is set is closed and never served, because the
        // destructor has already walked open_.
        if (stopping_) {
            ::close(client);
            return;
        }
        // The socket is registered before its worker starts, so a destructor that runs at any
        // later moment finds it and can shut it down.
        open_.insert(client);
        ++active_;
        workers_.emplace_back([this, client] {
            handle(client);
            std::lock_guard lock(mutex_);
            open_.erase(client);
            ::close(client);
            --active_;
            changed_.notify_all();
        });
    }
}

void ConnectProxy::handle(int client) {
    std::string head;
    char buffer[4096];
    // The head is read until the blank line; bytes that arrive after it in the same read are
    // dropped.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        head.append(buffer, static_cast<size_t>(n));
    }
    if (head.rfind("CONNECT ", 0) != 0)
        return;
    if (options_.refuses) {
        refuse(client);
        return;
    }
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(server);
            return;
        }
        // tunnels_ counts every attempt, including ones whose connect then fails.
        open_.insert(server);
        ++tunnels_;
    }
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        // Relaying starts only after the whole 200 line has been sent, so the client sees the
        // reply before any tunnelled bytes.
        if (::send(client, established.data(), established.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(established.size()))
            tunnel(client, server);
    }
    std::lock_guard lock(mutex_);
    open_.erase(server);
    ::close(server);
}

void ConnectProxy::tunnel(int client, int server) {
    const std::uint64_t pace = options_.bytesPerSecondUp;
    // Taken from the client in pieces of a tenth of a second's worth when paced.
    const std::size_t piece = pace ? std::max<std::size_t>(1, pace / 10) : 64 * 1024;
    std::vector<char> buffer(64 * 1024);
    // relay returns the count it read, 0 at end of stream, or -1 when a send fails. The caller
    // ends the tunnel on anything not positive.
    auto relay = [&buffer](int from, int to, std::size_t most) {
        ssize_t n = ::recv(from, buffer.data(), std::min(most, buffer.size()), 0);
        for (ssize_t sent = 0; n > 0 && sent < n;) {
            ssize_t m =
                ::send(to, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
            if (m <= 0)
                return -1L;
            sent += m;
        }
        return static_cast<long>(n);
    };
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            return;
        if (fds[0].revents) {
            long n = relay(client, server, piece);
            if (n <= 0)
                return;
            if (pace)  // plays the slow uplink
                std::this_thread::sleep_for(
                    std::chrono::microseconds(static_cast<std::uint64_t>(n) * 1'000'000 / pace));
        }
        // Bytes from the server are never paced; only the uplink is slowed.
        if (fds[1].revents && relay(server, client, buffer.size()) <= 0)
            return;
    }
}

void ConnectProxy::refuse(int client) {
    std::string head =
        "HTTP/1.1 407 Proxy Authentication Required\r\n"
        "Proxy-Authenticate: Basic realm=\"proxy\"\r\n";
    // With no refusalLength, the body is chunked. Each chunk is "4000" in hex, which is 16384
    // bytes and matches the block. left then starts at UINT64_MAX and is never reduced, so only a
    // failed send ends the loop.
    const bool chunked = !options_.refusalLength;
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                    : "Content-Length: " + std::to_string(*options_.refusalLength) + "\r\n\r\n";
    if (::send(client, head.data(), head.size(), MSG_NOSIGNAL) <= 0)
        return;
    std::string block(16 * 1024, 'x');
    if (chunked)
        block = "4000\r\n" + block + "\r\n";
    std::uint64_t left = options_.refusalLength.value_or(UINT64_MAX);
    while (left > 0) {
        ssize_t n =
            ::send(client, block.data(), std::min<std::uint64_t>(block.size(), left), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        if (!chunked)
            left -= static_cast<std::uint64_t>(n);
        else if (static_cast<std::size_t>(n) < block.size())  // the rest of the chunk first
            block = block.substr(static_cast<std::size_t>(n)) + block.substr(0, n);
        std::lock_guard lock(mutex_);
        // The count includes chunk framing bytes, and each increment wakes waitForRefusalBytes.
        refusalBytes_ += static_cast<std::uint64_t>(n);
        changed_.notify_all();
    }
}

}  // namespace quarra::test
