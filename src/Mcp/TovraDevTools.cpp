/*
 * Turns the arguments of four console and network tools into one protocol command each. The
 * command functions only read bound arguments, refuse combinations that contradict each other, and
 * fill a record that carries a placeholder request id. Steps ties each function to its tool name,
 * and Register hands that table to the shared runner, which calls the function for a request,
 * checks the record and passes the browser's reply on. Declarations and steps are function-local
 * statics, so the references given to the runner stay valid while the server runs.
 */
#include "Mcp/TovraDevTools.hpp"

#include <stdexcept>

#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolTable.hpp"
#include "Tovra/Bridge/Protocol/ToolNames.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

// The levels asked for, in the order given (repeats kept); none when the argument is left out.
ArgumentResult<std::optional<std::vector<Protocol::ConsoleLevel>>> readLevels(const ToolArgs& args) {
    const auto given = args.OptionalStringList("levels");
    if (!given) {
        return std::nullopt;
    }
    // An empty list is not read as "no filter": only a left-out argument means all levels.
    if (given->empty()) {
        return std::unexpected(ArgumentError{"levels must name at least one level; omit it for all"});
    }
    std::vector<Protocol::ConsoleLevel> levels;
    for (const auto& entry : *given) {
        // A null entry is read as empty text, so it meets the same enum check as the others. The
        // first entry that fails ends the reading, and no partial list is returned.
        auto level = ToolRunner::WireEnum<Protocol::ConsoleLevel>(entry.value_or(""), "levels");
        if (!level) {
            return std::unexpected(level.error());
        }
        levels.push_back(*level);
    }
    return levels;
}

ArgumentResult<Protocol::IMessage> consoleCommand(const ToolArgs& args) {
    auto levels = readLevels(args);
    if (!levels) {
        return std::unexpected(levels.error());
    }
    return Protocol::CmdConsole{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
        .Limit = args.Int("limit"),
        .Levels = std::move(*levels),
    };
}

ArgumentResult<Protocol::IMessage> networkRecordCommand(const ToolArgs& args) {
    const auto on = args.Bool("on");
    // An empty recordingId counts as given: its form is the command check's to judge.
    auto recordingId = args.OptionalString("recordingId");
    // Two pairs are valid: on true without an id, and on false with one. The next two checks
    // refuse the other two.
    if (on && recordingId) {
        return std::unexpected(ArgumentError{"recordingId is only for on: false"});
    }
    if (!on && !recordingId) {
        return std::unexpected(ArgumentError{"on: false needs the recordingId to stop"});
    }
    return Protocol::CmdNetworkRecord{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
        .On = on,
        .RecordingId = std::move(recordingId),
    };
}

ArgumentResult<Protocol::IMessage> networkListCommand(const ToolArgs& args) {
    return Protocol::CmdNetworkList{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
        .Limit = args.Int("limit"),
        .After = args.OptionalString("after"),
        .UrlContains = args.OptionalString("urlContains"),
    };
}

ArgumentResult<Protocol::IMessage> networkGetCommand(const ToolArgs& args) {
    return Protocol::CmdNetworkGet{
        .RequestId = std::string(PageCommands::PlaceholderRequestId),
        .PageId = args.String("pageId"),
        .RequestRef = args.String("requestRef"),
        .Body = args.Bool("body"),
    };
}

} // namespace

TovraDevTools::TovraDevTools(std::shared_ptr<const PageCommands> commands) : commands_(std::move(commands)) {
    if (!commands_) {
        throw std::invalid_argument("commands are required");
    }
}

const std::vector<ToolDeclaration>& TovraDevTools::Declarations() {
    // Copied out of the shared table on the first call. If the group has no tools, the exception
    // leaves the static unset and the next call tries again.
    static const std::vector<ToolDeclaration> tools = ToolTable::Group("TovraDevTools");
    return tools;
}

const std::vector<ToolSteps>& TovraDevTools::Steps() {
    using Turn = TovraTools::PageTurn;
    // Reads that must not hold the page: all four go straight to the browser.
    static const std::vector<ToolSteps> steps{
        {Protocol::ToolNames::PageGetConsoleMessages, Turn::Direct, &consoleCommand, &ToolRunner::PassReplyOn},
        {Protocol::ToolNames::PageNetworkRecord, Turn::Direct, &networkRecordCommand, &ToolRunner::PassReplyOn},
        {Protocol::ToolNames::PageListNetworkRequests, Turn::Direct, &networkListCommand, &ToolRunner::PassReplyOn},
        {Protocol::ToolNames::PageGetNetworkRequest, Turn::Direct, &networkGetCommand, &ToolRunner::PassReplyOn},
    };
    return steps;
}

void TovraDevTools::Register(const std::shared_ptr<const TovraDevTools>& tools, Net::McpServer& server) {
    if (!tools) {
        throw std::invalid_argument("tools are required");
    }
    // The handlers share ownership of the commands, not of this object, so the caller may release
    // the tools after registration.
    ToolRunner::Add(tools->commands_, server, Declarations(), Steps());
}

} // namespace Tovra::Bridge::Mcp
