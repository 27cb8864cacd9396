#include "Mcp/TovraDownloadTools.hpp"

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
    return ToolDeclaration::Named(TovraDownloadTools::Declarations(), name);
}

} // namespace

TovraDownloadTools::TovraDownloadTools(std::shared_ptr<const PageCommands> commands) : commands_(std::move(commands)) {
    if (!commands_) {
        throw std::invalid_argument("commands are required");
    }
}

const std::vector<ToolDeclaration>& TovraDownloadTools::Declarations() {
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraDownloadTools");
    return tools;
}

void TovraDownloadTools::Register(const std::shared_ptr<const TovraDownloadTools>& tools, Net::McpServer& server) {
    ToolMethods::Add<TovraDownloadTools>(tools, server, Declarations(),
                                         {{"page_list_downloads", &TovraDownloadTools::PageListDownloadsAsync},
                                          {"page_wait_download", &TovraDownloadTools::PageWaitDownloadAsync}});
}

boost::asio::awaitable<McpToolResult> TovraDownloadTools::PageListDownloadsAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_list_downloads"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto pageId = args.String("pageId");
    auto command = TovraTools::Checked(Protocol::CmdDownloads{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

boost::asio::awaitable<McpToolResult> TovraDownloadTools::PageWaitDownloadAsync(McpCallContext& call) const {
    const ToolArgs args(declaration("page_wait_download"), call.Arguments);
    auto browserId = args.String("browserId");
    TovraTools::CheckBrowserId(browserId);
    auto downloadRef = args.OptionalString("downloadRef");
    auto after = args.OptionalString("after");
    if (downloadRef && after) {
        throw ToolArguments::Invalid("give downloadRef or after, not both");
    }
    auto pageId = args.String("pageId");
    // The channel waits for the reply at least the command's own timeoutMs.
    auto command = TovraTools::Checked(Protocol::CmdWaitDownload{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = pageId,
        .TimeoutMs = args.Int("timeoutMs"),
        .DownloadRef = std::move(downloadRef),
        .After = std::move(after),
    });
    auto pending = TovraTools::SendToPageAsync(*commands_, call, std::move(browserId), std::move(pageId),
                                               std::move(command), TovraTools::PageTurn::Direct);
    const auto outcome = co_await std::move(pending);
    co_return TovraWriteTools::Answer(outcome);
}

} // namespace Tovra::Bridge::Mcp
