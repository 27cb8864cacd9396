/*
 * Gates the MCP paths ahead of the rest of the pipeline. Other paths go straight to the next step,
 * a listener without the right role gets 404, and a failed bearer check gets the refusal's status
 * and header. The listener test comes first, so no token is read on the wrong listener. Only an
 * accepted request reaches next(), with an McpCaller attached.
 */
#include "Mcp/McpBearerStep.hpp"

#include "Net/HttpContext.hpp"

#include "Protocol/AsciiText.hpp"

namespace Tovra::Bridge::Mcp {

McpBearerStep::McpBearerStep(std::shared_ptr<const Mcp::TokenStore> tokens, bool hosted, Net::ListenerRoles roles)
    : check_(std::move(tokens), hosted), roles_(roles) {}

bool McpBearerStep::IsMcpPath(std::string_view path) {
    constexpr std::string_view prefix = "/mcp";
    // "/mcp" and "/MCP/x" match, "/mcpx" does not; the size test keeps the index in range.
    return Protocol::StartsWithIgnoreAsciiCase(path, prefix) &&
           (path.size() == prefix.size() || path[prefix.size()] == '/');
}

boost::asio::awaitable<void> McpBearerStep::InvokeAsync(Net::HttpContext& context, Net::HttpNext next) {
    if (!IsMcpPath(context.Request().Path())) {
        co_await next();
        co_return;
    }
    const auto listener = context.Listener();
    if (listener != roles_.Http && !(roles_.Public && listener == *roles_.Public)) {
        Net::RequestGuards::WriteError(context, 404, Protocol::ErrorCode::UnsupportedCommand, "not found");
        co_return;
    }
    Mcp::BearerRequest request{context.Request().HeaderValues("Authorization"), std::string(context.Request().Query())};
    const auto result = check_.Check(request);
    if (const auto* refused = std::get_if<Mcp::BearerRefused>(&result)) {
        Net::RequestGuards::WriteError(context, refused->Status, refused->Code, refused->Message);
        context.Response().SetHeader("WWW-Authenticate", std::string(refused->WwwAuthenticate));
        co_return;
    }
    const auto& accepted = std::get<Mcp::BearerAccepted>(result);
    // Check stripped only its own copy of the query; the real request must lose the parameter
    // before next().
    context.Request().RemoveQueryParameter("token");
    context.SetItem(McpCaller{accepted.Name, accepted.RelayId});
    co_await next();
}

} // namespace Tovra::Bridge::Mcp
