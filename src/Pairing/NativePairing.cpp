/*
 * Issues a full set of credentials to a browser on the same machine in one call. A fresh random
 * secret goes into the pairing store, the relay hook hears of the change, and the token store
 * rotates the token named after the browser. The results are then packed with the bridge id and
 * its fingerprint. One mutex covers the whole sequence, so two calls for one browser cannot leave
 * the secret of one beside the token of the other.
 */
#include "Pairing/NativePairing.hpp"

#include "Mcp/TokenStore.hpp"
#include "Pairing/BridgeIdentity.hpp"
#include "Pairing/PairingStore.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/SecretWipe.hpp"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace Tovra::Bridge::Pairing {

using Protocol::AuthCrypto;

namespace {

void requireService(bool present, const char* name) {
    if (!present) {
        throw std::invalid_argument(std::string(name) + " is required");
    }
}

} // namespace

NativePairing::NativePairing(std::shared_ptr<PairingStore> pairings, std::shared_ptr<Mcp::TokenStore> tokens,
                             std::shared_ptr<const BridgeIdentity> identity,
                             std::shared_ptr<const Platform::Clock> clock, LocalPairingHook relayTargets)
    : pairings_(std::move(pairings)), tokens_(std::move(tokens)), identity_(std::move(identity)),
      clock_(std::move(clock)), relayTargets_(std::move(relayTargets)) {
    requireService(pairings_ != nullptr, "pairings");
    requireService(tokens_ != nullptr, "tokens");
    requireService(identity_ != nullptr, "identity");
    requireService(clock_ != nullptr, "clock");
}

NativeGeneration NativePairing::Issue(std::string_view browserId, std::string_view extensionId) {
    std::lock_guard lock(mutex_);
    const auto now = clock_->UtcNow();
    std::array<std::uint8_t, AuthCrypto::SecretSize> secret{};
    // The guard stands before the bytes are drawn, so the raw secret is wiped on every way out,
    // exceptions included.
    const Protocol::WipeOnExit wipeSecret(secret);
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
        throw std::runtime_error("random bytes unavailable");
    }

    // The browser on this PC wins: whatever it was paired with before is replaced.
    const auto added = pairings_->TryAdd(
        browserId, secret, extensionId, now, [](std::optional<std::string_view>) { return true; }, /*exclusive=*/false);
    // Added needs no check, because TryAdd refuses only when its callback does and this one
    // accepts everything. The view passed to the hook points into `added` and is valid only until
    // Issue returns.
    if (relayTargets_) {
        relayTargets_(browserId, added.PreviousExtensionId ? std::optional<std::string_view>(*added.PreviousExtensionId)
                                                           : std::nullopt);
    }

    auto token = tokens_->Create(browserId, /*rotate=*/true, now);
    if (token.Outcome != Mcp::TokenStore::CreateOutcome::Created || token.Token.empty()) {
        throw std::logic_error("token name rejected for a valid browserId");
    }
    NativeGeneration generation{AuthCrypto::EncodeBase64Url(secret), identity_->BridgeId(),
                                AuthCrypto::Fingerprint(identity_->BridgeId()), std::move(token.Token)};
    return generation;
}

} // namespace Tovra::Bridge::Pairing
