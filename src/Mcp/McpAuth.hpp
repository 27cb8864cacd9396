#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace Tovra::Bridge::Mcp {

// What the bearer check reads of an HTTP request, and the one thing it changes: the query.
// The HTTP layer fills it; nothing here knows the server's types.
struct BearerRequest {
    // Every value of the Authorization header, one per header line, in order; empty when the
    // request has no such header.
    boost::container::small_vector<std::string_view, 2> Authorization;
    // The encoded query without "?", empty when there is none.
    std::string Query;
};

// Takes the presented MCP token from a request: exactly one Authorization header
// "Bearer " + token, or, only when the request has no Authorization header at all, exactly one
// non-empty query parameter "token" (its name compared ignoring ASCII case). Once a token is
// accepted, the query parameter is removed, so that no later stage (the MCP layer, any
// logging) ever sees it.
class McpAuth {
public:
    McpAuth() = delete;

    static constexpr std::string_view Scheme = "Bearer ";
    static constexpr std::string_view QueryParameter = "token";

    // Maps the presented token (or nothing) to the name of a known token (or nothing).
    using Lookup = std::function<std::optional<std::string>(std::optional<std::string_view> presented)>;

    // The token the request presents, or nothing. A secret: wipe it after use.
    static std::optional<std::string> PresentedToken(const BearerRequest& request);

    // The name that `lookup` returns for the presented token; the query parameter is stripped
    // when a name is returned, and the request is left as it is otherwise. Throws
    // std::invalid_argument "lookup is required" for an empty lookup.
    static std::optional<std::string> Authenticate(BearerRequest& request, const Lookup& lookup);

    // The query without any parameter named "token" (ignoring case); every other parameter
    // stays, in order and as it was encoded. Empty when none remains.
    static std::string Strip(std::string_view query);
};

} // namespace Tovra::Bridge::Mcp
