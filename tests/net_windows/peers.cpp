// Native peers for the Windows network tests, which run under wine (or on
// a Windows machine that can reach this one) and cannot link the POSIX test
// servers. Starts them on 127.0.0.1, prints one NAME=value line each and
// "READY", then serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <string>

#include "tests/net_windows/peer_set.h"

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Every server thread inherits the mask, so only sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const vornlet::testing::NetPeers peers;
    const auto& a = peers.addresses();
    std::printf("VORNLET_PEER_HTTP=%s\n", a.http.c_str());
    std::printf("VORNLET_PEER_CONNECT_PROXY=%s\n", a.connectProxy.c_str());
    std::printf("VORNLET_PEER_AUTH_PROXY=%s\n", a.authProxy.c_str());
    std::printf("VORNLET_PEER_HTTPS=%s\n", a.https.c_str());
    std::printf("VORNLET_PEER_WS=%s\n", a.ws.c_str());
    std::printf("VORNLET_PEER_WS_STALL=%s\n", a.wsStall.c_str());
    std::printf("VORNLET_PEER_WS_SILENT=%s\n", a.wsSilent.c_str());
    std::printf("VORNLET_PEER_WSS=%s\n", a.wss.c_str());
    std::printf("VORNLET_PEER_UNUSED_PORT=%s\n", a.unusedPort.c_str());
    std::printf("READY\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    return 0;
}
