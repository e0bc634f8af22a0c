#pragma once
// An HTTP/2 server over TLS on 127.0.0.1 whose frames are written by hand: it answers every
// request "hello", and first, when asked to, promises a pushed stream the client never asked for
// (whether or not the client allowed pushes). One connection at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "quarra/Url.h"
#include "support/LoopbackListener.h"
#include "support/TestCertificates.h"

namespace quarra::test {

class Http2PushServer {
  public:
    explicit Http2PushServer(bool promisesAPush)
        : promisesAPush_(promisesAPush),
          authority_(TestCertificate::authority("HTTP/2 test CA")),
          leaf_(authority_.issue("127.0.0.1", {"127.0.0.1"})) {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context_, leaf_.get());
        SSL_CTX_use_PrivateKey(context_, leaf_.key().get());
        SSL_CTX_set_alpn_select_cb(context_, &selectHttp2, nullptr);
        acceptor_.emplace([this](int connection) { serve(connection); });
    }
    ~Http2PushServer() {
        // The acceptor, which hands the context to serve(), is released before the context is
        // freed.
        acceptor_.reset();
        SSL_CTX_free(context_);
    }
    Http2PushServer(const Http2PushServer&) = delete;
    Http2PushServer& operator=(const Http2PushServer&) = delete;

    Url url(const std::string& path = "/") const {
        return *Url::parse("https://127.0.0.1:" + std::to_string(acceptor_->port()) + path);
    }
    const TestCertificate& authority() const { return authority_; }

  private:
    enum : std::uint8_t { Data = 0, Headers = 1, Settings = 4, PushPromise = 5, GoAway = 7 };
    enum : std::uint8_t { EndStream = 1, Ack = 1, EndHeaders = 4 };

    static int selectHttp2(SSL*, const unsigned char** out, unsigned char* outLength,
                           const unsigned char* in, unsigned inLength, void*) {
        static const unsigned char h2[] = {2, 'h', '2'};
        unsigned char* selected = nullptr;
        // Chooses h2 only when the client's ALPN list offers it; a client whose list lacks h2 gets
        // a fatal alert and the handshake fails.
        if (SSL_select_next_proto(&selected, outLength, h2, sizeof h2, in, inLength) !=
            OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }

    static bool readAll(SSL* ssl, void* buffer, std::size_t length) {
        auto* at = static_cast<char*>(buffer);
        while (length > 0) {
            int n = SSL_read(ssl, at, static_cast<int>(length));
            if (n <= 0)
                return false;
            at += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    }
    static bool frame(SSL* ssl, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                      const std::string& payload) {
        // The nine-byte frame header holds a 24-bit big-endian payload length, the type, the flags
        // and the stream id in network order; "hello" gives length bytes 0, 0, 5.
        std::string bytes(9, '\0');
        bytes[0] = static_cast<char>(payload.size() >> 16);
        bytes[1] = static_cast<char>(payload.size() >> 8);
        bytes[2] = static_cast<char>(payload.size());
        bytes[3] = static_cast<char>(type);
        bytes[4] = static_cast<char>(flags);
        std::uint32_t id = htonl(stream);
        std::memcpy(&bytes[5], &id, 4);
        bytes += payload;
        return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
    }

    void exchange(SSL* ssl) {
        char preface[24];
        // The client's 24-byte connection preface is read and discarded. The server's own first
        // frame must be SETTINGS, sent empty so every setting keeps its default.
        if (!readAll(ssl, preface, sizeof preface) || !frame(ssl, Settings, 0, 0, ""))
            return;
        for (;;) {
            unsigned char head[9];
            if (!readAll(ssl, head, sizeof head))
                return;
            std::size_t length = (head[0] << 16) | (head[1] << 8) | head[2];
            std::string payload(length, '\0');
            if (length > 0 && !readAll(ssl, payload.data(), length))
                return;
            // The top bit of the stream id is reserved, so it is masked off.
            std::uint32_t stream =
                ((std::uint32_t(head[5]) << 24) | (head[6] << 16) | (head[7] << 8) | head[8]) &
                0x7fffffff;
            if (head[3] == GoAway)
                return;
            // Each client SETTINGS frame that is not itself an acknowledgement is answered with an
            // empty SETTINGS frame carrying Ack. Apart from that, every frame other than HEADERS
            // is skipped.
            if (head[3] == Settings && !(head[4] & Ack) && !frame(ssl, Settings, Ack, 0, ""))
                return;
            if (head[3] != Headers)
                continue;
            if (promisesAPush_) {
                // Stream 2: GET https://127.0.0.1/pushed, from the static table and literals.
                std::string promise("\0\0\0\2", 4);
                promise +=
                    "\x82\x87\x04\x07/pushed\x01\x09"
                    "127.0.0.1";
                // The promise is sent on the request's stream, ahead of its response; no HEADERS
                // or DATA frame is ever sent on stream 2 itself.
                if (!frame(ssl, PushPromise, EndHeaders, stream, promise))
                    return;
            }
            // :status 200, then the body.
            if (!frame(ssl, Headers, EndHeaders, stream, "\x88") ||
                !frame(ssl, Data, EndStream, stream, "hello"))
                return;
        }
    }

    void serve(int fd) {
        // OpenSSL writes to the socket with write(): a client gone must not end the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Blocks SIGPIPE for the calling thread only.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        // Only a completed handshake reaches exchange(); either way the session is freed.
        if (SSL_accept(ssl) == 1)
            exchange(ssl);
        SSL_free(ssl);
    }

    bool promisesAPush_;
    TestCertificate authority_, leaf_;
    SSL_CTX* context_ = nullptr;
    std::optional<LoopbackAcceptor> acceptor_;  // once the context is ready
};

}  // namespace quarra::test
