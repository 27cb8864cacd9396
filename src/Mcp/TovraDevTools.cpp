#include "Mcp/TovraDevTools.hpp"

#include <stdexcept>

#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolMethods.hpp"
#include "Mcp/ToolTable.hpp"
#include "Mcp/TovraTools.hpp"
#include "Mcp/TovraWriteTools.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

using Net::McpCallContext;
using Net::McpToolResult;

const ToolDeclaration& declaration(std::string_view name) {
    return ToolDeclaration::Named(TovraDevTools::Declarations(), name);
}

// The levels asked for, in the order given (repeats kept); none when the argument is left out.
std::optional<std::vector<Protocol::ConsoleLevel>> readLevels(const ToolArgs& args) {
    const auto given = args.OptionalStringList("levels");
    if (!given) {
        return std::nullopt;
    }
    if (given->empty()) {
        throw ToolArguments::Invalid("levels must name at least one level; omit it for all");
    }
    std::vector<Protocol::ConsoleLevel> levels;
    for (const auto& entry : *given) {
        levels.push_back(TovraTools::WireEnum<Protocol::ConsoleLevel>(entry.value_or(""), "levels"));
    }
    return levels;
}

} // namespace

TovraDevTools::TovraDevTools(std::shared_ptr<const PageCommands> commands) : commands_(std::move(commands)) {
    if (!commands_) {
        throw std::invalid_argument("commands are required");
    }
}

const std::vector<ToolDeclaration>& TovraDevTools::Declarations() {
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraDevTools");
    return tools;
}

void TovraDevTools::Register(const std::shared_ptr<const TovraDevTools>& tools, Net::McpServer& server) {
    ToolMethods::Add<TovraDevTools>(tools, server, Declarations(),
                                    {{"page_get_console_messages", &TovraDevTools::PageGetConsoleMessagesAsync},
                                     {"page_network_record", &TovraDevTools::PageNetworkRecordAsync},
                                     {"page_list_network_requests", &TovraDevTools::PageListNetworkRequestsAsync},
                                     {"page_get_network_request", &TovraDevTools::PageGetNetworkRequestAsync}});
}

boost::asio::awaitable<McpToolResult> TovraDevTools::PageGetConsoleMessagesAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_get_console_messages"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto levels = readLevels(args);
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdConsole{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .Limit = args.Int("limit"),
        .Levels = std::move(levels),
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

boost::asio::awaitable<McpToolResult> TovraDevTools::PageNetworkRecordAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_network_record"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    const auto on = args.Bool("on");
    // An empty recordingId counts as given: its form is the command check's to judge.
    auto recordingId = args.OptionalString("recordingId");
    if (on && recordingId) {
        throw ToolArguments::Invalid("recordingId is only for on: false");
    }
    if (!on && !recordingId) {
        throw ToolArguments::Invalid("on: false needs the recordingId to stop");
    }
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdNetworkRecord{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .On = on,
        .RecordingId = std::move(recordingId),
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

boost::asio::awaitable<McpToolResult> TovraDevTools::PageListNetworkRequestsAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_list_network_requests"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdNetworkList{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .Limit = args.Int("limit"),
        .After = args.OptionalString("after"),
        .UrlContains = args.OptionalString("urlContains"),
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

boost::asio::awaitable<McpToolResult> TovraDevTools::PageGetNetworkRequestAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_get_network_request"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdNetworkGet{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .RequestRef = args.String("requestRef"),
        .Body = args.Bool("body"),
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

} // namespace Tovra::Bridge::Mcp
