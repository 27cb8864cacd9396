#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "Mcp/PageCommands.hpp"
#include "Mcp/PageOwners.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Net/McpServer.hpp"

namespace Tovra::Bridge::Mcp {

// The tools that find elements on a page and call the page's own tools, open, switch and close
// tabs, navigate, wait, answer dialogs, resize the viewport and hand a step to the user. A page an
// agent opens is claimed for it; a named agent's tabs go into a tab group titled after it where the
// browser knows tab groups. Waits and dialog answers do not take the page's turn: a wait must not
// hold the page, and a dialog must be answerable while the commands it blocks wait.
class TovraTabTools {
public:
    // Both are required.
    TovraTabTools(std::shared_ptr<const PageCommands> commands, std::shared_ptr<PageOwners> owners);

    // The declarations of page_find, page_list_site_tools, page_open, page_activate, page_close,
    // page_navigate, page_reload, page_back, page_forward, page_wait, page_request_human,
    // page_call_site_tool, page_handle_dialog and page_resize.
    static const std::vector<ToolDeclaration>& Declarations();

    // Adds the tools to `server`, each handler keeping `tools` alive.
    static void Register(const std::shared_ptr<const TovraTabTools>& tools, Net::McpServer& server);

    boost::asio::awaitable<Net::McpToolResult> PageFindAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageListSiteToolsAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageOpenAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageActivateAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageCloseAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageNavigateAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageReloadAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageBackAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageForwardAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageWaitAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageRequestHumanAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageCallSiteToolAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageHandleDialogAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageResizeAsync(Net::McpCallContext& call) const;

    // The title of a named agent's tab group: "Tovra · " and the name.
    static std::string GroupTitle(std::string_view agentName);

private:
    // CMD_NAVIGATE with `action` (and the URL for "url"), in the page's turn.
    boost::asio::awaitable<Net::McpToolResult> NavigateAsync(Net::McpCallContext& call, std::string_view tool,
                                                             Protocol::NavigateAction action) const;
    // CMD_TAB with `action`, in the page's turn.
    boost::asio::awaitable<Net::McpToolResult> TabAsync(Net::McpCallContext& call, std::string_view tool,
                                                        Protocol::TabAction action) const;

    std::shared_ptr<const PageCommands> commands_;
    std::shared_ptr<PageOwners> owners_;
};

} // namespace Tovra::Bridge::Mcp
