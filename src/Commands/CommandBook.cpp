/*
 * Carries browser commands from admission to an outcome, across connections that become ready,
 * close and get replaced. RunAsync puts an entry in the map and then loops, sleeping until the
 * entry changes or its give-up time comes; LinkReady, LinkClosed and TryComplete change entries
 * from outside and nudge that loop. One mutex guards the map, the entries and the BookState of the
 * links, so sending, parking and finishing cannot interleave. An entry leaves the map in the same
 * locked step that marks it Done, while the waiter still holds its own pointer and reads the
 * outcome from it.
 */
#include "Commands/CommandBook.hpp"

#include "Async/Cancelled.hpp"
#include "Async/Wakeup.hpp"
#include "Logging/Logging.hpp"
#include "Protocol/AsciiText.hpp"
#include "Protocol/GeneratedTables.hpp"
#include "Protocol/Message.hpp"
#include "Protocol/ProtocolInfo.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

namespace Tovra::Bridge::Commands {

namespace {

using Protocol::ErrorCode;
using Protocol::ProtocolInfo;

// Shared by commands that were never sent and by non-effectful ones whose answer was lost; NotSent
// or Failed tells the two apart.
constexpr std::string_view ConnectionClosedText = "The browser connection closed before it answered.";

// Queued waits for its link to become ready, Sent waits for an answer, and Resendable has lost its
// link and waits for the browser's next one. A resend goes from Resendable back to Sent; nothing
// leaves Done.
enum class EntryState { Queued, Sent, Resendable, Done };

// The answer kinds that complete a command (besides COMMAND_ERROR).
const std::unordered_set<std::string_view>& resultKinds() {
    // Built once, on first use. The set holds views, so the table's reply strings must outlive it.
    static const auto kinds = [] {
        std::unordered_set<std::string_view> set;
        for (const auto& kind : Protocol::Generated::LinkKinds()) {
            // A kind without a reply has a null pointer here, from which no string_view may be
            // built.
            if (kind.Reply != nullptr) {
                set.insert(kind.Reply);
            }
        }
        return set;
    }();
    return kinds;
}

// The earlier of `from + span` and `deadline`, without overflowing for a long span.
Platform::Clock::SteadyTime earlier(Platform::Clock::SteadyTime from, Platform::Clock::Duration span,
                                    Platform::Clock::SteadyTime deadline) {
    // Compares the span with the time left instead of adding first. With from at 100 s and
    // deadline at 130 s, a span of 20 s gives 120 s, while a span of 60 s, or one so large that
    // the sum would overflow, gives 130 s. A deadline already past is returned as it is.
    if (deadline <= from || span >= deadline - from) {
        return deadline;
    }
    return from + span;
}

} // namespace

// One admitted command, shared by the map and the waiting RunAsync. The fields that describe the
// command are filled before the entry enters the map; State, Link, the send fields and Outcome
// change afterwards and are touched only under the lock.
struct CommandBook::Entry {
    std::string BrowserId;
    Registry::RelayScope Relay;
    std::string RequestId;
    Protocol::IMessage Command;
    std::string_view CommandType;
    std::string_view ResultKind;
    // Lowest protocol this particular command needs; compared with the new link's protocol before
    // a resend.
    std::int32_t NeededVersion = 0;
    bool Effectful = false;
    // Passed on to CommandOutcome::NotSent when the command ends without having been sent.
    bool NotDispatched = false;
    Duration Timeout{};
    SteadyTime Deadline{};
    SteadyTime AdmittedAt{};
    // Admission number. The map is sorted by request id, so this is what restores the sending
    // order.
    std::uint64_t Sequence = 0;
    EntryState State = EntryState::Queued;
    // Set while Queued or Sent, empty while Resendable or Done.
    std::shared_ptr<ICommandLink> Link;
    // 0 means not sent yet. Later sends leave this and the epoch alone, so a resend is judged
    // against the link that first carried the command.
    std::int64_t FirstSendProtocol = 0;
    std::optional<std::string> FirstSendEpoch;
    // Time of the latest send, so each resend starts a new time-out.
    SteadyTime SentAt{};
    std::optional<CommandOutcome> Outcome; // set when Done
    // Nudges the waiting caller: the entry changed (sent, parked, finished).
    std::optional<Async::Wakeup> Wake;
};

CommandBook::CommandBook(std::shared_ptr<const Platform::Clock> clock, std::shared_ptr<spdlog::logger> log)
    : clock_(std::move(clock)), log_(log ? std::move(log) : Logging::Get("Tovra.Bridge.Hosting.CommandBook")) {
    // Tests the member because the parameter has been moved from.
    if (!clock_) {
        throw std::invalid_argument("clock is required");
    }
}

CommandBook::~CommandBook() = default;

std::string CommandBook::RecordTypeName(std::string_view type) {
    std::string name;
    bool upper = true;
    // Drops underscores and keeps the case of the letter after each one, lowering the rest:
    // COMMAND_ERROR becomes CommandError. The first letter is copied unchanged.
    for (const char c : type) {
        if (c == '_') {
            upper = true;
            continue;
        }
        name.push_back(upper ? c : Protocol::AsciiLower(c));
        upper = false;
    }
    return name;
}

std::string_view CommandBook::ResultTypeOf(std::string_view commandType) {
    if (const auto reply = ProtocolInfo::ReplyOf(commandType)) {
        return *reply;
    }
    throw std::invalid_argument(
        fmt::format("Tovra::Bridge::Protocol::{} is not a command", RecordTypeName(commandType)));
}

std::size_t CommandBook::PendingCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

boost::asio::awaitable<CommandOutcome> CommandBook::RunAsync(std::string browserId, std::shared_ptr<ICommandLink> link,
                                                             Protocol::IMessage command, std::string requestId,
                                                             bool effectful, Duration timeout, SteadyTime deadline,
                                                             Registry::RelayScope relay) {
    if (!link) {
        throw std::invalid_argument("link is required");
    }
    // A call cancelled before this point leaves no entry and sends nothing.
    Async::ThrowIfCancelled(co_await boost::asio::this_coro::cancellation_state);

    auto entry = std::make_shared<Entry>();
    // The type, result kind and versions are read before the command is moved into the entry.
    // ResultTypeOf throws for a record that is not a command, which happens before the book has
    // changed.
    entry->CommandType = Protocol::TypeOf(command);
    entry->ResultKind = ResultTypeOf(entry->CommandType);
    entry->NotDispatched = ProtocolInfo::RefusalSaysNotDispatched(entry->CommandType);
    entry->NeededVersion = ProtocolInfo::NeededVersion(command);
    entry->BrowserId = std::move(browserId);
    entry->Relay = std::move(relay);
    entry->RequestId = std::move(requestId);
    entry->Command = std::move(command);
    entry->Effectful = effectful;
    entry->Timeout = timeout;
    entry->Deadline = deadline;
    entry->AdmittedAt = clock_->Now();
    entry->Wake.emplace(clock_);

    bool closed = false;
    {
        // The closed check, the insertion and the first send share one lock. Otherwise LinkReady
        // or LinkClosed could run in between and miss the new entry.
        std::lock_guard lock(mutex_);
        auto& state = link->BookState();
        if (state.Closed) {
            closed = true;
        } else {
            // Answers are matched by request id, so two pending commands may not share one, even
            // for different browsers.
            if (entries_.contains(entry->RequestId)) {
                throw std::logic_error("requestId is already in the book");
            }
            entry->Link = link;
            entry->Sequence = ++admitted_;
            entries_.emplace(entry->RequestId, entry);
            // On a link that is not ready yet the entry stays Queued until LinkReady sends it,
            // LinkClosed fails it or its time runs out.
            if (state.Ready) {
                Send(*link, MarkSent(*entry, link));
            }
        }
    }
    if (closed) {
        co_return CommandOutcome::NotSent(entry->NotDispatched, ErrorCode::ConnectionLost,
                                          std::string(ConnectionClosedText), "retry");
    }

    // The wait runs in this coroutine rather than one of its own: one frame fewer per command.
    try {
        for (;;) {
            SteadyTime giveUpAt{};
            {
                // The lock ends with this block, before the co_await, so the mutex is never held
                // while the coroutine is suspended.
                std::lock_guard lock(mutex_);
                if (entry->State == EntryState::Done) {
                    co_return std::move(*entry->Outcome);
                }
                giveUpAt = GiveUpAt(*entry);
                if (clock_->Now() >= giveUpAt) {
                    // GiveUp picks its error by the current state, so it has to be evaluated
                    // before Finish sets Done.
                    Finish(entry, GiveUp(*entry));
                    co_return std::move(*entry->Outcome);
                }
            }
            // Nudged by the outcome, by a change of the entry (a send or a close moves its give-up
            // time) or woken by the give-up time itself; then look again under the lock.
            co_await entry->Wake->WaitAsync(giveUpAt);
        }
    } catch (...) {
        // Cancellation reaches the loop as an exception from the wait. It is rethrown after the
        // entry is withdrawn, so the caller sees the cancellation error and no outcome.
        if (Async::IsCancelled(std::current_exception())) {
            Cancel(entry);
        }
        throw;
    }
}

// Withdraws an entry without setting an Outcome, since its waiter is leaving by exception. If an
// answer finished the entry first, nothing is sent or logged.
void CommandBook::Cancel(const EntryPtr& entry) {
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        if (entry->State != EntryState::Done) {
            const auto& link = entry->Link;
            // Only a command now out on an open link has anything to cancel in the browser; a
            // queued or parked one is just dropped.
            if (entry->State == EntryState::Sent && link && !link->BookState().Closed &&
                link->Protocol() >= ProtocolInfo::CancelVersion()) {
                Send(*link, Protocol::CmdCancel{entry->RequestId});
            }
            entry->State = EntryState::Done;
            entry->Link.reset();
            entries_.erase(entry->RequestId);
            cancelled = true;
        }
    }
    if (cancelled) {
        LogCancelled(*log_, entry->CommandType);
    }
}

// Builds the outcome before taking the lock, then looks for the entry it belongs to. The state is
// not checked, so an answer handled while the command is parked still completes it and no resend
// follows.
bool CommandBook::TryComplete(std::string_view browserId, const Protocol::IMessage& message) {
    std::string requestId;
    std::optional<CommandOutcome> outcome;
    bool isError = false;
    if (const auto* failure = std::get_if<Protocol::CommandError>(&message)) {
        isError = true;
        requestId = failure->RequestId;
        auto error = failure->Error;
        if (error.Code == ErrorCode::QuotaExceeded) {
            // Only the daemon gives this code; an extension may not pass one off as its own.
            Protocol::TovraError replaced;
            replaced.Code = ErrorCode::InternalError;
            replaced.Message = "The extension answered with an error only the bridge gives.";
            replaced.Recoverable = false;
            // The dispatched flag is the one thing kept from the extension's error, as it says
            // whether the action was started.
            replaced.ActionDispatched = error.ActionDispatched;
            error = std::move(replaced);
        }
        outcome = CommandOutcome::FromError(std::move(error));
    } else if (resultKinds().contains(Protocol::TypeOf(message))) {
        requestId = std::string(Protocol::Generated::RequestIdOf(message));
        outcome = CommandOutcome::FromResult(message);
    } else {
        return false;
    }

    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(requestId);
        // A known request id reported for another browser counts as unknown, so one browser cannot
        // complete another's command.
        if (found == entries_.end() || found->second->BrowserId != browserId) {
            return false;
        }
        const auto entry = found->second; // a copy: finishing erases the map's own
        // An error may answer any command, but a result must be of the expected kind; a mismatch
        // leaves the entry pending.
        if (!isError && Protocol::TypeOf(message) != entry->ResultKind) {
            return false;
        }
        Finish(entry, std::move(*outcome));
    }
    return true;
}

// Closed is checked under the same lock as the change, so a second LinkClosed, or a LinkReady that
// comes after the close, does nothing.
template <class Change>
void CommandBook::ChangeOpenLink(const std::shared_ptr<ICommandLink>& link, Change&& change) {
    if (!link) {
        throw std::invalid_argument("link is required");
    }
    std::lock_guard lock(mutex_);
    auto& state = link->BookState();
    if (!state.Closed) {
        change(state);
    }
}

void CommandBook::LinkReady(const std::string& browserId, const std::shared_ptr<ICommandLink>& link) {
    ChangeOpenLink(link, [&](CommandLinkState& state) {
        state.Ready = true;
        readyLinks_.insert_or_assign(browserId, link);

        // InOrder returns a copy of the pointers, which lets the loop finish entries, and so erase
        // them from the map, while it runs. Queued entries bound to another link are left for that
        // link.
        for (const auto& entry : InOrder(browserId)) {
            if (entry->State == EntryState::Queued && entry->Link == link) {
                SendOrGiveUp(entry, link);
            } else if (entry->State == EntryState::Resendable) {
                ResendOrGiveUp(entry, link);
            }
        }
    });
}

void CommandBook::LinkClosed(const std::string& browserId, const std::shared_ptr<ICommandLink>& link) {
    ChangeOpenLink(link, [&](CommandLinkState& state) {
        state.Closed = true;
        state.Ready = false;
        // A newer link may already have taken this browser's place, and its registration must
        // survive the close of the old one.
        if (const auto ready = readyLinks_.find(browserId); ready != readyLinks_.end() && ready->second == link) {
            readyLinks_.erase(ready);
        }

        for (const auto& entry : InOrder(browserId)) {
            if (entry->Link != link) {
                continue;
            }
            if (entry->State == EntryState::Queued) {
                Finish(entry, CommandOutcome::NotSent(entry->NotDispatched, ErrorCode::ConnectionLost,
                                                      std::string(ConnectionClosedText), "retry"));
            } else if (entry->State == EntryState::Sent) {
                // Parks the command if its first link's protocol knew resends and, for an action,
                // if a ledger epoch was recorded. Without an epoch a repeated action could not be
                // matched to the same ledger, so it is lost at once.
                if (entry->FirstSendProtocol >= ProtocolInfo::ResendVersion() &&
                    (!entry->Effectful || entry->FirstSendEpoch.has_value())) {
                    entry->State = EntryState::Resendable;
                    entry->Link.reset();
                    Changed(*entry);
                } else {
                    Finish(entry, Lost(*entry));
                }
            }
        }

        // A newer link of the browser that became ready before this one closed takes the resends.
        if (const auto ready = readyLinks_.find(browserId); ready != readyLinks_.end()) {
            const auto newer = ready->second;
            // Collects the entries again, because the loop above may have finished some and parked
            // others.
            for (const auto& entry : InOrder(browserId)) {
                if (entry->State == EntryState::Resendable) {
                    ResendOrGiveUp(entry, newer);
                }
            }
        }
    });
}

std::vector<CommandBook::EntryPtr> CommandBook::InOrder(std::string_view browserId) const {
    std::vector<EntryPtr> entries;
    for (const auto& [requestId, entry] : entries_) {
        if (entry->BrowserId == browserId) {
            entries.push_back(entry);
        }
    }
    std::sort(entries.begin(), entries.end(),
              [](const EntryPtr& a, const EntryPtr& b) { return a->Sequence < b->Sequence; });
    return entries;
}

// Moves the entry to Sent and returns its command for Send. Callers hold the lock across both
// calls, so the entry is already Sent, with its time-out running, when the frame is queued.
const Protocol::IMessage& CommandBook::MarkSent(Entry& entry, const std::shared_ptr<ICommandLink>& link) {
    if (entry.FirstSendProtocol == 0) {
        entry.FirstSendProtocol = link->Protocol();
        entry.FirstSendEpoch = entry.FirstSendProtocol >= ProtocolInfo::ResendVersion() ? link->LedgerEpoch()
                                                                                        : std::optional<std::string>();
    }
    entry.State = EntryState::Sent;
    entry.Link = link;
    entry.SentAt = clock_->Now();
    Changed(entry);
    return entry.Command;
}

// Runs with the non-recursive mutex held, so a link that called back into the book from its own
// Send would deadlock.
void CommandBook::Send(ICommandLink& link, const Protocol::IMessage& message) {
    // Queued on the link, which writes in the order of these calls; what a closing link drops is
    // settled by LinkClosed or by the time-outs.
    if (const auto sent = link.Send(message); !sent) {
        Logging::Write(*log_, Logging::LogLevel::Warning, "A {MessageType} frame was refused: {Reason}",
                       fmt::arg("MessageType", Protocol::TypeOf(message)), fmt::arg("Reason", sent.error().Detail));
    }
}

// Checks the time again because the entry's give-up time may have passed while its waiter has not
// yet run; such a command must not go out late.
void CommandBook::SendOrGiveUp(const EntryPtr& entry, const std::shared_ptr<ICommandLink>& link) {
    if (clock_->Now() < GiveUpAt(*entry)) {
        Send(*link, MarkSent(*entry, link));
    } else {
        Finish(entry, GiveUp(*entry));
    }
}

// Every condition must hold, or the command is lost. For example, one with NeededVersion 6 is not
// repeated on a protocol 5 link, even though resends exist from protocol 4. An action also needs
// the epoch of its first send: recorded as "a", it is lost on a link that reports "b" or none.
void CommandBook::ResendOrGiveUp(const EntryPtr& entry, const std::shared_ptr<ICommandLink>& link) {
    const bool sameRelay = entry->Relay.Allows(link->ExtensionId());
    const auto protocol = link->Protocol();
    const bool versionFits = protocol >= ProtocolInfo::ResendVersion() &&
                             ProtocolInfo::Supports(entry->CommandType, protocol) && protocol >= entry->NeededVersion;
    bool safeToRepeat = !entry->Effectful;
    if (!safeToRepeat && entry->FirstSendEpoch) {
        const auto epoch = link->LedgerEpoch();
        safeToRepeat = epoch && *epoch == *entry->FirstSendEpoch;
    }
    if (sameRelay && versionFits && safeToRepeat) {
        SendOrGiveUp(entry, link);
    } else {
        Finish(entry, Lost(*entry));
    }
}

// With a time-out of 30 s and a deadline of 100 s, a command admitted at 0 s gives up at 30 s
// while queued. Sent at 10 s it has until 40 s, parked it has until 100 s, and resent at 80 s it
// is still cut off at 100 s.
CommandBook::SteadyTime CommandBook::GiveUpAt(const Entry& entry) {
    switch (entry.State) {
    case EntryState::Queued:
        return earlier(entry.AdmittedAt, entry.Timeout, entry.Deadline);
    case EntryState::Sent:
        return earlier(entry.SentAt, entry.Timeout, entry.Deadline);
    case EntryState::Resendable:
    case EntryState::Done:
        break;
    }
    return entry.Deadline;
}

CommandOutcome CommandBook::GiveUp(const Entry& entry) {
    switch (entry.State) {
    case EntryState::Queued:
        return CommandOutcome::NotSent(entry.NotDispatched, ErrorCode::CommandTimeout,
                                       "The browser did not become ready in time; nothing was sent.", "retry");
    case EntryState::Sent:
        return TimedOut(entry);
    case EntryState::Resendable:
    case EntryState::Done:
        break;
    }
    // A parked command whose deadline passes had already been sent, so it ends as lost and not as
    // unsent.
    return Lost(entry);
}

// An action is not offered a plain retry, since it may have run before the connection closed and a
// second run could repeat its effect.
CommandOutcome CommandBook::Lost(const Entry& entry) {
    if (entry.Effectful) {
        return CommandOutcome::Failed(ErrorCode::ConnectionLost,
                                      "The action may have run. Call page_snapshot to check before trying again",
                                      "take_snapshot");
    }
    return CommandOutcome::Failed(ErrorCode::ConnectionLost, std::string(ConnectionClosedText), "retry");
}

// Silence does not show whether an action ran, so it gets OutcomeUnknown, while other commands get
// a retryable time-out.
CommandOutcome CommandBook::TimedOut(const Entry& entry) {
    if (entry.Effectful) {
        return CommandOutcome::Failed(
            ErrorCode::OutcomeUnknown,
            "The browser did not answer in time; the action may have run. Call page_snapshot to check before trying again.",
            "take_snapshot");
    }
    return CommandOutcome::Failed(ErrorCode::CommandTimeout, "The browser did not answer in time.", "retry");
}

// The first outcome wins; later calls for the same entry change nothing. The outcome is stored
// before the nudge, so the woken waiter finds it there.
void CommandBook::Finish(const EntryPtr& entry, CommandOutcome outcome) {
    if (entry->State == EntryState::Done) {
        return;
    }
    entry->State = EntryState::Done;
    entry->Link.reset();
    entry->Outcome = std::move(outcome);
    Changed(*entry);
    entries_.erase(entry->RequestId);
}

void CommandBook::Changed(Entry& entry) {
    // The nudge only posts to the waiter (or marks it when it runs here): nothing comes back here.
    entry.Wake->Wake();
}

void CommandBook::LogCancelled(spdlog::logger& log, std::string_view messageType) {
    Logging::Write(log, Logging::LogLevel::Information, "CANCELLED {MessageType} (MCP request cancelled)",
                   fmt::arg("MessageType", messageType));
}

} // namespace Tovra::Bridge::Commands
