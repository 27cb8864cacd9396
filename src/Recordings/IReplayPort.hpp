#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "Commands/CommandOutcome.hpp"
#include "Platform/Clock.hpp"
#include "Protocol/Message.hpp"

namespace Tovra::Bridge::Recordings {

// What a replay needs of one page: its current address, and the road to it for commands, either
// straight away or behind the page's earlier commands.
class IReplayPort {
public:
    using SteadyTime = Platform::Clock::SteadyTime;

    virtual ~IReplayPort() = default;

    // The page's URL as the browser registry lists it; nothing when the page is not listed.
    [[nodiscard]] virtual std::optional<std::string> PageUrl() const = 0;

    // Command records carry the placeholder request id; the road puts a fresh one in. Cancelling
    // the awaiting coroutine withdraws the command.
    virtual boost::asio::awaitable<Commands::CommandOutcome> SendAsync(Protocol::IMessage command,
                                                                       SteadyTime deadline) const = 0;
    virtual boost::asio::awaitable<Commands::CommandOutcome> SendQueuedAsync(Protocol::IMessage command,
                                                                             SteadyTime deadline) const = 0;

protected:
    IReplayPort() = default;
    IReplayPort(const IReplayPort&) = delete;
    IReplayPort& operator=(const IReplayPort&) = delete;
};

} // namespace Tovra::Bridge::Recordings
