#pragma once

#include "Platform/Clock.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace Tovra::Bridge::Relay {

// Counts the relay's refusals of the daemon's link token (close 4501) and decides what a dial that
// did not open leads to. Refusals right after a pairing, and refusals in quick succession, do not
// count. A plain value of its link, touched on the daemon's loop only.
class LinkStrikes {
public:
    using SteadyTime = Platform::Clock::SteadyTime;

    static constexpr int RejectAt = 3;
    static constexpr std::chrono::seconds GraceAfterPairing{300};
    static constexpr std::chrono::seconds GraceAfterStrike{60};

    enum class Decision { BackOff, Hold, Reject, QuotaBlock, RetryAfter };
    struct Verdict {
        Decision What = Decision::BackOff;
        std::chrono::seconds Wait{0}; // for QuotaBlock and RetryAfter
        bool operator==(const Verdict&) const = default;
    };

    // Remembers when the target was paired, and starts the count afresh.
    void Paired(SteadyTime time);
    // Starts the count afresh; the pairing time stays.
    void Reset();
    // Counts a strike when allowed; true once the count has reached RejectAt.
    bool OnRefused(SteadyTime now);
    // The decision for a dial that ended with the relay's close `closeCode` (none when the dial was
    // lost without one) and its `reason`, for a target that is (not) rejected.
    Verdict After(std::optional<int> closeCode, std::string_view reason, bool targetRejected, SteadyTime now);

    int Count() const;

private:
    int count_ = 0;
    std::optional<SteadyTime> pairedAt_;
    std::optional<SteadyTime> lastStrike_;
};

} // namespace Tovra::Bridge::Relay
