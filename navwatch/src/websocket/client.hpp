#pragma once

// One client of the broadcast server, from its handshake on: each path sent on the broadcast
// channel after it subscribed goes to it as one binary message, pings are answered, whatever
// else it sends is ignored. A client costs no thread of its own.

#include <memory>

#include "common/error.hpp"
#include "common/net/websocket.hpp"
#include "navwatch/src/websocket/server.hpp"

namespace zx::navwatch::websocket {

// True when a read or send failed only because the peer went away (closed normally, reset,
// aborted, broken pipe, end of stream, or the connection was already closed).
bool is_disconnect_error(const Error& error);

// Begins serving one client and returns; the client is served until it leaves, the shutdown
// signal turns true or a read or send fails for another reason, which is logged as "WebSocket
// client task ended with error" with "websocket read error: ..." or "failed to send navigation
// event: ...". Called on the connection's thread.
void serve_client(std::shared_ptr<net::WsConnection> conn, const net::WsPeer& peer, const PathSender& sender,
                    const std::shared_ptr<ShutdownSignal>& shutdown);

}  // namespace zx::navwatch::websocket
