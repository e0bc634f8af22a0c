#pragma once
// A plain-HTTP server on 127.0.0.1 whose replies are written byte by byte by the test: for what
// the test server never sends (no Content-Length, a trickle, an endless body, a broken head). One
// connection at a time; each is handed to the handler after its request head was read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "quarra/Url.h"
#include "support/LoopbackListener.h"

namespace quarra::test {

class RawHttpServer {
  public:
    // Writes the reply to the connection; returns when done or when a send fails.
    using Handler = std::function<void(RawHttpServer& server, const std::string& requestHead)>;

    // `receiveBuffer`, when set, is the connections' socket receive buffer: a small one keeps what
    // the handler has not read yet in the client's send queue, as a slow link would.
    explicit RawHttpServer(Handler handler, int receiveBuffer = 0)
        : handler_(std::move(handler)),
          acceptor_([this](int connection) { serve(connection); }, receiveBuffer) {}
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    Url url(const std::string& path = "/") const {
        return *Url::parse("http://127.0.0.1:" + std::to_string(acceptor_.port()) + path);
    }
    // False once the client has gone (or the server stops).
    bool send(std::string_view bytes) {
        while (!bytes.empty() && !acceptor_.stopping()) {
            ssize_t n = ::send(acceptor_.connection(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return !acceptor_.stopping();
    }
    // Up to `most` bytes of the request body; empty once the client has gone. The body's first
    // bytes may have come with the head the handler was given.
    std::string receive(std::size_t most) {
        std::string bytes(most, '\0');
        ssize_t n = ::recv(acceptor_.connection(), bytes.data(), most, 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }
    // One chunk of a chunked body ("" ends the body).
    bool sendChunk(std::string_view bytes) {
        char size[24];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        return send(size) && send(bytes) && send("\r\n");
    }

  private:
    void serve(int fd) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            head.append(buffer, static_cast<size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos && !acceptor_.stopping())
            handler_(*this, head);
    }

    Handler handler_;
    LoopbackAcceptor acceptor_;  // last: stopped before the handler goes
};

}  // namespace quarra::test
