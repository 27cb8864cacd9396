#pragma once

#include <string_view>

namespace Tovra::Bridge::Protocol {

// The fixed domain labels that both ends of the extension link and of the
// relay hash into their proofs and dial tokens. They keep the proofs apart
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

    // First line of the bytes an action-log export's seal signs.
    static constexpr std::string_view ActionSeal = "tovra-actions-seal-v1"; // 21 bytes
};

static_assert(ProofLabels::BridgeProof.size() == 6);
static_assert(ProofLabels::ExtProof.size() == 3);
static_assert(ProofLabels::PairBridgeProof.size() == 11);
static_assert(ProofLabels::PairExtProof.size() == 8);
static_assert(ProofLabels::LinkDialToken.size() == 24);
static_assert(ProofLabels::PairDialToken.size() == 24);
static_assert(ProofLabels::ActionSeal.size() == 21);

} // namespace Tovra::Bridge::Protocol
