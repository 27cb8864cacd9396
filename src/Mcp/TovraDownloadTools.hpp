#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "Mcp/PageCommands.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Net/McpServer.hpp"

namespace Tovra::Bridge::Mcp {

// The downloads the page started, as the browser reports them: list them, or wait for one to end.
// Each tool sends one command straight to the page (no turn) and answers the browser's reply as it is.
class TovraDownloadTools {
public:
    explicit TovraDownloadTools(std::shared_ptr<const PageCommands> commands);

    // The declarations of page_list_downloads and page_wait_download.
    static const std::vector<ToolDeclaration>& Declarations();
    static void Register(const std::shared_ptr<const TovraDownloadTools>& tools, Net::McpServer& server);

    boost::asio::awaitable<Net::McpToolResult> PageListDownloadsAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageWaitDownloadAsync(Net::McpCallContext& call) const;

private:
    std::shared_ptr<const PageCommands> commands_;
};

} // namespace Tovra::Bridge::Mcp
