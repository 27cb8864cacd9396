#pragma once

// A tool class's steps as the runner would run them, without a daemon: from the arguments to the
// command or the refusal, from a reply to the answer.

#include "Mcp/McpJson.hpp"
#include "Mcp/ToolRunner.hpp"
#include "Protocol/GeneratedTables.hpp"
#include "Protocol/Message.hpp"
#include "Protocol/RawJson.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Tovra::Bridge::Testing {

class ToolStepsTable {
public:
    // Both must outlive the table.
    ToolStepsTable(const std::vector<Mcp::ToolDeclaration>& declarations, const std::vector<Mcp::ToolSteps>& steps)
        : declarations_(declarations), steps_(steps) {}

    const Mcp::ToolSteps& Steps(std::string_view tool) const {
        for (const auto& steps : steps_) {
            if (steps.Name == tool) {
                return steps;
            }
        }
        throw std::invalid_argument("no such tool in a test: " + std::string(tool));
    }

    // A call without a caller, from a browser of `browserVersion`.
    static Mcp::ToolCall Anonymous(std::int64_t browserVersion = 0) {
        return Mcp::ToolCall{.Context = {},
                             .BrowserVersion = [browserVersion](std::string_view) { return browserVersion; }};
    }

    // The command the runner would send for `arguments` as its kind and its JSON less "type" and
    // "requestId" (the placeholder, else the text says so), or "error: " and the refusal.
    std::string Prepared(std::string_view tool, const std::string& arguments,
                         const Mcp::ToolCall& call = Anonymous()) const {
        const auto json = Parse(arguments);
        const Mcp::ToolArgs args(Mcp::ToolDeclaration::Named(declarations_, tool), &json);
        const auto command = Mcp::ToolRunner::Prepare(Steps(tool), args, call);
        if (!command) {
            return "error: " + command.error().Message;
        }
        if (Protocol::Generated::RequestIdOf(*command) != Mcp::PageCommands::PlaceholderRequestId) {
            return "not the placeholder request id";
        }
        return std::string(Protocol::TypeOf(*command)) + " " + Mcp::McpJson::WriteReply(*command);
    }

    // The runner's answer to `outcome` of a call with `arguments`.
    Mcp::ToolAnswer Answered(std::string_view tool, const Commands::CommandOutcome& outcome,
                             const std::string& arguments = "{}") const {
        const auto json = Parse(arguments);
        const Mcp::ToolArgs args(Mcp::ToolDeclaration::Named(declarations_, tool), &json);
        return Mcp::ToolRunner::Answer(Steps(tool), args, outcome);
    }

    // The text of the one text block answering `reply` ("not one text block: ..." otherwise).
    std::string AnswerText(std::string_view tool, const Protocol::IMessage& reply,
                           const std::string& arguments = "{}") const {
        const auto answer = Answered(tool, Commands::CommandOutcome::FromResult(reply), arguments);
        if (answer.Result.IsError || answer.Result.Content.size() != 1 ||
            answer.Result.Content[0].Type != Net::McpContent::Kind::Text) {
            return "not one text block";
        }
        return answer.Result.Content[0].Text;
    }

private:
    static Protocol::RawJson Parse(const std::string& text) {
        auto json = Protocol::RawJson::Parse(text);
        if (!json) {
            throw std::invalid_argument("bad JSON in a test: " + text);
        }
        return std::move(*json);
    }

    const std::vector<Mcp::ToolDeclaration>& declarations_;
    const std::vector<Mcp::ToolSteps>& steps_;
};

} // namespace Tovra::Bridge::Testing
