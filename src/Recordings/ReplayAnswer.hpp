#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Tovra::Bridge::Recordings {

// What one replay call answers: where the agent goes on from, or why it stopped.
struct ReplayAnswer {
    // "done", "more" or "stopped".
    std::string Status;
    // The step to continue from, or the step that stopped; the number of steps when done.
    std::int32_t Step = 0;
    std::int32_t Steps = 0;
    // Why it stopped: notFound, ambiguous, pageChanged, unresolved, inputDeclined, inputWaiting or failed.
    std::optional<std::string> Reason;
    // The wire form of the failed command's error code.
    std::optional<std::string> Code;
    bool operator==(const ReplayAnswer&) const = default;
};

} // namespace Tovra::Bridge::Recordings
