// The scripted peer itself, driven by a bare Beast client, so that tests
// built on it can trust what it records.
#include "tests/wspeer/ws_peer.h"

#pragma GCC diagnostic ignored "-Wnull-dereference"
// Asio fences its reference counts; ThreadSanitizer builds only note that fences are not modelled.
#pragma GCC diagnostic ignored "-Wtsan"
// Sanitizer builds make GCC guess at uninitialised optionals inside Beast's parser.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace vornlet::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TEST(WsPeer, RunsScriptAndRecordsExactly) {
    WsPeerOptions opt;
    opt.expectAuthorization = "Bearer tok";
    opt.script = {WsStep::text("hello"), WsStep::binary(std::string("\0\1\2", 3)),
                  WsStep::ping("p"),     WsStep::text("after ping"),
                  WsStep::receive(2),    WsStep::drain()};
    WsPeer peer(opt);

    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::authorization, "Bearer tok"); }));
    ws.handshake("127.0.0.1", "/t?x=1");
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_FALSE(ws.got_binary());
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "hello");
    buf.clear();
    ws.read(buf);
    EXPECT_TRUE(ws.got_binary());
    EXPECT_EQ(beast::buffers_to_string(buf.data()), std::string("\0\1\2", 3));
    buf.clear();
    ws.read(buf);  // answers the ping on the way
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "after ping");
    ws.text(true);
    ws.write(asio::buffer(std::string("up")));
    ws.binary(true);
    ws.write(asio::buffer(std::string("\xff\x00", 2)));
    ws.close(websocket::close_code::going_away);

    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->error, "");
    EXPECT_EQ(c->target, "/t?x=1");
    EXPECT_EQ(c->header("authorization"), "Bearer tok");
    ASSERT_EQ(c->received.size(), 2u);
    EXPECT_EQ(c->received[0], PeerMessage::text("up"));
    EXPECT_EQ(c->received[1], PeerMessage::bin(std::string("\xff\x00", 2)));
    EXPECT_EQ(c->pongs, std::vector<std::string>{"p"});
    EXPECT_EQ(c->closeCode, 1001);
}

TEST(WsPeer, RefusesWrongAuthorizationWith401) {
    WsPeerOptions opt;
    opt.expectAuthorization = "Bearer tok";
    WsPeer peer(opt);

    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port()));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, "127.0.0.1", "/", ec);
    EXPECT_EQ(ec, websocket::error::upgrade_declined);
    auto c = peer.waitConnection();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->upgraded);
    EXPECT_EQ(c->error, "refused with 401");
}

TEST(WsPeer, TlsWithTestPki) {
    TestPki pki = makeTestPki("vornlet.test");
    EXPECT_NE(pki.caPem.find("BEGIN CERTIFICATE"), std::string::npos);
    WsPeerOptions opt;
    opt.tls = WsPeerTls{pki.certPem, pki.keyPem};
    opt.script = {WsStep::text("secure")};
    WsPeer peer(opt);
    EXPECT_EQ(peer.url("/x", "vornlet.test"), "wss://vornlet.test:" + std::to_string(peer.port()) + "/x");
}

}  // namespace
}  // namespace vornlet::testing
