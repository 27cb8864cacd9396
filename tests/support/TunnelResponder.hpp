#pragma once

// The extension's side of the relay tunnel's handshake, for tests: answers M1 with M2, checks M3
// and hands out the extension's tunnel session (send direction 2, receive direction 1). Built on
// the daemon's shared handshake pieces; the independent check of those is the Python peer.

#include "Relay/EcdhP256Key.hpp"
#include "Relay/TunnelHandshake.hpp"
#include "Relay/TunnelRecords.hpp"
#include "Relay/TunnelSession.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Testing {

class TunnelResponder {
public:
    using ByteView = std::span<const std::uint8_t>;
    using Bytes = std::vector<std::uint8_t>;

    // Answers `m1` for `psk`; `point` replaces the responder's own point in M2 (a hostile peer),
    // in which case no keys are derived and M2's MAC is zero.
    static std::expected<TunnelResponder, std::string> Answer(ByteView psk, ByteView m1,
                                                              std::optional<Bytes> point = std::nullopt) {
        using H = Relay::TunnelHandshake;
        if (m1.size() != H::M1Size || m1[0] != H::M1Marker) return std::unexpected(std::string("bad M1"));
        const auto kind = static_cast<Relay::TunnelKind>(m1[1]);
        TunnelResponder r(Relay::EcdhP256Key::Generate());
        const auto& own = r.key_.EncodedPoint();
        r.m2_.push_back(H::M2Marker);
        if (point) {
            r.m2_.insert(r.m2_.end(), point->begin(), point->end());
        } else {
            r.m2_.insert(r.m2_.end(), own.begin(), own.end());
        }
        std::uint8_t nonce[H::NonceSize];
        if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("random source failed");
        r.m2_.insert(r.m2_.end(), nonce, nonce + sizeof nonce);
        r.th_ = H::TranscriptHash(m1, r.m2_);
        if (point) {
            r.m2_.resize(H::M2Size, 0);
            return r;
        }
        auto keys = H::TryDeriveKeys(kind, psk, r.key_, m1.subspan(2, H::PointSize), r.th_);
        if (!keys) return std::unexpected(keys.error());
        r.keys_ = std::move(*keys);
        const auto mac = H::ResponderMac(r.keys_, r.th_);
        r.m2_.insert(r.m2_.end(), mac.begin(), mac.end());
        return r;
    }

    Bytes& M2() { return m2_; }

    // Whether M3 confirms the M2 that was sent.
    bool CheckM3(ByteView m3) const {
        using H = Relay::TunnelHandshake;
        const auto expected = H::InitiatorConfirmation(keys_, th_, ByteView(m2_).subspan(H::M2MacOffset));
        return m3.size() == H::M3Size && m3[0] == H::M3Marker &&
               std::equal(expected.begin(), expected.end(), m3.begin() + 1);
    }

    Relay::TunnelSession Session(std::size_t messageCap = 16 * 1024 * 1024) const {
        return Relay::TunnelSession(keys_.ResponderToInitiator(), Relay::TunnelRecords::DirectionFromResponder,
                                    keys_.InitiatorToResponder(), Relay::TunnelRecords::DirectionFromInitiator,
                                    messageCap);
    }

private:
    explicit TunnelResponder(Relay::EcdhP256Key key) : key_(std::move(key)) {}

    Relay::EcdhP256Key key_;
    Relay::TunnelKeys keys_;
    Relay::TunnelHandshake::Hash th_{};
    Bytes m2_;
};

} // namespace Tovra::Bridge::Testing
