#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Async/AsyncResult.hpp"
#include "Config/BridgeOptions.hpp"
#include "Pairing/IPairingCoordinator.hpp"
#include "Pairing/LocalPairingHook.hpp"
#include "Pairing/PairOutcome.hpp"
#include "Platform/Clock.hpp"

namespace Tovra::Bridge::Pairing {

class BridgeIdentity;
class PairingStore;

// Brings together the two halves of a pairing that arrive separately: pair codes that the user
// submits (the admin pair route, the relay connector) and extension sessions that wait to pair.
// Each waiter is offered the codes that fit it, one at a time, as PAIR_PROOF; a correct
// PAIR_CONFIRM stores a new pairing, sends PAIR_DONE with the new secret and the bridge id, and
// completes the code's outcome. Neither side sends the code: both prove it.
//
// One mutex guards the codes, the waiters and the stopped flag, held for the whole of every public
// operation (including the pairing store call of OnConfirm). Nothing is written to a session under
// it: every PAIR_WAIT, PAIR_PROOF, PAIR_DONE and 4003 close is queued on the session, which writes
// them in the order they were decided. Outcomes are completed after the mutex is released, and their
// waiters resume on their own executors.
//
// A periodic timer on the clock expires old codes and drops waiters that leave a proof unanswered.
// Build with Create; call Dispose when the daemon stops (the destructor does it too).
class PairingCoordinator final : public IPairingCoordinator, public std::enable_shared_from_this<PairingCoordinator> {
public:
    using SteadyTime = Platform::Clock::SteadyTime;
    using Duration = Platform::Clock::Duration;

    // Builds the coordinator and starts its timer (first tick one period from now). Steps and
    // ticks run on `executor`. `relayTargets` is told of every local pairing (may be empty).
    // std::invalid_argument when a service is missing.
    static std::shared_ptr<PairingCoordinator>
    Create(boost::asio::any_io_executor executor, std::shared_ptr<const Config::BridgeOptions> options,
           std::shared_ptr<PairingStore> store, std::shared_ptr<const BridgeIdentity> identity,
           std::shared_ptr<const Platform::Clock> clock, LocalPairingHook relayTargets = {});

    ~PairingCoordinator() override;

    // Submits a normalised pair code: `extensionId` none for a local pairing, "relay:" + relay id
    // for a relay pairing. The code is registered at once (before the returned task first runs);
    // the task completes with the code's outcome. A code already pending from the same source
    // gives that code's outcome (its age is not renewed). Cancelling the awaiting coroutine ends
    // the wait with the cancellation error; the code stays pending. std::invalid_argument "pair code
    // must be a normalized 26-char base32 code" for a code that is not normalised.
    boost::asio::awaitable<PairOutcome> SubmitAsync(std::string code, std::optional<std::string> extensionId);

    // Withdraws the pending code of exactly that code and source (it ends TimedOut); false when
    // there is none.
    bool Withdraw(std::string_view code, std::optional<std::string_view> extensionId);

    bool TryJoin(std::shared_ptr<IPairPeer> session, std::string browserInstanceId, Nonce extNonce) override;
    // A failure to write the pairing store propagates; the proof is cleared and the code stays pending.
    ConfirmResult OnConfirm(const IPairPeer& session, std::string_view proof) override;
    bool OnMismatch(const IPairPeer& session) override;
    void Leave(const IPairPeer& session) override;

    // Stops the timer and ends every pending code TimedOut; later submits end TimedOut at once.
    // Waiting sessions are left as they are: the daemon's stop closes them. Idempotent.
    void Dispose();

    // The timer's period: the smaller of PairProofTimeout and PairCodeLifetime over 10, held
    // between 10 ms and 1 s.
    static Duration TimerPeriod(const Config::BridgeOptions& options);

private:
    struct PendingCode;
    struct Outstanding;
    struct Waiter;
    // What an operation leaves to do once the mutex is released.
    struct Completions;

    PairingCoordinator(boost::asio::any_io_executor executor, std::shared_ptr<const Config::BridgeOptions> options,
                       std::shared_ptr<PairingStore> store, std::shared_ptr<const BridgeIdentity> identity,
                       std::shared_ptr<const Platform::Clock> clock, LocalPairingHook relayTargets);

    static boost::asio::awaitable<PairOutcome> WaitForAsync(Async::AsyncResult<PairOutcome> outcome);

    // All under mutex_.
    void ArmTimer(SteadyTime deadline);
    void Tick(SteadyTime deadline);
    void Pump();
    Waiter* Find(const IPairPeer& session);
    static bool Fits(const PendingCode& code, const Waiter& waiter);
    void RemoveCode(const PendingCode& code);
    void Finish(const std::shared_ptr<PendingCode>& code, PairOutcome outcome, Completions& completions);
    void QueueSend(Waiter& waiter, Protocol::IMessage message);
    void QueueClose(Waiter& waiter, std::uint16_t code);

    const boost::asio::any_io_executor executor_;
    const std::shared_ptr<const Config::BridgeOptions> options_;
    const std::shared_ptr<PairingStore> store_;
    const std::shared_ptr<const BridgeIdentity> identity_;
    const std::shared_ptr<const Platform::Clock> clock_;
    const LocalPairingHook relayTargets_;
    const Duration period_;

    std::mutex mutex_;
    std::vector<std::shared_ptr<PendingCode>> codes_; // in submission order
    std::list<Waiter> waiters_;                       // in join order
    Platform::Clock::CancelWake cancelTick_;          // the next tick's wake-up on the clock
    bool stopped_ = false;
    std::uint64_t nextCodeId_ = 1;
};

} // namespace Tovra::Bridge::Pairing
