/*
 * Builds outcomes with either an answer or an error filled in; NotSent goes through Failed and
 * Failed through FromError, so the error cases share one shape.
 */
#include "Commands/CommandOutcome.hpp"

namespace Tovra::Bridge::Commands {

CommandOutcome CommandOutcome::FromResult(Protocol::IMessage result) {
    return CommandOutcome{std::move(result), std::nullopt};
}

// The outcome is taken by value, so the coroutine frame keeps it until the awaitable is run.
boost::asio::awaitable<CommandOutcome> CommandOutcome::ReadyAsync(CommandOutcome outcome) { co_return outcome; }

CommandOutcome CommandOutcome::FromError(Protocol::TovraError error) {
    return CommandOutcome{std::nullopt, std::move(error)};
}

CommandOutcome CommandOutcome::Failed(Protocol::ErrorCode code, std::string message, std::string suggestedAction) {
    Protocol::TovraError error;
    error.Code = code;
    error.Message = std::move(message);
    error.Recoverable = true;
    error.SuggestedAction = std::move(suggestedAction);
    return FromError(std::move(error));
}

CommandOutcome CommandOutcome::NotSent(bool notDispatched, Protocol::ErrorCode code, std::string message,
                                       std::string suggestedAction) {
    auto outcome = Failed(code, std::move(message), std::move(suggestedAction));
    // Without the flag the field stays unset, which says nothing about dispatch instead of
    // claiming false.
    if (notDispatched) {
        outcome.Error->ActionDispatched = false;
    }
    return outcome;
}

} // namespace Tovra::Bridge::Commands
