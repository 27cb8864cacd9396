#pragma once

// A tool class's steps as the runner would run them, without a daemon: from the arguments to the
// command or the refusal, from a reply to the answer.

#include "Mcp/McpJson.hpp"
#include "Mcp/ToolRunner.hpp"
#include "Protocol/GeneratedTables.hpp"
#include "Protocol/Message.hpp"
#include "Protocol/RawJson.hpp"

#include <gtest/gtest.h>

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

// ---- Rows of a tool class with static Declarations() and Steps().

// The arguments object of a page tool: the two ids every call carries, then `more` (which starts
// with a comma when not empty).
inline std::string OnPage(const std::string& more = "") {
    return R"({"browserId":"chrome-abcdefgh","pageId":"page_aaaaaaaaaaaaaaaa")" + more + "}";
}

// A command to that page as ToolStepsTable::Prepared shows it: its kind, then its JSON less "type"
// and "requestId" with the page's id and `members` (which start with a comma when not empty).
inline std::string PageCommandJson(std::string_view type, const std::string& members = "") {
    return std::string(type) + R"( {"pageId":"page_aaaaaaaaaaaaaaaa")" + members + "}";
}

// A command as PageCommandJson shows it.
inline std::string ShownCommand(const Protocol::IMessage& command) {
    return std::string(Protocol::TypeOf(command)) + " " + Mcp::McpJson::WriteReply(command);
}

// The arguments of a test bound to `tool`'s declaration, for a tool's own step outside the runner;
// they keep their JSON alive.
class BoundArgs {
public:
    BoundArgs(const std::vector<Mcp::ToolDeclaration>& declarations, std::string_view tool, const std::string& json)
        : json_(parse(json)), args_(Mcp::ToolDeclaration::Named(declarations, tool), &json_) {}
    BoundArgs(const BoundArgs&) = delete;
    BoundArgs& operator=(const BoundArgs&) = delete;

    const Mcp::ToolArgs& Args() const { return args_; }

private:
    static Protocol::RawJson parse(const std::string& json) {
        auto parsed = Protocol::RawJson::Parse(json);
        if (!parsed) {
            throw std::invalid_argument("bad JSON in a test: " + json.substr(0, 200));
        }
        return std::move(*parsed);
    }

    Protocol::RawJson json_;
    Mcp::ToolArgs args_;
};

template <class Tools>
std::string Prepared(std::string_view tool, const std::string& arguments) {
    return ToolStepsTable(Tools::Declarations(), Tools::Steps()).Prepared(tool, arguments);
}

template <class Tools>
const Mcp::ToolSteps& StepsOf(std::string_view name) {
    return ToolStepsTable(Tools::Declarations(), Tools::Steps()).Steps(name);
}

// The tools of a class in the order of its declarations (which must match), each as "<name> queued"
// or "<name> direct".
template <class Tools>
std::vector<std::string> TurnsOf() {
    std::vector<std::string> declared;
    for (const auto& declaration : Tools::Declarations()) {
        declared.push_back(declaration.Name);
    }
    std::vector<std::string> named;
    std::vector<std::string> turns;
    for (const auto& tool : Tools::Steps()) {
        named.emplace_back(tool.Name);
        turns.push_back(named.back() + (tool.Turn == Mcp::TovraTools::PageTurn::Queued ? " queued" : " direct"));
    }
    EXPECT_EQ(named, declared);
    return turns;
}

// The text of the answer to a successful reply; fails the test unless it is one plain text block.
inline std::string Answered(const Mcp::ToolSteps& tool, const Protocol::IMessage& reply) {
    const auto result = Mcp::ToolRunner::Answer(tool, Commands::CommandOutcome::FromResult(reply));
    EXPECT_FALSE(result.IsError) << tool.Name;
    if (result.Content.size() != 1u) {
        ADD_FAILURE() << tool.Name << " answered " << result.Content.size() << " blocks";
        return "";
    }
    return result.Content[0].Text;
}

// Every tool of `tools` answers a failed outcome with the error result of its error alone.
inline void ExpectErrorsBecomeErrorResults(const std::vector<Mcp::ToolSteps>& tools) {
    const auto failed = Commands::CommandOutcome::Failed(Protocol::ErrorCode::StaleReference, "gone", "list again");
    for (const auto& tool : tools) {
        const auto result = Mcp::ToolRunner::Answer(tool, failed);
        EXPECT_TRUE(result.IsError) << tool.Name;
        ASSERT_EQ(result.Content.size(), 1u) << tool.Name;
        EXPECT_EQ(result.Content[0].Text,
                  R"({"code":"STALE_REFERENCE","message":"gone","recoverable":true,"suggestedAction":"list again"})")
            << tool.Name;
    }
}

} // namespace Tovra::Bridge::Testing
