#include "cmd/vornlet/session.h"

namespace vornlet::cmd {

base::Result<std::string> exchangeSession(std::stop_token stop, const control::Client& client, std::string_view cdk) {
    auto reply = client.Exchange(stop, cdk);
    if (!reply) {
        return base::fail(reply.error());
    }
    return std::move(reply->SessionToken);
}

}  // namespace vornlet::cmd
