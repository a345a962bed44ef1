// The server address, as typed at the prompt, given with -api or VUK_API,
// or found in config.json.
#include <string>

#include "cmd/vornlet/config.h"
#include "fuzz/check.h"
#include "internal/base/strings.h"
#include "internal/net/url.h"

using namespace vornlet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::asText(data, size);
    auto api = cmd::normalizeAPI(text);
    if (!api) {
        const std::string& m = api.error().message();
        fuzz::check(api.error().kind() == base::ErrorKind::Invalid, "a bad address is invalid input");
        fuzz::check(m == "API地址为空" || m.starts_with("API地址无法解析: ") ||
                        m.starts_with("API地址必须以http://或https://开头（得到\"") ||
                        m.starts_with("API地址缺少主机名: \"") || m.starts_with("API地址不能包含查询参数或片段: \""),
                    "a known message");
        return 0;
    }
    // Built from the trimmed text: at most one '/' taken off, at most "/api"
    // put on.
    std::string_view trimmed = base::trimSpace(text);
    if (trimmed.ends_with('/')) {
        trimmed.remove_suffix(1);
    }
    fuzz::check(*api == trimmed || *api == std::string(trimmed) + "/api", "the address is the text as typed");

    // The stored form is normalised again at every start, so it must be
    // accepted again.
    auto again = cmd::normalizeAPI(*api);
    if (!again) {
        fuzz::propertyFailed("a normalised address is refused when read back", again.error().message());
    }

    // The control client appends its paths as text; that must not move the
    // request to another host.
    auto base = net::parseUrl(*api);
    auto request = net::parseUrl(*api + "/v1/connection");
    fuzz::check(base.has_value() && request.has_value(), "the address and its request addresses parse");
    fuzz::check(request->scheme == base->scheme && request->hostPort() == base->hostPort() &&
                    request->userinfo == base->userinfo && !request->hasQuery && request->fragment.empty(),
                "a request path stays on the same host");
    fuzz::check(request->path.ends_with("/v1/connection"), "the request path ends with the operation's path");
    return 0;
}
