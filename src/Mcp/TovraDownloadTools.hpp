#pragma once

#include <memory>
#include <vector>

#include "Mcp/PageCommands.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Mcp/ToolRunner.hpp"
#include "Net/McpServer.hpp"

namespace Tovra::Bridge::Mcp {

// The downloads the page started, as the browser reports them: list them, or wait for one to end.
// Each tool sends one command straight to the page (no turn) and answers the browser's reply as it
// is. The tools are their steps alone; the runner does the rest.
class TovraDownloadTools {
public:
    explicit TovraDownloadTools(std::shared_ptr<const PageCommands> commands);

    // The declarations of page_list_downloads and page_wait_download.
    static const std::vector<ToolDeclaration>& Declarations();
    // The steps of the same tools, in the same order.
    static const std::vector<ToolSteps>& Steps();
    static void Register(const std::shared_ptr<const TovraDownloadTools>& tools, Net::McpServer& server);

private:
    std::shared_ptr<const PageCommands> commands_;
};

} // namespace Tovra::Bridge::Mcp
