// The peers of the network behaviour suite (tests/netsuite), on 127.0.0.1:
// an HTTP server that answers by path, a TLS one whose authority no trust
// store has, two CONNECT proxies (one asking for credentials), and
// WebSocket peers that echo, stall the upgrade, stay silent, or echo over
// TLS. Started in the test process on POSIX, and by vornlet-netpeers for
// the Windows build's run under wine, which cannot link them.
#pragma once

#include <memory>

#include "tests/netsuite/peers.h"

namespace vornlet::testing {

class NetPeers {
public:
    NetPeers();
    ~NetPeers();
    NetPeers(const NetPeers&) = delete;
    NetPeers& operator=(const NetPeers&) = delete;

    [[nodiscard]] const NetPeerAddresses& addresses() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vornlet::testing
