#pragma once

#include "Relay/EcdhP256Key.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace Tovra::Bridge::Relay {

// What a relay stream is for, the second byte of M1 and an input of every key.
enum class TunnelKind : std::uint8_t {
    Pair = 1, // a browser being paired with a connection code; the PSK is the normalised pair code
    Link = 2, // an already paired browser; the PSK is its 32-byte pairing secret
};

// The 96 bytes of key material one handshake yields: the daemon's send key, the extension's send
// key and the MAC key, in that order. Wiped when destroyed.
class TunnelKeys {
public:
    static constexpr std::size_t Size = 96;

    TunnelKeys() = default;
    TunnelKeys(const TunnelKeys&) = delete;
    TunnelKeys& operator=(const TunnelKeys&) = delete;
    TunnelKeys(TunnelKeys&& other) noexcept;
    TunnelKeys& operator=(TunnelKeys&& other) noexcept;
    ~TunnelKeys();

    std::span<std::uint8_t, Size> Bytes() noexcept { return bytes_; }
    std::span<const std::uint8_t, 32> InitiatorToResponder() const noexcept {
        return std::span<const std::uint8_t, Size>(bytes_).subspan<0, 32>();
    }
    std::span<const std::uint8_t, 32> ResponderToInitiator() const noexcept {
        return std::span<const std::uint8_t, Size>(bytes_).subspan<32, 32>();
    }
    std::span<const std::uint8_t, 32> MacKey() const noexcept {
        return std::span<const std::uint8_t, Size>(bytes_).subspan<64, 32>();
    }

private:
    std::array<std::uint8_t, Size> bytes_{};
};

// The pieces both ends of the relay tunnel's handshake share: the PSK rules, the ephemeral keys,
// the point check, the transcript hash, the key derivation and the two MACs. The daemon starts
// the handshake (TunnelInitiator); the extension answers it. Messages and their layouts:
//
//   M1  daemon -> extension   83 bytes   0x01, kind, initiator point (65), initiator nonce (16)
//   M2  extension -> daemon  114 bytes   0x02, responder point (65), responder nonce (16), MAC (32)
//   M3  daemon -> extension   33 bytes   0x03, confirmation (32)
class TunnelHandshake {
public:
    TunnelHandshake() = delete;

    using ByteView = std::span<const std::uint8_t>;
    using Hash = std::array<std::uint8_t, 32>;

    static constexpr std::size_t PointSize = EcdhP256Key::PointSize;
    static constexpr std::size_t NonceSize = 16;
    static constexpr std::size_t MacSize = 32;
    static constexpr std::size_t M1Size = 2 + PointSize + NonceSize;      // 83
    static constexpr std::size_t M2MacOffset = 1 + PointSize + NonceSize; // 82
    static constexpr std::size_t M2Size = M2MacOffset + MacSize;          // 114
    static constexpr std::size_t M3Size = 1 + MacSize;                    // 33
    static constexpr std::uint8_t M1Marker = 0x01;
    static constexpr std::uint8_t M2Marker = 0x02;
    static constexpr std::uint8_t M3Marker = 0x03;

    // Returns when `psk` suits `kind`; else std::invalid_argument naming the PSK: a pair PSK is
    // the 26 characters of a normalised pair code (A-Z, 2-7), a link PSK the 32-byte secret.
    static void RequirePsk(TunnelKind kind, ByteView psk);

    // Whether every byte is one of A-Z and 2-7.
    static bool IsNormalisedCode(ByteView bytes) noexcept;

    // A fresh P-256 key pair, or the given one (a scalar and its point) for reproducible runs.
    struct FixedKey {
        std::array<std::uint8_t, EcdhP256Key::ScalarSize> Scalar{};
        EcdhP256Key::Point Point{};
    };
    static EcdhP256Key Ephemeral(const std::optional<FixedKey>& fixedKey = std::nullopt);

    // True only for 65 bytes 0x04 || X || Y with X and Y below the P-256 prime p and
    // Y^2 = X^3 - 3X + b (mod p). Checked here, before the library sees the point, so that a point
    // off the curve ("peer point invalid") stays apart from the library's own refusal.
    static bool IsOnCurve(ByteView point);

    // SHA-256 of M1 followed by M2 without its MAC.
    static Hash TranscriptHash(ByteView m1, ByteView m2WithoutMac);

    // The 96 key bytes of one run, or one of the failure texts "peer point invalid" and
    // "peer point refused". `psk` must suit `kind` (see RequirePsk).
    static std::expected<TunnelKeys, std::string> TryDeriveKeys(TunnelKind kind, ByteView psk,
                                                                const EcdhP256Key& ownKey, ByteView peerPoint,
                                                                ByteView transcriptHash);

    // The responder's MAC in M2: HMAC(MAC key, responder label || TH).
    static Hash ResponderMac(const TunnelKeys& keys, ByteView transcriptHash);

    // The initiator's confirmation in M3: HMAC(MAC key, initiator label || TH || M2's MAC bytes).
    static Hash InitiatorConfirmation(const TunnelKeys& keys, ByteView transcriptHash, ByteView m2Mac);
};

} // namespace Tovra::Bridge::Relay
