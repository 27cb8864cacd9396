// The link loops' decisions on the manual clock, with a dialer that answers from a script.

#include "support/RelayLoopWorld.hpp"

#include "Relay/LinkStrikes.hpp"

#include <gtest/gtest.h>

namespace Tovra::Bridge::Relay {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Decision = LinkStrikes::Decision;

// Checks when a link dials again after a failed or refused dial, and when it gives up on its
// target. The first two tests drive LinkStrikes directly: After turns a close code, its reason and
// the rejected state into a decision, while OnRefused counts refusals by time. The others run
// whole link loops in a RelayLoopWorld, whose dialer records its calls and takes its answers from
// Results in order; with none left, a dial counts as failed. A target is set up before Start, and
// DialSecondsOver moves the clock and returns the seconds of the dials made meanwhile.
TEST(LinkStrikesTest, DecisionTable) {
    struct Case {
        std::optional<int> Code;
        std::string Reason;
        bool Rejected;
        LinkStrikes::Verdict Expected;
    };
    // Codes 4529 and 4530 take their wait from the reason, in seconds. A number too large for an
    // integer and a text such as abc both give 3600 s. For the other rows the rejected flag alone
    // decides: Hold when set, BackOff when not.
    const Case cases[] = {
        {std::nullopt, "", false, {Decision::BackOff}},
        {std::nullopt, "", true, {Decision::Hold}},
        {4501, "", true, {Decision::Hold}},
        {4501, "", false, {Decision::BackOff}},
        {4504, "", false, {Decision::BackOff}},
        {4504, "", true, {Decision::Hold}},
        {4529, "600", false, {Decision::QuotaBlock, 600s}},
        {4529, "99999999999999999999", false, {Decision::QuotaBlock, 3600s}},
        {4530, "abc", true, {Decision::RetryAfter, 3600s}},
        {4530, "30", false, {Decision::RetryAfter, 30s}},
        {0, "", false, {Decision::BackOff}},
        {1000, "", true, {Decision::Hold}},
    };
    for (const auto& c : cases) {
        // After can clear the count, so each row starts from a fresh object.
        LinkStrikes strikes;
        EXPECT_EQ(strikes.After(c.Code, c.Reason, c.Rejected, {}), c.Expected)
            << c.Code.value_or(-1) << " " << c.Reason << " rejected=" << c.Rejected;
    }
}

TEST(LinkStrikesTest, StrikesCountOnlyApartFromEachOtherAndFromThePairing) {
    using T = LinkStrikes::SteadyTime;
    LinkStrikes strikes;
    EXPECT_FALSE(strikes.OnRefused(T(0s)));
    EXPECT_FALSE(strikes.OnRefused(T(10s))) << "10 s after a strike: the same strike";
    EXPECT_EQ(strikes.Count(), 1);
    // The minute runs from the last counted strike at 0 s, not from the ignored refusal at 10 s,
    // so 60 s counts. The strike at 120 s is the third, and the first to return true.
    EXPECT_FALSE(strikes.OnRefused(T(60s)));
    EXPECT_TRUE(strikes.OnRefused(T(120s)));

    LinkStrikes paired;
    paired.Paired(T(1000s));
    EXPECT_FALSE(paired.OnRefused(T(1299s)));
    EXPECT_EQ(paired.Count(), 0) << "no strike within 300 s of the pairing";
    // Exactly 300 s after the pairing a refusal counts again, while 299 s above didn't.
    EXPECT_FALSE(paired.OnRefused(T(1300s)));
    EXPECT_EQ(paired.Count(), 1);

    // 4504 keeps the count, any other code clears it.
    EXPECT_EQ(paired.After(4504, "", false, T(2000s)).What, Decision::BackOff);
    EXPECT_EQ(paired.Count(), 1);
    EXPECT_EQ(paired.After(4000, "", false, T(2000s)).What, Decision::BackOff);
    EXPECT_EQ(paired.Count(), 0);
}

TEST(RelayLinksTest, FailedDialsBackOffUpToAMinute) {
    RelayLoopWorld world;
    world.AddActiveTarget();
    world.Links->Start();
    // The waits double from 1 s to 32 s and then stop at 60 s instead of 64 s: 31 + 32 = 63, 63 +
    // 60 = 123.
    EXPECT_EQ(world.DialSecondsOver(190), (std::vector<long>{0, 1, 3, 7, 15, 31, 63, 123, 183}));
    const auto& call = world.Dialer->Calls.front();
    EXPECT_EQ(call.Kind, TunnelKind::Link);
    EXPECT_EQ(call.RelayUrl, RelayLoopWorld::RelayUrl);
    EXPECT_EQ(call.PskSize, 32u);
    EXPECT_EQ(call.Token.size(), 43u);
}

TEST(RelayLinksTest, ThreeRefusalsOfTheLinkTokenAMinuteApartRejectTheTarget) {
    RelayLoopWorld world;
    world.AddActiveTarget();
    for (int i = 0; i < 12; ++i) world.Dialer->Results.push_back(ScriptedDialer::Refused(4501));
    world.Links->Start();
    // Strikes at 0, 63 and 123 s (those between come within a minute of a strike); then an hour's hold.
    EXPECT_EQ(world.DialSecondsOver(3800), (std::vector<long>{0, 1, 3, 7, 15, 31, 63, 123, 3723}));
    EXPECT_EQ(world.State(), RelayTargetState::Rejected);
    EXPECT_EQ(world.Links->StrikesOf(std::string(RelayLoopWorld::RelayId)), 0) << "the third strike resets the count";
}

TEST(RelayLinksTest, RefusalsRightAfterAPairingThroughTheConnectorNeverCount) {
    RelayLoopWorld world;
    world.AddActiveTarget();
    for (int i = 0; i < 12; ++i) world.Dialer->Results.push_back(ScriptedDialer::Refused(4501));
    world.Links->Start();
    // The pairing time starts the 300 s in which refusals don't count, and the 250 s run below
    // stays inside it. Without it the same refusals would reject the target at 123 s.
    world.Links->Ensure(std::string(RelayLoopWorld::RelayId), world.Clock->Now());
    world.DialSecondsOver(250);
    EXPECT_EQ(world.State(), RelayTargetState::Active);
    EXPECT_EQ(world.Links->StrikesOf(std::string(RelayLoopWorld::RelayId)), 0);
}

TEST(RelayLinksTest, QuotaRefusalsBlockOrDelayTheNextDial) {
    struct Case {
        int Code;
        std::string Reason;
        long NextDial;
        bool Blocked;
    };
    const Case cases[] = {{4529, "600", 600, true}, {4530, "abc", 3600, false}, {4530, "5", 5, false}};
    for (const auto& c : cases) {
        RelayLoopWorld world;
        world.AddActiveTarget();
        world.Dialer->Results.push_back(ScriptedDialer::Refused(c.Code, c.Reason));
        world.Links->Start();
        // A dial at the very end of the interval is included, so a wait of 600 s gives 0 and 600.
        // By then the block has run out, and the next check finds none.
        EXPECT_EQ(world.DialSecondsOver(c.NextDial), (std::vector<long>{0, c.NextDial})) << c.Code << " " << c.Reason;
        EXPECT_EQ(world.Quota->RelayBlockedUntil(RelayLoopWorld::RelayId).has_value(), false);
        if (c.Blocked) {
            EXPECT_EQ(world.Dialer->Calls.size(), 2u);
        }
    }
}

TEST(RelayLinksTest, AQuotaBlockIsSeenWhileItLasts) {
    RelayLoopWorld world;
    world.AddActiveTarget();
    world.Dialer->Results.push_back(ScriptedDialer::Refused(4529, "600"));
    world.Links->Start();
    // Runs the first dial without moving the clock, so the block is still in force when it's read.
    RunUntilIdle(world.Io);
    EXPECT_EQ(world.Quota->RelayBlockedUntil(RelayLoopWorld::RelayId), world.Clock->UtcNow() + 600s);
}

TEST(RelayLinksTest, APendingTargetOrOneWithoutItsPairingIsNeverDialed) {
    RelayLoopWorld pending;
    pending.Targets->SetPending(RelayLoopWorld::RelayUrl, RelayLoopWorld::RelayId, pending.Clock->UtcNow());
    pending.Links->Start();
    EXPECT_TRUE(pending.DialSecondsOver(200).empty());
    EXPECT_EQ(pending.Links->LinkIds().size(), 1u) << "the link keeps looking";

    RelayLoopWorld unpaired;
    unpaired.AddActiveTarget();
    unpaired.Pairings->Remove(RelayLoopWorld::BrowserId);
    unpaired.Links->Start();
    EXPECT_TRUE(unpaired.DialSecondsOver(200).empty());
}

TEST(RelayLinksTest, ARejectedTargetIsDialedHourly) {
    RelayLoopWorld world;
    world.AddActiveTarget();
    const auto active = world.Targets->TryGet(RelayLoopWorld::RelayId).value();
    world.Targets->Replace(active, active.With(RelayTargetState::Rejected, active.BrowserId));
    // For a rejected target a 4501 refusal and a loss lead to the same hour's hold; the first dial
    // still comes at once.
    world.Dialer->Results = {ScriptedDialer::Refused(4501), ScriptedDialer::Lost()};
    world.Links->Start();
    EXPECT_EQ(world.DialSecondsOver(7200), (std::vector<long>{0, 3600, 7200}));
}

TEST(RelayLinksTest, RemovingTheTargetEndsItsLink) {
    RelayLoopWorld world;
    world.AddActiveTarget();
    world.Links->Start();
    // Makes the first dial and leaves the loop waiting to retry, so the removal has to end a link
    // in mid-wait.
    RunUntilIdle(world.Io);
    ASSERT_EQ(world.Links->LinkIds().size(), 1u);
    world.Targets->Remove(RelayLoopWorld::RelayId);
    EXPECT_TRUE(world.DialSecondsOver(120).empty());
    EXPECT_TRUE(world.Links->LinkIds().empty());
}

TEST(RelayLinksTest, InHostedModeTheThirdStrikeRemovesTheTargetAndItsPairing) {
    RelayLoopWorld world(/*hosted=*/true);
    world.AddActiveTarget();
    for (int i = 0; i < 12; ++i) world.Dialer->Results.push_back(ScriptedDialer::Refused(4501));
    world.Links->Start();
    world.DialSecondsOver(200);
    EXPECT_FALSE(world.Targets->TryGet(RelayLoopWorld::RelayId));
    EXPECT_FALSE(world.Pairings->Contains(RelayLoopWorld::BrowserId));
    EXPECT_TRUE(world.Links->LinkIds().empty());
    // The dials at 0, 1, 3, 7, 15, 31, 63 and 123 s; the last is the third strike, after which
    // none follows.
    EXPECT_EQ(world.Dialer->Calls.size(), 8u);
}

TEST(RelayLinksTest, NothingRunsBeforeStartOrAfterDispose) {
    RelayLoopWorld world;
    world.AddActiveTarget();
    world.Links->Ensure(std::string(RelayLoopWorld::RelayId));
    RunUntilIdle(world.Io);
    EXPECT_TRUE(world.Dialer->Calls.empty());
    world.Links->Start();
    RunUntilIdle(world.Io);
    world.Links->Dispose();
    EXPECT_EQ(world.DialSecondsOver(120).size(), 0u);
    world.Links->Ensure(std::string(RelayLoopWorld::RelayId));
    EXPECT_TRUE(world.Links->LinkIds().empty());
}

} // namespace
} // namespace Tovra::Bridge::Relay
