#include "Protocol/AuthCrypto.hpp"

#include "Protocol/ProofLabels.hpp"
#include "Protocol/SecretWipe.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace Tovra::Bridge::Protocol {

namespace {

constexpr std::string_view Base32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view Base64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view LowerHex = "0123456789abcdef";
constexpr std::string_view UpperHex = "0123456789ABCDEF";

bool isBase32Char(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

bool isLowerHex64(std::string_view text) noexcept {
    if (text.size() != AuthCrypto::ProofLength) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// SHA-256 fetched once: the library's built-in handle looks its implementation up again on
// every digest, under a lock, which cost more than hashing a token.
const EVP_MD* sha256() {
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
}

void requireLength(AuthCrypto::ByteView value, std::size_t length, const char* message) {
    if (value.size() != length) {
        throw std::invalid_argument(message);
    }
}

void requireNonce(AuthCrypto::ByteView value) { requireLength(value, AuthCrypto::NonceSize, "nonce must be 16 bytes"); }

// The pair code is the key itself; it must already be in normalised form so a
// proof never depends on how the user typed the code.
AuthCrypto::ByteView codeKey(std::string_view code) {
    bool normalised = code.size() == AuthCrypto::PairCodeLength;
    for (char c : code) {
        normalised = normalised && isBase32Char(c);
    }
    if (!normalised) {
        throw std::invalid_argument("pair code must be a normalized 26-char base32 code");
    }
    return AuthCrypto::AsBytes(code);
}

std::string toHex(std::span<const std::uint8_t> bytes, std::string_view digits) {
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string hmacHex(AuthCrypto::ByteView key, std::span<const AuthCrypto::ByteView> parts) {
    AuthCrypto::Bytes message = AuthCrypto::Frame(parts);
    auto mac = AuthCrypto::HmacSha256(key, message);
    std::string proof = toHex(mac, LowerHex);
    Wipe(mac);
    return proof;
}

// The value of each byte as a base64url digit, -1 for a byte that is none: a bearer token is
// decoded on every call, a look-up per character instead of five comparisons.
constexpr std::array<std::int8_t, 256> base64UrlValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (std::size_t i = 0; i < Base64UrlAlphabet.size(); ++i) {
        values[static_cast<unsigned char>(Base64UrlAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}();

} // namespace

AuthCrypto::ByteView AuthCrypto::AsBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

AuthCrypto::Bytes AuthCrypto::Frame(std::span<const ByteView> parts) {
    // The total must fit a signed 32-bit length, as the other end counts it.
    std::int64_t total = 0;
    for (const auto& part : parts) {
        total += 4 + static_cast<std::int64_t>(part.size());
        if (total > std::numeric_limits<std::int32_t>::max()) {
            throw std::length_error("framed message too long");
        }
    }
    Bytes out;
    out.reserve(static_cast<std::size_t>(total));
    for (const auto& part : parts) {
        const auto n = static_cast<std::uint32_t>(part.size());
        out.push_back(static_cast<std::uint8_t>(n >> 24));
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::array<std::uint8_t, 32> AuthCrypto::HmacSha256(ByteView key, ByteView message) {
    std::array<std::uint8_t, 32> out{};
    std::size_t written = 0;
    // EVP_Q_mac wants non-null pointers even for empty inputs.
    static constexpr std::uint8_t empty = 0;
    const std::uint8_t* keyData = key.empty() ? &empty : key.data();
    const std::uint8_t* msgData = message.empty() ? &empty : message.data();
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keyData, key.size(), msgData, message.size(), out.data(),
                  out.size(), &written) == nullptr ||
        written != out.size()) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

std::string AuthCrypto::BridgeProof(ByteView secret, ByteView extNonce, ByteView bridgeNonce,
                                    std::string_view browserInstanceId) {
    requireLength(secret, SecretSize, "secret must be 32 bytes");
    requireNonce(extNonce);
    requireNonce(bridgeNonce);
    const ByteView parts[] = {AsBytes(ProofLabels::BridgeProof), extNonce, bridgeNonce, AsBytes(browserInstanceId)};
    return hmacHex(secret, parts);
}

std::string AuthCrypto::ExtProof(ByteView secret, ByteView extNonce, ByteView bridgeNonce,
                                 std::string_view browserInstanceId) {
    requireLength(secret, SecretSize, "secret must be 32 bytes");
    requireNonce(bridgeNonce);
    requireNonce(extNonce);
    const ByteView parts[] = {AsBytes(ProofLabels::ExtProof), bridgeNonce, extNonce, AsBytes(browserInstanceId)};
    return hmacHex(secret, parts);
}

std::string AuthCrypto::PairBridgeProof(std::string_view code, ByteView extNonce, ByteView bridgeNonce) {
    const ByteView key = codeKey(code);
    requireNonce(extNonce);
    requireNonce(bridgeNonce);
    const ByteView parts[] = {AsBytes(ProofLabels::PairBridgeProof), extNonce, bridgeNonce};
    return hmacHex(key, parts);
}

std::string AuthCrypto::PairExtProof(std::string_view code, ByteView extNonce, ByteView bridgeNonce) {
    const ByteView key = codeKey(code);
    requireNonce(bridgeNonce);
    requireNonce(extNonce);
    const ByteView parts[] = {AsBytes(ProofLabels::PairExtProof), bridgeNonce, extNonce};
    return hmacHex(key, parts);
}

bool AuthCrypto::Verify(std::string_view expectedProof, std::optional<std::string_view> candidate) {
    if (!isLowerHex64(expectedProof)) {
        throw std::invalid_argument("expected proof must be 64 lowercase hex chars");
    }
    // Upper-case hex is refused rather than folded: only the one spelling
    // we produce is accepted.
    if (!candidate || !isLowerHex64(*candidate)) {
        return false;
    }
    // Both are in the one canonical lower-case spelling, so equal texts mean
    // equal digests; the comparison time does not depend on where they differ.
    return CRYPTO_memcmp(expectedProof.data(), candidate->data(), ProofLength) == 0;
}

std::array<std::uint8_t, 32> AuthCrypto::Sha256(ByteView bytes) {
    // One context per thread, set up again for every digest: a context made and freed for each
    // digest (as EVP_Digest does) cost more than hashing a token. Finishing a digest wipes the
    // input block the context held; what stays is the state that is the digest itself.
    struct Context {
        EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(Ctx); }
    };
    thread_local const Context context;
    // EVP_DigestUpdate wants a non-null pointer even for empty input.
    static constexpr std::uint8_t empty = 0;
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (context.Ctx == nullptr || EVP_DigestInit_ex2(context.Ctx, sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.Ctx, bytes.empty() ? &empty : bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.Ctx, digest.data(), &size) != 1 || size != digest.size()) {
        throw std::runtime_error("SHA-256 failed");
    }
    return digest;
}

std::string AuthCrypto::Sha256Hex(ByteView bytes) { return toHex(Sha256(bytes), LowerHex); }

std::string AuthCrypto::Sha256Hex(ByteView bytes, std::size_t sliceSize, const std::function<void()>& beforeSlice) {
    if (sliceSize == 0) throw std::invalid_argument("sliceSize");
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex2(context.get(), sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
    for (std::size_t at = 0; at < bytes.size(); at += sliceSize) {
        beforeSlice();
        const auto slice = bytes.subspan(at, std::min(sliceSize, bytes.size() - at));
        if (EVP_DigestUpdate(context.get(), slice.data(), slice.size()) != 1) throw std::runtime_error("SHA-256 failed");
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return toHex(digest, LowerHex);
}

std::string AuthCrypto::Fingerprint(std::string_view bridgeId) {
    const auto digest = Sha256(AsBytes(bridgeId));
    std::string hex = toHex(std::span<const std::uint8_t>(digest.data(), 4), UpperHex);
    return hex.substr(0, 4) + "-" + hex.substr(4, 4);
}

std::optional<std::string> AuthCrypto::TryNormalizePairCode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    // Bytes, not code points: every non-ASCII character is refused anyway, so
    // any byte of a multi-byte UTF-8 sequence refuses the code.
    for (char c : input) {
        if (c == ' ' || c == '-') {
            continue;
        }
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (!isBase32Char(c)) {
            Wipe(out);
            return std::nullopt;
        }
        out.push_back(c);
    }
    if (out.size() != PairCodeLength) {
        Wipe(out);
        return std::nullopt;
    }
    return out;
}

std::string AuthCrypto::EncodeBase32(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(Base32Alphabet[(buffer >> bits) & 0x1f]);
        }
    }
    if (bits > 0) {
        out.push_back(Base32Alphabet[(buffer << (5 - bits)) & 0x1f]);
    }
    return out;
}

std::string AuthCrypto::EncodeBase64Url(ByteView bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(Base64UrlAlphabet[(buffer >> bits) & 0x3f]);
        }
    }
    if (bits > 0) {
        out.push_back(Base64UrlAlphabet[(buffer << (6 - bits)) & 0x3f]);
    }
    Wipe(buffer);
    return out;
}

std::optional<AuthCrypto::Bytes> AuthCrypto::TryDecodeBase64Url(std::string_view text, std::size_t byteCount) {
    // Unpadded length of byteCount bytes is ceil(4n/3); compare through the
    // byte count a text of this length carries, which cannot overflow.
    const std::size_t length = text.size();
    if (length % 4 == 1) {
        return std::nullopt;
    }
    const std::size_t carried = length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1);
    if (carried != byteCount) {
        return std::nullopt;
    }

    // The length check above makes the text carry exactly byteCount bytes.
    Bytes out(byteCount);
    std::size_t written = 0;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int value = base64UrlValues[static_cast<unsigned char>(c)];
        if (value < 0) {
            Wipe(out);
            Wipe(buffer);
            return std::nullopt;
        }
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<std::uint8_t>(buffer >> bits);
        }
    }
    // Only the canonical spelling passes: the bits of the last character that carry no byte must
    // be zero (any other spelling decodes to the same bytes).
    const bool canonical = written == byteCount && (buffer & ((1u << bits) - 1u)) == 0;
    Wipe(buffer);
    if (!canonical) {
        Wipe(out);
        return std::nullopt;
    }
    return out;
}

} // namespace Tovra::Bridge::Protocol
