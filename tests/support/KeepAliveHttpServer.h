#pragma once
// A plain-HTTP/1.1 server on 127.0.0.1 that keeps its connections open, for replies that break
// their framing: each request head gets the handler's bytes as they are, and the test may write
// more bytes on the connection of the last reply once the client has taken that reply. Requests
// carry no body. Every connection has a thread of its own.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quarra/Url.h"
#include "support/LoopbackListener.h"

namespace quarra::test {

class KeepAliveHttpServer {
  public:
    // The reply's bytes for a request head; `connection` counts connections from 1.
    using Handler = std::function<std::string(const std::string& requestHead, int connection)>;

    explicit KeepAliveHttpServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = listenOnLoopback(port_);
        acceptor_ = std::thread([this] { accept(); });
    }
    ~KeepAliveHttpServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (Connection& c : connections_)
                ::shutdown(c.fd, SHUT_RDWR);
        }
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (Connection& c : connections_) {
            c.thread.join();
            ::close(c.fd);
        }
        ::close(listener_);
    }
    KeepAliveHttpServer(const KeepAliveHttpServer&) = delete;
    KeepAliveHttpServer& operator=(const KeepAliveHttpServer&) = delete;

    Url url(const std::string& path = "/") const {
        return *Url::parse("http://127.0.0.1:" + std::to_string(port_) + path);
    }

    // Writes `bytes` on the connection of the last request, and returns once the client's side
    // has acknowledged all of them: they wait in its socket. The bound only ends a hang.
    bool sendOnLastConnection(std::string_view bytes) {
        int fd = -1;
        {
            std::lock_guard lock(mutex_);
            if (requests_.empty())
                return false;
            fd = connectionLocked(requests_.back().connection).fd;
        }
        return sendAll(fd, bytes) && acknowledged(fd);
    }

    struct Request {
        std::string head;
        int connection = 0;
    };
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(connections_.size());
    }
    // Waits until `count` replies are in the client's socket (acknowledged, bytes past their
    // framing too); the bound only ends a hang.
    bool waitForReplies(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return replies_ >= count; });
    }
    // Waits until the client has closed connection `number`; the bound only ends a hang.
    bool waitForClose(int number, std::chrono::seconds bound = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] {
            return number <= static_cast<int>(connections_.size()) &&
                   connectionLocked(number).closed;
        });
    }

  private:
    struct Connection {
        int fd = -1;
        int number = 0;
        bool closed = false;
        std::thread thread;
    };

    static bool sendAll(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Nothing the server wrote is left unacknowledged (the bytes are in the client's socket), or
    // the client has reset the connection (it will take no more). The bound only ends a hang.
    static bool acknowledged(int fd) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int queued = 0;
        while (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) {
            tcp_info info{};
            socklen_t length = sizeof info;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
                (info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_CLOSE_WAIT))
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    Connection& connectionLocked(int number) {
        auto it = connections_.begin();
        std::advance(it, number - 1);
        return *it;
    }

    void accept() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            Connection& c = connections_.emplace_back();
            c.fd = fd;
            c.number = static_cast<int>(connections_.size());
            c.thread = std::thread([this, &c] { serve(c); });
        }
    }

    void serve(Connection& c) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            std::size_t end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) {
                ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                buffer.append(chunk, static_cast<size_t>(n));
                continue;
            }
            std::string head = buffer.substr(0, end + 4);
            buffer.erase(0, end + 4);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back({head, c.number});
            }
            if (!sendAll(c.fd, handler_(head, c.number)) || !acknowledged(c.fd))
                break;
            {
                std::lock_guard lock(mutex_);
                ++replies_;
            }
            changed_.notify_all();
        }
        {
            std::lock_guard lock(mutex_);
            c.closed = true;
        }
        changed_.notify_all();
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::list<Connection> connections_;  // stable addresses for their threads
    std::vector<Request> requests_;
    std::size_t replies_ = 0;
};

}  // namespace quarra::test
