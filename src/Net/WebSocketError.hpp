#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace Tovra::Bridge::Net {

// Failures of the WebSocket layer that are not plain socket errors.
enum class WebSocketError {
    // A close frame was already sent (or, for messages, received): no more frames of that kind.
    Closed = 1,
    // The connection was aborted by its owner or after an I/O failure.
    Aborted,
    // The peer broke a framing rule earlier: nothing more can be read from the connection.
    Failed,
    // The request handed to the server side is not a WebSocket upgrade this layer accepts.
    NotUpgrade,
    // The URL is not an absolute ws:// or wss:// URL this client can dial.
    BadUrl,
    // An extra request header has a bad name or value, or names a header the handshake owns.
    BadHeader,
    // The server answered the upgrade request with something other than 101.
    UpgradeRefused,
    // The server's 101 answer breaks the handshake (accept key, upgrade tokens, extensions).
    BadUpgradeResponse,
};

const boost::system::error_category& WebSocketCategory() noexcept;

inline boost::system::error_code make_error_code(WebSocketError e) noexcept {
    return {static_cast<int>(e), WebSocketCategory()};
}

} // namespace Tovra::Bridge::Net

template <>
struct boost::system::is_error_code_enum<Tovra::Bridge::Net::WebSocketError> : std::true_type {};
