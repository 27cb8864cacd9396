#pragma once

#include "Net/WebSocket.hpp"
#include "Net/WebSocketHandshake.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <expected>

namespace Tovra::Bridge::Net {

// The server side of the opening handshake, for the HTTP server that parsed the request.
struct WebSocketServer {
    // Answers `request` with 101 Switching Protocols and takes the socket over. `buffered` holds
    // what the HTTP server read past the request; those bytes are the first of the WebSocket
    // stream. A request that fails IsWebSocketUpgrade is answered 426 (with
    // "Sec-WebSocket-Version: 13") when its version is missing or another, else 400; the call
    // then gives WebSocketError::NotUpgrade and the socket is shut down.
    // `request` must stay alive until the call completes. Cancelling the call cancels the write
    // of the answer. `serial` says where the connection's operations will run (see WebSocket).
    static boost::asio::awaitable<std::expected<WebSocket, boost::system::error_code>>
    AcceptAsync(boost::asio::ip::tcp::socket socket, const WebSocketUpgradeRequest& request,
                boost::beast::flat_buffer buffered, WebSocketSerial serial = WebSocketSerial::OwnStrand);
};

} // namespace Tovra::Bridge::Net
