#include "platform/URLSessionLoader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/Files.h"
#include "platform/LibraryLifetime.h"
#include "platform/URLSessionResumeData.h"
#include "platform/URLSessionTransfer.h"

namespace quarra {
namespace fs = std::filesystem;
namespace {

constexpr int MaximumRedirects = 16;
// Connections kept per host when the configuration sets no limit.
constexpr long UnlimitedConnectionsPerHost = 64;

CURLM* multiOf(void* multi) {
    return static_cast<CURLM*>(multi);
}

// curl's results in the codes hosts know from the platform's URL loading system.
long urlErrorCode(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLErrorUnsupportedURL;
        case CURLE_URL_MALFORMAT:
            return URLErrorBadURL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return URLErrorCannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return URLErrorCannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return URLErrorTimedOut;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CACERT_BADFILE:
            return URLErrorSecureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
            return URLErrorServerCertificateUntrusted;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return URLErrorNetworkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
            return URLErrorCannotParseResponse;
        case CURLE_BAD_CONTENT_ENCODING:
            return URLErrorCannotDecodeContentData;
        case CURLE_TOO_MANY_REDIRECTS:
            return URLErrorHTTPTooManyRedirects;
        case CURLE_ABORTED_BY_CALLBACK:
            return URLErrorCancelled;
        case CURLE_READ_ERROR:
            return URLErrorRequestBodyStreamExhausted;
        case CURLE_WRITE_ERROR:
            return URLErrorCannotWriteToFile;
        case CURLE_FILESIZE_EXCEEDED:
            return URLErrorDataLengthExceedsMaximum;
        default:
            return URLErrorUnknown;
    }
}

}  // namespace

long hopErrorCode(int curlCode, bool beforeHead, std::size_t headBytes) {
    auto code = static_cast<CURLcode>(curlCode);
    // Once the head has begun (its status line came to the header callback) and before it has
    // ended, curl runs out of room for a header line too long to take: the server's fault. With
    // nothing of the head in, it is the process's memory that ran out.
    if (code == CURLE_OUT_OF_MEMORY && beforeHead && headBytes > 0)
        return URLErrorBadServerResponse;
    return urlErrorCode(code);
}

namespace {

int defaultPort(const std::string& scheme) {
    return scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
}

bool sameOrigin(const Url& a, const Url& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() &&
           a.port().value_or(defaultPort(a.scheme())) == b.port().value_or(defaultPort(b.scheme()));
}

// Given for the origin that was asked: another one gets only its own cookies, from the store.
constexpr const char* CredentialFields[] = {"Authorization", "Proxy-Authorization", "Cookie"};

bool isCredentialField(const std::string& name) {
    return std::any_of(
        std::begin(CredentialFields), std::end(CredentialFields),
        [&name](const char* field) { return CaseInsensitiveLess::equal(name, field); });
}

// Null for a URL a hop can be sent to.
ErrorPtr unsendableUrlError(const Url& url) {
    if (url.empty() || !url.hasAuthority() || url.host().empty()) {
        return makeURLError(URLErrorBadURL, url);
    }
    if (url.scheme() != "https" && url.scheme() != "http") {
        return makeURLError(URLErrorUnsupportedURL, url);
    }
    return nullptr;
}

bool isBodyMethod(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

long wholeSeconds(Clock::duration d) {
    return static_cast<long>(std::chrono::ceil<std::chrono::seconds>(d).count());
}

}  // namespace

std::shared_ptr<URLSessionLoader> URLSessionLoader::start(
    std::weak_ptr<URLSession> session, const URLSessionConfiguration& configuration,
    std::shared_ptr<URLSessionStore> store, bool delegateDecidesTrust) {
    initializeCurlOnce();
    std::shared_ptr<URLSessionLoader> loader(new URLSessionLoader(
        std::move(session), configuration, std::move(store), delegateDecidesTrust));
    std::thread([loader] { loader->run(); }).detach();
    return loader;
}

URLSessionLoader::URLSessionLoader(std::weak_ptr<URLSession> session,
                                   const URLSessionConfiguration& configuration,
                                   std::shared_ptr<URLSessionStore> store,
                                   bool delegateDecidesTrust)
    : session_(std::move(session)),
      configuration_(configuration),
      store_(std::move(store)),
      delegateDecidesTrust_(delegateDecidesTrust),
      multi_(curl_multi_init()) {
    curl_multi_setopt(multiOf(multi_), CURLMOPT_MAX_HOST_CONNECTIONS,
                      configuration_.httpMaximumConnectionsPerHost);
}

URLSessionLoader::~URLSessionLoader() {
    curl_multi_cleanup(multiOf(multi_));
}

void URLSessionLoader::startTask(const URLSessionTaskPtr& task,
                                 std::optional<URLSessionStore::Record> record) {
    Command command{Command::Type::Start, task};
    command.record = std::move(record);
    post(std::move(command));
}

void URLSessionLoader::cancelTask(const URLSessionTaskPtr& task,
                                  URLSessionTask::ResumeDataCompletion resumeData) {
    Command command{Command::Type::Cancel, task};
    command.resumeData = std::move(resumeData);
    post(std::move(command));
}

void URLSessionLoader::suspendTask(const URLSessionTaskPtr& task) {
    post({Command::Type::Suspend, task});
}

void URLSessionLoader::resumeTask(const URLSessionTaskPtr& task) {
    post({Command::Type::Resume, task});
}

void URLSessionLoader::stop() {
    post({Command::Type::Stop});
}

void URLSessionLoader::post(Command command) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (exited_) {
            return;
        }
        // The loop takes all commands at once after each wake-up, so only the first of a run
        // needs to wake it; the rest would only make it spin once more for nothing.
        wake = commands_.empty();
        commands_.push_back(std::move(command));
    }
    // Once the lock is let go, which the woken loop takes at once. The multi handle outlives the
    // loop (it goes with the loader), so a wake-up that comes after the loop ended is harmless.
    if (wake) {
        curl_multi_wakeup(multiOf(multi_));
    }
}

void URLSessionLoader::run() {
    CURLM* multi = multiOf(multi_);
    for (;;) {
        URLSessionEventBatch batch;
        std::deque<Command> commands;
        {
            std::lock_guard lock(mutex_);
            commands.swap(commands_);
        }
        for (Command& command : commands) {
            handle(command);
        }
        if (stopping_ && transfers_.empty()) {
            break;
        }
        int running = 0;
        Clock::time_point entered = Clock::now();
        watchdog_.enter(watches());
        curl_multi_perform(multi, &running);
        std::vector<std::uint64_t> shut = watchdog_.leave();
        excuseWaitBehindHolder(Clock::now() - entered);  // while a shut holder is still there
        endWatched(shut);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            CURLcode result = message->data.result;
            Transfer* t = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
            hopDone(*t, result);
        }
        checkTimeouts();
        URLSessionEventBatch::flush();
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(nextWakeMs()), nullptr);
    }
    std::lock_guard lock(mutex_);
    exited_ = true;
    commands_.clear();
}

URLSessionLoader::Transfer* URLSessionLoader::find(const URLSessionTaskPtr& task) {
    auto it = task ? transfers_.find(task->taskIdentifier()) : transfers_.end();
    return it == transfers_.end() ? nullptr : it->second.get();
}

void URLSessionLoader::handle(Command& command) {
    if (command.type == Command::Type::Stop) {
        stopping_ = true;
        return;
    }
    if (command.type == Command::Type::Start) {
        auto owned = std::make_unique<Transfer>();
        Transfer& t = *owned;
        t.loader = this;
        t.task = command.task;
        t.events = command.task->events_;
        t.record = std::move(command.record);
        t.request = command.task->currentRequest();
        t.holds.suspended = command.task->state() == URLSessionTaskState::Suspended;
        if (t.task->kind() == URLSessionTaskKind::Download) {
            t.download.emplace();
        } else {
            std::int64_t limit = configuration_.maximumResponseBodyLength;
            std::int64_t own = command.task->maximumBodyLength_;
            t.bodyLimit = limit > 0 && own > 0 ? std::min(limit, own) : std::max(limit, own);
        }
        auto seconds = [](double s) {
            return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
        };
        double idle = configuration_.timeoutIntervalForRequest;
        if (t.request.timeoutInterval > 0 && (idle <= 0 || t.request.timeoutInterval < idle)) {
            idle = t.request.timeoutInterval;
        }
        t.idleTimeout = seconds(idle > 0 ? idle : 60);
        t.resourceTimeout = seconds(configuration_.timeoutIntervalForResource > 0
                                        ? configuration_.timeoutIntervalForResource
                                        : 7 * 24 * 3600);
        t.startedAt = Clock::now();
        transfers_[t.task->taskIdentifier()] = std::move(owned);
        // Cancelled while its start was on its way here: the cancel came first and found nothing.
        if (t.task->state() == URLSessionTaskState::Canceling) {
            fail(t, makeURLError(URLErrorCancelled, t.request.url));
            return;
        }
        if (!answerFromCache(t)) {
            beginHop(t);
        }
        return;
    }
    Transfer* t = find(command.task);
    if (!t) {
        if (command.resumeData) {
            // Finished meanwhile: its completion is on its way, and there is nothing to go on from.
            command.task->events_->post(
                [resumeData = std::move(command.resumeData)](
                    URLSession&, const URLSessionTaskPtr& task, URLSessionDelegate&) {
                    resumeData(makeURLError(URLErrorCancelled, task->originalRequest().url,
                                            "no resume data: the task has ended"));
                });
        }
        return;
    }
    switch (command.type) {
        case Command::Type::Cancel:
            if (command.resumeData) {
                t->events->post(
                    [resumeData = std::move(command.resumeData), data = produceResumeData(*t)](
                        URLSession&, const URLSessionTaskPtr&, URLSessionDelegate&) {
                        resumeData(data);
                    });
            }
            fail(*t, makeURLError(URLErrorCancelled, t->request.url));
            break;
        case Command::Type::Suspend:
            t->holds.suspended = true;
            applyPause(*t);
            break;
        case Command::Type::Resume:
            t->holds.suspended = false;
            applyPause(*t);
            break;
        case Command::Type::Unpause:
            t->holds.delegateBehind = false;
            applyPause(*t);
            break;
        case Command::Type::Redirect:
            if (command.request) {
                follow(*t, std::move(*command.request));
            } else {
                refuseRedirect(*t);
            }
            break;
        case Command::Type::Disposition:
            applyDisposition(*t, command);
            break;
        case Command::Type::BodyStream: {
            InputStreamPtr stream = std::move(command.stream);
            if (!stream && command.firstSend && t->request.httpBodyStream &&
                !t->requestStreamUsed) {
                stream = t->request.httpBodyStream;
                t->requestStreamUsed = true;
            }
            if (!stream) {
                fail(*t, makeURLError(URLErrorRequestBodyStreamExhausted, t->request.url));
                break;
            }
            if (!stream->open()) {
                ErrorPtr cause = stream->error();
                fail(*t, cause ? cause
                               : makeURLError(URLErrorRequestBodyStreamExhausted, t->request.url));
                break;
            }
            t->body = Transfer::StreamBody{std::move(stream)};
            t->firstSend = false;
            t->holds.awaitingStream = false;
            applyPause(*t);
            break;
        }
        default:
            break;
    }
}

void URLSessionLoader::askForBodyStream(Transfer& t, bool firstSend) {
    std::weak_ptr<URLSessionLoader> loader = weak_from_this();
    t.events->postGated([loader, firstSend](URLSession& s, const URLSessionTaskPtr& task,
                                            URLSessionDelegate& d, URLSessionEvents::Answer next) {
        d.needNewBodyStream(s, task, [loader, task, firstSend, next](InputStreamPtr stream) {
            if (auto l = loader.lock()) {
                Command command{Command::Type::BodyStream, task};
                command.stream = std::move(stream);
                command.firstSend = firstSend;
                l->post(std::move(command));
            }
            next();
        });
    });
}

bool URLSessionLoader::prepareBody(Transfer& t) {
    t.dropBody();
    t.sent = 0;
    t.bodyLength = 0;
    const std::string& method = t.request.httpMethod;
    bool bodiless = method == "GET" || method == "HEAD";
    InputStreamPtr stream;  // to be opened
    switch (t.task->bodySource_) {
        case URLSessionTask::BodySource::Data:
            if (!bodiless) {
                t.body = Transfer::DataBody{t.task->bodyData_};
            }
            break;
        case URLSessionTask::BodySource::File:
            if (!bodiless) {
                // A named pipe in the body's place would hold the loader thread for good.
                auto fd = files::open(t.task->bodyFile_, files::Access::Read);
                struct stat info {};
                if (!fd || ::fstat(fd->get(), &info) != 0) {
                    fail(t, makeURLError(URLErrorFileDoesNotExist, t.request.url,
                                         fd ? t.task->bodyFile_.string() + ": " +
                                                  std::strerror(errno)
                                            : fd.error()->localizedDescription()));
                    return false;
                }
                t.bodyLength = info.st_size;
                t.body = Transfer::FileBody{std::move(*fd)};
            }
            break;
        case URLSessionTask::BodySource::Stream:
            if (!bodiless) {
                t.body = Transfer::DelegateStreamBody{};
            }
            break;
        case URLSessionTask::BodySource::Request:
            if (t.request.httpBody) {
                t.body = Transfer::DataBody{std::make_shared<const Bytes>(*t.request.httpBody)};
            } else if (t.request.httpBodyStream && !t.requestStreamUsed) {
                stream = t.request.httpBodyStream;
                t.requestStreamUsed = true;
            } else if (t.request.httpBodyStream && !bodiless) {
                // Read once already (before a redirect): only the delegate can give it again.
                t.body = Transfer::DelegateStreamBody{};
            }
            break;
    }
    if (stream) {
        if (!stream->open()) {
            ErrorPtr cause = stream->error();
            fail(t,
                 cause ? cause : makeURLError(URLErrorRequestBodyStreamExhausted, t.request.url));
            return false;
        }
        t.body = Transfer::StreamBody{std::move(stream)};
    }
    if (auto* data = std::get_if<Transfer::DataBody>(&t.body)) {
        t.bodyLength = static_cast<std::int64_t>(data->bytes->size());
    } else if (std::holds_alternative<Transfer::StreamBody>(t.body) ||
               std::holds_alternative<Transfer::DelegateStreamBody>(t.body)) {
        t.bodyLength = URLSessionTransferSizeUnknown;
        if (auto length = t.request.valueForHTTPHeaderField("Content-Length")) {
            t.bodyLength = std::strtoll(length->c_str(), nullptr, 10);
        }
    }
    t.task->bytesExpectedToSend_ = t.bodyLength;
    t.task->setBytesSent(0);
    return true;
}

void URLSessionLoader::Transfer::dropBody() {
    if (auto* open = std::get_if<StreamBody>(&body)) {
        open->stream->close();
    }
    body = NoBody{};
    holds.awaitingStream = false;
}

bool URLSessionLoader::prepareDownloadFile(Transfer& t) {
    Transfer::DownloadSink& sink = *t.download;
    sink.written = 0;
    sink.rangeRequested = false;
    if (sink.fd) {
        // A later hop (redirect, restart) writes the file afresh.
        if (::ftruncate(sink.fd.get(), 0) != 0 || ::lseek(sink.fd.get(), 0, SEEK_SET) != 0) {
            fail(t, makeURLError(URLErrorCannotWriteToFile, t.request.url, std::strerror(errno)));
            return false;
        }
        sink.offset = 0;
        return true;
    }
    if (const auto& resume = t.task->resumeFrom_) {
        // Resume data: the file must still be as the cancelled download left it.
        Result<FileDescriptor> fd =
            openPartialDownload(resume->file, resume->offset, t.request.url);
        if (!fd) {
            fail(t, fd.error());
            return false;
        }
        sink.fd = std::move(*fd);
        sink.file = resume->file;
        sink.offset = resume->offset;
        sink.rangeRequested = true;
        sink.entityTag = resume->entityTag;
        sink.lastModified = resume->lastModified;
    } else if (t.record && store_) {
        // What an earlier process got is kept, and the rest asked for with a range.
        sink.entityTag = t.record->entityTag;
        sink.lastModified = t.record->lastModified;
        sink.file = store_->partialFile(t.task->taskIdentifier());
        // Never a named pipe (the loader would block writing into it) nor through a link.
        auto fd = files::open(sink.file, files::Access::Create, files::Links::Refuse);
        if (!fd) {
            fail(t, makeURLError(URLErrorCannotCreateFile, t.request.url,
                                 fd.error()->localizedDescription()));
            return false;
        }
        sink.fd = std::move(*fd);
        off_t size = ::lseek(sink.fd.get(), 0, SEEK_END);
        if (size > 0) {
            sink.offset = size;
            sink.rangeRequested = true;
        }
    } else {
        return openTemporaryDownload(t);
    }
    if (!sink.fd) {
        fail(t, makeURLError(URLErrorCannotCreateFile, t.request.url, std::strerror(errno)));
        return false;
    }
    return true;
}

bool URLSessionLoader::openTemporaryDownload(Transfer& t) {
    Transfer::DownloadSink& sink = *t.download;
    std::string pattern = partialDownloadPattern().string();
    sink.fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));  // readable by its owner only
    sink.file = pattern;
    if (!sink.fd) {
        fail(t, makeURLError(URLErrorCannotCreateFile, t.request.url, std::strerror(errno)));
        return false;
    }
    return true;
}

void URLSessionLoader::applyDisposition(Transfer& t, Command& command) {
    t.awaitingDisposition = false;
    t.holds.awaitingDisposition = false;
    Bytes pending = std::move(t.pendingBody);
    if (command.disposition == URLSessionResponseDisposition::Cancel) {
        fail(t, makeURLError(URLErrorCancelled, t.request.url));
        return;
    }
    if (command.downloadTask) {
        if (t.servesCached) {
            // A revalidated reply: the kept body is what goes to the file.
            pending = t.cached->data;
            t.servesCached = false;
        }
        if (!becomeDownload(t, command.downloadTask, pending)) {
            return;
        }
        // Cancelled before the transfer was its own (an invalidation that listed it at once).
        if (t.task->state() == URLSessionTaskState::Canceling) {
            fail(t, makeURLError(URLErrorCancelled, t.request.url));
            return;
        }
    } else if (!pending.empty()) {
        t.events->postData(pending.data(), pending.size());
    }
    if (t.hopFinished) {
        settleCache(t);
        finish(t, nullptr);
        return;
    }
    applyPause(t);
}

bool URLSessionLoader::becomeDownload(Transfer& t, const URLSessionTaskPtr& download,
                                      const Bytes& pending) {
    auto node = transfers_.extract(t.task->taskIdentifier());
    node.key() = download->taskIdentifier();
    transfers_.insert(std::move(node));
    t.task = download;
    t.events = download->events_;
    t.cacheable = false;
    t.cacheBody = Bytes();
    t.download.emplace();
    if (!openTemporaryDownload(t)) {
        return false;
    }
    Transfer::DownloadSink& sink = *t.download;
    sink.expectedTotal = t.response->expectedContentLength;
    sink.entityTag = t.response->valueForHTTPHeaderField("ETag").value_or("");
    sink.lastModified = t.response->valueForHTTPHeaderField("Last-Modified").value_or("");
    if (!pending.empty() &&
        !writeAll(sink.fd.get(), reinterpret_cast<const char*>(pending.data()), pending.size())) {
        fail(t, makeURLError(URLErrorCannotWriteToFile, t.request.url, std::strerror(errno)));
        return false;
    }
    sink.written = static_cast<std::int64_t>(pending.size());
    download->bytesReceived_ = sink.written;
    download->bytesExpectedToReceive_ = sink.expectedTotal;
    if (sink.written > 0) {
        t.events->postWritten(sink.written, sink.written, sink.expectedTotal);
    }
    return true;
}

void URLSessionLoader::beginHop(Transfer& t) {
    t.phase = Transfer::Phase::Requesting;
    t.status = 0;
    t.replyHeaders.clear();
    t.response.reset();
    t.heldBody.clear();
    t.headBytes = 0;
    const Url& url = t.request.url;
    if (ErrorPtr error = unsendableUrlError(url)) {
        fail(t, std::move(error));
        return;
    }
    if (!prepareBody(t) || (t.download && !prepareDownloadFile(t))) {
        return;
    }
    keepConnectionsFor(url);
    t.freshConnection = false;
    sendHop(t);
}

void URLSessionLoader::sendHop(Transfer& t) {
    t.easy = curl_easy_init();
    connectCallbacks(t);
    chooseBufferSizes(t);
    shareCookies(t);
    setRequestHeaders(t);
    chooseContentDecoding(t);
    chooseMethod(t);
    if (t.freshConnection) {
        curl_easy_setopt(t.easy, CURLOPT_FRESH_CONNECT, 1L);
    }
    startHopCounters(t);
    curl_multi_add_handle(multiOf(multi_), t.easy);
    applyPause(t);
}

void URLSessionLoader::connectCallbacks(Transfer& t) {
    CURL* easy = t.easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_URL, t.request.url.string().c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TransferCallbacks::header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TransferCallbacks::body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // The connection (a proxy's tunnel and TLS included) moves no byte curl counts: the idle
    // time-out, which checkTimeouts and the watchdog keep, bounds it.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &TransferCallbacks::openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &TransferCallbacks::closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &watchdog_);
    // A proxy's answer to CONNECT is no part of the reply: it neither starts the speed floor nor
    // reads as the reply's head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Trust is ours to decide, in the verify callback; curl's own checks would overrule the
    // delegate.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TransferCallbacks::sslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &t);
    // A resumed TLS session skips certificate verification; every new connection is evaluated.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &TransferCallbacks::socketMade);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &TransferCallbacks::connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &TransferCallbacks::progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
}

// Large buffers move files faster, but allocating them for every small request costs more than
// they save; only transfers that are likely big get them.
void URLSessionLoader::chooseBufferSizes(Transfer& t) {
    if (t.download) {
        curl_easy_setopt(t.easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    }
    if (t.sendsBody() && (t.bodyLength < 0 || t.bodyLength > 1024 * 1024)) {
        curl_easy_setopt(t.easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
    }
}

void URLSessionLoader::shareCookies(Transfer& t) {
    // The engine starts from an empty file name (reads nothing); with no jar nothing is written.
    if (configuration_.httpShouldSetCookies && t.request.httpShouldHandleCookies) {
        curl_easy_setopt(t.easy, CURLOPT_SHARE, httpCookieShare());
        curl_easy_setopt(t.easy, CURLOPT_COOKIEFILE, "");
    }
}

namespace {

void appendHeader(curl_slist*& list, const std::string& name, const std::string& value) {
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
}

// A resumed download asks for the rest of what it has, provided the file is still the same.
void appendRangeHeaders(curl_slist*& list, const URLSessionLoader::Transfer& t) {
    if (!t.download || !t.download->rangeRequested) {
        return;
    }
    appendHeader(list, "Range", "bytes=" + std::to_string(t.download->offset) + "-");
    // A weak entity tag cannot vouch for the bytes: only a strong one or the date may.
    const std::string& tag = t.download->entityTag;
    std::string validator = !tag.empty() && tag.rfind("W/", 0) != 0 ? tag : t.download->lastModified;
    if (!validator.empty()) {
        appendHeader(list, "If-Range", validator);
    }
}

// Only the kept reply's own validators; a request that brings its own decides itself.
void appendCacheValidators(curl_slist*& list, const URLSessionLoader::Transfer& t) {
    if (!t.cached) {
        return;
    }
    auto tag = t.cached->response->valueForHTTPHeaderField("ETag");
    auto modified = t.cached->response->valueForHTTPHeaderField("Last-Modified");
    if (tag && !t.request.valueForHTTPHeaderField("If-None-Match")) {
        appendHeader(list, "If-None-Match", *tag);
    }
    if (modified && !t.request.valueForHTTPHeaderField("If-Modified-Since")) {
        appendHeader(list, "If-Modified-Since", *modified);
    }
}

}  // namespace

void URLSessionLoader::setRequestHeaders(Transfer& t) {
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& [name, value] : t.request.headers) {
        if (t.sendsBody() && CaseInsensitiveLess::equal(name, "Content-Length")) {
            continue;
        }
        appendHeader(list, name, value);
    }
    for (const auto& [name, value] : configuration_.httpAdditionalHeaders) {
        if (!t.request.headers.count(name) && !(t.leftOrigin && isCredentialField(name))) {
            appendHeader(list, name, value);
        }
    }
    appendRangeHeaders(list, t);
    appendCacheValidators(list, t);
    t.headerList = list;
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, list);
}

void URLSessionLoader::chooseContentDecoding(Transfer& t) {
    // A download's file is the bytes the server sent: decoded, a small reply could fill the disk.
    t.decodesContent = !t.download && !t.request.headers.count("Accept-Encoding");
    if (t.decodesContent) {
        curl_easy_setopt(t.easy, CURLOPT_ACCEPT_ENCODING, "");
    }
}

void URLSessionLoader::chooseMethod(Transfer& t) {
    CURL* easy = t.easy;
    const std::string& method = t.request.httpMethod;
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (t.sendsBody() || isBodyMethod(method)) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &TransferCallbacks::read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(t.sendsBody() ? t.bodyLength : 0));
        if (method != "PUT") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

void URLSessionLoader::startHopCounters(Transfer& t) {
    t.connectionMade = false;
    t.dirtyConnection = false;
    t.http2 = false;
    t.movedDown = 0;
    t.movedUp = 0;
    t.floorSamples.clear();
    t.unacknowledged = -1;
    t.socket = CURL_SOCKET_BAD;
    t.openedSocket = CURL_SOCKET_BAD;
    t.touch();
}

// curl's connection cache holds four connections per transfer in progress by default, so when a
// burst of requests winds down it closes the connections the next burst needs, and that one pays
// for new TLS handshakes. Room for every host's full share keeps them.
void URLSessionLoader::keepConnectionsFor(const Url& url) {
    if (!origins_.insert(url.scheme() + "://" + url.hostAndPort()).second) {
        return;
    }
    long perHost = configuration_.httpMaximumConnectionsPerHost > 0
                       ? configuration_.httpMaximumConnectionsPerHost
                       : UnlimitedConnectionsPerHost;
    curl_multi_setopt(multiOf(multi_), CURLMOPT_MAXCONNECTS,
                      static_cast<long>(origins_.size()) * perHost);
}

void URLSessionLoader::applyPause(Transfer& t) {
    if (!t.easy) {
        return;
    }
    bool hold = t.holds.any();
    if (!hold) {
        // Time held counts for neither the idle time-out nor the floor.
        t.touch();
        if (t.floorStarted()) {
            t.restartSpeedFloor();
        }
    }
    curl_easy_pause(t.easy, hold ? CURLPAUSE_ALL : CURLPAUSE_CONT);
}

void URLSessionLoader::announceResponse(Transfer& t) {
    {
        std::lock_guard lock(t.task->mutex_);
        t.task->response_ = t.response;
    }
    // Decoded bytes are counted, and the Content-Length of a coded reply says nothing of them.
    auto coding = t.response->valueForHTTPHeaderField("Content-Encoding");
    bool decoded = t.decodesContent && coding && !CaseInsensitiveLess::equal(*coding, "identity");
    t.task->bytesExpectedToReceive_ =
        decoded ? URLSessionTransferSizeUnknown : t.response->expectedContentLength;
    std::weak_ptr<URLSessionLoader> loader = weak_from_this();
    auto session = session_.lock();
    auto delegate = session ? session->delegate() : nullptr;
    bool held = t.task->kind() == URLSessionTaskKind::Data && t.easy && delegate &&
                delegate->mayTurnDataTasksIntoDownloads();
    t.awaitingDisposition = held;
    t.events->postGated([loader, held, response = t.response](
                            URLSession& s, const URLSessionTaskPtr& task, URLSessionDelegate& d,
                            URLSessionEvents::Answer next) {
        std::weak_ptr<URLSession> session = s.weak_from_this();
        d.didReceiveResponse(
            s, task, response,
            [loader, session, task, held, next](URLSessionResponseDisposition disposition) {
                URLSessionTaskPtr download;
                if (held && disposition == URLSessionResponseDisposition::BecomeDownload) {
                    // The download task's first event, before anything written and before a
                    // cancel that reaches the new task at once can end it.
                    auto announce = [task](const URLSessionTaskPtr& download) {
                        download->events_->post([task](URLSession& s,
                                                       const URLSessionTaskPtr& download,
                                                       URLSessionDelegate& d) {
                            d.didBecomeDownloadTask(s, task, download);
                        });
                    };
                    auto s = session.lock();
                    download = s ? s->becomeDownload(task, announce) : nullptr;
                }
                if (disposition != URLSessionResponseDisposition::Allow && !download) {
                    disposition = URLSessionResponseDisposition::Cancel;
                    task->events_->refuse();
                }
                if (auto l = loader.lock()) {
                    if (held) {
                        Command command{Command::Type::Disposition, task};
                        command.disposition = disposition;
                        command.downloadTask = download;
                        l->post(std::move(command));
                    } else if (disposition == URLSessionResponseDisposition::Cancel) {
                        l->cancelTask(task);
                    }
                }
                next();
            });
    });
}

void URLSessionLoader::detach(Transfer& t) {
    if (t.easy) {
        curl_multi_remove_handle(multiOf(multi_), t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        connectionFreed_ = true;
    }
    curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
    // However the hop ended (a reply, a failure, a cancel), the cookies it brought are in.
    if (!t.cookiesSet.empty()) {
        if (configuration_.httpShouldSetCookies && t.request.httpShouldHandleCookies) {
            boundCookieStore(t.request.url.host(), t.cookiesSet);
        }
        t.cookiesSet.clear();
    }
    if (auto* file = std::get_if<Transfer::FileBody>(&t.body)) {
        file->fd.reset();
    }
}

void URLSessionLoader::hopDone(Transfer& t, int curlCode) {
    auto code = static_cast<CURLcode>(curlCode);
    if (t.dirtyConnection && code == CURLE_ABORTED_BY_CALLBACK && !t.failure) {
        // Stopped before its request went out, so sending it again sends it once; curl closed the
        // connection it stopped on, and the hop's body and file are as they were.
        curl_multi_remove_handle(multiOf(multi_), t.easy);
        curl_easy_cleanup(t.easy);
        t.easy = nullptr;
        curl_slist_free_all(t.headerList);
        t.headerList = nullptr;
        t.freshConnection = true;
        sendHop(t);
        return;
    }
    detach(t);
    if (t.failure || code != CURLE_OK) {
        ErrorPtr error = t.failure;
        if (!error) {
            std::string detail = t.errorText[0] ? t.errorText : curl_easy_strerror(code);
            const bool beforeHead = t.phase == Transfer::Phase::Requesting;
            long urlCode = hopErrorCode(code, beforeHead, t.headBytes);
            if (code == CURLE_OUT_OF_MEMORY) {
                detail = urlCode == URLErrorBadServerResponse
                             ? "a line of the reply's head is too long to take"
                             : "the process ran out of memory";
            }
            // An HTTP/2 stream ends with nothing, neither a reply nor a reset, only when the
            // connection ended for the server's breach of the protocol, such as a stream pushed
            // though the client allows none.
            if (code == CURLE_GOT_NOTHING && t.http2) {
                urlCode = URLErrorBadServerResponse;
                detail =
                    "the server broke the HTTP/2 protocol (a pushed stream, which the "
                    "session does not allow, or no reply on an open stream)";
            }
            // Nor after it, for a coded reply: a decoder undoes a whole received block at once,
            // and what a block of a bomb becomes outgrows curl's room for a paused transfer's
            // bytes. That is a reply past any size a session keeps, whatever its coding.
            if (code == CURLE_OUT_OF_MEMORY && t.phase == Transfer::Phase::Receiving &&
                t.decodesContent && t.response &&
                t.response->valueForHTTPHeaderField("Content-Encoding")) {
                urlCode = URLErrorDataLengthExceedsMaximum;
                detail = "the reply decodes to more than the transfer holds";
            }
            error = makeURLError(urlCode, t.request.url, detail);
        }
        finish(t, std::move(error));
        return;
    }
    switch (t.phase) {
        case Transfer::Phase::Restarting:
            if (t.record) {
                t.record->entityTag.clear();
                t.record->lastModified.clear();
            }
            t.download->entityTag.clear();
            t.download->lastModified.clear();
            t.download->offset = 0;
            beginHop(t);  // prepareDownloadFile truncates the file and asks without a range
            return;
        case Transfer::Phase::Redirecting:
            redirect(t);
            return;
        default:
            if (t.awaitingDisposition) {
                t.hopFinished = true;  // the delegate's answer says where the body goes
                return;
            }
            settleCache(t);
            finish(t, nullptr);
    }
}

void URLSessionLoader::redirect(Transfer& t) {
    if (++t.redirects > MaximumRedirects) {
        finish(t, makeURLError(URLErrorHTTPTooManyRedirects, t.request.url));
        return;
    }
    auto target = t.request.url.resolve(*t.response->valueForHTTPHeaderField("Location"));
    if (!target) {
        refuseRedirect(t);
        return;
    }
    UrlRequest proposed = t.request;
    proposed.url = *target;
    // A delegate that trusts the other origin adds the credentials back itself.
    if (!sameOrigin(t.request.url, proposed.url)) {
        for (const char* field : CredentialFields) {
            proposed.setValue(std::nullopt, field);
        }
    }
    const std::string& method = proposed.httpMethod;
    if ((t.status == 303 && method != "HEAD") ||
        ((t.status == 301 || t.status == 302) && method == "POST")) {
        proposed.httpMethod = "GET";
        proposed.httpBody.reset();
        proposed.httpBodyStream.reset();
        proposed.setValue(std::nullopt, "Content-Type");
        proposed.setValue(std::nullopt, "Content-Length");
    }
    {
        std::lock_guard lock(t.task->mutex_);
        t.task->response_ = t.response;
    }
    std::weak_ptr<URLSessionLoader> loader = weak_from_this();
    t.events->postGated([loader, response = t.response, proposed](
                            URLSession& s, const URLSessionTaskPtr& task, URLSessionDelegate& d,
                            URLSessionEvents::Answer next) {
        d.willPerformHTTPRedirection(s, task, response, proposed,
                                     [loader, task, next](std::optional<UrlRequest> request) {
                                         if (auto l = loader.lock()) {
                                             Command command{Command::Type::Redirect, task};
                                             command.request = std::move(request);
                                             l->post(std::move(command));
                                         }
                                         next();
                                     });
    });
}

void URLSessionLoader::follow(Transfer& t, UrlRequest request) {
    // Whatever the delegate answered, a secure load never continues in clear text.
    if (t.request.url.scheme() == "https" && request.url.scheme() == "http") {
        finish(t, makeURLError(URLErrorAppTransportSecurityRequiresSecureConnection, request.url,
                               "a redirect from https to http is not followed"));
        return;
    }
    bool elsewhere = !sameOrigin(t.request.url, request.url);
    if (configuration_.redirectsKeepBodiesAtTheirOrigin &&
        (t.sendsBody() || isBodyMethod(t.request.httpMethod))) {
        const char* refusal = nullptr;
        if (elsewhere) {
            refusal = "a redirect would take the request's body to another origin";
        } else if (t.status != 303 && request.httpMethod != t.request.httpMethod) {
            refusal = "a redirect would send the request on without its body";
        }
        if (refusal) {
            finish(t, makeURLError(URLErrorRedirectRefused, request.url,
                                   std::string(refusal) + "; it is not followed"));
            return;
        }
    }
    t.leftOrigin = t.leftOrigin || elsewhere;
    t.request = std::move(request);
    t.cached.reset();  // its validators belong to the first URL
    {
        std::lock_guard lock(t.task->mutex_);
        t.task->currentRequest_ = t.request;
    }
    t.dropBody();
    beginHop(t);
}

void URLSessionLoader::refuseRedirect(Transfer& t) {
    // The redirect's own reply is the task's reply.
    if (t.download) {
        Transfer::DownloadSink& sink = *t.download;
        if (!t.heldBody.empty() &&
            !writeAll(sink.fd.get(), reinterpret_cast<const char*>(t.heldBody.data()),
                      t.heldBody.size())) {
            sink.outOfRoom = errno == ENOSPC || errno == EDQUOT;
            finish(t, makeURLError(URLErrorCannotWriteToFile, t.request.url, std::strerror(errno)));
            return;
        }
        sink.written = static_cast<std::int64_t>(t.heldBody.size());
        t.task->setBytesReceived(sink.written);
        if (sink.written > 0) {
            t.events->postWritten(sink.written, sink.written, sink.expectedTotal);
        }
    } else {
        announceResponse(t);
        if (!t.heldBody.empty()) {
            t.task->setBytesReceived(static_cast<std::int64_t>(t.heldBody.size()));
            t.events->postData(t.heldBody.data(), t.heldBody.size());
        }
    }
    finish(t, nullptr);
}

void URLSessionLoader::fail(Transfer& t, ErrorPtr error) {
    detach(t);
    finish(t, std::move(error));
}

void URLSessionLoader::finish(Transfer& t, ErrorPtr error) {
    URLSessionTaskPtr task = t.task;
    t.dropBody();
    std::optional<fs::path> location;
    if (t.download && t.download->fd) {
        Transfer::DownloadSink& sink = *t.download;
        // A kept download is on disk before it counts as finished.
        bool flushed = !t.record || ::fsync(sink.fd.get()) == 0;
        int flushError = errno;
        sink.fd.reset();
        if (!error && !flushed) {
            error =
                makeURLError(URLErrorCannotWriteToFile, t.request.url, std::strerror(flushError));
        }
        std::error_code ec;
        if (error) {
            if ((!t.record && !sink.keepFile) || sink.outOfRoom)
                fs::remove(sink.file, ec);
        } else if (t.record && store_) {
            fs::path finished = store_->finishedFile(task->taskIdentifier());
            fs::rename(sink.file, finished, ec);
            location = finished;
        } else {
            location = sink.file;
        }
    }
    {
        std::lock_guard lock(task->mutex_);
        task->error_ = error;
    }
    // On disk before anyone can see the task completed: a process that ends now still leaves the
    // result for the next one to deliver.
    std::optional<URLSessionStore::Record> record = t.record;
    if (record && store_) {
        record->completed = true;
        record->response = task->response();
        record->error = error;
        store_->save(*record);
    }
    // The task reads as completed once its completion event runs, not before: until then it is
    // still one of the session's tasks for getTasks.
    postFinish(task, location, record ? store_ : nullptr, record, error);
    transfers_.erase(task->taskIdentifier());
}

void URLSessionLoader::postFinish(const URLSessionTaskPtr& task, std::optional<fs::path> location,
                                  std::shared_ptr<URLSessionStore> store,
                                  std::optional<URLSessionStore::Record> record, ErrorPtr error) {
    if (location) {
        task->events_->post([path = *location, store, record](URLSession& s,
                                                              const URLSessionTaskPtr& task,
                                                              URLSessionDelegate& d) {
            d.didFinishDownloadingTo(s, task, Url::fileUrl(path));
            std::error_code ec;
            if (store && record) {
                // Left in place, the file stays with the task (until it is removed or forgotten)
                // and goes to the delegate of a later process again.
                if (fs::exists(path, ec))
                    return;
                URLSessionStore::Record delivered = *record;
                delivered.fileDelivered = true;
                store->save(delivered);
                return;
            }
            fs::remove(path, ec);
        });
    }
    task->events_->post(
        [error](URLSession& s, const URLSessionTaskPtr& task, URLSessionDelegate& d) {
            ErrorPtr outcome = error;
            if (task->events_->refused() && !(error && error->code() == URLErrorCancelled)) {
                outcome = makeURLError(URLErrorCancelled, task->currentRequest().url);
                std::lock_guard lock(task->mutex_);
                task->error_ = outcome;
            }
            task->setState(URLSessionTaskState::Completed);
            d.didCompleteWithError(s, task, outcome);
            s.completionDelivered(task);
        });
}

bool URLSessionLoader::answerFromCache(Transfer& t) {
    const URLCachePtr& cache = configuration_.urlCache;
    if (!cache || t.task->kind() != URLSessionTaskKind::Data || t.request.httpMethod != "GET" ||
        t.request.cachePolicy == UrlRequestCachePolicy::ReloadIgnoringLocalCacheData) {
        return false;
    }
    CachedURLResponsePtr cached = cache->cachedResponse(t.request);
    UrlRequestCachePolicy policy = t.request.cachePolicy;
    if (!cached) {
        if (policy == UrlRequestCachePolicy::ReturnCacheDataDontLoad) {
            finish(t, makeURLError(URLErrorResourceUnavailable, t.request.url,
                                   "not in the cache, and the request may not load"));
            return true;
        }
        return false;
    }
    if (policy == UrlRequestCachePolicy::UseProtocolCachePolicy &&
        !URLCache::isFresh(*cached, t.request)) {
        t.cached = std::move(cached);  // asked again, with its validators
        return false;
    }
    t.status = cached->response->statusCode;
    t.response = cached->response;
    t.phase = Transfer::Phase::Receiving;
    announceResponse(t);
    t.cached = std::move(cached);
    t.servesCached = true;
    settleCache(t);
    finish(t, nullptr);
    return true;
}

void URLSessionLoader::settleCache(Transfer& t) {
    if (t.servesCached) {
        const Bytes& body = t.cached->data;
        t.task->bytesReceived_ = static_cast<std::int64_t>(body.size());
        if (!body.empty()) {
            t.events->postData(body.data(), body.size());
        }
        return;
    }
    if (!t.cacheable || !configuration_.urlCache) {
        return;
    }
    auto proposed = std::make_shared<CachedURLResponse>();
    proposed->response = t.response;
    proposed->data = std::move(t.cacheBody);
    t.events->postGated([cache = configuration_.urlCache, request = t.request,
                         proposed = CachedURLResponsePtr(std::move(proposed))](
                            URLSession& s, const URLSessionTaskPtr& task, URLSessionDelegate& d,
                            URLSessionEvents::Answer next) {
        d.willCacheResponse(s, task, proposed, [cache, request, next](CachedURLResponsePtr kept) {
            if (kept) {
                cache->storeCachedResponse(std::move(kept), request);
            }
            next();
        });
    });
}

Result<Bytes> URLSessionLoader::produceResumeData(Transfer& t) {
    auto none = [&t](const std::string& why) {
        return makeURLError(URLErrorCancelled, t.request.url, "no resume data: " + why);
    };
    if (!t.download || !t.download->fd) {
        return none("not a download under way");
    }
    Transfer::DownloadSink& sink = *t.download;
    std::int64_t received = sink.offset + sink.written;
    if (t.request.httpMethod != "GET" || t.phase != Transfer::Phase::Receiving ||
        (t.status != 200 && t.status != 206) || received <= 0) {
        return none("nothing received of the resource yet");
    }
    bool strongTag = !sink.entityTag.empty() && sink.entityTag.rfind("W/", 0) != 0;
    if (!strongTag && sink.lastModified.empty()) {
        return none("the server sent no validator");
    }
    if (::fsync(sink.fd.get()) != 0) {
        return makeURLError(URLErrorCannotWriteToFile, t.request.url, std::strerror(errno));
    }
    if (t.record) {
        // A background session's file goes with its record: the resume data gets one of its own.
        std::string moved = partialDownloadPattern().string();
        FileDescriptor placeholder(::mkostemp(moved.data(), O_CLOEXEC));
        if (!placeholder || ::rename(sink.file.c_str(), moved.c_str()) != 0) {
            if (placeholder) {
                ::unlink(moved.c_str());
            }
            return none("the partial file cannot be handed over");
        }
        sink.file = moved;
    }
    sink.keepFile = true;
    URLSessionResumeData resume;
    resume.request = t.request;
    resume.file = sink.file;
    resume.offset = received;
    resume.entityTag = strongTag ? sink.entityTag : "";
    resume.lastModified = sink.lastModified;
    return resume.encode();
}

namespace {

// The floor's window is sampled this often: it is judged over between one and 1 1/16 windows.
constexpr int FloorSamplesPerWindow = 16;

}  // namespace

ErrorPtr URLSessionLoader::deadlineError(const Transfer& t, Clock::time_point now) {
    std::string why =
        now - t.startedAt > t.resourceTimeout
            ? "the task took more than its " + std::to_string(wholeSeconds(t.resourceTimeout)) +
                  " s in all"
            : "no byte moved for " + std::to_string(wholeSeconds(t.idleTimeout)) + " s";
    return makeURLError(URLErrorTimedOut, t.request.url, why);
}

void URLSessionLoader::checkTimeouts() {
    Clock::time_point now = Clock::now();
    const long floor = configuration_.lowSpeedLimit;
    const auto floorTime = std::chrono::seconds(configuration_.lowSpeedTime);
    const bool hasFloor = floor > 0 && floorTime.count() > 0;
    std::vector<std::pair<Transfer*, ErrorPtr>> expired;
    for (auto& [id, t] : transfers_) {
        if (!t->easy || t->holds.any()) {
            continue;
        }
        watchSendQueue(*t);
        if (now - t->startedAt > t->resourceTimeout || now - t->lastActivity > t->idleTimeout) {
            expired.emplace_back(t.get(), deadlineError(*t, now));
        } else if (hasFloor && t->floorStarted()) {
            // The window ends now; the sample kept at its start is the last one at or before it.
            auto& samples = t->floorSamples;
            while (samples.size() > 1 && samples[1].at <= now - floorTime) {
                samples.pop_front();
            }
            if (samples.front().at <= now - floorTime &&
                t->replyBytes - samples.front().replyBytes < floor * floorTime.count()) {
                expired.emplace_back(
                    t.get(), makeURLError(URLErrorTimedOut, t->request.url,
                                          "the reply came at less than " + std::to_string(floor) +
                                              " bytes a second over " +
                                              std::to_string(floorTime.count()) + " s"));
            } else if (now - samples.back().at >= floorTime / FloorSamplesPerWindow) {
                samples.push_back({now, t->replyBytes});
            }
        }
    }
    for (auto& [t, error] : expired) {
        fail(*t, std::move(error));
    }
}

std::vector<TransferWatchdog::Watch> URLSessionLoader::watches() {
    std::vector<TransferWatchdog::Watch> watches;
    for (auto& [id, t] : transfers_) {
        curl_socket_t socket = t->socket != CURL_SOCKET_BAD ? t->socket : t->openedSocket;
        if (!t->easy || t->holds.any() || socket == CURL_SOCKET_BAD) {
            continue;
        }
        watches.push_back(
            {id, socket,
             std::min(t->lastActivity + t->idleTimeout, t->startedAt + t->resourceTimeout)});
    }
    return watches;
}

void URLSessionLoader::endWatched(const std::vector<std::uint64_t>& ended) {
    Clock::time_point now = Clock::now();
    for (std::uint64_t id : ended) {
        auto it = transfers_.find(id);
        if (it != transfers_.end() && it->second->easy) {
            fail(*it->second, deadlineError(*it->second, now));
        }
    }
}

void URLSessionLoader::excuseWaitBehindHolder(Clock::duration held) {
    // The transfer curl worked on most held the worker; the others could not move a byte
    // meanwhile, which is no idleness of theirs (nor slowness). The holder's own time counts.
    Transfer* holder = nullptr;
    for (auto& [id, t] : transfers_) {
        if (t->turnCalls > 0 && (!holder || t->turnCalls > holder->turnCalls)) {
            holder = t.get();
        }
    }
    for (auto& [id, t] : transfers_) {
        if (holder && t.get() != holder && t->easy) {
            t->lastActivity = std::min(t->lastActivity + held, Clock::now());
            for (auto& sample : t->floorSamples) {
                sample.at += held;
            }
        }
        t->turnCalls = 0;
    }
}

void URLSessionLoader::watchSendQueue(Transfer& t) {
    // Once curl has handed the body over, its last bytes (as much as the socket's buffer holds,
    // megabytes on a fast host) still leave at the link's pace: that is progress too. The server's
    // thinking after them counts for the idle time-out only, until its reply begins.
    if (!t.sendsBody() || t.floorStarted()) {
        return;
    }
    int queued = 0;
    if (t.socket == CURL_SOCKET_BAD || ::ioctl(t.socket, SIOCOUTQ, &queued) != 0) {
        return;
    }
    if (queued != t.unacknowledged) {
        t.unacknowledged = queued;
        t.touch();
    }
}

long URLSessionLoader::nextWakeMs() {
    // A transfer curl holds back for the per-host connection limit has no timer of its own: it may
    // go as soon as curl sees the connection this loop just gave back.
    if (std::exchange(connectionFreed_, false)) {
        return 0;
    }
    // Commands wake the wait, and curl's and the transfers' deadlines bound it; this only keeps
    // the wait finite.
    long wait = 60'000;
    long curlWait = -1;
    curl_multi_timeout(multiOf(multi_), &curlWait);
    if (curlWait >= 0) {
        wait = std::min(wait, curlWait);
    }
    Clock::time_point now = Clock::now();
    const bool hasFloor = configuration_.lowSpeedLimit > 0 && configuration_.lowSpeedTime > 0;
    for (auto& [id, t] : transfers_) {
        if (!t->easy || t->holds.any()) {
            continue;
        }
        Clock::time_point deadline =
            std::min(t->lastActivity + t->idleTimeout, t->startedAt + t->resourceTimeout);
        if (hasFloor && t->floorStarted()) {
            deadline = std::min(deadline, t->floorSamples.back().at +
                                              std::chrono::seconds(configuration_.lowSpeedTime) /
                                                  FloorSamplesPerWindow);
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        wait = std::min<long>(wait, std::max<long>(left, 0));
    }
    return wait;
}

}  // namespace quarra
