/*
 * Runs the initiator's half of the tunnel handshake as a one-shot object. Create validates the PSK
 * and lays out M1; when the reply arrives, TryFinish hashes both messages, derives the keys from
 * psk_ and key_, verifies the responder's MAC, and only then builds the session and M3. Both steps
 * share m1_, whose exact bytes enter the transcript hash. Once finished_ is set, by TryFinish,
 * Dispose or a move out of the object, TryFinish answers only with a failure.
 */
#include "Relay/TunnelInitiator.hpp"

#include "Protocol/SecretWipe.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace Tovra::Bridge::Relay {

TunnelInitiator
TunnelInitiator::Create(TunnelKind kind, ByteView psk, const std::optional<TunnelHandshake::FixedKey>& fixedKey,
                        const std::optional<std::array<std::uint8_t, TunnelHandshake::NonceSize>>& nonce,
                        std::size_t messageCap) {
    TunnelHandshake::RequirePsk(kind, psk);
    std::array<std::uint8_t, TunnelHandshake::NonceSize> ownNonce{};
    if (nonce) {
        ownNonce = *nonce;
    } else if (RAND_bytes(ownNonce.data(), static_cast<int>(ownNonce.size())) != 1) {
        throw std::runtime_error("random source failed");
    }
    TunnelInitiator run(kind, std::vector<std::uint8_t>(psk.begin(), psk.end()), TunnelHandshake::Ephemeral(fixedKey),
                        messageCap);
    auto& m1 = run.m1_;
    m1[0] = TunnelHandshake::M1Marker;
    m1[1] = static_cast<std::uint8_t>(kind);
    const auto& point = run.key_->EncodedPoint();
    std::copy(point.begin(), point.end(), m1.begin() + 2);
    // The nonce starts at 2 + 65 = 67 and fills bytes 67 to 82, the end of M1.
    std::copy(ownNonce.begin(), ownNonce.end(), m1.begin() + 2 + TunnelHandshake::PointSize);
    return run;
}

TunnelInitiator::TunnelInitiator(TunnelKind kind, std::vector<std::uint8_t> psk, EcdhP256Key key,
                                 std::size_t messageCap)
    : kind_(kind), psk_(std::move(psk)), key_(std::move(key)), messageCap_(messageCap) {}

TunnelInitiator::TunnelInitiator(TunnelInitiator&& other) noexcept
    : kind_(other.kind_), psk_(std::move(other.psk_)), key_(std::move(other.key_)), m1_(other.m1_),
      messageCap_(other.messageCap_), finished_(other.finished_) {
    // A moved-from optional still counts as engaged, so it is emptied here; finished_ then keeps
    // TryFinish on `other` from dereferencing it.
    other.key_.reset();
    other.finished_ = true;
}

TunnelInitiator::~TunnelInitiator() { Dispose(); }

void TunnelInitiator::Dispose() noexcept {
    finished_ = true;
    Protocol::Wipe(psk_);
    psk_.clear();
    key_.reset();
}

std::expected<TunnelInitiator::Finished, std::string> TunnelInitiator::TryFinish(ByteView m2) {
    if (finished_) {
        return std::unexpected(std::string("second M2"));
    }
    // Set before the checks, so a malformed or forged M2 also uses up the run and its ephemeral
    // key.
    finished_ = true;
    if (m2.size() != TunnelHandshake::M2Size || m2[0] != TunnelHandshake::M2Marker) {
        return std::unexpected(std::string("bad M2"));
    }
    const auto th = TunnelHandshake::TranscriptHash(m1_, m2.first(TunnelHandshake::M2MacOffset));
    auto keys = TunnelHandshake::TryDeriveKeys(kind_, psk_, *key_, m2.subspan(1, TunnelHandshake::PointSize), th);
    if (!keys) {
        return std::unexpected(std::move(keys.error()));
    }
    // `keys` wipes its 96 bytes when it goes out of scope, on every path below.
    const auto peerMac = m2.subspan(TunnelHandshake::M2MacOffset, TunnelHandshake::MacSize);
    auto expected = TunnelHandshake::ResponderMac(*keys, th);
    // Compared in constant time, so the timing does not tell how many leading MAC bytes matched.
    const bool macOk = CRYPTO_memcmp(expected.data(), peerMac.data(), expected.size()) == 0;
    Protocol::Wipe(expected);
    if (!macOk) {
        return std::unexpected(std::string("bad M2 MAC"));
    }
    Finished done{{},
                  TunnelSession(keys->InitiatorToResponder(), TunnelRecords::DirectionFromInitiator,
                                keys->ResponderToInitiator(), TunnelRecords::DirectionFromResponder, messageCap_)};
    // `expected` is already wiped; the received MAC bytes, just proved equal to it, tie M3 to this
    // M2.
    const auto confirmation = TunnelHandshake::InitiatorConfirmation(*keys, th, peerMac);
    done.M3[0] = TunnelHandshake::M3Marker;
    std::copy(confirmation.begin(), confirmation.end(), done.M3.begin() + 1);
    return done;
}

} // namespace Tovra::Bridge::Relay
