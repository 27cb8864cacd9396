/*
 * Carries tool commands to the command channel. SendQueuedAsync refuses early where it can, waits
 * for the page's turn and then goes through SendAsync, which makes the ownership decision and
 * sends. Both settle the deadline before anything else, so time spent waiting counts against it.
 * Refusals come back as outcomes, not exceptions.
 */
#include "Mcp/PageCommands.hpp"

#include <stdexcept>

#include "Commands/CommandBook.hpp"
#include "Protocol/Message.hpp"
#include "Protocol/ProtocolInfo.hpp"
#include "Tovra/Bridge/Protocol/ToolNames.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Protocol::ErrorCode;

// Refusals of commands from protocol version 3 on say that nothing was dispatched.
bool notDispatched(const Protocol::IMessage& command) {
    const auto& minimums = Protocol::ProtocolInfo::KindMinimums();
    const auto found = minimums.find(Protocol::TypeOf(command));
    // A kind missing from the table gives false, as does a minimum of 2; a minimum of 3 gives
    // true.
    return found != minimums.end() && found->second >= 3;
}

} // namespace

PageCommands::PageCommands(std::shared_ptr<const Commands::CommandChannel> commands,
                           std::shared_ptr<Commands::PageQueue> queue, std::shared_ptr<const Platform::Clock> clock,
                           std::shared_ptr<PageOwners> owners)
    : commands_(std::move(commands)), queue_(std::move(queue)), clock_(std::move(clock)), owners_(std::move(owners)) {
    if (!commands_ || !queue_ || !clock_ || !owners_) {
        throw std::invalid_argument("commands, queue, clock and owners are required");
    }
}

PageCommands::SteadyTime PageCommands::DeadlineOr(std::optional<SteadyTime> deadline) const {
    return deadline ? *deadline : clock_->Now() + DefaultDeadline;
}

boost::asio::awaitable<Commands::CommandOutcome>
PageCommands::SendAsync(Commands::CallContext context, std::string browserId, std::optional<std::string> pageId,
                        Protocol::IMessage command, std::optional<SteadyTime> deadline) const {
    // This function is not a coroutine: the deadline and the checks below run when it is called,
    // not when the result is awaited. Early answers therefore need ReadyAsync.
    const auto due = DeadlineOr(deadline);
    // Ownership concerns a page and an identified caller; lacking either, the command goes
    // straight to the channel.
    if (pageId && context.Caller) {
        // Refused commands touch no ownership; only a deliverable command asks for the verdict.
        if (auto refusal = commands_->Refusal(context, browserId, *pageId, command)) {
            return Commands::CommandOutcome::ReadyAsync(std::move(*refusal));
        }
        if (!owners_->Verdict(browserId, *pageId, *context.Caller)) {
            return Commands::CommandOutcome::ReadyAsync(Denied(command));
        }
    }
    // Built once: the record moves into the command rather than being copied. The channel's
    // awaitable is handed on: this step has nothing to do after it.
    Commands::CommandChannel::Build build = [command = std::move(command)](const std::string& requestId) mutable {
        return WithRequestId(std::move(command), requestId);
    };
    return commands_->SendAsync(std::move(context), std::move(browserId), std::move(pageId), std::move(build), due);
}

boost::asio::awaitable<Commands::CommandOutcome>
PageCommands::SendQueuedAsync(Commands::CallContext context, std::string browserId, std::string pageId,
                              Protocol::IMessage command, std::optional<SteadyTime> deadline) const {
    // Fixed before the wait and passed on: with the default 45 seconds, 20 spent in the queue
    // leave 25 for the command.
    const auto due = DeadlineOr(deadline);
    // A refusal that is already certain should not cost a wait for the turn.
    if (context.Caller || context.Relay.IsActive()) {
        if (auto refusal = commands_->Refusal(context, browserId, pageId, command)) {
            co_return std::move(*refusal);
        }
    }
    // Only an early exit. Ownership can change during the wait, so SendAsync asks for the verdict
    // again once the turn has come.
    if (context.Caller && !owners_->Peek(browserId, pageId, *context.Caller)) {
        co_return Denied(command);
    }
    // Must be read before the command is moved into SendAsync.
    const auto timeout = std::chrono::duration_cast<Commands::PageQueue::Duration>(commands_->TimeoutFor(command));
    auto entering = queue_->EnterAsync(browserId, pageId, due, timeout);
    auto lease = co_await std::move(entering);
    // No lease means no turn within the limits given, so nothing was sent.
    if (!lease) {
        co_return Busy(command);
    }
    // The lease goes back when this frame ends: with the outcome, a failure or the cancellation.
    auto sending = SendAsync(std::move(context), std::move(browserId), std::move(pageId), std::move(command), due);
    co_return co_await std::move(sending);
}

Commands::CommandOutcome PageCommands::Denied(const Protocol::IMessage& command) {
    auto outcome =
        Commands::CommandOutcome::NotSent(notDispatched(command), ErrorCode::PermissionDenied,
                                          "This page belongs to another agent; open your own with page_open.",
                                          std::string(Protocol::ToolNames::PageOpen));
    return outcome;
}

Commands::CommandOutcome PageCommands::Busy(const Protocol::IMessage& command) {
    return Commands::CommandOutcome::NotSent(notDispatched(command), ErrorCode::CommandTimeout,
                                             "Other commands kept this page busy for too long; this one was not sent.",
                                             "retry");
}

Protocol::IMessage PageCommands::WithRequestId(Protocol::IMessage command, const std::string& requestId) {
    const auto kind = Protocol::TypeOf(command);
    // A kind without a reply kind is not a command. Cancel is excluded by name, whatever the reply
    // table says about it.
    if (kind == Protocol::CmdCancel::Type || !Protocol::ProtocolInfo::ReplyOf(kind)) {
        throw std::invalid_argument(Commands::CommandBook::RecordTypeName(kind) + " is not a command");
    }
    std::visit(
        [&](auto& record) {
            // The visitor is compiled for each record type in the variant; those without an
            // assignable RequestId must still compile, and are left unchanged.
            if constexpr (requires { record.RequestId = requestId; }) {
                record.RequestId = requestId;
            }
        },
        command);
    return command;
}

} // namespace Tovra::Bridge::Mcp
