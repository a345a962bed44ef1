// What only the Windows (WinHTTP) transport does, against the peers of the
// network behaviour suite (tests/netsuite), which this program runs too.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "internal/net/websocket.h"
#include "tests/netsuite/helpers.h"

namespace vornlet::net {
namespace {

using base::ErrorKind;
using namespace std::chrono_literals;
using suite::noProxy;

// WinHTTP cannot send a ping of ours: a send the silent peer does not take
// ends with the time-out, but a receive alone is never judged (the peer
// might rightly say nothing for long).
TEST(WinWebSocket, TheWatchJudgesOnlyAWaitingSend) {
    REQUIRE_PEER(url, wsSilent);
    auto env = noProxy();
    DialOptions o;
    o.pingAfter = 300ms;
    o.silenceLimit = 600ms;
    auto ws = WebSocket::dial(std::stop_token{}, url, {}, o);
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    auto pending = std::async(std::launch::async, [&ws] { return (*ws)->receive(); });
    EXPECT_EQ(pending.wait_for(1800ms), std::future_status::timeout);
    auto st = (*ws)->send(MessageType::Binary, std::string(64 << 20, 'x'));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(st.error().message(), "websocket: send: the peer did not answer for 600 ms");
    auto m = pending.get();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "websocket: receive: the peer did not answer for 600 ms");
}

}  // namespace
}  // namespace vornlet::net
