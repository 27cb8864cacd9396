#include "Mcp/ScopeFilter.hpp"

#include <stdexcept>

#include "Mcp/McpBearerStep.hpp"
#include "Mcp/CallerScope.hpp"
#include "Net/HttpContext.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

// A free coroutine: everything it uses is a parameter, so nothing refers to the filter object.
boost::asio::awaitable<Net::McpToolResult> runInScopeAsync(bool hosted,
                                                           std::function<bool(std::string_view)> isPairedBrowser,
                                                           Net::McpCallContext& call, Net::McpNext next) {
    const auto* user = call.Http.Item<Mcp::McpCaller>();
    Commands::CallContext context;
    context.Caller = CallerScope::Of(user, isPairedBrowser);
    // The relay claim decides the relay scope; in hosted mode a caller without one sees nothing.
    std::optional<std::string> relay;
    if (user != nullptr && user->RelayId) {
        relay = *user->RelayId;
    } else if (hosted) {
        relay = std::string();
    }
    context.Relay = Registry::RelayScope::FromRelayId(std::move(relay));
    const auto scope = CallerScope::Enter(call.Http, std::move(context));
    co_return co_await next();
}

} // namespace

Net::McpCallFilter ScopeFilter::Make(bool hosted, std::function<bool(std::string_view)> isPairedBrowser) {
    if (!isPairedBrowser) {
        throw std::invalid_argument("isPairedBrowser is required");
    }
    return [hosted, isPairedBrowser = std::move(isPairedBrowser)](Net::McpCallContext& call, Net::McpNext next) {
        return runInScopeAsync(hosted, isPairedBrowser, call, std::move(next));
    };
}

} // namespace Tovra::Bridge::Mcp
