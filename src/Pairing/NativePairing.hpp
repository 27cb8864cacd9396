#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Pairing/LocalPairingHook.hpp"
#include "Platform/Clock.hpp"

namespace Tovra::Bridge::Mcp {
class TokenStore;
}

namespace Tovra::Bridge::Pairing {

class BridgeIdentity;
class PairingStore;

// Everything a browser on this PC needs to work with the daemon, issued in one step.
// PairingSecret and McpToken are secrets: hand them over once and wipe them.
struct NativeGeneration {
    std::string PairingSecret; // the new 32-byte pairing secret, unpadded base64url (43 characters)
    std::string BridgeId;
    std::string Fingerprint; // of BridgeId
    std::string McpToken;    // the new MCP token, named after the browser id

    bool operator==(const NativeGeneration&) const = default;
};

// Pairs a browser on the same PC without a pair code, for the native messaging host: a new pairing
// (replacing any pairing of the browser id), the bridge id, and an MCP token named after the
// browser. Issues run one at a time.
class NativePairing {
public:
    // std::invalid_argument when a store, the identity or the clock is missing. `relayTargets` is
    // told of every pairing (may be empty).
    NativePairing(std::shared_ptr<PairingStore> pairings, std::shared_ptr<Mcp::TokenStore> tokens,
                  std::shared_ptr<const BridgeIdentity> identity, std::shared_ptr<const Platform::Clock> clock,
                  LocalPairingHook relayTargets = {});

    // The caller has checked the arguments: `browserId` a browser instance id that is also a valid
    // token name, `extensionId` 32 letters a to p. A failed write of either store propagates; a
    // token the store refuses raises std::logic_error "token name rejected for a valid browserId"
    // and leaves the new pairing in place.
    NativeGeneration Issue(std::string_view browserId, std::string_view extensionId);

private:
    const std::shared_ptr<PairingStore> pairings_;
    const std::shared_ptr<Mcp::TokenStore> tokens_;
    const std::shared_ptr<const BridgeIdentity> identity_;
    const std::shared_ptr<const Platform::Clock> clock_;
    const LocalPairingHook relayTargets_;
    std::mutex mutex_;
};

} // namespace Tovra::Bridge::Pairing
