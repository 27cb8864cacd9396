#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Commands/CallContext.hpp"
#include "Commands/CommandOutcome.hpp"
#include "Mcp/McpJson.hpp"
#include "Mcp/PageCommands.hpp"
#include "Mcp/PageOwners.hpp"
#include "Mcp/ToolArgs.hpp"
#include "Mcp/ToolDeclaration.hpp"
#include "Mcp/TovraTools.hpp"
#include "Net/McpServer.hpp"
#include "Protocol/ProtocolValidation.hpp"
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

// The refusal `message`, as a step returns it.
inline std::unexpected<ArgumentError> Refuse(std::string message) {
    return std::unexpected(ArgumentError{std::move(message)});
}

// What a tool's steps may read of the call besides its arguments.
struct ToolCall {
    // The calling agent, if the call has one, and the call's relay scope.
    Commands::CallContext Context;
    // The protocol version of a browser the caller can see, else 0. Asked only by a step that
    // needs it (the runner gives it to the steps that take the call).
    std::function<std::int64_t(std::string_view browserId)> BrowserVersion;
};

// A tool's answer to the browser's successful reply: the result's blocks, and the page the reply
// opened, which the runner claims for the calling agent.
struct ToolAnswer {
    Net::McpToolResult Result;
    std::optional<std::string> OpenedPageId;
};

// When a tool checks the browserId's form: before its own checks of the other arguments, or after
// them (the tools that act on a page first judge how their arguments combine).
enum class BrowserIdCheck { First, AfterOwnChecks };

// What one tool that sends one command adds to what every such tool shares: how its arguments
// become the command, whether the command waits for the page's turn, and how the browser's reply
// becomes the answer. Both steps are pure functions, testable without a daemon. A tool gives
// Command or CommandFor, and Answer or Reply.
struct ToolSteps {
    std::string_view Name;
    TovraTools::PageTurn Turn;
    // From the bound arguments to the command record, its request id the placeholder; the runner
    // checks the record's own rules afterwards.
    ArgumentResult<Protocol::IMessage> (*Command)(const ToolArgs& args);
    // From the browser's successful reply to the text of the answer.
    std::string (*Answer)(const Protocol::IMessage& reply);
    // In place of Command: the command of a tool that also reads the call (who calls, the browser's version).
    ArgumentResult<Protocol::IMessage> (*CommandFor)(const ToolArgs& args, const ToolCall& call) = nullptr;
    // In place of Answer: the answer of a tool that gives more than one text block, reads its
    // arguments again, or opens a page.
    ToolAnswer (*Reply)(const ToolArgs& args, const Protocol::IMessage& reply) = nullptr;
    BrowserIdCheck BrowserIdAt = BrowserIdCheck::First;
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
    // The same for a call of `call`'s context (Prepare without it: no caller, no browser known).
    static ArgumentResult<Protocol::IMessage> Prepare(const ToolSteps& tool, const ToolArgs& args,
                                                      const ToolCall& call);

    // The error result of a failed outcome, else one text block with the tool's answer to the
    // reply. An outcome with neither is a programming error (std::logic_error).
    static Net::McpToolResult Answer(const ToolSteps& tool, const Commands::CommandOutcome& outcome);
    // The same for every tool, Reply included: the error result, or the tool's answer to the reply.
    static ToolAnswer Answer(const ToolSteps& tool, const ToolArgs& args, const Commands::CommandOutcome& outcome);

    // The same with the browserId already read from `args`.
    static ArgumentResult<Protocol::IMessage> Prepare(const ToolSteps& tool, const ToolArgs& args,
                                                      const ToolCall& call, std::string_view browserId);

    // Binds the call's arguments to `declaration`, prepares, sends and answers.
    static boost::asio::awaitable<Net::McpToolResult> RunAsync(const PageCommands& commands,
                                                               Net::McpCallContext& call,
                                                               const ToolDeclaration& declaration,
                                                               const ToolSteps& tool);

    // The same; a page the reply opened becomes the calling agent's in `owners` (required for a
    // tool whose Reply can open one; null otherwise).
    static boost::asio::awaitable<Net::McpToolResult> RunAsync(const PageCommands& commands, PageOwners* owners,
                                                               Net::McpCallContext& call,
                                                               const ToolDeclaration& declaration,
                                                               const ToolSteps& tool);

    // Sends `command` to the page (none: to the browser itself) on the caller's road, in the
    // page's turn or straight away. Awaited under the request's cancellation: a client that goes
    // away withdraws the command. A queued command without a page is a programming error
    // (std::logic_error).
    static boost::asio::awaitable<Commands::CommandOutcome>
    SendAsync(const PageCommands& commands, Commands::CallContext context, std::string browserId,
              std::optional<std::string> pageId, Protocol::IMessage command, TovraTools::PageTurn turn);

    // Adds each tool of `tools` to `server` with its declaration; every handler keeps `commands`
    // alive. `declarations` must outlive the server.
    static void Add(std::shared_ptr<const PageCommands> commands, Net::McpServer& server,
                    const std::vector<ToolDeclaration>& declarations, const std::vector<ToolSteps>& tools);
    // The same, with the page owners that the pages the tools open join (required).
    static void Add(std::shared_ptr<const PageCommands> commands, std::shared_ptr<PageOwners> owners,
                    Net::McpServer& server, const std::vector<ToolDeclaration>& declarations,
                    const std::vector<ToolSteps>& tools);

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

    // The command, or the text of the first rule of its record it breaks: for a tool whose own
    // checks come after the record's.
    template <class T>
    static ArgumentResult<T> Checked(T command) {
        if (auto violation = Protocol::ProtocolValidation::FirstViolation(command)) {
            return std::unexpected(ArgumentError{std::move(*violation)});
        }
        return command;
    }

    // The reply passed on as it is: its JSON less "type" and "requestId".
    static std::string PassReplyOn(const Protocol::IMessage& reply);

    // The reply as the kind the command asks for; another kind is a programming error
    // (std::logic_error).
    template <class T>
    static const T& ReplyAs(const Protocol::IMessage& reply) {
        const auto* kind = std::get_if<T>(&reply);
        if (kind == nullptr) {
            throw std::logic_error("the command road answered another reply kind");
        }
        return *kind;
    }

    // One text block.
    static ToolAnswer TextBlock(std::string text);
};

} // namespace Tovra::Bridge::Mcp
