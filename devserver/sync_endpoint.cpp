#include <boost/beast/websocket/ssl.hpp>

#include "devserver/endpoints.h"

namespace vornlet::devserver {

// Not served yet: the session is closed at once.
template <class S>
void runSyncSession(Service&, WsStream<S>& ws) {
    boost::beast::error_code ec;
    ws.close(boost::beast::websocket::close_reason(boost::beast::websocket::close_code::try_again_later), ec);
}

template void runSyncSession<PlainStream>(Service&, WsStream<PlainStream>&);
template void runSyncSession<TlsStream>(Service&, WsStream<TlsStream>&);

}  // namespace vornlet::devserver
