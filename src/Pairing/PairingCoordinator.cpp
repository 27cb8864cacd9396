/*
 * Matches submitted pair codes with waiting extension sessions and takes each match through a
 * proof in both directions. Codes and waiters sit in two lists under one mutex, and operations
 * that add work or free a waiter normally end in Pump, which offers idle waiters their next
 * untried code. The session's answer comes back through OnConfirm or OnMismatch, which clear the
 * open proof before pumping again. Decided outcomes are collected in a Completions object and
 * delivered after the lock is released, while a self-renewing tick ends old codes and overdue
 * proofs.
 */
#include "Pairing/PairingCoordinator.hpp"

#include "Pairing/BridgeIdentity.hpp"
#include "Pairing/PairingStore.hpp"
#include "Protocol/AuthCrypto.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

#include <boost/asio/post.hpp>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <utility>

namespace Tovra::Bridge::Pairing {

namespace asio = boost::asio;
using Protocol::AuthCrypto;

namespace {

constexpr std::uint16_t ProofUnanswered = 4003;
// Tells relay sessions from local ones by their extension id; Fits and OnConfirm both decide by
// this prefix.
constexpr std::string_view RelayPrefix = "relay:";

// RAND_bytes reports success only with 1, so any other result throws before an unfilled buffer can
// serve as a nonce or a secret.
void randomBytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw std::runtime_error("random bytes unavailable");
    }
}

// Two absent ids are the same source, while an absent and a present one differ. `b` is
// dereferenced only once both are known to hold a value.
bool sameSource(const std::optional<std::string>& a, std::optional<std::string_view> b) {
    return a.has_value() == b.has_value() && (!a || *a == *b);
}

void require(bool present, const char* name) {
    if (!present) {
        throw std::invalid_argument(std::string(name) + " is required");
    }
}

} // namespace

// Shared by the code list and the open proofs, so a code taken off the list lives on until the
// last proof for it is gone. Submitters of a repeated code wait on copies of the same Outcome.
struct PairingCoordinator::PendingCode {
    std::uint64_t Id = 0;
    std::string Code; // normalised; wiped when the entry goes
    std::optional<std::string> ExtensionId;
    Async::AsyncResult<PairOutcome> Outcome;
    SteadyTime SubmittedAt{};

    ~PendingCode() { Protocol::Wipe(Code); }
};

// One offer awaiting its answer. The nonce sent with it is kept because checking the confirmation
// needs it again, and Tick measures the proof timeout from SentAt.
struct PairingCoordinator::Outstanding {
    std::shared_ptr<PendingCode> Code;
    Nonce BridgeNonce{};
    SteadyTime SentAt{};
};

// A session in the queue, found again by its connection id. It has at most one open offer, so an
// answer needs no code id to show which code it is about; an empty Proof means the waiter is idle.
struct PairingCoordinator::Waiter {
    std::shared_ptr<IPairPeer> Session;
    Registry::ConnectionId Connection;
    std::string ExtensionId;
    std::string BrowserInstanceId;
    Nonce ExtNonce{};
    std::set<std::uint64_t> Tried; // ids of the codes already offered and answered
    std::optional<Outstanding> Proof;

    ~Waiter() { Protocol::Wipe(ExtNonce); }
};

// Outcomes decided under the mutex, completed once it is released: declared before the lock, so
// the lock goes first.
struct PairingCoordinator::Completions {
    std::vector<std::pair<Async::AsyncResult<PairOutcome>, PairOutcome>> Items;

    Completions() = default;
    // Copying is ruled out because the destructor of a copy would try to complete the same results
    // again.
    Completions(const Completions&) = delete;
    Completions& operator=(const Completions&) = delete;
    // Completing in the destructor covers early returns and exceptions alike: an outcome queued
    // before a later step throws is still delivered.
    ~Completions() {
        for (auto& [result, outcome] : Items) {
            result.TrySet(std::move(outcome));
        }
    }
};

std::shared_ptr<PairingCoordinator>
PairingCoordinator::Create(asio::any_io_executor executor, std::shared_ptr<const Config::BridgeOptions> options,
                           std::shared_ptr<PairingStore> store, std::shared_ptr<const BridgeIdentity> identity,
                           std::shared_ptr<const Platform::Clock> clock, LocalPairingHook relayTargets) {
    require(static_cast<bool>(executor), "executor");
    require(options != nullptr, "options");
    require(store != nullptr, "store");
    require(identity != nullptr, "identity");
    require(clock != nullptr, "clock");
    std::shared_ptr<PairingCoordinator> coordinator(new PairingCoordinator(std::move(executor), std::move(options),
                                                                           std::move(store), std::move(identity),
                                                                           std::move(clock), std::move(relayTargets)));
    // The timer is armed here and not in the constructor because weak_from_this yields an empty
    // pointer until a shared_ptr owns the object, and the ticks would then do nothing.
    std::lock_guard lock(coordinator->mutex_);
    coordinator->ArmTimer(coordinator->clock_->Now() + coordinator->period_);
    return coordinator;
}

PairingCoordinator::PairingCoordinator(asio::any_io_executor executor,
                                       std::shared_ptr<const Config::BridgeOptions> options,
                                       std::shared_ptr<PairingStore> store,
                                       std::shared_ptr<const BridgeIdentity> identity,
                                       std::shared_ptr<const Platform::Clock> clock, LocalPairingHook relayTargets)
    : executor_(std::move(executor)), options_(std::move(options)), store_(std::move(store)),
      identity_(std::move(identity)), clock_(std::move(clock)), relayTargets_(std::move(relayTargets)),
      period_(TimerPeriod(*options_)) {}

// By now the weak pointers held by ticks can no longer be locked, so a tick already posted does
// nothing.
PairingCoordinator::~PairingCoordinator() { Dispose(); }

PairingCoordinator::Duration PairingCoordinator::TimerPeriod(const Config::BridgeOptions& options) {
    const Duration smallest = std::min(options.PairProofTimeout, options.PairCodeLifetime);
    // For example, a proof timeout of 5 s and a code lifetime of 60 s give 5 s / 10 = 500 ms. A
    // smallest value of 50 ms would give 5 ms and is raised to 10 ms, and one of 30 s is lowered
    // from 3 s to 1 s.
    return std::clamp<Duration>(smallest / 10, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

// ---- Timer ---------------------------------------------------------------------------------

void PairingCoordinator::ArmTimer(SteadyTime deadline) {
    // The wake-up only posts the tick, so it never runs inside this mutex, whoever fires it.
    cancelTick_ = clock_->ScheduleWake(executor_, deadline, [weak = weak_from_this(), executor = executor_, deadline] {
        asio::post(executor, [weak, deadline] {
            // Only a weak pointer is captured, so a scheduled tick does not keep the coordinator
            // alive.
            if (const auto self = weak.lock()) {
                self->Tick(deadline);
            }
        });
    });
}

// Ends old codes before it pumps, so that no waiter is offered a code that has just run out. Each
// tick arms the next one; returning early when stopped is what breaks the chain.
void PairingCoordinator::Tick(SteadyTime deadline) {
    Completions done;
    std::lock_guard lock(mutex_);
    if (stopped_) {
        return;
    }
    const auto now = clock_->Now();

    for (auto it = codes_.begin(); it != codes_.end();) {
        if (now - (*it)->SubmittedAt >= options_->PairCodeLifetime) {
            // A waiter that holds an open proof for this code is not told. Its proof stays until
            // it answers or times out, and OnConfirm then finds the code gone.
            Finish(*it, PairOutcome::TimedOut{}, done);
            it = codes_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        // Only an open proof is timed. An idle waiter may stay in the list however long no code
        // fits it.
        if (it->Proof && now - it->Proof->SentAt >= options_->PairProofTimeout) {
            // The code stays pending for the others.
            QueueClose(*it, ProofUnanswered);
            it = waiters_.erase(it);
        } else {
            ++it;
        }
    }
    Pump();

    // Ticks that a jump of the clock skipped are not made up.
    auto next = deadline + period_;
    // Counting from the deadline keeps late ticks from drifting. With a period of 1 s and a
    // deadline of 5 s, a tick run at 5.02 s plans 6 s; one run at 9.3 s finds 6 s already past and
    // plans 10.3 s.
    if (next <= now) {
        next = now + period_;
    }
    ArmTimer(next);
}

// ---- Codes ---------------------------------------------------------------------------------

asio::awaitable<PairOutcome> PairingCoordinator::SubmitAsync(std::string code, std::optional<std::string> extensionId) {
    // This function is not itself a coroutine, so the check throws at the call and not at the
    // first await. Taking only the normal form lets the search below compare codes as plain
    // strings.
    const auto normal = AuthCrypto::TryNormalizePairCode(code);
    if (!normal || *normal != code) {
        throw std::invalid_argument("pair code must be a normalized 26-char base32 code");
    }
    Async::AsyncResult<PairOutcome> outcome;
    {
        Completions done;
        std::lock_guard lock(mutex_);
        if (stopped_) {
            outcome.TrySet(PairOutcome::TimedOut{});
        } else {
            const auto same = std::find_if(codes_.begin(), codes_.end(), [&](const auto& pending) {
                return pending->Code == code && sameSource(pending->ExtensionId, extensionId);
            });
            if (same != codes_.end()) {
                // The repeat shares the first submission's result, so a single ending, a
                // withdrawal included, reaches both callers.
                outcome = (*same)->Outcome;
            } else {
                auto pending = std::make_shared<PendingCode>();
                // Ids are not reused, so a code submitted again after it expired is new to waiters
                // that tried it before. If a waiter has 3 in Tried and the code returns as 4, it
                // is offered again.
                pending->Id = nextCodeId_++;
                pending->Code = std::move(code);
                pending->ExtensionId = std::move(extensionId);
                pending->SubmittedAt = clock_->Now();
                outcome = pending->Outcome;
                codes_.push_back(std::move(pending));
                // A negative limit counts as 0, where a bare cast would make it huge. With a limit
                // of 2, a third code pushes out the oldest; with 0 the new code itself ends here,
                // before Pump can offer it.
                const auto limit = static_cast<std::size_t>(std::max<std::int32_t>(options_->MaxPairCodes, 0));
                while (codes_.size() > limit) {
                    Finish(codes_.front(), PairOutcome::TimedOut{}, done);
                    codes_.erase(codes_.begin());
                }
                Pump();
            }
        }
    }
    // When the code was not moved into a new entry, because of a stop or a repeat, this parameter
    // still holds it.
    Protocol::Wipe(code);
    return WaitForAsync(std::move(outcome));
}

// Takes the result by value so that the coroutine owns its handle; SubmitAsync has already
// returned when the wait begins, and a reference to its local would dangle.
asio::awaitable<PairOutcome> PairingCoordinator::WaitForAsync(Async::AsyncResult<PairOutcome> outcome) {
    co_return co_await outcome.WaitAsync();
}

bool PairingCoordinator::Withdraw(std::string_view code, std::optional<std::string_view> extensionId) {
    Completions done;
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(codes_.begin(), codes_.end(), [&](const auto& pending) {
        return pending->Code == code && sameSource(pending->ExtensionId, extensionId);
    });
    if (found == codes_.end()) {
        return false;
    }
    Finish(*found, PairOutcome::TimedOut{}, done);
    codes_.erase(found);
    Pump();
    return true;
}

// Compares addresses, not text, because the same text may be pending from another source. The
// caller must hold its own shared pointer to the code, or erasing the entry could destroy the
// object being compared.
void PairingCoordinator::RemoveCode(const PendingCode& code) {
    std::erase_if(codes_, [&](const auto& pending) { return pending.get() == &code; });
}

// Only records the outcome for delivery after the unlock; taking the code off the list is the
// caller's part.
void PairingCoordinator::Finish(const std::shared_ptr<PendingCode>& code, PairOutcome outcome,
                                Completions& completions) {
    completions.Items.emplace_back(code->Outcome, std::move(outcome));
}

// ---- Waiters -------------------------------------------------------------------------------

bool PairingCoordinator::TryJoin(std::shared_ptr<IPairPeer> session, std::string browserInstanceId, Nonce extNonce) {
    require(session != nullptr, "session");
    std::lock_guard lock(mutex_);
    if (waiters_.size() >= static_cast<std::size_t>(std::max<std::int32_t>(options_->MaxPairWaiters, 0))) {
        return false;
    }
    auto& waiter = waiters_.emplace_back();
    // Both ids are read before the session pointer is moved into the waiter.
    waiter.Connection = session->ConnectionId();
    waiter.ExtensionId = session->ExtensionId();
    waiter.Session = std::move(session);
    waiter.BrowserInstanceId = std::move(browserInstanceId);
    waiter.ExtNonce = extNonce;
    Protocol::Wipe(extNonce);
    const bool anyFits =
        std::any_of(codes_.begin(), codes_.end(), [&](const auto& pending) { return Fits(*pending, waiter); });
    // A new waiter has tried nothing, so Fits alone decides. If some code fits, the Pump below
    // sends a proof straight away and PAIR_WAIT is left out.
    if (!anyFits) {
        QueueSend(waiter, Protocol::PairWait{});
    }
    Pump();
    return true;
}

bool PairingCoordinator::OnMismatch(const IPairPeer& session) {
    std::lock_guard lock(mutex_);
    auto* waiter = Find(session);
    if (waiter == nullptr || !waiter->Proof) {
        return false;
    }
    // The code stays pending for other waiters; recording its id keeps Pump from offering it to
    // this one again.
    waiter->Tried.insert(waiter->Proof->Code->Id);
    waiter->Proof.reset();
    Pump();
    return true;
}

// Settles an answer in a fixed order: a proof must be open, its code still pending, the
// confirmation right, and the store willing. Unless the pairing is stored, the waiter stays in the
// list and can be offered other codes.
ConfirmResult PairingCoordinator::OnConfirm(const IPairPeer& session, std::string_view proof) {
    Completions done;
    std::lock_guard lock(mutex_);
    auto* waiter = Find(session);
    if (waiter == nullptr || !waiter->Proof) {
        return ConfirmResult::NoProof;
    }
    // The proof is taken out before anything below can throw, so it cannot be answered twice. If
    // the store write fails, the id is not in Tried and a later Pump offers the same code with a
    // new nonce. The local also keeps the code object alive after RemoveCode.
    const Outstanding outstanding = std::move(*waiter->Proof);
    waiter->Proof.reset();
    const auto& code = outstanding.Code;

    // Compared by pointer, so the same text submitted again meanwhile does not count as this code.
    const bool pending = std::any_of(codes_.begin(), codes_.end(), [&](const auto& c) { return c == code; });
    if (!pending) {
        // Expired, withdrawn, pushed out, or another session paired with it meanwhile.
        waiter->Tried.insert(code->Id);
        Pump();
        return ConfirmResult::Answered;
    }

    const auto expected = AuthCrypto::PairExtProof(code->Code, waiter->ExtNonce, outstanding.BridgeNonce);
    if (!AuthCrypto::Verify(expected, proof)) {
        // The extension claimed a code it cannot prove: the code is burnt for everyone.
        RemoveCode(*code);
        Finish(code, PairOutcome::Rejected{}, done);
        Pump();
        return ConfirmResult::Answered;
    }

    const bool relay = waiter->ExtensionId.starts_with(RelayPrefix);
    std::array<std::uint8_t, AuthCrypto::SecretSize> secret{};
    const Protocol::WipeOnExit wipeSecret(secret);
    randomBytes(secret);

    const std::string extensionId = waiter->ExtensionId;
    const PairingStore::Allow allow = [relay, &extensionId](std::optional<std::string_view> existing) {
        // A local pairing replaces any; a relay pairing only its own relay's.
        return !relay || !existing || *existing == extensionId;
    };
    // For a relay pairing, `exclusive` also drops the pairings that other browsers hold under the
    // same relay id, leaving one pairing for each relay.
    const auto added =
        store_->TryAdd(waiter->BrowserInstanceId, secret, extensionId, clock_->UtcNow(), allow, /*exclusive=*/relay);
    if (!added.Added) {
        RemoveCode(*code);
        waiter->Tried.insert(code->Id);
        Finish(code, PairOutcome::Conflict{}, done);
        Pump();
        return ConfirmResult::Answered;
    }

    // The hook runs while mutex_ is held and must not call back into this coordinator, which would
    // deadlock.
    if (!relay && relayTargets_) {
        relayTargets_(waiter->BrowserInstanceId, added.PreviousExtensionId
                                                     ? std::optional<std::string_view>(*added.PreviousExtensionId)
                                                     : std::nullopt);
    }
    RemoveCode(*code);
    Protocol::PairDone pairDone{AuthCrypto::EncodeBase64Url(secret), identity_->BridgeId()};
    // Copied because the outcome is built after the waiter has been removed.
    const auto browserId = waiter->BrowserInstanceId;
    // The waiter goes; PAIR_DONE is queued behind the PAIR_PROOF before it.
    Waiter& leaving = *waiter;
    QueueSend(leaving, std::move(pairDone));
    waiters_.remove_if([&](const Waiter& w) { return &w == &leaving; });
    Finish(code, PairOutcome::Paired{browserId, AuthCrypto::Fingerprint(identity_->BridgeId())}, done);
    Pump();
    return ConfirmResult::Stored;
}

// An open proof goes with the waiter, while its code stays pending for others. No Pump is needed,
// since a departure frees no other waiter. A session that is not waiting changes nothing.
void PairingCoordinator::Leave(const IPairPeer& session) {
    std::lock_guard lock(mutex_);
    const auto& id = session.ConnectionId();
    waiters_.remove_if([&](const Waiter& waiter) { return waiter.Connection == id; });
}

// The pointer leads into a std::list, so it survives changes to other entries, but it may be used
// only while the mutex is held.
PairingCoordinator::Waiter* PairingCoordinator::Find(const IPairPeer& session) {
    const auto& id = session.ConnectionId();
    const auto found =
        std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& waiter) { return waiter.Connection == id; });
    return found == waiters_.end() ? nullptr : &*found;
}

bool PairingCoordinator::Fits(const PendingCode& code, const Waiter& waiter) {
    // A relay connection code pairs only the session of its relay; a typed code only a local one.
    if (code.ExtensionId) {
        return waiter.ExtensionId == *code.ExtensionId;
    }
    return !waiter.ExtensionId.starts_with(RelayPrefix);
}

// Gives each idle waiter the oldest pending code that fits it and that it has not tried. With
// codes 1 and 2 pending, a waiter that tried 1 gets 2 while a new one gets 1. One code can be out
// with several waiters at once, and the first correct confirmation settles it. Waiters with an
// open proof are passed over, so repeated calls do not send an offer twice.
void PairingCoordinator::Pump() {
    const auto now = clock_->Now();
    for (auto& waiter : waiters_) {
        if (waiter.Proof) {
            continue;
        }
        const auto next = std::find_if(codes_.begin(), codes_.end(), [&](const auto& code) {
            return !waiter.Tried.contains(code->Id) && Fits(*code, waiter);
        });
        if (next == codes_.end()) {
            continue;
        }
        Outstanding outstanding{*next, {}, now};
        // Each offer draws its own nonce, so a confirmation computed for an earlier offer does not
        // match this one.
        randomBytes(outstanding.BridgeNonce);
        Protocol::PairProof offer{AuthCrypto::EncodeBase64Url(outstanding.BridgeNonce),
                                  AuthCrypto::PairBridgeProof((*next)->Code, waiter.ExtNonce, outstanding.BridgeNonce)};
        waiter.Proof = std::move(outstanding);
        QueueSend(waiter, std::move(offer));
    }
}

// ---- Steps on a waiter's chain ------------------------------------------------------------------

void PairingCoordinator::QueueSend(Waiter& waiter, Protocol::IMessage message) {
    // Queued on the session, which writes in the order of the calls. Refused or not, the
    // pairing goes on.
    [[maybe_unused]] const auto queued = waiter.Session->Send(message);
    // PAIR_DONE is the message that carries the new secret, so this function's own copy is cleared
    // once the session has been given it.
    if (auto* done = std::get_if<Protocol::PairDone>(&message)) {
        Protocol::Wipe(done->PairingSecret);
    }
}

void PairingCoordinator::QueueClose(Waiter& waiter, std::uint16_t code) { waiter.Session->Close(code); }

// ---- Stop ----------------------------------------------------------------------------------

void PairingCoordinator::Dispose() {
    // Moved out under the lock but called after it, so the clock's cancel function does not run
    // while mutex_ is held.
    Platform::Clock::CancelWake cancelTick;
    Completions done;
    {
        std::lock_guard lock(mutex_);
        cancelTick = std::move(cancelTick_);
        if (stopped_) {
            return;
        }
        // Set in the same locked section that empties the list, so no submission can slip a code
        // in between and wait on a timer that has stopped.
        stopped_ = true;
        for (const auto& code : codes_) {
            Finish(code, PairOutcome::TimedOut{}, done);
        }
        codes_.clear();
    }
    if (cancelTick) {
        cancelTick(); // a tick already posted finds the coordinator stopped
    }
}

} // namespace Tovra::Bridge::Pairing
