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
// reads (snapshot, text, screenshot) that send one command each. Also home of the small routines
// every tool class uses: the browser-id check, the command check, enum arguments and the three
// result shapes.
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

    // ---- Shared routines of the tool classes.

    // The argument error "browserId must be a browserId returned by browser_list" unless the id
    // has the browser-id shape (no length limit of its own; whether it is connected is the gate's).
    static void CheckBrowserId(std::string_view browserId);
    // The command, or the argument error with the text of the first rule it breaks.
    template <class T>
    static T Checked(T command) {
        if (auto violation = Protocol::ProtocolValidation::FirstViolation(command)) {
            throw ToolArguments::Invalid(*violation);
        }
        return command;
    }
    // The enum value of a wire string, or the argument error name + " is not one of the allowed values".
    template <class E>
    static E WireEnum(std::string_view value, std::string_view name) {
        if (auto parsed = McpJson::ReadEnum<E>(value)) {
            return *parsed;
        }
        throw ToolArguments::Invalid(std::string(name) + " is not one of the allowed values");
    }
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
    // Sends `command` to the page through the road for the calling agent and returns its outcome,
    // awaited under the request's cancellation. No page: a direct command to the browser itself.
    static boost::asio::awaitable<Commands::CommandOutcome>
    SendToPageAsync(const PageCommands& commands, Net::McpCallContext& call, std::string browserId,
                    std::optional<std::string> pageId, Protocol::IMessage command, PageTurn turn);
    // The reply of a successful outcome as the kind the command asks for; another kind is a
    // programming error (std::logic_error).
    template <class T>
    static const T& ReplyAs(const Commands::CommandOutcome& outcome) {
        const auto* reply = outcome.Result ? std::get_if<T>(&*outcome.Result) : nullptr;
        if (reply == nullptr) {
            throw std::logic_error("the command road answered another reply kind");
        }
        return *reply;
    }

private:
    std::shared_ptr<const Registry::BrowserRegistry> registry_;
    std::shared_ptr<const PageCommands> commands_;
    std::shared_ptr<PageOwners> owners_;
    std::shared_ptr<const Platform::Clock> clock_;
    std::shared_ptr<const Registry::RelayQuota> quota_;
};

} // namespace Tovra::Bridge::Mcp
