#include "Mcp/ToolRunner.hpp"

#include <stdexcept>

#include "Mcp/ToolArguments.hpp"
#include "Protocol/GeneratedTables.hpp"
#include "Protocol/ProtocolValidation.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

// Keeps `commands` alive for the whole call, whatever becomes of the handler object.
boost::asio::awaitable<Net::McpToolResult> runKeepingAsync(std::shared_ptr<const PageCommands> commands,
                                                           Net::McpCallContext& call,
                                                           const ToolDeclaration& declaration, ToolSteps tool) {
    co_return co_await ToolRunner::RunAsync(*commands, call, declaration, tool);
}

} // namespace

ArgumentResult<void> ToolRunner::CheckBrowserId(std::string_view browserId) {
    if (!Protocol::ProtocolValidation::Matches(Protocol::Pattern::BrowserIdForm, browserId)) {
        return std::unexpected(ArgumentError{"browserId must be a browserId returned by browser_list"});
    }
    return {};
}

std::string ToolRunner::PassReplyOn(const Protocol::IMessage& reply) { return McpJson::WriteReply(reply); }

ArgumentResult<Protocol::IMessage> ToolRunner::Prepare(const ToolSteps& tool, const ToolArgs& args) {
    if (auto checked = CheckBrowserId(args.String("browserId")); !checked) {
        return std::unexpected(checked.error());
    }
    auto command = tool.Command(args);
    if (!command) {
        return command;
    }
    if (auto violation = Protocol::ProtocolValidation::FirstViolation(*command)) {
        return std::unexpected(ArgumentError{std::move(*violation)});
    }
    return command;
}

Net::McpToolResult ToolRunner::Answer(const ToolSteps& tool, const Commands::CommandOutcome& outcome) {
    if (outcome.Error) {
        return TovraTools::Error(*outcome.Error);
    }
    if (!outcome.Result) {
        throw std::logic_error("a command outcome holds neither a reply nor an error");
    }
    Net::McpToolResult result;
    result.Content.push_back(TovraTools::Text(tool.Answer(*outcome.Result)));
    return result;
}

boost::asio::awaitable<Net::McpToolResult> ToolRunner::RunAsync(const PageCommands& commands,
                                                                Net::McpCallContext& call,
                                                                const ToolDeclaration& declaration,
                                                                const ToolSteps& tool) {
    const ToolArgs args(declaration, call.Arguments);
    auto command = Prepare(tool, args);
    if (!command) {
        throw ToolArguments::Invalid(command.error().Message);
    }
    auto browserId = args.String("browserId");
    std::optional<std::string> pageId;
    if (const auto page = Protocol::Generated::CommandPageId(*command)) {
        pageId.emplace(*page);
    }
    auto pending = TovraTools::SendToPageAsync(commands, call, std::move(browserId), std::move(pageId),
                                               std::move(*command), tool.Turn);
    const auto outcome = co_await std::move(pending);
    co_return Answer(tool, outcome);
}

void ToolRunner::Add(std::shared_ptr<const PageCommands> commands, Net::McpServer& server,
                     const std::vector<ToolDeclaration>& declarations, const std::vector<ToolSteps>& tools) {
    if (!commands) {
        throw std::invalid_argument("commands are required");
    }
    for (const auto& tool : tools) {
        const auto& declaration = ToolDeclaration::Named(declarations, tool.Name);
        server.AddTool(declaration.Descriptor(), [commands, &declaration, tool](Net::McpCallContext& call) {
            return runKeepingAsync(commands, call, declaration, tool);
        });
    }
}

} // namespace Tovra::Bridge::Mcp
