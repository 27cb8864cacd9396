/*
 * Covers how a relay's stated wait becomes a timed block, how a lookup picks the block that
 * applies to a browser, and how the remaining wait is worded in the error. Time comes from a
 * manual clock that the test moves itself. The relay scope decides which relays and extensions
 * count, in one of three states: unscoped, one relay, or nothing at all.
 */
#include "Registry/RelayErrors.hpp"
#include "Registry/RelayQuota.hpp"
#include "Registry/RelayScope.hpp"

#include "Platform/ManualClock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace Tovra::Bridge::Registry {
namespace {

using namespace std::chrono_literals;

TEST(RelayQuotaTest, RetryAfterTakesOnlyPlainDecimalsFromOneToADay) {
    struct Case {
        std::optional<std::string_view> Reason;
        std::chrono::seconds Expected;
    };
    // A value outside 1 to 86400, or with a sign, space or letter, falls back to 3600 seconds
    // instead of being clamped, and so does a number with far too many digits. A leading zero is
    // accepted, so 0120 gives 120.
    const Case cases[] = {
        {"120", 120s},    {"1", 1s},     {"86400", 86400s},     {"0", 3600s},
        {"86401", 3600s}, {"+5", 3600s}, {" 5", 3600s},         {"5s", 3600s},
        {"abc", 3600s},   {"", 3600s},   {std::nullopt, 3600s}, {"99999999999999999999", 3600s},
        {"0120", 120s},   {"-5", 3600s}, {"1e3", 3600s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RelayQuota::RetryAfter(c.Reason), c.Expected) << c.Reason.value_or("(none)");
    }
}

TEST(RelayQuotaTest, ABlockKeepsTheLaterEndAndBindsTheBrowsersSmallestRelay) {
    auto clock = std::make_shared<Platform::ManualClock>();
    std::vector<RelayQuota::Target> targets = {{"rZ", "chrome-b"}, {"rB", "chrome-b"}, {"rA", "edge-c"}};
    // The targets are fetched through a callback that refers to the local vector, so the vector
    // must outlive the quota.
    RelayQuota quota([&] { return targets; }, clock);
    const auto start = clock->UtcNow();

    quota.Block("rB", 600s);
    quota.Block("rB", 60s);
    EXPECT_EQ(quota.BlockedUntil({}, "chrome-b"), start + 600s) << "a shorter block keeps the longer one";
    quota.Block("rZ", 60s);
    EXPECT_EQ(quota.BlockedUntil({}, "chrome-b"), start + 600s) << "rB < rZ: rB's block counts";
    EXPECT_EQ(quota.BlockedUntil({}, "edge-c"), std::nullopt);
    EXPECT_EQ(quota.BlockedUntil({}, "other"), std::nullopt);

    // Under a relay scope only that relay's target counts.
    EXPECT_EQ(quota.BlockedUntil(RelayScope::ForRelay("rZ"), "chrome-b"), start + 60s);
    EXPECT_EQ(quota.BlockedUntil(RelayScope::ForRelay("rA"), "chrome-b"), std::nullopt);
    EXPECT_EQ(quota.BlockedUntil(RelayScope::HideAll(), "chrome-b"), std::nullopt);

    quota.Block("rA", 60s);
    quota.Block("rA", 600s);
    EXPECT_EQ(quota.BlockedUntil({}, "edge-c"), start + 600s) << "a longer block moves the end";

    // The end itself is outside the block: at 600 s minus 1 ns it still holds, and one nanosecond
    // later it is over.
    clock->Advance(600s - 1ns);
    EXPECT_TRUE(quota.BlockedUntil({}, "chrome-b"));
    clock->Advance(1ns);
    EXPECT_EQ(quota.BlockedUntil({}, "chrome-b"), std::nullopt) << "a passed end is no block";
}

TEST(RelayErrorsTest, QuotaExceededRoundsTheWaitUpToWholeSecondsAtLeastOne) {
    const auto error = RelayErrors::QuotaExceeded(std::chrono::milliseconds(61500));
    EXPECT_EQ(error, (Protocol::TovraError{
                         .Code = Protocol::ErrorCode::QuotaExceeded,
                         .Message = "This browser's relay quota is used up; the command was not sent. Retry in 62 s.",
                         .Recoverable = true,
                         .SuggestedAction = "retry_later",
                         .ActionDispatched = false}));
    // Zero and negative waits are raised to one second, so the text doesn't offer a retry in 0 s.
    // Exactly 30 s stays 30, while a nanosecond more gives 31.
    for (const auto wait : {std::chrono::nanoseconds(200ms), std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5s),
                            std::chrono::nanoseconds(1ns)}) {
        EXPECT_TRUE(RelayErrors::QuotaExceeded(wait).Message.ends_with("Retry in 1 s."));
    }
    EXPECT_TRUE(RelayErrors::QuotaExceeded(30s).Message.ends_with("Retry in 30 s."));
    EXPECT_TRUE(RelayErrors::QuotaExceeded(30s + 1ns).Message.ends_with("Retry in 31 s."));
}

TEST(RelayScopeTest, TheThreeStatesStayApart) {
    const auto unscoped = RelayScope::Unscoped();
    const auto relay = RelayScope::ForRelay("r1");
    // An empty relay id hides everything, while a missing one restricts nothing. Mixing them up
    // would open a hidden scope to all browsers.
    const auto hidden = RelayScope::FromRelayId("");
    EXPECT_EQ(RelayScope::FromRelayId(std::nullopt), unscoped);
    EXPECT_EQ(RelayScope::FromRelayId("r1"), relay);
    EXPECT_EQ(hidden, RelayScope::HideAll());
    EXPECT_NE(hidden, unscoped);

    EXPECT_FALSE(unscoped.IsActive());
    EXPECT_TRUE(relay.IsActive());
    EXPECT_TRUE(hidden.IsActive());
    EXPECT_TRUE(hidden.HidesAll());
    EXPECT_EQ(relay.RelayId(), "r1");
    // Passing this nullopt back to FromRelayId would give the unscoped state, so a hidden scope
    // can't be rebuilt from its relay id.
    EXPECT_EQ(hidden.RelayId(), std::nullopt);

    for (const char* extension : {"relay:r1", "relay:r2", "abcdefghijklmnopabcdefghijklmnop", "relay:", ""}) {
        EXPECT_TRUE(unscoped.Allows(extension)) << extension;
        EXPECT_FALSE(hidden.Allows(extension)) << extension;
    }
    EXPECT_TRUE(relay.Allows("relay:r1"));
    // The match is on the whole string and case-sensitive: a longer or shorter id, a missing
    // prefix and a trailing space all fail.
    for (const char* extension : {"relay:r1x", "relay:R1", "relay:r", "r1", "xrelay:r1", "relay:r1 "}) {
        EXPECT_FALSE(relay.Allows(extension)) << extension;
    }
}

} // namespace
} // namespace Tovra::Bridge::Registry
