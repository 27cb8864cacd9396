#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Commands/CommandOutcome.hpp"
#include "Commands/ICommandLink.hpp"
#include "Platform/Clock.hpp"
#include "Registry/RelayScope.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace spdlog {
class logger;
}

namespace Tovra::Bridge::Commands {

// Every command handed to a browser connection and not yet answered, and what becomes of it.
// The command channel admits a command with RunAsync and waits for its outcome; the extension
// session reports LinkReady / LinkClosed and hands every answer to TryComplete.
//
// Commands leave each link in the order they were admitted (or resent): the book queues them on the
// link under its lock (ICommandLink::Send only queues), and the link writes in that order. A waiter
// is nudged, never run, from under the lock. A command whose link closed
// after it was sent is sent again, with the same request id, over the browser's next link when that
// is safe (protocol 4 or later, the same relay, and for an action the same ledger epoch); otherwise
// it is lost. Silence past the time-out or the deadline ends a command with a fixed error.
class CommandBook {
public:
    using SteadyTime = Platform::Clock::SteadyTime;
    using Duration = Platform::Clock::Duration;

    // Time comes from `clock`; `log` defaults to the category "Tovra.Bridge.Hosting.CommandBook".
    explicit CommandBook(std::shared_ptr<const Platform::Clock> clock, std::shared_ptr<spdlog::logger> log = nullptr);
    ~CommandBook();
    CommandBook(const CommandBook&) = delete;
    CommandBook& operator=(const CommandBook&) = delete;

    // Admits `command` for `browserId` on `link` and waits for its outcome. `effectful` marks an
    // action (a command in ActionCommandTypes); `timeout` is how long one send may go unanswered;
    // nothing happens for the command after `deadline`. `relay` is the caller's relay scope: a
    // resend goes only to a link that scope allows. Cancelling the awaiting coroutine withdraws the
    // command, sends CMD_CANCEL for a sent one (protocol 4 or later) and ends with the cancellation
    // error.
    // Throws std::invalid_argument without a link or for a record that is not a command, and
    // std::logic_error "requestId is already in the book".
    boost::asio::awaitable<CommandOutcome> RunAsync(std::string browserId, std::shared_ptr<ICommandLink> link,
                                                    Protocol::IMessage command, std::string requestId, bool effectful,
                                                    Duration timeout, SteadyTime deadline, Registry::RelayScope relay);

    // Completes the pending command of `browserId` that `message` answers: a COMMAND_ERROR or the
    // command's own result kind with its request id. False for anything else.
    bool TryComplete(std::string_view browserId, const Protocol::IMessage& message);

    // `link` can carry commands now: sends what waits for it and resends what may be resent.
    void LinkReady(const std::string& browserId, const std::shared_ptr<ICommandLink>& link);

    // `link` has ended: settles or parks its commands. Only the first report for a link counts.
    void LinkClosed(const std::string& browserId, const std::shared_ptr<ICommandLink>& link);

    // The answer kind that completes a command kind; std::invalid_argument for anything else.
    static std::string_view ResultTypeOf(std::string_view commandType);

    // The C++ record type of a discriminator ("CMD_GET_TEXT" -> "CmdGetText").
    static std::string RecordTypeName(std::string_view type);

    // Commands in the book (queued, sent or waiting for a resend).
    [[nodiscard]] std::size_t PendingCount() const;

private:
    struct Entry;
    using EntryPtr = std::shared_ptr<Entry>;
    // Runs `change` under the lock while `link` is open.
    template <class Change>
    void ChangeOpenLink(const std::shared_ptr<ICommandLink>& link, Change&& change);

    void Cancel(const EntryPtr& entry);

    // The helpers below run under the lock.
    std::vector<EntryPtr> InOrder(std::string_view browserId) const;
    const Protocol::IMessage& MarkSent(Entry& entry, const std::shared_ptr<ICommandLink>& link);
    void Send(ICommandLink& link, const Protocol::IMessage& message);
    void SendOrGiveUp(const EntryPtr& entry, const std::shared_ptr<ICommandLink>& link);
    void ResendOrGiveUp(const EntryPtr& entry, const std::shared_ptr<ICommandLink>& link);
    static SteadyTime GiveUpAt(const Entry& entry);
    static CommandOutcome GiveUp(const Entry& entry);
    static CommandOutcome Lost(const Entry& entry);
    static CommandOutcome TimedOut(const Entry& entry);
    void Finish(const EntryPtr& entry, CommandOutcome outcome);
    static void Changed(Entry& entry);

    static void LogCancelled(spdlog::logger& log, std::string_view messageType);

    std::shared_ptr<const Platform::Clock> clock_;
    std::shared_ptr<spdlog::logger> log_;

    mutable std::mutex mutex_;
    std::map<std::string, EntryPtr, std::less<>> entries_;
    std::map<std::string, std::shared_ptr<ICommandLink>, std::less<>> readyLinks_;
    std::uint64_t admitted_ = 0;
};

} // namespace Tovra::Bridge::Commands
