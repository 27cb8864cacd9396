// The extension session's decisions without a socket: which kinds each state takes, the close code
// for every way a session goes wrong, the handshake rules and the time-outs.

#include "Extension/SessionMachine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace Tovra::Bridge::Extension {
namespace {

using namespace std::chrono_literals;
using SteadyTime = SessionMachine::SteadyTime;
using Code = std::optional<std::uint16_t>;

// The time-outs are 10 s for the handshake, 60 s for silence and 120 s for pairing. They all
// differ, so a watchdog result shows which one applied; the two byte limits differ for the same
// reason.
const SessionMachine::Limits TestLimits{10s, 60s, 120s, 1 << 20, 1 << 24};
// The zero point of the steady time; the tests write each later moment as an offset from it.
const SteadyTime Start{};

// Facts that pass every check. The tests that need a refusal spell out their own facts instead.
const HelloFacts GoodHello{.ProtocolSupported = true, .Paired = true, .NonceFresh = true};
const AuthFacts GoodAuth{.ProofValid = true, .Nonce = NonceUse::Fresh};

// A machine brought to `state` along its road, all at the start time.
SessionMachine machineIn(SessionState state) {
    SessionMachine machine(TestLimits, Start);
    // Two roads leave New: hello, auth and register lead to Ready, while a pair hello and a stored
    // confirmation lead to Paired. States on the same road share a case, and the inner conditions
    // stop the walk at the one asked for.
    switch (state) {
    case SessionState::New:
        break;
    case SessionState::Challenged:
    case SessionState::Authenticated:
    case SessionState::Ready:
        EXPECT_EQ(machine.OnHello(14, GoodHello), std::nullopt);
        if (state != SessionState::Challenged) {
            EXPECT_EQ(machine.OnAuth(GoodAuth), std::nullopt);
        }
        if (state == SessionState::Ready) {
            EXPECT_EQ(machine.OnRegister(true), std::nullopt);
        }
        break;
    case SessionState::Pairing:
    case SessionState::Paired:
        EXPECT_EQ(machine.OnPairHello(GoodHello, Start), std::nullopt);
        if (state == SessionState::Paired) {
            EXPECT_EQ(machine.OnConfirm(Pairing::ConfirmResult::Stored), std::nullopt);
        }
        break;
    }
    // Checks the helper itself, so that a road that ends in the wrong state is reported here and
    // not only as a puzzling failure in the test that called it.
    EXPECT_EQ(machine.State(), state);
    return machine;
}

TEST(SessionMachineTest, EachStateTakesItsOwnKindsAndClosesWith4004OnAnyOther) {
    using S = SessionState;
    // The one decision expected for every kind that a state does not take, whether the kind is
    // known elsewhere or not.
    const auto violation = Decision::Close(CloseCode::ProtocolViolation);
    struct Case {
        S State;
        const char* Kind;
        Decision Expected;
    };
    // The rows pair a state with kinds of its own and with kinds that belong earlier, later or to
    // the other road. For example, AUTH is taken in Challenged but is a violation both before it
    // in New and after it in Authenticated.
    const Case cases[] = {
        {S::New, "PING", {Step::Pong}},
        {S::New, "HELLO", {Step::Hello}},
        {S::New, "PAIR_HELLO", {Step::PairHello}},
        {S::New, "AUTH", violation},
        {S::New, "REGISTER_BROWSER", violation},
        {S::New, "TEXT_RESULT", violation},
        {S::Challenged, "PING", {Step::Pong}},
        {S::Challenged, "AUTH", {Step::Auth}},
        {S::Challenged, "HELLO", violation},
        {S::Challenged, "REGISTER_BROWSER", violation},
        {S::Authenticated, "REGISTER_BROWSER", {Step::Register}},
        {S::Authenticated, "AUTH", violation},
        {S::Authenticated, "PAGE_UPSERT", violation},
        {S::Pairing, "PAIR_CONFIRM", {Step::PairConfirm}},
        {S::Pairing, "PAIR_MISMATCH", {Step::PairMismatch}},
        {S::Pairing, "HELLO", violation},
        {S::Paired, "PING", {Step::Pong}},
        {S::Paired, "PAIR_CONFIRM", violation},
        {S::Ready, "PAGE_UPSERT", {Step::PageUpsert}},
        {S::Ready, "PAGE_REMOVED", {Step::PageRemoved}},
        {S::Ready, "TEXT_RESULT", {Step::Answer}},
        {S::Ready, "LOCATE_RESULT", {Step::Answer}},
        {S::Ready, "COMMAND_ERROR", {Step::Answer}},
        {S::Ready, "REC_SAVE", {Step::SaveRecording}},
        {S::Ready, "HELLO", violation},
        {S::Ready, "CMD_GET_TEXT", violation},
        {S::Ready, "PONG", violation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Kind) + " in state " + std::to_string(static_cast<int>(c.State)));
        // Each row gets a new machine, so no routing decision can influence the next. The second
        // argument says whether the session's protocol has REC_SAVE; it is true here so that the
        // REC_SAVE row is routed.
        EXPECT_EQ(machineIn(c.State).Route(c.Kind, true), c.Expected);
    }
    // REC_SAVE only where the session's protocol has it.
    EXPECT_EQ(machineIn(S::Ready).Route("REC_SAVE", false), violation);
}

TEST(SessionMachineTest, FramesAreReadAsTheCloseCodeTableSays) {
    struct Case {
        const char* Name;
        FrameKind Frame;
        bool Closing;
        Decision Expected;
    };
    // The same frame means different things before and after a close of ours. A received close is
    // answered in the first case and ends the session in the second; unwanted messages stop
    // mattering, but a framing violation still aborts.
    const Case cases[] = {
        {"text", FrameKind::Text, false, {Step::Parse}},
        {"too big", FrameKind::TooBig, false, Decision::Close(CloseCode::MessageTooBig)},
        {"binary or bad UTF-8", FrameKind::NotText, false, Decision::Close(CloseCode::ProtocolViolation)},
        {"the extension's close", FrameKind::CloseReceived, false, {Step::AnswerClose, CloseCode::Normal}},
        {"a framing violation", FrameKind::Violation, false, {Step::Abort}},
        {"the end", FrameKind::Ended, false, {Step::Stop}},
        {"text while closing", FrameKind::Text, true, {Step::Nothing}},
        {"too big while closing", FrameKind::TooBig, true, {Step::Nothing}},
        {"not text while closing", FrameKind::NotText, true, {Step::Nothing}},
        {"the close answering ours", FrameKind::CloseReceived, true, {Step::Stop}},
        {"a violation while closing", FrameKind::Violation, true, {Step::Abort}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto machine = machineIn(SessionState::Ready);
        if (c.Closing) {
            // StartClose returns true only for the close that takes effect, so the row really runs
            // on a closing machine.
            ASSERT_TRUE(machine.StartClose(CloseCode::GoingAway));
        }
        // The last argument is the code carried by a received close. The rows with other frames
        // pass it too, and their expected decisions do not depend on it.
        EXPECT_EQ(machine.OnFrame(c.Frame, Start, 1000), c.Expected);
    }
    EXPECT_EQ(SessionMachine::OnUnreadable(), Decision::Close(CloseCode::ProtocolViolation));
}

TEST(SessionMachineTest, AnsweringTheExtensionsCloseIsTheOnlyCloseAndKeepsItsCode) {
    auto machine = machineIn(SessionState::Ready);
    // 4321 is a code the daemon does not choose itself, so finding it in CloseReceived shows that
    // the extension's value was kept.
    EXPECT_EQ(machine.OnFrame(FrameKind::CloseReceived, Start, 4321).Do, Step::AnswerClose);
    EXPECT_EQ(machine.CloseReceived(), Code(4321));
    EXPECT_TRUE(machine.Closing());
    // Answering already counts as closing, so a later close of our own is refused and leaves no
    // sent code behind.
    EXPECT_FALSE(machine.StartClose(CloseCode::GoingAway));
    EXPECT_EQ(machine.CloseSent(), std::nullopt) << "the answer is not a close of ours";

    // The opposite order: our close goes first. The second StartClose must not replace the first
    // code, and the extension's answer ends the session; as it carries no code, CloseReceived
    // stays empty.
    auto closing = machineIn(SessionState::New);
    EXPECT_TRUE(closing.StartClose(CloseCode::HandshakeTimedOut));
    EXPECT_FALSE(closing.StartClose(CloseCode::GoingAway));
    EXPECT_EQ(closing.CloseSent(), Code(CloseCode::HandshakeTimedOut));
    EXPECT_EQ(closing.OnFrame(FrameKind::CloseReceived, Start, std::nullopt).Do, Step::Stop);
    EXPECT_EQ(closing.CloseReceived(), std::nullopt);
}

TEST(SessionMachineTest, TheHandshakeAllowsSmallMessagesOnlyAndAFullGateTurnsAway) {
    // Until the extension has authenticated, a message may only be as large as the handshake
    // needs. The larger limit starts with Authenticated, not with Ready, because the registration
    // is already read under it.
    EXPECT_EQ(machineIn(SessionState::New).ReadLimit(), SessionMachine::HandshakeMessageLimit);
    EXPECT_EQ(machineIn(SessionState::Challenged).ReadLimit(), SessionMachine::HandshakeMessageLimit);
    EXPECT_EQ(machineIn(SessionState::Pairing).ReadLimit(), SessionMachine::HandshakeMessageLimit);
    EXPECT_EQ(machineIn(SessionState::Authenticated).ReadLimit(), TestLimits.MaxMessageBytes);
    EXPECT_EQ(machineIn(SessionState::Ready).ReadLimit(), TestLimits.MaxMessageBytes);
    // What the session may hold for the extension follows the same line.
    for (const auto state : {SessionState::New, SessionState::Challenged, SessionState::Pairing, SessionState::Paired}) {
        EXPECT_EQ(machineIn(state).HeldLimit(), SessionMachine::HandshakeMessageLimit);
    }
    EXPECT_EQ(machineIn(SessionState::Authenticated).HeldLimit(), TestLimits.MaxHeldBytes);
    EXPECT_EQ(machineIn(SessionState::Ready).HeldLimit(), TestLimits.MaxHeldBytes);

    // The machine is const: OnStart only decides whether the session may begin and changes no
    // state. True lets it go on, and false turns it away with a code that invites another try.
    const SessionMachine machine(TestLimits, Start);
    EXPECT_EQ(machine.OnStart(true), std::nullopt);
    EXPECT_EQ(machine.OnStart(false), Code(CloseCode::TryAgainLater));
}

TEST(SessionMachineTest, HelloChecksVersionThenPairingThenNonce) {
    struct Case {
        HelloFacts Facts;
        std::optional<Decision> Expected;
    };
    // Rows with several bad facts fix the order of the checks. With all three bad the version
    // decides, and with pairing and nonce bad the missing pairing decides; FailAuth appears only
    // when the nonce alone is bad.
    const Case cases[] = {
        {{false, true, true}, Decision::Close(CloseCode::UnsupportedProtocol)},
        {{false, false, false}, Decision::Close(CloseCode::UnsupportedProtocol)},
        {{true, false, true}, Decision::Close(CloseCode::NotPaired)},
        {{true, false, false}, Decision::Close(CloseCode::NotPaired)},
        {{true, true, false}, Decision{Step::FailAuth}},
        {{true, true, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Facts.ProtocolSupported << c.Facts.Paired << c.Facts.NonceFresh);
        SessionMachine machine(TestLimits, Start);
        EXPECT_EQ(machine.OnHello(14, c.Facts), c.Expected);
        // Expected is tested for having a value: any decision means a refusal. A refused hello
        // must leave the machine in New with protocol 0, while an accepted one stores the 14 it
        // was given.
        EXPECT_EQ(machine.State(), c.Expected ? SessionState::New : SessionState::Challenged);
        EXPECT_EQ(machine.Protocol(), c.Expected ? 0 : 14);
    }
}

TEST(SessionMachineTest, PairHelloNeedsNoPairingButAFreshNonceAndTheCoordinatorsPlace) {
    struct Case {
        HelloFacts Facts;
        std::optional<Decision> Expected;
    };
    // Paired is false in every row, the accepted one included, since an extension that pairs has
    // no pairing yet. Version still comes before nonce.
    const Case cases[] = {
        {{false, false, true}, Decision::Close(CloseCode::UnsupportedProtocol)},
        {{true, false, false}, Decision{Step::FailAuth}},
        {{true, false, true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SessionMachine machine(TestLimits, Start);
        EXPECT_EQ(machine.OnPairHello(c.Facts, Start), c.Expected);
        EXPECT_EQ(machine.State(), c.Expected ? SessionState::New : SessionState::Pairing);
        EXPECT_EQ(machine.Protocol(), 0) << "a pairing session claims no protocol";
    }
    // OnJoin and OnMismatch are static, so their answers rest on the argument alone and not on the
    // state of a session.
    EXPECT_EQ(SessionMachine::OnJoin(false), Decision::Close(CloseCode::TryAgainLater));
    EXPECT_EQ(SessionMachine::OnJoin(true), std::nullopt);
    EXPECT_EQ(SessionMachine::OnMismatch(false), Decision::Close(CloseCode::ProtocolViolation));
    EXPECT_EQ(SessionMachine::OnMismatch(true), std::nullopt);

    struct Confirm {
        Pairing::ConfirmResult Result;
        std::optional<Decision> Expected;
        SessionState After;
    };
    // Only Stored moves the session on to Paired. Answered needs no decision but leaves it in
    // Pairing, and NoProof asks for a close without changing the state.
    const Confirm confirms[] = {
        {Pairing::ConfirmResult::NoProof, Decision::Close(CloseCode::ProtocolViolation), SessionState::Pairing},
        {Pairing::ConfirmResult::Answered, std::nullopt, SessionState::Pairing},
        {Pairing::ConfirmResult::Stored, std::nullopt, SessionState::Paired},
    };
    for (const auto& c : confirms) {
        auto machine = machineIn(SessionState::Pairing);
        EXPECT_EQ(machine.OnConfirm(c.Result), c.Expected);
        EXPECT_EQ(machine.State(), c.After);
    }
}

TEST(SessionMachineTest, AuthNeedsTheProofAndANonceNeverSeenAndRegistrationTheSamePairing) {
    struct Case {
        AuthFacts Facts;
        std::optional<Decision> Expected;
    };
    // A full nonce cache is not treated as a failed proof: the extension is told to try again
    // later, whereas a bad proof or a replayed nonce leads to FailAuth.
    const Case cases[] = {
        {{false, NonceUse::Fresh}, Decision{Step::FailAuth}},
        {{true, NonceUse::Replayed}, Decision{Step::FailAuth}},
        {{true, NonceUse::Full}, Decision::Close(CloseCode::TryAgainLater)},
        {{true, NonceUse::Fresh}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto machine = machineIn(SessionState::Challenged);
        EXPECT_EQ(machine.OnAuth(c.Facts), c.Expected);
        // A refusal leaves the machine in Challenged, so Authenticated is reached only with both a
        // valid proof and a fresh nonce.
        EXPECT_EQ(machine.State(), c.Expected ? SessionState::Challenged : SessionState::Authenticated);
    }

    // False stands for a pairing that changed between the proof and the registration. The session
    // is then closed as not authenticated and never becomes Ready.
    auto changed = machineIn(SessionState::Authenticated);
    EXPECT_EQ(changed.OnRegister(false), Decision::Close(CloseCode::AuthFailed));
    EXPECT_EQ(changed.State(), SessionState::Authenticated);
    auto same = machineIn(SessionState::Authenticated);
    EXPECT_EQ(same.OnRegister(true), std::nullopt);
    EXPECT_EQ(same.State(), SessionState::Ready);
}

TEST(SessionMachineTest, TheWatchdogClosesAHandshakeAPairingAndAnIdleSessionInTime) {
    using S = SessionState;
    struct Case {
        const char* Name;
        S State;
        std::chrono::nanoseconds LastMessageAt; // after the start
        std::chrono::nanoseconds Now;           // after the start
        Code Expected;
    };
    // Handshake and pairing are timed from the start, and messages do not extend them: a
    // challenged session that spoke at 5 s still ends at 10 s, and a pairing that spoke at 100 s
    // ends at 120 s. A ready session is timed from its last message, so one at 100 s allows
    // silence until 160 s. Reaching the limit exactly is already too late, as the rows with 1 ns
    // less show.
    const Case cases[] = {
        {"handshake in time", S::New, 0s, 10s - 1ns, std::nullopt},
        {"handshake too slow", S::New, 0s, 10s, CloseCode::HandshakeTimedOut},
        {"challenged too slow", S::Challenged, 5s, 10s, CloseCode::HandshakeTimedOut},
        {"authenticated is past the handshake", S::Authenticated, 5s, 30s, std::nullopt},
        {"pairing in time", S::Pairing, 100s, 120s - 1ns, std::nullopt},
        {"pairing too slow", S::Pairing, 100s, 120s, CloseCode::HandshakeTimedOut},
        {"paired too slow", S::Paired, 100s, 120s, CloseCode::HandshakeTimedOut},
        {"ready and talking", S::Ready, 100s, 159s, std::nullopt},
        {"ready and silent", S::Ready, 100s, 160s, CloseCode::IdleTimedOut},
        {"silent since the start", S::Ready, 0s, 60s, CloseCode::IdleTimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto machine = machineIn(c.State);
        // Zero means that no message arrived, so the machine keeps the start as its last activity.
        if (c.LastMessageAt > 0s) {
            ASSERT_EQ(machine.OnFrame(FrameKind::Text, Start + c.LastMessageAt).Do, Step::Parse);
        }
        // OnTick only names the code and does not start the close itself, which is why StartClose
        // still succeeds below.
        EXPECT_EQ(machine.OnTick(Start + c.Now), c.Expected);
        // A session that is closing already is left to its close.
        ASSERT_TRUE(machine.StartClose(CloseCode::GoingAway));
        EXPECT_EQ(machine.OnTick(Start + c.Now), std::nullopt);
    }

    // Frames that are no message do not count as activity.
    auto machine = machineIn(SessionState::Ready);
    // The decision to close is not carried out here, so the machine is not closing yet and the
    // watchdog stays active. Had the frame at 30 s counted as activity, the idle time-out would
    // come at 90 s instead of 60 s.
    EXPECT_EQ(machine.OnFrame(FrameKind::NotText, Start + 30s), Decision::Close(CloseCode::ProtocolViolation));
    EXPECT_EQ(machine.OnTick(Start + 60s), Code(CloseCode::IdleTimedOut));
}

TEST(SessionMachineTest, TheWatchdogLooksTenTimesPerShortestTimeOutWithinBounds) {
    // The shortest time-out is divided by ten: 10 s gives 1 s and 2 s gives 200 ms. For 1 ms the
    // tenth would be 0.1 ms, so the lower bound of 10 ms applies.
    EXPECT_EQ(SessionMachine::WatchdogPeriod(TestLimits), 1s);
    EXPECT_EQ(SessionMachine::WatchdogPeriod({2s, 60s, 120s, 0}), 200ms);
    EXPECT_EQ(SessionMachine::WatchdogPeriod({1ms, 60s, 120s, 0}), 10ms);
}

} // namespace
} // namespace Tovra::Bridge::Extension
