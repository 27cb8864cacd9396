#pragma once

// Tool calls as an agent makes them: one JSON-RPC tools/call POSTed to the daemon's /mcp with a
// bearer token, and the answer read back as a tool result or a JSON-RPC error.

#include "Protocol/RawJson.hpp"
#include "support/HttpTestClient.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tovra::Bridge::Testing {

// What one tools/call answered: the result's blocks, or the JSON-RPC error.
struct McpCallAnswer {
    Protocol::RawJson Body;
    const Protocol::RawJson* Result = nullptr;
    const Protocol::RawJson* Error = nullptr;

    [[nodiscard]] bool IsError() const {
        const auto* flag = Result != nullptr ? Result->Find("isError") : nullptr;
        return flag != nullptr && flag->IsBool() && flag->AsBool();
    }
    [[nodiscard]] const Protocol::RawJson& Block(std::size_t index) const {
        return Result->Find("content")->Elements().at(index);
    }
    [[nodiscard]] std::size_t Blocks() const { return Result->Find("content")->Elements().size(); }
    [[nodiscard]] std::string Text(std::size_t index) const { return Block(index).Find("text")->AsString(); }
    [[nodiscard]] std::string ErrorMessage() const { return Error->Find("message")->AsString(); }
    [[nodiscard]] std::string ErrorCode() const { return Error->Find("code")->Lexeme(); }
};

// Calls `tool` with `arguments` (a JSON object's text) on the MCP port; throws std::runtime_error
// when the answer is not HTTP 200 with a JSON body.
inline McpCallAnswer CallTool(std::uint16_t port, const std::string& token, const std::string& tool,
                              const std::string& arguments) {
    HttpTestClient client(port);
    const auto body = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + tool +
                      R"(","arguments":)" + arguments + "}}";
    const auto authorization = "Authorization: Bearer " + token;
    const auto host = "127.0.0.1:" + std::to_string(port);
    const auto response = client.Exchange(
        "POST", "/mcp", host, {"Content-Type: application/json", "Accept: application/json", authorization}, body);
    auto parsed = Protocol::RawJson::Parse(response.body());
    if (response.result_int() != 200 || !parsed) {
        throw std::runtime_error("tools/call answered " + std::to_string(response.result_int()) + ": " +
                                 response.body());
    }
    McpCallAnswer answer{std::move(*parsed)};
    answer.Result = answer.Body.Find("result");
    answer.Error = answer.Body.Find("error");
    return answer;
}

// The tools that tools/list shows on the MCP port, in order; throws std::runtime_error when the
// answer holds no tool list.
inline std::vector<Protocol::RawJson> ListTools(std::uint16_t port, const std::string& token) {
    HttpTestClient client(port);
    const auto response = client.Exchange(
        "POST", "/mcp", "127.0.0.1:" + std::to_string(port),
        {"Content-Type: application/json", "Accept: application/json", "Authorization: Bearer " + token},
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    const auto parsed = Protocol::RawJson::Parse(response.body());
    const auto* result = parsed ? parsed->Find("result") : nullptr;
    const auto* tools = result != nullptr ? result->Find("tools") : nullptr;
    if (tools == nullptr || !tools->IsArray()) {
        throw std::runtime_error("tools/list answered " + std::to_string(response.result_int()) + ": " +
                                 response.body());
    }
    return tools->Elements();
}

} // namespace Tovra::Bridge::Testing
