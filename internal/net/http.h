// The process-wide HTTP client (one connection cache shared by every caller).
//
// Settings: proxy from net/proxy.h; connect time-out 30 s; TCP keep-alive
// 30 s; TLS handshake within 10 s; gzip; HTTP/2 over TLS where offered;
// at most 10 redirects; no cookies; TLS verified against the system roots,
// honouring SSL_CERT_FILE and SSL_CERT_DIR. No overall time-out: a request
// ends with a reply, a transport failure, or the stop token (within 100 ms).
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/websocket.h"

namespace vornlet::net {

struct HttpRequest {
    std::string method;   // "GET", "POST", ...
    std::string url;
    Headers headers;
    std::string body;     // sent when not empty or when method is POST
};

struct HttpResponse {
    int status = 0;
    std::string body;     // decompressed; empty when the caller asked not to read it
};

// Sends one request. A transport failure (no reply at all) gives an error of
// kind Network; the stop token gives kind Canceled. `readBody` false skips
// the body (the reply is still complete when this returns).
[[nodiscard]] base::Result<HttpResponse> httpDo(std::stop_token stop, const HttpRequest& request,
                                               bool readBody = true);

}  // namespace vornlet::net
