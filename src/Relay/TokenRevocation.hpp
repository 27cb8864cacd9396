#pragma once

#include <memory>

namespace spdlog {
class logger;
}
namespace Tovra::Bridge::Mcp {
class TokenStore;
}

namespace Tovra::Bridge::Relay {

class RelayTargets;

// Keeps relay-scoped MCP tokens from outliving their relay target: a removed target revokes its
// relay's tokens at once, and every start sweeps the tokens of relays that have no target any
// more, so a revocation that failed once is made up for. A token file that cannot be written is
// logged (category "Tovra.Bridge.Relay.TokenRevocation") and never blocks the removal or the
// start.
class TokenRevocation {
public:
    TokenRevocation() = delete;

    // Subscribes to the targets' removals. std::invalid_argument "targets is required".
    static void Wire(const std::shared_ptr<RelayTargets>& targets, std::shared_ptr<Mcp::TokenStore> tokens,
                     std::shared_ptr<spdlog::logger> log);
    // One sweep now. std::invalid_argument "tokens is required".
    static void Sweep(const std::shared_ptr<RelayTargets>& targets, const std::shared_ptr<Mcp::TokenStore>& tokens,
                      spdlog::logger& log);
};

} // namespace Tovra::Bridge::Relay
