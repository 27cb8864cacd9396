// The relay connector's attempts on the manual clock, with a scripted dialer and pair codes whose
// outcome the test decides.

#include "support/RelayLoopWorld.hpp"

#include "Async/AsyncResult.hpp"
#include "Async/Cancelled.hpp"
#include "Relay/RelayConnector.hpp"

#include <gtest/gtest.h>

#include <map>

namespace Tovra::Bridge::Relay {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Pairing::PairOutcome;

constexpr std::string_view CodeA = "AAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view CodeB = "BBBBBBBBBBBBBBBBBBBBBBBBBB";

Protocol::ConnectionCode codeOf(std::string_view pairCode) {
    return *Protocol::ConnectionCode::TryParse(
        "tovra-relay+ws://127.0.0.1:9/" + std::string(RelayLoopWorld::RelayId) + "#" + std::string(pairCode), false);
}

// Joins the relay loop fixture to a connector whose pair codes are fakes. Submit leaves the
// connector waiting on the code's entry in Outcomes; a test, or Withdraw, then sets that entry,
// and the attempt goes on once the io loop is run.
struct ConnectorWorld : RelayLoopWorld {
    ConnectorWorld() {
        RelayConnector::PairCodes codes;
        // Outcomes[code] creates the entry on first use, and a std::map keeps its entries in place
        // as others are added, so a wait on one code isn't disturbed by a second.
        codes.Submit = [this](std::string code, std::string extensionId) {
            Submitted.push_back(code + " " + extensionId);
            return Outcomes[code].WaitAsync();
        };
        codes.Withdraw = [this](const std::string& code, const std::string&) {
            Outcomes[code].TrySet(PairOutcome::TimedOut{});
        };
        Connector = std::make_shared<RelayConnector>(Services, Links, std::move(codes));
    }
    // The callbacks hold this, so the attempts must be stopped and the loop drained while Outcomes
    // and Submitted still exist.
    ~ConnectorWorld() {
        Connector->Dispose();
        RunUntilIdle(Io);
    }

    // Runs the loop until idle before returning, so the caller can check dials and targets
    // straight away, even while the outcome is still open.
    std::shared_ptr<Spawned<PairOutcome>> Connect(std::string_view pairCode) {
        auto spawned = Spawn(Io, Connector->ConnectAsync(codeOf(pairCode)));
        RunUntilIdle(Io);
        return spawned;
    }

    // Pairs BrowserId through the relay the way the coordinator would, and completes the code.
    void Pair(std::string_view pairCode) {
        // The pairing is stored before the outcome is set, so it is already there when the waiting
        // attempt resumes.
        const std::vector<std::uint8_t> secret(32, 9);
        Pairings->TryAdd(
            BrowserId, secret, "relay:" + std::string(RelayId), Clock->UtcNow(),
            [](std::optional<std::string_view>) { return true; }, false);
        Outcomes[std::string(pairCode)].TrySet(PairOutcome::Paired{std::string(BrowserId), "ABCD-EF01"});
        RunUntilIdle(Io);
    }

    std::map<std::string, Async::AsyncResult<PairOutcome>> Outcomes;
    std::vector<std::string> Submitted;
    std::shared_ptr<RelayConnector> Connector;
};

TEST(RelayConnectorTest, ConnectsWaitForStartAndStopAtTheDaemonsStop) {
    ConnectorWorld world;
    auto early = world.Connect(CodeA);
    EXPECT_FALSE(early->Done) << "waits for the end of start-up";
    EXPECT_TRUE(world.Dialer->Calls.empty());
    world.Connector->MarkStarted();
    RunUntilIdle(world.Io);
    EXPECT_EQ(world.Dialer->Calls.size(), 1u);
    EXPECT_EQ(world.Submitted,
              std::vector<std::string>{std::string(CodeA) + " relay:" + std::string(RelayLoopWorld::RelayId)});
    // Dispose ends the waiting caller with TimedOut but leaves the stored target, unlike a
    // cancelled caller, whose pending target is removed. A connect made afterwards ends the same
    // way.
    world.Connector->Dispose();
    RunUntilIdle(world.Io);
    ASSERT_TRUE(early->Done);
    EXPECT_EQ(*early->Value, PairOutcome(PairOutcome::TimedOut{}));
    EXPECT_TRUE(world.Targets->TryGet(RelayLoopWorld::RelayId)) << "a stopping daemon settles nothing";
    auto late = world.Connect(CodeA);
    ASSERT_TRUE(late->Done);
    EXPECT_EQ(*late->Value, PairOutcome(PairOutcome::TimedOut{}));
}

TEST(RelayConnectorTest, TheSameCodeJoinsAndAPairingSettlesTheTargetActive) {
    ConnectorWorld world;
    world.Links->Start();
    world.Connector->MarkStarted();
    auto first = world.Connect(CodeA);
    // The same code while the first attempt is still open shares that attempt and its outcome; a
    // different code would withdraw it.
    auto second = world.Connect(CodeA);
    EXPECT_EQ(world.Dialer->Calls.size(), 1u) << "one attempt, one dial";
    EXPECT_EQ(world.Dialer->Calls[0].Kind, TunnelKind::Pair);
    EXPECT_EQ(world.Dialer->Calls[0].PskSize, 26u);
    EXPECT_EQ(world.Targets->TryGet(RelayLoopWorld::RelayId)->State, RelayTargetState::Pending);
    world.Pair(CodeA);
    ASSERT_TRUE(first->Done && second->Done);
    EXPECT_EQ(*first->Value, *second->Value);
    ASSERT_TRUE(first->Value->AsPaired());
    const auto target = world.Targets->TryGet(RelayLoopWorld::RelayId);
    EXPECT_EQ(target->State, RelayTargetState::Active);
    EXPECT_EQ(target->BrowserId, RelayLoopWorld::BrowserId);
    EXPECT_EQ(world.Links->LinkIds(), std::vector<std::string>{std::string(RelayLoopWorld::RelayId)});
    EXPECT_EQ(world.Links->StrikesOf(std::string(RelayLoopWorld::RelayId)), 0);
}

TEST(RelayConnectorTest, ANewCodeWithdrawsTheOldOneWhichRestoresTheTargetItFound) {
    ConnectorWorld world;
    world.AddActiveTarget();
    // Taken before any attempt, because connecting turns the target pending; this is what must be
    // back after the rejection.
    const auto before = world.Targets->TryGet(RelayLoopWorld::RelayId);
    world.Connector->MarkStarted();
    auto first = world.Connect(CodeA);
    // CodeB names the same relay, so CodeA is withdrawn and its caller gets TimedOut. CodeA's
    // attempt has to put the active target back before CodeB's starts from it; otherwise the later
    // rejection would restore a pending one.
    auto second = world.Connect(CodeB);
    ASSERT_TRUE(first->Done);
    EXPECT_EQ(*first->Value, PairOutcome(PairOutcome::TimedOut{}));
    EXPECT_FALSE(second->Done);
    EXPECT_EQ(world.Targets->TryGet(RelayLoopWorld::RelayId)->State, RelayTargetState::Pending) << "the second's";
    world.Outcomes[std::string(CodeB)].TrySet(PairOutcome::Rejected{});
    RunUntilIdle(world.Io);
    ASSERT_TRUE(second->Done);
    EXPECT_EQ(*second->Value, PairOutcome(PairOutcome::Rejected{}));
    const auto after = world.Targets->TryGet(RelayLoopWorld::RelayId);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->State, before->State);
    EXPECT_EQ(after->BrowserId, before->BrowserId);
}

TEST(RelayConnectorTest, QuotaRefusalsStretchTheWaitUpToTheCodesLifetime) {
    struct Case {
        std::string Reason;
        std::vector<long> Dials;
    };
    // The numbers are dial times in seconds. A wait is the larger of the relay's figure and the
    // connector's own 1, 2, 4, 8, 10: with 2 the gaps are 2, 2, 4, 8, 10, and with the unreadable
    // x2 they are 1, 2, 4, 8, 10. A figure of 999, or one with far too many digits, is cut to 300.
    const Case cases[] = {
        {"999", {0, 300, 600}},
        {"99999999999999999999", {0, 300, 600}},
        {"2", {0, 2, 4, 8, 16, 26}},
        {"x2", {0, 1, 3, 7, 15, 25}},
    };
    for (const auto& c : cases) {
        ConnectorWorld world;
        world.Connector->MarkStarted();
        for (int i = 0; i < 10; ++i) world.Dialer->Results.push_back(ScriptedDialer::Refused(4529, c.Reason));
        const auto connecting = Spawn(world.Io, world.Connector->ConnectAsync(codeOf(CodeA)));
        EXPECT_EQ(world.DialSecondsOver(c.Dials.back()), c.Dials) << c.Reason;
    }
    // Code 4501 ignores the figure and keeps the 1 s wait, while 4530 takes 20 over 4 and keeps 4
    // when the text is empty.
    EXPECT_EQ(RelayConnector::WaitAfterRefusal(4501, "999", 1s, 300s), 1s);
    EXPECT_EQ(RelayConnector::WaitAfterRefusal(4530, "", 4s, 300s), 4s);
    EXPECT_EQ(RelayConnector::WaitAfterRefusal(4530, "20", 4s, 300s), 20s);
}

TEST(RelayConnectorTest, ACallerWhoGoesAwayWithdrawsTheAttempt) {
    ConnectorWorld world;
    world.Connector->MarkStarted();
    auto waiting = Spawn(world.Io, world.Connector->ConnectAsync(codeOf(CodeA)));
    RunUntilIdle(world.Io);
    // Cancelling ends the wait with an error, not a TimedOut outcome. No target existed before, so
    // there is none to restore and the pending one goes.
    waiting->Cancel();
    RunUntilIdle(world.Io);
    ASSERT_TRUE(waiting->Done);
    EXPECT_TRUE(Async::IsCancelled(waiting->Error));
    EXPECT_FALSE(world.Targets->TryGet(RelayLoopWorld::RelayId)) << "the pending target it made is gone";
}

} // namespace
} // namespace Tovra::Bridge::Relay
