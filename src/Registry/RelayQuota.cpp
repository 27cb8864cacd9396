/*
 * Remembers per relay when its block ends and answers whether a relay, or the relay behind a
 * browser, is blocked now. One method reads a wait from text, another stores its end under the
 * lock, and lookups compare that end with the clock.
 */
#include "Registry/RelayQuota.hpp"

#include <limits>
#include <stdexcept>

namespace Tovra::Bridge::Registry {

namespace {
constexpr std::chrono::seconds DefaultWait{3600};
constexpr std::int64_t MaxWaitSeconds = 86400;
} // namespace

RelayQuota::RelayQuota(TargetList targets, std::shared_ptr<const Platform::Clock> clock)
    : targets_(std::move(targets)), clock_(std::move(clock)) {
    if (!targets_) {
        throw std::invalid_argument("targets is required");
    }
    if (!clock_) {
        throw std::invalid_argument("clock is required");
    }
}

// Only plain digits from 1 to 86400 count: "120" gives 120 s, while "0", "86401", "-5" and "12s"
// give the default of 3600 s.
std::chrono::seconds RelayQuota::RetryAfter(std::optional<std::string_view> reason) {
    if (!reason || reason->empty()) {
        return DefaultWait;
    }
    std::int64_t value = 0;
    for (const char c : *reason) {
        if (c < '0' || c > '9') {
            return DefaultWait;
        }
        value = value * 10 + (c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is.
        if (value > std::numeric_limits<std::int32_t>::max()) {
            return DefaultWait;
        }
    }
    if (value < 1 || value > MaxWaitSeconds) {
        return DefaultWait;
    }
    return std::chrono::seconds(value);
}

void RelayQuota::Block(const std::string& relayId, Duration wait) {
    const auto end = clock_->UtcNow() + wait;
    std::lock_guard lock(mutex_);
    auto [where, added] = blockedUntil_.try_emplace(relayId, end);
    // A block is only ever extended: one ending sooner than the stored end changes nothing.
    if (!added && end > where->second) {
        where->second = end;
    }
}

// Several relays may offer the same browser id; the smallest relay id wins, so list order does not
// matter. Only that relay's block counts.
std::optional<RelayQuota::UtcTime> RelayQuota::BlockedUntil(const RelayScope& scope, std::string_view browserId) const {
    const auto targets = targets_();
    const Target* chosen = nullptr;
    for (const auto& target : targets) {
        if (target.BrowserId != browserId) {
            continue;
        }
        if (scope.IsActive() && !scope.Allows("relay:" + target.RelayId)) {
            continue;
        }
        if (chosen == nullptr || target.RelayId < chosen->RelayId) {
            chosen = &target;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    return RelayBlockedUntil(chosen->RelayId);
}

std::optional<RelayQuota::UtcTime> RelayQuota::RelayBlockedUntil(std::string_view relayId) const {
    const auto now = clock_->UtcNow();
    std::lock_guard lock(mutex_);
    const auto found = blockedUntil_.find(relayId);
    // The end itself is no longer blocked. An expired entry stays in the map and reads as none.
    if (found == blockedUntil_.end() || !(now < found->second)) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace Tovra::Bridge::Registry
