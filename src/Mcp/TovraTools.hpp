#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Commands/CommandOutcome.hpp"
#include "Mcp/McpJson.hpp"
#include "Mcp/PageCommands.hpp"
#include "Mcp/PageOwners.hpp"
#include "Mcp/ToolArguments.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Net/McpServer.hpp"
#include "Platform/Clock.hpp"
#include "Protocol/ProtocolValidation.hpp"
#include "Registry/BrowserRegistry.hpp"
#include "Registry/RelayQuota.hpp"

namespace Tovra::Bridge::Mcp {

struct ToolSteps;

// The tools that read: the browser and page lists from the daemon's own state, and the page
// reads (snapshot, text, screenshot) that send one command each. Also home of what every tool
// class shares besides the runner: the page turn and the result shapes.
class TovraTools {
public:
    // `quota` may be null (no relay quota refusals); the others are required.
    TovraTools(std::shared_ptr<const Registry::BrowserRegistry> registry, std::shared_ptr<const PageCommands> commands,
               std::shared_ptr<PageOwners> owners, std::shared_ptr<const Platform::Clock> clock,
               std::shared_ptr<const Registry::RelayQuota> quota = nullptr);

    // The declarations of browser_list, page_list, page_snapshot, page_get_text and page_screenshot.
    static const std::vector<ToolDeclaration>& Declarations();

    // Adds the tools to `server`, each handler keeping `tools` alive.
    static void Register(const std::shared_ptr<const TovraTools>& tools, Net::McpServer& server);

    // The steps of page_snapshot, page_get_text and page_screenshot, which the runner runs.
    static const std::vector<ToolSteps>& Steps();

    // browser_list and page_list answer from the daemon's own state.
    boost::asio::awaitable<Net::McpToolResult> BrowserListAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> PageListAsync(Net::McpCallContext& call) const;

    // page_list's answer: the pages in their order, each with the owner `ownership` reports for
    // its id (none for a call without an agent: `ownership` empty).
    static PageListAnswer ListPages(std::vector<Protocol::Page> pages,
                                    const std::function<PageOwners::Ownership(std::string_view pageId)>& ownership);
    // page_list's refusal of a browser it does not list: the relay quota's refusal while the
    // browser's relay is blocked for `blockedFor` more, else BROWSER_NOT_FOUND.
    static Protocol::TovraError PageListRefusal(std::optional<std::chrono::nanoseconds> blockedFor);

    // ---- Result shapes of the tool classes.

    static Net::McpContent Text(std::string text);
    // One text block with the answer's JSON.
    template <class T>
    static Net::McpToolResult Ok(const T& value) {
        Net::McpToolResult result;
        result.Content.push_back(Text(McpJson::Write(value)));
        return result;
    }
    // One text block with the error's JSON, marked as an error.
    static Net::McpToolResult Error(const Protocol::TovraError& error);

    // Whether a command waits for the page's turn (writes and snapshots) or goes straight to the
    // browser (reads that must not hold the page).
    enum class PageTurn { Queued, Direct };

private:
    std::shared_ptr<const Registry::BrowserRegistry> registry_;
    std::shared_ptr<const PageCommands> commands_;
    std::shared_ptr<PageOwners> owners_;
    std::shared_ptr<const Platform::Clock> clock_;
    std::shared_ptr<const Registry::RelayQuota> quota_;
};

} // namespace Tovra::Bridge::Mcp
