// The suite's peers started in the test process, once, for the whole run.
#include "tests/net_windows/peer_set.h"
#include "tests/netsuite/peers.h"

namespace vornlet::testing {

const NetPeerAddresses& netPeers() {
    static const NetPeers peers;
    return peers.addresses();
}

const char* netPeersMissing() { return "the peers did not start"; }

}  // namespace vornlet::testing
