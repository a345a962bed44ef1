// The process-wide HTTP client (one connection cache shared by every caller).
//
// Settings: proxy from net/proxy.h (and nothing else from the environment);
// connect time-out 30 s (name lookup, TCP, proxy tunnel and TLS handshake
// together); TCP keep-alive 30 s; gzip; HTTP/2 over TLS where offered;
// idle connections kept for reuse up to 90 s; at most 10 redirects, only to
// http and https, and from https only to https; no cookies; TLS verified against the system roots,
// honouring SSL_CERT_FILE and SSL_CERT_DIR. No overall time-out: a request
// ends with a reply, a transport failure, or the stop token (within 100 ms).
//
// Safe to call from several threads at once.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/websocket.h"

namespace vornlet::net {

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string url;
    Headers headers;
    std::string body;  // sent when not empty or when method is POST
};

struct HttpResponse {
    int status = 0;
    std::string body;  // decompressed; empty when the caller chose not to read it
};

// Decides from the final status whether the reply body is wanted. When it is
// not, the body is never read: the transfer stops there and its connection
// is dropped instead of being drained.
using BodyWanted = std::function<bool(int status)>;

// Checks that `url` can be requested at all: it parses, and its scheme is
// http or https. The error (kind Invalid) is what a request builder reports.
[[nodiscard]] base::Status checkRequestUrl(std::string_view url);

// Sends one request. An address that fails checkRequestUrl, or a method or
// header that cannot be written, gives kind Invalid before anything is
// sent. A transport failure (no reply at all: resolve, connect, proxy, TLS,
// reset, too many redirects) gives kind Network; the stop token gives
// base::Error::canceled(). `bodyWanted` empty means every body is read.
[[nodiscard]] base::Result<HttpResponse> httpDo(std::stop_token stop, const HttpRequest& request,
                                                const BodyWanted& bodyWanted = {});

}  // namespace vornlet::net
