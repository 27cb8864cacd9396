/*
 * Drives the pairing coordinator through fake extension sessions, with a manual clock and an event
 * loop that the tests run by hand. Codes come in through SubmitAsync and sessions through TryJoin;
 * when a code fits a waiting session, the coordinator sends it a proof, and the session answers
 * through OnConfirm or OnMismatch. The harness runs the loop until idle after each submit, join or
 * clock step, so queued messages and finished outcomes are visible when a test checks them. Direct
 * calls to the coordinator need an explicit Run before their messages or outcomes are checked.
 * Results are read from the fake peer's message log, the submitter's outcome, the pairing store
 * and the recorded hook calls.
 */
#include "Pairing/PairingCoordinator.hpp"

#include "Pairing/BridgeIdentity.hpp"
#include "Pairing/PairingStore.hpp"
#include "Platform/ManualClock.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Async/Cancelled.hpp"
#include "support/AsyncTestSupport.hpp"
#include "support/ScriptedExtension.hpp"
#include "support/TempFolder.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace Tovra::Bridge::Pairing {
namespace {

using namespace std::chrono_literals;
using Protocol::AuthCrypto;
using Testing::ScriptedExtension;
using Testing::Spawned;

constexpr std::string_view LocalExt = "abcdefghijklmnopabcdefghijklmnop";
// The relay: prefix marks a session that comes through a relay; the replacement test below looks
// for it to choose the source of its code.
constexpr std::string_view CoordinatorRelayX = "relay:AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view RelayY = "relay:BBBBBBBBBBBBBBBBBBBBBB";

// Gives a valid code of 26 equal capital letters, so codeOf(0) is all A and codeOf(2) all C. Keep
// i within 0 to 25, as larger values leave the alphabet.
std::string codeOf(int i) { return std::string(26, static_cast<char>('A' + i)); }

// An extension session as the coordinator sees it: what it was sent and how it was closed.
class FakePeer final : public IPairPeer {
public:
    explicit FakePeer(std::string_view extensionId, int failSends = 0)
        : id_(Registry::NewConnectionId()), extensionId_(extensionId), failSends_(failSends) {
        for (std::size_t i = 0; i < nonce_.size(); ++i) {
            // Gives each peer its own nonce: with a counter of 1 the bytes run 1, 4, 7 and so on,
            // and the next peer starts at 2. The cast wraps values past 255, and the counter wraps
            // as well, so nonces repeat after 256 peers.
            nonce_[i] = static_cast<std::uint8_t>(counter_ + 3 * i);
        }
        ++counter_;
    }

    Commands::SendResult Send(const Protocol::IMessage& message) override {
        std::lock_guard lock(mutex_);
        // Refuses the first failSends messages and then accepts the rest. A refused message is not
        // logged, so TakeKinds and Last never show it.
        if (failSends_ > 0) {
            --failSends_;
            return std::unexpected(Commands::SendRefused{"refusing to send"});
        }
        sent_.push_back(message);
        return {};
    }
    void Close(std::uint16_t code) override {
        std::lock_guard lock(mutex_);
        closes_.push_back(code);
    }
    const Registry::ConnectionId& ConnectionId() const noexcept override { return id_; }
    std::string ExtensionId() const override { return extensionId_; }

    // The messages sent since the last call, by kind.
    std::vector<std::string> TakeKinds() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> kinds;
        // Starts at the first message not yet reported. The log itself is kept, so Last still
        // works after the kinds have been taken.
        for (auto it = sent_.begin() + static_cast<std::ptrdiff_t>(taken_); it != sent_.end(); ++it) {
            kinds.emplace_back(Protocol::TypeOf(*it));
        }
        taken_ = sent_.size();
        return kinds;
    }
    template <class T>
    T Last() {
        std::lock_guard lock(mutex_);
        // Looks only at the newest message, whether or not TakeKinds has reported it, and throws
        // if it is of another kind instead of searching further back.
        if (sent_.empty() || !std::holds_alternative<T>(sent_.back())) {
            throw std::runtime_error("the last message is not the expected kind");
        }
        return std::get<T>(sent_.back());
    }
    std::vector<std::uint16_t> Closes() {
        std::lock_guard lock(mutex_);
        return closes_;
    }

    const IPairingCoordinator::Nonce& ExtNonce() const { return nonce_; }
    std::string ExtNonceText() const { return AuthCrypto::EncodeBase64Url(nonce_); }

    // The extension's answer to the last PAIR_PROOF, by the code it holds (computed by the scripted
    // extension's own HMAC, not the daemon's): a confirmation proof, or nothing for a mismatch.
    std::optional<std::string> AnswerFor(std::string_view code) {
        // Last takes the lock itself, so this method must not hold it: the mutex is not recursive.
        const auto offer = Last<Protocol::PairProof>();
        // Recomputes the bridge's proof from the held code and both nonces. A difference means
        // that the daemon offered some other code, which a real extension would report as a
        // mismatch.
        if (offer.Proof != ScriptedExtension::PairBridgeProof(code, ExtNonceText(), offer.BridgeNonce)) {
            return std::nullopt;
        }
        return ScriptedExtension::PairExtProof(code, ExtNonceText(), offer.BridgeNonce);
    }

private:
    // Shared by all peers in the process and not guarded by the mutex, so peers should be created
    // on one thread.
    static inline std::uint8_t counter_ = 1;
    Registry::ConnectionId id_;
    std::string extensionId_;
    IPairingCoordinator::Nonce nonce_{};
    std::mutex mutex_;
    int failSends_;
    std::vector<Protocol::IMessage> sent_;
    // Number of messages in sent_ already reported by TakeKinds; it never exceeds the size of the
    // log.
    std::size_t taken_ = 0;
    std::vector<std::uint16_t> closes_;
};

struct CoordinatorHarness {
    explicit CoordinatorHarness(const std::function<void(Config::BridgeOptions&)>& tweak = {}) {
        auto options = std::make_shared<Config::BridgeOptions>();
        options->DataDir = data.Path();
        // Runs before the coordinator is created, so changed limits are in place from the start.
        if (tweak) {
            tweak(*options);
        }
        store = PairingStore::Load(data.Path());
        identity = std::make_shared<const BridgeIdentity>(BridgeIdentity::LoadOrCreate(data.Path()));
        coordinator = PairingCoordinator::Create(
            io.get_executor(), options, store, identity, clock,
            [this](std::string_view browserId, std::optional<std::string_view> previous) {
                hookCalls.emplace_back(std::string(browserId),
                                       previous ? std::optional<std::string>(*previous) : std::nullopt);
            });
    }
    // Disposes the coordinator while the loop, the clock and the hook's target still exist, since
    // members are destroyed only after this body. A test may already have called Dispose, so a
    // second call has to be harmless.
    ~CoordinatorHarness() { coordinator->Dispose(); }

    // On return the code is registered and any proof it triggers has been sent. The outcome
    // usually stays open until a later confirmation, withdrawal or expiry, so callers check Done
    // before they read Value.
    std::shared_ptr<Spawned<PairOutcome>> Submit(const std::string& code,
                                                 std::optional<std::string_view> extensionId = std::nullopt) {
        auto outcome = Testing::Spawn(
            io, coordinator->SubmitAsync(code, extensionId ? std::optional<std::string>(*extensionId) : std::nullopt));
        Run();
        return outcome;
    }
    // Expects the session to be accepted. Tests of a refusal call TryJoin directly instead.
    std::shared_ptr<FakePeer> Join(std::string_view extensionId, std::string browserId = "chrome-abcdefgh") {
        auto peer = std::make_shared<FakePeer>(extensionId);
        EXPECT_TRUE(coordinator->TryJoin(peer, std::move(browserId), peer->ExtNonce()));
        Run();
        return peer;
    }
    void Run() { Testing::RunUntilIdle(io); }
    void Advance(Platform::Clock::Duration by) {
        // The time moves first and the loop runs second, so work that falls due at the new time is
        // done before the caller looks.
        clock->Advance(by);
        Run();
    }
    std::string Fingerprint() const { return AuthCrypto::Fingerprint(identity->BridgeId()); }
    void Seed(std::string_view browserId, std::string_view extensionId, std::uint8_t fill) {
        const std::vector<std::uint8_t> secret(32, fill);
        // A failed ASSERT leaves only this helper and not the calling test, which would go on
        // without the seeded pairing.
        ASSERT_TRUE(store
                        ->TryAdd(
                            browserId, secret, extensionId, clock->UtcNow(),
                            [](std::optional<std::string_view>) { return true; }, false)
                        .Added);
    }

    Testing::TempFolder data;
    boost::asio::io_context io;
    std::shared_ptr<Platform::ManualClock> clock = std::make_shared<Platform::ManualClock>();
    std::shared_ptr<PairingStore> store;
    std::shared_ptr<const BridgeIdentity> identity;
    std::vector<std::pair<std::string, std::optional<std::string>>> hookCalls;
    std::shared_ptr<PairingCoordinator> coordinator;
};

using Kinds = std::vector<std::string>;

TEST(PairingCoordinatorTest, AWaiterIsToldToWaitThenProvesTheCodeAndPairs) {
    CoordinatorHarness h;
    const auto code = codeOf(0);
    auto peer = h.Join(LocalExt, "chrome-abcdefgh");
    // With no code pending, the session is told to wait; a code that already fits would bring
    // PAIR_PROOF straight away.
    EXPECT_EQ(peer->TakeKinds(), Kinds{"PAIR_WAIT"});

    auto outcome = h.Submit(code);
    EXPECT_EQ(peer->TakeKinds(), Kinds{"PAIR_PROOF"});
    const auto answer = peer->AnswerFor(code);
    ASSERT_TRUE(answer) << "the daemon's PAIR_PROOF must prove the submitted code over the extension's nonce";
    // Sending the proof settles nothing: the submitter waits until the extension has confirmed.
    EXPECT_FALSE(outcome->Done);

    // The result is returned by the call itself, while PAIR_DONE and the submitter's outcome are
    // checked only after the loop has run.
    EXPECT_EQ(h.coordinator->OnConfirm(*peer, *answer), ConfirmResult::Stored);
    h.Run();
    EXPECT_EQ(peer->TakeKinds(), Kinds{"PAIR_DONE"});
    const auto done = peer->Last<Protocol::PairDone>();
    EXPECT_EQ(done.BridgeId, h.identity->BridgeId());

    ASSERT_TRUE(outcome->Done);
    ASSERT_TRUE(outcome->Value);
    EXPECT_EQ(*outcome->Value, PairOutcome(PairOutcome::Paired{"chrome-abcdefgh", h.Fingerprint()}));

    const auto stored = h.store->TryGet("chrome-abcdefgh");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->ExtensionId, LocalExt);
    // The secret sent to the extension must be the one stored, or the browser could not
    // authenticate later.
    EXPECT_EQ(AuthCrypto::EncodeBase64Url(stored->Secret.Bytes()), done.PairingSecret);
    EXPECT_EQ(h.hookCalls,
              (std::vector<std::pair<std::string, std::optional<std::string>>>{{"chrome-abcdefgh", std::nullopt}}));

    // The waiter is gone: nothing outstanding any more, and its session is not closed.
    EXPECT_EQ(h.coordinator->OnConfirm(*peer, *answer), ConfirmResult::NoProof);
    EXPECT_FALSE(h.coordinator->OnMismatch(*peer));
    EXPECT_TRUE(peer->Closes().empty());
}

TEST(PairingCoordinatorTest, AWrongConfirmationBurnsTheCodeForEveryone) {
    CoordinatorHarness h;
    const auto code = codeOf(1);
    auto peer = h.Join(LocalExt);
    auto outcome = h.Submit(code);
    peer->TakeKinds();

    // A well-formed proof of another code.
    const auto offer = peer->Last<Protocol::PairProof>();
    // Built over this session's real nonces, so the code is the only thing wrong with the proof.
    const auto wrong = ScriptedExtension::PairExtProof(codeOf(2), peer->ExtNonceText(), offer.BridgeNonce);
    // Answered means that the outstanding proof was used up without a pairing being stored.
    EXPECT_EQ(h.coordinator->OnConfirm(*peer, wrong), ConfirmResult::Answered);
    h.Run();

    ASSERT_TRUE(outcome->Done);
    EXPECT_TRUE(outcome->Value->IsRejected());
    EXPECT_FALSE(h.store->Contains("chrome-abcdefgh"));
    // The session stays waiting: nothing is sent to it, it is not closed, and it has no proof left.
    EXPECT_TRUE(peer->TakeKinds().empty());
    EXPECT_TRUE(peer->Closes().empty());
    EXPECT_EQ(h.coordinator->OnConfirm(*peer, wrong), ConfirmResult::NoProof);
    // The code is gone for others too.
    auto other = h.Join(LocalExt, "chrome-bbbbbbbb");
    // PAIR_WAIT instead of PAIR_PROOF shows that the single wrong answer removed the code for new
    // sessions as well.
    EXPECT_EQ(other->TakeKinds(), Kinds{"PAIR_WAIT"});
}

TEST(PairingCoordinatorTest, ACodeReachesOnlyTheSessionsItFits) {
    struct Case {
        std::optional<std::string_view> CodeSource;
        std::string_view Session;
        bool Offered;
    };
    // A code without a source fits local sessions only, and a relay's code fits only sessions of
    // that same relay: one from CoordinatorRelayX reaches neither LocalExt nor RelayY.
    const Case cases[] = {
        {std::nullopt, LocalExt, true}, {std::nullopt, CoordinatorRelayX, false}, {CoordinatorRelayX, LocalExt, false},
        {CoordinatorRelayX, CoordinatorRelayX, true},         {CoordinatorRelayX, RelayY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.CodeSource.value_or("local")) + " code, session " + std::string(c.Session));
        // A fresh harness for each case, so that codes and waiters from an earlier row cannot
        // affect the next.
        CoordinatorHarness h;
        auto peer = h.Join(c.Session);
        EXPECT_EQ(peer->TakeKinds(), Kinds{"PAIR_WAIT"});
        h.Submit(codeOf(3), c.CodeSource);
        // A code that does not fit causes no message at all, not even a second PAIR_WAIT.
        EXPECT_EQ(peer->TakeKinds(), c.Offered ? Kinds{"PAIR_PROOF"} : Kinds{});
        // A session that joins while the code is pending: a proof at once, or PAIR_WAIT.
        auto late = h.Join(c.Session, "chrome-bbbbbbbb");
        EXPECT_EQ(late->TakeKinds(), c.Offered ? Kinds{"PAIR_PROOF"} : Kinds{"PAIR_WAIT"});
    }
}

TEST(PairingCoordinatorTest, TheSameCodeFromTheSameSourceSharesOneOutcome) {
    CoordinatorHarness h;
    const auto code = codeOf(4);
    auto first = h.Submit(code);
    // Joins the pending entry of the first submit, so one confirmation later completes both
    // outcomes with equal values.
    auto second = h.Submit(code);
    auto relay = h.Submit(code, CoordinatorRelayX); // another source: an entry of its own

    auto peer = h.Join(LocalExt);
    EXPECT_EQ(peer->TakeKinds(), Kinds{"PAIR_PROOF"});
    const auto answer = peer->AnswerFor(code);
    ASSERT_TRUE(answer);
    EXPECT_EQ(h.coordinator->OnConfirm(*peer, *answer), ConfirmResult::Stored);
    h.Run();

    ASSERT_TRUE(first->Done && second->Done);
    EXPECT_TRUE(first->Value->AsPaired());
    EXPECT_EQ(*first->Value, *second->Value);
    // The relay's entry has the same code text but another source, so the local pairing must leave
    // it pending.
    EXPECT_FALSE(relay->Done);
    EXPECT_TRUE(h.coordinator->Withdraw(code, CoordinatorRelayX));
    // The first withdrawal removed the entry, so a repeat finds nothing and returns false.
    EXPECT_FALSE(h.coordinator->Withdraw(code, CoordinatorRelayX));
    EXPECT_FALSE(h.coordinator->Withdraw(code, std::nullopt)); // paired already
    h.Run();
    ASSERT_TRUE(relay->Done);
    // A withdrawn code ends for its submitter in the same way as an expired one.
    EXPECT_TRUE(relay->Value->IsTimedOut());
}

TEST(PairingCoordinatorTest, LimitsPushOutTheOldestCodeAndRefuseAFurtherWaiter) {
    CoordinatorHarness h;
    std::vector<std::shared_ptr<Spawned<PairOutcome>>> outcomes;
    // Nine codes against a default limit of eight: the ninth pushes out codeOf(0), whose submitter
    // sees a time-out, and codes 1 to 8 stay pending.
    for (int i = 0; i < 9; ++i) {
        outcomes.push_back(h.Submit(codeOf(i)));
    }
    ASSERT_TRUE(outcomes[0]->Done);
    EXPECT_TRUE(outcomes[0]->Value->IsTimedOut());
    for (int i = 1; i < 9; ++i) {
        EXPECT_FALSE(outcomes[i]->Done) << i;
    }
    for (int i = 0; i < 8; ++i) {
        // The returned peers are dropped at once, yet their places stay taken. All use the same
        // browser id, so the limit counts sessions and not browsers.
        h.Join(LocalExt);
    }
    auto ninth = std::make_shared<FakePeer>(LocalExt);
    // Waiters are handled unlike codes: a full list refuses the newcomer and keeps those already
    // there. The refused session is sent nothing.
    EXPECT_FALSE(h.coordinator->TryJoin(ninth, "chrome-abcdefgh", ninth->ExtNonce()));
    h.Run();
    EXPECT_TRUE(ninth->TakeKinds().empty());

    CoordinatorHarness tight([](Config::BridgeOptions& o) {
        o.MaxPairCodes = 2;
        o.MaxPairWaiters = 1;
    });
    auto a = tight.Submit(codeOf(0));
    auto b = tight.Submit(codeOf(1));
    auto c = tight.Submit(codeOf(2));
    // With room for two codes, the third submit pushes out the first, leaving b and c.
    EXPECT_TRUE(a->Done);
    EXPECT_FALSE(b->Done || c->Done);
    auto only = tight.Join(LocalExt);
    auto refused = std::make_shared<FakePeer>(LocalExt);
    EXPECT_FALSE(tight.coordinator->TryJoin(refused, "chrome-abcdefgh", refused->ExtNonce()));
    // A waiter that leaves makes room.
    tight.coordinator->Leave(*only);
    // The peer that was refused a moment ago can join now, so a refusal leaves nothing behind that
    // blocks another try.
    EXPECT_TRUE(tight.coordinator->TryJoin(refused, "chrome-abcdefgh", refused->ExtNonce()));
}

TEST(PairingCoordinatorTest, TwoWaitersOneCodeTheFirstCorrectConfirmationPairs) {
    CoordinatorHarness h;
    const auto code = codeOf(5);
    auto a = h.Join(LocalExt, "chrome-aaaaaaaa");
    auto b = h.Join(LocalExt, "chrome-bbbbbbbb");
    auto outcome = h.Submit(code);
    // The extra parentheses keep the macro from reading the comma inside the braces as an argument
    // separator.
    EXPECT_EQ(a->TakeKinds(), (Kinds{"PAIR_WAIT", "PAIR_PROOF"}));
    EXPECT_EQ(b->TakeKinds(), (Kinds{"PAIR_WAIT", "PAIR_PROOF"}));
    // Each session gets a nonce of its own, which ties an answer to the session it was made for.
    EXPECT_NE(a->Last<Protocol::PairProof>().BridgeNonce, b->Last<Protocol::PairProof>().BridgeNonce);

    // Both answers are prepared before either is sent, so each is correct and only the order of
    // confirmation decides.
    const auto answerA = a->AnswerFor(code);
    const auto answerB = b->AnswerFor(code);
    ASSERT_TRUE(answerA && answerB);
    // b joined second but confirms first and wins, so joining order gives no priority.
    EXPECT_EQ(h.coordinator->OnConfirm(*b, *answerB), ConfirmResult::Stored);
    // This proof is correct as well, but the code was spent by b, so it counts as answered and
    // stores nothing.
    EXPECT_EQ(h.coordinator->OnConfirm(*a, *answerA), ConfirmResult::Answered);
    h.Run();

    EXPECT_EQ(*outcome->Value, PairOutcome(PairOutcome::Paired{"chrome-bbbbbbbb", h.Fingerprint()}));
    EXPECT_FALSE(h.store->Contains("chrome-aaaaaaaa"));
    EXPECT_TRUE(a->TakeKinds().empty());
    EXPECT_TRUE(a->Closes().empty());
    // A new code reaches the one still waiting.
    h.Submit(codeOf(6));
    // Losing the race does not end the session: a still waits, without having joined again.
    EXPECT_EQ(a->TakeKinds(), Kinds{"PAIR_PROOF"});
}

TEST(PairingCoordinatorTest, AMismatchMovesOnToTheNextCodeWithoutASecondWait) {
    CoordinatorHarness h;
    auto peer = h.Join(LocalExt);
    EXPECT_EQ(peer->TakeKinds(), Kinds{"PAIR_WAIT"});
    EXPECT_FALSE(h.coordinator->OnMismatch(*peer)); // no proof outstanding yet
    h.Submit(codeOf(7));
    h.Submit(codeOf(8));
    // Two codes are pending, but a session has at most one proof outstanding, so only the first is
    // offered for now.
    EXPECT_EQ(peer->TakeKinds(), Kinds{"PAIR_PROOF"});
    EXPECT_TRUE(peer->AnswerFor(codeOf(7))) << "codes are offered in submission order";

    EXPECT_TRUE(h.coordinator->OnMismatch(*peer));
    h.Run();
    // The mismatch itself triggers the next offer; no new submit or join is needed.
    EXPECT_EQ(peer->TakeKinds(), Kinds{"PAIR_PROOF"});
    EXPECT_TRUE(peer->AnswerFor(codeOf(8)));

    EXPECT_TRUE(h.coordinator->OnMismatch(*peer));
    h.Run();
    // Both codes have now been declined. Neither is offered to this session again, and the
    // PAIR_WAIT from the start is not repeated.
    EXPECT_TRUE(peer->TakeKinds().empty());
    EXPECT_FALSE(h.coordinator->OnMismatch(*peer));
    // Both codes stay pending for other sessions.
    auto other = h.Join(LocalExt, "chrome-bbbbbbbb");
    EXPECT_EQ(other->TakeKinds(), Kinds{"PAIR_PROOF"});
}

TEST(PairingCoordinatorTest, AnUnansweredProofClosesTheSessionAndTheCodeGoesToOthers) {
    CoordinatorHarness h;
    const auto code = codeOf(9);
    auto silent = h.Join(LocalExt, "chrome-aaaaaaaa");
    auto outcome = h.Submit(code);
    // The proof was sent at time zero and has five seconds to be answered: at 4 s the session is
    // still open, at 5 s it is closed with 4003.
    h.Advance(4s);
    EXPECT_TRUE(silent->Closes().empty());
    h.Advance(1s);
    EXPECT_EQ(silent->Closes(), std::vector<std::uint16_t>{4003});
    // The offer ended with the time-out, so a late answer finds no proof outstanding.
    EXPECT_EQ(h.coordinator->OnConfirm(*silent, std::string(64, 'a')), ConfirmResult::NoProof);

    EXPECT_FALSE(outcome->Done);
    auto next = h.Join(LocalExt, "chrome-bbbbbbbb");
    EXPECT_EQ(next->TakeKinds(), Kinds{"PAIR_PROOF"});
    // Silence, unlike a wrong confirmation, does not burn the code, so the next session can still
    // pair with it.
    EXPECT_EQ(h.coordinator->OnConfirm(*next, *next->AnswerFor(code)), ConfirmResult::Stored);
}

TEST(PairingCoordinatorTest, ACodeExpiresAndDisposalEndsCodesButLeavesSessions) {
    CoordinatorHarness h;
    auto peer = h.Join(LocalExt);
    auto expiring = h.Submit(codeOf(10));
    h.Advance(4s);
    EXPECT_TRUE(h.coordinator->OnMismatch(*peer)); // keeps the waiter from the proof time-out
    // The code's life runs from its submit: 4 s plus 295 s makes 299 s, still pending, and one
    // more second reaches the 300 s limit.
    h.Advance(295s);
    EXPECT_FALSE(expiring->Done);
    h.Advance(1s);
    ASSERT_TRUE(expiring->Done);
    EXPECT_TRUE(expiring->Value->IsTimedOut());

    auto offered = h.Submit(codeOf(11));
    // Nothing was taken before this, so the list covers the whole session: the wait, the offer of
    // codeOf(10) and the offer of codeOf(11).
    EXPECT_EQ(peer->TakeKinds(), (Kinds{"PAIR_WAIT", "PAIR_PROOF", "PAIR_PROOF"}));
    h.coordinator->Dispose();
    h.Run();
    ASSERT_TRUE(offered->Done);
    EXPECT_TRUE(offered->Value->IsTimedOut());
    // A submit after disposal does not throw or hang; it completes at once as timed out.
    auto late = h.Submit(codeOf(12));
    ASSERT_TRUE(late->Done);
    EXPECT_TRUE(late->Value->IsTimedOut());
    // The timer is stopped: the outstanding proof never times the session out.
    h.Advance(60s);
    EXPECT_TRUE(peer->Closes().empty());
    // The proof is still outstanding after disposal, so the result is Answered and not NoProof.
    // Its code is gone, so even a correct answer stores nothing.
    EXPECT_EQ(h.coordinator->OnConfirm(*peer, *peer->AnswerFor(codeOf(11))), ConfirmResult::Answered);
}

TEST(PairingCoordinatorTest, RelayPairingsReplaceOnlyTheirOwnRelaysPairing) {
    struct Case {
        const char* Name;
        std::optional<std::string_view> Existing; // extension id of the browser's pairing, if any
        std::string_view Session;
        bool Stored;
        std::optional<std::string> Hook; // none: the hook is not called; else the previous extension id ("" for none)
    };
    // A relay session may pair a browser that has no pairing or renew its own relay's, but it
    // cannot displace a local pairing or another relay's. A local session replaces either kind.
    // The hook runs here only in the two local rows, with the displaced extension id.
    const Case cases[] = {
        {"relay over a local pairing", LocalExt, CoordinatorRelayX, false, std::nullopt},
        {"relay over the same relay", CoordinatorRelayX, CoordinatorRelayX, true, std::nullopt},
        {"relay over another relay", RelayY, CoordinatorRelayX, false, std::nullopt},
        {"relay, no pairing", std::nullopt, CoordinatorRelayX, true, std::nullopt},
        {"local over a relay pairing", CoordinatorRelayX, LocalExt, true, std::string(CoordinatorRelayX)},
        {"local over another local pairing", "ponmlkjihgfedcbaponmlkjihgfedcba", LocalExt, true,
         "ponmlkjihgfedcbaponmlkjihgfedcba"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        CoordinatorHarness h;
        if (c.Existing) {
            h.Seed("chrome-abcdefgh", *c.Existing, 9);
        }
        const auto code = codeOf(13);
        const bool relay = c.Session.starts_with("relay:");
        // The code is submitted with the session's own source so that the offer fits; the stored
        // pairing alone then decides the result.
        auto outcome = h.Submit(code, relay ? std::optional<std::string_view>(c.Session) : std::nullopt);
        // The session joins after the code is pending and gets its proof at once, which is why the
        // lists below contain no PAIR_WAIT.
        auto peer = h.Join(c.Session, "chrome-abcdefgh");
        const auto answer = peer->AnswerFor(code);
        ASSERT_TRUE(answer);
        // The proof is correct in every row, so Answered here comes from the conflict with the
        // existing pairing and not from a wrong code.
        EXPECT_EQ(h.coordinator->OnConfirm(*peer, *answer), c.Stored ? ConfirmResult::Stored : ConfirmResult::Answered);
        h.Run();
        ASSERT_TRUE(outcome->Done);
        const auto stored = h.store->TryGet("chrome-abcdefgh");
        if (c.Stored) {
            EXPECT_TRUE(outcome->Value->AsPaired());
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->ExtensionId, c.Session);
            EXPECT_EQ(peer->TakeKinds(), (Kinds{"PAIR_PROOF", "PAIR_DONE"}));
        } else {
            EXPECT_TRUE(outcome->Value->IsConflict());
            ASSERT_TRUE(stored);
            // Rows that store nothing all name an existing pairing, so the dereference is valid,
            // and that pairing must keep its owner.
            EXPECT_EQ(stored->ExtensionId, *c.Existing);
            EXPECT_EQ(peer->TakeKinds(), Kinds{"PAIR_PROOF"});
        }
        if (c.Hook) {
            ASSERT_EQ(h.hookCalls.size(), 1u);
            EXPECT_EQ(h.hookCalls[0].first, "chrome-abcdefgh");
            EXPECT_EQ(h.hookCalls[0].second, c.Hook);
        } else {
            EXPECT_TRUE(h.hookCalls.empty());
        }
    }
}

TEST(PairingCoordinatorTest, AFailedWriteDoesNotStopTheMessagesAfterIt) {
    CoordinatorHarness h;
    // Built by hand because Join creates peers that never refuse a message.
    auto peer = std::make_shared<FakePeer>(LocalExt, /*failSends=*/1);
    ASSERT_TRUE(h.coordinator->TryJoin(peer, "chrome-abcdefgh", peer->ExtNonce()));
    h.Run(); // PAIR_WAIT fails
    h.Submit(codeOf(14));
    EXPECT_EQ(peer->TakeKinds(), Kinds{"PAIR_PROOF"});
}

TEST(PairingCoordinatorTest, WithdrawingAnOfferedCodeLeavesTheAnswerWithoutAPairing) {
    CoordinatorHarness h;
    const auto code = codeOf(15);
    auto peer = h.Join(LocalExt);
    auto outcome = h.Submit(code);
    // The proof has already been sent and cannot be called back, so the extension may still answer
    // it after the withdrawal.
    EXPECT_TRUE(h.coordinator->Withdraw(code, std::nullopt));
    h.Run();
    EXPECT_TRUE(outcome->Value->IsTimedOut());
    // The answer is correct for the withdrawn code, yet it only uses up the proof: a pairing needs
    // a code that is still pending.
    EXPECT_EQ(h.coordinator->OnConfirm(*peer, *peer->AnswerFor(code)), ConfirmResult::Answered);
    EXPECT_FALSE(h.store->Contains("chrome-abcdefgh"));
}

TEST(PairingCoordinatorTest, ACancelledWaitLeavesTheCodePending) {
    CoordinatorHarness h;
    auto waiting = Testing::Spawn(h.io, h.coordinator->SubmitAsync(codeOf(16), std::nullopt));
    // Lets the wait begin before it is cancelled, so the cancellation reaches a submit whose code
    // is already registered.
    h.Run();
    waiting->Cancel();
    h.Run();
    ASSERT_TRUE(waiting->Done);
    EXPECT_TRUE(Async::IsCancelled(waiting->Error));
    auto peer = h.Join(LocalExt);
    // The immediate proof shows that cancelling ended only the caller's wait; Withdraw is the call
    // that removes a code.
    EXPECT_EQ(peer->TakeKinds(), Kinds{"PAIR_PROOF"});
}

TEST(PairingCoordinatorTest, RefusesACodeThatIsNotNormalised) {
    CoordinatorHarness h;
    for (const auto* code :
         {"aaaaaaaaaaaaaaaaaaaaaaaaaa", "AAAAA-AAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        // The exception comes from the call itself, before anything is awaited, so a bad code
        // never reaches the loop. The three inputs fail for lower case, a dash and a wrong length.
        EXPECT_THROW((void)h.coordinator->SubmitAsync(code, std::nullopt), std::invalid_argument) << code;
    }
}

TEST(PairingCoordinatorTest, TimerPeriodIsATenthOfTheShorterTimeHeldWithinBounds) {
    struct Case {
        std::chrono::milliseconds Proof, Lifetime, Period;
    };
    // A tenth of the shorter time, kept between 10 ms and 1 s: 5 s gives 500 ms whichever option
    // holds it, 60 s would give 6 s and is cut to 1 s, and 50 ms would give 5 ms and is raised to
    // 10 ms.
    const Case cases[] = {
        {5s, 300s, 500ms},
        {300s, 5s, 500ms},
        {60s, 300s, 1s},
        {50ms, 300s, 10ms},
    };
    for (const auto& c : cases) {
        Config::BridgeOptions options;
        options.PairProofTimeout = c.Proof;
        options.PairCodeLifetime = c.Lifetime;
        EXPECT_EQ(PairingCoordinator::TimerPeriod(options), c.Period);
    }
}

} // namespace
} // namespace Tovra::Bridge::Pairing
