#include "support/QuarraTestServer.h"

#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace quarra::test {
namespace fs = std::filesystem;
namespace {

// Casting each byte to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Plus signs become spaces before percent-decoding, so an encoded plus stays literal: "a+b%2B"
// decodes to "a b+".
std::string formDecode(std::string text) {
    std::replace(text.begin(), text.end(), '+', ' ');
    return Url::percentDecode(text);
}

// Pairs split on '&'. Empty pairs are skipped, so "a=1&&b=2" gives two entries and an empty text
// gives none. A name without '=' gets an empty value, and repeated names are all kept in the
// multimap.
void parseForm(const std::string& text, std::multimap<std::string, std::string>& into) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        std::string pair =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!pair.empty()) {
            size_t equals = pair.find('=');
            into.emplace(formDecode(pair.substr(0, equals)),
                         equals == std::string::npos ? "" : formDecode(pair.substr(equals + 1)));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

// Pieces small enough that a stall or a drop lands close to its offset.
constexpr std::uint64_t ChunkSize = 64 * 1024;

}  // namespace

// Keys were stored lower-cased by handle, so the lookup lower-cases too. A missing header and an
// empty one both give "".
std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

// These are the same bytes the content provider streams for a reply with generatedLength, so a
// test can compare a download against it.
std::string QuarraTestServer::generatedBody(std::uint64_t length) {
    std::string body(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i) {
        body[i] = generatedByte(i);
    }
    return body;
}

QuarraTestServer::QuarraTestServer(Options options)
    : options_(std::move(options)),
      authority_(TestCertificate::authority("Quarra Test CA")),
      certificate_(authority_.issue("Quarra Test Server", options_.certificateNames)) {
    // Eight random bytes become sixteen hex digits, high nibble first, so that servers running at
    // once get separate folders.
    unsigned char random[8];
    RAND_bytes(random, sizeof random);
    std::string name = "quarra-test-server-";
    for (unsigned char c : random) {
        name += "0123456789abcdef"[c >> 4];
        name += "0123456789abcdef"[c & 15];
    }
    folder_ = fs::temp_directory_path() / name;
    fs::create_directories(folder_);
    authorityFile_ = folder_ / "authority.pem";
    // trustAuthority points SSL_CERT_FILE at this file.
    std::ofstream(authorityFile_) << authority_.pem();

    server_ = std::make_unique<httplib::SSLServer>(certificate_.get(), certificate_.key().get());
    if (!server_->is_valid()) {
        throw std::runtime_error("test server: TLS set-up failed");
    }
    // Without it a reply's head and body wait on the client's delayed acknowledgement (40 ms).
    server_->new_task_queue = [threads = options_.threads] {
        // The pool's size, options_.threads, bounds how many requests are handled at once.
        return new httplib::ThreadPool(threads);
    };
    server_->set_tcp_nodelay(true);
    // A very high count keeps httplib from closing a kept-alive connection after a fixed number of
    // requests.
    server_->set_keep_alive_max_count(1 << 20);
    // Stopping waits for idle connections to time out.
    server_->set_keep_alive_timeout(options_.keepAlive.count());
    server_->set_read_timeout(30);
    server_->set_write_timeout(30);
    // No upper bound, so large uploads are read rather than refused.
    server_->set_payload_max_length(std::numeric_limits<size_t>::max());
    // GET, OPTIONS and DELETE arrive with their body already read. POST, PUT and PATCH get a
    // reader that streams the body through handle's pacing.
    auto plain = [this](const httplib::Request& q, httplib::Response& r) { handle(q, r, nullptr); };
    auto reading = [this](const httplib::Request& q, httplib::Response& r,
                          const httplib::ContentReader& reader) { handle(q, r, &reader); };
    server_->Get(".*", plain);
    server_->Options(".*", plain);
    server_->Delete(".*", plain);
    server_->Post(".*", reading);
    server_->Put(".*", reading);
    server_->Patch(".*", reading);
    server_->Delete(".*", reading);
    // A result of zero or less means no port could be bound.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("test server: no free port on 127.0.0.1");
    }
    // listen_after_bind runs the accept loop on thread_ until stop().
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the loop runs would be lost, and the destructor would wait for ever.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

QuarraTestServer::~QuarraTestServer() {
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set and waiters are woken before stop(), so handlers in a delay or a stall
        // return and stop() and join can finish.
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    thread_.join();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(folder_, ec);
}

Url QuarraTestServer::url(const std::string& path) const {
    return *Url::parse("https://127.0.0.1:" + std::to_string(port_) + path);
}

void QuarraTestServer::trustAuthority() const {
    // This changes the process's environment, so every TLS client that reads SSL_CERT_FILE
    // afterwards trusts the test authority.
    setenv("SSL_CERT_FILE", authorityFile_.c_str(), 1);
}

void QuarraTestServer::reply(const std::string& path, Reply reply) {
    replies(path, {std::move(reply)});
}

void QuarraTestServer::replies(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    // This replaces any earlier script for the path.
    scripted_[path] = std::move(replies);
}

void QuarraTestServer::route(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

std::vector<RecordedRequest> QuarraTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> QuarraTestServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> matching;
    std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(matching),
                 [&](const RecordedRequest& r) { return r.path == path; });
    return matching;
}

bool QuarraTestServer::waitForCutShortRequests(std::size_t count,
                                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // cutShort_ counts multipart uploads that ended early; handle never records those as requests.
    return changed_.wait_for(lock, timeout, [&] { return cutShort_ >= count; });
}

bool QuarraTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool QuarraTestServer::waitForRequests(const std::string& path, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(
                   requests_.begin(), requests_.end(),
                   [&](const RecordedRequest& r) { return r.path == path; })) >= count;
    });
}

void QuarraTestServer::clearRequests() {
    std::lock_guard lock(mutex_);
    // Clearing the ports also resets connections(). cutShort_ is left as it is.
    requests_.clear();
    clientPorts_.clear();
}

std::size_t QuarraTestServer::connections() const {
    std::lock_guard lock(mutex_);
    // This is the number of distinct client ports among the recorded requests, so a connection
    // that never completed a request is not counted.
    return clientPorts_.size();
}

void QuarraTestServer::holdReplies(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Every later request on the path waits before its reply head until releaseStalls.
    held_.insert(path);
}

void QuarraTestServer::readBodies(const std::string& path, BodyReading reading) {
    std::lock_guard lock(mutex_);
    bodyReading_[path] = reading;
}

void QuarraTestServer::releaseStalls() {
    {
        std::lock_guard lock(mutex_);
        // A waiter holding an older generation is released even if it has not started waiting yet.
        // For example, a request captures 3, a release makes it 4, and when the handler reaches
        // its stall it returns at once.
        ++stallGeneration_;
    }
    changed_.notify_all();
}

bool QuarraTestServer::waitStall(std::uint64_t generation, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // A timed-out wait also returns true and the stall simply ends; only stopping gives false.
    changed_.wait_for(lock, limit, [&] { return stopping_ || stallGeneration_ != generation; });
    return !stopping_;
}

// A script's front reply is removed only while more remain, so its last reply repeats: with [503,
// 200] the first request gets 503 and every later one gets 200. Routes run outside the lock, so a
// slow route does not block other requests.
Reply QuarraTestServer::replyFor(const RecordedRequest& request) {
    Route route;
    {
        std::lock_guard lock(mutex_);
        auto scripted = scripted_.find(request.path);
        if (scripted != scripted_.end() && !scripted->second.empty()) {
            Reply next = scripted->second.front();
            if (scripted->second.size() > 1) {
                scripted->second.erase(scripted->second.begin());
            }
            return next;
        }
        auto it = routes_.find(request.path);
        if (it != routes_.end()) {
            route = it->second;
        }
    }
    if (route) {
        return route(request);
    }
    return Reply::json(R"({"error":"no reply scripted for this path"})", 404);
}

void QuarraTestServer::handle(const httplib::Request& q, httplib::Response& r,
                              const httplib::ContentReader* reader) {
    RecordedRequest record;
    record.method = q.method;
    record.path = q.path;
    record.clientPort = q.remote_port;
    // The query is kept raw, undecoded, as everything after '?'.
    size_t mark = q.target.find('?');
    if (mark != std::string::npos) {
        record.query = q.target.substr(mark + 1);
    }
    for (const auto& [key, value] : q.params) {
        record.params.emplace(key, value);
    }
    // The excluded keys are ones httplib adds to the header map itself; they were never sent by
    // the client.
    for (const auto& [key, value] : q.headers) {
        if (key != "REMOTE_ADDR" && key != "REMOTE_PORT" && key != "LOCAL_ADDR" &&
            key != "LOCAL_PORT") {
            record.headers.emplace(lower(key), value);
        }
    }
    BodyReading reading;
    std::uint64_t readingGeneration = 0;
    {
        std::lock_guard lock(mutex_);
        if (auto it = bodyReading_.find(q.path); it != bodyReading_.end())
            reading = it->second;
        // The generation is captured before reading, so a release made after the request began
        // lets an upload stall go.
        readingGeneration = stallGeneration_;
    }
    const auto readingSince = std::chrono::steady_clock::now();
    // Called with the body read so far, before more is read: false once the server stops.
    auto pace = [&](std::uint64_t read) {
        // stallAfter is reset after one wait, so an upload stalls only once. The rate wait targets
        // readingSince plus read/rate: 100000 bytes at 50000 B/s may continue 2 s after the start.
        if (reading.stallAfter && read >= *reading.stallAfter) {
            if (!waitStall(readingGeneration, std::chrono::minutes(10)))
                return false;
            reading.stallAfter.reset();
        }
        if (reading.bytesPerSecond > 0) {
            std::unique_lock lock(mutex_);
            changed_.wait_until(
                lock,
                readingSince + std::chrono::microseconds(read * 1'000'000 / reading.bytesPerSecond),
                [&] { return stopping_; });
            return !stopping_;
        }
        return true;
    };
    auto keep = [&record, &pace, limit = options_.bodyRecordLimit](const char* data,
                                                                   size_t length) {
        // The stored body stops at the limit, but bodyLength counts everything: with a limit of
        // 1024 and a 5000-byte upload, body holds 1024 bytes and bodyLength is 5000.
        if (record.body.size() < limit) {
            record.body.append(data, std::min(length, limit - record.body.size()));
        }
        record.bodyLength += length;
        return pace(record.bodyLength);
    };
    if (!reader) {
        // httplib has already read this body; keep still applies the pacing.
        keep(q.body.data(), q.body.size());
    } else if (q.is_multipart_form_data()) {
        // A body cut short (its client died while sending) is no request: nothing is stored.
        bool whole = (*reader)(
            [&record](const httplib::MultipartFormData& part) {
                // Each part starts with empty content, which the content callback below fills.
                record.parts.push_back({part.name, part.filename, part.content_type, ""});
                return true;
            },
            [&record, &pace, limit = options_.bodyRecordLimit](const char* data, size_t length) {
                // Like a plain body, a part is kept only up to the limit.
                std::string& content = record.parts.back().content;
                if (content.size() < limit)
                    content.append(data, std::min(length, limit - content.size()));
                record.bodyLength += length;
                return pace(record.bodyLength);
            });
        if (!whole) {
            {
                std::lock_guard lock(mutex_);
                ++cutShort_;
            }
            changed_.notify_all();
            // The request is not recorded; only cutShort_ changes, and the reply is a 400.
            r.status = 400;
            return;
        }
    } else {
        (*reader)(keep);
    }
    // Form fields join the query's params in the same multimap.
    if (record.header("content-type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        parseForm(record.body, record.params);
    }
    Reply reply = replyFor(record);
    // A release from the moment the request is known lets its stalls go: a test that waits for the
    // request and then releases cannot lose the race with this thread.
    std::uint64_t stallGeneration = 0;
    {
        std::lock_guard lock(mutex_);
        // holdReplies turns into a stall before the head, whatever the script said.
        if (held_.count(record.path))
            reply.stallBeforeHead = true;
        clientPorts_.insert(record.clientPort);
        requests_.push_back(std::move(record));
        stallGeneration = stallGeneration_;
    }
    changed_.notify_all();

    // Shutting the TLS socket ends the connection under the client; the 500 set afterwards goes to
    // a socket already shut.
    if (reply.dropConnection) {
        if (q.ssl) {
            ::shutdown(SSL_get_fd(q.ssl), SHUT_RDWR);
        }
        r.status = 500;
        return;
    }
    if (reply.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // The delay ends early when the server stops.
        changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
    }
    // If the server stops while held, the handler returns with nothing set.
    if (reply.stallBeforeHead && !waitStall(stallGeneration, std::chrono::minutes(10))) {
        return;
    }
    // If-Range names the version the client holds: any other version goes out whole.
    std::string ifRange = q.get_header_value("If-Range");
    // Only a strong validator equal to If-Range keeps the ranges, and a weak "W/" ETag never
    // matches. A reply whose ETag differs from the client's gets its ranges cleared and goes out
    // whole as 200.
    if (!q.ranges.empty() && !ifRange.empty()) {
        bool same = false;
        for (const auto& [key, value] : reply.headers) {
            same = same || ((lower(key) == "etag" || lower(key) == "last-modified") &&
                            value == ifRange && value.rfind("W/", 0) != 0);
        }
        if (!same) {
            // The library reads the ranges after this handler returns.
            const_cast<httplib::Request&>(q).ranges.clear();
        }
    }
    // The library cuts the body to the requested range itself but keeps the status it is given.
    bool ranged = !q.ranges.empty() && reply.status == 200 &&
                  (!reply.body.empty() || reply.generatedLength > 0);
    // The status is 206 only for a 200 reply that has a body.
    r.status = ranged ? 206 : reply.status;
    for (const auto& [key, value] : reply.headers) {
        r.set_header(key, value);
    }
    // A non-empty body wins over generatedLength.
    std::uint64_t length = reply.body.empty() ? reply.generatedLength : reply.body.size();
    if (length == 0) {
        r.set_content("", reply.contentType);
        return;
    }
    // Whether the body has stalled yet, and the releases it waits for: any since the request came,
    // also one made before the body got this far (a client holding the bytes before the stall
    // point may release it before the server reaches it).
    struct Stall {
        bool stalled = false;
        std::uint64_t generation;
    };
    // The provider lambda is not mutable, so its stalled flag lives behind a shared_ptr that every
    // call of the provider sees and changes.
    auto stall = std::make_shared<Stall>(Stall{false, stallGeneration});
    r.set_content_provider(
        length, reply.contentType,
        [this, reply, stall](size_t offset, size_t wanted, httplib::DataSink& sink) {
            // A piece is at most ChunkSize. With a rate it is at most a tenth of a second's worth,
            // and never under one byte, and it sleeps that long first: at 10000 B/s it sends 1000
            // bytes after 100 ms.
            std::uint64_t chunk = std::min<std::uint64_t>(wanted, ChunkSize);
            if (reply.bytesPerSecond > 0) {
                chunk = std::min<std::uint64_t>(
                    chunk, std::max<std::uint64_t>(1, reply.bytesPerSecond / 10));
                std::this_thread::sleep_for(
                    std::chrono::microseconds(chunk * 1'000'000 / reply.bytesPerSecond));
            }
            // Cutting the piece at a stall or drop offset makes the next call start exactly there.
            for (const auto& limit : {reply.stallAfter, reply.dropAfter}) {
                if (limit && offset < *limit) {
                    chunk = std::min<std::uint64_t>(chunk, *limit - offset);
                }
            }
            // Returning false ends the response in the middle of its body.
            if (reply.dropAfter && offset == *reply.dropAfter) {
                return false;
            }
            // The stall happens once; later calls at the same offset go straight on.
            if (reply.stallAfter && offset == *reply.stallAfter && !stall->stalled) {
                stall->stalled = true;
                if (!waitStall(stall->generation, std::chrono::minutes(10))) {
                    return false;
                }
            }
            if (!reply.body.empty()) {
                sink.write(reply.body.data() + offset, chunk);
            } else {
                // chunk never exceeds ChunkSize, so the stack buffer always has room.
                char buffer[ChunkSize];
                for (std::uint64_t i = 0; i < chunk; ++i) {
                    buffer[i] = generatedByte(offset + i);
                }
                sink.write(buffer, chunk);
            }
            return true;
        });
}

}  // namespace quarra::test
