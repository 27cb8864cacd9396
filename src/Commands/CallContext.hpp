#pragma once

#include <optional>

#include "Commands/AgentIdentity.hpp"
#include "Registry/RelayScope.hpp"

namespace Tovra::Bridge::Commands {

// What one tool call carries down its road, passed explicitly from the MCP call filter to the
// registry lookups and the command book (never a thread-local): the calling agent, if the call has
// one, and the relay scope (no scope, one relay, or hide-all).
struct CallContext {
    std::optional<AgentIdentity> Caller;
    Registry::RelayScope Relay;

    bool operator==(const CallContext&) const = default;
};

} // namespace Tovra::Bridge::Commands
