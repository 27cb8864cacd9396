#pragma once

#include "Relay/AesGcmCipher.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Relay {

// Seals and opens one record of the relay tunnel. A record is one binary WebSocket message:
//
//   0x10 | counter (8, big-endian) | AES-256-GCM of (type byte, payload) | tag (16)
//
// The nonce is four zero bytes and the counter; the additional data is the key label, the
// direction byte (1 daemon to extension, 2 extension to daemon) and the counter. Records are
// byte strings, as the WebSocket layer carries them.
class TunnelRecords {
public:
    TunnelRecords() = delete;

    static constexpr std::uint8_t Marker = 0x10;
    static constexpr std::uint8_t DirectionFromInitiator = 1;
    static constexpr std::uint8_t DirectionFromResponder = 2;
    static constexpr std::size_t MaxPayload = 262144;
    static constexpr std::size_t HeaderSize = 9;
    static constexpr std::size_t Overhead = HeaderSize + 1 + AesGcmCipher::TagSize; // 26
    static constexpr std::size_t MinRecord = Overhead;
    static constexpr std::size_t MaxRecord = Overhead + MaxPayload; // 262170

    enum class Type : std::uint8_t { Text = 1, Close = 2, Fragment = 3 };

    struct NonceAndData {
        std::array<std::uint8_t, AesGcmCipher::NonceSize> Nonce{};
        std::array<std::uint8_t, 23> AdditionalData{};
    };
    static NonceAndData Nonce(std::uint8_t direction, std::uint64_t counter);

    static std::string Seal(AesGcmCipher& cipher, std::uint8_t direction, std::uint64_t counter, Type type,
                            std::string_view payload);

    struct Opened {
        Type RecordType = Type::Text;
        std::string Payload;
    };
    // The record's type and payload, or the first fault in this order: "bad record frame",
    // "bad counter", "bad record tag", "unknown record type". Nothing of a record is handed out
    // before its tag has verified.
    static std::expected<Opened, std::string> TryOpen(AesGcmCipher& cipher, std::uint8_t direction,
                                                      std::uint64_t expectedCounter, std::string_view record);
};

} // namespace Tovra::Bridge::Relay
