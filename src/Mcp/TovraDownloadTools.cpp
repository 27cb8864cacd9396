/*
 * Turns the arguments of the two download tools into protocol commands and registers them with the
 * shared runner. Each command function fills a record from bound arguments; the wait also refuses
 * two ways of choosing a download at once. The runner takes the steps by tool name, sends the
 * command without queueing and passes the reply on unchanged.
 */
#include "Mcp/TovraDownloadTools.hpp"

#include <stdexcept>

#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolTable.hpp"
#include "Tovra/Bridge/Protocol/ToolNames.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

ArgumentResult<Protocol::IMessage> listCommand(const ToolArgs& args) {
    return Protocol::CmdDownloads{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
    };
}

ArgumentResult<Protocol::IMessage> waitDownloadCommand(const ToolArgs& args) {
    auto downloadRef = args.OptionalString("downloadRef");
    auto after = args.OptionalString("after");
    // Both name the download to wait for in different ways, so at most one may be given. Neither
    // is also accepted here: both fields then stay absent in the command.
    if (downloadRef && after) {
        return std::unexpected(ArgumentError{"give downloadRef or after, not both"});
    }
    // The channel waits for the reply at least the command's own timeoutMs.
    return Protocol::CmdWaitDownload{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
        .TimeoutMs = args.Int("timeoutMs"),
        .DownloadRef = std::move(downloadRef),
        .After = std::move(after),
    };
}

} // namespace

// A null pointer is refused at construction, so Register can hand commands_ on without checking it
// again.
TovraDownloadTools::TovraDownloadTools(std::shared_ptr<const PageCommands> commands) : commands_(std::move(commands)) {
    if (!commands_) {
        throw std::invalid_argument("commands are required");
    }
}

const std::vector<ToolDeclaration>& TovraDownloadTools::Declarations() {
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraDownloadTools");
    return tools;
}

const std::vector<ToolSteps>& TovraDownloadTools::Steps() {
    using Turn = TovraTools::PageTurn;
    // Reads of what the browser reports: neither waits for the page's turn.
    static const std::vector<ToolSteps> steps{
        {Protocol::ToolNames::PageListDownloads, Turn::Direct, &listCommand, &ToolRunner::PassReplyOn},
        {Protocol::ToolNames::PageWaitDownload, Turn::Direct, &waitDownloadCommand, &ToolRunner::PassReplyOn},
    };
    return steps;
}

void TovraDownloadTools::Register(const std::shared_ptr<const TovraDownloadTools>& tools, Net::McpServer& server) {
    if (!tools) {
        throw std::invalid_argument("tools are required");
    }
    // Declarations and steps are passed by reference to statics, which meets the runner's rule
    // that declarations outlive the server.
    ToolRunner::Add(tools->commands_, server, Declarations(), Steps());
}

} // namespace Tovra::Bridge::Mcp
