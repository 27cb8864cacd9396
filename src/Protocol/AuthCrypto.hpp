#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Protocol {

// Stateless toolbox both ends of the extension link use to prove knowledge of
// a shared key without sending it: HMAC-SHA256 proofs over length-prefixed
// parts, fixed-time proof comparison, pair-code normalisation, base32, strict
// base64url and the short fingerprint of a bridge id.
//
// Argument errors (a caller broke a rule) throw std::invalid_argument with a
// fixed English text. Input from outside never throws: it is answered with
// false or std::nullopt.
class AuthCrypto {
public:
    AuthCrypto() = delete;

    using ByteView = std::span<const std::uint8_t>;
    using Bytes = std::vector<std::uint8_t>;

    static constexpr std::size_t NonceSize = 16;
    static constexpr std::size_t SecretSize = 32;
    static constexpr std::size_t PairCodeLength = 26;
    static constexpr std::size_t ProofLength = 64;

    // Proofs: 64 lower-case hex digits of HMAC-SHA256 over the framed parts
    // (label first). The pair proofs take an already normalised pair code.
    static std::string BridgeProof(ByteView secret, ByteView extNonce, ByteView bridgeNonce,
                                   std::string_view browserInstanceId);
    static std::string ExtProof(ByteView secret, ByteView extNonce, ByteView bridgeNonce,
                                std::string_view browserInstanceId);
    static std::string PairBridgeProof(std::string_view code, ByteView extNonce, ByteView bridgeNonce);
    static std::string PairExtProof(std::string_view code, ByteView extNonce, ByteView bridgeNonce);

    // Compares a computed proof with a candidate from outside in fixed time.
    // A missing candidate, or one that is not exactly 64 lower-case hex
    // digits, gives false.
    static bool Verify(std::string_view expectedProof, std::optional<std::string_view> candidate);

    // First 4 bytes of SHA-256 of the id as "XXXX-XXXX" (upper-case hex).
    static std::string Fingerprint(std::string_view bridgeId);

    // Drops spaces and dashes, upper-cases ASCII a-z; the rest must be
    // exactly 26 characters of A-Z and 2-7.
    static std::optional<std::string> TryNormalizePairCode(std::string_view input);

    // RFC 4648 base32, upper case, no padding.
    static std::string EncodeBase32(ByteView bytes);

    // RFC 4648 section 5 base64url without padding.
    static std::string EncodeBase64Url(ByteView bytes);

    // Decodes only the canonical unpadded spelling of exactly byteCount bytes.
    static std::optional<Bytes> TryDecodeBase64Url(std::string_view text, std::size_t byteCount);

    // Each part preceded by its length as a 4-byte big-endian integer.
    static Bytes Frame(std::span<const ByteView> parts);

    // SHA-256 of the bytes, and its 64 lower-case hexadecimal digits.
    static std::array<std::uint8_t, 32> Sha256(ByteView bytes);
    static std::string Sha256Hex(ByteView bytes);
    // The same digest of a long text taken a slice of `sliceSize` bytes at a time, with
    // `beforeSlice` called before each (it may throw to stop the work).
    static std::string Sha256Hex(ByteView bytes, std::size_t sliceSize, const std::function<void()>& beforeSlice);

    // Raw HMAC-SHA256 of message under key.
    static std::array<std::uint8_t, 32> HmacSha256(ByteView key, ByteView message);

    // The bytes of a text, for passing text parts and keys.
    static ByteView AsBytes(std::string_view text) noexcept;
};

} // namespace Tovra::Bridge::Protocol
