#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace Tovra::Bridge::Relay {

// Failures of a relay tunnel socket that are not the WebSocket layer's own.
enum class TunnelError {
    // The relay stream or the tunnel failed (a record that did not open, a close or a text frame
    // from the relay, a frame over the limit, an I/O error): the connection closed prematurely.
    ConnectionLost = 1,
    // The peer took the records so slowly that those waiting to go out passed the socket's cap:
    // the stream was torn down rather than buffering without bound.
    SendQueueFull = 2,
};

const boost::system::error_category& TunnelCategory() noexcept;

inline boost::system::error_code make_error_code(TunnelError e) noexcept {
    return {static_cast<int>(e), TunnelCategory()};
}

} // namespace Tovra::Bridge::Relay

template <>
struct boost::system::is_error_code_enum<Tovra::Bridge::Relay::TunnelError> : std::true_type {};
