#pragma once

#include <cstdint>
#include <optional>

#include "Registry/ConnectionId.hpp"
#include "Tovra/Bridge/Protocol/Enums.hpp"

namespace Tovra::Bridge::Registry {

// Where a command must go: the connection and its protocol version, or why there is none.
// Exactly one of ConnectionId and Error is present; ProtocolVersion is 0 without a route.
struct RouteResult {
    std::optional<Registry::ConnectionId> ConnectionId;
    std::int64_t ProtocolVersion = 0;
    std::optional<Protocol::ErrorCode> Error;

    bool operator==(const RouteResult&) const = default;
};

} // namespace Tovra::Bridge::Registry
