#pragma once

#include "Async/AsyncSignal.hpp"
#include "Config/BridgeOptions.hpp"
#include "Extension/ExtensionServices.hpp"
#include "Pairing/PairOutcome.hpp"
#include "Platform/Clock.hpp"
#include "Protocol/ConnectionCode.hpp"
#include "Relay/RelayDialer.hpp"
#include "Relay/RelayServices.hpp"
#include "Relay/RelayTargets.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Tovra::Bridge::Pairing {
class PairingStore;
}
namespace spdlog {
class logger;
}

namespace Tovra::Bridge::Relay {

class RelayLinks;

// Pairs a browser on another machine through a relay from a connection code: the relay becomes a
// pending target, the pair code goes to the pairing coordinator, the relay is dialed (kind pair)
// until the extension has answered, each tunnel serves an extension session, and the target is
// finally settled active (its link loop started) or put back as it was. Per relay id one attempt
// runs at a time: the same code joins the running attempt, a new one withdraws it and starts
// after it. Work is accepted only after the daemon's start-up is complete and refused (TimedOut)
// once it stops.
class RelayConnector : public std::enable_shared_from_this<RelayConnector> {
public:
    using Duration = Platform::Clock::Duration;

    static constexpr std::chrono::seconds FirstDelay{1};
    static constexpr std::chrono::seconds LongestDelay{10};
    static constexpr std::chrono::seconds PairedGrace{5};

    // What a connect needs of the pairing side: submitting a pair code for an extension id (the
    // outcome's task; the code is registered when this is called) and withdrawing it.
    struct PairCodes {
        std::function<boost::asio::awaitable<Pairing::PairOutcome>(std::string code, std::string extensionId)> Submit;
        std::function<void(const std::string& code, const std::string& extensionId)> Withdraw;
    };

    RelayConnector(RelayServices services, std::shared_ptr<RelayLinks> links, PairCodes codes);

    // The outcome of pairing through the relay of `code`. Cancelling the awaiting coroutine ends its
    // wait with the cancellation error; an attempt nobody waits for any more is withdrawn. Argument
    // errors of the target (a URL or relay id that is not valid) and failed writes raise.
    boost::asio::awaitable<Pairing::PairOutcome> ConnectAsync(Protocol::ConnectionCode code);
    // Withdraws the running attempt of that relay id, if any: it ends TimedOut.
    void Withdraw(std::string_view relayId);
    // Start-up is complete: connects waiting for it go on.
    void MarkStarted();
    // Daemon stop: refuses new connects and withdraws every attempt, settling nothing.
    void Dispose();

    // The longest wait a relay's quota refusal can ask of a connect: the pair code's lifetime.
    Duration QuotaWaitCap() const;
    // The wait after a dial refused with `code` and `reason`: a quota close (4529, 4530) whose
    // reason is a whole number of seconds stretches `wait` up to that, never past `cap`; any other
    // refusal leaves it.
    static Duration WaitAfterRefusal(int code, std::string_view reason, Duration wait, Duration cap);

private:
    struct Attempt;
    struct Outcome;

    boost::asio::awaitable<void> RunAttemptAsync(std::shared_ptr<Attempt> attempt, std::shared_ptr<Attempt> previous);
    boost::asio::awaitable<void> DialUntilKnownAsync(const Attempt& attempt, Outcome& outcome);
    boost::asio::awaitable<void> ServePairAsync(const Attempt& attempt, std::shared_ptr<IRelayStream> socket,
                                                Outcome& outcome);
    void Settle(const Attempt& attempt, const Pairing::PairOutcome& outcome, const RelayTarget& pending,
                const std::optional<RelayTarget>& remembered);
    void Forget(const std::shared_ptr<Attempt>& attempt);
    bool Stopping() const { return stopping_.IsFired(); }

    const RelayServices services_;
    const std::shared_ptr<RelayLinks> links_;
    const PairCodes codes_;
    const std::shared_ptr<spdlog::logger> log_;
    Async::AsyncSignal stopping_;
    Async::AsyncSignal started_;

    // Touched on the daemon's loop only, as everything of the connector.
    std::map<std::string, std::shared_ptr<Attempt>, std::less<>> attempts_;
};

} // namespace Tovra::Bridge::Relay
