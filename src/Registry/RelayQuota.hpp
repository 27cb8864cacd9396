#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "Registry/RelayScope.hpp"

namespace Tovra::Bridge::Registry {

// The relays whose quota the relay service reported used up, each with the time until which it
// stays blocked. A command for a browser that is not connected and whose relay is blocked is
// refused with the time left instead of "not found". Blocks are never removed; one whose end has
// passed counts as none.
class RelayQuota {
public:
    using UtcTime = Platform::Clock::UtcTime;
    using Duration = Platform::Clock::Duration;

    // One relay target: the relay the daemon dials for one paired browser.
    struct Target {
        std::string RelayId;
        std::string BrowserId;
    };
    // The relay targets' current list, read at every BlockedUntil.
    using TargetList = std::function<std::vector<Target>()>;

    RelayQuota(TargetList targets, std::shared_ptr<const Platform::Clock> clock);

    // The wait a relay's quota report asks for: the reason when it is 1 to 86400 written in plain
    // decimal digits, else one hour.
    static std::chrono::seconds RetryAfter(std::optional<std::string_view> reason);

    // Blocks `relayId` until now + `wait`, keeping an existing later end.
    void Block(const std::string& relayId, Duration wait);

    // The end of the block of the relay that serves `browserId` (the target with the smallest relay
    // id; under a relay scope only a target the scope allows), or nothing when it is not blocked.
    std::optional<UtcTime> BlockedUntil(const RelayScope& scope, std::string_view browserId) const;

    // The end of `relayId`'s block, or nothing when it is not blocked.
    std::optional<UtcTime> RelayBlockedUntil(std::string_view relayId) const;

private:
    TargetList targets_;
    std::shared_ptr<const Platform::Clock> clock_;
    mutable std::mutex mutex_;
    std::map<std::string, UtcTime, std::less<>> blockedUntil_;
};

} // namespace Tovra::Bridge::Registry
