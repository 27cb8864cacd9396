#pragma once

#include "Net/WebSocket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
} // namespace boost::asio::ssl

namespace Tovra::Bridge::Net {

struct WebSocketConnectOptions {
    // Extra request headers, in order. Names are HTTP tokens; values carry no control
    // characters; the headers of the handshake itself (Host, Upgrade, Connection,
    // Sec-WebSocket-*) and the framing ones (Content-Length, Transfer-Encoding) are refused.
    std::vector<std::pair<std::string, std::string>> Headers;
    // TLS settings and trust for wss://. Without one, a shared client context with the system's
    // trust store is used. The server's certificate is always verified against the URL's host.
    std::shared_ptr<boost::asio::ssl::context> Tls;
};

// The client side: dials ws:// or wss:// URLs. No subprotocol and no extension is requested.
struct WebSocketClient {
    // Resolves and connects, runs TLS for wss:// (SNI for host names, certificate and host name
    // verified), sends the upgrade request and checks the 101 answer. The time limit is the
    // caller's: cancel the call (for example by racing it against a timer) to give up.
    // Errors: WebSocketError::BadUrl, BadHeader, UpgradeRefused, BadUpgradeResponse, or the
    // resolver's, socket's, TLS or HTTP error.
    static boost::asio::awaitable<std::expected<WebSocket, boost::system::error_code>>
    ConnectAsync(std::string url, WebSocketConnectOptions options = {});
};

} // namespace Tovra::Bridge::Net
