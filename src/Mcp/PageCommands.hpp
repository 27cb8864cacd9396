#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Commands/CallContext.hpp"
#include "Commands/CommandChannel.hpp"
#include "Commands/CommandOutcome.hpp"
#include "Commands/PageQueue.hpp"
#include "Mcp/PageOwners.hpp"
#include "Platform/Clock.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace Tovra::Bridge::Mcp {

// The one road from a tool to a browser: refuses what the gate would refuse anyway, applies page
// ownership for a caller with an identity, takes the page's turn where the tool asks for it, fixes
// the deadline and sends through the command channel, which puts the real request id in.
class PageCommands {
public:
    using SteadyTime = Platform::Clock::SteadyTime;

    // Every tool builds its command with this id so that the record passes validation.
    static constexpr std::string_view PlaceholderRequestId = "req_aaaaaaaaaaaaaaaa";
    // Taken when the tool hands the command over, before any wait for the page's turn.
    static constexpr std::chrono::seconds DefaultDeadline{45};

    // Throws std::invalid_argument when a service is missing.
    PageCommands(std::shared_ptr<const Commands::CommandChannel> commands, std::shared_ptr<Commands::PageQueue> queue,
                 std::shared_ptr<const Platform::Clock> clock, std::shared_ptr<PageOwners> owners);

    // Sends at once (no turn). `pageId` is none only for a command aimed at the browser itself.
    // Without `deadline` the default deadline applies.
    boost::asio::awaitable<Commands::CommandOutcome> SendAsync(Commands::CallContext context, std::string browserId,
                                                               std::optional<std::string> pageId,
                                                               Protocol::IMessage command,
                                                               std::optional<SteadyTime> deadline = std::nullopt) const;

    // Waits for the page's turn first; the busy-page refusal when the turn cannot come in time.
    boost::asio::awaitable<Commands::CommandOutcome>
    SendQueuedAsync(Commands::CallContext context, std::string browserId, std::string pageId,
                    Protocol::IMessage command, std::optional<SteadyTime> deadline = std::nullopt) const;

    // PERMISSION_DENIED: the page belongs to another agent.
    static Commands::CommandOutcome Denied(const Protocol::IMessage& command);
    // COMMAND_TIMEOUT: other commands kept the page busy; this one was not sent.
    static Commands::CommandOutcome Busy(const Protocol::IMessage& command);

    // A copy of a command record with its request id replaced. Throws std::invalid_argument
    // "<RecordType> is not a command" for anything but the command kinds (CMD_CANCEL included:
    // the command book makes that one itself).
    static Protocol::IMessage WithRequestId(Protocol::IMessage command, const std::string& requestId);

    [[nodiscard]] const Commands::CommandChannel& Channel() const noexcept { return *commands_; }

private:
    SteadyTime DeadlineOr(std::optional<SteadyTime> deadline) const;

    std::shared_ptr<const Commands::CommandChannel> commands_;
    std::shared_ptr<Commands::PageQueue> queue_;
    std::shared_ptr<const Platform::Clock> clock_;
    std::shared_ptr<PageOwners> owners_;
};

} // namespace Tovra::Bridge::Mcp
