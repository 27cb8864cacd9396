/*
 * Assembles the MCP tool surface. Register checks the required services, builds one PageCommands
 * over the channel, queue, clock and owners, hands it to each tool group, and then adds the call
 * filters. Declarations come from the tool table, and Schemas derives the argument check's map
 * from those same declarations, so the two cannot list different tools.
 */
#include "Mcp/McpTools.hpp"

#include <stdexcept>

#include "Mcp/PageCommands.hpp"
#include "Mcp/ScopeFilter.hpp"
#include "Mcp/ToolTable.hpp"
#include "Mcp/TovraDevTools.hpp"
#include "Mcp/TovraDownloadTools.hpp"
#include "Mcp/TovraEmulationTools.hpp"
#include "Mcp/TovraRecordingTools.hpp"
#include "Mcp/TovraScriptUploadTools.hpp"
#include "Mcp/TovraTabTools.hpp"
#include "Mcp/TovraTools.hpp"
#include "Mcp/TovraWriteTools.hpp"

namespace Tovra::Bridge::Mcp {

std::vector<ToolDeclaration> McpTools::Declarations() { return ToolTable::All(); }

std::shared_ptr<const ToolArguments::Schemas> McpTools::Schemas() {
    auto schemas = std::make_shared<ToolArguments::Schemas>();
    for (const auto& tool : Declarations()) {
        auto schema = Protocol::RawJson::Parse(tool.InputSchemaJson());
        // A declaration that does not parse stops the whole build of the map, with the tool's name
        // in the message, instead of leaving that tool without a schema.
        if (!schema) {
            throw std::logic_error("the input schema of " + tool.Name + " is not JSON");
        }
        schemas->emplace(tool.Name, std::move(*schema));
    }
    return schemas;
}

void McpTools::Register(Net::McpServer& server, const McpToolServices& services) {
    // Quota, Recorders, Recordings and CallLog are not tested because they may be empty. The test
    // runs before the first registration, so a missing service leaves the server untouched.
    if (!services.Registry || !services.Commands || !services.Queue || !services.Owners || !services.Clock ||
        !services.IsPairedBrowser || !services.Uploads || !services.UploadFiles) {
        throw std::invalid_argument(
            "registry, commands, queue, owners, clock, isPairedBrowser, uploads and uploadFiles are required");
    }
    // One instance for all groups: page turns and ownership hold across tools only because they
    // share this queue and these owners.
    auto commands =
        std::make_shared<const PageCommands>(services.Commands, services.Queue, services.Clock, services.Owners);
    auto readTools = std::make_shared<const TovraTools>(services.Registry, commands, services.Owners, services.Clock,
                                                        services.Quota);
    TovraTools::Register(readTools, server);
    TovraWriteTools::Register(std::make_shared<const TovraWriteTools>(commands), server);
    TovraScriptUploadTools::Register(
        std::make_shared<const TovraScriptUploadTools>(commands, services.Uploads, services.UploadFiles), server);
    TovraDevTools::Register(std::make_shared<const TovraDevTools>(commands), server);
    TovraDownloadTools::Register(std::make_shared<const TovraDownloadTools>(commands), server);
    TovraEmulationTools::Register(std::make_shared<const TovraEmulationTools>(commands), server);
    TovraTabTools::Register(std::make_shared<const TovraTabTools>(commands, services.Owners), server);
    TovraRecordingTools::Register(
        std::make_shared<const TovraRecordingTools>(services.Recordings, commands, services.Registry, services.Clock),
        server);

    // Order matters: the first filter added is the outermost, so the log surrounds calls that the
    // argument or scope filter turns away.
    server.AddFilter(ToolCallLog::Filter(services.Recorders, services.CallLog));
    server.AddFilter(ToolArguments::Filter());
    server.AddFilter(ScopeFilter::Make(services.Hosted, services.IsPairedBrowser));
}

} // namespace Tovra::Bridge::Mcp
