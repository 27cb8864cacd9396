/*
 * Computes both dial tokens through one helper; they differ in key and label. Each public method
 * checks its key and the helper checks the relay id, so a bad argument throws before any HMAC is
 * computed.
 */
#include "Protocol/DialTokens.hpp"

#include "Protocol/AuthCrypto.hpp"
#include "Protocol/ProofLabels.hpp"
#include "Protocol/RelayAddress.hpp"
#include "Protocol/SecretWipe.hpp"

#include <stdexcept>

namespace Tovra::Bridge::Protocol {

namespace {

std::string token(std::span<const std::uint8_t> key, std::string_view label, std::string_view relayId) {
    // The fixed id length matters because label and id are joined without a separator: 24 + 22
    // characters can be split in only one way.
    if (!RelayAddress::IsRelayId(relayId)) {
        throw std::invalid_argument("relayId must be 22 base64url characters");
    }
    std::string message;
    message.reserve(label.size() + relayId.size());
    message.append(label).append(relayId);
    auto mac = AuthCrypto::HmacSha256(key, AuthCrypto::AsBytes(message));
    std::string out = AuthCrypto::EncodeBase64Url(mac);
    Wipe(mac);
    return out;
}

} // namespace

std::string DialTokens::LinkToken(std::span<const std::uint8_t> secret, std::string_view relayId) {
    if (secret.size() != AuthCrypto::SecretSize) {
        throw std::invalid_argument("link token needs the 32-byte pairing secret");
    }
    return token(secret, ProofLabels::LinkDialToken, relayId);
}

std::string DialTokens::PairToken(std::string_view code, std::string_view relayId) {
    auto normalised = AuthCrypto::TryNormalizePairCode(code);
    if (!normalised) {
        throw std::invalid_argument("pair token needs a valid pair code");
    }
    // Declared before the call, so the normalised code is wiped even when token() throws for a bad
    // relay id.
    const WipeOnExit wipeCode(*normalised);
    return token(AuthCrypto::AsBytes(*normalised), ProofLabels::PairDialToken, relayId);
}

} // namespace Tovra::Bridge::Protocol
