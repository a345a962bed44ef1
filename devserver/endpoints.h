// The two WebSocket endpoints, for plain and TLS connections alike. Each runs
// on the connection's own thread and returns when the session is over.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "devserver/service.h"

namespace vornlet::devserver {

using Tcp = boost::asio::ip::tcp;
using PlainStream = Tcp::socket;
using TlsStream = boost::asio::ssl::stream<Tcp::socket>;
template <class S>
using WsStream = boost::beast::websocket::stream<S&>;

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
