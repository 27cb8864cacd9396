#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "Commands/AgentIdentity.hpp"
#include "Commands/CallContext.hpp"

namespace Tovra::Bridge::Mcp {
struct McpCaller;
}
namespace Tovra::Bridge::Net {
class HttpContext;
}

namespace Tovra::Bridge::Mcp {

// Who is calling a tool, and the slot that carries it down the call. The caller and the relay
// scope travel as one Hosting::CallContext kept with the call's own HTTP request (never in a
// thread-local): the scope filter enters it, the tools read it and pass it explicitly to the
// page-command road, and nothing outside the call sees it.
class CallerScope {
public:
    // The calling agent of a request authenticated as `user` (the bearer step's claims; null
    // for a request without them): the default agent for a relay-scoped token or a token named
    // after a paired browser, else the agent of that name; nothing without a token name.
    // Throws std::invalid_argument without `isPairedBrowser`.
    static std::optional<Commands::AgentIdentity> Of(const Mcp::McpCaller* user,
                                                     const std::function<bool(std::string_view)>& isPairedBrowser);

    // Puts back the previous value of the slot when destroyed.
    class Restore {
    public:
        Restore(Restore&& other) noexcept;
        Restore& operator=(Restore&&) = delete;
        Restore(const Restore&) = delete;
        Restore& operator=(const Restore&) = delete;
        ~Restore();

    private:
        friend class CallerScope;
        Restore(Net::HttpContext& http, std::optional<Commands::CallContext> previous)
            : http_(&http), previous_(std::move(previous)) {}

        Net::HttpContext* http_;
        std::optional<Commands::CallContext> previous_;
    };

    // Makes `context` the current call context of the request until the returned value goes.
    [[nodiscard]] static Restore Enter(Net::HttpContext& http, Commands::CallContext context);

    // The current call context of the request: no caller and no relay scope outside the scope.
    static Commands::CallContext Current(const Net::HttpContext& http);

private:
    struct Slot {
        std::optional<Commands::CallContext> Value;
    };
};

} // namespace Tovra::Bridge::Mcp
