#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace Tovra::Bridge::Commands {

// The result of sending one command to a browser: the answer message, or a protocol error.
// Exactly one of the two is present.
struct CommandOutcome {
    std::optional<Protocol::IMessage> Result;
    std::optional<Protocol::TovraError> Error;

    static CommandOutcome FromResult(Protocol::IMessage result);
    // An awaitable that gives `outcome` at once: the answer of a step of the command road that
    // refuses before anything has to wait, and otherwise hands on the awaitable of the next step.
    static boost::asio::awaitable<CommandOutcome> ReadyAsync(CommandOutcome outcome);
    static CommandOutcome FromError(Protocol::TovraError error);

    // A recoverable error without `actionDispatched`.
    static CommandOutcome Failed(Protocol::ErrorCode code, std::string message, std::string suggestedAction);
    // A recoverable error for a command that never reached the browser: `actionDispatched` false
    // when `notDispatched` is set, left out otherwise.
    static CommandOutcome NotSent(bool notDispatched, Protocol::ErrorCode code, std::string message,
                                  std::string suggestedAction);

    bool operator==(const CommandOutcome&) const = default;
};

} // namespace Tovra::Bridge::Commands
