#include "internal/net/http.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/strings.h"
#include "internal/net/headers.h"
#include "internal/net/proxy.h"
#include "internal/net/requesturl.h"
#include "internal/platform/env.h"

namespace vornlet::net {

namespace {

constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxIdleConnections = 100;
constexpr long kMaxRedirects = 10;
// Upper bound of one wait for socket activity; a stop request wakes the wait
// earlier through curl_multi_wakeup, so this only bounds idle spinning.
constexpr int kPollMs = 1000;
// Lanes kept idle for reuse beyond which finished ones are closed.
constexpr std::size_t kMaxIdleLanes = 4;

base::Error invalid(std::string message) { return base::Error(base::ErrorKind::Invalid, std::move(message)); }

// Process-wide curl state. Created on first use and never destroyed, so no
// thread that is still finishing a request at exit finds it gone.
class HttpClient {
public:
    // One multi handle and one easy handle, used by one request at a time.
    // The multi handle owns the connection cache, so a lane that goes back
    // to the pool keeps its idle connections for the next request.
    struct Lane {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
        ~Lane() {
            if (easy != nullptr) {
                curl_easy_cleanup(easy);
            }
            if (multi != nullptr) {
                curl_multi_cleanup(multi);
            }
        }
    };

    static HttpClient& instance() {
        static HttpClient* client = new HttpClient();
        return *client;
    }

    std::unique_ptr<Lane> acquire() {
        {
            std::lock_guard lock(poolMutex_);
            if (!idle_.empty()) {
                auto lane = std::move(idle_.back());
                idle_.pop_back();
                return lane;
            }
        }
        auto lane = std::make_unique<Lane>();
        lane->multi = curl_multi_init();
        lane->easy = curl_easy_init();
        if (lane->multi == nullptr || lane->easy == nullptr) {
            return nullptr;
        }
        curl_multi_setopt(lane->multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
        return lane;
    }

    void release(std::unique_ptr<Lane> lane) {
        std::lock_guard lock(poolMutex_);
        if (idle_.size() < kMaxIdleLanes) {
            idle_.push_back(std::move(lane));
        }
    }

    CURLSH* share() const { return share_; }

private:
    HttpClient() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Name lookups and TLS sessions are shared by all lanes; connections
        // stay with their lane's multi handle.
        share_ = curl_share_init();
        if (share_ != nullptr) {
            curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock);
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock);
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data) % kLockSlots].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data) % kLockSlots].unlock();
    }

    static constexpr std::size_t kLockSlots = CURL_LOCK_DATA_LAST;
    std::array<std::mutex, kLockSlots> locks_;
    CURLSH* share_ = nullptr;
    std::mutex poolMutex_;
    std::vector<std::unique_ptr<Lane>> idle_;
};

struct Transfer {
    CURL* easy = nullptr;
    const BodyWanted* bodyWanted = nullptr;
    std::string body;
    bool sawLocation = false;
    bool decided = false;
    bool skipBody = false;
};

// Decides, at the end of the final response's headers, whether its body is
// read at all. Deciding here rather than at the first body byte matters: a
// peer that sends an error status and then stalls must not hold us.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response starts (after a 1xx or a followed redirect).
        t->body.clear();
        t->sawLocation = false;
        t->decided = false;
        t->skipBody = false;
        return line.size();
    }
    if (t->decided) {
        return line.size();  // trailers
    }
    if (line.size() >= 9 && base::equalFold(line.substr(0, 9), "location:")) {
        t->sawLocation = true;
        return line.size();
    }
    if (line != "\r\n" && line != "\n") {
        return line.size();
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {
        return line.size();  // interim response; the real one follows
    }
    if (status >= 300 && status < 400 && status != 304 && t->sawLocation) {
        return line.size();  // curl follows it (or fails on the redirect limit)
    }
    t->decided = true;
    if (t->bodyWanted != nullptr && *t->bodyWanted && !(*t->bodyWanted)(static_cast<int>(status))) {
        t->skipBody = true;
        return 0;  // ends the transfer: the body stays unread
    }
    return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->skipBody) {
        return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, size * count);
    return size * count;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(SlistPtr& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) {
        return false;
    }
    (void)list.release();
    list.reset(next);
    return true;
}

void configure(CURL* easy, CURLSH* share, const HttpRequest& request, bool secure, curl_slist* headers,
               Transfer& transfer, char* errorBuffer, const std::string& proxy, const std::string& caFile,
               const std::string& caDir) {
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A stop during name lookup must not wait for the lookup thread to
    // finish (getaddrinfo cannot be interrupted); the thread is left to end
    // by itself.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    if (share != nullptr) {
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Once on https, never down to http: a redirect would carry the request
    // (an exchange's body holds the access key) in the clear.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "vornlet");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);

    // The proxy is ours to choose: an empty proxy text disables curl's own
    // reading of the *_proxy variables, and an explicit (empty) exception
    // list stops it from reading no_proxy.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    // The tunnel's own reply is not the response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // OpenSSL's own variables, which curl does not read by itself.
    if (!caFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, caFile.c_str());
    }
    if (!caDir.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, caDir.c_str());
    }

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        }
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
}

// Returns a lane to the pool when the request is over, whatever the outcome.
struct LaneGuard {
    std::unique_ptr<HttpClient::Lane> lane;
    ~LaneGuard() {
        if (lane) {
            curl_easy_reset(lane->easy);
            HttpClient::instance().release(std::move(lane));
        }
    }
};

}  // namespace

base::Result<HttpResponse> httpDo(std::stop_token stop, const HttpRequest& request, const BodyWanted& bodyWanted) {
    HttpClient& client = HttpClient::instance();
    auto url = parseRequestUrl(request.url);
    if (!url) {
        return base::fail(url.error());
    }
    if (!isToken(request.method)) {
        return base::fail(invalid("invalid method " + base::quote(request.method)));
    }
    SlistPtr headers;
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name)) {
            return base::fail(invalid("invalid header field name " + base::quote(name)));
        }
        if (!isFieldValue(value)) {
            return base::fail(invalid("invalid header field value for " + base::quote(name)));
        }
        // "Name;" is curl's way of sending a header with an empty value.
        if (!append(headers, value.empty() ? name + ";" : name + ": " + value)) {
            return base::fail(base::ErrorKind::Generic, "http: out of memory");
        }
    }
    // Headers curl would add on its own that are not ours to send: a blanket
    // Accept, and Expect, whose 100-continue round trip would stall large
    // bodies.
    if (!append(headers, "Accept:") || !append(headers, "Expect:")) {
        return base::fail(base::ErrorKind::Generic, "http: out of memory");
    }
    if (stop.stop_requested()) {
        return base::fail(base::Error::canceled());
    }

    const std::string proxy = proxyFor(url->scheme, url->host, url->port);
    const std::string caFile = platform::getEnv("SSL_CERT_FILE");
    const std::string caDir = platform::getEnv("SSL_CERT_DIR");

    LaneGuard guard{client.acquire()};
    if (!guard.lane) {
        return base::fail(base::ErrorKind::Generic, "http: cannot start a transfer");
    }
    CURL* easy = guard.lane->easy;
    CURLM* multi = guard.lane->multi;

    Transfer transfer;
    transfer.easy = easy;
    transfer.bodyWanted = &bodyWanted;
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    const bool secure = url->scheme == "https";
    configure(easy, client.share(), request, secure, headers.get(), transfer, errorBuffer.data(), proxy, caFile, caDir);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        return base::fail(base::ErrorKind::Generic, "http: cannot start a transfer");
    }
    std::atomic<bool> canceled{false};
    CURLMcode multiError = CURLM_OK;
    {
        std::stop_callback onStop(stop, [&] {
            canceled.store(true);
            curl_multi_wakeup(multi);
        });
        int running = 1;
        while (true) {
            multiError = curl_multi_perform(multi, &running);
            if (multiError != CURLM_OK || running == 0 || canceled.load()) {
                break;
            }
            multiError = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
            if (multiError != CURLM_OK) {
                break;
            }
        }
    }
    bool done = false;
    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            done = true;
            result = msg->data.result;
        }
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Removing an unfinished transfer aborts it and closes its connection.
    curl_multi_remove_handle(multi, easy);

    if (!done) {
        if (canceled.load()) {
            return base::fail(base::Error::canceled());
        }
        return base::fail(base::ErrorKind::Network,
                          request.method + " " + base::quote(url->shown) + ": " + curl_multi_strerror(multiError));
    }
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && transfer.skipBody)) {
        HttpResponse response;
        response.status = static_cast<int>(status);
        if (!transfer.skipBody) {
            response.body = std::move(transfer.body);
        }
        return response;
    }
    std::string detail = errorBuffer.data();
    if (result == CURLE_UNSUPPORTED_PROTOCOL && secure && transfer.sawLocation) {
        detail = "refused to follow a redirect from https to another scheme";
    }
    if (detail.empty()) {
        detail = curl_easy_strerror(result);
    }
    return base::fail(base::ErrorKind::Network, request.method + " " + base::quote(url->shown) + ": " + detail);
}

}  // namespace vornlet::net
