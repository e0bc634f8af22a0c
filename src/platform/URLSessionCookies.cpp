// The process's cookie store: libcurl's cookie engine behind one share handle, so that every
// session's transfers see the same cookies. It is never given a jar file, so cookies stay in
// memory.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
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

namespace {

// The host a cookie belongs to, as its engine line names it: neither the HttpOnly mark nor the
// leading dot of a domain cookie makes it another host's.
std::string cookieHost(std::string_view domain) {
    constexpr std::string_view httpOnly = "#HttpOnly_";
    if (domain.substr(0, httpOnly.size()) == httpOnly)
        domain.remove_prefix(httpOnly.size());
    if (!domain.empty() && domain.front() == '.')
        domain.remove_prefix(1);
    std::string host(domain);
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host;
}

// Whether a reply from `host` may have set a cookie of `domain` (its own, or a parent domain's).
bool setBy(const std::string& domain, const std::string& host) {
    return host == domain || (host.size() > domain.size() &&
                              host.compare(host.size() - domain.size(), domain.size(), domain) ==
                                  0 &&
                              host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

void boundCookieStore(const std::string& replyHost, const std::vector<std::string>& namesSet) {
    // When each cookie was last set, by host, path and name: the engine keeps no such date.
    static std::mutex& mutex = *new std::mutex;
    static auto& lastSet = *new std::map<std::string, std::uint64_t>;
    static std::uint64_t sequence = 0;
    std::lock_guard lock(mutex);
    std::string host = cookieHost(replyHost);
    // The reply's cookies are the newest, in the order its lines set them.
    std::map<std::string_view, std::uint64_t> setNow;
    std::uint64_t first = ++sequence;
    for (const std::string& name : namesSet)
        setNow[name] = ++sequence;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_SHARE, httpCookieShare());
    curl_slist* list = nullptr;
    curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list);
    struct Cookie {
        std::uint64_t set;
        std::string host;
        std::string key;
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
        // Expired (dropped by an earlier bound, say): gone at the engine's next tidying.
        long long expires = std::strtoll(fields[4].c_str(), nullptr, 10);
        if (expires > 0 && expires < static_cast<long long>(std::time(nullptr)))
            continue;
        Cookie cookie{0, cookieHost(fields[0]), {}, {}};
        cookie.key = cookie.host + '\t' + fields[1] + '\t' + fields[2] + '\t' + fields[5];
        auto now = setNow.find(fields[5]);
        auto known = lastSet.find(cookie.key);
        if (now != setNow.end() && setBy(cookie.host, host))
            cookie.set = now->second;
        else if (known != lastSet.end())
            cookie.set = known->second;
        else
            cookie.set = first;  // set by a reply whose own bound is still to come
        present[cookie.key] = std::max(present[cookie.key], cookie.set);
        cookie.fields = std::move(fields);
        cookies.push_back(std::move(cookie));
    }
    curl_slist_free_all(list);
    lastSet = std::move(present);
    std::stable_sort(cookies.begin(), cookies.end(),
                     [](const Cookie& a, const Cookie& b) { return a.set > b.set; });
    // Newest first: a cookie goes once its host, or the store, has its fill of newer ones.
    std::map<std::string, std::size_t> perHost;
    std::size_t kept = 0;
    for (const Cookie& cookie : cookies) {
        if (++perHost[cookie.host] <= HTTPCookieStorage::MaximumCookiesPerHost &&
            ++kept <= HTTPCookieStorage::MaximumCookies)
            continue;
        // The same cookie, expired: the engine drops it.
        std::vector<std::string> fields = cookie.fields;
        fields[4].assign(1, '1');
        std::string line = fields[0];
        for (std::size_t i = 1; i < fields.size(); ++i)
            line += '\t' + fields[i];
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
        lastSet.erase(cookie.key);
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
