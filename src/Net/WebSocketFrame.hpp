#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Tovra::Bridge::Net {

enum class WebSocketOpcode : std::uint8_t {
    Continuation = 0x0,
    Text = 0x1,
    Binary = 0x2,
    Close = 0x8,
    Ping = 0x9,
    Pong = 0xA,
};

// Which end of the connection we are: it fixes the masking rules (clients mask, servers never do).
enum class WebSocketRole { Server, Client };

// The frame layout of RFC 6455, section 5.2, for writing. Every frame we write is a final
// frame: a message always travels whole in one frame.
struct WebSocketFrame {
    static constexpr std::size_t MaxHeaderSize = 14;
    static constexpr std::size_t MaxControlPayload = 125;

    using MaskKey = std::array<std::uint8_t, 4>;
    using Header = std::array<std::uint8_t, MaxHeaderSize>;

    // Writes the header of one final frame into `out` and returns its length (2 to 14 bytes).
    // With a mask key the mask bit is set and the key follows the length.
    static std::size_t EncodeHeader(Header& out, WebSocketOpcode opcode, std::uint64_t payloadSize,
                                    const std::optional<MaskKey>& mask);

    // XORs `data` with the mask key; `offset` is the position of data[0] within the frame's payload.
    static void ApplyMask(std::span<std::uint8_t> data, const MaskKey& key, std::uint64_t offset = 0);

    // Codes a peer may put in a close frame (1000-1003, 1007-1014, 3000-4999).
    static bool IsValidCloseCode(std::uint16_t code);

    // The payload of a close frame with a code and no reason text.
    static std::string ClosePayload(std::uint16_t code);

    static bool IsControl(WebSocketOpcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }
};

} // namespace Tovra::Bridge::Net
