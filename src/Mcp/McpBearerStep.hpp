#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Net/RequestGuards.hpp"
#include "Mcp/McpBearerCheck.hpp"
#include "Net/HttpPipeline.hpp"

namespace Tovra::Bridge::Mcp {

// The authenticated caller of an MCP request: the token's name ("tovra:client") and, for a
// relay-scoped token, its relay ("tovra:relay"). Attached to the request by the bearer step.
struct McpCaller {
    std::string Name;
    std::optional<std::string> RelayId;
};

// The pipeline step in front of "/mcp" and every path below it: only the MCP and public
// listeners serve it, and only with a known bearer token. The token leaves the query before
// anything after this step sees the request.
class McpBearerStep {
public:
    McpBearerStep(std::shared_ptr<const Mcp::TokenStore> tokens, bool hosted, Net::ListenerRoles roles);

    boost::asio::awaitable<void> InvokeAsync(Net::HttpContext& context, Net::HttpNext next);

    // "/mcp" or a path below it, compared segment-wise ignoring case.
    static bool IsMcpPath(std::string_view path);

private:
    Mcp::McpBearerCheck check_;
    Net::ListenerRoles roles_;
};

} // namespace Tovra::Bridge::Mcp
