#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Commands/CommandOutcome.hpp"
#include "Mcp/PageCommands.hpp"
#include "Mcp/PageOwners.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Mcp/TovraTools.hpp"
#include "Net/McpServer.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace Tovra::Bridge::Mcp {

// The tools that act on a page as the user's mouse and keyboard would, or fill its fields. Each
// checks how its arguments combine, builds one command and sends it in the page's turn; the
// answer is the browser's reply less "type" and "requestId". Also home of the road most write
// tools take (QueuedAsync, Answer).
class TovraWriteTools {
public:
    // Both are required; `owners` serves the tools that open pages.
    TovraWriteTools(std::shared_ptr<const PageCommands> commands, std::shared_ptr<PageOwners> owners);

    // The declarations of page_click, page_hover, page_scroll_to_ref, page_fill, page_select_option,
    // page_type, page_press_key, page_scroll, page_drag and page_fill_form.
    static const std::vector<ToolDeclaration>& Declarations();

    // Adds the tools to `server`, each handler keeping `tools` alive.
    static void Register(const std::shared_ptr<const TovraWriteTools>& tools, Net::McpServer& server);

    boost::asio::awaitable<Net::McpToolResult> PageClickAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageHoverAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageScrollToRefAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageFillAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageSelectOptionAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageTypeAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PagePressKeyAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageScrollAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageDragAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageFillFormAsync(Net::McpCallContext& call) const;

    // ---- The write road.

    // The tool result of an outcome: the error's JSON as an error result, or the reply's JSON
    // less "type" and "requestId" as one text block.
    static Net::McpToolResult Answer(const Commands::CommandOutcome& outcome);

    // The error result of a failed outcome, else one text block that `shape` writes from the reply
    // (a tool that shapes its own answer).
    template <class Reply, class Shape>
    static Net::McpToolResult AnswerAs(const Commands::CommandOutcome& outcome, Shape shape) {
        if (outcome.Error) {
            return TovraTools::Error(*outcome.Error);
        }
        Net::McpToolResult result;
        result.Content.push_back(TovraTools::Text(shape(TovraTools::ReplyAs<Reply>(outcome))));
        return result;
    }

    // Checks the browser id and the command, then sends it in the page's turn under the call's
    // cancellation and answers. Only the queued write kinds are accepted; another kind is a
    // programming error (std::invalid_argument "<TYPE> is not a queued write").
    static boost::asio::awaitable<Net::McpToolResult> QueuedAsync(const PageCommands& commands,
                                                                  Net::McpCallContext& call, std::string browserId,
                                                                  Protocol::IMessage command);

    // The command kinds that QueuedAsync accepts.
    static bool IsQueuedWrite(std::string_view kind) noexcept;

    // ---- Argument rules shared by the pointer tools.

    // CMD_POINTER at the element of snapshotId + ref, or at the point x, y: exactly one form, each
    // complete; no button, click count or modifiers.
    static Protocol::CmdPointer PointerCommand(std::string pageId, Protocol::PointerAction action,
                                               std::optional<std::string> snapshotId, std::optional<std::string> ref,
                                               std::optional<std::int64_t> x, std::optional<std::int64_t> y);

    // The OR of the modifier bits of distinct names of Alt, Control, Meta, Shift (exact case); 0
    // for no list. A null entry, an unknown name or a repeated one is the argument error.
    static std::int32_t ModifierMask(const std::optional<std::vector<std::optional<std::string>>>& modifiers);

private:
    std::shared_ptr<const PageCommands> commands_;
    std::shared_ptr<PageOwners> owners_;
};

} // namespace Tovra::Bridge::Mcp
