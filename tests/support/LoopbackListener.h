#pragma once
// Listening on 127.0.0.1, at a port the system chose, for the servers whose bytes a test writes by
// hand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

namespace quarra::test {

// Sets `port`. `receiveBuffer`, when set, is the accepted connections' socket receive buffer.
inline int listenOnLoopback(int& port, int receiveBuffer = 0) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 16);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Serves one connection at a time on a thread of its own: `serve` gets each accepted socket, which
// is closed once it returns. Destroying the acceptor wakes an accept or a read in progress and
// waits for the thread: declared last, it goes before what `serve` uses.
class LoopbackAcceptor {
  public:
    using Serve = std::function<void(int connection)>;

    explicit LoopbackAcceptor(Serve serve, int receiveBuffer = 0) : serve_(std::move(serve)) {
        listener_ = listenOnLoopback(port_, receiveBuffer);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackAcceptor() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::shutdown(connection_.load(), SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    int port() const { return port_; }
    int connection() const { return connection_.load(); }  // -1 between connections
    bool stopping() const { return stopping_; }

  private:
    void run() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            connection_ = fd;
            if (!stopping_)
                serve_(fd);
            connection_ = -1;
            ::close(fd);
        }
    }

    Serve serve_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connection_{-1};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace quarra::test
