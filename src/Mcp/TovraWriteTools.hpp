#pragma once

#include <memory>
#include <vector>

#include "Commands/CommandOutcome.hpp"
#include "Mcp/PageCommands.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Mcp/TovraTools.hpp"
#include "Net/McpServer.hpp"

namespace Tovra::Bridge::Mcp {

struct ToolSteps;

// The tools that act on a page as the user's mouse and keyboard would, or fill its fields. Each
// checks how its arguments combine, builds one command and sends it in the page's turn; the
// answer is the browser's reply less "type" and "requestId" (page_fill_form writes its own).
class TovraWriteTools {
public:
    // Required.
    explicit TovraWriteTools(std::shared_ptr<const PageCommands> commands);

    // The declarations of page_click, page_hover, page_scroll_to_ref, page_fill, page_select_option,
    // page_type, page_press_key, page_scroll, page_drag and page_fill_form.
    static const std::vector<ToolDeclaration>& Declarations();

    // The tools' steps, in the order of the declarations, which the runner runs.
    static const std::vector<ToolSteps>& Steps();

    // Adds the tools to `server`, each handler keeping `tools` alive.
    static void Register(const std::shared_ptr<const TovraWriteTools>& tools, Net::McpServer& server);

private:
    std::shared_ptr<const PageCommands> commands_;
};

} // namespace Tovra::Bridge::Mcp
