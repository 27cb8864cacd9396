#pragma once

#include "Net/WebSocket.hpp"
#include "Platform/Clock.hpp"
#include "Relay/IRelayStream.hpp"
#include "Relay/TunnelHandshake.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace Tovra::Bridge::Relay {

// How one dial of a relay ended.
struct RelayDialResult {
    // The stream is open and the tunnel handshake done; the caller owns the socket.
    struct Open {
        std::shared_ptr<IRelayStream> Socket;
        bool operator==(const Open&) const = default;
    };
    // The relay closed the WebSocket: its close status (0 when none) and description ("" when none).
    struct Refused {
        int Code = 0;
        std::string Reason;
        bool operator==(const Refused&) const = default;
    };
    // Anything else went wrong; `Why` says what, `Error` the error of the network, the stream or
    // the clock behind it (none where the relay's answer itself was wrong).
    struct Lost {
        std::string Why;
        boost::system::error_code Error;
        bool operator==(const Lost&) const = default;
    };

    std::variant<Open, Refused, Lost> Value;

    bool operator==(const RelayDialResult&) const = default;
};

// One whole WebSocket message of a relay stream, read with a size limit.
struct RelayFrame {
    enum class Kind { Text, Binary, Close };
    Kind Type = Kind::Close;
    std::string Bytes; // empty for a close and for an oversized message
    bool TooLarge = false;
    // The close's status (none when it carried none) and description.
    std::optional<std::uint16_t> CloseCode;
    std::string CloseReason;

    // Reads the next message, at most `maxBytes` of it: an oversized one ends the read at once as
    // TooLarge without its bytes. A broken or ended stream is its error.
    static boost::asio::awaitable<std::expected<RelayFrame, boost::system::error_code>>
    ReadAsync(Net::WebSocket& socket, std::size_t maxBytes);
};

// What the relay connector and the link loops need of a dialer (tests put a scripted one in).
class IRelayDialer {
public:
    virtual ~IRelayDialer() = default;

    // Dials `relayUrl` (the base address to dial, already mapped) for `relayId` with the dial token
    // and the tunnel's PSK (wiped once used), and runs the tunnel handshake. Every failure of the
    // relay or the network is a result; bad arguments raise std::invalid_argument before anything
    // is sent; cancelling the dialing coroutine raises the cancellation error.
    virtual boost::asio::awaitable<RelayDialResult> DialAsync(std::string relayUrl, std::string relayId,
                                                              TunnelKind kind, std::string token,
                                                              std::vector<std::uint8_t> psk) = 0;
};

// Dials relays as a WebSocket client: "/v1/stream?dial=<relay id>&kind=<pair|link>" with the dial
// token in "X-Tovra-Dial", the "RELAY_STREAM_OPEN" announcement within 20 s, then the tunnel
// handshake within 10 s, both on the injectable clock. wss relays are verified against the trust
// store (the system's, unless a context is given) and the URL's host name, with SNI.
class RelayDialer final : public IRelayDialer {
public:
    static constexpr std::size_t FrameLimit = 524288;
    static constexpr std::size_t MessageCap = 16 * 1024 * 1024;
    static constexpr std::chrono::seconds OpenBudget{20};
    static constexpr std::chrono::seconds HandshakeBudget{10};
    static constexpr std::chrono::seconds CloseAnswerBudget{5};
    static constexpr std::chrono::seconds KeepAliveInterval{20};
    static constexpr std::chrono::seconds PongTimeout{20};

    explicit RelayDialer(std::shared_ptr<const Platform::Clock> clock,
                         std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

    boost::asio::awaitable<RelayDialResult> DialAsync(std::string relayUrl, std::string relayId, TunnelKind kind,
                                                      std::string token, std::vector<std::uint8_t> psk) override;

    // The stream URL for a base address: its scheme and authority, "/v1/stream" and the query;
    // std::invalid_argument when the base is not an absolute ws or wss URL.
    static std::string StreamUrl(std::string_view relayUrl, std::string_view relayId, TunnelKind kind);

private:
    std::shared_ptr<const Platform::Clock> clock_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
};

} // namespace Tovra::Bridge::Relay
