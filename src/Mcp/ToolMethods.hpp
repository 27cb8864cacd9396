#pragma once

#include <boost/asio/awaitable.hpp>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Mcp/ToolDeclaration.hpp"
#include "Net/McpServer.hpp"

namespace Tovra::Bridge::Mcp {

// Adds the tools of one tool class to the MCP server: each tool name is bound to a member
// coroutine of the class and declared with its declaration.
class ToolMethods {
public:
    template <class Tools>
    using Method = boost::asio::awaitable<Net::McpToolResult> (Tools::*)(Net::McpCallContext&) const;

    template <class Tools>
    struct Binding {
        std::string_view Name;
        Method<Tools> Call;
    };

    // Each handler keeps `tools` alive for the whole call, whatever becomes of the handler object.
    template <class Tools>
    static void Add(const std::shared_ptr<const Tools>& tools, Net::McpServer& server,
                    const std::vector<ToolDeclaration>& declarations, std::initializer_list<Binding<Tools>> bindings) {
        if (!tools) {
            throw std::invalid_argument("tools are required");
        }
        for (const auto& binding : bindings) {
            server.AddTool(
                ToolDeclaration::Named(declarations, binding.Name).Descriptor(),
                [tools, method = binding.Call](Net::McpCallContext& call) { return InvokeAsync(tools, method, call); });
        }
    }

private:
    template <class Tools>
    static boost::asio::awaitable<Net::McpToolResult> InvokeAsync(std::shared_ptr<const Tools> tools,
                                                                  Method<Tools> method, Net::McpCallContext& call) {
        co_return co_await ((*tools).*method)(call);
    }
};

} // namespace Tovra::Bridge::Mcp
