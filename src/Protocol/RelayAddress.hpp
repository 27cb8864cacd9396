#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Protocol {

// Relay ids and relay WebSocket URLs. Never throws for any input text.
class RelayAddress {
public:
    RelayAddress() = delete;

    static constexpr std::size_t RelayIdLength = 22;

    // Exactly 22 characters of the base64url alphabet (A-Z, a-z, 0-9, "-", "_").
    static bool IsRelayId(std::string_view text) noexcept;

    // "ws://" or "wss://" + lower-case host [":" port], the scheme's default
    // port dropped; nothing when the text is not a bare ws/wss origin (any
    // path but "/", a query, a fragment or user information is refused).
    static std::optional<std::string> NormalizeUrl(std::string_view text);
};

} // namespace Tovra::Bridge::Protocol
