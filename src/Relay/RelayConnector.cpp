/*
 * Pairs a browser through a relay from a connection code. ConnectAsync joins or starts the attempt
 * for the code's relay and waits for its end; RunAttemptAsync carries the attempt in the task
 * group, submits the pair code, dials until the outcome is known and then settles the relay's
 * target. An attempt is thus shared by its callers and its own coroutine, and signals tell them
 * about withdrawal, outcome and shutdown. Calls wait until MarkStarted or Dispose has run. The
 * attempt map and the waiter counts are changed without a lock, so all of it has to run on one
 * loop.
 */
#include "Relay/RelayConnector.hpp"

#include "Async/AsyncResult.hpp"
#include "Async/Cancelled.hpp"
#include "Async/TaskGroup.hpp"
#include "Logging/Logging.hpp"
#include "Pairing/PairingStore.hpp"
#include "Protocol/DialTokens.hpp"
#include "Protocol/SecretWipe.hpp"
#include "Relay/FailureText.hpp"
#include "Relay/RelayLinks.hpp"
#include "Relay/RelaySessionRun.hpp"
#include "Relay/RelayWaits.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/url.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

namespace Tovra::Bridge::Relay {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Pairing::PairOutcome;

namespace {
// The end of an attempt: its outcome, or the error that ended it.
struct AttemptEnd {
    std::optional<PairOutcome> Outcome;
    std::exception_ptr Error;
};
} // namespace

// One try at pairing with one connection code, held jointly by the map, the callers that wait for
// it and the coroutine that runs it.
struct RelayConnector::Attempt {
    explicit Attempt(Protocol::ConnectionCode code) : Code(std::move(code)) {}

    const Protocol::ConnectionCode Code;
    Async::AsyncSignal Withdrawn; // fired once the attempt is withdrawn
    // Set as the last act of RunAttemptAsync; both the callers and an attempt that replaces this
    // one wait for it.
    Async::AsyncResult<AttemptEnd> End;
    // The ConnectAsync calls now waiting for End. When the last one gives up, the attempt is
    // withdrawn.
    int Waiters = 0;

    // The pair code is submitted and withdrawn under this id, and Settle compares the stored
    // pairing with it, so the three must agree.
    std::string ExtensionId() const { return std::string(RelayPrefix) + Code.RelayId(); }
};

// The pairing outcome of one attempt, known once the coordinator has decided.
struct RelayConnector::Outcome {
    // The coroutine that awaits the pair code sets a copy of this struct, so copies have to share
    // their state for the dial loop to notice.
    Async::AsyncResult<PairOutcome> Result;
    Async::AsyncSignal Known;

    void Set(PairOutcome outcome) {
        // The result goes in before the signal fires, so whoever wakes on Known can read it at
        // once.
        Result.TrySet(std::move(outcome));
        Known.Fire();
    }
    bool IsKnown() const { return Known.IsFired(); }
};

RelayConnector::RelayConnector(RelayServices services, std::shared_ptr<RelayLinks> links, PairCodes codes)
    : services_(std::move(services)), links_(std::move(links)), codes_(std::move(codes)),
      log_(Logging::Get("Tovra.Bridge.Relay.RelayConnector")) {}

RelayConnector::Duration RelayConnector::QuotaWaitCap() const { return services_.Options->PairCodeLifetime; }

// Only codes 4529 and 4530 with a reason made of digits can change the wait, and then only
// upwards, up to the cap. With a wait of 8 seconds and a cap of 300, the reason "30" gives 30, "5"
// gives 8, "900" gives 300 and "12x" gives 8.
RelayConnector::Duration RelayConnector::WaitAfterRefusal(int code, std::string_view reason, Duration wait,
                                                          Duration cap) {
    if ((code != 4529 && code != 4530) || reason.empty()) return wait;
    // Saturates: a number of seconds beyond any cap reads as the cap.
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    std::int64_t seconds = 0;
    for (const char c : reason) {
        if (c < '0' || c > '9') return wait;
        // Clamping after each digit keeps the next multiplication far inside 64 bits, however long
        // the reason is.
        seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'), limit);
    }
    return std::min<Duration>(std::max<Duration>(wait, std::chrono::seconds(seconds)), cap);
}

asio::awaitable<PairOutcome> RelayConnector::ConnectAsync(Protocol::ConnectionCode code) {
    {
        // A call that comes before the start is held here until the connector starts or stops.
        std::vector<Async::AsyncSignal> signals{started_, stopping_};
        auto waitStarted = WaitForAnyAsync(services_.Clock, std::nullopt, std::move(signals));
        co_await std::move(waitStarted);
    }
    // A caller cancelled during that wait leaves here, before an attempt is created or joined for
    // it.
    Async::ThrowIfCancelled(co_await boost::asio::this_coro::cancellation_state);
    if (!started_.IsFired()) co_return PairOutcome::TimedOut{};
    if (Stopping()) co_return PairOutcome::TimedOut{};
    std::shared_ptr<Attempt> attempt;
    std::shared_ptr<Attempt> previous;
    // The reference into the map is used only up to the next suspension; `attempt` holds its own
    // share because Forget may erase the slot.
    auto& slot = attempts_[code.RelayId()];
    // The same code joins the running attempt, while another code for the same relay takes its
    // place.
    if (slot && slot->Code == code) {
        attempt = slot;
    } else {
        previous = std::exchange(slot, std::make_shared<Attempt>(std::move(code)));
        attempt = slot;
        // The attempt sets its end whatever happens in it; the group owns it until then.
        if (!services_.Tasks->Spawn("relay connect " + attempt->Code.RelayId(), RunAttemptAsync(attempt, previous))) {
            // Without a task nothing would ever set this attempt's end, so it must not stay in the
            // map for others to join.
            Forget(attempt);
            co_return PairOutcome::TimedOut{};
        }
    }
    ++attempt->Waiters;
    // The new attempt waits for the old one's end, so the old one is told to stop. It is already
    // out of the map, and its own Forget will not touch its successor.
    if (previous) previous->Withdrawn.Fire();

    std::optional<AttemptEnd> end;
    std::exception_ptr gaveUp;
    try {
        auto wait = attempt->End.WaitAsync();
        end.emplace(co_await std::move(wait));
    } catch (...) {
        // The exception is kept so that the waiter count is corrected first on both paths.
        gaveUp = std::current_exception();
    }
    // If two calls share an attempt and one is cancelled, the count drops from 2 to 1 and the
    // attempt goes on; if the second is cancelled too, it reaches 0 and the attempt is withdrawn.
    const bool last = --attempt->Waiters == 0;
    if (gaveUp) {
        // Nobody waits for the outcome any more: the attempt stops dialing and its code goes.
        if (last) attempt->Withdrawn.Fire();
        std::rethrow_exception(gaveUp);
    }
    if (end->Error) std::rethrow_exception(end->Error);
    co_return *end->Outcome;
}

void RelayConnector::Withdraw(std::string_view relayId) {
    const auto found = attempts_.find(relayId);
    if (found == attempts_.end()) return;
    const auto attempt = found->second; // the withdrawal may end it
    // This only signals. The attempt leaves the map by itself once it has ended, and a relay
    // without an attempt is ignored above.
    attempt->Withdrawn.Fire();
}

void RelayConnector::MarkStarted() { started_.Fire(); }

void RelayConnector::Dispose() {
    std::vector<std::shared_ptr<Attempt>> attempts;
    // The attempts are copied out because a signal fired below may end one of them and so change
    // the map during the loop.
    for (const auto& [relayId, attempt] : attempts_) attempts.push_back(attempt);
    // Stopping comes before the withdrawals, so attempts that end because of them find the
    // connector stopping and leave their targets unsettled.
    stopping_.Fire();
    for (const auto& attempt : attempts) attempt->Withdrawn.Fire();
}

void RelayConnector::Forget(const std::shared_ptr<Attempt>& attempt) {
    const auto found = attempts_.find(attempt->Code.RelayId());
    // Compares the attempt itself, not just the relay id: a replaced attempt that ends late must
    // not remove the newer one.
    if (found != attempts_.end() && found->second == attempt) attempts_.erase(found);
}

asio::awaitable<void> RelayConnector::RunAttemptAsync(std::shared_ptr<Attempt> attempt,
                                                      std::shared_ptr<Attempt> previous) {
    // Keeps the connector alive for as long as the attempt runs, even if its owner lets go.
    const auto self = shared_from_this();
    AttemptEnd end;
    try {
        if (previous) {
            // Whatever its outcome: two attempts never dial one relay at the same time.
            auto finished = previous->End.WaitAsync();
            co_await std::move(finished);
            previous.reset();
        }
        // The attempt may have been withdrawn while it waited for the previous one; it then ends
        // before touching the targets or submitting its code.
        if (attempt->Withdrawn.IsFired()) {
            end.Outcome = PairOutcome::TimedOut{};
        } else {
            const auto& code = attempt->Code;
            // Read before SetPending puts the pending target in place, so that Settle can restore
            // it if the pairing fails.
            const auto remembered = services_.Targets->TryGet(code.RelayId());
            const auto pending =
                services_.Targets->SetPending(code.RelayUrl(), code.RelayId(), services_.Clock->UtcNow());

            // Shared by the task that awaits the pair code, the dial loop and the pairing session.
            Outcome outcome;
            // Registered now; its outcome is awaited beside the dials.
            auto submitted = codes_.Submit(code.PairCode(), attempt->ExtensionId());
            auto awaitOutcome = [](asio::awaitable<PairOutcome> submitted, Outcome outcome,
                                   std::shared_ptr<spdlog::logger> log,
                                   std::string relayId) -> asio::awaitable<void> {
                std::optional<PairOutcome> result;
                try {
                    // Whatever ends this wait, an outcome is set afterwards; a failure counts as
                    // timed out. Without that the dial loop would go on until the daemon stops.
                    result.emplace(co_await std::move(submitted));
                } catch (...) {
                    const auto failure = std::current_exception();
                    if (!Async::IsCancelled(failure)) {
                        Logging::Write(*log, Logging::LogLevel::Warning,
                                       "The pair code of relay {RelayId} ended with {ExceptionType}",
                                       fmt::arg("RelayId", relayId),
                                       fmt::arg("ExceptionType", ExceptionTypeName(failure)));
                    }
                    result.emplace(PairOutcome::TimedOut{});
                }
                outcome.Set(std::move(*result));
            };
            if (!services_.Tasks->Spawn("relay pair code " + code.RelayId(),
                                        awaitOutcome(std::move(submitted), outcome, log_, code.RelayId()))) {
                // No task will report the outcome, so it is set here and the dial loop below ends
                // at once.
                outcome.Set(PairOutcome::TimedOut{});
            }
            // The dial loop watches the outcome, not the withdrawal, so taking the code back is
            // what brings a withdrawn attempt to its end. The callback holds copies and does not
            // depend on this coroutine's locals.
            const auto withdraw = attempt->Withdrawn.Subscribe(
                [codes = codes_, pairCode = code.PairCode(), extensionId = attempt->ExtensionId()] {
                    codes.Withdraw(pairCode, extensionId);
                });

            auto dialing = DialUntilKnownAsync(*attempt, outcome);
            co_await std::move(dialing);
            // The loop also returns when the connector stops, possibly before the outcome is
            // known, so it is awaited here.
            auto known = outcome.Result.WaitAsync();
            const auto result = co_await std::move(known);
            // During a stop the pending target is left as it is.
            if (!Stopping()) Settle(*attempt, result, pending, remembered);
            end.Outcome = result;
        }
    } catch (...) {
        end.Error = std::current_exception();
    }
    // Forgotten before the end is announced: a caller that wakes and connects again with the same
    // code then gets a new attempt instead of this finished one.
    Forget(attempt);
    attempt->End.TrySet(std::move(end));
}

// Dials again and again until the outcome is known or the connector stops. The pause doubles after
// each round, as in d, 2d, 4d, up to LongestDelay. A session that opened resets it to FirstDelay,
// so the round after that waits twice FirstDelay.
asio::awaitable<void> RelayConnector::DialUntilKnownAsync(const Attempt& attempt, Outcome& outcome) {
    const auto& code = attempt.Code;
    const auto token = Protocol::DialTokens::PairToken(code.PairCode(), code.RelayId());
    // The pair code's bytes are the secret handed to each dial. This copy serves the whole loop
    // and is wiped however the loop is left.
    std::vector<std::uint8_t> psk(code.PairCode().begin(), code.PairCode().end());
    const Protocol::WipeOnExit wipePsk(psk);
    const auto relayUrl = std::string(services_.Options->DialUri(code.RelayUrl()).buffer());
    Duration delay = FirstDelay;
    while (!outcome.IsKnown() && !Stopping()) {
        // The dial ends early (cancelled) when the outcome becomes known or the daemon stops.
        std::optional<RelayDialResult> result;
        bool failed = false;
        try {
            auto dial = services_.Dialer->DialAsync(relayUrl, code.RelayId(), TunnelKind::Pair, token, psk);
            std::vector<Async::AsyncSignal> ends{outcome.Known, stopping_};
            auto ended = WaitForAnyAsync(services_.Clock, std::nullopt, std::move(ends));
            auto dialed = co_await (std::move(dial) || std::move(ended));
            // Index 0 means the dial finished first; otherwise a signal won and there is no dial
            // result.
            if (dialed.index() == 0) {
                result.emplace(std::move(std::get<0>(dialed)));
            } else {
                failed = true;
            }
        } catch (const std::invalid_argument&) {
            throw;
        } catch (...) {
            failed = true;
        }
        const auto* open = result ? std::get_if<RelayDialResult::Open>(&result->Value) : nullptr;
        // The outcome can become known just as a stream opens. No session would serve that stream
        // any more, so it is aborted here.
        if (outcome.IsKnown()) {
            if (open != nullptr) open->Socket->Abort();
            break;
        }
        Duration wait = delay;
        if (open != nullptr) {
            auto serve = ServePairAsync(attempt, open->Socket, outcome);
            co_await std::move(serve);
            delay = wait = FirstDelay;
        } else if (const auto* refused = result ? std::get_if<RelayDialResult::Refused>(&result->Value) : nullptr) {
            // The relay's own waiting time may lengthen this pause, but `delay` keeps its value,
            // so the doubling goes on from there.
            wait = WaitAfterRefusal(refused->Code, refused->Reason, wait, QuotaWaitCap());
        } else if (failed && Stopping()) {
            break;
        }
        // Either signal cuts the pause short, and the loop condition then ends the dialing.
        std::vector<Async::AsyncSignal> ends{outcome.Known, stopping_};
        auto pause = WaitForAnyAsync(services_.Clock, services_.Clock->Now() + wait, std::move(ends));
        co_await std::move(pause);
        delay = std::min<Duration>(delay * 2, LongestDelay);
    }
}

// Runs a pairing session on the opened stream until the session ends or the outcome is known. A
// session that ends first simply returns, and the loop may dial again.
asio::awaitable<void> RelayConnector::ServePairAsync(const Attempt& attempt, std::shared_ptr<IRelayStream> socket,
                                                     Outcome& outcome) {
    const auto run = RelaySessionRun::Start(socket, attempt.Code.RelayId(), services_.Sessions(), *services_.Tasks);
    {
        std::vector<Async::AsyncSignal> ends{run->Ended(), outcome.Known};
        auto wait = WaitForAnyAsync(services_.Clock, std::nullopt, std::move(ends));
        co_await std::move(wait);
    }
    if (!run->Ended().IsFired()) {
        // Only a successful pairing earns the grace period; after any other outcome the session is
        // closed right away.
        const auto result = outcome.Result.TryGet();
        if (result && result->AsPaired()) {
            // The extension ends a finished pairing by itself; it gets a moment to do so.
            std::vector<Async::AsyncSignal> ends{run->Ended()};
            auto grace = WaitForAnyAsync(services_.Clock, services_.Clock->Now() + PairedGrace, std::move(ends));
            co_await std::move(grace);
        }
        if (!run->Ended().IsFired()) {
            // Status 1000 is the WebSocket code for a normal closure.
            auto close = run->CloseAsync(1000);
            co_await std::move(close);
        }
    }
    run->Dispose();
    // A failed session is logged and not thrown, so it does not end the attempt; the pair code may
    // still succeed over a later dial.
    if (const auto failure = run->Failure(); failure && !Async::IsCancelled(failure)) {
        Logging::Write(*log_, Logging::LogLevel::Warning, "Relay pairing session for {RelayId} failed with {ExceptionType}",
                       fmt::arg("RelayId", attempt.Code.RelayId()),
                       fmt::arg("ExceptionType", ExceptionTypeName(failure)));
    }
}

// Replaces the pending target by what the outcome calls for. Each change names `pending` as the
// target it expects, and a link is started only when Replace reports success, so a target changed
// in the meantime gets no link from here.
void RelayConnector::Settle(const Attempt& attempt, const PairOutcome& outcome, const RelayTarget& pending,
                            const std::optional<RelayTarget>& remembered) {
    const auto& relayId = attempt.Code.RelayId();
    try {
        const auto* paired = outcome.AsPaired();
        if (paired == nullptr) {
            // Without a pairing the earlier target comes back and its link is started again; if
            // there was none, no link is needed.
            if (services_.Targets->Replace(pending, remembered) && remembered) links_->Ensure(relayId);
            return;
        }
        const auto pairing = services_.Pairings->TryGet(paired->BrowserId);
        // The stored pairing is looked up anew, because it may be gone or belong to another
        // extension id by now. The pending target is then dropped instead of made active.
        if (!pairing || pairing->ExtensionId != attempt.ExtensionId()) {
            services_.Targets->Replace(pending, std::nullopt);
            return;
        }
        if (services_.Targets->Replace(pending, pending.With(RelayTargetState::Active, paired->BrowserId))) {
            // Unlike the restored target above, a fresh pairing also passes on the current time.
            links_->Ensure(relayId, services_.Clock->Now());
        }
    } catch (const std::system_error&) {
        // The targets stay as they were; the next start reconciles them with the pairings.
    }
}

} // namespace Tovra::Bridge::Relay
