/*
 * Maps a request's claims to an agent identity and keeps the call context in an item slot of the
 * HTTP request. Enter saves the old slot value and sets the new one, Current reads it, and the
 * destroyed Restore puts the old value back.
 */
#include "Mcp/CallerScope.hpp"

#include <stdexcept>

#include "Mcp/McpBearerStep.hpp"
#include "Net/HttpContext.hpp"

namespace Tovra::Bridge::Mcp {

std::optional<Commands::AgentIdentity> CallerScope::Of(const Mcp::McpCaller* user,
                                                       const std::function<bool(std::string_view)>& isPairedBrowser) {
    if (!isPairedBrowser) {
        throw std::invalid_argument("isPairedBrowser is required");
    }
    if (user == nullptr) {
        return std::nullopt;
    }
    // Tested before the name, so a relay-scoped caller gets the default agent even when its name
    // is empty.
    if (user->RelayId && !user->RelayId->empty()) {
        return Commands::AgentIdentity::Default();
    }
    if (user->Name.empty()) {
        return std::nullopt;
    }
    if (isPairedBrowser(user->Name)) {
        return Commands::AgentIdentity::Default();
    }
    return Commands::AgentIdentity::Named(user->Name);
}

CallerScope::Restore::Restore(Restore&& other) noexcept
    : http_(std::exchange(other.http_, nullptr)), previous_(std::move(other.previous_)) {}

CallerScope::Restore::~Restore() {
    if (http_ != nullptr) {
        // If no slot existed before Enter, this stores an empty one, which Current reads as a
        // default context. The request must outlive the Restore, and nested ones must end in
        // reverse order.
        http_->SetItem(Slot{std::move(previous_)});
    }
}

CallerScope::Restore CallerScope::Enter(Net::HttpContext& http, Commands::CallContext context) {
    std::optional<Commands::CallContext> previous;
    if (const auto* slot = http.Item<Slot>()) {
        previous = slot->Value;
    }
    http.SetItem(Slot{std::move(context)});
    return Restore(http, std::move(previous));
}

Commands::CallContext CallerScope::Current(const Net::HttpContext& http) {
    const auto* slot = http.Item<Slot>();
    return slot != nullptr && slot->Value ? *slot->Value : Commands::CallContext{};
}

} // namespace Tovra::Bridge::Mcp
