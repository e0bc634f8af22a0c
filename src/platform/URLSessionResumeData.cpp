/*
 * Turns a cancelled download's state into a versioned JSON document and decodes it back, refusing
 * any malformed or unexpected field with one CannotDecodeRawData error. The state is the URL, the
 * headers that cannot hold a secret, the partial file's path, the byte offset and the validators.
 * openPartialDownload reopens that partial file for appending only when it sits directly in the
 * temporary folder under the shared prefix, belongs to the effective user, has one link and still
 * holds exactly the recorded bytes. partialDownloadPattern gives the template, ending in six X
 * characters, for creating such files in the same folder.
 */
#include "platform/URLSessionResumeData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quarra/Json.h"
#include "platform/Files.h"
#include "platform/HeaderSecrets.h"
#include "platform/URLError.h"

namespace quarra {
namespace fs = std::filesystem;
namespace {

constexpr const char* Format = "quarra.urlsession.resume";
constexpr int Version = 1;
constexpr const char* PartialPrefix = "quarra-download-";

// Falls back to /tmp when the system temporary folder cannot be found. Both partialDownloadPattern
// and the parent check in openPartialDownload call this, so files made by one are accepted by the
// other.
fs::path partialFolder() {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : folder;
}

// Every refusal has the same code and an empty URL; only the message tells the reasons apart.
ErrorPtr refused(const std::string& why) {
    return makeURLError(URLErrorCannotDecodeRawData, Url(), "resume data: " + why);
}

}  // namespace

fs::path partialDownloadPattern() {
    return partialFolder() / (std::string(PartialPrefix) + "XXXXXX");
}

Bytes URLSessionResumeData::encode() const {
    // Resume data is kept by the host, so request headers that may carry a credential stay out of
    // it; the session's own additional headers are added again when the download goes on.
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers) {
        if (!headerFieldMayHoldSecret(name)) {
            headers[name] = value;
        }
    }
    Json document = {
        {"format", Format},       {"version", Version},          {"url", request.url.string()},
        {"headers", headers},     {"file", file.string()},       {"offset", offset},
        {"entityTag", entityTag}, {"lastModified", lastModified}};
    std::string text = document.dump();
    return Bytes(text.begin(), text.end());
}

Result<URLSessionResumeData> URLSessionResumeData::decode(const Bytes& data) {
    // Resume data is a few hundred bytes; far more is not ours.
    if (data.empty() || data.size() > 64 * 1024) {
        return refused("empty or too long");
    }
    std::string text(data.begin(), data.end());
    Result<Json> parsed = parseJson(text, 4);
    if (!parsed || !parsed->is_object()) {
        return refused("not a JSON object");
    }
    const Json& d = *parsed;
    // Gives the string stored under `key`, or null when the key is missing or holds another type,
    // so {"url": 5} counts as having no URL.
    auto string = [&d](const char* key) -> const std::string* {
        auto it = d.find(key);
        return it != d.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* format = string("format");
    if (!format || *format != Format) {
        return refused("unknown format");
    }
    auto version = d.find("version");
    if (version == d.end() || !version->is_number_integer() || version->get<int>() != Version) {
        return refused("unsupported version");
    }
    URLSessionResumeData resume;
    const std::string* url = string("url");
    std::optional<Url> parsedUrl = url ? Url::parse(*url) : std::nullopt;
    if (!parsedUrl || (parsedUrl->scheme() != "https" && parsedUrl->scheme() != "http") ||
        parsedUrl->host().empty()) {
        return refused("no HTTP(S) URL");
    }
    resume.request = UrlRequest(*parsedUrl);
    auto headers = d.find("headers");
    if (headers == d.end() || !headers->is_object()) {
        return refused("no headers");
    }
    for (const auto& [name, value] : headers->items()) {
        // A name holding ':' or a line break, or a value holding a line break, would split into
        // extra header lines when sent. A secret-looking name refuses the whole document rather
        // than being dropped, since encode never writes one.
        if (!value.is_string() || name.empty() || headerFieldMayHoldSecret(name) ||
            name.find_first_of(":\r\n") != std::string::npos ||
            value.get_ref<const std::string&>().find_first_of("\r\n") != std::string::npos) {
            return refused("a header that cannot be sent");
        }
        resume.request.setValue(value.get<std::string>(), name);
    }
    const std::string* file = string("file");
    if (!file) {
        return refused("no partial file");
    }
    resume.file = *file;
    auto offset = d.find("offset");
    // Zero is refused as well as negatives: with no bytes kept there is nothing to resume.
    if (offset == d.end() || !offset->is_number_integer() || offset->get<std::int64_t>() <= 0) {
        return refused("no byte count");
    }
    resume.offset = offset->get<std::int64_t>();
    const std::string* tag = string("entityTag");
    const std::string* modified = string("lastModified");
    // Both validators must be present as strings, and at least one must be non-empty. For example,
    // "" with "" is refused, while "" with a date is accepted; line breaks are refused for the
    // same reason as in headers.
    if (!tag || !modified || (tag->empty() && modified->empty()) ||
        tag->find_first_of("\r\n") != std::string::npos ||
        modified->find_first_of("\r\n") != std::string::npos) {
        return refused("no validator");
    }
    resume.entityTag = *tag;
    resume.lastModified = *modified;
    return resume;
}

Result<FileDescriptor> openPartialDownload(const fs::path& file, std::int64_t expectedSize,
                                           const Url& url) {
    auto gone = [&](const std::string& why) {
        return makeURLError(URLErrorFileDoesNotExist, url, "partial download: " + why);
    };
    // Requires an absolute path with no "." or ".." parts whose folder is exactly the partial
    // folder. rfind(prefix, 0) == 0 tests that the file name starts with the prefix.
    if (!file.is_absolute() || file.lexically_normal() != file ||
        file.parent_path() != partialFolder() ||
        file.filename().string().rfind(PartialPrefix, 0) != 0) {
        return gone("not a partial download of this layer");
    }
    auto opened = files::open(file, files::Access::ReadWrite, files::Links::Refuse);
    if (!opened) {
        return gone(opened.error()->localizedDescription());
    }
    FileDescriptor fd = std::move(*opened);
    struct stat info {};
    // Owned by another user or linked elsewhere, the file may not be the one this process wrote.
    if (::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid() ||
        info.st_nlink != 1) {
        return gone("not a partial download of this layer");
    }
    // If the file grew or shrank after the cancel, the server's range from the stored offset would
    // no longer line up with its bytes.
    if (info.st_size != expectedSize) {
        return gone("changed since the download was cancelled");
    }
    // fchmod narrows the file to owner read and write. lseek must land exactly at expectedSize so
    // that new bytes follow the kept ones.
    if (::fchmod(fd.get(), 0600) != 0 || ::lseek(fd.get(), 0, SEEK_END) != expectedSize) {
        return gone(std::strerror(errno));
    }
    return fd;
}

}  // namespace quarra
