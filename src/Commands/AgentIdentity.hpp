#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace Tovra::Bridge::Commands {

// The calling agent of a tool call: a named agent (its MCP token's name), or the one shared
// default agent (no name), which stands for the user's own access. Two identities are equal when
// their names are equal; all default identities are equal.
struct AgentIdentity {
    std::optional<std::string> Name;

    [[nodiscard]] bool IsDefault() const noexcept { return !Name.has_value(); }

    static AgentIdentity Default() { return AgentIdentity{}; }
    // Throws std::invalid_argument for an empty name.
    static AgentIdentity Named(std::string name) {
        if (name.empty()) {
            throw std::invalid_argument("name is required");
        }
        return AgentIdentity{std::move(name)};
    }

    bool operator==(const AgentIdentity&) const = default;
};

} // namespace Tovra::Bridge::Commands
