#pragma once
// Internal to the URL loading system: one task's transfer as the session's worker thread runs it,
// and the libcurl and OpenSSL callbacks that drive it (URLSessionCallbacks.cpp). A transfer is
// touched only on the worker thread.
#include <curl/curl.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "platform/FileDescriptor.h"
#include "platform/URLSessionEvents.h"
#include "platform/ServerTrust.h"
#include "platform/URLSessionLoader.h"

typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace quarra {

// A request to the worker thread.
struct URLSessionLoader::Command {
    enum class Type {
        Start,
        Cancel,
        Suspend,
        Resume,
        Unpause,
        Redirect,
        BodyStream,
        Disposition,
        Stop
    };
    Command(Type type, URLSessionTaskPtr task = nullptr) : type(type), task(std::move(task)) {}
    Type type;
    URLSessionTaskPtr task;
    std::optional<URLSessionStore::Record> record;
    std::optional<UrlRequest> request;
    InputStreamPtr stream;
    bool firstSend = false;
    URLSessionTask::ResumeDataCompletion resumeData;
    URLSessionResponseDisposition disposition = URLSessionResponseDisposition::Allow;
    URLSessionTaskPtr downloadTask;  // the data task becomes this one
};

struct URLSessionLoader::Transfer {
    // Where the current hop (one request and its reply) stands.
    enum class Phase {
        Requesting,   // the request goes out; no final reply head yet
        Receiving,    // the reply's body goes to the delegate, or to the download's file
        Redirecting,  // a redirect's head arrived: its body is kept until the delegate decides
        Restarting,   // the server refused the download's range: the hop starts again from zero
    };

    // What a hop sends.
    struct NoBody {};
    struct DataBody {
        std::shared_ptr<const Bytes> bytes;
        std::size_t offset = 0;
    };
    struct FileBody {
        FileDescriptor fd;
    };
    struct StreamBody {  // open, read as the connection wants bytes
        InputStreamPtr stream;
    };
    struct DelegateStreamBody {  // asked of the delegate when the connection first wants bytes
        bool asked = false;
    };
    using Body = std::variant<NoBody, DataBody, FileBody, StreamBody, DelegateStreamBody>;

    // Where a download task's body goes.
    struct DownloadSink {
        FileDescriptor fd;
        std::filesystem::path file;
        std::int64_t offset = 0;   // bytes the file held before this hop (a resumed download)
        std::int64_t written = 0;  // by this hop
        std::int64_t expectedTotal = URLSessionTransferSizeUnknown;
        bool rangeRequested = false;
        // The resource's validators, for an If-Range when the download goes on.
        std::string entityTag, lastModified;
        bool keepFile = false;  // cancelled with resume data: the file is the resume's
        // A write found no room: the part written goes, whatever keeps the task, so that the
        // small records of its result can be written.
        bool outOfRoom = false;
    };

    // While any holds, no bytes move and no time-out runs.
    struct Holds {
        bool suspended = false;            // by the task's owner
        bool delegateBehind = false;       // the delegate has not taken enough of the body yet
        bool awaitingStream = false;       // the delegate has not handed over the body stream yet
        bool awaitingDisposition = false;  // the body kept back for the answer is full
        bool any() const {
            return suspended || delegateBehind || awaitingStream || awaitingDisposition;
        }
    };

    URLSessionLoader* loader = nullptr;
    URLSessionTaskPtr task;
    std::shared_ptr<URLSessionEvents> events;
    std::optional<URLSessionStore::Record> record;  // kept in the store
    UrlRequest request;                             // of this hop
    int redirects = 0;
    CURL* easy = nullptr;  // while a hop is under way
    curl_slist* headerList = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    Phase phase = Phase::Requesting;

    Body body;
    std::int64_t bodyLength = 0;  // URLSessionTransferSizeUnknown for a stream of unknown length
    std::int64_t sent = 0;
    bool requestStreamUsed = false;  // the request's own stream can be read only once
    bool firstSend = true;           // no body stream has been sent yet

    // The reply of this hop.
    int status = 0;
    HttpHeaders replyHeaders;
    HttpResponsePtr response;
    Bytes heldBody;  // of a redirect (or refused range), delivered if the redirect is refused
    std::int64_t bodyLimit = 0;  // of a data task's decoded body; 0: none
    bool decodesContent = false;  // curl undoes the reply's content coding
    std::size_t headBytes = 0;    // of this hop's heads, interim ones included
    // The names this hop's heads (interim ones included) set cookies of, in order.
    std::vector<std::string> cookiesSet;

    std::optional<DownloadSink> download;  // download tasks only

    // The kept reply that this hop revalidates (a 304 serves it), and the body of a reply that
    // may be kept (while `cacheable`).
    CachedURLResponsePtr cached;
    bool servesCached = false;
    bool cacheable = false;
    Bytes cacheBody;

    // The delegate may turn the data task into a download: its body is kept back here until the
    // answer, and a hop that ends meanwhile waits for it too.
    bool awaitingDisposition = false;
    Bytes pendingBody;
    bool hopFinished = false;

    ErrorPtr failure;  // decided by us (cancel, trust, stream, file), wins over curl's result
    Holds holds;
    // A hop went to another origin than the first: credentials of the configuration stay home.
    bool leftOrigin = false;
    Clock::time_point lastActivity;
    Clock::time_point startedAt;
    Clock::duration idleTimeout{};
    Clock::duration resourceTimeout{};
    // The bytes curl has moved on this hop's connection (its transfer progress): the idle time-out
    // restarts with them, not with what the content decoding lets through.
    curl_off_t movedDown = 0, movedUp = 0;
    long unacknowledged = -1;                // of the body, in the socket's send queue
    curl_socket_t socket = CURL_SOCKET_BAD;  // of this hop's connection, once known
    // This hop's connection speaks HTTP/2.
    bool http2 = false;
    // curl made this hop's connection rather than taking one from its cache.
    bool connectionMade = false;
    // The kept connection curl took had bytes waiting: the hop, nothing of it sent yet, goes out
    // again on a new connection.
    bool dirtyConnection = false;
    bool freshConnection = false;  // the hop must not take a kept connection
    // The speed floor counts the server's reply as the task gets it, from the reply's first byte,
    // over a window that slides: samples of the count, oldest first, the first at or before the
    // window's start.
    std::int64_t replyBytes = 0;
    struct FloorSample {
        Clock::time_point at;
        std::int64_t replyBytes;
    };
    std::deque<FloorSample> floorSamples;
    // The socket this hop's transfer opened, known from the start of its connection (before a
    // proxy's tunnel and the TLS handshake are through).
    curl_socket_t openedSocket = CURL_SOCKET_BAD;
    // curl's progress callbacks for this transfer in the worker's present call into curl.
    std::uint64_t turnCalls = 0;

    bool sendsBody() const { return !std::holds_alternative<NoBody>(body); }
    void touch() { lastActivity = Clock::now(); }
    // The server's reply has begun: the floor measures it from here.
    void startSpeedFloor() {
        if (floorSamples.empty()) {
            restartSpeedFloor();
        }
    }
    void restartSpeedFloor() { floorSamples.assign(1, FloorSample{Clock::now(), replyBytes}); }
    bool floorStarted() const { return !floorSamples.empty(); }
    // Lets go of what the body holds open (the file, the stream).
    void dropBody();
};

// libcurl's and OpenSSL's callbacks; they run on the worker thread inside curl_multi_perform.
struct TransferCallbacks {
    using Transfer = URLSessionLoader::Transfer;

    static size_t header(char* buffer, size_t size, size_t count, void* context);
    static size_t body(char* buffer, size_t size, size_t count, void* context);
    static size_t read(char* buffer, size_t size, size_t count, void* context);
    // A connection is made, or taken for a hop: which socket it is.
    static int socketMade(void* context, curl_socket_t socket, curlsocktype purpose);
    // curl opens and closes its connections' sockets through these, so the watchdog knows them.
    static curl_socket_t openSocket(void* context, curlsocktype purpose, curl_sockaddr* address);
    static int closeSocket(void* context, curl_socket_t socket);
    static int connected(void* context, char* peerAddress, char* localAddress, int peerPort,
                         int localPort);
    // curl's transfer progress: the bytes moved either way.
    static int progress(void* context, curl_off_t downloadTotal, curl_off_t downloaded,
                        curl_off_t uploadTotal, curl_off_t uploaded);
    static CURLcode sslContext(CURL*, void* sslContext, void* context);
    // The final reply head of a hop has arrived; false fails the hop (t.failure says why).
    static bool onHead(Transfer& t);
    static void collectForCache(Transfer& t, const char* buffer, size_t length);

  private:
    static int verify(X509_STORE_CTX* storeContext, void* context);
    static bool defaultTrust(Transfer& t, const ServerTrust& trust);
    static bool askDelegate(Transfer& t, const std::shared_ptr<const ServerTrust>& trust);
};

// The process's in-memory cookie store, for every transfer that handles cookies.
CURLSH* httpCookieShare();
// Drops the cookies least recently set past the store's bounds (HTTPCookieStorage), once a reply
// from `replyHost` set cookies of `namesSet` (in the order of its lines).
void boundCookieStore(const std::string& replyHost, const std::vector<std::string>& namesSet);

// Writes all of `data`; false (with errno) when the file refuses.
bool writeAll(int fd, const char* data, std::size_t length);

}  // namespace quarra
