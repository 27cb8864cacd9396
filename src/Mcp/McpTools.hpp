#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "Commands/CommandChannel.hpp"
#include "Commands/PageQueue.hpp"
#include "Mcp/PageOwners.hpp"
#include "Mcp/ToolArguments.hpp"
#include "Mcp/ToolCallLog.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Net/McpServer.hpp"
#include "Platform/Clock.hpp"
#include "Recordings/RecordingStore.hpp"
#include "Registry/BrowserRegistry.hpp"
#include "Registry/RelayQuota.hpp"
#include "Uploads/UploadFolder.hpp"
#include "Uploads/UploadPaths.hpp"

namespace spdlog {
class logger;
}

namespace Tovra::Bridge::Mcp {

// What the tool surface needs of the daemon.
struct McpToolServices {
    // Required.
    std::shared_ptr<const Registry::BrowserRegistry> Registry;
    std::shared_ptr<const Commands::CommandChannel> Commands;
    std::shared_ptr<Commands::PageQueue> Queue;
    // The same instance must be the extension sessions' page-owner events (ExtensionServices::PageOwners).
    std::shared_ptr<PageOwners> Owners;
    std::shared_ptr<const Platform::Clock> Clock;
    // Whether a browser id has a pairing (PairingStore::Contains).
    std::function<bool(std::string_view)> IsPairedBrowser;
    bool Hosted = false;
    // The upload folder and the checker of upload names (page_upload_file).
    std::shared_ptr<Uploads::UploadFolder> Uploads;
    std::shared_ptr<const Uploads::UploadPaths> UploadFiles;

    // Optional: the relay quota the command channel uses (page_list names the wait with it).
    std::shared_ptr<const Registry::RelayQuota> Quota;
    // Optional: the action recorder for the call log (none in hosted mode).
    ToolCallLog::RecorderSource Recorders;
    // Optional: the recordings store (none in hosted mode, where the recording tools refuse).
    std::shared_ptr<const Recordings::RecordingStore> Recordings;
    // Optional: the call log's logger (default: the category "Tovra.Bridge.Mcp.ToolCalls").
    std::shared_ptr<spdlog::logger> CallLog;
};

// Registers the tools and the three call filters on the MCP server, outermost filter first: the
// call log, the argument check, the caller scope.
class McpTools {
public:
    // Throws std::invalid_argument when a required service is missing.
    static void Register(Net::McpServer& server, const McpToolServices& services);

    // Every tool declaration, in the order the tools are listed.
    static std::vector<ToolDeclaration> Declarations();
    // The input schemas of every tool, by name, as the argument check reads them.
    static std::shared_ptr<const ToolArguments::Schemas> Schemas();
};

} // namespace Tovra::Bridge::Mcp
