#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Mcp/IToolCallRecorder.hpp"
#include "Net/McpServer.hpp"
#include "Protocol/RawJson.hpp"

namespace spdlog {
class logger;
}

namespace Tovra::Bridge::Mcp {

// The outermost call filter: times every tool call, writes one log line (category
// "Tovra.Bridge.Mcp.ToolCalls") and hands the call to the action recorder when there is one.
// It never fails a call and never logs an argument value other than well-formed ids.
class ToolCallLog {
public:
    // Gives the recorder for a call, or null (hosted mode keeps no action log).
    using RecorderSource = std::function<std::shared_ptr<IToolCallRecorder>()>;

    static constexpr std::string_view Category = "Tovra.Bridge.Mcp.ToolCalls";

    // `recorders` may be empty; `log` defaults to the category's logger.
    static Net::McpCallFilter Filter(RecorderSource recorders, std::shared_ptr<spdlog::logger> log = nullptr);

    // "ok", an error code's wire string, or "error".
    static std::string Outcome(const Net::McpToolResult& result);
    // "-" without that argument, the string when it is a JSON string matching `matches`, else "<invalid>".
    static std::string Id(const Protocol::RawJson* arguments, std::string_view name, bool (*matches)(std::string_view));
    // The string of a JSON-string argument, else nothing.
    static std::optional<std::string> StringArgument(const Protocol::RawJson* arguments, std::string_view name);
    // The token name when it has the token-name shape, "<name>" when it does not, "-" without one.
    static std::string Client(const std::optional<std::string_view>& name);
    // "-" -> nothing.
    static std::optional<std::string_view> Given(std::string_view value);
    // "-" and "<invalid>" -> nothing.
    static std::optional<std::string_view> Valid(std::string_view value);
};

} // namespace Tovra::Bridge::Mcp
