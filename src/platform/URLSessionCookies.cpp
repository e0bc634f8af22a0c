// The process's cookie store: libcurl's cookie engine behind one share handle, so that every
// session's transfers see the same cookies. It is never given a jar file, so cookies stay in
// memory.
#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LibraryLifetime.h"
#include "platform/URLSession.h"
#include "platform/URLSessionTransfer.h"

namespace quarra {
namespace {

// One lock per kind of shared data (the cookies, and the share's own bookkeeping), as libcurl may
// take them one inside the other.
std::recursive_mutex locks[CURL_LOCK_DATA_LAST];

void lockCookies(CURL*, curl_lock_data data, curl_lock_access, void*) {
    locks[data].lock();
}

void unlockCookies(CURL*, curl_lock_data data, void*) {
    locks[data].unlock();
}

}  // namespace

CURLSH* httpCookieShare() {
    // Made once and kept for the life of the process: transfers of any session may hold it.
    static CURLSH* share = [] {
        initializeCurlOnce();
        CURLSH* made = curl_share_init();
        curl_share_setopt(made, CURLSHOPT_LOCKFUNC, &lockCookies);
        curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, &unlockCookies);
        curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        return made;
    }();
    return share;
}

void boundCookieStore() {
    // When each cookie was first seen, by domain, path and name: the engine keeps no such date.
    static std::mutex& mutex = *new std::mutex;
    static auto& firstSeen = *new std::map<std::string, std::uint64_t>;
    static std::uint64_t sequence = 0;
    std::lock_guard lock(mutex);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_SHARE, httpCookieShare());
    curl_slist* list = nullptr;
    curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list);
    struct Cookie {
        std::uint64_t seen;
        std::string domain;
        std::vector<std::string> fields;  // as the engine lists them
    };
    std::vector<Cookie> cookies;
    std::map<std::string, std::uint64_t> present;
    for (curl_slist* item = list; item; item = item->next) {
        // domain, subdomains, path, secure, expires, name, value
        std::vector<std::string> fields;
        std::string_view line = item->data;
        for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos;) {
            fields.emplace_back(line.substr(0, tab));
            line.remove_prefix(tab + 1);
        }
        fields.emplace_back(line);
        if (fields.size() < 7)
            continue;
        std::string key = fields[0] + '\t' + fields[2] + '\t' + fields[5];
        auto known = firstSeen.find(key);
        std::uint64_t seen = known != firstSeen.end() ? known->second : ++sequence;
        present.emplace(key, seen);
        cookies.push_back({seen, fields[0], std::move(fields)});
    }
    curl_slist_free_all(list);
    firstSeen = std::move(present);
    std::sort(cookies.begin(), cookies.end(),
              [](const Cookie& a, const Cookie& b) { return a.seen > b.seen; });
    // Newest first: a cookie goes once its host, or the store, has its fill of newer ones.
    std::map<std::string, std::size_t> perHost;
    std::size_t kept = 0;
    for (const Cookie& cookie : cookies) {
        if (++perHost[cookie.domain] <= HTTPCookieStorage::MaximumCookiesPerHost &&
            ++kept <= HTTPCookieStorage::MaximumCookies)
            continue;
        // The same cookie, expired: the engine drops it.
        std::vector<std::string> fields = cookie.fields;
        fields[4] = "1";
        std::string line = fields[0];
        for (std::size_t i = 1; i < fields.size(); ++i)
            line += '\t' + fields[i];
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
        firstSeen.erase(fields[0] + '\t' + fields[2] + '\t' + fields[5]);
    }
    curl_easy_cleanup(easy);
}

void HTTPCookieStorage::removeAllCookies() {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_SHARE, httpCookieShare());
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
    curl_easy_cleanup(easy);
}

}  // namespace quarra
