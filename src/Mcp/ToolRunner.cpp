/*
 * Runs table-driven page tools: a ToolSteps entry says how to build a command from the arguments
 * and how to turn the reply into an answer, and the code here does the rest. Add registers a
 * handler per tool; a call then goes through RunAsync, which prepares the command, sends it,
 * awaits the outcome and shapes the result. Bad arguments are thrown as the invalid-parameters
 * error, while a failed command comes back as an error result. When a reply reports an opened page
 * and the caller is known, the page is claimed for that caller before the result is returned.
 */
#include "Mcp/ToolRunner.hpp"

#include <stdexcept>

#include "Mcp/CallerScope.hpp"
#include "Mcp/ToolArguments.hpp"
#include "Protocol/GeneratedTables.hpp"
#include "Protocol/ProtocolValidation.hpp"

namespace Tovra::Bridge::Mcp {

namespace {

// Keeps `commands` and `owners` alive for the whole call, whatever becomes of the handler object.
boost::asio::awaitable<Net::McpToolResult> runKeepingAsync(std::shared_ptr<const PageCommands> commands,
                                                           std::shared_ptr<PageOwners> owners,
                                                           Net::McpCallContext& call,
                                                           const ToolDeclaration& declaration, ToolSteps tool) {
    // The parameters taken by value live in this coroutine's frame, so the references passed on
    // stay valid until RunAsync finishes. `declaration` is a reference and is not kept alive here.
    co_return co_await ToolRunner::RunAsync(*commands, owners.get(), call, declaration, tool);
}

// Adds each tool with its declaration; every handler keeps `commands` and `owners` (may be null)
// alive.
void addAll(const std::shared_ptr<const PageCommands>& commands, const std::shared_ptr<PageOwners>& owners,
            Net::McpServer& server, const std::vector<ToolDeclaration>& declarations,
            const std::vector<ToolSteps>& tools) {
    // A tool without a declaration makes Named throw partway through, with the tools before it
    // already added.
    for (const auto& tool : tools) {
        const auto& declaration = ToolDeclaration::Named(declarations, tool.Name);
        // The handler holds a reference into `declarations`, so that vector must outlive the
        // server's handlers and must not be resized. The lambda is no coroutine itself: it copies
        // its captures into runKeepingAsync, which then no longer depends on it.
        server.AddTool(declaration.Descriptor(), [commands, owners, &declaration, tool](Net::McpCallContext& call) {
            return runKeepingAsync(commands, owners, call, declaration, tool);
        });
    }
}

} // namespace

// Tests the form of the id, not whether such a browser is connected. The error is returned, not
// thrown, so that Prepare can choose when it counts.
ArgumentResult<void> ToolRunner::CheckBrowserId(std::string_view browserId) {
    if (!Protocol::ProtocolValidation::Matches(Protocol::Pattern::BrowserIdForm, browserId)) {
        return std::unexpected(ArgumentError{"browserId must be a browserId returned by browser_list"});
    }
    return {};
}

std::string ToolRunner::PassReplyOn(const Protocol::IMessage& reply) { return McpJson::WriteReply(reply); }

boost::asio::awaitable<Commands::CommandOutcome> ToolRunner::SendAsync(const PageCommands& commands,
                                                                      Commands::CallContext context,
                                                                      std::string browserId,
                                                                      std::optional<std::string> pageId,
                                                                      Protocol::IMessage command,
                                                                      TovraTools::PageTurn turn) {
    // This function is not a coroutine, so a queued tool without a page throws at the call itself,
    // before anything is awaited or sent.
    if (turn == TovraTools::PageTurn::Queued) {
        if (!pageId) {
            throw std::logic_error("only a page has a turn");
        }
        return commands.SendQueuedAsync(std::move(context), std::move(browserId), std::move(*pageId),
                                        std::move(command));
    }
    return commands.SendAsync(std::move(context), std::move(browserId), std::move(pageId), std::move(command));
}

// Sets no OpenedPageId, so RunAsync claims no page for such an answer.
ToolAnswer ToolRunner::TextBlock(std::string text) {
    ToolAnswer answer;
    answer.Result.Content.push_back(TovraTools::Text(std::move(text)));
    return answer;
}

// Prepares without a live call: the context is empty and every browser's version reads as 0, which
// is what a CommandFor step sees here.
ArgumentResult<Protocol::IMessage> ToolRunner::Prepare(const ToolSteps& tool, const ToolArgs& args) {
    return Prepare(tool, args, ToolCall{.Context = {}, .BrowserVersion = [](std::string_view) -> std::int64_t {
                                            return 0;
                                        }});
}

ArgumentResult<Protocol::IMessage> ToolRunner::Prepare(const ToolSteps& tool, const ToolArgs& args,
                                                       const ToolCall& call) {
    return Prepare(tool, args, call, args.String("browserId"));
}

// The order of the steps decides which error the agent reads when several apply. With First, a bad
// browserId hides the tool's own complaints; with AfterOwnChecks, those come first. The protocol's
// rules are tested last, because they need the finished command.
ArgumentResult<Protocol::IMessage> ToolRunner::Prepare(const ToolSteps& tool, const ToolArgs& args,
                                                       const ToolCall& call, std::string_view browserId) {
    if (tool.BrowserIdAt == BrowserIdCheck::First) {
        if (auto checked = CheckBrowserId(browserId); !checked) {
            return std::unexpected(checked.error());
        }
    }
    // CommandFor wins when both are set; a tool without it must have Command.
    auto command = tool.CommandFor != nullptr ? tool.CommandFor(args, call) : tool.Command(args);
    if (!command) {
        return command;
    }
    if (tool.BrowserIdAt == BrowserIdCheck::AfterOwnChecks) {
        if (auto checked = CheckBrowserId(browserId); !checked) {
            return std::unexpected(checked.error());
        }
    }
    if (auto violation = Protocol::ProtocolValidation::FirstViolation(*command)) {
        return std::unexpected(ArgumentError{std::move(*violation)});
    }
    return command;
}

// An error is looked at before the reply, so it wins if both are present. This overload has no
// arguments to offer, so a successful outcome needs a tool with an Answer step.
Net::McpToolResult ToolRunner::Answer(const ToolSteps& tool, const Commands::CommandOutcome& outcome) {
    if (outcome.Error) {
        return TovraTools::Error(*outcome.Error);
    }
    if (!outcome.Result) {
        throw std::logic_error("a command outcome holds neither a reply nor an error");
    }
    if (tool.Answer == nullptr) {
        throw std::logic_error("the answer of " + std::string(tool.Name) + " reads its arguments");
    }
    Net::McpToolResult result;
    result.Content.push_back(TovraTools::Text(tool.Answer(*outcome.Result)));
    return result;
}

// Errors take the plain path even for tools with a Reply step, so Reply always gets a real reply
// and a failed command never reports an opened page.
ToolAnswer ToolRunner::Answer(const ToolSteps& tool, const ToolArgs& args, const Commands::CommandOutcome& outcome) {
    if (tool.Reply == nullptr || outcome.Error) {
        return ToolAnswer{.Result = Answer(tool, outcome), .OpenedPageId = std::nullopt};
    }
    if (!outcome.Result) {
        throw std::logic_error("a command outcome holds neither a reply nor an error");
    }
    return tool.Reply(args, *outcome.Result);
}

boost::asio::awaitable<Net::McpToolResult> ToolRunner::RunAsync(const PageCommands& commands,
                                                                Net::McpCallContext& call,
                                                                const ToolDeclaration& declaration,
                                                                const ToolSteps& tool) {
    return RunAsync(commands, nullptr, call, declaration, tool);
}

boost::asio::awaitable<Net::McpToolResult> ToolRunner::RunAsync(const PageCommands& commands, PageOwners* owners,
                                                                Net::McpCallContext& call,
                                                                const ToolDeclaration& declaration,
                                                                const ToolSteps& tool) {
    const ToolArgs args(declaration, call.Arguments);
    ToolCall context{.Context = CallerScope::Current(call.Http), .BrowserVersion = nullptr};
    if (tool.CommandFor != nullptr) {
        // Refers to the context instead of copying it, so it may be called only until the context
        // is moved into SendAsync below. Prepare, its one user, has finished by then.
        context.BrowserVersion = [&commands, &seen = context.Context](std::string_view browserId) {
            return commands.Channel().BrowserVersion(seen, browserId);
        };
    }
    auto browserId = args.String("browserId");
    auto command = Prepare(tool, args, context, browserId);
    if (!command) {
        throw ToolArguments::Invalid(command.error().Message);
    }
    std::optional<std::string> pageId;
    // The page id is copied out now because the command itself is moved away below.
    if (const auto page = Protocol::Generated::CommandPageId(*command)) {
        pageId.emplace(*page);
    }
    // Only a tool whose reply can open a page needs the caller and the browser after the send.
    std::optional<std::pair<Commands::AgentIdentity, std::string>> opener;
    // Copies the caller and browser id before the send consumes both.
    if (tool.Reply != nullptr && context.Context.Caller) {
        opener.emplace(*context.Context.Caller, browserId);
    }
    auto pending = SendAsync(commands, std::move(context.Context), std::move(browserId), std::move(pageId),
                             std::move(*command), tool.Turn);
    const auto outcome = co_await std::move(pending);
    // Runs after the command has taken effect, so an exception from here on does not undo it.
    auto answer = Answer(tool, args, outcome);
    // Without a known caller the page stays unclaimed, and missing owners are then no error.
    if (answer.OpenedPageId && opener) {
        if (owners == nullptr) {
            throw std::logic_error(std::string(tool.Name) + " opens pages but runs without page owners");
        }
        owners->Claim(opener->second, *answer.OpenedPageId, opener->first);
    }
    // A member of a local is not moved implicitly, so without std::move the result would be
    // copied.
    co_return std::move(answer.Result);
}

// Suits tools whose replies open no pages: with no owners, an opened page for a known caller ends
// in RunAsync's logic_error.
void ToolRunner::Add(std::shared_ptr<const PageCommands> commands, Net::McpServer& server,
                     const std::vector<ToolDeclaration>& declarations, const std::vector<ToolSteps>& tools) {
    if (!commands) {
        throw std::invalid_argument("commands are required");
    }
    addAll(commands, nullptr, server, declarations, tools);
}

void ToolRunner::Add(std::shared_ptr<const PageCommands> commands, std::shared_ptr<PageOwners> owners,
                     Net::McpServer& server, const std::vector<ToolDeclaration>& declarations,
                     const std::vector<ToolSteps>& tools) {
    // Both are checked at registration, so a missing one shows at startup and not in the middle of
    // a call.
    if (!commands || !owners) {
        throw std::invalid_argument("commands and owners are required");
    }
    addAll(commands, owners, server, declarations, tools);
}

} // namespace Tovra::Bridge::Mcp
