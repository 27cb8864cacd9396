#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Commands/CommandOutcome.hpp"
#include "Mcp/McpJson.hpp"
#include "Mcp/PageCommands.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Mcp/TovraTools.hpp"
#include "Net/McpServer.hpp"
#include "Tovra/Bridge/Protocol/Messages.hpp"

namespace Tovra::Bridge::Mcp {

// A tool's refusal of its arguments: the text of the invalid-parameters error (-32602) the
// runner turns it into.
struct ArgumentError {
    std::string Message;
    friend bool operator==(const ArgumentError&, const ArgumentError&) = default;
};

template <class T>
using ArgumentResult = std::expected<T, ArgumentError>;

// What one tool that sends one command adds to what every such tool shares: how its arguments
// become the command, whether the command waits for the page's turn, and how the browser's reply
// becomes the answer. Both steps are pure functions, testable without a daemon.
struct ToolSteps {
    std::string_view Name;
    TovraTools::PageTurn Turn;
    // From the bound arguments to the command record, its request id the placeholder; the runner
    // checks the record's own rules afterwards.
    ArgumentResult<Protocol::IMessage> (*Command)(const ToolArgs& args);
    // From the browser's successful reply to the text of the answer.
    std::string (*Answer)(const Protocol::IMessage& reply);
};

// The one runner of the tools that send one command: the browser-id check, the tool's step, the
// record check, the queued or direct send under the call's cancellation, and the answer or error
// result. Argument errors stay values up to RunAsync, which throws them as the server's
// invalid-parameters error.
class ToolRunner {
public:
    // The command to send, or the first argument error, in this order: the browserId's form, the
    // tool's own checks, the command record's rules.
    static ArgumentResult<Protocol::IMessage> Prepare(const ToolSteps& tool, const ToolArgs& args);

    // The error result of a failed outcome, else one text block with the tool's answer to the
    // reply. An outcome with neither is a programming error (std::logic_error).
    static Net::McpToolResult Answer(const ToolSteps& tool, const Commands::CommandOutcome& outcome);

    // Binds the call's arguments to `declaration`, prepares, sends and answers.
    static boost::asio::awaitable<Net::McpToolResult> RunAsync(const PageCommands& commands,
                                                               Net::McpCallContext& call,
                                                               const ToolDeclaration& declaration,
                                                               const ToolSteps& tool);

    // Adds each tool of `tools` to `server` with its declaration; every handler keeps `commands`
    // alive. `declarations` must outlive the server.
    static void Add(std::shared_ptr<const PageCommands> commands, Net::McpServer& server,
                    const std::vector<ToolDeclaration>& declarations, const std::vector<ToolSteps>& tools);

    // ---- For the tools' steps.

    // Nothing, or "browserId must be a browserId returned by browser_list" unless the id has the
    // browser-id shape.
    static ArgumentResult<void> CheckBrowserId(std::string_view browserId);

    // The enum value of a wire string, or the error name + " is not one of the allowed values".
    template <class E>
    static ArgumentResult<E> WireEnum(std::string_view value, std::string_view name) {
        if (auto parsed = McpJson::ReadEnum<E>(value)) {
            return *parsed;
        }
        return std::unexpected(ArgumentError{std::string(name) + " is not one of the allowed values"});
    }

    // The reply passed on as it is: its JSON less "type" and "requestId".
    static std::string PassReplyOn(const Protocol::IMessage& reply);
};

} // namespace Tovra::Bridge::Mcp
