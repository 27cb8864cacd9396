#include "Commands/CommandBook.hpp"

#include "Async/AsyncDelay.hpp"
#include "Async/AsyncResult.hpp"
#include "Async/AsyncSignal.hpp"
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

constexpr std::int64_t ResendMinimumProtocol = 4;
constexpr std::int64_t CancelMinimumProtocol = 4;

constexpr std::string_view ConnectionClosedText = "The browser connection closed before it answered.";

enum class EntryState { Queued, Sent, Resendable, Done };

// The answer kinds that complete a command (besides COMMAND_ERROR).
const std::unordered_set<std::string_view>& resultKinds() {
    static const auto kinds = [] {
        std::unordered_set<std::string_view> set;
        for (const auto& kind : Protocol::Generated::LinkKinds()) {
            if (kind.Reply != nullptr) {
                set.insert(kind.Reply);
            }
        }
        return set;
    }();
    return kinds;
}

bool notDispatchedFlag(std::string_view kind) {
    const auto& minimums = ProtocolInfo::KindMinimums();
    const auto found = minimums.find(kind);
    return found != minimums.end() && found->second >= 3;
}

// The earlier of `from + span` and `deadline`, without overflowing for a long span.
Platform::Clock::SteadyTime earlier(Platform::Clock::SteadyTime from, Platform::Clock::Duration span,
                                    Platform::Clock::SteadyTime deadline) {
    if (deadline <= from || span >= deadline - from) {
        return deadline;
    }
    return from + span;
}

} // namespace

struct CommandBook::Entry {
    std::string BrowserId;
    Registry::RelayScope Relay;
    std::string RequestId;
    Protocol::IMessage Command;
    std::string_view CommandType;
    std::string_view ResultKind;
    std::int32_t NeededVersion = 0;
    bool Effectful = false;
    bool NotDispatched = false;
    Duration Timeout{};
    SteadyTime Deadline{};
    SteadyTime AdmittedAt{};
    std::uint64_t Sequence = 0;
    EntryState State = EntryState::Queued;
    std::shared_ptr<ICommandLink> Link;
    std::int64_t FirstSendProtocol = 0;
    std::optional<std::string> FirstSendEpoch;
    SteadyTime SentAt{};
    Async::AsyncResult<CommandOutcome> Completion;
    Async::AsyncSignal Change;
};

CommandBook::CommandBook(boost::asio::any_io_executor executor, std::shared_ptr<const Platform::Clock> clock,
                         std::shared_ptr<spdlog::logger> log)
    : executor_(std::move(executor)), clock_(std::move(clock)),
      log_(log ? std::move(log) : Logging::Get("Tovra.Bridge.Hosting.CommandBook")) {
    if (!clock_) {
        throw std::invalid_argument("clock is required");
    }
}

CommandBook::~CommandBook() = default;

std::string CommandBook::RecordTypeName(std::string_view type) {
    std::string name;
    bool upper = true;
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
                                                             Registry::RelayScope relay,
                                                             Async::CancellationToken cancellation) {
    if (!link) {
        throw std::invalid_argument("link is required");
    }
    cancellation.ThrowIfCancellationRequested();

    auto entry = std::make_shared<Entry>();
    entry->CommandType = Protocol::TypeOf(command);
    entry->ResultKind = ResultTypeOf(entry->CommandType);
    entry->NotDispatched = notDispatchedFlag(entry->CommandType);
    entry->NeededVersion = ProtocolInfo::NeededVersion(command);
    entry->BrowserId = std::move(browserId);
    entry->Relay = std::move(relay);
    entry->RequestId = std::move(requestId);
    entry->Command = std::move(command);
    entry->Effectful = effectful;
    entry->Timeout = timeout;
    entry->Deadline = deadline;
    entry->AdmittedAt = clock_->Now();

    bool closed = false;
    After after;
    {
        std::lock_guard lock(mutex_);
        auto& state = link->BookState();
        if (state.Closed) {
            closed = true;
        } else {
            if (entries_.contains(entry->RequestId)) {
                throw std::logic_error("requestId is already in the book");
            }
            entry->Link = link;
            entry->Sequence = ++admitted_;
            entries_.emplace(entry->RequestId, entry);
            if (state.Ready) {
                std::vector<Protocol::IMessage> messages;
                messages.push_back(MarkSent(*entry, link, after));
                Enqueue(link, std::move(messages));
            }
        }
    }
    for (auto& action : after) {
        action();
    }
    if (closed) {
        co_return CommandOutcome::NotSent(entry->NotDispatched, ErrorCode::ConnectionLost,
                                          std::string(ConnectionClosedText), "retry");
    }

    try {
        co_return co_await WaitAsync(entry, cancellation);
    } catch (...) {
        if (cancellation.IsCancellationRequested()) {
            Cancel(entry);
        }
        throw;
    }
}

boost::asio::awaitable<CommandOutcome> CommandBook::WaitAsync(EntryPtr entry, Async::CancellationToken cancellation) {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        Async::AsyncSignal change;
        SteadyTime giveUpAt{};
        bool waiting = false;
        After after;
        {
            std::lock_guard lock(mutex_);
            if (entry->State != EntryState::Done) {
                giveUpAt = GiveUpAt(*entry);
                if (clock_->Now() < giveUpAt) {
                    change = entry->Change;
                    waiting = true;
                } else {
                    Finish(entry, GiveUp(*entry), after);
                }
            }
        }
        for (auto& action : after) {
            action();
        }
        if (!waiting) {
            break;
        }

        // Woken by the outcome, by a change of the entry (a send or a close moves its give-up
        // time) or by the give-up time itself; then look again under the lock.
        Async::AsyncSignal wake;
        const auto answered = entry->Completion.Subscribe([wake] { wake.Fire(); });
        const auto changed = change.Subscribe([wake] { wake.Fire(); });
        const Async::AsyncDelay timer(executor, clock_, giveUpAt, [wake] { wake.Fire(); });
        co_await wake.WaitAsync(cancellation);
        cancellation.ThrowIfCancellationRequested();
    }
    // Done: the outcome is delivered right after the lock that finished the entry is released.
    co_return co_await entry->Completion.WaitAsync();
}

void CommandBook::Cancel(const EntryPtr& entry) {
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        if (entry->State != EntryState::Done) {
            const auto& link = entry->Link;
            if (entry->State == EntryState::Sent && link && !link->BookState().Closed &&
                link->Protocol() >= CancelMinimumProtocol) {
                std::vector<Protocol::IMessage> messages;
                messages.emplace_back(Protocol::CmdCancel{entry->RequestId});
                Enqueue(link, std::move(messages));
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

    After after;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(requestId);
        if (found == entries_.end() || found->second->BrowserId != browserId) {
            return false;
        }
        const auto entry = found->second; // a copy: finishing erases the map's own
        if (!isError && Protocol::TypeOf(message) != entry->ResultKind) {
            return false;
        }
        Finish(entry, std::move(*outcome), after);
    }
    for (auto& action : after) {
        action();
    }
    return true;
}

template <class Change>
void CommandBook::ChangeOpenLink(const std::shared_ptr<ICommandLink>& link, Change&& change) {
    if (!link) {
        throw std::invalid_argument("link is required");
    }
    After after;
    {
        std::lock_guard lock(mutex_);
        auto& state = link->BookState();
        if (state.Closed) {
            return;
        }
        change(state, after);
    }
    for (auto& action : after) {
        action();
    }
}

void CommandBook::LinkReady(const std::string& browserId, const std::shared_ptr<ICommandLink>& link) {
    ChangeOpenLink(link, [&](CommandLinkState& state, After& after) {
        state.Ready = true;
        readyLinks_.insert_or_assign(browserId, link);

        std::vector<Protocol::IMessage> collected;
        const auto now = clock_->Now();
        for (const auto& entry : InOrder(browserId)) {
            if (entry->State == EntryState::Queued && entry->Link == link) {
                if (now < GiveUpAt(*entry)) {
                    collected.push_back(MarkSent(*entry, link, after));
                } else {
                    Finish(entry, GiveUp(*entry), after);
                }
            } else if (entry->State == EntryState::Resendable) {
                ResendOrGiveUp(entry, link, collected, after);
            }
        }
        Enqueue(link, std::move(collected));
    });
}

void CommandBook::LinkClosed(const std::string& browserId, const std::shared_ptr<ICommandLink>& link) {
    ChangeOpenLink(link, [&](CommandLinkState& state, After& after) {
        state.Closed = true;
        state.Ready = false;
        if (const auto ready = readyLinks_.find(browserId); ready != readyLinks_.end() && ready->second == link) {
            readyLinks_.erase(ready);
        }

        for (const auto& entry : InOrder(browserId)) {
            if (entry->Link != link) {
                continue;
            }
            if (entry->State == EntryState::Queued) {
                Finish(entry,
                       CommandOutcome::NotSent(entry->NotDispatched, ErrorCode::ConnectionLost,
                                               std::string(ConnectionClosedText), "retry"),
                       after);
            } else if (entry->State == EntryState::Sent) {
                if (entry->FirstSendProtocol >= ResendMinimumProtocol &&
                    (!entry->Effectful || entry->FirstSendEpoch.has_value())) {
                    entry->State = EntryState::Resendable;
                    entry->Link.reset();
                    Changed(*entry, after);
                } else {
                    Finish(entry, Lost(*entry), after);
                }
            }
        }

        // A newer link of the browser that became ready before this one closed takes the resends.
        if (const auto ready = readyLinks_.find(browserId); ready != readyLinks_.end()) {
            const auto newer = ready->second;
            std::vector<Protocol::IMessage> collected;
            for (const auto& entry : InOrder(browserId)) {
                if (entry->State == EntryState::Resendable) {
                    ResendOrGiveUp(entry, newer, collected, after);
                }
            }
            Enqueue(newer, std::move(collected));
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

Protocol::IMessage CommandBook::MarkSent(Entry& entry, const std::shared_ptr<ICommandLink>& link, After& after) {
    if (entry.FirstSendProtocol == 0) {
        entry.FirstSendProtocol = link->Protocol();
        entry.FirstSendEpoch =
            entry.FirstSendProtocol >= ResendMinimumProtocol ? link->LedgerEpoch() : std::optional<std::string>();
    }
    entry.State = EntryState::Sent;
    entry.Link = link;
    entry.SentAt = clock_->Now();
    Changed(entry, after);
    return entry.Command;
}

void CommandBook::Enqueue(const std::shared_ptr<ICommandLink>& link, std::vector<Protocol::IMessage> messages) {
    if (messages.empty()) {
        return;
    }
    link->BookState().SendChain.Enqueue(
        executor_, [link, messages = std::move(messages), log = log_] { return SendAllAsync(link, messages, log); });
}

void CommandBook::SendOrGiveUp(const EntryPtr& entry, const std::shared_ptr<ICommandLink>& link,
                               std::vector<Protocol::IMessage>& collected, After& after) {
    if (clock_->Now() < GiveUpAt(*entry)) {
        collected.push_back(MarkSent(*entry, link, after));
    } else {
        Finish(entry, GiveUp(*entry), after);
    }
}

void CommandBook::ResendOrGiveUp(const EntryPtr& entry, const std::shared_ptr<ICommandLink>& link,
                                 std::vector<Protocol::IMessage>& collected, After& after) {
    const bool sameRelay = entry->Relay.Allows(link->ExtensionId());
    const auto protocol = link->Protocol();
    const bool versionFits = protocol >= ResendMinimumProtocol &&
                             ProtocolInfo::Supports(entry->CommandType, protocol) && protocol >= entry->NeededVersion;
    bool safeToRepeat = !entry->Effectful;
    if (!safeToRepeat && entry->FirstSendEpoch) {
        const auto epoch = link->LedgerEpoch();
        safeToRepeat = epoch && *epoch == *entry->FirstSendEpoch;
    }
    if (sameRelay && versionFits && safeToRepeat) {
        SendOrGiveUp(entry, link, collected, after);
    } else {
        Finish(entry, Lost(*entry), after);
    }
}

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
    return Lost(entry);
}

CommandOutcome CommandBook::Lost(const Entry& entry) {
    if (entry.Effectful) {
        return CommandOutcome::Failed(ErrorCode::ConnectionLost,
                                      "The action may have run. Call page_snapshot to check before trying again",
                                      "take_snapshot");
    }
    return CommandOutcome::Failed(ErrorCode::ConnectionLost, std::string(ConnectionClosedText), "retry");
}

CommandOutcome CommandBook::TimedOut(const Entry& entry) {
    if (entry.Effectful) {
        return CommandOutcome::Failed(
            ErrorCode::OutcomeUnknown,
            "The browser did not answer in time; the action may have run. Call page_snapshot to check before trying again.",
            "take_snapshot");
    }
    return CommandOutcome::Failed(ErrorCode::CommandTimeout, "The browser did not answer in time.", "retry");
}

void CommandBook::Finish(EntryPtr entry, CommandOutcome outcome, After& after) {
    if (entry->State == EntryState::Done) {
        return;
    }
    entry->State = EntryState::Done;
    entry->Link.reset();
    entries_.erase(entry->RequestId);
    after.push_back([completion = entry->Completion, outcome = std::move(outcome)]() mutable {
        completion.TrySet(std::move(outcome));
    });
}

void CommandBook::Changed(Entry& entry, After& after) {
    auto fired = std::exchange(entry.Change, Async::AsyncSignal());
    after.push_back([fired] { fired.Fire(); });
}

boost::asio::awaitable<void> CommandBook::SendAllAsync(std::shared_ptr<ICommandLink> link,
                                                       std::vector<Protocol::IMessage> messages,
                                                       std::shared_ptr<spdlog::logger> log) {
    for (const auto& message : messages) {
        auto send = link->SendAsync(message, Async::CancellationToken());
        const auto sent = co_await std::move(send);
        if (sent) {
            continue;
        }
        if (sent.error().Why == SendFailure::Kind::ConnectionGone) {
            // What is left of the batch is settled by LinkClosed or by the time-outs.
            LogSendFailed(*log, Protocol::TypeOf(message));
        }
        // A refused message leaves the link going on; either way this batch ends.
        co_return;
    }
}

void CommandBook::LogSendFailed(spdlog::logger& log, std::string_view messageType) {
    Logging::Write(log, Logging::LogLevel::Debug, "A {MessageType} frame was not sent: the connection is gone",
                   fmt::arg("MessageType", messageType));
}

void CommandBook::LogCancelled(spdlog::logger& log, std::string_view messageType) {
    Logging::Write(log, Logging::LogLevel::Information, "CANCELLED {MessageType} (MCP request cancelled)",
                   fmt::arg("MessageType", messageType));
}

} // namespace Tovra::Bridge::Commands
