#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Pairing/PairOutcome.hpp"
#include "Platform/Clock.hpp"
#include "Protocol/ConnectionCode.hpp"

namespace Tovra::Bridge::Admin {

// What the admin routes need of the relay side of the daemon: the relay targets with their
// store's operations, the quota blocks of relays, and the connector that pairs a browser through a
// relay. The composition root hands over the relay subsystem behind these (Relay::RelayAdminSeam).

enum class RelayTargetState { Pending, Active, Rejected };

// One relay the daemon dials for one paired browser.
struct RelayTargetEntry {
    std::string RelayId;
    std::string RelayUrl;
    std::optional<std::string> BrowserId; // none until a browser is bound
    RelayTargetState State = RelayTargetState::Pending;
    bool operator==(const RelayTargetEntry&) const = default;
};

class IRelayTargets {
public:
    virtual ~IRelayTargets() = default;

    // Every target, ordered by relay id.
    virtual std::vector<RelayTargetEntry> List() const = 0;
    virtual std::optional<RelayTargetEntry> TryGet(std::string_view relayId) const = 0;
    // Removes the target of `relayId` (the store's removal event revokes the relay's scoped MCP
    // tokens); false when there was none. A failed write of the targets file raises.
    virtual bool Remove(std::string_view relayId) = 0;
    // Removes every target bound to `browserId`. A failed write raises.
    virtual void RemoveByBrowserId(std::string_view browserId) = 0;
    // A browser was paired on this PC (by code or natively): the target of the relay it was paired
    // through before, and every target bound to it, go.
    virtual void OnLocalPairing(std::string_view browserId, std::optional<std::string_view> previousExtensionId) = 0;
    // The end of the relay's quota block when it lies after now, else nothing.
    virtual std::optional<Platform::Clock::UtcTime> BlockedUntil(std::string_view relayId) const = 0;
};

class IRelayConnector {
public:
    virtual ~IRelayConnector() = default;

    // Pairs a browser through the relay of `code` (after the daemon's start has completed) and
    // settles its relay target. Every end of the attempt is an outcome; a withdrawn attempt ends
    // TimedOut. A failed write of the targets or pairings file raises; so does the cancellation
    // error when the awaiting coroutine is cancelled (Asio's cancellation slot).
    virtual boost::asio::awaitable<Pairing::PairOutcome> ConnectAsync(Protocol::ConnectionCode code) = 0;
    // Cancels the running connect attempt of that relay, if any.
    virtual void Withdraw(std::string_view relayId) = 0;
};

} // namespace Tovra::Bridge::Admin
