#pragma once
// An HTTP proxy on 127.0.0.1 that takes CONNECT only, as a proxy named in HTTPS_PROXY is met: it
// tunnels to the named port on 127.0.0.1 (optionally taking the client's bytes at a set pace, as a
// slow uplink would), or refuses every tunnel with a 407 whose body never ends (a hostile proxy).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarra::test {

class ConnectProxy {
  public:
    struct Options {
        // Bytes a second the tunnel takes from the client (0: as they come).
        std::uint64_t bytesPerSecondUp = 0;
        // Refuse each CONNECT with a 407 and a body sent as fast as the client takes it, of this
        // Content-Length (none: chunks that never end).
        bool refuses = false;
        std::optional<std::uint64_t> refusalLength;
    };

    explicit ConnectProxy(Options options);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>", for HTTPS_PROXY.
    std::string url() const;
    // Tunnels opened so far.
    std::size_t tunnels() const;
    // Waits until a refusal has sent `bytes` of its body (the client is reading it).
    bool waitForRefusalBytes(std::uint64_t bytes, std::chrono::milliseconds timeout) const;
    // Waits until every connection the proxy took has ended (the client has let go of it).
    bool waitForConnectionsEnded(std::chrono::milliseconds timeout) const;

  private:
    void serve();
    void handle(int client);
    void tunnel(int client, int server);
    void refuse(int client);

    const Options options_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::set<int> open_;  // connections' sockets, both ends of a tunnel
    std::size_t active_ = 0;
    std::size_t tunnels_ = 0;
    std::uint64_t refusalBytes_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace quarra::test
