#pragma once

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Commands/CallContext.hpp"
#include "Mcp/McpAnswers.hpp"
#include "Mcp/PageCommands.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Mcp/ToolRunner.hpp"
#include "Net/McpServer.hpp"
#include "Platform/Clock.hpp"
#include "Recordings/IReplayPort.hpp"
#include "Recordings/RecordingStore.hpp"
#include "Registry/BrowserRegistry.hpp"

namespace Tovra::Bridge::Mcp {

// The recordings the user saved on this PC: listed, and replayed on a page by the strict replay.
// Recordings never leave this PC through a cloud relay: a relay-scoped caller is refused, and so
// is a replay onto a browser that is reached through a relay; a daemon without a store (hosted
// mode) refuses every caller. Keeps no state between calls.
class TovraRecordingTools {
public:
    // `store` is absent in hosted mode; without `clock` the system clock serves. `commands` and
    // `registry` are required.
    TovraRecordingTools(std::shared_ptr<const Recordings::RecordingStore> store,
                        std::shared_ptr<const PageCommands> commands,
                        std::shared_ptr<const Registry::BrowserRegistry> registry,
                        std::shared_ptr<const Platform::Clock> clock = nullptr);

    // The declarations of recording_list and recording_replay.
    static const std::vector<ToolDeclaration>& Declarations();

    // Adds the tools to `server`, each handler keeping `tools` alive.
    static void Register(const std::shared_ptr<const TovraRecordingTools>& tools, Net::McpServer& server);

    boost::asio::awaitable<Net::McpToolResult> RecordingListAsync(Net::McpCallContext& call) const;
    boost::asio::awaitable<Net::McpToolResult> RecordingReplayAsync(Net::McpCallContext& call) const;

    // ---- The tools' own logic, pure: what they read of the daemon's state comes in as arguments.

    // The answer of recording_list for the saved recordings, in their order.
    static RecordingListAnswer Listed(const std::vector<Protocol::Recording>& recordings);
    // recording_replay's first checks, before the browser's road or the store is looked at: the
    // browserId's form, then the pageId's as the replay's commands carry it.
    static ArgumentResult<void> CheckTarget(const ToolArgs& args);
    // Where a replay of `recording` starts and with which values.
    struct ReplayStart {
        std::int32_t FromStep = 0;
        std::map<std::string, std::string> Inputs;
        friend bool operator==(const ReplayStart&, const ReplayStart&) = default;
    };
    // The start, or the first argument error: fromStep within the recording's steps, then inputs
    // (at most 200, each an input name of the recording given once, each value at most 10000
    // characters).
    static ArgumentResult<ReplayStart> StartOf(const ToolArgs& args, const Protocol::Recording& recording);

    // PERMISSION_DENIED "recordings stay on this PC" for a relay-scoped caller or without a store.
    [[nodiscard]] std::optional<Net::McpToolResult> Refusal(const Commands::CallContext& context) const;

    // The replay's road to one page of one browser, for one call.
    class Port final : public Recordings::IReplayPort {
    public:
        Port(std::shared_ptr<const PageCommands> commands, std::shared_ptr<const Registry::BrowserRegistry> registry,
             Commands::CallContext context, std::string browserId, std::string pageId);

        [[nodiscard]] std::optional<std::string> PageUrl() const override;
        boost::asio::awaitable<Commands::CommandOutcome> SendAsync(Protocol::IMessage command,
                                                                   SteadyTime deadline) const override;
        boost::asio::awaitable<Commands::CommandOutcome> SendQueuedAsync(Protocol::IMessage command,
                                                                         SteadyTime deadline) const override;

    private:
        // The refusal of a command while the browser is reached through a relay.
        std::optional<Commands::CommandOutcome> RelayRefusal() const;

        std::shared_ptr<const PageCommands> commands_;
        std::shared_ptr<const Registry::BrowserRegistry> registry_;
        Commands::CallContext context_;
        std::string browserId_;
        std::string pageId_;
    };

private:
    std::shared_ptr<const Recordings::RecordingStore> store_;
    std::shared_ptr<const PageCommands> commands_;
    std::shared_ptr<const Registry::BrowserRegistry> registry_;
    std::shared_ptr<const Platform::Clock> clock_;
};

} // namespace Tovra::Bridge::Mcp
