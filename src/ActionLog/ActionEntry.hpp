#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"

namespace Tovra::Bridge::ActionLog {

// One finished tool call as the call log reports it: who called which tool on what, how it
// ended and how long it took. Never an argument value or a result.
struct ActionEntry {
    // When the call was recorded (UTC, from the daemon's clock).
    Platform::Clock::UtcTime At{};
    // The agent name as the call log shows it; never empty in practice ("-" without a token).
    std::string Agent;
    // The caller is the user's own (default) agent.
    bool IsDefault = false;
    std::string Tool;
    std::optional<std::string> Browser;
    std::optional<std::string> Page;
    // Origin of the site the call acted on.
    std::optional<std::string> Site;
    // "ok", an error code's wire string, or "error".
    std::string Outcome;
    std::int64_t Ms = 0;

    bool operator==(const ActionEntry&) const = default;
};

} // namespace Tovra::Bridge::ActionLog
