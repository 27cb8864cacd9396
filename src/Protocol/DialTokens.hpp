#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Protocol {

// The tokens the daemon presents when it dials a relay: HMAC-SHA256 over the
// fixed 24-character label immediately followed by the 22-character relay id
// (no framing), as 43 characters of unpadded base64url. The extension
// computes the same tokens and hands them to the relay.
class DialTokens {
public:
    DialTokens() = delete;

    // For an established link, keyed by the 32-byte pairing secret.
    static std::string LinkToken(std::span<const std::uint8_t> secret, std::string_view relayId);

    // For a pairing in progress, keyed by the pair code (as typed or normalised).
    static std::string PairToken(std::string_view code, std::string_view relayId);
};

} // namespace Tovra::Bridge::Protocol
