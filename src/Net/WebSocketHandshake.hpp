#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

namespace Tovra::Bridge::Net {

using WebSocketUpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// True for a request this layer accepts as an opening handshake: GET over HTTP/1.1 or later,
// "Upgrade: websocket" and "Connection: upgrade" tokens, exactly one well-formed
// Sec-WebSocket-Key (16 bytes in base64) and exactly one "Sec-WebSocket-Version: 13".
bool IsWebSocketUpgrade(const WebSocketUpgradeRequest& request);

// Whether the request names exactly one Sec-WebSocket-Version, and that is 13 (the one spoken).
bool AsksForVersion13(const WebSocketUpgradeRequest& request);

// The HTTP side of the opening handshake (RFC 6455, section 4). No subprotocol and no extension
// is ever negotiated.
struct WebSocketHandshake {
    // base64(SHA-1(key + the RFC's GUID)), the value of Sec-WebSocket-Accept.
    static std::string AcceptKey(std::string_view clientKey);

    // The server's 101 answer to a request for which IsWebSocketUpgrade holds.
    static boost::beast::http::response<boost::beast::http::empty_body>
    AcceptResponse(const WebSocketUpgradeRequest& request);

    // A fresh client key: 16 random bytes in base64.
    static std::string NewClientKey();

    // Checks the server's answer to a client request made with `clientKey`: 101, the upgrade
    // tokens, the accept key, and no extension or subprotocol. Returns UpgradeRefused for another
    // status and BadUpgradeResponse for a broken 101.
    static boost::system::error_code CheckResponse(const boost::beast::http::response_header<>& response,
                                                   std::string_view clientKey);

    // Whether a comma-separated header value holds `token`, compared ignoring ASCII case.
    static bool HasToken(std::string_view list, std::string_view token);
};

} // namespace Tovra::Bridge::Net
