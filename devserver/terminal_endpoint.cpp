#include <boost/beast/websocket/ssl.hpp>

#include "devserver/endpoints.h"

namespace vornlet::devserver {

// Not served yet: the session is closed at once.
template <class S>
void runTerminalSession(Service&, WsStream<S>& ws, boost::asio::io_context&) {
    boost::beast::error_code ec;
    ws.close(boost::beast::websocket::close_reason(boost::beast::websocket::close_code::try_again_later), ec);
}

template void runTerminalSession<PlainStream>(Service&, WsStream<PlainStream>&, boost::asio::io_context&);
template void runTerminalSession<TlsStream>(Service&, WsStream<TlsStream>&, boost::asio::io_context&);

}  // namespace vornlet::devserver
