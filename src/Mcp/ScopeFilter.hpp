#pragma once

#include <functional>
#include <string_view>

#include "Net/McpServer.hpp"

namespace Tovra::Bridge::Mcp {

// The innermost call filter: works out the calling agent and its relay and enters them as the
// call's context (CallerScope) for the rest of the call.
class ScopeFilter {
public:
    // `hosted` is the daemon's hosted mode: a caller without a relay there sees no browser at all.
    // `isPairedBrowser` tells whether a browser id has a pairing (PairingStore::Contains).
    // Throws std::invalid_argument without `isPairedBrowser`.
    static Net::McpCallFilter Make(bool hosted, std::function<bool(std::string_view)> isPairedBrowser);
};

} // namespace Tovra::Bridge::Mcp
