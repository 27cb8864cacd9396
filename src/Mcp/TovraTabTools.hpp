#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Mcp/PageCommands.hpp"
#include "Mcp/PageOwners.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Net/McpServer.hpp"

namespace Tovra::Bridge::Mcp {

struct ToolSteps;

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

    // The tools' steps, in the order of the declarations, which the runner runs.
    static const std::vector<ToolSteps>& Steps();

    // Adds the tools to `server`, each handler keeping `tools` alive.
    static void Register(const std::shared_ptr<const TovraTabTools>& tools, Net::McpServer& server);

    // The title of a named agent's tab group: "Tovra · " and the name.
    static std::string GroupTitle(std::string_view agentName);

private:
    std::shared_ptr<const PageCommands> commands_;
    std::shared_ptr<PageOwners> owners_;
};

} // namespace Tovra::Bridge::Mcp
