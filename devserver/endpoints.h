// The server's endpoints: the HTTP control API, and the two WebSocket
// endpoints for plain and TLS connections alike. Each runs on the
// connection's own thread; a WebSocket endpoint returns when its session is
// over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "devserver/service.h"

namespace vornlet::devserver {

using Tcp = boost::asio::ip::tcp;
using PlainStream = Tcp::socket;
using TlsStream = boost::asio::ssl::stream<Tcp::socket>;
template <class S>
using WsStream = boost::beast::websocket::stream<S&>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Answers one control-API request (anything but an upgrade). `port` and
// `tls` are the listener's, for the endpoint addresses it hands out; the
// admin calls answer loopback peers only.
[[nodiscard]] HttpResponse handleControl(Service& svc, const HttpRequest& req, std::uint16_t port, bool tls,
                                         bool loopbackPeer);

// A JSON error reply: {"error": message}.
[[nodiscard]] HttpResponse errorResponse(const HttpRequest& req, boost::beast::http::status status,
                                         std::string_view message);

// The path of a request target, without its query.
[[nodiscard]] std::string targetPath(std::string_view target);

// Serves one sync connection: the greeting, then frame after frame.
template <class S>
void runSyncSession(Service& svc, WsStream<S>& ws);

// Joins one shell in a pseudo-terminal to the connection. `ioc` is the
// connection's own context; the session's asynchronous work runs on it and
// ends when it is stopped.
template <class S>
void runTerminalSession(Service& svc, WsStream<S>& ws, boost::asio::io_context& ioc);

extern template void runSyncSession<PlainStream>(Service&, WsStream<PlainStream>&);
extern template void runSyncSession<TlsStream>(Service&, WsStream<TlsStream>&);
extern template void runTerminalSession<PlainStream>(Service&, WsStream<PlainStream>&, boost::asio::io_context&);
extern template void runTerminalSession<TlsStream>(Service&, WsStream<TlsStream>&, boost::asio::io_context&);

}  // namespace vornlet::devserver
