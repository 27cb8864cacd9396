/*
 * Maps the way a dial ended to the link's next step, keeping a strike count between calls. Code
 * 4501 can add a strike, 4504 and 4530 leave the count alone, and the other endings clear it, as
 * does a Reject.
 */
#include "Relay/LinkStrikes.hpp"

#include "Registry/RelayQuota.hpp"

namespace Tovra::Bridge::Relay {

void LinkStrikes::Paired(SteadyTime time) {
    pairedAt_ = time;
    count_ = 0;
    lastStrike_.reset();
}

void LinkStrikes::Reset() {
    count_ = 0;
    lastStrike_.reset();
}

bool LinkStrikes::OnRefused(SteadyTime now) {
    // Both limits are inclusive, and a refusal that does not count leaves lastStrike_ as it was.
    // Without a recent pairing, refusals at 0, 30, 60 and 120 seconds give counts of 1, 1, 2 and
    // 3, so the last one rejects.
    const bool afterPairing = !pairedAt_ || now >= *pairedAt_ + GraceAfterPairing;
    const bool afterStrike = !lastStrike_ || now >= *lastStrike_ + GraceAfterStrike;
    if (afterPairing && afterStrike) {
        ++count_;
        lastStrike_ = now;
    }
    return count_ >= RejectAt;
}

int LinkStrikes::Count() const {
    return count_;
}

LinkStrikes::Verdict LinkStrikes::After(std::optional<int> closeCode, std::string_view reason, bool targetRejected,
                                        SteadyTime now) {
    const Verdict holdOrBackOff{targetRejected ? Decision::Hold : Decision::BackOff};
    const int code = closeCode.value_or(-1);
    switch (code) {
    case 4501:
        if (targetRejected) return {Decision::Hold};
        if (OnRefused(now)) {
            Reset();
            return {Decision::Reject};
        }
        return {Decision::BackOff};
    case 4504:
        return holdOrBackOff;
    case 4529:
        Reset();
        return {Decision::QuotaBlock, Registry::RelayQuota::RetryAfter(reason)};
    case 4530:
        return {Decision::RetryAfter, Registry::RelayQuota::RetryAfter(reason)};
    default:
        // A lost dial, or any other close (0 included).
        Reset();
        return holdOrBackOff;
    }
}

} // namespace Tovra::Bridge::Relay
