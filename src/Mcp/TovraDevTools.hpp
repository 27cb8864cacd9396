#pragma once

#include <memory>
#include <vector>

#include "Mcp/PageCommands.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Mcp/ToolRunner.hpp"
#include "Net/McpServer.hpp"

namespace Tovra::Bridge::Mcp {

// The page's console and its recorded network traffic: each tool checks its arguments, sends one
// command straight to the page (no turn) and answers the browser's reply as it is. The tools are
// their steps alone; the runner does the rest.
class TovraDevTools {
public:
    explicit TovraDevTools(std::shared_ptr<const PageCommands> commands);

    // The declarations of page_get_console_messages, page_network_record, page_list_network_requests
    // and page_get_network_request.
    static const std::vector<ToolDeclaration>& Declarations();
    // The steps of the same tools, in the same order.
    static const std::vector<ToolSteps>& Steps();
    static void Register(const std::shared_ptr<const TovraDevTools>& tools, Net::McpServer& server);

private:
    std::shared_ptr<const PageCommands> commands_;
};

} // namespace Tovra::Bridge::Mcp
