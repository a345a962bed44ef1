// The peers the network behaviour suite talks to, all on 127.0.0.1, and
// where to find them. The program that runs the suite links one launcher:
// on POSIX it starts them in the test process (launch_inprocess.cpp); the
// Windows build, run under wine, cannot link them and takes their
// addresses from VORNLET_PEER_* variables, set by whoever started the
// native vornlet-netpeers (launch_env.cpp, scripts/net_windows_test.sh).
#pragma once

#include <string>

namespace vornlet::testing {

// Where each peer listens, in the form the suite dials; "" for a peer the
// launcher does not know (a test that needs it then skips and says why).
struct NetPeerAddresses {
    std::string http;          // http://127.0.0.1:PORT, answers by path
    std::string connectProxy;  // 127.0.0.1:PORT
    std::string authProxy;     // 127.0.0.1:PORT, wants user:p@ss
    std::string https;         // https://127.0.0.1:PORT, an authority no trust store has
    std::string ws;            // ws://127.0.0.1:PORT/term: echoes, wants "Bearer winnet"
    std::string wsStall;       // never answers the upgrade
    std::string wsSilent;      // reads nothing and answers nothing
    std::string wss;           // wss://localhost:PORT/secure: echoes, untrusted authority
    std::string unusedPort;    // a port nothing listens on
};

// The launcher's peers, started on first use and kept for the run.
[[nodiscard]] const NetPeerAddresses& netPeers();

// Why the peers are missing, for a test that skips.
[[nodiscard]] const char* netPeersMissing();

}  // namespace vornlet::testing
