#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Protocol/RawJson.hpp"

namespace Tovra::Bridge::Mcp {
struct McpCaller;
}

namespace Tovra::Bridge::Mcp {

// Where the call log hands each finished tool call for the action log. Implementations never
// throw and never delay a call: a refused entry is theirs to count.
class IToolCallRecorder {
public:
    virtual ~IToolCallRecorder() = default;

    // The origin of the site the call acts on, asked before the tool runs. `arguments` may be
    // null; `browserId` and `pageId` are the call's ids when they are well-formed.
    virtual std::optional<std::string> SiteBefore(std::string_view tool, const Protocol::RawJson* arguments,
                                                  std::optional<std::string_view> browserId,
                                                  std::optional<std::string_view> pageId) = 0;

    // One finished call. `agent` is the client text the log line shows; `user` the request's
    // claims (null without them); `browserId` / `pageId` as given ("<invalid>" for a malformed one).
    // True when the entry was queued.
    virtual bool Record(std::string_view tool, std::string_view agent, const Mcp::McpCaller* user,
                        std::optional<std::string_view> browserId, std::optional<std::string_view> pageId,
                        const std::optional<std::string>& site, std::string_view outcome, std::int64_t ms) = 0;

protected:
    IToolCallRecorder() = default;
    IToolCallRecorder(const IToolCallRecorder&) = delete;
    IToolCallRecorder& operator=(const IToolCallRecorder&) = delete;
};

} // namespace Tovra::Bridge::Mcp
