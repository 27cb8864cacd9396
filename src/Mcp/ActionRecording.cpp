/*
 * Hands tool calls on to the action recorder, replacing the request's claims with an agent
 * identity on the way. SiteBefore passes straight through, while Record first resolves the caller
 * with the pairing check given at construction.
 */
#include "Mcp/ActionRecording.hpp"

#include <stdexcept>

#include "Mcp/CallerScope.hpp"

namespace Tovra::Bridge::Mcp {

ActionRecording::ActionRecording(std::shared_ptr<const ActionLog::ActionRecorder> recorder,
                                 std::function<bool(std::string_view)> isPairedBrowser)
    : recorder_(std::move(recorder)), isPairedBrowser_(std::move(isPairedBrowser)) {
    // The checks read the members because the parameters have already been moved from.
    if (!recorder_) throw std::invalid_argument("recorder");
    if (!isPairedBrowser_) throw std::invalid_argument("isPairedBrowser");
}

std::optional<std::string> ActionRecording::SiteBefore(std::string_view tool, const Protocol::RawJson* arguments,
                                                       std::optional<std::string_view> browserId,
                                                       std::optional<std::string_view> pageId) {
    return recorder_->SiteBefore(tool, arguments, browserId, pageId);
}

bool ActionRecording::Record(std::string_view tool, std::string_view agent, const Mcp::McpCaller* user,
                             std::optional<std::string_view> browserId, std::optional<std::string_view> pageId,
                             const std::optional<std::string>& site, std::string_view outcome, std::int64_t ms) {
    // Resolved anew for each record, so a change in pairing shows in the next entry. Without
    // claims the caller is empty, but the `agent` text is still passed on.
    const auto caller = CallerScope::Of(user, isPairedBrowser_);
    return recorder_->Record(tool, agent, caller, browserId, pageId, site, outcome, ms);
}

} // namespace Tovra::Bridge::Mcp
