/*
 * Keeps a background session's tasks in one folder. Each Record is written atomically as
 * "<id>.json", with its "<id>.partial" or "<id>.download" file beside it and the identifier
 * counter in "next-identifier". open makes the folder owner-only, takes its file lock, clears
 * leftover temporaries and reads the counter. load then reads every record, moves the counter past
 * every identifier seen and deletes half-written and orphaned files. save, remove and the
 * counter's write act only while the file lock is held, and one mutex orders every call across
 * threads.
 */
#include "platform/URLSessionStore.h"
#include "quarra/Result.h"

#include <algorithm>
#include <set>

#include "platform/Base64.h"
#include "platform/Diagnostics.h"
#include "platform/Files.h"
#include "quarra/Json.h"

namespace quarra {
namespace fs = std::filesystem;
namespace {

// Reply header fields never written to disk, matched without regard to case.
const std::vector<std::string> kReplyFieldsNotKept = {"Set-Cookie", "Set-Cookie2"};

Json headersJson(const HttpHeaders& headers, const std::vector<std::string>& notKept = {}) {
    Json out = Json::object();
    CaseInsensitiveLess less;
    for (const auto& [name, value] : headers) {
        // Two names match when neither sorts before the other, so "set-cookie" matches
        // "Set-Cookie".
        bool kept = std::none_of(notKept.begin(), notKept.end(), [&](const std::string& field) {
            return !less(field, name) && !less(name, field);
        });
        if (kept)
            out[name] = value;
    }
    return out;
}

// Every value must be a JSON string; any other type throws, and load then treats the record as
// damaged.
HttpHeaders headersFrom(const Json& json) {
    HttpHeaders headers;
    for (const auto& [name, value] : json.items()) {
        headers.emplace(name, value.get<std::string>());
    }
    return headers;
}

// Optional parts appear only when they carry something: the response, a non-empty reply body as
// base64, the too-large flag only when true, and the error.
Json toJson(const URLSessionStore::Record& r, const std::vector<std::string>& notKept) {
    Json out = {
        {"identifier", r.identifier},
        {"kind", r.kind == URLSessionTaskKind::Upload ? "upload" : "download"},
        {"request",
         {{"url", r.request.url.string()},
          {"method", r.request.httpMethod},
          {"headers", headersJson(r.request.headers, notKept)},
          {"timeout", r.request.timeoutInterval}}},
        {"bodyFile", r.bodyFile.string()},
        {"description", r.description},
        {"entityTag", r.entityTag},
        {"lastModified", r.lastModified},
        {"completed", r.completed},
        {"fileDelivered", r.fileDelivered},
    };
    if (r.response) {
        out["response"] = {{"url", r.response->url.string()},
                           {"status", r.response->statusCode},
                           // Its cookies went to the cookie store as the reply came: on disk
                           // they would be a credential in a file anyone can read back.
                           {"headers", headersJson(r.response->headers, kReplyFieldsNotKept)}};
    }
    if (!r.replyBody.empty())
        out["replyBody"] = base64Encode(r.replyBody);
    if (r.replyBodyTooLarge)
        out["replyBodyTooLarge"] = true;
    if (r.error) {
        out["error"] = {{"domain", r.error->domain()},
                        {"code", r.error->code()},
                        {"userInfo", r.error->userInfo()}};
    }
    return out;
}

// Required keys are read with at(), so a missing one throws and load sets the record aside. An
// unparseable URL becomes an empty Url, and undecodable base64 becomes an empty body, rather than
// failing the record.
URLSessionStore::Record fromJson(const Json& in) {
    URLSessionStore::Record r;
    r.identifier = in.at("identifier").get<std::uint64_t>();
    // Any kind other than "upload" reads back as a download.
    r.kind = in.at("kind") == "upload" ? URLSessionTaskKind::Upload : URLSessionTaskKind::Download;
    const Json& request = in.at("request");
    r.request.url = Url::parse(request.at("url").get<std::string>()).value_or(Url());
    r.request.httpMethod = request.at("method").get<std::string>();
    r.request.headers = headersFrom(request.at("headers"));
    r.request.timeoutInterval = request.at("timeout").get<double>();
    r.bodyFile = in.at("bodyFile").get<std::string>();
    r.description = in.at("description").get<std::string>();
    r.entityTag = in.at("entityTag").get<std::string>();
    r.lastModified = in.at("lastModified").get<std::string>();
    r.completed = in.at("completed").get<bool>();
    r.fileDelivered = in.at("fileDelivered").get<bool>();
    if (in.contains("response")) {
        const Json& response = in["response"];
        r.response = std::make_shared<HttpResponse>(
            Url::parse(response.at("url").get<std::string>()).value_or(Url()),
            response.at("status").get<int>(), headersFrom(response.at("headers")));
    }
    if (in.contains("replyBody"))
        r.replyBody = base64Decode(in.at("replyBody").get<std::string>()).value_or(Bytes());
    r.replyBodyTooLarge = in.value("replyBodyTooLarge", false);
    if (in.contains("error")) {
        const Json& error = in["error"];
        r.error = Error::make(error.at("domain").get<std::string>(), error.at("code").get<long>(),
                              error.at("userInfo"));
    }
    return r;
}

}  // namespace

std::unique_ptr<URLSessionStore> URLSessionStore::open(const fs::path& folder,
                                                       std::vector<std::string> notKept,
                                                       std::chrono::milliseconds wait) {
    std::error_code ec;
    (void)files::createDirectories(folder, 0700);
    fs::permissions(folder, fs::perms::owner_all, ec);
    std::unique_ptr<URLSessionStore> store(new URLSessionStore(folder, std::move(notKept)));
    // A true result means the lock was not taken. Returning null destroys the store, whose
    // destructor calls close.
    if (store->lock_.acquire(folder / "lock", wait))
        return nullptr;
    // Records are written only under the lock now held: a temporary found is a killed writer's.
    (void)files::removePartialFiles(folder);
    if (auto text = files::read(folder / "next-identifier")) {
        // An empty or non-numeric file parses as 0, which becomes 1, so the counter never starts
        // below 1.
        store->next_ = std::max<std::uint64_t>(1, std::strtoull(text->c_str(), nullptr, 10));
    }
    return store;
}

URLSessionStore::URLSessionStore(fs::path folder, std::vector<std::string> notKept)
    : folder_(std::move(folder)), notKept_(std::move(notKept)) {}

URLSessionStore::~URLSessionStore() {
    close();
}

void URLSessionStore::close() {
    std::lock_guard lock(mutex_);
    lock_.release();
}

// Makes two passes: the first reads or sets aside records, and the second deletes files that
// belong to no kept record.
std::vector<URLSessionStore::Record> URLSessionStore::load() {
    std::lock_guard lock(mutex_);
    std::vector<Record> records;
    unread_.clear();
    std::set<std::string> unreadable;  // and damaged: their files stay
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_, ec)) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        // An identifier in use, readable or not, is never handed out again.
        const std::string stem = entry.path().stem().string();
        // For example, "17.json" moves the counter to at least 18, even if the record turns out to
        // be unreadable or damaged.
        next_ = std::max<std::uint64_t>(next_, std::strtoull(stem.c_str(), nullptr, 10) + 1);
        auto text = files::read(entry.path());
        if (!text) {
            // Unreadable is not damaged: the record stays, with its files, for a later load.
            unreadable.insert(stem);
            // unread_ was cleared above, so it reflects only this load.
            unread_.insert(std::strtoull(stem.c_str(), nullptr, 10));
            reportDiagnostic(DiagnosticLevel::Error,
                             "URLSession: a stored task is kept unread: " + text.error()->description());
            continue;
        }
        try {
            auto document = parseJson(*text);
            if (!document)
                throw std::runtime_error("not a record");
            records.push_back(fromJson(*document));
            // The identifier stored inside the record may differ from the file name; both raise
            // the counter.
            next_ = std::max(next_, records.back().identifier + 1);
        } catch (const std::exception&) {
            // Set aside, not removed, and so are its files: what they held may still be told.
            unreadable.insert(stem);
            // A failed rename is ignored. The new name ends in ".corrupt", so later loads skip it,
            // and its stem stays in `unreadable` so this pass keeps its files.
            fs::rename(entry.path(), entry.path().string() + ".corrupt", ec);
            reportDiagnostic(DiagnosticLevel::Error,
                             "URLSession: a damaged stored task was set aside: " +
                                 entry.path().filename().string());
        }
    }
    std::sort(records.begin(), records.end(),
              [](const Record& a, const Record& b) { return a.identifier < b.identifier; });
    // What a process that ended mid-write left: half-written records, and files of no record.
    std::set<std::string> kept = unreadable;
    for (const Record& record : records)
        kept.insert(std::to_string(record.identifier));
    for (const fs::directory_entry& entry : fs::directory_iterator(folder_, ec)) {
        const fs::path& path = entry.path();
        bool partial = path.filename().string().find(PartialFileMarker) != std::string::npos;
        // For example, "9.partial" with no record 9 is removed; any other extension is left alone.
        bool orphan = (path.extension() == ".partial" || path.extension() == ".download") &&
                      !kept.count(path.stem().string());
        if (partial || orphan)
            fs::remove(path, ec);
    }
    return records;
}

std::set<std::uint64_t> URLSessionStore::unreadIdentifiers() {
    std::lock_guard lock(mutex_);
    return unread_;
}

// When the lock is not held, only the in-memory counter advances; a failed write is ignored.
std::uint64_t URLSessionStore::reserveIdentifier() {
    std::lock_guard lock(mutex_);
    std::uint64_t identifier = next_++;
    // Unsaved, the counter may hand out an identifier again after a restart; the record files
    // found by load() still move it past every identifier in use.
    if (lock_.held())
        (void)files::writeAtomically(folder_ / "next-identifier", std::to_string(next_));
    return identifier;
}

ErrorPtr URLSessionStore::save(const Record& record) {
    std::lock_guard lock(mutex_);
    // Without the lock nothing is written, and the result is null as on success.
    if (!lock_.held())
        return nullptr;
    return files::writeAtomically(recordFile(record.identifier), toJson(record, notKept_).dump());
}

void URLSessionStore::remove(std::uint64_t identifier) {
    std::lock_guard lock(mutex_);
    if (!lock_.held()) {
        return;
    }
    std::error_code ec;
    // Each removal ignores its own error, so a missing partial or finished file does not stop the
    // others.
    fs::remove(recordFile(identifier), ec);
    fs::remove(partialFile(identifier), ec);
    fs::remove(finishedFile(identifier), ec);
}

// The name's stem is the identifier alone, which is what load's orphan check compares against
// record stems.
fs::path URLSessionStore::partialFile(std::uint64_t identifier) const {
    return folder_ / (std::to_string(identifier) + ".partial");
}

fs::path URLSessionStore::finishedFile(std::uint64_t identifier) const {
    return folder_ / (std::to_string(identifier) + ".download");
}

fs::path URLSessionStore::recordFile(std::uint64_t identifier) const {
    return folder_ / (std::to_string(identifier) + ".json");
}

}  // namespace quarra
