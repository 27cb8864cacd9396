#pragma once

#include <string_view>

namespace Tovra::Bridge::Protocol {

// The fixed domain labels that both ends of the extension link, of the relay
// and of the relay tunnel hash into their proofs, dial tokens and keys. They keep the proofs apart
// even over equal inputs. The extension, the relay and our scripted test
// peers must use exactly these bytes: never change them.
struct ProofLabels {
    // First framed part of the four handshake proofs.
    static constexpr std::string_view BridgeProof = "bridge";          // 6 bytes
    static constexpr std::string_view ExtProof = "ext";                // 3 bytes
    static constexpr std::string_view PairBridgeProof = "pair-bridge"; // 11 bytes
    static constexpr std::string_view PairExtProof = "pair-ext";       // 8 bytes

    // Prefixes of the dial tokens (label immediately followed by the relay id,
    // no framing).
    static constexpr std::string_view LinkDialToken = "tovra-relay-dial-link-v1"; // 24 bytes
    static constexpr std::string_view PairDialToken = "tovra-relay-dial-pair-v1"; // 24 bytes

    // The relay tunnel's handshake: the HKDF salt's prefix, the HKDF info's prefix (also the
    // start of every record's additional data), and the first input of the responder's MAC and
    // of the initiator's confirmation.
    static constexpr std::string_view TunnelSalt = "tovra-tunnel-salt1"; // 18 bytes
    static constexpr std::string_view TunnelKey = "tovra-tun-keys";      // 14 bytes
    static constexpr std::string_view TunnelResponderMac = "rsp";        // 3 bytes
    static constexpr std::string_view TunnelInitiatorMac = "daemon";     // 6 bytes
    // First line of the bytes an action-log export's seal signs.
    static constexpr std::string_view ActionSeal = "tovra-actions-seal-v1"; // 21 bytes
};

static_assert(ProofLabels::BridgeProof.size() == 6);
static_assert(ProofLabels::ExtProof.size() == 3);
static_assert(ProofLabels::PairBridgeProof.size() == 11);
static_assert(ProofLabels::PairExtProof.size() == 8);
static_assert(ProofLabels::LinkDialToken.size() == 24);
static_assert(ProofLabels::PairDialToken.size() == 24);
static_assert(ProofLabels::TunnelSalt.size() == 18);
static_assert(ProofLabels::TunnelKey.size() == 14);
static_assert(ProofLabels::TunnelResponderMac.size() == 3);
static_assert(ProofLabels::TunnelInitiatorMac.size() == 6);
static_assert(ProofLabels::ActionSeal.size() == 21);

} // namespace Tovra::Bridge::Protocol
