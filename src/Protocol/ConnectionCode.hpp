#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace Tovra::Bridge::Protocol {

// A relay connection code: the link a user hands the daemon to pair a browser
// through a relay. It names the relay's WebSocket URL, the relay's id for the
// browser and the one-time pair code. The pair code is a secret: the text
// form leaves it out and the value wipes it when destroyed.
class ConnectionCode {
public:
    // Accepts "tovra-relay://" host[:port] "/" id "#" code,
    // "tovra-relay+ws://" loopback-host[:port] "/" id "#" code and, when
    // allowWeb, "https://" host[:port] "/c/" id "#" code and
    // "http://" loopback-host[:port] "/c/" id "#" code. White space around
    // the text is ignored. Never throws for any text.
    static std::optional<ConnectionCode> TryParse(std::string_view text, bool allowWeb);

    // The relay's normalised WebSocket URL ("ws://..." or "wss://...").
    const std::string& RelayUrl() const noexcept { return relayUrl_; }
    // 22 base64url characters.
    const std::string& RelayId() const noexcept { return relayId_; }
    // The pair code, normalised: 26 characters A-Z and 2-7.
    const std::string& PairCode() const noexcept { return pairCode_; }

    // The extension id the browser paired through this relay is known by.
    std::string ExtensionId() const;

    // "ConnectionCode { RelayUrl = ..., RelayId = ... }", never the pair code.
    std::string ToString() const;

    friend bool operator==(const ConnectionCode&, const ConnectionCode&) = default;

    ConnectionCode(const ConnectionCode&) = default;
    ConnectionCode(ConnectionCode&&) noexcept = default;
    ConnectionCode& operator=(const ConnectionCode&) = default;
    ConnectionCode& operator=(ConnectionCode&&) noexcept = default;
    ~ConnectionCode();

private:
    ConnectionCode(std::string relayUrl, std::string relayId, std::string pairCode) noexcept;

    std::string relayUrl_;
    std::string relayId_;
    std::string pairCode_;
};

// Writes ToString(), so logs and test failures never print the pair code.
std::ostream& operator<<(std::ostream& out, const ConnectionCode& code);

} // namespace Tovra::Bridge::Protocol

template <>
struct std::hash<Tovra::Bridge::Protocol::ConnectionCode> {
    std::size_t operator()(const Tovra::Bridge::Protocol::ConnectionCode& code) const noexcept;
};
