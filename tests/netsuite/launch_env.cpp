// The suite's peers as the environment names them: started natively by
// scripts/net_windows_test.sh (vornlet-netpeers), which sets VORNLET_PEER_*.
#include <cstdlib>

#include "tests/netsuite/peers.h"

namespace vornlet::testing {

namespace {

std::string variable(const char* name) {
    const char* v = std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

const NetPeerAddresses& netPeers() {
    static const NetPeerAddresses peers{
        .http = variable("VORNLET_PEER_HTTP"),
        .connectProxy = variable("VORNLET_PEER_CONNECT_PROXY"),
        .authProxy = variable("VORNLET_PEER_AUTH_PROXY"),
        .https = variable("VORNLET_PEER_HTTPS"),
        .ws = variable("VORNLET_PEER_WS"),
        .wsStall = variable("VORNLET_PEER_WS_STALL"),
        .wsSilent = variable("VORNLET_PEER_WS_SILENT"),
        .wss = variable("VORNLET_PEER_WSS"),
        .unusedPort = variable("VORNLET_PEER_UNUSED_PORT"),
    };
    return peers;
}

const char* netPeersMissing() {
    return "VORNLET_PEER_* are not set: run scripts/net_windows_test.sh to start the peers";
}

}  // namespace vornlet::testing
