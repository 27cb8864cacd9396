#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "ActionLog/ActionRecorder.hpp"
#include "Mcp/IToolCallRecorder.hpp"

namespace Tovra::Bridge::Mcp {

// The call log's hand-off to the action recorder: works out the calling agent from the
// request's claims, as the scope filter does, and passes the call on.
class ActionRecording final : public IToolCallRecorder {
public:
    // Throws std::invalid_argument without a recorder or `isPairedBrowser`.
    ActionRecording(std::shared_ptr<const ActionLog::ActionRecorder> recorder,
                    std::function<bool(std::string_view)> isPairedBrowser);

    std::optional<std::string> SiteBefore(std::string_view tool, const Protocol::RawJson* arguments,
                                          std::optional<std::string_view> browserId,
                                          std::optional<std::string_view> pageId) override;

    bool Record(std::string_view tool, std::string_view agent, const Mcp::McpCaller* user,
                std::optional<std::string_view> browserId, std::optional<std::string_view> pageId,
                const std::optional<std::string>& site, std::string_view outcome, std::int64_t ms) override;

private:
    std::shared_ptr<const ActionLog::ActionRecorder> recorder_;
    std::function<bool(std::string_view)> isPairedBrowser_;
};

} // namespace Tovra::Bridge::Mcp
