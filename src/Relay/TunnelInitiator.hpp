#pragma once

#include "Relay/EcdhP256Key.hpp"
#include "Relay/TunnelHandshake.hpp"
#include "Relay/TunnelSession.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace Tovra::Bridge::Relay {

// One run of the tunnel handshake on the daemon's side: builds M1, checks the one M2 it accepts,
// and yields M3 and the tunnel session. Used by one dial at a time; no lock.
class TunnelInitiator {
public:
    using ByteView = TunnelHandshake::ByteView;
    static constexpr std::size_t DefaultMessageCap = 16 * 1024 * 1024;

    // Checks the PSK (TunnelHandshake::RequirePsk, before anything is sent), keeps a private copy
    // of it, makes the ephemeral key (or imports `fixedKey`), draws the nonce unless one is given,
    // and builds M1.
    static TunnelInitiator
    Create(TunnelKind kind, ByteView psk, const std::optional<TunnelHandshake::FixedKey>& fixedKey = std::nullopt,
           const std::optional<std::array<std::uint8_t, TunnelHandshake::NonceSize>>& nonce = std::nullopt,
           std::size_t messageCap = DefaultMessageCap);

    TunnelInitiator(TunnelInitiator&& other) noexcept;
    TunnelInitiator& operator=(TunnelInitiator&&) = delete;
    TunnelInitiator(const TunnelInitiator&) = delete;
    TunnelInitiator& operator=(const TunnelInitiator&) = delete;
    ~TunnelInitiator();

    // The 83 bytes the dialer sends first.
    const std::array<std::uint8_t, TunnelHandshake::M1Size>& M1() const noexcept { return m1_; }

    struct Finished {
        std::array<std::uint8_t, TunnelHandshake::M3Size> M3{};
        TunnelSession Session;
    };
    // Checks M2 in this order and answers once: "second M2", "bad M2", "peer point invalid",
    // "peer point refused", "bad M2 MAC". The key material is wiped whatever the outcome.
    std::expected<Finished, std::string> TryFinish(ByteView m2);

    // Ends the run: a later TryFinish fails, the PSK copy is wiped and the ephemeral key released.
    void Dispose() noexcept;

private:
    TunnelInitiator(TunnelKind kind, std::vector<std::uint8_t> psk, EcdhP256Key key, std::size_t messageCap);

    TunnelKind kind_;
    std::vector<std::uint8_t> psk_;
    std::optional<EcdhP256Key> key_;
    std::array<std::uint8_t, TunnelHandshake::M1Size> m1_{};
    std::size_t messageCap_;
    bool finished_ = false;
};

} // namespace Tovra::Bridge::Relay
